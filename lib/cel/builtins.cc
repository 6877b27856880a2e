// Run-time implementations of the standard library, by overload id.

#include <re2/re2.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "absl/container/flat_hash_map.h"
#include "absl/time/civil_time.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/base/unicode.h"
#include "lib/cel/builtins_internal.h"
#include "lib/cel/function.h"
#include "lib/cel/time.h"
#include "lib/cel/value_internal.h"
#include "lib/cel/zone.h"

namespace cel {

namespace {

// Adapts a caller-supplied body, which it owns, to the Function interface and hands it the call
// context.
class LambdaFunction final : public Function {
 public:
  explicit LambdaFunction(FunctionBody body) : body_(std::move(body)) {}
  Value Call(std::span<const Value> args, const CallContext& ctx) const override { return body_(args, ctx); }

 private:
  FunctionBody body_;
};

// Adapts a plain built-in, which needs the arguments alone; the call context is dropped here.
class NativeFunction final : public Function {
 public:
  explicit NativeFunction(NativeFn fn) : fn_(fn) {}
  Value Call(std::span<const Value> args, const CallContext&) const override { return fn_(args); }

 private:
  NativeFn fn_;
};

// Shared by the integer and duration arithmetic below, which reports overflow as an error value
// instead of wrapping.
Value Overflow() { return ErrorValue("integer overflow"); }

// ---- arithmetic ----

Value AddInt(std::span<const Value> a) {
  // The compiler builtin computes the exact result and reports whether it fitted in r. Testing
  // after a plain signed addition would be too late, as signed overflow is undefined in C++.
  int64_t r;
  if (__builtin_add_overflow(a[0].int_value(), a[1].int_value(), &r)) return Overflow();
  return Value::Int(r);
}
Value SubInt(std::span<const Value> a) {
  int64_t r;
  if (__builtin_sub_overflow(a[0].int_value(), a[1].int_value(), &r)) return Overflow();
  return Value::Int(r);
}
Value MulInt(std::span<const Value> a) {
  int64_t r;
  if (__builtin_mul_overflow(a[0].int_value(), a[1].int_value(), &r)) return Overflow();
  return Value::Int(r);
}
// Truncates toward zero, as C++ does: -7 / 2 is -3. Both failing cases must be caught before
// dividing, because each is undefined behaviour and can trap the process.
Value DivInt(std::span<const Value> a) {
  int64_t x = a[0].int_value(), y = a[1].int_value();
  if (y == 0) return ErrorValue("division by zero");
  if (x == INT64_MIN && y == -1) return Overflow();
  return Value::Int(x / y);
}
Value ModInt(std::span<const Value> a) {
  int64_t x = a[0].int_value(), y = a[1].int_value();
  if (y == 0) return ErrorValue("modulus by zero");
  // The mathematical remainder is 0, but the division behind it overflows and can trap just as in
  // DivInt, so it is reported as overflow. Otherwise the result takes the sign of x: -7 % 2 is -1.
  if (x == INT64_MIN && y == -1) return Overflow();
  return Value::Int(x % y);
}
Value NegInt(std::span<const Value> a) {
  // The int range has one more negative value than positive ones, so the negation of the minimum,
  // 2^63, does not fit.
  if (a[0].int_value() == INT64_MIN) return Overflow();
  return Value::Int(-a[0].int_value());
}
Value AddUint(std::span<const Value> a) {
  uint64_t r;
  if (__builtin_add_overflow(a[0].uint_value(), a[1].uint_value(), &r)) return Overflow();
  return Value::Uint(r);
}
// A result below zero is an overflow: 2u - 3u yields an error, not 2^64 - 1.
Value SubUint(std::span<const Value> a) {
  uint64_t r;
  if (__builtin_sub_overflow(a[0].uint_value(), a[1].uint_value(), &r)) return Overflow();
  return Value::Uint(r);
}
Value MulUint(std::span<const Value> a) {
  uint64_t r;
  if (__builtin_mul_overflow(a[0].uint_value(), a[1].uint_value(), &r)) return Overflow();
  return Value::Uint(r);
}
// Zero is the one divisor to reject; unsigned division has no counterpart to the minimum divided
// by -1.
Value DivUint(std::span<const Value> a) {
  if (a[1].uint_value() == 0) return ErrorValue("division by zero");
  return Value::Uint(a[0].uint_value() / a[1].uint_value());
}
Value ModUint(std::span<const Value> a) {
  if (a[1].uint_value() == 0) return ErrorValue("modulus by zero");
  return Value::Uint(a[0].uint_value() % a[1].uint_value());
}

// Concatenates in order, the left list's elements first. When one side is empty the other operand
// is returned as it is, which avoids building a new list; with both empty that is the left one.
Value AddList(std::span<const Value> a) {
  const ListRep& x = a[0].list();
  const ListRep& y = a[1].list();
  if (y.size() == 0) return a[0];
  if (x.size() == 0) return a[1];
  std::vector<Value> out;
  out.reserve(x.size() + y.size());
  for (size_t i = 0; i < x.size(); ++i) out.push_back(x.Get(i));
  for (size_t i = 0; i < y.size(); ++i) out.push_back(y.Get(i));
  return Value::List(std::move(out));
}

// ---- time ----

Value CheckedTimestamp(absl::Time t) {
  if (!TimestampInRange(t)) return ErrorValue("timestamp out of range");
  return Value::Timestamp(t);
}

// Durations are kept as a signed 64-bit count of nanoseconds, about 292 years either way, while
// absl::Duration reaches much further. The difference of two timestamps 400 years apart is thus an
// error, and must be caught before the value is narrowed.
Value CheckedDuration(absl::Duration d) {
  if (d < absl::Nanoseconds(INT64_MIN) || d > absl::Nanoseconds(INT64_MAX)) return ErrorValue("duration out of range");
  return Value::Duration(d);
}

// Works on the nanosecond counts directly, so the 64-bit overflow check is also the range check
// and no CheckedDuration is needed.
Value AddDurations(std::span<const Value> a) {
  int64_t r;
  if (__builtin_add_overflow(a[0].duration_nanos(), a[1].duration_nanos(), &r)) return Overflow();
  return Value::DurationNanos(r);
}
Value SubDurations(std::span<const Value> a) {
  int64_t r;
  if (__builtin_sub_overflow(a[0].duration_nanos(), a[1].duration_nanos(), &r)) return Overflow();
  return Value::DurationNanos(r);
}

// A time zone argument: an IANA name ("America/New_York", "UTC") or a fixed
// offset from UTC ("+05:30", "-08:00", "02:00").
std::optional<absl::TimeZone> ParseZone(std::string_view s) {
  // A colon selects the offset form; anything else is looked up as a zone name. For "-08:00" the
  // colon is at 3 and the sign takes one character, leaving hours "08" and minutes "00", which
  // give 28800 seconds, negated at the end.
  if (size_t colon = s.find(':'); colon != std::string_view::npos) {
    bool negative = s.starts_with('-');
    size_t sign = negative || s.starts_with('+') ? 1 : 0;
    std::string_view hours = s.substr(sign, colon - sign);
    std::string_view minutes = s.substr(colon + 1);
    int h = 0, m = 0;
    // One or two digits and nothing else. This keeps a second sign out ("+-5:00" fails) and also a
    // second colon, since "00:00" as the minutes part is too long.
    auto digits = [](std::string_view d) {
      return !d.empty() && d.size() <= 2 && d.find_first_not_of("0123456789") == std::string_view::npos;
    };
    if (!digits(hours) || !digits(minutes) || !base::ParseInt(hours, &h) || !base::ParseInt(minutes, &m) || m > 59) {
      return std::nullopt;
    }
    int secs = (h * 60 + m) * 60;
    // The sign is held apart from the hours because a zero hour cannot carry it: "-00:30" has h =
    // 0 and m = 30 and still becomes -1800 seconds.
    return absl::FixedTimeZone(negative ? -secs : secs);
  }
  return LoadNamedZone(s);
}

enum class Part { kYear, kMonth, kDayOfYear, kDayOfMonth, kDate, kDayOfWeek, kHours, kMinutes, kSeconds, kMillis };

// One accessor per calendar part, with the part as a template argument so that each instance has
// the plain signature the table stores. The same instance serves both overloads: with one argument
// the time is read in UTC, with two in the zone named by the second.
template <Part P>
Value TimestampPart(std::span<const Value> a) {
  absl::TimeZone tz = absl::UTCTimeZone();
  if (a.size() > 1) {
    std::optional<absl::TimeZone> z = ParseZone(a[1].string_value());
    if (!z) return ErrorValue(base::Sprintf("unknown time zone: %q", a[1].string_value()));
    tz = *z;
  }
  absl::Time t = a[0].timestamp_value();
  // Splits the instant into calendar fields in the chosen zone. The date parts depend on it as
  // much as the hours do: 02:00 UTC on 1 March is still in February at "-08:00".
  absl::TimeZone::CivilInfo ci = tz.At(t);
  const absl::CivilSecond& cs = ci.cs;
  switch (P) {
    case Part::kYear: return Value::Int(cs.year());
    // Months count from 0, while absl counts from 1: March is 3 there and 2 here.
    case Part::kMonth: return Value::Int(cs.month() - 1);
    // Also counted from 0: 1 February is day 32 for absl and 31 here.
    case Part::kDayOfYear: return Value::Int(absl::GetYearDay(absl::CivilDay(cs)) - 1);
    // Counted from 0, unlike kDate just below, which gives the day as written on a calendar: for
    // the 15th this is 14 and kDate is 15.
    case Part::kDayOfMonth: return Value::Int(cs.day() - 1);
    case Part::kDate: return Value::Int(cs.day());
    case Part::kDayOfWeek: {
      // Sunday is 0.
      switch (absl::GetWeekday(absl::CivilDay(cs))) {
        case absl::Weekday::sunday: return Value::Int(0);
        case absl::Weekday::monday: return Value::Int(1);
        case absl::Weekday::tuesday: return Value::Int(2);
        case absl::Weekday::wednesday: return Value::Int(3);
        case absl::Weekday::thursday: return Value::Int(4);
        case absl::Weekday::friday: return Value::Int(5);
        case absl::Weekday::saturday: return Value::Int(6);
      }
      // The seven weekdays have all returned above; this satisfies the requirement that each path
      // returns a value.
      return Value::Int(0);
    }
    case Part::kHours: return Value::Int(cs.hour());
    case Part::kMinutes: return Value::Int(cs.minute());
    case Part::kSeconds: return Value::Int(cs.second());
    // Taken from the value itself because a civil second holds no fraction; the zone has no
    // influence on it.
    case Part::kMillis: return Value::Int(a[0].timestamp_nanos() / 1000000);
  }
  return Value();
}

// ---- conversions ----

Value IntFromDouble(double d) {
  // Only values strictly inside the int range convert; the bounds themselves
  // are not representable exactly.
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return ErrorValue("int range error");
  return Value::Int(static_cast<int64_t>(d));
}

Value UintFromDouble(double d) {
  // The lower bound is -1 and not 0 because the cast truncates: -0.5 becomes 0, which is a valid
  // uint. The upper bound is 2^64, the first double too large, and NaN is refused by the negation.
  if (!(d > -1.0 && d < 18446744073709551616.0)) return ErrorValue("uint range error");
  return Value::Uint(static_cast<uint64_t>(d));
}

Value StringToInt(std::span<const Value> a) {
  int64_t v;
  if (!base::ParseInt64(a[0].string_value(), &v)) {
    return ErrorValue(base::Sprintf("cannot convert %q to int", a[0].string_value()));
  }
  return Value::Int(v);
}

// Accepts decimal digits alone, without sign, spaces or a "u" suffix, and at least one of them.
Value StringToUint(std::span<const Value> a) {
  const std::string& s = a[0].string_value();
  uint64_t v = 0;
  bool ok = !s.empty();
  for (size_t i = 0; ok && i < s.size(); ++i) {
    // Tests v * 10 + digit against the maximum without computing it. The maximum ends in 1615, so
    // after reading 1844674407370955161 a final 5 gives the limit (MAX - 5) / 10 =
    // 1844674407370955161 and passes, while a final 6 lowers the limit by one and fails.
    if (s[i] < '0' || s[i] > '9' || v > (UINT64_MAX - (s[i] - '0')) / 10) {
      ok = false;
    } else {
      v = v * 10 + (s[i] - '0');
    }
  }
  if (!ok) return ErrorValue(base::Sprintf("cannot convert %q to uint", s));
  return Value::Uint(v);
}

Value StringToDouble(std::span<const Value> a) {
  const std::string& s = a[0].string_value();
  // strtod would skip leading white space, and for empty text it stops at the start, which is also
  // the end, so the check for full consumption below would let both through.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) {
    return ErrorValue(base::Sprintf("cannot convert %q to double", s));
  }
  char* end = nullptr;
  // strtod sets errno on a range error but does not clear it on success, so a value left by an
  // earlier call would be misread.
  errno = 0;
  double d = std::strtod(s.c_str(), &end);
  // The whole text must be consumed. "1.5x" stops early, and so does text with an embedded NUL,
  // because the end is computed from the string's size.
  if (end != s.c_str() + s.size()) return ErrorValue(base::Sprintf("cannot convert %q to double", s));
  // Too large for a double is an error; too small rounds to zero.
  if (errno == ERANGE && std::isinf(d)) return ErrorValue(base::Sprintf("cannot convert %q to double: out of range", s));
  return Value::Double(d);
}

// Accepts exactly these spellings; other mixed case such as "tRUE" is an error, as are surrounding
// spaces.
Value StringToBool(std::span<const Value> a) {
  const std::string& s = a[0].string_value();
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return Value::Bool(true);
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return Value::Bool(false);
  return ErrorValue(base::Sprintf("Type conversion error: cannot convert %q to bool", s));
}

Value BytesToString(std::span<const Value> a) {
  // Bytes may hold arbitrary octets, so they are validated before they become a string; invalid
  // sequences are an error and are not replaced.
  if (!base::utf8::Valid(a[0].string_value())) return ErrorValue("invalid UTF-8 in bytes converted to string");
  return Value::String(a[0].string_value());
}

Value StringToTimestamp(std::span<const Value> a) {
  base::Result<absl::Time> t = ParseTimestamp(a[0].string_value());
  if (!t.ok()) return Value::Error(t.error());
  return Value::Timestamp(*t);
}

// A parse failure is passed on with the parser's own message as an error value, as for timestamps
// above.
Value StringToDuration(std::span<const Value> a) {
  base::Result<absl::Duration> d = ParseDuration(a[0].string_value());
  if (!d.ok()) return Value::Error(d.error());
  return Value::Duration(*d);
}

Value IntToTimestamp(std::span<const Value> a) { return CheckedTimestamp(absl::FromUnixSeconds(a[0].int_value())); }

// ---- strings ----

Value Matches(std::span<const Value> a) {
  // The pattern is a run-time value and is compiled on each call. Quiet keeps RE2 from logging a
  // bad pattern, which is reported as an error value instead.
  RE2 re(a[1].string_value(), RE2::Quiet);
  if (!re.ok()) return ErrorValue(base::Sprintf("invalid regular expression: %s", re.error()));
  // A partial match looks for the pattern anywhere in the text: "abc" matches "b". A pattern that
  // must cover the whole text needs ^ and $.
  return Value::Bool(RE2::PartialMatch(a[0].string_value(), re));
}

// One body for all size overloads, choosing by the value's kind at run time. Strings count code
// points and bytes count octets, so "é" as a single code point has size 1 as a string and 2 as
// UTF-8 bytes.
Value Size(std::span<const Value> a) {
  const Value& v = a[0];
  switch (v.kind()) {
    case ValueKind::kString: return Value::Int(static_cast<int64_t>(base::utf8::RuneCount(v.string_value())));
    case ValueKind::kBytes: return Value::Int(static_cast<int64_t>(v.string_value().size()));
    case ValueKind::kList: return Value::Int(static_cast<int64_t>(v.list().size()));
    case ValueKind::kMap: return Value::Int(static_cast<int64_t>(v.map().size()));
    default: return NoSuchOverload("size", a);
  }
}

// Scans in order and stops at the first equal element, so the cost grows with the list. An empty
// list gives false.
Value InList(std::span<const Value> a) {
  const ListRep& l = a[1].list();
  for (size_t i = 0; i < l.size(); ++i) {
    if (Equal(a[0], l.Get(i))) return Value::Bool(true);
  }
  return Value::Bool(false);
}

// Tests the keys of the map, not its values; a key whose value is null still counts as present.
Value InMap(std::span<const Value> a) { return Value::Bool(a[1].map().Find(a[0]) != nullptr); }

// Turns a three-way comparison into one of the four relations by applying Op to its result and 0.
// If the left side is smaller, c is negative, so less and less_equal hold while greater and
// greater_equal do not.
template <class Op>
Value Ordered(std::span<const Value> a) {
  std::optional<int> c = Compare(a[0], a[1]);
  if (!c) {
    // NaN compares false; other pairs do not reach here through dispatch.
    if (a[0].is_double() || a[1].is_double()) return Value::Bool(false);
    return NoSuchOverload("compare", a);
  }
  return Value::Bool(Op()(*c, 0));
}

std::string DoubleToString(double d) { return FormatDouble(d); }

using Table = absl::flat_hash_map<std::string, std::unique_ptr<const Function>>;

// Assigns by id, so registering an id a second time replaces the earlier function.
void AddNative(Table& t, std::string id, NativeFn fn) { t[std::move(id)] = std::make_unique<NativeFunction>(fn); }

// Fills the table that maps overload ids to functions. Bodies read their arguments by position and
// mostly without testing kinds, so a function must be registered under an id whose signature
// matches what it reads.
Table* BuildTable() {
  auto* t = new Table();
  auto add = [&](std::string id, NativeFn fn) { AddNative(*t, std::move(id), fn); };

  add("logical_not", [](std::span<const Value> a) { return Value::Bool(!a[0].bool_value()); });
  add("in_list", InList);
  add("in_map", InMap);
  add("equals", [](std::span<const Value> a) { return Value::Bool(Equal(a[0], a[1])); });
  add("not_equals", [](std::span<const Value> a) { return Value::Bool(!Equal(a[0], a[1])); });

  add("negate_int64", NegInt);
  add("negate_double", [](std::span<const Value> a) { return Value::Double(-a[0].double_value()); });
  add("add_int64", AddInt);
  add("subtract_int64", SubInt);
  add("multiply_int64", MulInt);
  add("divide_int64", DivInt);
  add("modulo_int64", ModInt);
  add("add_uint64", AddUint);
  add("subtract_uint64", SubUint);
  add("multiply_uint64", MulUint);
  add("divide_uint64", DivUint);
  add("modulo_uint64", ModUint);
  add("add_double", [](std::span<const Value> a) { return Value::Double(a[0].double_value() + a[1].double_value()); });
  add("subtract_double",
      [](std::span<const Value> a) { return Value::Double(a[0].double_value() - a[1].double_value()); });
  add("multiply_double",
      [](std::span<const Value> a) { return Value::Double(a[0].double_value() * a[1].double_value()); });
  // No check for zero, unlike the integer divisions: with IEEE doubles 1.0 / 0.0 is infinity and
  // 0.0 / 0.0 is NaN.
  add("divide_double", [](std::span<const Value> a) { return Value::Double(a[0].double_value() / a[1].double_value()); });
  add("add_string", [](std::span<const Value> a) {
    // With an empty side the other operand is returned unchanged, which saves building a new
    // string.
    if (a[1].string_value().empty()) return a[0];
    if (a[0].string_value().empty()) return a[1];
    return Value::String(a[0].string_value() + a[1].string_value());
  });
  add("add_bytes", [](std::span<const Value> a) { return Value::Bytes(a[0].string_value() + a[1].string_value()); });
  add("add_list", AddList);
  add("add_timestamp_duration",
      [](std::span<const Value> a) { return CheckedTimestamp(a[0].timestamp_value() + a[1].duration_value()); });
  // The operands arrive in the opposite order from the overload above, hence the swapped indexes.
  add("add_duration_timestamp",
      [](std::span<const Value> a) { return CheckedTimestamp(a[1].timestamp_value() + a[0].duration_value()); });
  add("add_duration_duration", AddDurations);
  add("subtract_timestamp_timestamp",
      [](std::span<const Value> a) { return CheckedDuration(a[0].timestamp_value() - a[1].timestamp_value()); });
  add("subtract_timestamp_duration",
      [](std::span<const Value> a) { return CheckedTimestamp(a[0].timestamp_value() - a[1].duration_value()); });
  add("subtract_duration_duration", SubDurations);

  // Same-type orderings, with one type in the id, such as "less_int64". Each relation is a single
  // instance shared by all types, since Compare does the work that depends on the type.
  for (const char* l : {"bool", "int64", "uint64", "double", "string", "bytes", "timestamp", "duration"}) {
    add(std::string("less_") + l, Ordered<std::less<int>>);
    add(std::string("less_equals_") + l, Ordered<std::less_equal<int>>);
    add(std::string("greater_") + l, Ordered<std::greater<int>>);
    add(std::string("greater_equals_") + l, Ordered<std::greater_equal<int>>);
  }
  // Orderings between different numeric types name both, left operand first, such as
  // "less_int64_uint64". Three types give six ordered pairs and so 24 ids.
  for (const char* l : {"int64", "uint64", "double"}) {
    for (const char* r : {"int64", "uint64", "double"}) {
      // Equal types are covered by the loop above under their shorter ids. The string_view makes
      // this compare the text and not the pointers.
      if (std::string_view(l) == r) continue;
      std::string suffix = std::string(l) + "_" + r;
      add("less_" + suffix, Ordered<std::less<int>>);
      add("less_equals_" + suffix, Ordered<std::less_equal<int>>);
      add("greater_" + suffix, Ordered<std::greater<int>>);
      add("greater_equals_" + suffix, Ordered<std::greater_equal<int>>);
    }
  }

  for (const char* id : {"size_string", "size_bytes", "size_list", "size_map", "string_size", "bytes_size",
                         "list_size", "map_size"}) {
    add(id, Size);
  }
  add("contains_string", [](std::span<const Value> a) {
    return Value::Bool(a[0].string_value().find(a[1].string_value()) != std::string::npos);
  });
  add("starts_with_string",
      [](std::span<const Value> a) { return Value::Bool(a[0].string_value().starts_with(a[1].string_value())); });
  add("ends_with_string",
      [](std::span<const Value> a) { return Value::Bool(a[0].string_value().ends_with(a[1].string_value())); });
  add("matches", Matches);
  add("matches_string", Matches);

  // Conversions to the type a value already has, and to dyn, hand the argument back.
  auto identity = [](std::span<const Value> a) { return a[0]; };
  for (const char* id : {"bool_to_bool", "bytes_to_bytes", "double_to_double", "duration_to_duration", "to_dyn",
                         "int64_to_int64", "string_to_string", "timestamp_to_timestamp", "uint64_to_uint64"}) {
    add(id, identity);
  }
  add("string_to_bool", StringToBool);
  add("string_to_bytes", [](std::span<const Value> a) { return Value::Bytes(a[0].string_value()); });
  // Doubles have 53 bits of precision, so large ints round: 9007199254740993 becomes
  // 9007199254740992. This is not an error, and it applies to uints as well.
  add("int64_to_double", [](std::span<const Value> a) { return Value::Double(static_cast<double>(a[0].int_value())); });
  add("uint64_to_double",
      [](std::span<const Value> a) { return Value::Double(static_cast<double>(a[0].uint_value())); });
  add("string_to_double", StringToDouble);
  add("string_to_duration", StringToDuration);
  add("uint64_to_int64", [](std::span<const Value> a) {
    // Compared as unsigned, before the cast; afterwards a value that was too large would already
    // look negative.
    if (a[0].uint_value() > static_cast<uint64_t>(INT64_MAX)) return ErrorValue("int range error");
    return Value::Int(static_cast<int64_t>(a[0].uint_value()));
  });
  add("double_to_int64", [](std::span<const Value> a) { return IntFromDouble(a[0].double_value()); });
  add("string_to_int64", StringToInt);
  add("timestamp_to_int64", [](std::span<const Value> a) { return Value::Int(a[0].timestamp_seconds()); });
  add("bool_to_string", [](std::span<const Value> a) { return Value::String(a[0].bool_value() ? "true" : "false"); });
  add("int64_to_string", [](std::span<const Value> a) { return Value::String(std::to_string(a[0].int_value())); });
  add("uint64_to_string", [](std::span<const Value> a) { return Value::String(std::to_string(a[0].uint_value())); });
  add("double_to_string", [](std::span<const Value> a) { return Value::String(DoubleToString(a[0].double_value())); });
  add("bytes_to_string", BytesToString);
  add("timestamp_to_string", [](std::span<const Value> a) { return Value::String(FormatTimestamp(a[0])); });
  add("duration_to_string", [](std::span<const Value> a) { return Value::String(FormatDuration(a[0].duration_nanos())); });
  add("string_to_timestamp", StringToTimestamp);
  add("int64_to_timestamp", IntToTimestamp);
  add("type", [](std::span<const Value> a) { return Value::Type(a[0].TypeName()); });
  add("int64_to_uint64", [](std::span<const Value> a) {
    // Checked before the cast, which would turn -1 into the largest uint.
    if (a[0].int_value() < 0) return ErrorValue("uint range error");
    return Value::Uint(static_cast<uint64_t>(a[0].int_value()));
  });
  add("double_to_uint64", [](std::span<const Value> a) { return UintFromDouble(a[0].double_value()); });
  add("string_to_uint64", StringToUint);

  struct Accessor {
    const char* id;
    NativeFn fn;
  };
  for (const Accessor& acc : {
           Accessor{"timestamp_to_year", TimestampPart<Part::kYear>},
           Accessor{"timestamp_to_month", TimestampPart<Part::kMonth>},
           Accessor{"timestamp_to_day_of_year", TimestampPart<Part::kDayOfYear>},
           Accessor{"timestamp_to_day_of_month", TimestampPart<Part::kDayOfMonth>},
           Accessor{"timestamp_to_day_of_month_1_based", TimestampPart<Part::kDate>},
           Accessor{"timestamp_to_day_of_week", TimestampPart<Part::kDayOfWeek>},
           Accessor{"timestamp_to_hours", TimestampPart<Part::kHours>},
           Accessor{"timestamp_to_minutes", TimestampPart<Part::kMinutes>},
           Accessor{"timestamp_to_seconds", TimestampPart<Part::kSeconds>},
           Accessor{"timestamp_to_milliseconds", TimestampPart<Part::kMillis>},
       }) {
    // Both ids get the same function, which tells the two forms apart by the number of arguments.
    add(acc.id, acc.fn);
    add(std::string(acc.id) + "_with_tz", acc.fn);
  }
  // Hours, minutes and seconds are each the whole duration in that unit, truncated toward zero,
  // not fields of a clock: 5400 seconds give 1 hour, 90 minutes and 5400 seconds.
  add("duration_to_hours", [](std::span<const Value> a) { return Value::Int(a[0].duration_nanos() / 3600000000000); });
  add("duration_to_minutes", [](std::span<const Value> a) { return Value::Int(a[0].duration_nanos() / 60000000000); });
  add("duration_to_seconds", [](std::span<const Value> a) { return Value::Int(a[0].duration_nanos() / 1000000000); });
  // Unlike the three above, this is just the part below a second: 1.5 seconds give 500, and -1.5
  // seconds give -500.
  add("duration_to_milliseconds",
      [](std::span<const Value> a) { return Value::Int((a[0].duration_nanos() % 1000000000) / 1000000); });

  // Runs last, so an extension function registered under an id used above would take its place.
  AddStringsExtension([&](std::string id, NativeFn fn) { add(std::move(id), fn); });
  return t;
}

}  // namespace

std::shared_ptr<const Function> MakeFunction(FunctionBody body) {
  return std::make_shared<LambdaFunction>(std::move(body));
}

const Function* BuiltinFunction(std::string_view overload_id) {
  // Built by the first call, which C++ makes safe when several threads arrive together, and not
  // changed or freed afterwards. Lookups therefore need no lock, and the returned pointers stay
  // valid for the life of the process. An unknown id gives nullptr, which the caller must handle.
  static const Table* table = BuildTable();
  auto it = table->find(base::AsAbsl(overload_id));
  return it == table->end() ? nullptr : it->second.get();
}

}  // namespace cel
