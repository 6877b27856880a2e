#pragma once

// The input types generated per table, view and embedded type, each named
// "<Type>_<Label>": the output scalar KeyOutput, then Key, Data, Filter,
// ListFilter, Having, Order and FirstRow. Each definition knows which
// objects get it, its static fields, the input field of each model field and
// how a value of the type is parsed into operation-tree nodes (a payload, a
// filter, an order, the clauses of a first-row lookup).

#include <vector>

#include "core/engineapi/env/env.h"
#include "core/schema/model/module/module.h"

namespace tessaro::pertable {

// The definitions in the order KeyOutput, Key, Data, Filter, ListFilter,
// Having, Order, FirstRow. The preview flags user_enum and
// order_by_aggregate are read here, once.
std::vector<module::PerTableDefPtr> All(const engineenv::Env& env);

}  // namespace tessaro::pertable
