#pragma once

// The declared fields of the execution graph's own node kinds and of the
// records inside them. Each list lives beside its kind, in a small header
// that needs only describe.h; this file gathers them. Kinds stored field by
// field also say how to build an instance (Make); the others are declared for
// deep equality. A new kind's header is added here.

#include "core/cel/bindings/bindings_describe.h"
#include "core/execution/graph/cel/cel_describe.h"
#include "core/execution/graph/graph_describe.h"
#include "core/execution/graph/mem/mem_describe.h"
#include "core/execution/graph/resolver/resolver_describe.h"
#include "core/execution/graph/sql/sql_describe.h"
#include "core/execution/graph/step/jq/jq_describe.h"
#include "core/execution/graph/step/step_describe.h"
#include "core/execution/graph/time/time_describe.h"
#include "core/operation/node/value/literal/literal_describe.h"
#include "core/operation/node/value/sql_describe.h"
#include "core/operation/node/variable/coalesce/coalesce_describe.h"
#include "core/operation/node/variable/variable_describe.h"
#include "core/plan/sql/sql_describe.h"
