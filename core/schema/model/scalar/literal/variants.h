#pragma once

// The parse functions of the built-in scalars' argument variants, by name:
// the expressions (parseIntExpr, …), the relative times and dates
// (parseTimestampRelative, parseDateRelative), the updates (parseIntUpdate,
// parseIntListUpdate, …) and the embeddings (parseVectorEmbed). The scalar
// table binds them by these names.

#include <string_view>

#include "core/schema/model/template/template.h"

namespace tessaro::literal {

// The parse function called `name`; an unknown name is a broken invariant.
template_::ParseArgsFunc VariantParser(std::string_view name);

}  // namespace tessaro::literal
