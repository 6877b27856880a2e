/*
 * Computes timestamps and dates while a request runs and refuses those that cannot be written to a
 * stored field. Computed::Run takes a base time, applies the net clock span, then the net calendar
 * units, then the truncation, and last reduces the result to a date if asked. Failures of duration
 * components gather in one Reports object, so evaluation goes on and the node fails once with the
 * whole list. WrittenTo checks the year of a computed value, and the two refusal functions rebuild
 * the same error from a server message or from the statement text.
 */
#include "core/execution/graph/time/time.h"

#include <re2/re2.h>

#include <set>
#include <utility>

#include "absl/time/civil_time.h"
#include "core/ev/ev.h"
#include "core/execution/graph/request/request.h"
#include "core/operation/node/value/builtin.h"
#include "core/operation/node/value/sql.h"
#include "lib/graphql/error.h"

namespace tessaro::graphtime {

namespace {

// Component failures do not stop a computation: they are collected and the
// node fails once, listing them all.
class Reports {
 public:
  template <class... Args>
  void add(std::string_view format, const Args&... args) {
    errs_.push_back(ev::BuildError({ev::Message(format, args...)}));
  }
  bool empty() const { return errs_.empty(); }
  // The messages, printed as a list.
  std::vector<std::string> messages() const {
    std::vector<std::string> out;
    for (const ev::GQLErrorPtr& e : errs_) out.push_back(e->message);
    return out;
  }

