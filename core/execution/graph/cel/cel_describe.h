#pragma once

// The declared fields of the kinds in cel.h (see core/plan/step/graph/describe.h).
// A field added to a kind is declared here too: plans store and compare only
// declared fields, and a test holds these lists against the kinds' printers.

#include <memory>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

#include "core/cel/bindings/bindings_describe.h"
#include "core/execution/graph/cel/cel.h"
#include "core/plan/step/graph/describe.h"
#include "google/protobuf/util/message_differencer.h"

namespace tessaro::stepgraph {

template <>
struct Describe<graphcel::DenyUnlessTrue> {
  static auto Fields() { return std::make_tuple(Field("Node", &graphcel::DenyUnlessTrue::Node)); }
  static graph::NodePtr Make(graph::NodePtr node) { return std::make_shared<graphcel::DenyUnlessTrue>(std::move(node)); }
};

// RedactError and RedactCheckError.
template <class P>
  requires std::is_base_of_v<graphcel::Presentation, P>
struct Describe<P> {
  static auto Fields() {
    return std::make_tuple(Field("Node", &graphcel::Presentation::Node), Field("Subject", &graphcel::Presentation::Subject));
  }
  static graph::NodePtr Make(graph::NodePtr node, std::string subject) {
    return std::make_shared<P>(std::move(node), std::move(subject));
  }
};

// A message compared by its contents.
template <class M>
struct ProtoContents {
  const M* msg;
  friend bool operator==(const ProtoContents& a, const ProtoContents& b) {
    return google::protobuf::util::MessageDifferencer::Equals(*a.msg, *b.msg);
  }
};

template <>
struct Describe<graphcel::Expr> {
  using E = graphcel::Expr;
  // Prints its text and output type only.
  static constexpr bool kPrintsFields = false;
  static auto Fields() {
    return std::make_tuple(
        Field("Original", &E::Original),
        FieldAs<ProtoContents<tessaro::cel::CheckedExpr>, E>("Compiled", [](const E& e) {
          return ProtoContents<tessaro::cel::CheckedExpr>{&e.Compiled};
        }),
        Field("Input", &E::Input), Field("OutputType", &E::OutputType));
  }
};

}  // namespace tessaro::stepgraph
