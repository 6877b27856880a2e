#pragma once

// The declared fields of the kinds in graph.h (see core/plan/step/graph/describe.h).
// A field added to a kind is declared here too: plans store and compare only
// declared fields, and a test holds these lists against the kinds' printers.

#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "core/execution/graph/graph.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

template <>
struct Describe<graph::All> {
  static auto Fields() { return std::make_tuple(Field("Nodes", &graph::All::Nodes)); }
  static graph::NodePtr Make(graph::NodeList nodes) { return std::make_shared<graph::All>(std::move(nodes)); }
};

template <>
struct Describe<graph::AnyExist> {
  static auto Fields() { return std::make_tuple(Field("Nodes", &graph::AnyExist::Nodes)); }
};

template <>
struct Describe<graph::Field> {
  using F = graph::Field;
  static auto Fields() {
    return std::make_tuple(Field("Node", &F::Node), Field("Field", &F::Key));
  }
};

template <>
struct Describe<graph::Literal> {
  static auto Fields() { return std::make_tuple(Field("Data", &graph::Literal::Data)); }
};

template <>
struct Describe<graph::Sequence> {
  // Prints as the plain node list it is elsewhere.
  static constexpr bool kPrintsFields = false;
  static auto Fields() { return std::make_tuple(Field("Nodes", &graph::Sequence::Nodes)); }
};

}  // namespace tessaro::stepgraph