 private:
  ev::ErrorList errs_;
};

// A component that is not set or is missing gives 0 silently. Any other failure, or a value that
// is not an integer, is reported and also gives 0, so the caller can go on and must check the
// reports before it uses the result.
int64_t getRunIntValue(const request::Context& ctx, const value::ValuePtr& node, Reports& r) {
  if (node == nullptr) return 0;
  graph::RunResult got = node->Run(ctx);
  if (!got.ok()) {
    if (got.error() != graph::ErrMissing()) r.add("error: %v extracting runtime value from: %v", got.error(), node);
    return 0;
  }
  if (got->is_int()) return got->int_value();
  r.add("error: cannot extract int from: %T %v", *got, *got);
  return 0;
}

// sum += n * unit nanoseconds; an overflow is reported and the term left out,
// so that a huge component never wraps around into a plausible time.
void addSpan(int64_t* sum, int64_t n, int64_t unit, std::string_view unit_name, Reports& r) {
  int64_t term;
  if (__builtin_mul_overflow(n, unit, &term) || __builtin_add_overflow(*sum, term, sum)) {
    r.add("error: %d * %s is out of range for a duration", n, unit_name);
  }
}

// All components run before any arithmetic, so one failing component does not hide the failures of
// the others.
Duration runDuration(const request::Context& ctx, const DurationValue& d, Reports& r) {
  int64_t ms = getRunIntValue(ctx, d.Millisecond, r);
  int64_t s = getRunIntValue(ctx, d.Second, r);
  int64_t min = getRunIntValue(ctx, d.Minute, r);
  int64_t h = getRunIntValue(ctx, d.Hour, r);
  int64_t days = getRunIntValue(ctx, d.Day, r);
  int64_t weeks = getRunIntValue(ctx, d.Week, r);
  int64_t months = getRunIntValue(ctx, d.Month, r);
  int64_t years = getRunIntValue(ctx, d.Year, r);
  Duration out;
  addSpan(&out.nanos, ms, 1'000'000, "milliseconds", r);
  addSpan(&out.nanos, s, 1'000'000'000, "seconds", r);
  addSpan(&out.nanos, min, 60'000'000'000, "minutes", r);
  // Clock units share one int64 of nanoseconds, which ends at about 292 years: 3,000,000 hours
  // would be 1.08e19, above the limit of 9.22e18, and is reported.
  addSpan(&out.nanos, h, 3'600'000'000'000, "hours", r);
  // Weeks have no field of their own: 2 weeks and 3 days become 17 days.
  out.days = days + 7 * weeks;
  out.months = months;
  out.years = years;
  return out;
}

// Checks just the kind of the enum. Its text is judged later by truncateTimeByInterval, which
// refuses names it does not know.
base::Result<std::string> toTimestampInterval(const base::Value& v) {
  if (v.is_enum() && (v.enum_value().type == value::kTimestampIntervalKind ||
                      v.enum_value().type == value::kDateIntervalKind)) {
    return v.enum_value().text;
  }
  return base::Errorf("expected enum.TimestampInterval or DateInterval, got %T: %v", v, v);
}

base::Timestamp utc(absl::CivilSecond cs) { return base::Timestamp{absl::FromCivil(cs, absl::UTCTimeZone()), 0}; }

// The ISO 8601 year and week of a day: the week belongs to the year of its
// Thursday.
std::pair<int64_t, int> isoWeek(absl::CivilDay d) {
  int monday_based = static_cast<int>(absl::GetWeekday(d));  // Monday is 0
  // Friday 1 January 2021 has its Thursday on 31 December 2020, day 366 of that year, so it falls
  // in week (366 - 1) / 7 + 1 = 53 of 2020.
  absl::CivilDay thursday = d + (3 - monday_based);
  return {thursday.year(), (absl::GetYearDay(thursday) - 1) / 7 + 1};
}

}  // namespace

namespace internal {

base::Result<base::Timestamp> calculateStartISOWeek(int64_t year, int week) {
  absl::CivilDay d(year, 1, 4);  // always in week 1
  while (absl::GetWeekday(d) != absl::Weekday::monday) --d;
  // For week 53 of 2020 the search goes from Saturday 4 January back to Monday 30 December 2019,
  // and 52 weeks more give 28 December 2020.
  d += 7 * static_cast<int64_t>(week - 1);
  base::Timestamp out = utc(absl::CivilSecond(d));
  // Catches a week the year does not have: week 53 of 2021 lands on 3 January 2022, which is week
  // 1 of 2022.
  if (isoWeek(d) != std::pair<int64_t, int>(year, week)) {
    return base::Errorf("unexpected ISOWeek calculation: %v generated for isoYear, isoWeek: %v, %v", out, year, week);
  }
  if (absl::GetWeekday(d) != absl::Weekday::monday) {
    return base::Errorf("unexpected ISOWeek calculation: %v is not a Monday", out);
  }
  return out;
}

base::Result<base::Timestamp> truncateTimeByInterval(const base::Timestamp& t, std::string_view interval) {
  // The clock fields are kept and relabelled as UTC, not converted: 10:45 at +02:00 truncated to
  // HOUR is 10:00 UTC, not 08:00.
  absl::CivilSecond cs = t.Civil();
  if (interval == "SECOND") return utc(cs);
  // Converting to a coarser civil type drops the smaller fields, and converting back fills them
  // with their first values: 17 August through CivilMonth becomes 1 August, 00:00:00.
  if (interval == "MINUTE") return utc(absl::CivilMinute(cs));
  if (interval == "HOUR") return utc(absl::CivilHour(cs));
  if (interval == "DAY") return utc(absl::CivilDay(cs));
  if (interval == "WEEK") {
    // The ISO year can differ from the calendar year around New Year, so the year must come from
    // isoWeek and not from cs.
    auto [year, week] = isoWeek(absl::CivilDay(cs));
    return calculateStartISOWeek(year, week);
  }
  if (interval == "MONTH") return utc(absl::CivilMonth(cs));
  if (interval == "YEAR") return utc(absl::CivilYear(cs));
  return base::Errorf("unexpected timestamp interval: %v", interval);
}

}  // namespace internal

// ---- DurationValue ----

value::DataTypePtr DurationValue::DataType() const {
  return value::MustColumnScalar(IsDateOnly ? "Date" : "Timestamp");
}

graph::RunResult DurationValue::Run(const request::Context& ctx) const {
  Reports r;
  Duration d = runDuration(ctx, *this, r);
  if (!r.empty()) return base::Errorf("unexpected duration errors: %v", r.messages());
  return base::Value(d);
}

// Prints the component nodes without running them, so the text is available even when their values
// are not. A component set to zero is still listed.
std::vector<std::string> DurationValue::deltas() const {
  std::vector<std::string> out;
  auto add = [&](const value::ValuePtr& v, std::string_view unit) {
    if (v != nullptr) out.push_back(base::Sprintf("%v * %s", v, unit));
  };
  add(Year, "years");
  add(Month, "months");
  add(Week, "weeks");
  add(Day, "days");
  add(Hour, "hours");
  add(Minute, "minutes");
  add(Second, "seconds");
  add(Millisecond, "milliseconds");
  return out;
}

void DurationValue::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName,
                      {{"Millisecond", Millisecond},
                       {"Second", Second},
                       {"Minute", Minute},
                       {"Hour", Hour},
                       {"Day", Day},
                       {"Week", Week},
                       {"Month", Month},
                       {"Year", Year},
                       {"IsDateOnly", IsDateOnly}});
}

// ---- Computed ----

graph::RunResult Computed::Run(const request::Context& ctx) const {
  Reports r;
  base::Timestamp t;
  if (From != nullptr) {
    graph::RunResult from = From->Run(ctx);
    // Unlike a missing duration component, a missing base is not replaced by a default: its error
    // is returned unchanged.
    if (!from.ok()) return from.error();
    if (from->is_null()) return graph::ErrNull();
    if (from->is_timestamp()) {
      t = from->timestamp_value();
    } else if (from->is_date()) {
      t = utc(absl::CivilSecond(from->date_value().Civil()));
      // The run continues after this report so that failures in Add and Sub join the same list.
      if (!IsDateOnly) r.add("expected time.Time, got date.Date: %v", from->date_value());
    } else {
      r.add("expected time.Time or date.Date, got %T: %v", *from, *from);
      // Only a placeholder to compute with: the report above makes the run fail before t is
      // returned.
      t = utc(absl::CivilSecond(1, 1, 1));
    }
  } else {
    t = graphrequest::GetNow(ctx);
  }

  Duration add = runDuration(ctx, Add, r);
  Duration sub = runDuration(ctx, Sub, r);
  int64_t span;
  // Each span may fit while their difference does not, for example when Sub holds a large negative
  // component.
  if (__builtin_sub_overflow(add.nanos, sub.nanos, &span)) {
    r.add("error: the clock span of %s is out of range for a duration", String());
    span = 0;
  }
  // The clock span must come before the calendar units, as the order changes the result: 31
  // January 2023 23:00 plus 2 hours and 1 month is 1 February 01:00, then 1 March 01:00. The other
  // way round it would be 4 March 01:00.
  t.time += absl::Nanoseconds(span);
  // Units are netted before any date moves, so adding and subtracting one month leaves 31 January
  // where it is instead of passing through March.
  int64_t years = add.years - sub.years, months = add.months - sub.months, days = add.days - sub.days;
  if (years != 0 || months != 0 || days != 0) {
    // The calendar fields move in the fixed offset of the base, so the clock reading stays the
    // same and no daylight saving change applies.
    absl::TimeZone zone = absl::FixedTimeZone(t.offset_seconds);
    absl::CivilSecond cs = absl::ToCivilSecond(t.time, zone);
    // Civil seconds hold no fraction, so it is set aside here and added back after the move.
    absl::Duration subsecond = t.time - absl::FromCivil(cs, zone);
    // Civil fields normalise like calendar dates: 2023-02-31 is 2023-03-03.
    absl::CivilSecond moved(cs.year() + years, cs.month() + months, cs.day() + days, cs.hour(), cs.minute(),
                            cs.second());
    t.time = absl::FromCivil(moved, zone) + subsecond;
  }
  if (!r.empty()) return base::Errorf("unexpected timestamp interval errors: %v", r.messages());

  if (TruncateTo == nullptr) {
    // Floor rounds towards the past on both sides of 1970, where plain truncation towards zero
    // would move earlier times forward.
    t.time = absl::UnixEpoch() + absl::Floor(t.time - absl::UnixEpoch(), absl::Microseconds(1));
  } else {
    graph::RunResult to = TruncateTo->Run(ctx);
    // A missing interval leaves t as it is, with its zone and full precision. A null interval is
    // not missing and fails in toTimestampInterval.
    if (!to.ok() && to.error() != graph::ErrMissing()) {
      return base::Errorf("error: %v extracting runtime value for timestamp truncateTo parameter: %v", to.error(),
                          TruncateTo);
    }
    if (to.ok()) {
      BASE_ASSIGN_OR_RETURN(std::string interval, toTimestampInterval(*to));
      base::Result<base::Timestamp> truncated = internal::truncateTimeByInterval(t, interval);
      if (!truncated.ok()) return base::Errorf("unexpected value when truncating: %v", TruncateTo);
      t = *truncated;
    }
  }
  // The day is read in the zone t carries: 00:30 on 2 May at +02:00 gives 2 May, although it is
  // still 1 May in UTC.
  if (IsDateOnly) return base::Value(base::Date::FromCivil(absl::CivilDay(t.Civil())));
  return base::Value(t);
}

bool OutOfWritableRange(const base::Value& v) {
  if (v.is_date()) return !YearInRange(v.date_value().year);
  // The year is judged in UTC whatever the offset: 9999-12-31 23:30 at -02:00 is already in the
  // year 10000 and is out of range.
  if (v.is_timestamp()) return !YearInRange(absl::ToCivilYear(v.timestamp_value().time, absl::UTCTimeZone()).year());
  return false;
}

base::Error CalendarRangeError(std::string_view field, bool timestamp) {
  return graphql::ListAsError({ev::BuildError(
      {ev::Message("%s out of range in field %q: a %s must lie within the years 0001 to 9999%s",
                   timestamp ? "timestamp" : "date", field, timestamp ? "Timestamp" : "Date",
                   timestamp ? " (UTC)" : ""),
       ev::Code(grpc::StatusCode::INVALID_ARGUMENT)})});
}

base::Error CalendarRangeRefusal(std::string_view server_message) {
  // The double quotes are part of the match, since the server quotes the text it could not cast.
  // The prefix repeats kCalendarRangeMarker, so the two must change together.
  static const RE2 kRefusal("\"calendar range refused:(date|timestamp):([_A-Za-z0-9]+)\"");
  std::string kind, field;
  if (!RE2::PartialMatch(server_message, kRefusal, &kind, &field)) return base::Error();
  return CalendarRangeError(field, kind == "timestamp");
}

base::Error CalendarOverflowRefusal(std::string_view sql) {
  // Here the marker stands in single quotes, as a string literal within the statement.
  static const RE2 kGuard("'calendar range refused:(date|timestamp):([_A-Za-z0-9]+)'");
  re2::StringPiece rest(sql.data(), sql.size());
  // A set counts a guard once however often the statement repeats it, so several rows writing one
  // field still name that field. Two different fields give two entries and no refusal.
  std::set<std::pair<std::string, std::string>> guards;
  std::string kind, field;
  while (RE2::FindAndConsume(&rest, kGuard, &kind, &field)) guards.emplace(kind, field);
  if (guards.size() != 1) return base::Error();
  return CalendarRangeError(guards.begin()->second, guards.begin()->first == "timestamp");
}

graph::RunResult WrittenTo::Run(const request::Context& ctx) const {
  graph::RunResult r = Node->Run(ctx);
  // Only a successful value is checked; a failure of Node passes through unchanged.
  if (r.ok() && OutOfWritableRange(*r)) return CalendarRangeError(Field, r->is_timestamp());
  return r;
}

void WrittenTo::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Node", Node}, {"Field", Field}});
}

