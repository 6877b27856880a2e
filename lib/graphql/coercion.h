#pragma once

// The checks of literals against input types, shared by document validation
// and the preparation of directive arguments on schema elements, and the
// readings of number literals.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/graphql/ast.h"

namespace graphql {

class Schema;

// The value of an Int literal's text; false beyond 64 bits.
bool ReadIntLiteral(std::string_view text, int64_t* out);
// The value of a Float literal's text (read with "." whatever the locale);
// false beyond the double range (underflow reads as the nearest value).
bool ReadFloatLiteral(std::string_view text, double* out);

// Which checks CheckValue applies.
enum class CoercionRules {
  // The standard validation of literals in documents (the reference tooling's
  // "values of correct type" rule and messages): nested values are checked
  // throughout, Int must fit 32 bits, values print as in documents
  // ({a: [1, 2]}), names are suggested by the validator's rule
  // (ValidationSuggestionList).
  kValidation,
  // The checks of directive arguments on schema elements: nulls, built-in
  // scalars and enums, list elements, required and unknown fields of input
  // objects (their values unchecked); custom scalars accept anything; an Int
  // literal must only fit 64 bits; values print compactly ({a:[1,2]}); names
  // are suggested by the system's rule (SuggestionList).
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
  // For an object field that the input type does not define: that field.
  const ChildValue* field = nullptr;
};
using ValueProblemFn = std::function<void(const ValueProblem&)>;

// Checks `value` against its expected_type, reporting every problem in
// document order. The value's definition is looked up in `schema` when not
// set. Nested values checked get their expected type and definition set.
// Nothing is checked when the value has no expected type.
void CheckValue(const Schema& schema, Value& value, CoercionRules rules, const ValueProblemFn& report);

}  // namespace graphql
