/*
 * Provides the introspection meta-fields, the source text of the introspection types, and helpers
 * that list or read schema elements. The three meta-field definitions are built on first use and
 * shared from then on, so their addresses serve as identity: FieldOn hands them out and
 * IsMetaField recognizes them by pointer. The sorted lists borrow their elements from the schema
 * and must not outlive it.
 */
#include "lib/graphql/introspection.h"

#include <algorithm>

#include "lib/graphql/schema.h"

namespace graphql {

namespace {

// The result has no arguments yet; the caller owns it and may add some before sharing it.
std::unique_ptr<FieldDefinition> MetaField(std::string name, Type type) {
  auto f = std::make_unique<FieldDefinition>();
  f->name = std::move(name);
  f->type = std::move(type);
  return f;
}

constexpr std::string_view kIntrospectionDefinitions = R"(
type __Schema {
  description: String
  types: [__Type!]!
  queryType: __Type!
  mutationType: __Type
  subscriptionType: __Type
  directives(includeDeprecated: Boolean! = false): [__Directive!]!
}

type __Type {
  kind: __TypeKind!
  name: String
  description: String
  specifiedByURL: String
  fields(includeDeprecated: Boolean = false): [__Field!]
  interfaces: [__Type!]
  possibleTypes: [__Type!]
  enumValues(includeDeprecated: Boolean = false): [__EnumValue!]
  inputFields(includeDeprecated: Boolean = false): [__InputValue!]
  ofType: __Type
  isOneOf: Boolean
}

enum __TypeKind {
  SCALAR
  OBJECT
  INTERFACE
  UNION
  ENUM
  INPUT_OBJECT
  LIST
  NON_NULL
}

type __Field {
  name: String!
  description: String
  args(includeDeprecated: Boolean = false): [__InputValue!]!
  type: __Type!
  isDeprecated: Boolean!
  deprecationReason: String
}

type __InputValue {
  name: String!
  description: String
  type: __Type!
  defaultValue: String
  isDeprecated: Boolean!
  deprecationReason: String
}

type __EnumValue {
  name: String!
  description: String
  isDeprecated: Boolean!
  deprecationReason: String
}

type __Directive {
  name: String!
  description: String
  isRepeatable: Boolean!
  locations: [__DirectiveLocation!]!
  args(includeDeprecated: Boolean = false): [__InputValue!]!
  isDeprecated: Boolean!
  deprecationReason: String
}

enum __DirectiveLocation {
  QUERY
  MUTATION
  SUBSCRIPTION
  FIELD
  FRAGMENT_DEFINITION
  FRAGMENT_SPREAD
  INLINE_FRAGMENT
  VARIABLE_DEFINITION
  SCHEMA
  SCALAR
  OBJECT
  FIELD_DEFINITION
  ARGUMENT_DEFINITION
  INTERFACE
  UNION
  ENUM
  ENUM_VALUE
  INPUT_OBJECT
  INPUT_FIELD_DEFINITION
  DIRECTIVE_DEFINITION
}
)";

}  // namespace

// The object is released on purpose and never freed, so references to it stay valid even while
// other statics are destroyed at exit.
const FieldDefinition& TypenameMetaField() {
  static const FieldDefinition* const def = MetaField("__typename", Type::Named("String", true)).release();
  return *def;
}

const FieldDefinition& SchemaMetaField() {
  static const FieldDefinition* const def = MetaField("__schema", Type::Named("__Schema", true)).release();
  return *def;
}

const FieldDefinition& TypeMetaField() {
  // The lambda adds the argument before the pointer is stored, so no caller sees the field without
  // it.
  static const FieldDefinition* const def = [] {
    auto f = MetaField("__type", Type::Named("__Type"));
    auto name = std::make_unique<ArgumentDefinition>();
    name->name = "name";
    name->type = Type::Named("String", true);
    f->arguments.push_back(std::move(name));
    return f.release();
  }();
  return *def;
}

// Compares addresses, not names: a copy of a meta-field, or a schema's own field called __type, is
// not one. Null gives false.
bool IsMetaField(const FieldDefinition* def) {
  return def && (def == &TypenameMetaField() || def == &SchemaMetaField() || def == &TypeMetaField());
}

const FieldDefinition* FieldOn(const Schema& schema, const Definition& parent, std::string_view name) {
  // The length test comes first because the two characters after it are read by index.
  if (name.size() > 2 && name[0] == '_' && name[1] == '_') {
    if (name == "__typename") return parent.IsComposite() ? &TypenameMetaField() : nullptr;
    // An address comparison, so parent must be the schema's own definition object. On other types,
    // or without the introspection types, __schema and __type fall through to the ordinary field
    // lookup.
    if (&parent == schema.query) {
      if (name == "__schema" && schema.FindType("__Schema")) return &SchemaMetaField();
      if (name == "__type" && schema.FindType("__Type")) return &TypeMetaField();
    }
  }
  // Unions therefore offer __typename and nothing else, and input objects no selectable field at
  // all.
  if (parent.kind != DefinitionKind::kObject && parent.kind != DefinitionKind::kInterface) return nullptr;
  return schema.FindField(parent, name);
}

SourcePtr IntrospectionSource() {
  static const SourcePtr source = NewSource("introspection", std::string(kIntrospectionDefinitions), true);
  return source;
}

std::vector<const Definition*> SortedTypes(const Schema& schema) {
  std::vector<const Definition*> out;
  out.reserve(schema.types().size());
  for (const auto& t : schema.types()) out.push_back(t.get());
  // Plain byte order puts '_' after the capitals and before the small letters: Query, __Type,
  // user.
  std::sort(out.begin(), out.end(), [](const Definition* a, const Definition* b) { return a->name < b->name; });
  return out;
}

std::vector<const DirectiveDefinition*> SortedDirectives(const Schema& schema) {
  std::vector<const DirectiveDefinition*> out;
  out.reserve(schema.directive_definitions().size());
  for (const auto& d : schema.directive_definitions()) out.push_back(d.get());
  std::sort(out.begin(), out.end(),
            [](const DirectiveDefinition* a, const DirectiveDefinition* b) { return a->name < b->name; });
  return out;
}

// An element with the directive counts as deprecated even when no string reason can be read; only
// the reason stays unset.
Deprecation DeprecationOf(const DirectiveList& directives) {
  Deprecation out;
  const Directive* d = FindDirective(directives, "deprecated");
  if (!d) return out;
  out.deprecated = true;
  if (const Value* reason = d->ArgumentValue("reason"); reason && reason->IsStringLike()) out.reason = reason->raw;
  return out;
}

// A missing directive, a missing url and a url that is not a string all give nullopt, so callers
// can't tell them apart.
std::optional<std::string> SpecifiedByURL(const Definition& def) {
  const Directive* d = FindDirective(def.directives, "specifiedBy");
  if (!d) return std::nullopt;
  const Value* url = d->ArgumentValue("url");
  if (!url || !url->IsStringLike()) return std::nullopt;
  return url->raw;
}

}  // namespace graphql
