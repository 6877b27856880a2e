#pragma once

// Timestamps and dates computed when a request runs: the request's time (or
// a given timestamp or date), plus and minus durations of clock and calendar
// units, optionally truncated to the start of a second, minute, hour, day,
// ISO week, month or year.
//
// Calendar arithmetic normalises the way calendar dates do: 31 January plus
// one month is 3 March (2 March in a leap year), 29 February plus one year is
// 1 March. Results are in UTC, except a timestamp that is not truncated,
// which keeps the zone of its base.

#include <string>
#include <string_view>
#include <vector>

#include "core/execution/graph/graph.h"
#include "core/operation/node/value/value.h"
#include "lib/base/value.h"

namespace tessaro::graphtime {

// The duration record: Time is a clock span in nanoseconds; Day, Month and
// Year are calendar units kept apart from it. As a value it is
// base::Value(base::CalendarDuration) (%T "graphtime.Duration"); read it with
// graph::Cast<base::CalendarDuration>.
using Duration = base::CalendarDuration;

// A duration made of components, each a value node or null (0). A component
// that is missing counts as 0; one that fails or is not an Int is reported.
class DurationValue final : public value::Value {
 public:
  static constexpr std::string_view kGoTypeName = "graphtime.DurationValue";

  value::ValuePtr Millisecond, Second, Minute, Hour, Day, Week, Month, Year;
  bool IsDateOnly = false;

  // The scalar Date when IsDateOnly, else Timestamp.
  value::DataTypePtr DataType() const override;
  // The duration record; "unexpected duration errors: %v" listing every
  // component failure.
  graph::RunResult Run(const request::Context& ctx) const override;
  // One text per set component, years first: "%v * years", "%v * months", …,
  // "%v * milliseconds".
  std::vector<std::string> deltas() const;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

class Computed final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*graphtime.Computed";

  // A timestamp or date; null means the request's time (graphrequest::GetNow).
  value::ValuePtr From;
  DurationValue Add;
  DurationValue Sub;
  // A Timestamp_Interval or Date_Interval value; null means whole
  // microseconds, a missing value no truncation at all.
  value::ValuePtr TruncateTo;
  // The result is the calendar date of the time instead of the timestamp.
  bool IsDateOnly = false;

  graph::RunResult Run(const request::Context& ctx) const override;
  // "now" or From, then " + <delta>" per delta of Add and " - <delta>" per
  // delta of Sub.
  std::string String() const;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// Dates and timestamps are written out with four-digit years, so a value
// computed for a stored field must lie within the years 0001 to 9999 (in UTC
// for a timestamp): beyond them a row could be stored and never read back.
inline constexpr int64_t kFirstYear = 1;
inline constexpr int64_t kLastYear = 9999;
inline bool YearInRange(int64_t year) { return year >= kFirstYear && year <= kLastYear; }
// Whether the value is a Date or Timestamp beyond those years.
bool OutOfWritableRange(const base::Value& v);
// The refusal of such a value for `field` (INVALID_ARGUMENT); the same text
// on every engine.
base::Error CalendarRangeError(std::string_view field, bool timestamp);
// PostgreSQL raises the refusal from inside a statement by casting this text,
// then "date:" or "timestamp:" and the field, to the column's type;
// CalendarRangeRefusal reads it back from the server's message.
inline constexpr std::string_view kCalendarRangeMarker = "calendar range refused:";
// The refusal that `server_message` carries; none when it carries none.
base::Error CalendarRangeRefusal(std::string_view server_message);
// A step far enough out fails in the server's own arithmetic instead (its
// range ends in 4713 BC and 294276 AD), before the guard: the refusal of the
// one guarded field of `sql`; none when the statement guards no field or
// several (the server does not say which one overflowed).
base::Error CalendarOverflowRefusal(std::string_view sql);

// A Date or Timestamp computed from a time (a Computed) for the stored field
// `Field` (`<field>_date`, `<field>_time` in an insert, upsert or update):
// Node's value, refused with CalendarRangeError beyond the years above. The
// value is known before any statement runs, so both engines refuse it alike
// and store nothing; PostgreSQL could not even read a year before 0001 as
// written.
class WrittenTo final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*graphtime.WrittenTo";
  WrittenTo(graph::NodePtr node, std::string field) : Node(std::move(node)), Field(std::move(field)) {}

  const graph::NodePtr Node;
  const std::string Field;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};
// The value `v` written to `field`: a Computed one (as value::Of) runs
// through WrittenTo; any other is returned as it is.
value::ValuePtr ForField(const value::ValuePtr& v, std::string_view field);

// Exposed for tests.
namespace internal {
// The time truncated to `interval` ("SECOND" … "YEAR"), built in UTC from the
// clock fields of the time in its own zone.
base::Result<base::Timestamp> truncateTimeByInterval(const base::Timestamp& t, std::string_view interval);
// Midnight UTC of the Monday that starts ISO week `week` of `year`.
base::Result<base::Timestamp> calculateStartISOWeek(int64_t year, int week);
}  // namespace internal

}  // namespace tessaro::graphtime
