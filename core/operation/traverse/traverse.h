#pragma once

// The walk over the selections of an operation.
//
// A Traverser handles the fields selected at one level and gives the
// traverser of each field's sub-selection. VisitAll walks one level: fragment
// spreads and inline fragments are expanded in place (their @redact passes to
// the fields they hold, one level deep; no other directive is accepted on
// them), every field is reported with its position and response key, and a
// response key selected more than once at one level is refused, even when
// the selections are identical.

#include <memory>
#include <vector>

#include "core/engineapi/metrics/feature/feature.h"
#include "core/ev/ev.h"
#include "lib/graphql/ast.h"

namespace tessaro::traverse {

class Traverser;
using TraverserPtr = std::shared_ptr<Traverser>;

class Traverser : public feature::MetricConsumer {
 public:
  // Handles one selected field (reports go to `r`, which already carries the
  // field's position and path); returns the traverser of its sub-selection,
  // or null when that is not to be walked.
  virtual TraverserPtr Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) = 0;
};

// Several traversers as one: Visit calls each member (null ones skipped) and
// gives the members' non-null results as a Traversers, or null when there
// are none; Inc counts through the first member only.
class Traversers final : public Traverser {
 public:
  explicit Traversers(std::vector<TraverserPtr> members) : members_(std::move(members)) {}

  void Inc(const feature::Metric& metric) override;
  TraverserPtr Visit(const ev::Reporter& r, const graphql::Field& field, bool redact) override;
  const std::vector<TraverserPtr>& members() const { return members_; }

 private:
  std::vector<TraverserPtr> members_;
};

// The text before the message of a repeated response key.
inline constexpr std::string_view kRepeatedKeyIssue = "known limitation TSR-31";

// Walks `selections` with `t` as one level and, through the traversers that
// `t` gives, every level below it.
void VisitAll(const ev::Reporter& r, Traverser& t, const graphql::SelectionSet& selections);

// The option that locates a report at a parsed node: its position first among
// the locations and its source as "file"; nothing for a node built by code.
ev::ErrorOption At(const graphql::Position& pos);

}  // namespace tessaro::traverse
