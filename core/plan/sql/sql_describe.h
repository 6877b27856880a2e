#pragma once

// The declared fields of the kinds in sql.h (see core/plan/step/graph/describe.h).
// A field added to a kind is declared here too: plans store and compare only
// declared fields, and a test holds these lists against the kinds' printers.

#include <tuple>

#include "core/plan/sql/sql.h"
#include "core/plan/step/graph/describe.h"

namespace tessaro::stepgraph {

template <>
struct Describe<plansql::Template> {
  static auto Fields() {
    return std::make_tuple(Field("SQL", &plansql::Template::SQL), Field("Params", &plansql::Template::Params),
                           Field("Counts", &plansql::Template::Counts),
                           Field("CountedSQL", &plansql::Template::CountedSQL));
  }
};

}  // namespace tessaro::stepgraph
