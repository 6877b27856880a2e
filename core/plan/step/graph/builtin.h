#pragma once

// The registrations of the node and data-type kinds that the execution graph
// and the value model define themselves. The compilation pipeline's start-up
// code calls these on the process-wide registries and adds the kinds of the
// layers above (scalar literals and enum values, checks, CEL nodes, the
// scalar layer's data types).

#include "core/plan/step/datatype/datatype.h"
#include "core/plan/step/graph/graph.h"

namespace tessaro::stepgraph {

// Kinds with a Node case of their own: Variable, Field, AnyExist, Sequence,
// the SQL Template, FormatParam, Of, Memorized (index form), Root, At and the
// object and list literals.
void RegisterOwnCaseKinds(Registry& r);
// Kinds stored field by field: ThisIn, Redact, Computed, the resolver Batch,
// IfMissing, All and Transaction.
void RegisterGenericKinds(Registry& r);
// The fixed-value Literal, with a null value, an empty list and an empty map.
void RegisterLiteralKinds(Registry& r);

// All three; then the object and list data types in the registry's data-type
// registry.
void RegisterBuiltinKinds(Registry& r, stepdatatype::Registry& data_types);

}  // namespace tessaro::stepgraph
