#pragma once

// The loaded schema and its loader.
//
// A Schema owns its type and directive definitions (the AST records of
// ast.h, with extensions merged in) and keeps them in the order they were
// added; lookups by name are hashed. Possible types of abstract types are
// indexed when types are added; code that later edits interfaces or union
// members calls IndexPossibleTypes().

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/result.h"
#include "lib/graphql/ast.h"

namespace graphql {

class Schema {
 public:
  Schema();
  ~Schema();
  Schema(const Schema&) = delete;
  Schema& operator=(const Schema&) = delete;

  // From the schema definition, if any.
  std::string description;
  DirectiveList directives;
  // The root operation types (null when absent); they point into types().
  Definition* query = nullptr;
  Definition* mutation = nullptr;
  Definition* subscription = nullptr;

  const std::vector<std::unique_ptr<Definition>>& types() const { return types_; }
  Definition* FindType(std::string_view name);
  const Definition* FindType(std::string_view name) const;
  // Adds a type; false (and `def` is dropped) when its name is taken.
  bool AddType(std::unique_ptr<Definition> def);
  // Gives the type `from` the name `to`, in place; a type already named `to`
  // leaves the schema (its definition lives on with the schema, so bindings
  // that point at it do not dangle). False when there is no type `from`.
  bool RenameType(std::string_view from, const std::string& to);

  const std::vector<std::unique_ptr<DirectiveDefinition>>& directive_definitions() const { return directives_; }
  const DirectiveDefinition* FindDirective(std::string_view name) const;
  // Adds a directive definition; false when its name is taken.
  bool AddDirective(std::unique_ptr<DirectiveDefinition> def);

  const Definition* RootType(OperationType op) const;

  // The field (or input field) of a type by name, null when it has none; the
  // same as type.FindField(name), but hashed for types with many fields. The
  // index is built when types are indexed (IndexPossibleTypes) and every hit
  // is checked against the type's current list, so fields edited since are
  // still found.
  const FieldDefinition* FindField(const Definition& type, std::string_view name) const;

  // The object types a value of the named type can have: a union's members,
  // the objects that implement an interface (in type order), the object itself
  // for an object type; empty otherwise.
  const std::vector<const Definition*>& PossibleTypes(std::string_view name) const;
  bool IsPossibleType(const Definition& abstract_type, const Definition& object_type) const;
  // Interfaces and objects that declare they implement the named interface.
  const std::vector<const Definition*>& Implementations(std::string_view interface_name) const;
  // Rebuilds the possible-type index after interfaces or union members
  // changed, and the field index.
  void IndexPossibleTypes();

  // A deep copy: every definition, field, argument, directive use and value is
  // copied; roots and the bindings that point into this schema (directive
  // definitions of directive uses, type definitions and expected types of
  // values) point at the copies; bindings elsewhere are kept.
  std::unique_ptr<Schema> Clone() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class T>
  using Index = std::unordered_map<std::string, T, Hash, std::equal_to<>>;

  void IndexType(const Definition* def);

  std::vector<std::unique_ptr<Definition>> types_;
  Index<Definition*> type_index_;
  // Types replaced by RenameType.
  std::vector<std::unique_ptr<Definition>> replaced_;
  std::vector<std::unique_ptr<DirectiveDefinition>> directives_;
  Index<DirectiveDefinition*> directive_index_;
  Index<std::vector<const Definition*>> possible_;
  Index<std::vector<const Definition*>> implementations_;
  // Positions of fields by name, for types with many fields.
  std::unordered_map<const Definition*, Index<size_t>> field_index_;
};

// Loads one schema from several sources, in order. There is no implicit
// prelude: the built-in scalars and directives must come from the sources.
// Names beginning with "__" are accepted in built-in sources only, and every
// definition of a built-in source is marked built_in. Extensions are merged
// into their types (after all definitions are known); redefinitions, unknown
// or misused types, and directive uses that name no definition, sit at a
// location the definition does not allow, write an unknown argument or leave
// out a required one are refused. Every directive use is bound to its
// definition and location. Argument values are not checked against their
// types, and repeating a non-repeatable directive is left to the caller.
//
// The first problem met is returned as a GQLError located at the offending
// node, with the source name in extension "file".
base::Result<std::unique_ptr<Schema>> LoadSchema(std::span<const SourcePtr> sources);

// A built-in source named "builtin" with the standard scalars (Int, Float,
// String, Boolean, ID) and directives (@include, @skip, @deprecated,
// @specifiedBy, @oneOf), for tools and tests that load a schema the way the
// reference tooling builds one.
SourcePtr StandardSource();

// Loads one schema text the way the reference tooling completes a standalone
// SDL text: with the standard directives and the introspection types
// (IntrospectionSource), and with those standard scalars that are used (String
// and Boolean always, Int, Float and ID when the text names them). A
// definition of a standard scalar's name in the text is dropped: the standard
// scalar stands for it. A schema without a query root type is refused. For
// tools and tests that compare with the reference tooling; the product loads
// its prelude instead.
base::Result<std::unique_ptr<Schema>> LoadStandaloneSchema(const SourcePtr& source);

}  // namespace graphql
