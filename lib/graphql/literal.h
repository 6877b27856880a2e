#pragma once

// Literals as plain data, and the checks of literals against input types.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/value.h"
#include "lib/graphql/ast.h"

namespace graphql {

class Schema;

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

// Which checks CheckValue applies.
enum class CoercionRules {
  // The standard validation of literals in documents (the reference tooling's
  // "values of correct type" rule and messages): nested values are checked
  // throughout, Int must fit 32 bits, values print as in documents
  // ({a: [1, 2]}).
  kValidation,
  // The checks of directive arguments on schema elements: nulls, built-in
  // scalars and enums, list elements, required and unknown fields of input
  // objects (their values unchecked); custom scalars accept anything; an Int
  // literal must only fit 64 bits; values print compactly ({a:[1,2]}).
  kDirectiveArguments,
};

struct ValueProblem {
  // The value concerned; for an unknown object field, the field's value.
  const Value* value = nullptr;
  // Where to report: the value's position, or an unknown field's name.
  Position position;
  std::string message;
  // The list element indexes that lead from the checked value to `value`.
  std::vector<int> indexes;
};
using ValueProblemFn = std::function<void(const ValueProblem&)>;

// Checks `value` against its expected_type, reporting every problem in
// document order. The value's definition is looked up in `schema` when not
// set. Nested values checked get their expected type and definition set.
// Nothing is checked when the value has no expected type.
void CheckValue(const Schema& schema, Value& value, CoercionRules rules, const ValueProblemFn& report);

}  // namespace graphql
