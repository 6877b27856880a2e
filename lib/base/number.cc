#include "lib/base/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "lib/base/exit.h"

namespace base {

namespace {

// Exponents are kept within this bound: far beyond any double, far from
// overflowing when digit counts are added.
constexpr int64_t kExponentBound = int64_t{1} << 40;

bool Digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<Decimal> ParseDecimal(std::string_view s) {
  Decimal d;
  size_t i = 0;
  bool negative = false;
  if (i < s.size() && s[i] == '-') {
    negative = true;
    ++i;
  }
  size_t int_start = i;
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else {
    while (i < s.size() && Digit(s[i])) ++i;
  }
  if (i == int_start) return std::nullopt;
  std::string_view int_part = s.substr(int_start, i - int_start);
  std::string_view frac_part;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && Digit(s[i])) ++i;
    if (i == start) return std::nullopt;
    frac_part = s.substr(start, i - start);
  }
  int64_t exponent = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool exp_negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_negative = s[i++] == '-';
    size_t start = i;
    while (i < s.size() && Digit(s[i])) {
      if (exponent < kExponentBound) exponent = exponent * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    if (exp_negative) exponent = -exponent;
  }
  if (i != s.size()) return std::nullopt;
  d.digits.reserve(int_part.size() + frac_part.size());
  d.digits.append(int_part);
  d.digits.append(frac_part);
  exponent -= static_cast<int64_t>(frac_part.size());
  size_t first = d.digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{};  // zero, of either sign
  d.digits.erase(0, first);
  size_t last = d.digits.find_last_not_of('0');
  exponent += static_cast<int64_t>(d.digits.size() - 1 - last);
  d.digits.resize(last + 1);
  d.exponent = std::clamp(exponent, -kExponentBound, kExponentBound);
  d.negative = negative;
  return d;
}

int64_t Decimal::IntegerDigits() const {
  if (zero()) return 0;
  return std::max<int64_t>(0, static_cast<int64_t>(digits.size()) + exponent);
}

std::optional<int64_t> Decimal::ToInt64() const {
  if (!integral()) return std::nullopt;
  if (zero()) return 0;
  if (IntegerDigits() > 19) return std::nullopt;
  // Accumulated as a negative number, so that -2^63 fits.
  int64_t acc = 0;
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  for (int64_t k = 0; k < IntegerDigits(); ++k) {
    int d = k < static_cast<int64_t>(digits.size()) ? digits[k] - '0' : 0;
    if (acc < (kMin + d) / 10) return std::nullopt;
    acc = acc * 10 - d;
  }
  if (!negative && acc == kMin) return std::nullopt;
  return negative ? acc : -acc;
}

std::string Decimal::Canonical() const {
  if (zero()) return "0";
  std::string out = negative ? "-" : "";
  out += digits;
  if (exponent != 0) out += "e" + std::to_string(exponent);
  return out;
}

std::optional<NumberText> ParseNumberText(std::string json_number) {
  if (!ParseDecimal(json_number)) return std::nullopt;
  return NumberText{std::move(json_number)};
}

double NumberText::ToDouble() const {
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc()) return d;
  // Out of range: strtod gives the infinity beyond the largest double, and
  // the subnormal or zero nearest to a tiny number (JSON numbers use no
  // locale's characters).
  return std::strtod(text.c_str(), nullptr);
}

int CompareDecimals(const Decimal& a, const Decimal& b) {
  auto sign = [](const Decimal& d) { return d.zero() ? 0 : (d.negative ? -1 : 1); };
  if (sign(a) != sign(b)) return sign(a) < sign(b) ? -1 : 1;
  if (a.zero()) return 0;
  // Same sign: the magnitudes by the place of the leading digit, then digit
  // by digit (a missing digit is a zero).
  int magnitude = 0;
  const int64_t lead_a = static_cast<int64_t>(a.digits.size()) + a.exponent;
  const int64_t lead_b = static_cast<int64_t>(b.digits.size()) + b.exponent;
  if (lead_a != lead_b) {
    magnitude = lead_a < lead_b ? -1 : 1;
  } else {
    int c = a.digits.compare(b.digits);  // no trailing zeros: a prefix is the smaller
    magnitude = c < 0 ? -1 : (c > 0 ? 1 : 0);
  }
  return a.negative ? -magnitude : magnitude;
}

