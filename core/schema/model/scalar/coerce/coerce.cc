/*
 * Converts one loosely typed base::Value into the C++ value of a scalar by looking at its kind,
 * then converting or refusing it. Wrong kinds go to Unexpected and fractional doubles to
 * NotInteger, both built on Fail. ToInt and ToInt64 hand numbers kept as text to ExactInteger with
 * their own limits. ToVector sends list elements, and ToAny its int and float kinds, through
 * ToFloat, so both inherit its exactness check. Doubles are range-tested before they are cast to
 * an integer, because an out-of-range cast is undefined behaviour.
 */
#include "core/schema/model/scalar/coerce/coerce.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <string_view>

#include "absl/strings/ascii.h"
#include "absl/strings/match.h"
#include "absl/time/time.h"
#include "lib/base/format.h"
#include "lib/base/number.h"
#include "lib/base/strings.h"
#include "lib/base/value_message.h"

namespace tessaro::coerce {
namespace {

// Wrapping a shared Error keeps its class recoverable, which is how base::As<Error> tells a
// coercion failure from a plain base::Errorf one.
template <class... Args>
base::Error Fail(std::string_view format, const Args&... args) {
  return base::Error(std::make_shared<Error>(base::Sprintf(format, args...)));
}

base::Error Unexpected(const base::Value& v) {
  return Fail("unexpected value: %s with type: %T", base::ValueForMessage(v), v);
}

// NaN ends up here too, since the callers' range tests let it pass.
base::Error NotInteger(double d) { return Fail("cannot represent non-integer value: %#v", d); }

// 2^63 as a double: the first value above every int64.
constexpr double kTwo63 = 9223372036854775808.0;

// A number kept as text (one that no double holds, as a request or the
// database gave it) as an integer within [min, max]: the range message with
// `bits` and the number as written when it lies outside, then the
// non-integer one when it has a fraction.
base::Result<int64_t> ExactInteger(const base::Value& v, int64_t min, int64_t max, int bits) {
  // Working on decimal digits avoids the rounding a double would bring: 9007199254740993 stays
  // itself instead of becoming 9007199254740992.
  std::optional<base::Decimal> dec = base::ParseDecimal(v.number().text);
  if (!dec) return Unexpected(v);
  // The integer part, and whether a fraction lies beyond it.
  base::Decimal whole = *dec;
  bool fraction = false;
  if (!whole.integral()) {
    // A negative exponent counts the digits after the point. For 9007199254740993.5 there are 17
    // digits and exponent -1, so 16 are kept. Digits 1 with exponent -20 would give -19, which max
    // lifts to 0 so that the resize gets a valid length.
    int64_t keep = std::max<int64_t>(0, static_cast<int64_t>(whole.digits.size()) + whole.exponent);
    fraction = true;
    whole.digits.resize(static_cast<size_t>(keep));
    whole.exponent = 0;
    // With no digits left the integer part is zero, so -0.5 continues as 0 without a sign. The
    // original sign stays in dec for the test below.
    if (whole.digits.empty()) whole.negative = false;
  }
  std::optional<int64_t> i = whole.ToInt64();
  // The fraction has been cut off, so an integer part equal to a limit can hide a number beyond
  // it: 2147483647.5 is cut to 2147483647, which is not above max although the number is. The sign
  // is read from dec because whole may have lost it. An empty i means the number does not fit 64
  // bits, as with 1e300.
  if (!i || *i < min || *i > max || (fraction && ((*i == max && !dec->negative) || (*i == min && dec->negative)))) {
    return Fail("cannot represent non %d-bit signed integer value: %v", bits, v);
  }
  if (fraction) return Fail("cannot represent non-integer value: %#v", v);
  return *i;
}

}  // namespace

base::Result<double> ToFloat(const base::Value& v) {
  switch (v.kind()) {
    case base::Value::Kind::kInt:
      // A double holds every 32-bit integer exactly, so no round-trip check is needed.
      return static_cast<double>(v.int_value());
    case base::Value::Kind::kFloat:
      return v.float_value();
    case base::Value::Kind::kInt64: {
      int64_t i = v.int64_value();
      // Rounding shows on the way back: 9007199254740993 becomes 9007199254740992.0, whose cast
      // differs from i. The largest int64 rounds up to 2^63, so the limit must be tested before
      // that cast; the smallest, -2^63, converts exactly.
      double d = static_cast<double>(i);
      // A double of 2^63 or more has no int64 to compare with.
      if (d >= kTwo63 || static_cast<int64_t>(d) != i) return Fail("out of range %T: %v", v, v);
      return d;
    }
    case base::Value::Kind::kNumber: {
      // The nearest double, as for any number written with more digits than
      // a double keeps; none lies beyond the largest.
      double d = v.number().ToDouble();
      // 1e400 becomes infinite and is refused, while 1e-400 becomes 0, which is finite and
      // accepted.
      if (!std::isfinite(d)) return Fail("out of range %T: %v", v, v);
      return d;
    }
    case base::Value::Kind::kNull:
    case base::Value::Kind::kBool:
    case base::Value::Kind::kString:
    case base::Value::Kind::kBytes:
    case base::Value::Kind::kTimestamp:
    case base::Value::Kind::kDate:
    case base::Value::Kind::kUUID:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kEnum:
    case base::Value::Kind::kList:
    case base::Value::Kind::kObject:
    case base::Value::Kind::kVector:
    case base::Value::Kind::kRemove:
      return Unexpected(v);
  }
  // The switch has no default label, so a compiler that warns about unhandled enumerators can
  // point here when a kind is added.
  return Unexpected(v);
}

base::Result<int32_t> ToInt(const base::Value& v) {
  switch (v.kind()) {
    case base::Value::Kind::kInt:
      return v.int_value();
    case base::Value::Kind::kInt64: {
      int64_t i = v.int64_value();
      if (i < std::numeric_limits<int32_t>::min() || i > std::numeric_limits<int32_t>::max()) {
        return Fail("cannot represent non %d-bit signed integer value: %v", 32, i);
      }
      return static_cast<int32_t>(i);
    }
    case base::Value::Kind::kFloat: {
      double d = v.float_value();
      // Infinities stop here with the range message, while NaN compares false with both limits and
      // reaches the next test. 2147483647.5 counts as out of range, not as fractional.
      if (d < -2147483648.0 || d > 2147483647.0) {
        return Fail("cannot represent non %d-bit signed integer value: %v", 32, d);
      }
      if (std::isnan(d) || std::trunc(d) != d) return NotInteger(d);
      return static_cast<int32_t>(d);
    }
    case base::Value::Kind::kNumber: {
      // The int32_t limits passed here make the cast below lossless.
      BASE_ASSIGN_OR_RETURN(int64_t i, ExactInteger(v, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max(), 32));
      return static_cast<int32_t>(i);
    }
    case base::Value::Kind::kNull:
    case base::Value::Kind::kBool:
    case base::Value::Kind::kString:
    case base::Value::Kind::kBytes:
    case base::Value::Kind::kTimestamp:
    case base::Value::Kind::kDate:
    case base::Value::Kind::kUUID:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kEnum:
    case base::Value::Kind::kList:
    case base::Value::Kind::kObject:
    case base::Value::Kind::kVector:
    case base::Value::Kind::kRemove:
      return Unexpected(v);
  }
  return Unexpected(v);
}

base::Result<int64_t> ToInt64(const base::Value& v) {
  switch (v.kind()) {
    case base::Value::Kind::kInt:
      return static_cast<int64_t>(v.int_value());
    case base::Value::Kind::kInt64:
      return v.int64_value();
    case base::Value::Kind::kFloat: {
      double d = v.float_value();
      // The upper limit is exclusive because 2^63 - 1 has no double of its own; the nearest one
      // below 2^63 is 2^63 - 1024. The lower limit -2^63 is a double and is accepted.
      if (d < -kTwo63 || d >= kTwo63) return Fail("cannot represent non %d-bit signed integer value: %v", 64, d);
      if (std::isnan(d) || std::trunc(d) != d) return NotInteger(d);
      return static_cast<int64_t>(d);
    }
    case base::Value::Kind::kNumber:
      return ExactInteger(v, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), 64);
    case base::Value::Kind::kString: {
      const std::string& text = v.string_value();
      std::string_view digits = text;
      bool negative = false;
      if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
      }
      // Catches the empty text and a lone sign, for which the loop would not run and the result
      // would be 0.
      if (digits.empty()) return Fail("cannot represent non-integer value: %#v", text);
      // Accumulate as a negative number so that -2^63 fits.
      int64_t acc = 0;
      bool overflow = false;
      for (char c : digits) {
        // The loop goes on after an overflow so that a later bad character still decides the
        // message: 99999999999999999999x is reported as non-integer, not as out of range.
        if (c < '0' || c > '9') return Fail("cannot represent non-integer value: %#v", text);
        int d = c - '0';
        // Tests whether acc * 10 - d would fall below the minimum, without computing it. Division
        // rounds toward zero, which is upward for negatives. At acc = -922337203685477580 the
        // digit 8 gives the bound -922337203685477580 and passes, while 9 gives
        // -922337203685477579 and overflows.
        if (!overflow && acc < (std::numeric_limits<int64_t>::min() + d) / 10) overflow = true;
        if (!overflow) acc = acc * 10 - d;
      }
      // 2^63 fits acc as a negative but has no positive int64, and negating it in the return would
      // overflow.
      if (!overflow && !negative && acc == std::numeric_limits<int64_t>::min()) overflow = true;
      if (overflow) return Fail("cannot represent non %d-bit signed integer value: %v", 64, text);
      return negative ? acc : -acc;
    }
    case base::Value::Kind::kNull:
    case base::Value::Kind::kBool:
    case base::Value::Kind::kBytes:
    case base::Value::Kind::kTimestamp:
    case base::Value::Kind::kDate:
    case base::Value::Kind::kUUID:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kEnum:
    case base::Value::Kind::kList:
    case base::Value::Kind::kObject:
    case base::Value::Kind::kVector:
    case base::Value::Kind::kRemove:
      return Unexpected(v);
  }
  return Unexpected(v);
}

