/*
 * Converts duration and timestamp text to absl values and defines the accepted timestamp range.
 * ParseDuration consumes its input from the front: helpers strip digits, fraction and unit off a
 * shared view, and the nanoseconds add up in an unsigned total whose sign is applied last.
 * ParseTimestamp leaves the syntax to the base library and adds only the range check.
 */
#include "lib/cel/time.h"

#include <cstdint>

#include "absl/time/civil_time.h"
#include "lib/base/format.h"
#include "lib/base/value.h"

namespace cel {

namespace {

// 2^63, the magnitude of INT64_MIN and one more than INT64_MAX; only a negative duration may reach
// it.
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

base::Error InvalidDuration(std::string_view text) { return base::Errorf("time: invalid duration %q", text); }

// Leading decimal digits; false on overflow past 1<<63.
bool LeadingInt(std::string_view* s, uint64_t* out) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9'; ++i) {
    // Tested before multiplying, so x * 10 plus a digit stays within 64 bits. On failure the view
    // is left unconsumed.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + ((*s)[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  s->remove_prefix(i);
  *out = x;
  return true;
}

// Leading fraction digits; precision beyond 63 bits is dropped, not an error.
void LeadingFraction(std::string_view* s, uint64_t* x, double* scale) {
  *x = 0;
  *scale = 1;
  // After overflow the digits are still consumed but change neither x nor scale, so x / scale
  // remains the truncated fraction.
  bool overflow = false;
  size_t i = 0;
  for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9'; ++i) {
    if (overflow) continue;
    if (*x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = *x * 10 + ((*s)[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    *x = y;
    *scale *= 10;
  }
  s->remove_prefix(i);
}

uint64_t UnitNanos(std::string_view unit) {
  if (unit == "ns") return 1;
  // Accepts both the micro sign and the Greek letter mu, which look alike but are different code
  // points.
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return uint64_t{60} * 1000000000;
  if (unit == "h") return uint64_t{3600} * 1000000000;
  return 0;
}

}  // namespace

base::Result<absl::Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Also covers "+0" and "-0", as the sign is already gone.
  if (s == "0") return absl::ZeroDuration();
  if (s.empty()) return InvalidDuration(text);
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return InvalidDuration(text);
    size_t before = s.size();
    uint64_t v = 0;
    if (!LeadingInt(&s, &v)) return InvalidDuration(text);
    bool pre = s.size() != before;
    bool post = false;
    uint64_t f = 0;
    double scale = 1;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      LeadingFraction(&s, &f, &scale);
      post = s.size() != at;
    }
    if (!pre && !post) return InvalidDuration(text);
    // A unit runs up to the next digit or dot, so in "2h45m" the first one is "h".
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return base::Errorf("time: missing unit in duration %q", text);
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) return base::Errorf("time: unknown unit %q in duration %q", unit_text, text);
    // Dividing the limit avoids overflow in the product: 2562047h passes and 2562048h fails.
    if (v > kMaxMagnitude / unit) return InvalidDuration(text);
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, which adds 1.8e12 to 3.6e12 nanoseconds. Anything below a
      // nanosecond is cut off.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return InvalidDuration(text);
    }
    total += v;
    if (total > kMaxMagnitude) return InvalidDuration(text);
  }
  if (negative) {
    // Handled apart because +2^63 does not fit in int64_t and so cannot be negated there.
    if (total == kMaxMagnitude) return absl::Nanoseconds(INT64_MIN);
    return absl::Nanoseconds(-static_cast<int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) return InvalidDuration(text);
  return absl::Nanoseconds(static_cast<int64_t>(total));
}

base::Result<absl::Time> ParseTimestamp(std::string_view text) {
  BASE_ASSIGN_OR_RETURN(base::Timestamp t, base::ParseRFC3339(text));
  if (!TimestampInRange(t.time)) return base::Errorf("timestamp %q is out of range", text);
  return t.time;
}

absl::Time MinTimestamp() {
  static const absl::Time t = absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  return t;
}

absl::Time MaxTimestamp() {
  // CivilSecond holds whole seconds, so the last nanoseconds are added separately.
  static const absl::Time t =
      absl::FromCivil(absl::CivilSecond(9999, 12, 31, 23, 59, 59), absl::UTCTimeZone()) + absl::Nanoseconds(999999999);
  return t;
}

}  // namespace cel
