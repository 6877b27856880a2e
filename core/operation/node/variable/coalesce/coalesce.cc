/*
 * Handles values that may be absent at run time. CanBeMissing answers from the node's structure
 * without running it, whereas IfMissing decides while running. In the process it runs Value and
 * turns to Fallback on the missing error; in SQL it renders both branches and lets a boolean
 * parameter choose between them.
 */
#include "core/operation/node/variable/coalesce/coalesce.h"

#include <algorithm>

#include "core/execution/graph/time/time.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/value/sql.h"
#include "core/operation/node/variable/variable.h"

namespace tessaro::coalesce {

bool CanBeMissing(const graph::NodePtr& node) {
  if (node == nullptr) return false;
  const graph::Node* n = node.get();
  if (dynamic_cast<const variable::Variable*>(n) != nullptr) return true;
  if (const auto* f = dynamic_cast<const graph::Field*>(n)) return CanBeMissing(f->Node);
  if (const auto* of = dynamic_cast<const value::Of*>(n)) return CanBeMissing(of->Node);
  if (const auto* lit = dynamic_cast<const value::SQLLiteral*>(n)) return CanBeMissing(lit->Node);
  // From may be null, which the guard at the top answers with false.
  if (const auto* t = dynamic_cast<const graphtime::Computed*>(n)) return CanBeMissing(t->From);
  if (const auto* list = dynamic_cast<const valueliteral::List*>(n)) {
    // One element that cannot be missing makes the list present. The emptiness check is needed
    // because all_of is true for an empty range.
    return !list->Elements.empty() && std::all_of(list->Elements.begin(), list->Elements.end(),
                                                  [](const value::ValuePtr& e) { return CanBeMissing(e); });
  }
  return false;
}

value::DataTypePtr IfMissing::DataType() const { return Value == nullptr ? nullptr : Value->DataType(); }

graph::RunResult IfMissing::Run(const request::Context& ctx) const {
  graph::RunResult r = Value == nullptr ? graph::RunResult(graph::ErrMissing()) : Value->Run(ctx);
  // A null result is ok and is returned as it is; the fallback does not replace it.
  if (!r.ok() && r.error() == graph::ErrMissing()) {
    if (Fallback == nullptr) return graph::ErrMissing();
    return Fallback->Run(ctx);
  }
  return r;
}

plansql::PlannedSQL IfMissing::ToSQL(const engineenv::Env& env) const {
  auto present = std::make_shared<graph::AnyExist>(graph::NodeList{Value});
  value::ValuePtr fallback = std::dynamic_pointer_cast<const value::Value>(Fallback);
  // A fallback that is not a value::Value carries no data type, so it is wrapped with Value's
  // type, giving both branches of the CASE the same one.
  if (fallback == nullptr) fallback = std::make_shared<value::Of>(Fallback, DataType());
  return plansql::Format("CASE WHEN ($0)::boolean THEN ($1) ELSE ($2) END", plansql::Param(present),
                         value::ToSQL(env, Value), value::ToSQL(env, fallback));
}

std::string IfMissing::String() const { return base::Sprintf("coalesce(%v, %v)", Value, Fallback); }

void IfMissing::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatStringer(p, spec, String(), kGoTypeName, {{"Value", Value}, {"Fallback", Fallback}});
}

}  // namespace tessaro::coalesce
