#pragma once

// Printing types, values and documents.
//
// Documents print as the reference tooling prints them (two-space indentation,
// definitions separated by a blank line, long field argument lists broken over
// lines), so printed text can be compared with it directly. The SDL printer
// prints schemas and schema documents with a configurable indentation,
// leaving out built-in definitions and fields whose names begin with "__".

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/graphql/ast.h"

namespace graphql {

class Schema;

// "[String!]!".
void AppendType(std::string& out, const Type& type);
// The compact literal of Value::String(): {k:v,l:[1,2]}.
void AppendCompactValue(std::string& out, const Value& value);
// A value as it appears in a printed document: {k: v, l: [1, 2]}, block
// strings as block strings.
std::string PrintValue(const Value& value);
// A GraphQL string literal: double quotes, with \" \\ \b \f \n \r \t and \uXXXX
// for other control characters.
std::string QuoteString(std::string_view text);
// A GraphQL block string literal for `text`.
std::string BlockString(std::string_view text);

// Documents as the reference tooling prints them; no trailing newline.
std::string Print(const QueryDocument& doc);
std::string Print(const SchemaDocument& doc);
std::string Print(const Document& doc);

struct SDLOptions {
  std::string indent = "\t";
  bool omit_descriptions = false;
};
// Options apply in order; a later one overrides an earlier one.
using SDLOption = std::function<void(SDLOptions&)>;
SDLOption WithIndent(std::string indent);
SDLOption WithoutDescriptions();
SDLOptions MakeSDLOptions(const std::vector<SDLOption>& options);

// The SDL of a schema: the schema definition (only when its roots are not
// named Query, Mutation and Subscription or it has a description or
// directives), then directive definitions and types, each in name order.
// Built-in definitions and fields named "__..." are left out. Each definition
// ends with a newline; definitions are separated by a blank line.
std::string FormatSchema(const Schema& schema, const SDLOptions& options = {});
// The SDL of a document: schema definitions, schema extensions, directive
// definitions, type definitions and extensions, each list in its own order,
// with the same omissions and layout as FormatSchema.
std::string FormatSchemaDocument(const SchemaDocument& doc, const SDLOptions& options = {});

}  // namespace graphql
