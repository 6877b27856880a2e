#pragma once

// The start-up registration of the node kinds that plans carry: thirteen
// kinds with their own case, seventeen generic kinds (among them the
// embedding generation and the operation compiler's checks) and fifteen
// literal samples (the scalar literals and enum values). The built-in
// scalars and enums and the data-type kinds must be registered first.

#include <memory>
#include <tuple>

#include "core/plan/step/graph/describe.h"
#include "core/plan/step/graph/graph.h"
#include "core/schema/model/scalar/literal/variants.h"

namespace tessaro::stepgraphinit {

// Registers the 45 node registrations into `nodes`. A failed registration
// (a sample that does not round-trip) is a broken invariant.
void Setup(stepgraph::Registry& nodes);

// The built-in scalars and enums, the data-type kinds and Setup, over the
// process-wide registries, once per process.
void Init();

}  // namespace tessaro::stepgraphinit

namespace tessaro::stepgraph {

template <>
struct Describe<literal::GenerateEmbedding> {
  using G = literal::GenerateEmbedding;
  static auto Fields() { return std::make_tuple(Field("Model", &G::Model), Field("Text", &G::Text)); }
  static graph::NodePtr Make(value::ValuePtr model, value::ValuePtr text) {
    return std::make_shared<const G>(std::move(model), std::move(text));
  }
};

}  // namespace tessaro::stepgraph
