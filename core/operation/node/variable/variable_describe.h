#pragma once

// The declared fields of the kinds in variable.h (see core/plan/step/graph/describe.h).
// A field added to a kind is declared here too: plans store and compare only
// declared fields, and a test holds these lists against the kinds' printers.

#include <tuple>

#include "core/operation/node/variable/variable.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

template <>
struct Describe<variable::Variable> {
  static auto Fields() {
    return std::make_tuple(Field("Name", &variable::Variable::Name), Field("Type", &variable::Variable::Type));
  }
};

}  // namespace tessaro::stepgraph
