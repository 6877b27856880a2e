#pragma once

// Introspection support: the meta-fields that every schema answers without
// declaring them, a source with the introspection types for tools that load
// a standalone schema, and the readings of schema elements that introspection
// answers are made of.
//
// The introspection types (__Schema, __Type, ...) are ordinary definitions of
// a built-in source: the product's prelude has its own file, tools use
// IntrospectionSource(). The meta-fields are not part of any type's field
// list; the validator resolves them with FieldOn and binds selected fields to
// the shared definitions below.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/graphql/ast.h"

namespace graphql {

class Schema;

// __typename: String!, selectable on every object, interface and union type.
const FieldDefinition& TypenameMetaField();
// __schema: __Schema!, selectable on the query root type.
const FieldDefinition& SchemaMetaField();
// __type(name: String!): __Type, selectable on the query root type.
const FieldDefinition& TypeMetaField();
bool IsMetaField(const FieldDefinition* def);

// The definition of the field `name` selected on `parent`: __typename on any
// composite type; __schema and __type on the query root type when the schema
// defines __Schema and __Type; otherwise the field of an object or interface
// type. Null when there is none.
const FieldDefinition* FieldOn(const Schema& schema, const Definition& parent, std::string_view name);

// A built-in source named "introspection" with the introspection types, field
// for field as the reference tooling defines them (including __Type.isOneOf
// and the deprecation of directives), for tools that complete a standalone
// schema the way the reference tooling does.
SourcePtr IntrospectionSource();

// The schema's type definitions and directive definitions in byte order of
// their names, as __schema lists them.
std::vector<const Definition*> SortedTypes(const Schema& schema);
std::vector<const DirectiveDefinition*> SortedDirectives(const Schema& schema);

// Whether an element carries @deprecated, and the reason it gives (the
// written "reason", else the directive definition's default); no reason when
// the element is not deprecated or the reason is not a string.
struct Deprecation {
  bool deprecated = false;
  std::optional<std::string> reason;
};
Deprecation DeprecationOf(const DirectiveList& directives);

// The "url" of a scalar's @specifiedBy, when it has one.
std::optional<std::string> SpecifiedByURL(const Definition& def);

}  // namespace graphql
