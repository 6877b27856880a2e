// SET lists of updates and upserts.

#include <string>
#include <vector>

#include "core/operation/node/value/zerovalue/zerovalue.h"
#include "core/plan/planner/planner.h"
#include "lib/base/format.h"

namespace tessaro::plan {

plansql::PlannedSQL ReadPlanner::PlanTableUpdate(const data::TableUpdate& updates, const std::string& table, bool can_omit) {
  if (updates.empty()) return plansql::PlannedSQL();
  std::vector<plansql::PlannedSQL> sets;
  for (const auto& u : updates) sets.push_back(PlanColumnUpdate(*u, table, can_omit));
  return plansql::Join(sets, ",");
}

namespace {

// The column's scalar type name; empty for any other type.
std::string ScalarName(const data::ColumnUpdate& update) {
  if (update.Column == nullptr) return "";
  auto* s = dynamic_cast<const value::Scalar*>(update.Column->DataType.get());
  return s == nullptr ? "" : s->Name();
}

bool IsCalendarStep(const data::Transform& t) {
  const value::ValuePtr* v = nullptr;
  if (auto* x = dynamic_cast<const data::Inc*>(&t)) v = &x->Val;
  if (auto* x = dynamic_cast<const data::Dec*>(&t)) v = &x->Val;
  return v != nullptr && dynamic_cast<const graphtime::DurationValue*>(v->get()) != nullptr;
}

// A calendar step can leave the years a Date or Timestamp is written out in,
// and PostgreSQL would store the value. The statement refuses it itself, so
// that nothing is stored: the value is cast back to the column's type, and
// beyond the years it is the marker text (graphtime::kCalendarRangeMarker)
// that is cast, which fails with the marker in the server's message. The
// text is joined to an empty piece of the value so that the planner cannot
// fold the failing cast into every statement.
plansql::PlannedSQL GuardCalendarRange(const plansql::PlannedSQL& expr, const std::string& field, bool timestamp) {
  plansql::PlannedSQL marker = plansql::StringLiteral(std::string(graphtime::kCalendarRangeMarker) +
                                                      (timestamp ? "timestamp:" : "date:") + field);
  if (timestamp) {
    return plansql::Format(
        "(SELECT CASE WHEN _v IS NULL OR extract(year FROM _v AT TIME ZONE 'UTC') BETWEEN 1 AND 9999 THEN _v "
        "ELSE ($1 || left(_v::text, 0))::timestamptz END FROM (SELECT ($0)::timestamptz AS _v) AS _calendar)",
        expr, marker);
  }
  return plansql::Format(
      "(SELECT CASE WHEN _v IS NULL OR extract(year FROM _v) BETWEEN 1 AND 9999 THEN _v "
      "ELSE ($1 || left(_v::text, 0))::date END FROM (SELECT ($0)::date AS _v) AS _calendar)",
      expr, marker);
}

}  // namespace

plansql::PlannedSQL ReadPlanner::PlanColumnUpdate(const data::ColumnUpdate& update, const std::string& table, bool can_omit) {
  SQLBranch root = RootBranch();
  plansql::PlannedSQL target = TableID{table, can_omit}.ColumnID(*update.Column);
  plansql::PlannedSQL current = TableID{table, false}.ColumnID(*update.Column);
  plansql::PlannedSQL expr = current;
  if (update.Update != nullptr && update.Update->Set != nullptr) {
    root.RecordArgument(update.Update->Set);
    // A date or time computed for the column is checked as it is bound.
    expr = ToSQL(graphtime::ForField(update.Update->Set, update.Column->Name));
  }
  if (update.Update != nullptr && !update.Update->Transforms.empty()) {
    if (auto zero = zerovalue::Of(update.Column->DataType)) expr = plansql::Format("coalesce($0, $1)", expr, ToSQL(zero));
    bool calendar = false;
    for (const auto& t : update.Update->Transforms) {
      SQLBranch child(&root);
      expr = PlanTransform(child, *t, expr);
      calendar = calendar || IsCalendarStep(*t);
    }
    std::string scalar = ScalarName(update);
    if (calendar && (scalar == "Date" || scalar == "Timestamp")) {
      expr = GuardCalendarRange(expr, update.Column->Name, scalar == "Timestamp");
    }
  }
  expr = root.IfNotProvided(expr, current);
  return plansql::Format("$0= $1", target, expr);
}

namespace {

template <class T>
const T* AsKind(const data::Transform& t) {
  return dynamic_cast<const T*>(&t);
}

}  // namespace

plansql::PlannedSQL ReadPlanner::PlanTransform(SQLBranch& branch, const data::Transform& transform,
                                              const plansql::PlannedSQL& current) {
  auto step = [&](const value::ValuePtr& v) {
    branch.RecordArgument(v);
    return ToSQL(v);
  };
  auto duration = [](const value::ValuePtr& v) { return dynamic_cast<const graphtime::DurationValue*>(v.get()); };
  if (auto* t = AsKind<data::Inc>(transform)) {
    if (auto* d = duration(t->Val)) {
      branch.RecordArgument(t->Val);
      return plansql::Format("$0 + make_interval($1)", current, PlanDuration(*d));
    }
    return plansql::Format("$0 + $1", current, step(t->Val));
  }
  if (auto* t = AsKind<data::Dec>(transform)) {
    if (auto* d = duration(t->Val)) {
      branch.RecordArgument(t->Val);
      return plansql::Format("$0 - make_interval($1)", current, PlanDuration(*d));
    }
    return plansql::Format("$0 - $1", current, step(t->Val));
  }
  if (auto* t = AsKind<data::Append>(transform)) return plansql::Format("array_cat($0, $1)", current, step(t->Val));
  if (auto* t = AsKind<data::Prepend>(transform)) {
    plansql::PlannedSQL v = step(t->Val);
    return plansql::Format("array_cat($0, $1)", v, current);
  }
  if (auto* t = AsKind<data::Add>(transform)) {
    return plansql::Format(
        "array_cat($0, array(SELECT unnest FROM unnest($1) WITH ORDINALITY GROUP BY unnest HAVING "
        "(array_position($0, unnest) IS NULL) ORDER BY min(ordinality)))",
        current, step(t->Val));
  }
  if (auto* t = AsKind<data::Remove>(transform)) {
    return plansql::Format(
        "array(SELECT unnest FROM unnest($0) WITH ORDINALITY WHERE array_position($1, unnest) IS NULL ORDER BY "
        "ordinality)",
        current, step(t->Val));
  }
  // Only a column update is left: it is a transform kind that SQL has no form for.
  if (auto* t = AsKind<data::ColumnUpdate>(transform)) {
    std::string column = t->Column == nullptr ? "<nil>" : t->Column->Name;
    return plansql::FromError(
        base::Errorf("TODO: support transform: %s &{Column:%s Update:...}", "*data.ColumnUpdate", column));
  }
  return plansql::FromError(base::Errorf("TODO: support transform: %s", "data.Transform"));
}

plansql::PlannedSQL ReadPlanner::PlanDuration(const graphtime::DurationValue& d) const {
  std::vector<plansql::PlannedSQL> args;
  if (d.Second && d.Millisecond) {
    args.push_back(plansql::Format("secs => ($0 + $1 / 1000::double precision)", ToSQL(d.Second), ToSQL(d.Millisecond)));
  } else if (d.Second) {
    args.push_back(plansql::Format("secs => $0", ToSQL(d.Second)));
  } else if (d.Millisecond) {
    args.push_back(plansql::Format("secs => ($0 / 1000::double precision)", ToSQL(d.Millisecond)));
  }
  if (d.Minute) args.push_back(plansql::Format("mins => $0", ToSQL(d.Minute)));
  if (d.Hour) args.push_back(plansql::Format("hours => $0", ToSQL(d.Hour)));
  if (d.Day) args.push_back(plansql::Format("days => $0", ToSQL(d.Day)));
  if (d.Week) args.push_back(plansql::Format("weeks => $0", ToSQL(d.Week)));
  if (d.Month) args.push_back(plansql::Format("months => $0", ToSQL(d.Month)));
  if (d.Year) args.push_back(plansql::Format("years => $0", ToSQL(d.Year)));
  return plansql::Join(args, ",");
}

}  // namespace tessaro::plan
