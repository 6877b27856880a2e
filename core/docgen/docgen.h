#pragma once

// The reference documentation of a compiled schema as Markdown pages.
//
// GenerateMarkDown takes the engine schema of a service (the prelude, the
// developer's types and everything generated for them) and writes up to seven
// pages: "directive.md", "scalar.md", "enum.md", "input_object.md",
// "object.md", "query.md" and "mutation.md". Entries are sorted by name and
// grouped by where their definition comes from (see Origin); a page with no
// entries is left out. Every entry heading ends in an explicit anchor
// "{#Name}", and code spans naming a type form (N, N!, [N], [N]!, [N!], [N!]!)
// or a directive (@d) become links to that anchor.
//
// All it needs of the schema is what the loader records on every definition,
// field and directive definition: the name and built-in mark of the source
// its position comes from. The engine schema carries that for the prelude
// files ("builtin", "introspection", "meta", ...), the developer's files and
// the generated documents alike.
//
// It keeps no state and only reads the schema, so any number of threads may
// call it at once on one schema. The pages are rendered to HTML by
// MarkdownToHTML (html.h) without raw HTML.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/graphql/ast.h"
#include "lib/graphql/schema.h"

namespace tessaro::docgen {

// Page file name ("query.md") to Markdown text.
using Pages = std::map<std::string, std::string>;

// The pages of `schema`; "cannot generate doc page for %s.md: %w" and no
// pages when one cannot be written.
base::Result<Pages> GenerateMarkDown(const graphql::Schema& schema);

// Where a definition comes from, by the source of its position.
enum class Origin {
  // No position, or the sources "builtin" and "introspection": the GraphQL
  // built-ins.
  kBuiltin,
  // The sources "meta" and "generated_directive": internal, on no page.
  kHidden,
  // Any other built-in source: the system's prelude.
  kQtx,
  // Everything else: the developer's sources and the generated documents.
  kGenerated,
};
Origin OriginOf(const graphql::Position& pos);
// "builtin", "hidden", "qtx", "generated".
std::string_view OriginName(Origin origin);

namespace internal {

// The text with every line break (\n, and \r as well, which Markdown also
// reads as one) replaced by one blank.
std::string toOneLine(std::string_view text);
// Whether the origin of `pos` is the one named `category`.
bool comesFrom(const graphql::Position& pos, std::string_view category);

// The url of @specifiedBy in the list, or "".
std::string specifiedByUrl(const graphql::DirectiveList& directives);
struct Example {
  // The example value printed plainly: a string as it is, anything else as
  // JSON.
  std::string Value;
  std::string Description;
};
// The @qtx_example entries of the list, in written order.
std::vector<Example> qtxExamples(const graphql::DirectiveList& directives);

// The post-processing of one page: " __" and "'''" are escaped, then each
// code span that holds a form of a type's name or "@" and a directive's name
// becomes a link to its entry ("[`[Post!]!`](object.md#Post)",
// "[`@col`](directive.md#col)"); definitions of the hidden origin, which no
// page shows, are not linked.
std::string addCodeRef(const graphql::Schema& schema, std::string_view text);

// One page: its name without ".md" and its renderer.
struct PageWriter {
  std::string Name;
  std::function<base::Result<std::string>()> Write;
};
// Runs the writers in order; a writer that returns no text leaves its page
// out, the first failure ends the run.
base::Result<Pages> RunPages(const graphql::Schema& schema, const std::vector<PageWriter>& writers);

}  // namespace internal

}  // namespace tessaro::docgen
