#pragma once

// The start-up registration of the seven data-type kinds that plans carry:
// object, list, scalar, sized scalar, built-in enum, user enum and CEL-only
// type. The built-in scalars and enums (literal::Init) must exist first.

#include "core/plan/step/datatype/datatype.h"

namespace tessaro::stepdatatypeinit {

// Registers the seven kinds into `types`; object entries' defaults go
// through `nodes`. A failed registration is a broken invariant.
void Setup(stepdatatype::Registry& types, const stepdatatype::NodeConverter& nodes);

// Setup over the process-wide registries, once per process.
void Init();

}  // namespace tessaro::stepdatatypeinit
