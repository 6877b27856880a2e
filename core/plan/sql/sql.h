#pragma once

// SQL fragments: the only way the system composes SQL text.
//
// A PlannedSQL is an ordered list of fixed text pieces and bind-parameter
// slots, each slot holding the graph node that computes the parameter's value
// at run time, plus the errors met while composing it. Errors never interrupt
// composition: they travel inside the fragment through every further step and
// surface once, when the finished statement is built into text and an ordered
// parameter list.
//
// Text enters a fragment in three ways only: a format that is a string
// literal of the program (StringConstant cannot be made from run-time text),
// a quoted literal or identifier (StringLiteral, Identifiers, the number, date
// and time literals), or a bind parameter (Param). Run-time text therefore
// never becomes SQL syntax.
//
//   plansql::PlannedSQL cond = plansql::Format("$0 = $1", plansql::Identifiers({"t", "id"}), plansql::Param(node));
//   BASE_ASSIGN_OR_RETURN(plansql::Template stmt, cond.Build());

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/execution/graph/graph.h"
#include "core/operation/node/aggregate/aggregate.h"
#include "lib/base/result.h"
#include "lib/base/value.h"

namespace tessaro::plansql {

// A format text written in the program: only string literals convert to it.
class StringConstant {
 public:
  template <size_t N>
  consteval StringConstant(const char (&text)[N]) : text_(text, N - 1) {}
  constexpr std::string_view text() const { return text_; }

 private:
  std::string_view text_;
};

class Template;

class PlannedSQL {
 public:
  // The empty fragment.
  PlannedSQL() = default;

  // (text, parameter nodes in order) or the build error: parameter slots are
  // written " $1 ", " $2 ", … in text order; a node used twice gets two numbers.
  // Count slots (Count) are parameters too; the template also records where
  // they stand (Template::Counts, Template::CountedSQL).
  base::Result<Template> Build() const;
  // The text of a statement that must not have parameters; ErrHasParams when
  // it has some.
  base::Result<std::string> BuildStatic() const;
  // Build for fragments that cannot fail; a failure is a broken invariant.
  Template MustBuild() const;
  // The built text, or the build error's text.
  std::string String() const;
  // The carried errors joined into one; none when there are none.
  base::Error AsError() const;
  // Neither segments nor errors: the type or value has no SQL form of its own.
  bool IsEmpty() const { return segments_.empty() && errors_.empty(); }

 private:
  // A parameter that execution may write into the text as an integer.
  struct CountSlot {
    graph::NodePtr node;
  };
  using Segment = std::variant<std::string, graph::NodePtr, CountSlot>;  // fixed text or parameter node

  friend PlannedSQL Fixed(std::string text);
  friend PlannedSQL Param(graph::NodePtr node);
  friend PlannedSQL Count(const PlannedSQL& count);
  friend PlannedSQL FromError(base::Error err);
  friend PlannedSQL FormatList(StringConstant format, std::span<const PlannedSQL* const> args);
  friend PlannedSQL Join(const std::vector<PlannedSQL>& parts, StringConstant sep);

  void Append(const PlannedSQL& other);

  std::vector<Segment> segments_;
  std::vector<base::Error> errors_;
};

// A built statement. It is a graph node only so that plans can store it among
// nodes: the plan executor replaces it by a prepared statement before the
// graph runs, so running it fails.
class Template final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "sql.Template";
  Template(std::string sql, graph::NodeList params, std::vector<int64_t> counts = {},
           std::vector<std::string> counted_sql = {})
      : SQL(std::move(sql)), Params(std::move(params)), Counts(std::move(counts)), CountedSQL(std::move(counted_sql)) {}

  std::string SQL;
  graph::NodeList Params;
  // The count slots: indexes into Params (from 0), in text order. Empty for
  // a statement without them.
  std::vector<int64_t> Counts;
  // SQL cut at the count slots: one piece more than Counts, the other
  // parameters numbered $1, $2, … without the counts (CountedText joins
  // them). Empty when Counts is.
  std::vector<std::string> CountedSQL;

  // The text with the counts written in as decimal digits (`values` in the
  // order of Counts, as many); its parameters are Params without the counts.
  std::string CountedText(std::span<const int64_t> values) const;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// The error of BuildStatic for a statement with parameters.
class ErrHasParams final : public base::ErrorBase {
 public:
  ErrHasParams(std::string sql, graph::NodeList params) : SQL(std::move(sql)), Params(std::move(params)) {}

  const std::string SQL;
  const graph::NodeList Params;

  std::string Message() const override;
  std::string_view TypeName() const override { return "sql.ErrHasParams"; }
};

// ---- constructors ----

// `format` with $0 … $9 replaced by the arguments (every argument must be
// used; each use copies its segments, parameters included) and "$$" by "$".
// At most ten arguments. A format error gives a fragment carrying only that
// error.
PlannedSQL FormatList(StringConstant format, std::span<const PlannedSQL* const> args);
template <class... Args>
PlannedSQL Format(StringConstant format, const Args&... args) {
  if constexpr (sizeof...(Args) == 0) {
    return FormatList(format, {});
  } else {
    const PlannedSQL* list[] = {&static_cast<const PlannedSQL&>(args)...};
    return FormatList(format, list);
  }
}

// The parts in order with `sep` between neighbours; their errors are carried.
PlannedSQL Join(const std::vector<PlannedSQL>& parts, StringConstant sep);

// One bind parameter whose value `node` computes.
PlannedSQL Param(graph::NodePtr node);

// `count` (a LIMIT count) with its one parameter marked as a count slot:
// execution may write a checked integer value in its place. A fragment with
// no parameter (a literal, null) or with several is returned as it is.
PlannedSQL Count(const PlannedSQL& count);

// A fragment that only carries `err` (for values that have no SQL form).
PlannedSQL FromError(base::Error err);

// SQL the developer wrote in the schema (@default(sql:), @view(sql:)), kept
// as written. It comes from the project's own sources, never from a
// request, and is never combined with request data; a NUL character is
// refused.
PlannedSQL SchemaSQL(std::string_view text);

// 'text' with every single quote doubled; a NUL character is refused.
// Connections run with standard_conforming_strings on, so backslashes are
// ordinary characters.
PlannedSQL StringLiteral(std::string_view text);
// "a"."b": each name double-quoted with inner double quotes doubled, joined by
// points. Empty names and NUL characters are refused.
PlannedSQL Identifiers(const std::vector<std::string>& names);
// The decimal digits of the integer, with "-" when it is negative.
PlannedSQL Int64Literal(int64_t value);
// The number in fixed-point notation with `precision` digits after the point
// (-1: the fewest that read back exactly); precision must be -1 … 15.
PlannedSQL Float64Literal(double value, int precision);
// date 'yyyy-mm-dd'
PlannedSQL DateLiteral(const base::Date& date);
// timestamptz 'yyyy-mm-ddThh:mm:ss.ffffffZ' in the time's own offset
// (±hh:mm when not zero), truncated to microseconds.
PlannedSQL TimestampLiteral(const base::Timestamp& ts);
// The keyword of an aggregate function.
PlannedSQL Aggregate(const aggregate::Function& name);

// ---- fixed fragments ----

const PlannedSQL& SQLTrue();
const PlannedSQL& SQLFalse();
const PlannedSQL& SQLNull();
// The proposed row inside ON CONFLICT DO UPDATE.
const PlannedSQL& SQLExcluded();
const PlannedSQL& SQLStar();
const PlannedSQL& SQLDistinct();

}  // namespace tessaro::plansql
