#pragma once

// Literals as plain data.

#include <optional>

#include "lib/base/result.h"
#include "lib/base/value.h"
#include "lib/graphql/ast.h"

namespace graphql {

// The plain data of a literal: Int as Int64 (an error beyond 64 bits), Float
// as Float (an error beyond the double range), String, BlockString and Enum as
// text, Boolean, null, List as a list and Object as an object in written
// order. A variable counts as absent: nullopt for the literal itself, a
// left-out field inside an object, null inside a list; with `variables`, a
// variable takes its value from there (absent when it has none). Errors are
// GQLErrors at the literal.
base::Result<std::optional<base::Value>> LiteralToValue(const Value& literal,
                                                        const base::Object* variables = nullptr);

// The arguments of a field or directive use as plain data, in definition
// order: the written literal converted (a variable counting as absent unless
// `variables` has it), else the definition's default converted, else left out.
base::Result<base::Object> ArgumentValues(const ArgumentDefinitionList& definitions, const ArgumentList& arguments,
                                          const base::Object* variables = nullptr);

}  // namespace graphql
