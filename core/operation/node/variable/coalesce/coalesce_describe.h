#pragma once

// The declared fields of the kinds in coalesce.h (see core/plan/step/graph/describe.h).
// A field added to a kind is declared here too: plans store and compare only
// declared fields, and a test holds these lists against the kinds' printers.

#include <memory>
#include <tuple>
#include <utility>

#include "core/operation/node/variable/coalesce/coalesce.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

template <>
struct Describe<coalesce::IfMissing> {
  static auto Fields() {
    return std::make_tuple(Field("Value", &coalesce::IfMissing::Value),
                           Field("Fallback", &coalesce::IfMissing::Fallback));
  }
  static graph::NodePtr Make(value::ValuePtr v, graph::NodePtr fallback) {
    return std::make_shared<coalesce::IfMissing>(std::move(v), std::move(fallback));
  }
};

}  // namespace tessaro::stepgraph
