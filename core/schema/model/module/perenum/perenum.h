#pragma once

// The input types generated per user enum: E_Filter and E_ListFilter. Only
// their declarations come from here; values of these types are parsed by the
// enum's own template (userenum::Definition).

#include <vector>

#include "core/engineapi/env/env.h"
#include "core/schema/model/module/module.h"

namespace tessaro::perenum {

// Filter, then ListFilter.
std::vector<module::PerEnumDefPtr> All(const engineenv::Env& env);

}  // namespace tessaro::perenum
