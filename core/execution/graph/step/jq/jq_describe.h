#pragma once

// The declared fields of the kinds in jq.h (see core/plan/step/graph/describe.h).
// A field added to a kind is declared here too: plans store and compare only
// declared fields, and a test holds these lists against the kinds' printers.

#include <memory>
#include <tuple>
#include <utility>
#include <vector>

#include "core/execution/graph/step/jq/jq.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

template <>
struct Describe<jq::ThisIn> {
  static auto Fields() { return std::make_tuple(); }
  static graph::NodePtr Make() { return std::make_shared<jq::ThisIn>(); }
};

template <>
struct Describe<jq::Redact> {
  static auto Fields() { return std::make_tuple(Field("Patterns", &jq::Redact::Patterns)); }
  static graph::NodePtr Make(std::vector<gql::PathPattern> patterns) {
    return std::make_shared<jq::Redact>(std::move(patterns));
  }
};

}  // namespace tessaro::stepgraph
