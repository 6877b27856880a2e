/*
 * Checks the graph's date and time arithmetic: calendar steps, truncation, error texts, the
 * request's clock and the limits on what a field may store. Small helpers wrap literals and
 * functions into values, and Text turns a run's result or its error into one string, so that a
 * table can compare both alike. A Computed is filled member by member and run with an empty
 * context, except in the test of the current time, which puts request data into it. The range
 * tests also call the refusal helpers directly, with server messages and statement texts.
 */
#include "core/execution/graph/time/time.h"

#include <gtest/gtest.h>

#include "core/execution/graph/as.h"
#include "core/execution/graph/request/request.h"
#include "core/operation/node/value/builtin.h"
#include "core/operation/node/value/sql.h"

namespace tessaro::graphtime {
namespace {

// The null second argument leaves a mark in the expected texts below, where such a value prints
// with a trailing "(<nil>)".
value::ValuePtr Val(graph::NodePtr n) { return std::make_shared<value::Of>(std::move(n), nullptr); }
value::ValuePtr Lit(base::Value v) { return Val(std::make_shared<graph::Literal>(std::move(v))); }
value::ValuePtr Int(int32_t i) { return Lit(base::Value(i)); }
// A value that is absent, which is not the same as null: its run fails with ErrMissing, while
// Lit(base::Value()) stands for null.
value::ValuePtr Missing() {
  return Val(std::make_shared<graph::Func>([](const request::Context&) { return graph::ErrMissing(); }));
}
value::ValuePtr Interval(std::string_view text) {
  return Lit(base::Value(base::EnumText{value::kTimestampIntervalKind, std::string(text)}));
}
// The parse result is dereferenced without a test, so the text must be valid RFC 3339.
value::ValuePtr Time(std::string_view rfc3339) { return Lit(base::Value(*base::ParseRFC3339(rfc3339))); }
value::ValuePtr Day(int y, int m, int d) { return Lit(base::Value(base::Date{y, m, d})); }

// The result as RFC 3339 text (a date as "YYYY-MM-DD"), or the error's text.
std::string Text(const Computed& c, const request::Context& ctx = {}) {
  graph::RunResult r = c.Run(ctx);
  if (!r.ok()) return r.error().Message();
  if (r->is_date()) return r->date_value().String();
  return r->timestamp_value().RFC3339Nano();
}

TEST(ComputedTest, CalendarArithmetic) {
  struct Case {
    const char* name;
    Computed c;
    std::string want;
  };
  auto from = [](value::ValuePtr f) {
    Computed c;
    c.From = std::move(f);
    return c;
  };
  std::vector<Case> cases;
  {
    Computed c = from(Time("2023-01-31T10:00:00Z"));
    // There is no 31 February, so the surplus days run into March: 31 - 28 gives 3 March in 2023,
    // and 31 - 29 gives 2 March in the leap year 2024.
    c.Add.Month = Int(1);
    // The case keeps its own copy of c, so the assignments that follow do not alter cases already
    // pushed.
    cases.push_back({"31 Jan 2023 + 1 month runs over", c, "2023-03-03T10:00:00Z"});
    c.From = Time("2024-01-31T10:00:00Z");
    cases.push_back({"31 Jan 2024 + 1 month runs over", c, "2024-03-02T10:00:00Z"});
  }
  {
    Computed c = from(Time("2024-02-29T00:00:00Z"));
    c.Add.Year = Int(1);
    cases.push_back({"29 Feb + 1 year", c, "2025-03-01T00:00:00Z"});
  }
  {
    Computed c = from(Time("2024-05-17T13:00:00Z"));
    c.Add.Minute = Int(90);
    c.Sub.Hour = Int(1);
    cases.push_back({"90 minutes - 1 hour", c, "2024-05-17T13:30:00Z"});
    // The 90 minutes and the hour from the case above still apply: 13:30 plus 7 days, less 1 ms,
    // is 13:29:59.999 on 24 May. The missing day adds nothing and raises no error.
    c.Add.Week = Int(1);
    c.Add.Day = Missing();
    c.Sub.Millisecond = Int(1);
    cases.push_back({"missing components count as 0", c, "2024-05-24T13:29:59.999Z"});
  }
  {
    Computed c = from(Time("2024-03-31T23:30:00+05:00"));
    // One month back from 31 March is 31 February, which runs over to 2 March; clock and offset
    // stay as they were. Truncating that to DAY keeps the date 2 March but puts midnight in UTC,
    // not at +05:00.
    c.Add.Month = Int(-1);
    cases.push_back({"calendar step in the value's zone", c, "2024-03-02T23:30:00+05:00"});
    c.TruncateTo = Interval("DAY");
    cases.push_back({"truncation in UTC from the zone's clock", c, "2024-03-02T00:00:00Z"});
  }
  {
    Computed c = from(Day(2023, 12, 31));
    c.IsDateOnly = true;
    c.Add.Day = Int(1);
    cases.push_back({"date plus one day", c, "2024-01-01"});
  }
  for (const Case& c : cases) EXPECT_EQ(Text(c.c), c.want) << c.name;
}

TEST(ComputedTest, Truncation) {
  struct Case {
    std::string from;
    value::ValuePtr to;
    std::string want;
  };
  // Weeks begin on Monday, so Sunday 1 January 2023 goes back six days into the old year. A null
  // TruncateTo still cuts to microseconds (.123456789 becomes .123456), while a missing one leaves
  // the nanoseconds and the zone alone. Both interval enums are accepted, but a plain string is
  // not, even when it spells a valid interval.
  std::vector<Case> cases = {
      {"2023-01-01T12:00:00Z", Interval("WEEK"), "2022-12-26T00:00:00Z"},  // Sunday of ISO week 52 of 2022
      {"2023-01-02T12:00:00Z", Interval("WEEK"), "2023-01-02T00:00:00Z"},
      {"2021-01-03T23:59:59Z", Interval("WEEK"), "2020-12-28T00:00:00Z"},  // ISO week 53 of 2020
      {"2024-12-31T08:00:00Z", Interval("WEEK"), "2024-12-30T00:00:00Z"},  // ISO week 1 of 2025
      {"2024-05-17T13:45:12.123456Z", Interval("SECOND"), "2024-05-17T13:45:12Z"},
      {"2024-05-17T13:45:12.123456Z", Interval("MINUTE"), "2024-05-17T13:45:00Z"},
      {"2024-05-17T13:45:12.123456Z", Interval("HOUR"), "2024-05-17T13:00:00Z"},
      {"2024-05-17T13:45:12.123456Z", Interval("MONTH"), "2024-05-01T00:00:00Z"},
      {"2024-05-17T13:45:12.123456Z", Interval("YEAR"), "2024-01-01T00:00:00Z"},
      {"2024-05-17T13:45:12.123456789Z", nullptr, "2024-05-17T13:45:12.123456Z"},
      {"2024-05-17T13:45:12.123456789+02:00", Missing(), "2024-05-17T13:45:12.123456789+02:00"},
      {"2024-05-17T13:45:12Z", Lit(base::Value(base::EnumText{value::kDateIntervalKind, "YEAR"})), "2024-01-01T00:00:00Z"},
      {"2024-05-17T13:45:12Z", Lit(base::Value("HOUR")),
       "expected enum.TimestampInterval or DateInterval, got string: HOUR"},
      {"2024-05-17T13:45:12Z", Interval("DECADE"), "unexpected value when truncating: DECADE (<nil>)"},
  };
  for (const Case& c : cases) {
    Computed computed;
    computed.From = Time(c.from);
    computed.TruncateTo = c.to;
    EXPECT_EQ(Text(computed), c.want) << c.from << " " << base::Sprintf("%v", c.to);
  }
  // Called directly, the helper gives its own message; the DECADE row above shows the different
  // text that a run reports.
  EXPECT_EQ(internal::truncateTimeByInterval({}, "DECADE").error().Message(), "unexpected timestamp interval: DECADE");
}

TEST(ComputedTest, ReportedFailures) {
  Computed c;
  c.From = Day(2023, 1, 1);
  c.Add.Day = Lit(base::Value(int64_t{5}));
  c.Add.Hour = Lit(base::Value(1.5));
  c.Sub.Second = Val(std::make_shared<graph::Func>([](const request::Context&) { return base::New("boom"); }));
  // One run gathers all four failures in a single message. Their order is not that of the
  // assignments above: From comes first, then hours before days, then the subtracted seconds. The
  // int64 5 is refused although it is whole, whereas Int passes an int32.
  EXPECT_EQ(Text(c),
            "unexpected timestamp interval errors: [expected time.Time, got date.Date: 2023-01-01 "
            "error: cannot extract int from: float64 1.5 error: cannot extract int from: int64 5 "
            "error: boom extracting runtime value from: graph.Func (<nil>)]");

  Computed overflow;
  overflow.From = Time("2024-01-01T00:00:00Z");
  // 2147483647 hours are about 7.7e21 nanoseconds, far beyond the 9.2e18 or so that a signed
  // 64-bit count can hold.
  overflow.Add.Hour = Int(2147483647);
  EXPECT_EQ(Text(overflow),
            "unexpected timestamp interval errors: [error: 2147483647 * hours is out of range for a duration]");

  Computed null_from;
  // A From that is null or missing fails with the plain sentinel, outside the bracketed list of
  // errors. This differs from a missing component, which counts as 0, and from an unset From,
  // which means now.
  null_from.From = Lit(base::Value());
  EXPECT_EQ(null_from.Run({}).error(), graph::ErrNull());
  Computed missing_from;
  missing_from.From = Missing();
  EXPECT_EQ(missing_from.Run({}).error(), graph::ErrMissing());
}

TEST(ComputedTest, NowIsTheRequestsTime) {
  auto data = std::make_shared<graphrequest::Data>();
  data->Request = std::make_shared<request::Request>();
  request::Context ctx = graphrequest::WithData({}, data);
  // With From unset, both values start from the request's time. Two runs in the same context must
  // therefore agree to the last digit, and the date must match the first ten characters of the
  // timestamp.
  Computed now;
  Computed today;
  today.IsDateOnly = true;
  std::string a = Text(now, ctx);
  EXPECT_EQ(Text(now, ctx), a);
  EXPECT_EQ(a.substr(0, 10), Text(today, ctx));
}

TEST(DurationValueTest, RecordAndDeltas) {
  DurationValue d;
  d.Week = Int(1);
  d.Day = Int(2);
  d.Minute = Int(90);
  d.Month = Missing();
  graph::RunResult r = d.Run({});
  base::Result<base::CalendarDuration> rec = graph::Cast<base::CalendarDuration>(*r);
  ASSERT_TRUE(rec.ok());
  // Weeks fold into days (7 + 2 = 9) and minutes into nanoseconds (90 * 60e9 = 5.4e12), while the
  // missing month stays 0.
  EXPECT_EQ(*rec, (base::CalendarDuration{.nanos = 90 * 60'000'000'000LL, .days = 9}));
  EXPECT_EQ(base::Sprintf("%T", *r), "graphtime.Duration");

  // Month is still missing here, yet the error lists the bad year alone.
  d.Year = Lit(base::Value("x"));
  EXPECT_EQ(d.Run({}).error().Message(), "unexpected duration errors: [error: cannot extract int from: string x]");

  Computed c;
  c.Add.Month = Int(1);
  c.Add.Day = Int(2);
  c.Sub.Hour = Int(3);
  // An unset From prints as "now", additions come before subtractions, and components without a
  // value are left out.
  EXPECT_EQ(c.String(), "now + 1 (<nil>) * months + 2 (<nil>) * days - 3 (<nil>) * hours");
}

// The refusal a statement raises names its field; an overflow of the
// server's own range is pinned on the statement's one guarded field, and on
// none when it guards several.
TEST(CalendarRangeTest, RefusalsFromTheServer) {
  const std::string kReleased = "date out of range in field \"released\": a Date must lie within the years 0001 to 9999";
  auto text = [](const base::Error& e) { return e ? e.Message() : std::string("<none>"); };
  // The marker inside the server's message carries the type and the field name, from which the
  // refusal is built.
  EXPECT_NE(text(CalendarRangeRefusal(
                "invalid input syntax for type date: \"calendar range refused:date:released\"")).find(kReleased),
            std::string::npos);
  // An ordinary bad date has no marker, so it yields no range refusal.
  EXPECT_EQ(text(CalendarRangeRefusal("invalid input syntax for type date: \"2024-13-01\"")), "<none>");
  const std::string guard = "('calendar range refused:date:released' || left(_v::text, 0))";
  EXPECT_NE(text(CalendarOverflowRefusal("UPDATE t SET a = " + guard)).find(kReleased), std::string::npos);
  EXPECT_EQ(text(CalendarOverflowRefusal("UPDATE t SET x = 1")), "<none>");
  EXPECT_EQ(text(CalendarOverflowRefusal("UPDATE t SET a = " + guard +
                                         ", b = ('calendar range refused:timestamp:premiere' || left(_v::text, 0))")),
            "<none>");
  EXPECT_TRUE(OutOfWritableRange(base::Value(base::Date{10000, 1, 1})));
  EXPECT_FALSE(OutOfWritableRange(base::Value(base::Date{9999, 12, 31})));
}

// A date or time computed for a stored field is refused, with the field
// named, one step beyond either end of the years and in UTC; any other value
// is written as it is, even one beyond the years.
TEST(CalendarRangeTest, ComputedForAField) {
  // A date steps by days, a timestamp by hours.
  auto run = [](value::ValuePtr from, int step) {
    auto c = std::make_shared<Computed>();
    c->From = std::move(from);
    // From is run once beforehand to learn whether it gives a date; that decides both IsDateOnly
    // and which component takes the step.
    c->IsDateOnly = c->From->Run({})->is_date();
    (c->IsDateOnly ? c->Add.Day : c->Add.Hour) = Int(step);
    graph::RunResult r = ForField(Val(c), "released")->Run({});
    if (!r.ok()) return r.error().Message();
    return r->is_date() ? r->date_value().String() : r->timestamp_value().RFC3339Nano();
  };
  const std::string kDate = "date out of range in field \"released\": a Date must lie within the years 0001 to 9999";
  const std::string kTime =
      "timestamp out of range in field \"released\": a Timestamp must lie within the years 0001 to 9999 (UTC)";
  EXPECT_EQ(run(Day(9999, 12, 30), 1), "9999-12-31");
  EXPECT_NE(run(Day(9999, 12, 31), 1).find(kDate), std::string::npos);
  EXPECT_EQ(run(Day(1, 1, 2), -1), "0001-01-01");
  EXPECT_NE(run(Day(1, 1, 1), -1).find(kDate), std::string::npos);
  EXPECT_EQ(run(Time("9999-12-31T22:00:00Z"), 1), "9999-12-31T23:00:00Z");
  // 9999-12-31 in its own zone, 10000-01-01 in UTC.
  EXPECT_NE(run(Time("9999-12-31T22:00:00-01:00"), 1).find(kTime), std::string::npos);
  // Half past midnight less one hour is 23:30 on the last day before year 1.
  EXPECT_NE(run(Time("0001-01-01T00:30:00Z"), -1).find(kTime), std::string::npos);

  value::ValuePtr beyond = Lit(base::Value(base::Date{10000, 1, 1}));
  // A literal is not computed, so the very same pointer comes back with no check wrapped around
  // it.
  EXPECT_EQ(ForField(beyond, "released"), beyond);
}

}  // namespace
}  // namespace tessaro::graphtime
