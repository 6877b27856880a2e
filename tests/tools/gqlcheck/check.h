#pragma once

// The conformance runner of the GraphQL validator (the gqlcheck tool): runs
// validation cases given as JSON, so that any outside corpus of schemas and
// documents can be checked against the library.
//
// Input: an array of {"schema": SDL, "query": DOCUMENT, "rules": [names]?}.
// The schema is loaded as a standalone SDL text is completed by the
// reference tooling (graphql::LoadStandaloneSchema); the document may mix
// type-system and executable definitions. Rule names are the reference
// tooling's ("FieldsOnCorrectTypeRule"; the suffix may be left out); without
// "rules" the standard rules run.
//
// Output: an array, in the same order, of {"errors": [{"message": M,
// "locations": [{"line": L, "column": C}]}]}. A schema that does not load, or
// a document that does not parse, gives one entry with that error.

#include <nlohmann/json.hpp>

#include "lib/base/result.h"

namespace gqlcheck {

// Fails (naming the case) for input that is not an array of cases or names
// an unknown rule.
base::Result<nlohmann::json> CheckCases(const nlohmann::json& cases);

}  // namespace gqlcheck
