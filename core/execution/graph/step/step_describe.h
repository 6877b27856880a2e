#pragma once

// The declared fields of the kinds in step.h (see core/plan/step/graph/describe.h).
// A field added to a kind is declared here too: plans store and compare only
// declared fields, and a test holds these lists against the kinds' printers.

#include <tuple>

#include "core/execution/graph/step/step.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

template <>
struct Describe<graphstep::Root> {
  static auto Fields() {
    return std::make_tuple(Field("Nodes", &graphstep::Root::Nodes),
                           Field("NeedsRollback", &graphstep::Root::NeedsRollback));
  }
};

template <>
struct Describe<graphstep::At> {
  static auto Fields() {
    return std::make_tuple(Field("Path", &graphstep::At::Path), Field("Node", &graphstep::At::Node),
                           Field("PostCheck", &graphstep::At::PostCheck));
  }
};

}  // namespace tessaro::stepgraph
