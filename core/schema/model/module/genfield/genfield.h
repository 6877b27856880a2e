#pragma once

// The generated-field catalogue: for each of the 23 kinds the return type,
// the arguments (names, types, defaults, descriptions, in schema order) and
// the constraints among them. Single-row fields take `id` (only for a table
// keyed by the one field `id`), `key` and `first`; list fields `where`,
// `orderBy`, `offset`, `limit = 100`, `distinct = false`, `having`; and so on.
// Built once per compilation and only read afterwards.

#include <memory>

#include "core/engineapi/env/env.h"
#include "core/schema/model/module/module.h"

namespace tessaro::genfield {

// All 23 kinds.
module::GenFieldDefMap All(const engineenv::Env& env);

}  // namespace tessaro::genfield
