#pragma once

// The run-time checks of compiled operations.
//
//   NotNull      a request value that may be absent but not null (pre-check)
//   GQLNonNull   a request value that must be present and not null (pre-check)
//   NotNegative  an integer that may be absent but not negative (pre-check)
//   Every        the post-check of @check: a predicate over every value that a
//                response path reaches
//
// Plans store them field by field (check_describe.h); they hold no state and
// run in any number of requests at once.

#include <string>
#include <string_view>
#include <utility>

#include "core/engineapi/request/context.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/gql/gql.h"

namespace tessaro::check {

// Succeeds with the node's value, with nothing when the value is absent;
// "<node> is null" for a null, "<node> <error>" for a failure.
class NotNull final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*check.NotNull";
  explicit NotNull(graph::NodePtr node) : Node(std::move(node)) {}

  const graph::NodePtr Node;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// NotNull without the pass for an absent value: "<node> is missing".
class GQLNonNull final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*check.GQLNonNull";
  explicit GQLNonNull(graph::NodePtr node) : Node(std::move(node)) {}

  const graph::NodePtr Node;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// Succeeds with the node's integer (Int or Int64) when it is not negative,
// with nothing when it is absent; "<node> is negative: <n>" otherwise, and
// "<node> <error>" for a null or a failure.
class NotNegative final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*check.NotNegative";
  explicit NotNegative(graph::NodePtr node) : Node(std::move(node)) {}

  const graph::NodePtr Node;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// Runs Predicate at every value that PathPattern reaches in the response
// built so far (lists along the path are walked element by element; whatever
// stands at the end of the path is one match, a whole list or null
// included), with the match as `this`, and leaves the response unchanged. The
// first failing predicate is the failure. Reaching nothing fails with
// "denied due to no invocation" unless Optional.
class Every final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*check.Every";
  Every(gql::PathPattern path_pattern, graph::NodePtr predicate, bool optional)
      : PathPattern(std::move(path_pattern)), Predicate(std::move(predicate)), Optional(optional) {}

  const gql::PathPattern PathPattern;
  const graph::NodePtr Predicate;
  const bool Optional;

  graph::RunResult Run(const request::Context& ctx) const override;
  // "Every(path: a.b, <predicate>)", "EveryOrEmpty(…)" when Optional.
  std::string String() const;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// The text of Every's failure when nothing was reached.
const base::Error& ErrNoInvocation();

}  // namespace tessaro::check
