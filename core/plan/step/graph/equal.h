#pragma once

// Deep equality of nodes and data types: same exact kinds and equal declared
// fields, recursively (lists element by element, maps entry by entry, shared
// references by what they refer to); an absent list or map differs from an
// empty one; floats compare by value, so a NaN equals nothing.
//
// Nodes of kinds without a declared field list are equal only to themselves.
// The execution graph's own kinds are known from the start; kinds of other
// layers become known when they are registered (RegisterGeneric) or through
// AddKindEquality, at start-up only.

#include <functional>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "core/execution/graph/graph.h"
#include "core/operation/node/value/value.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

// Compares two nodes of the same exact kind.
using KindEqual = std::function<bool(const graph::Node& a, const graph::Node& b)>;

void AddKindEquality(std::type_index kind, KindEqual eq,
                     std::optional<std::vector<std::string>> field_names = std::nullopt);

// Declares the equality of kind K from Describe<K>, and its field names.
template <RecordKind K>
void AddKindEquality() {
  AddKindEquality(
      std::type_index(typeid(K)),
      [](const graph::Node& a, const graph::Node& b) {
        return RecordEqual(static_cast<const K&>(a), static_cast<const K&>(b));
      },
      PrintedFieldNames<K>());
}

// The declared field names of the node's kind (PrintedFieldNames<K>); nullopt
// when the kind has no declared field list or prints another form. A kind's
// own %#v must name the same fields in the same order: a field missing from
// the list would be left out of plans and of equality unnoticed.
std::optional<std::vector<std::string>> DeclaredFieldNames(const graph::Node& n);

}  // namespace tessaro::stepgraph
