#pragma once

// Parsing GraphQL documents (the October 2021 language: executable documents,
// type-system definitions and extensions, descriptions, repeatable directives,
// directives on arguments and input fields).
//
// Failures are GQLErrors (find them with base::As<graphql::GQLError>) whose
// message reads as the reference tooling's ("Syntax Error: Expected Name, found
// <EOF>."), located at the offending character, with the source name in
// extension "file". Nesting of selections, list and object values and list
// types is limited, so a hostile request ends in a syntax error rather than
// exhausting the stack.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "lib/graphql/ast.h"

namespace graphql {

struct ParseOptions {
  // The deepest nesting of selection sets, list and object values and list
  // types that is accepted.
  int max_depth = 128;
  // Asked every kStopLookEvery values and selections: an error ends the
  // parse with that error as it stands (a caller that left stops a parse
  // of a huge document). None: the parse runs to its end.
  std::function<base::Error()> stopped;
  static constexpr int kStopLookEvery = 4096;
};

// An executable document. Type-system definitions are syntax errors here.
base::Result<QueryDocument> ParseQuery(const SourcePtr& source, const ParseOptions& options = {});
// A type-system document. Executable definitions are syntax errors here.
base::Result<SchemaDocument> ParseSchema(const SourcePtr& source, const ParseOptions& options = {});
// Any document, keeping the order of its definitions.
base::Result<Document> ParseDocument(const SourcePtr& source, const ParseOptions& options = {});
// One value literal (variables allowed unless `constant`), alone in `source`.
base::Result<std::unique_ptr<Value>> ParseValue(const SourcePtr& source, bool constant = false,
                                                const ParseOptions& options = {});
// One type reference ("[String!]!"), alone in `source`.
base::Result<Type> ParseType(const SourcePtr& source, const ParseOptions& options = {});

// The comments of a text, grouped by the token that follows them: for every
// token with comments between it and the token before it, its position (line,
// UTF-16 column, as in Position) mapped to those comment lines as written
// ("#" included), in order. Tools read the comments above an operation or a
// variable definition through it. A text that does not lex gives the groups
// found before the failure.
std::map<std::pair<int, int>, std::vector<std::string>> CommentGroups(std::string_view text);

}  // namespace graphql
