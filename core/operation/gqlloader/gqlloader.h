#pragma once

// One validated query document from the .gql files of a connector (or the
// document of an ad-hoc request).
//
// All files form one document: fragments are shared by every operation of
// the set, operation and fragment names are unique across the files, and a
// fragment defined in one file may be spread in another. Files are read in
// name order. Validation uses the standard rules except NoUnusedVariables, so
// an operation may declare variables it does not use.

#include <functional>
#include <memory>

#include "core/engineapi/source/source.h"
#include "lib/graphql/ast.h"
#include "lib/graphql/error.h"
#include "lib/graphql/schema.h"
#include "lib/graphql/validator.h"

namespace tessaro::gqlloader {

// The rules every query document of the process is validated with.
const graphql::RuleSet& Rules();

// Exactly one of the two is set, except for an empty source set, which gives
// neither.
struct Loaded {
  std::unique_ptr<graphql::QueryDocument> Document;
  graphql::ErrorList Errors;
};

// Parses every file (a file's errors are located in its name), then validates
// the merged document once. Any parse error stops before validation and
// gives the parse errors of all files. `stopped` (graphql::ParseOptions) may
// end the parse, and is asked again before validation; its error is then
// the one error.
Loaded LoadQuery(const graphql::Schema& schema, const source::Sources& sources,
                 const std::function<base::Error()>& stopped = nullptr);

}  // namespace tessaro::gqlloader
