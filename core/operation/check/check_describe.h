#pragma once

// The declared fields of the kinds in check.h (see core/plan/step/graph/describe.h):
// plans store the checks field by field, and deep equality compares them.

#include <memory>
#include <tuple>
#include <utility>

#include "core/operation/check/check.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

// NotNull, GQLNonNull and NotNegative: one node each.
template <class K>
  requires std::is_same_v<K, check::NotNull> || std::is_same_v<K, check::GQLNonNull> ||
           std::is_same_v<K, check::NotNegative>
struct Describe<K> {
  static auto Fields() { return std::make_tuple(Field("Node", &K::Node)); }
  static graph::NodePtr Make(graph::NodePtr node) { return std::make_shared<K>(std::move(node)); }
};

template <>
struct Describe<check::Every> {
  using E = check::Every;
  static auto Fields() {
    return std::make_tuple(Field("PathPattern", &E::PathPattern), Field("Predicate", &E::Predicate),
                           Field("Optional", &E::Optional));
  }
  static graph::NodePtr Make(gql::PathPattern path_pattern, graph::NodePtr predicate, bool optional) {
    return std::make_shared<E>(std::move(path_pattern), std::move(predicate), optional);
  }
};

}  // namespace tessaro::stepgraph