namespace {

// The number a finite double stands for: its shortest decimal, the one its
// JSON text (and so a jsonb column) holds.
Decimal ShortestDecimal(double d) {
  if (d == 0) return Decimal{};  // and -0
  char buf[64];
  std::to_chars_result r = std::to_chars(buf, buf + sizeof buf, d);
  return *ParseDecimal(std::string_view(buf, r.ptr - buf));
}

int ThreeWayDouble(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) {
    return std::isnan(x) == std::isnan(y) ? 0 : (std::isnan(x) ? -1 : 1);
  }
  return x < y ? -1 : (y < x ? 1 : 0);
}

}  // namespace

int CompareNumbers(const Value& a, const Value& b) {
  const double x = a.is_float() ? a.float_value() : a.number().ToDouble();
  const double y = b.is_float() ? b.float_value() : b.number().ToDouble();
  // Rounding to the nearest double keeps the order, so different doubles
  // decide; only numbers sharing one double need their digits.
  if (int c = ThreeWayDouble(x, y); c != 0 || std::isnan(x)) return c;
  if (a.is_float() && b.is_float()) return 0;
  if (std::isinf(x) && a.is_float() != b.is_float()) {
    // A Float infinity is beyond every number of text that rounds to it.
    return (a.is_float() ? 1 : -1) * (x > 0 ? 1 : -1);
  }
  auto decimal = [](const Value& v) {
    return v.is_float() ? ShortestDecimal(v.float_value()) : *ParseDecimal(v.number().text);
  };
  return CompareDecimals(decimal(a), decimal(b));
}

std::string NumberKey(const Value& v) {
  if (v.is_number()) return ParseDecimal(v.number().text)->Canonical();
  const double d = v.float_value();
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  return ShortestDecimal(d).Canonical();
}

Value NumberValue(std::string_view json_number) {
  std::optional<Decimal> dec = ParseDecimal(json_number);
  if (!dec) BrokenInvariant("NumberValue of %q, which is no JSON number", json_number);
  auto kept = [&] { return Value(*ParseNumberText(std::string(json_number))); };
  double d = 0;
  auto [p, ec] = std::from_chars(json_number.data(), json_number.data() + json_number.size(), d);
  if (ec != std::errc() || !std::isfinite(d)) return kept();
  if (dec->zero()) return Value(d);  // -0 stays -0
  if (dec->integral()) {
    // Below 2^53 every integer is a double of its own; from 2^53 on a double
    // stands for more than one (2^53 + 1 reads as 2^53).
    constexpr int64_t kTwo53 = int64_t{1} << 53;
    std::optional<int64_t> i = dec->IntegerDigits() <= 16 ? dec->ToInt64() : std::nullopt;
    if (i && *i > -kTwo53 && *i < kTwo53) return Value(d);
    return kept();
  }
  // Fifteen significant digits always read back from a normal double.
  if (dec->digits.size() <= 15 && std::fabs(d) >= std::numeric_limits<double>::min()) return Value(d);
  char buf[64];
  std::to_chars_result shortest = std::to_chars(buf, buf + sizeof(buf), d);
  std::optional<Decimal> back = ParseDecimal(std::string_view(buf, shortest.ptr - buf));
  // to_chars writes "1e+300", which JSON allows as well.
  if (back && *back == *dec) return Value(d);
  return kept();
}

Value NumberValue(int64_t integer) { return NumberValue(std::to_string(integer)); }

}  // namespace base
