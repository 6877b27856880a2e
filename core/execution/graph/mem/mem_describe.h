#pragma once

// The declared fields of the kinds in mem.h (see core/plan/step/graph/describe.h).
// A field added to a kind is declared here too: plans store and compare only
// declared fields, and a test holds these lists against the kinds' printers.

#include <tuple>

#include "core/execution/graph/mem/mem.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

template <>
struct Describe<graphmem::Memorized> {
  static auto Fields() {
    return std::make_tuple(Field("Node", &graphmem::Memorized::Node), Field("Index", &graphmem::Memorized::Index));
  }
};

}  // namespace tessaro::stepgraph
