// Optional-variable branches.

#include "core/operation/node/variable/coalesce/coalesce.h"
#include "core/plan/planner/planner.h"
#include "core/plan/step/graph/describe.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::plan {

namespace {

// Same length, same values in the same order, compared by content.
bool SameValues(const graph::NodeList& a, const graph::NodeList& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Nodes that are the same object pass on the pointer test; DeepEqual runs just for distinct
    // ones.
    if (a[i] != b[i] && !stepgraph::DeepEqual(a[i], b[i])) return false;
  }
  return true;
}

}  // namespace

void SQLBranch::RecordArgument(const graph::NodePtr& value) {
  // A null value counts as not optional and makes the branch concrete.
  if (value != nullptr && coalesce::CanBeMissing(value) && (non_null_ == nullptr || !non_null_->Has(value))) {
    AddOptionalVar(value);
  } else {
    MarkConcrete();
  }
}

void SQLBranch::AddOptionalVar(const graph::NodePtr& value) {
  for (SQLBranch* b = this; b != nullptr && !b->concrete_; b = b->parent_) b->optional_vars_.push_back(value);
}

void SQLBranch::MarkConcrete() {
  // Marking climbs until it meets a branch already marked, so the ancestors of a concrete branch
  // are concrete too. This is why both climbs may stop there.
  for (SQLBranch* b = this; b != nullptr && !b->concrete_; b = b->parent_) b->concrete_ = true;
}

bool SQLBranch::HasIdenticalBranch(const graph::NodeList& values) const {
  // A concrete ancestor ends the search, because it emits its SQL without a switch, as do those
  // above it. The root is not compared, so a child directly under it still gets its own switch.
  for (const SQLBranch* b = parent_; b != nullptr && b->parent_ != nullptr && !b->concrete_; b = b->parent_) {
    if (SameValues(b->optional_vars_, values)) return true;
  }
  return false;
}

plansql::PlannedSQL SQLBranch::IfNotProvided(const plansql::PlannedSQL& sql, const plansql::PlannedSQL& fallback) const {
  // Call this once the common ancestors have been planned in full: the answer rests on their final
  // state.
  if (concrete_ || optional_vars_.empty() || HasIdenticalBranch(optional_vars_)) return sql;
  auto any = std::make_shared<graph::AnyExist>(optional_vars_);
  return plansql::Format("CASE WHEN ($0) THEN ($1) ELSE ($2) END", value::ToSQLParam(any, scalar::Boolean()), sql,
                         fallback);
}

}  // namespace tessaro::plan
