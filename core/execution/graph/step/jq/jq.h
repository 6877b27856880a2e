#pragma once

// Path transforms over the response under construction: visit every value at
// the end of a response path pattern, run a node there with the match in the
// request context, and put the node's result in the match's place (or drop
// the match when the node yields the removal marker, base::Value::Remove()).
//
// Lists along the path are transparent: a pattern of field names reaches into
// every element of every list it meets. Objects along the path are edited in
// place; lists along the path are rebuilt. Redaction, the @check post-check
// and custom resolvers all rest on this one walk.

#include <memory>
#include <string_view>
#include <vector>

#include "core/engineapi/request/context.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/gql/gql.h"
#include "lib/base/value.h"
#include "lib/graphql/error.h"

namespace tessaro::jq {

// One walk, built in process by its users.
struct Transform {
  gql::PathPattern Pattern;
  // Run when the value at the end of the pattern is a list; may be null, and
  // then each element of that list is a match of its own.
  graph::NodePtr OnList;
  // Run for every other match.
  graph::NodePtr OnValue;

  // Walks the response (an empty one outside a Root) and returns it; the
  // first failure of a node ends the walk, keeping the changes made so far.
  graph::RunResult Run(const request::Context& ctx) const;
};

// The current match.
struct SubNode {
  // Names for object keys, indexes for list positions.
  graphql::Path Path;
  // The object that holds the match under a key; null for the response root
  // and for list elements.
  std::shared_ptr<base::Object> Parent;
  base::Value Value;
};

// The match a node runs at; outside a match
// "jq.Each() failed: *jq.SubNode is missing", wrapping graph::ErrMissing().
base::Result<SubNode> Each(const request::Context& ctx);

// Removes every value at the end of each pattern: a matched key is deleted,
// a matched list element dropped. An empty pattern matches the response
// itself, which stays.
class Redact final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*jq.Redact";
  explicit Redact(std::vector<gql::PathPattern> patterns) : Patterns(std::move(patterns)) {}

  const std::vector<gql::PathPattern> Patterns;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// The value of the current match; printed "this".
class ThisIn final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "jq.ThisIn";

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string String() const { return "this"; }
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

}  // namespace tessaro::jq
