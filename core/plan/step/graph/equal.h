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
#include <typeindex>

#include "core/execution/graph/graph.h"
#include "core/operation/node/value/value.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

// Compares two nodes of the same exact kind.
using KindEqual = std::function<bool(const graph::Node& a, const graph::Node& b)>;

void AddKindEquality(std::type_index kind, KindEqual eq);

// Declares the equality of kind K from Describe<K>.
template <RecordKind K>
void AddKindEquality() {
  AddKindEquality(std::type_index(typeid(K)), [](const graph::Node& a, const graph::Node& b) {
    return RecordEqual(static_cast<const K&>(a), static_cast<const K&>(b));
  });
}

}  // namespace tessaro::stepgraph