// A null v is returned as it is. So is a value already wrapped, because its node is then a
// WrittenTo and no longer a Computed, which makes a second call harmless. The original value is
// not modified, and the new one keeps its Type.
value::ValuePtr ForField(const value::ValuePtr& v, std::string_view field) {
  const auto* of = dynamic_cast<const value::Of*>(v.get());
  if (of == nullptr || dynamic_cast<const Computed*>(of->Node.get()) == nullptr) return v;
  return std::make_shared<const value::Of>(std::make_shared<const WrittenTo>(of->Node, std::string(field)), of->Type);
}

// With no base and a Day of 1 in Add this gives "now + 1 * days". TruncateTo and IsDateOnly do not
// appear, so computations that differ only in those share one text.
std::string Computed::String() const {
  std::string out = From == nullptr ? "now" : base::Sprintf("%v", From);
  for (const std::string& d : Add.deltas()) out += " + " + d;
  for (const std::string& d : Sub.deltas()) out += " - " + d;
  return out;
}

void Computed::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatStringer(p, spec, String(), kGoTypeName,
                        {{"From", From}, {"Add", Add}, {"Sub", Sub}, {"TruncateTo", TruncateTo}, {"IsDateOnly", IsDateOnly}});
}

}  // namespace tessaro::graphtime
