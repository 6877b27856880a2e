#include "lib/base/number.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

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

double NumberText::ToDouble() const {
  double d = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (ec == std::errc()) return d;
  // Out of range: strtod gives the infinity beyond the largest double, and
  // the subnormal or zero nearest to a tiny number (JSON numbers use no
  // locale's characters).
  return std::strtod(text.c_str(), nullptr);
}

Value NumberValue(std::string_view json_number) {
  std::optional<Decimal> dec = ParseDecimal(json_number);
  if (!dec) return Value(NumberText{std::string(json_number)});
  double d = 0;
  auto [p, ec] = std::from_chars(json_number.data(), json_number.data() + json_number.size(), d);
  if (ec != std::errc() || !std::isfinite(d)) return Value(NumberText{std::string(json_number)});
  if (dec->zero()) return Value(d);  // -0 stays -0
  if (dec->integral()) {
    // Below 2^53 every integer is a double of its own; from 2^53 on a double
    // stands for more than one (2^53 + 1 reads as 2^53).
    constexpr int64_t kTwo53 = int64_t{1} << 53;
    std::optional<int64_t> i = dec->IntegerDigits() <= 16 ? dec->ToInt64() : std::nullopt;
    if (i && *i > -kTwo53 && *i < kTwo53) return Value(d);
    return Value(NumberText{std::string(json_number)});
  }
  // Fifteen significant digits always read back from a normal double.
  if (dec->digits.size() <= 15 && std::fabs(d) >= std::numeric_limits<double>::min()) return Value(d);
  char buf[64];
  std::to_chars_result shortest = std::to_chars(buf, buf + sizeof(buf), d);
  std::optional<Decimal> back = ParseDecimal(std::string_view(buf, shortest.ptr - buf));
  // to_chars writes "1e+300", which JSON allows as well.
  if (back && *back == *dec) return Value(d);
  return Value(NumberText{std::string(json_number)});
}

}  // namespace base
