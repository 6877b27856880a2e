#pragma once

// The registration set that the compilation pipeline makes at start-up, for
// tests: this layer's own kinds, the scalar layer's real literal kinds, enum
// values, data types, embedding generation and user enums (registered by
// literal::Init), and the operation compiler's checks: thirteen kinds with
// their own case,
// fifteen generic kinds and fifteen literal kinds, plus the seven data-type
// kinds.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/execution/graph/graph.h"
#include "core/operation/check/check_describe.h"
#include "core/operation/node/value/builtin.h"
#include "core/operation/node/value/value.h"
#include "core/plan/step/datatype/datatype.h"
#include "core/plan/step/graph/describe.h"
#include "core/plan/step/graph/graph.h"
#include "core/schema/model/scalar/literal/variants.h"

namespace tessaro::steptest {

// The real scalars, enums and user enums (literal::Init), once per process.
void RegisterScalarLayer();

// The start-up registration set, into `nodes` and `types` (which `nodes`
// must use as its data-type registry).
void RegisterAll(stepgraph::Registry& nodes, stepdatatype::Registry& types);

// A node registry over its own data-type registry, filled by RegisterAll.
struct Registries {
  Registries();
  Registries(const Registries&) = delete;
  stepdatatype::Registry types;
  stepgraph::Registry nodes;
};

}  // namespace tessaro::steptest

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