base::Result<std::string> ToString(const base::Value& v) {
  if (!v.is_string()) return Unexpected(v);
  return v.string_value();
}

base::Result<bool> ToBoolean(const base::Value& v) {
  // Nothing is parsed: the text "true" is refused.
  if (!v.is_bool()) return Unexpected(v);
  return v.bool_value();
}

base::Result<base::UUID> ToUUID(const base::Value& v) {
  if (v.is_uuid()) return v.uuid_value();
  if (!v.is_string()) return Unexpected(v);
  const std::string& text = v.string_value();
  std::string_view s = text;
  // base::UUID::Parse knows the bare forms; the prefix may be in any case and
  // the 38-character form may use any pair of delimiters.
  if (s.size() == 45 && absl::EqualsIgnoreCase(base::AsAbsl(s.substr(0, 9)), "urn:uuid:")) s.remove_prefix(9);
  // A text that just lost its urn prefix has 36 characters left, so this step cannot cut it a
  // second time.
  if (s.size() == 38) s = s.substr(1, 36);
  if (s.size() == 36 || s.size() == 32) {
    base::Result<base::UUID> u = base::UUID::Parse(s);
    if (u.ok()) return *u;
  }
  // Quotes the input as given, not the shortened s. Built with base::Errorf and not Fail, so
  // base::As<Error> does not match it.
  return base::Errorf("invalid uuid: '%s'", text);
}

