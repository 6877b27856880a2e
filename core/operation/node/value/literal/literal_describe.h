#pragma once

// The declared fields of the kinds in literal.h (see core/plan/step/graph/describe.h).
// A field added to a kind is declared here too: plans store and compare only
// declared fields, and a test holds these lists against the kinds' printers.

#include <tuple>

#include "core/operation/node/value/literal/literal.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

template <>
struct Describe<valueliteral::List> {
  static auto Fields() {
    return std::make_tuple(Field("Elements", &valueliteral::List::Elements), Field("Type", &valueliteral::List::Type));
  }
};

template <>
struct Describe<valueliteral::Object> {
  // Prints as the map it holds.
  static constexpr bool kPrintsFields = false;
  static auto Fields() { return std::make_tuple(Field("Fields", &valueliteral::Object::Fields)); }
};

}  // namespace tessaro::stepgraph
