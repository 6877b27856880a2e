/*
 * Runs ParseDuration and ParseTimestamp over tables of accepted and rejected texts. Each test
 * walks the good rows first and compares the parsed value exactly, then walks the bad rows and
 * compares part of the error message. The success check is an ASSERT because the next line
 * dereferences the result or reads its error; the comparisons are EXPECTs, so one wrong value does
 * not hide the rows after it.
 */
#include "lib/cel/time.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cel {
namespace {

TEST(TimeTest, ParseDuration) {
  struct Case {
    const char* text;
    absl::Duration want;
  };
  // The unit of microseconds has three spellings, "us" and two code points for the Greek letter,
  // so the long row adds up to 3 microseconds. The last rows sit on the int64 nanosecond limits:
  // 2562047h is 9223369200 seconds and fits below about 9223372036.85.
  const Case ok[] = {
      {"0", absl::ZeroDuration()},
      {"-0", absl::ZeroDuration()},
      {"0s", absl::ZeroDuration()},
      {"1h30m", absl::Minutes(90)},
      {"-1.5s", absl::Milliseconds(-1500)},
      {"+.5s", absl::Milliseconds(500)},
      {"1.s", absl::Seconds(1)},
      {"1.5h", absl::Minutes(90)},
      {"2h45m0.5s", absl::Hours(2) + absl::Minutes(45) + absl::Milliseconds(500)},
      {"300ms1us1\u00b5s1\u03bcs7ns", absl::Milliseconds(300) + absl::Microseconds(3) + absl::Nanoseconds(7)},
      {"0.000000001s", absl::Nanoseconds(1)},
      {"9223372036854775807ns", absl::Nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", absl::Nanoseconds(INT64_MIN)},
      {"2562047h", absl::Hours(2562047)},
  };
  for (const Case& c : ok) {
    auto d = ParseDuration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error().Message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
  // One nanosecond past INT64_MAX fails here although the same digits with a minus sign pass
  // above. 2562048h is 9223372800 seconds, just over the limit.
  const std::pair<const char*, const char*> bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1x", "time: unknown unit \"x\" in duration \"1x\""},
      {".s", "time: invalid duration \".s\""},
      {"1h ", "time: unknown unit \"h \" in duration \"1h \""},
      {" 1h", "time: invalid duration \" 1h\""},
      {"9223372036854775808ns", "time: invalid duration"},
      {"2562048h", "time: invalid duration"},
      {"99999999999999999999s", "time: invalid duration"},
  };
  for (const auto& [text, want] : bad) {
    auto d = ParseDuration(text);
    ASSERT_FALSE(d.ok()) << text;
    EXPECT_THAT(d.error().Message(), ::testing::StartsWith(want));
  }
}

TEST(TimeTest, ParseTimestamp) {
  // Offsets are subtracted to reach UTC: 20:01:30-03:30 is 23:31:30Z. Digits after the ninth of a
  // fraction are dropped, so .123456789123 gives 123456789 nanoseconds.
  const std::pair<const char*, absl::Time> ok[] = {
      {"2009-02-13T23:31:30Z", absl::FromUnixSeconds(1234567890)},
      {"2009-02-13T23:31:30.5Z", absl::FromUnixMillis(1234567890500)},
      {"2009-02-13T23:31:30.123456789123Z", absl::FromUnixNanos(1234567890123456789)},
      {"2009-02-14T00:31:30+01:00", absl::FromUnixSeconds(1234567890)},
      {"2009-02-13T20:01:30-03:30", absl::FromUnixSeconds(1234567890)},
      {"2020-02-29T00:00:00Z", absl::FromUnixSeconds(1582934400)},
      // RFC 3339 allows a lower-case t and z.
      {"2009-02-13t23:31:30z", absl::FromUnixSeconds(1234567890)},
      {"0001-01-01T00:00:00Z", MinTimestamp()},
      {"9999-12-31T23:59:59.999999999Z", MaxTimestamp()},
  };
  for (const auto& [text, want] : ok) {
    auto t = ParseTimestamp(text);
    ASSERT_TRUE(t.ok()) << text << ": " << t.error().Message();
    EXPECT_EQ(*t, want) << text;
  }
  // The range is judged after the offset is applied: 0001-01-01T00:00:00+01:00 is 23:00 UTC on the
  // day before the minimum, and 9999-12-31T23:59:59-01:00 falls in year 10000.
  const std::pair<const char*, const char*> bad[] = {
      {"2009-02-13", "cannot parse \"2009-02-13\" as an RFC 3339 timestamp"},
      {"2009-02-13T23:31:30", "cannot parse"},
      {"2009-02-13T23:31:30.Z", "cannot parse"},
      {"2009-02-13T23:31:30+0100", "cannot parse"},
      {"2009-02-13T23:31:30+24:00", "cannot parse"},
      {"2009-02-13T23:31:30Z ", "cannot parse"},
      {"10000-01-01T00:00:00Z", "cannot parse"},
      {"2021-02-29T00:00:00Z", "cannot parse"},
      {"2021-13-01T00:00:00Z", "cannot parse"},
      {"2021-01-01T24:00:00Z", "cannot parse"},
      {"2021-01-01T23:59:60Z", "cannot parse"},
      {"0000-12-31T23:59:59Z", "is out of range"},
      {"0001-01-01T00:00:00+01:00", "timestamp \"0001-01-01T00:00:00+01:00\" is out of range"},
      {"9999-12-31T23:59:59-01:00", "is out of range"},
  };
  for (const auto& [text, want] : bad) {
    auto t = ParseTimestamp(text);
    ASSERT_FALSE(t.ok()) << text;
    // A substring match is needed because the range message has the quoted text before "is out of
    // range".
    EXPECT_THAT(t.error().Message(), ::testing::HasSubstr(want)) << text;
  }
}

}  // namespace
}  // namespace cel