base::Result<base::Date> ToDate(const base::Value& v) {
  switch (v.kind()) {
    case base::Value::Kind::kDate:
      return v.date_value();
    case base::Value::Kind::kTimestamp:
      // Civil() reads the timestamp's own offset, so 2024-03-01T23:30:00-05:00 gives 2024-03-01
      // although it is already 2 March in UTC.
      return base::Date::FromCivil(absl::CivilDay(v.timestamp_value().Civil()));
    case base::Value::Kind::kString: {
      const std::string& text = v.string_value();
      if (base::Result<base::Date> d = base::ParseDate(text); d.ok()) return *d;
      if (base::Result<base::Timestamp> t = base::ParseRFC3339(text); t.ok()) {
        return base::Date::FromCivil(absl::CivilDay(t->Civil()));
      }
      return Fail("string %q is not in YYYY-MM-DD format", text);
    }
    case base::Value::Kind::kNull:
    case base::Value::Kind::kBool:
    case base::Value::Kind::kInt:
    case base::Value::Kind::kInt64:
    case base::Value::Kind::kFloat:
    case base::Value::Kind::kBytes:
    case base::Value::Kind::kUUID:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kEnum:
    case base::Value::Kind::kList:
    case base::Value::Kind::kObject:
    case base::Value::Kind::kVector:
    case base::Value::Kind::kRemove:
    case base::Value::Kind::kNumber:
      return Unexpected(v);
  }
  return Unexpected(v);
}

