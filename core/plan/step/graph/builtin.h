#pragma once

// The registrations of the node and data-type kinds that the execution graph
// and the value model define themselves. The compilation pipeline's start-up
// code calls these on the process-wide registries and adds the kinds of the
// layers above (scalar literals and enum values, checks, embedding
// generation, the scalar layer's data types).

#include "core/cel/bindings/bindings.h"
#include "core/plan/step/datatype/datatype.h"
#include "core/plan/step/graph/graph.h"

namespace tessaro::stepgraph {

// Kinds with a Node case of their own: Variable, Field, AnyExist, Sequence,
// the SQL Template, FormatParam, Of, the CEL Expr, Memorized (index form),
// Root, At and the object and list literals.
void RegisterOwnCaseKinds(Registry& r);
// Kinds stored field by field: ThisIn, Redact, Computed, WrittenTo, the resolver Batch,
// IfMissing, All, Transaction, DenyUnlessTrue, RedactError and
// RedactCheckError.
void RegisterGenericKinds(Registry& r);
// The fixed-value Literal, with a null value, an empty list and an empty map.
void RegisterLiteralKinds(Registry& r);

// The object, list and CEL-only data types in `data_types` (the registry's
// data-type registry), then all three above.
void RegisterBuiltinKinds(Registry& r, stepdatatype::Registry& data_types);

// What a CEL expression may read, as the `input` of an `expr` node.
base::Result<step::ExprInput> ExprInputToProto(const request::Context& ctx, const stepdatatype::Registry& types,
                                               const bindings::Input& in);
base::Result<bindings::Input> ExprInputFromProto(const request::Context& ctx, const stepdatatype::Registry& types,
                                                 const step::ExprInput& msg);

}  // namespace tessaro::stepgraph
