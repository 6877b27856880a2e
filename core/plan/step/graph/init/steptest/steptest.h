#pragma once

// The start-up registration set over a test's own registries: the same
// routines the program runs (stepdatatypeinit::Setup, stepgraphinit::Setup),
// after the real scalars and enums (literal::Init).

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
#include "core/plan/step/graph/init/init.h"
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