base::Result<base::Timestamp> ToTimestamp(const base::Value& v) {
  switch (v.kind()) {
    case base::Value::Kind::kTimestamp:
      // Offset 0 changes how the instant is shown, not the instant. Digits below a microsecond are
      // kept here, unlike in the text case.
      return base::Timestamp{v.timestamp_value().time, 0};
    case base::Value::Kind::kString: {
      base::Result<base::Timestamp> t = base::ParseRFC3339(v.string_value());
      // Rewraps the parser's message in the coercion class. Fail would read that message as a
      // format string, and a percent sign in it would be interpreted.
      if (!t.ok()) return base::Error(std::make_shared<Error>(t.error().Message()));
      // Floor rounds toward minus infinity: 1969-12-31T23:59:59.9999999Z is -0.1 microseconds from
      // the epoch and becomes -1, shown as 23:59:59.999999. Rounding toward zero would move it
      // into 1970.
      absl::Duration since = absl::Floor(t->time - absl::UnixEpoch(), absl::Microseconds(1));
      return base::Timestamp{absl::UnixEpoch() + since, 0};
    }
    case base::Value::Kind::kNull:
    case base::Value::Kind::kBool:
    case base::Value::Kind::kInt:
    case base::Value::Kind::kInt64:
    case base::Value::Kind::kFloat:
    case base::Value::Kind::kBytes:
    case base::Value::Kind::kDate:
    case base::Value::Kind::kUUID:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kEnum:
    case base::Value::Kind::kList:
    case base::Value::Kind::kObject:
    case base::Value::Kind::kVector:
    case base::Value::Kind::kRemove:
    case base::Value::Kind::kNumber:
      return Unexpected(v);
  }
  return Unexpected(v);
}

base::Result<std::vector<double>> ToVector(const base::Value& v) {
  if (v.is_vector()) return *v.vector();
  if (!v.is_list()) return Unexpected(v);
  std::vector<double> out;
  out.reserve(v.list()->size());
  for (const base::Value& e : *v.list()) {
    // The first element that fails ends the conversion, and its error is returned without a
    // position. A null element fails too.
    BASE_ASSIGN_OR_RETURN(double d, ToFloat(e));
    out.push_back(d);
  }
  return out;
}

base::Result<base::Value> ToAny(const base::Value& v) {
  switch (v.kind()) {
    case base::Value::Kind::kNull:
    case base::Value::Kind::kBool:
    case base::Value::Kind::kString:
    // A number that no double holds keeps its digits: JSON (and jsonb) can.
    case base::Value::Kind::kNumber:
      return v;
    case base::Value::Kind::kInt:
    case base::Value::Kind::kInt64:
    case base::Value::Kind::kFloat: {
      // ToFloat's exactness rule applies here as well: 9007199254740993 is refused as an Int64 but
      // kept when it arrives as number text.
      BASE_ASSIGN_OR_RETURN(double d, ToFloat(v));
      return base::Value(d);
    }
    case base::Value::Kind::kList: {
      base::List out;
      out.reserve(v.list()->size());
      for (const base::Value& e : *v.list()) {
        // Recurses, so one refused value at any depth, such as a date in a nested list, fails the
        // whole conversion.
        BASE_ASSIGN_OR_RETURN(base::Value c, ToAny(e));
        out.push_back(std::move(c));
      }
      return base::Value(std::move(out));
    }
    case base::Value::Kind::kObject: {
      // Converted in key order, so the first failure reported is always the
      // same one.
      const base::Object& in = *v.object();
      base::Object out;
      for (const std::string& key : in.SortedKeys()) {
        BASE_ASSIGN_OR_RETURN(base::Value c, ToAny(*in.Find(key)));
        out.Set(key, std::move(c));
      }
      return base::Value(std::move(out));
    }
    // A vector is refused even though a list of the same numbers converts.
    case base::Value::Kind::kBytes:
    case base::Value::Kind::kTimestamp:
    case base::Value::Kind::kDate:
    case base::Value::Kind::kUUID:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kEnum:
    case base::Value::Kind::kVector:
    case base::Value::Kind::kRemove:
      return Unexpected(v);
  }
  return Unexpected(v);
}

}  // namespace tessaro::coerce
