#include "lib/cel/time.h"

#include <cstdint>

#include "absl/time/civil_time.h"
#include "lib/base/format.h"

namespace cel {

namespace {

constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;

base::Error InvalidDuration(std::string_view text) { return base::Errorf("time: invalid duration %q", text); }

// Leading decimal digits; false on overflow past 1<<63.
bool LeadingInt(std::string_view* s, uint64_t* out) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s->size() && (*s)[i] >= '0' && (*s)[i] <= '9'; ++i) {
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
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return uint64_t{60} * 1000000000;
  if (unit == "h") return uint64_t{3600} * 1000000000;
  return 0;
}

bool Digits(std::string_view s, size_t at, size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

base::Result<absl::Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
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
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return base::Errorf("time: missing unit in duration %q", text);
    std::string_view unit_text = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = UnitNanos(unit_text);
    if (unit == 0) return base::Errorf("time: unknown unit %q in duration %q", unit_text, text);
    if (v > kMaxMagnitude / unit) return InvalidDuration(text);
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return InvalidDuration(text);
    }
    total += v;
    if (total > kMaxMagnitude) return InvalidDuration(text);
  }
  if (negative) {
    if (total == kMaxMagnitude) return absl::Nanoseconds(INT64_MIN);
    return absl::Nanoseconds(-static_cast<int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) return InvalidDuration(text);
  return absl::Nanoseconds(static_cast<int64_t>(total));
}

base::Result<absl::Time> ParseTimestamp(std::string_view text) {
  auto bad = [&] {
    return base::Errorf("timestamp %q is not in RFC 3339 form (like 2006-01-02T15:04:05Z or "
                        "2006-01-02T15:04:05.999+07:00)",
                        text);
  };
  int year, month, day, hour, minute, second;
  if (!Digits(text, 0, 4, &year) || text.size() < 20 || text[4] != '-' || !Digits(text, 5, 2, &month) ||
      text[7] != '-' || !Digits(text, 8, 2, &day) || text[10] != 'T' || !Digits(text, 11, 2, &hour) ||
      text[13] != ':' || !Digits(text, 14, 2, &minute) || text[16] != ':' || !Digits(text, 17, 2, &second)) {
    return bad();
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100000000;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      nanos += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int offset_minutes = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int oh, om;
    if (!Digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    offset_minutes = (oh * 60 + om) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != text.size()) return bad();
  absl::CivilDay civil_day(year, month, day);
  if (month < 1 || month > 12 || day < 1 || civil_day.year() != year || civil_day.month() != month ||
      civil_day.day() != day || hour > 23 || minute > 59 || second > 59) {
    return base::Errorf("timestamp %q is not a valid date and time", text);
  }
  absl::Time t = absl::FromCivil(absl::CivilSecond(year, month, day, hour, minute, second), absl::UTCTimeZone()) -
                 absl::Minutes(offset_minutes) + absl::Nanoseconds(nanos);
  if (!TimestampInRange(t)) return base::Errorf("timestamp %q is out of range", text);
  return t;
}

absl::Time MinTimestamp() {
  static const absl::Time t = absl::FromCivil(absl::CivilSecond(1, 1, 1, 0, 0, 0), absl::UTCTimeZone());
  return t;
}

absl::Time MaxTimestamp() {
  static const absl::Time t =
      absl::FromCivil(absl::CivilSecond(9999, 12, 31, 23, 59, 59), absl::UTCTimeZone()) + absl::Nanoseconds(999999999);
  return t;
}

}  // namespace cel
