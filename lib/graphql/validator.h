#pragma once

// Validation of executable documents against a loaded schema.
//
// The rules are the standard ones of the GraphQL language with the reference
// tooling's messages and locations, plus the type-system rules that apply to
// type definitions written in a document (for documents that mix them with
// operations, and for tools that check type-system text against a schema).
// Validation walks the document once in written order; errors come in that
// order, and errors found at the same node come in the order of the Rule
// enumeration (the standard order).
//
// Validation binds the document to the schema as it goes (see ast.h): field,
// fragment spread, fragment and variable definitions, directive definitions
// and locations, the expected types and type definitions of argument values
// and variable defaults, the variable definitions of variable values, and
// whether each variable is used.

#include <bitset>
#include <optional>
#include <string_view>

#include "lib/graphql/ast.h"
#include "lib/graphql/error.h"

namespace graphql {

class Schema;

enum class Rule : uint8_t {
  // The standard rules for executable documents.
  kExecutableDefinitions,
  kUniqueOperationNames,
  kLoneAnonymousOperation,
  kSingleFieldSubscriptions,
  kKnownTypeNames,
  kFragmentsOnCompositeTypes,
  kVariablesAreInputTypes,
  kScalarLeafs,
  kFieldsOnCorrectType,
  kUniqueFragmentNames,
  kKnownFragmentNames,
  kNoUnusedFragments,
  kPossibleFragmentSpreads,
  kNoFragmentCycles,
  kUniqueVariableNames,
  kNoUndefinedVariables,
  kNoUnusedVariables,
  kKnownDirectives,
  kUniqueDirectivesPerLocation,
  kKnownArgumentNames,
  kUniqueArgumentNames,
  kValuesOfCorrectType,
  kProvidedRequiredArguments,
  kVariablesInAllowedPosition,
  kOverlappingFieldsCanBeMerged,
  kUniqueInputFieldNames,
  kMaxIntrospectionDepth,
  // The type-system rules (for type definitions and extensions in a
  // document; the schema loader applies the same checks to schema sources).
  kLoneSchemaDefinition,
  kUniqueOperationTypes,
  kUniqueTypeNames,
  kUniqueEnumValueNames,
  kUniqueFieldDefinitionNames,
  kUniqueArgumentDefinitionNames,
  kUniqueDirectiveNames,
  kPossibleTypeExtensions,
};
inline constexpr size_t kRuleCount = static_cast<size_t>(Rule::kPossibleTypeExtensions) + 1;

// "NoUnusedVariables", "FieldsOnCorrectType", ...
std::string_view RuleName(Rule rule);
// A rule by name, also with the suffix "Rule" ("FieldsOnCorrectTypeRule").
std::optional<Rule> FindRule(std::string_view name);

// A set of rules.
class RuleSet {
 public:
  RuleSet() = default;
  RuleSet(std::initializer_list<Rule> rules) {
    for (Rule r : rules) Add(r);
  }
  RuleSet& Add(Rule r) {
    bits_.set(static_cast<size_t>(r));
    return *this;
  }
  RuleSet& Remove(Rule r) {
    bits_.reset(static_cast<size_t>(r));
    return *this;
  }
  bool Has(Rule r) const { return bits_.test(static_cast<size_t>(r)); }
  bool Empty() const { return bits_.none(); }

 private:
  std::bitset<kRuleCount> bits_;
};

// The standard rules: every rule for executable documents.
RuleSet StandardRules();
// The type-system rules.
RuleSet TypeSystemRules();

struct ValidateOptions {
  RuleSet rules = StandardRules();
  // After this many errors, validation stops with one more error, "Too many
  // validation errors, error limit reached. Validation aborted." (without a
  // location). Zero means no limit.
  size_t max_errors = 100;
};

// Validates a document of operations and fragments. Its definitions are
// taken in written order (by position within each source; sources in the
// order the definitions' lists first name them).
ErrorList ValidateQuery(const Schema& schema, QueryDocument& doc, const ValidateOptions& options = {});
// Validates any document, in the order its definitions were written;
// type-system definitions are reported by the executable-definitions rule and
// checked by the rules that apply to them.
ErrorList ValidateDocument(const Schema& schema, Document& doc, const ValidateOptions& options = {});

}  // namespace graphql
