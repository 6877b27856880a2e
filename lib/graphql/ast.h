#pragma once

// The GraphQL syntax tree, shared by executable documents (operations and
// fragments), type-system documents and the loaded schema.
//
// Ownership: a node owns its children (std::unique_ptr or by value); pointers
// named `definition`, `expected_type`, ... are non-owning bindings that the
// schema loader and the validator set and that later stages read. Nodes are
// plain structs and may be edited in place (argument lists replaced, fields
// appended, values wrapped); Clone() copies deeply.
//
// Positions: every parsed node carries the position of its first token (for
// definitions with a description, the token after the description).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/graphql/source.h"

namespace graphql {

struct Definition;
struct DirectiveDefinition;
struct FieldDefinition;
struct FragmentDefinition;
struct Value;
struct VariableDefinition;

enum class OperationType : uint8_t { kQuery, kMutation, kSubscription };
// "query", "mutation", "subscription".
std::string_view OperationTypeName(OperationType op);

enum class DefinitionKind : uint8_t { kScalar, kObject, kInterface, kUnion, kEnum, kInputObject };
// "SCALAR", "OBJECT", "INTERFACE", "UNION", "ENUM", "INPUT_OBJECT".
std::string_view KindName(DefinitionKind kind);
// "scalar", "object", "interface", "union", "enum", "input object".
std::string_view KindWord(DefinitionKind kind);

enum class DirectiveLocation : uint8_t {
  kQuery,
  kMutation,
  kSubscription,
  kField,
  kFragmentDefinition,
  kFragmentSpread,
  kInlineFragment,
  kVariableDefinition,
  kSchema,
  kScalar,
  kObject,
  kFieldDefinition,
  kArgumentDefinition,
  kInterface,
  kUnion,
  kEnum,
  kEnumValue,
  kInputObject,
  kInputFieldDefinition,
  // Named by definitions, though no directive can be written on a directive
  // definition.
  kDirectiveDefinition,
};
// "QUERY", "FIELD_DEFINITION", ...
std::string_view LocationName(DirectiveLocation loc);
std::optional<DirectiveLocation> ParseDirectiveLocation(std::string_view name);
// Where a directive on a type definition of that kind stands: SCALAR, OBJECT, ...
DirectiveLocation DefinitionLocation(DefinitionKind kind);

// How a description was written, so that printing keeps its form. Descriptions
// set by code are kAuto: printed as block strings, and only when not empty.
enum class DescriptionStyle : uint8_t { kAuto, kString, kBlock };

// A name with the position where it is written (interfaces, union members,
// type conditions).
struct NameRef {
  std::string name;
  Position position;
};

// ---- types -------------------------------------------------------------------

// A type reference: a named type or a list of an element type, either possibly
// non-null. An empty Type (no name, no element) stands for "not set yet".
struct Type {
  std::string named;           // the named type; empty for a list
  std::unique_ptr<Type> elem;  // the element type of a list
  bool non_null = false;
  Position position;

  Type() = default;
  Type(const Type& other);
  Type& operator=(const Type& other);
  Type(Type&&) = default;
  Type& operator=(Type&&) = default;

  static Type Named(std::string name, bool non_null = false);
  static Type ListOf(Type elem, bool non_null = false);

  bool IsList() const { return elem != nullptr; }
  bool Empty() const { return named.empty() && !elem; }
  // The innermost named type ("String" for [String!]!).
  const std::string& Name() const;
  // GraphQL notation: "[String!]!".
  std::string String() const;

  // Structural equality; positions are ignored.
  friend bool operator==(const Type& a, const Type& b);
};

// ---- values ------------------------------------------------------------------

enum class ValueKind : uint8_t {
  kVariable,
  kInt,
  kFloat,
  kString,
  kBlockString,
  kBoolean,
  kNull,
  kEnum,
  kList,
  kObject,
};
// "Variable", "Int", "Float", "String", "BlockString", "Boolean", "Null", "Enum",
// "List", "Object".
std::string_view ValueKindName(ValueKind kind);

// An element of a list value (name empty) or a field of an object value.
struct ChildValue {
  std::string name;
  std::unique_ptr<Value> value;
  Position position;  // of the field name; of the element for list elements

  ChildValue Clone() const;
};

struct Value {
  ValueKind kind = ValueKind::kNull;
  // Variable: the name without "$"; Int and Float: the text as written; String
  // and BlockString: the value (escapes resolved, block strings dedented);
  // Boolean: "true" or "false"; Null: "null"; Enum: the name; List and Object:
  // empty.
  std::string raw;
  std::vector<ChildValue> children;
  Position position;

  // Bindings set by validation and directive preparation.
  const Type* expected_type = nullptr;
  const Definition* definition = nullptr;  // the named type of expected_type
  const VariableDefinition* variable_definition = nullptr;

  // Nodes without positions.
  static std::unique_ptr<Value> NewNull();
  static std::unique_ptr<Value> NewVariable(std::string name);
  static std::unique_ptr<Value> NewInt(int64_t v);
  // An Int or Float literal from its text (not checked).
  static std::unique_ptr<Value> NewNumber(ValueKind kind, std::string text);
  static std::unique_ptr<Value> NewString(std::string text);
  static std::unique_ptr<Value> NewBoolean(bool v);
  static std::unique_ptr<Value> NewEnum(std::string name);
  static std::unique_ptr<Value> NewList(std::vector<std::unique_ptr<Value>> elements = {});
  // An object value with the fields in the given order.
  static std::unique_ptr<Value> NewObject(std::vector<std::pair<std::string, std::unique_ptr<Value>>> fields = {});

  // Adds a list element or an object field (without position); returns this.
  Value& Append(std::unique_ptr<Value> element);
  Value& AddField(std::string name, std::unique_ptr<Value> value);

  bool IsNull() const { return kind == ValueKind::kNull; }
  bool IsVariable() const { return kind == ValueKind::kVariable; }
  bool IsStringLike() const { return kind == ValueKind::kString || kind == ValueKind::kBlockString; }
  // An object field by name, or null.
  const Value* Field(std::string_view name) const;
  // Whether a variable occurs anywhere in the value.
  bool HasVariable() const;

  // The compact literal used in messages: $name, 12, "text" (GraphQL escapes;
  // block strings too), true, null, ENUM, [a,b], {k:v,l:w}.
  std::string String() const;

  std::unique_ptr<Value> Clone() const;
};

// ---- directives and arguments --------------------------------------------------

// An argument as written: name: value.
struct Argument {
  std::string name;
  std::unique_ptr<Value> value;
  Position position;

  Argument Clone() const;
};
using ArgumentList = std::vector<Argument>;
const Argument* FindArgument(const ArgumentList& args, std::string_view name);

// A directive use: @name(arguments).
struct Directive {
  std::string name;
  ArgumentList arguments;
  Position position;
  // Bound by the schema loader (type-system documents) and the validator
  // (executable documents).
  const DirectiveDefinition* definition = nullptr;
  DirectiveLocation location = DirectiveLocation::kQuery;

  const Argument* FindArgument(std::string_view name) const;
  // The written value of an argument, else the default of the bound
  // definition's argument, else null.
  const Value* ArgumentValue(std::string_view name) const;

  Directive Clone() const;
};
using DirectiveList = std::vector<Directive>;
// The first use of a directive by name, or null.
const Directive* FindDirective(const DirectiveList& list, std::string_view name);

// ---- type-system definitions -----------------------------------------------------

struct ArgumentDefinition {
  std::string description;
  DescriptionStyle description_style = DescriptionStyle::kAuto;
  std::string name;
  Type type;
  std::unique_ptr<Value> default_value;
  DirectiveList directives;
  Position position;

  std::unique_ptr<ArgumentDefinition> Clone() const;
};
using ArgumentDefinitionList = std::vector<std::unique_ptr<ArgumentDefinition>>;
const ArgumentDefinition* FindArgument(const ArgumentDefinitionList& args, std::string_view name);

// A field of an object or interface type, or an input field (which may have a
// default value and has no arguments).
struct FieldDefinition {
  std::string description;
  DescriptionStyle description_style = DescriptionStyle::kAuto;
  std::string name;
  ArgumentDefinitionList arguments;
  Type type;
  std::unique_ptr<Value> default_value;
  DirectiveList directives;
  Position position;

  const ArgumentDefinition* FindArgument(std::string_view name) const;
  std::unique_ptr<FieldDefinition> Clone() const;
};
using FieldList = std::vector<std::unique_ptr<FieldDefinition>>;

struct EnumValueDefinition {
  std::string description;
  DescriptionStyle description_style = DescriptionStyle::kAuto;
  std::string name;
  DirectiveList directives;
  Position position;

  std::unique_ptr<EnumValueDefinition> Clone() const;
};

// A named type: its definition, or in a document's extension list, an
// extension of the type of the same name.
struct Definition {
  DefinitionKind kind = DefinitionKind::kObject;
  std::string description;
  DescriptionStyle description_style = DescriptionStyle::kAuto;
  std::string name;
  std::vector<NameRef> interfaces;  // objects and interfaces
  DirectiveList directives;
  FieldList fields;  // objects, interfaces and input objects
  std::vector<std::unique_ptr<EnumValueDefinition>> enum_values;
  std::vector<NameRef> types;  // union members
  Position position;           // of the keyword ("type", "extend", ...)
  Position name_position;
  // Defined in a built-in source.
  bool built_in = false;

  const FieldDefinition* FindField(std::string_view name) const;
  FieldDefinition* FindField(std::string_view name);
  const EnumValueDefinition* FindEnumValue(std::string_view name) const;

  bool IsLeaf() const { return kind == DefinitionKind::kScalar || kind == DefinitionKind::kEnum; }
  bool IsAbstract() const { return kind == DefinitionKind::kInterface || kind == DefinitionKind::kUnion; }
  bool IsComposite() const {
    return kind == DefinitionKind::kObject || kind == DefinitionKind::kInterface || kind == DefinitionKind::kUnion;
  }
  bool IsInputType() const { return IsLeaf() || kind == DefinitionKind::kInputObject; }
  bool IsOutputType() const { return kind != DefinitionKind::kInputObject; }

  std::unique_ptr<Definition> Clone() const;
};

struct DirectiveDefinition {
  std::string description;
  DescriptionStyle description_style = DescriptionStyle::kAuto;
  std::string name;  // without "@"
  ArgumentDefinitionList arguments;
  std::vector<DirectiveLocation> locations;
  bool repeatable = false;
  Position position;  // of the keyword "directive"
  Position name_position;
  bool built_in = false;

  const ArgumentDefinition* FindArgument(std::string_view name) const;
  bool AllowsLocation(DirectiveLocation loc) const;
  std::unique_ptr<DirectiveDefinition> Clone() const;
};

struct OperationTypeDefinition {
  OperationType operation = OperationType::kQuery;
  std::string type;
  Position position;       // of the operation keyword
  Position type_position;  // of the type name
};

// `schema { query: Q }`, or in a document's extension list, `extend schema`.
struct SchemaDefinition {
  std::string description;
  DescriptionStyle description_style = DescriptionStyle::kAuto;
  DirectiveList directives;
  std::vector<OperationTypeDefinition> operation_types;
  Position position;

  std::unique_ptr<SchemaDefinition> Clone() const;
};

// ---- executable definitions ----------------------------------------------------

enum class SelectionKind : uint8_t { kField, kFragmentSpread, kInlineFragment };

struct Field;
struct FragmentSpread;
struct InlineFragment;
struct Selection;
using SelectionSet = std::vector<std::unique_ptr<Selection>>;

struct Selection {
  SelectionKind kind;
  DirectiveList directives;
  Position position;

  virtual ~Selection() = default;
  Field* AsField();
  const Field* AsField() const;
  FragmentSpread* AsFragmentSpread();
  const FragmentSpread* AsFragmentSpread() const;
  InlineFragment* AsInlineFragment();
  const InlineFragment* AsInlineFragment() const;
  std::unique_ptr<Selection> Clone() const;

 protected:
  explicit Selection(SelectionKind k) : kind(k) {}
  Selection(const Selection&) = default;
};

struct Field final : Selection {
  Field() : Selection(SelectionKind::kField) {}
  std::string alias;  // empty when none is written
  std::string name;
  ArgumentList arguments;
  SelectionSet selection_set;
  Position selection_set_position;  // of its "{", when there is a selection set
  // Bound by the validator: the field's definition (for __typename, __schema
  // and __type the shared definitions of introspection.h) and the composite
  // type it is selected on.
  const FieldDefinition* definition = nullptr;
  const Definition* object_definition = nullptr;

  // The alias, or the name when there is none.
  const std::string& ResponseKey() const { return alias.empty() ? name : alias; }
  const Argument* FindArgument(std::string_view n) const { return graphql::FindArgument(arguments, n); }
};

struct FragmentSpread final : Selection {
  FragmentSpread() : Selection(SelectionKind::kFragmentSpread) {}
  std::string name;
  Position name_position;
  // Bound by the validator: the fragment spread (the last definition of that
  // name) and the composite type the spread is selected on.
  const FragmentDefinition* definition = nullptr;
  const Definition* object_definition = nullptr;
};

struct InlineFragment final : Selection {
  InlineFragment() : Selection(SelectionKind::kInlineFragment) {}
  NameRef type_condition;  // name empty when none is written
  SelectionSet selection_set;
  // Bound by the validator: the composite type the fragment is selected on
  // (not its type condition).
  const Definition* object_definition = nullptr;
};

struct VariableDefinition {
  std::string variable;  // without "$"
  Type type;
  std::unique_ptr<Value> default_value;
  DirectiveList directives;
  Position position;       // of the "$"
  Position name_position;  // of the name after the "$"
  // Bound by the validator: the definition of the variable's named type, and
  // whether the operation (or a fragment it spreads) uses the variable.
  const Definition* definition = nullptr;
  bool used = false;

  std::unique_ptr<VariableDefinition> Clone() const;
};
using VariableDefinitionList = std::vector<std::unique_ptr<VariableDefinition>>;

struct OperationDefinition {
  OperationType operation = OperationType::kQuery;
  std::string name;  // empty for an anonymous operation
  VariableDefinitionList variable_definitions;
  DirectiveList directives;
  SelectionSet selection_set;
  Position position;  // of the keyword, or of the "{" of a query shorthand
  Position name_position;

  const VariableDefinition* FindVariable(std::string_view name) const;
  std::unique_ptr<OperationDefinition> Clone() const;
};

struct FragmentDefinition {
  std::string name;
  NameRef type_condition;
  DirectiveList directives;
  SelectionSet selection_set;
  Position position;
  Position name_position;
  // Bound by the validator: the type condition's definition.
  const Definition* definition = nullptr;

  std::unique_ptr<FragmentDefinition> Clone() const;
};

// ---- documents ------------------------------------------------------------------

// Operations and fragments.
struct QueryDocument {
  std::vector<std::unique_ptr<OperationDefinition>> operations;
  std::vector<std::unique_ptr<FragmentDefinition>> fragments;

  // By name; the empty name finds the anonymous operation.
  const OperationDefinition* FindOperation(std::string_view name) const;
  const FragmentDefinition* FindFragment(std::string_view name) const;
  QueryDocument Clone() const;
};

// Type-system definitions and extensions, each kind in written order.
struct SchemaDocument {
  std::vector<std::unique_ptr<SchemaDefinition>> schema;
  std::vector<std::unique_ptr<SchemaDefinition>> schema_extensions;
  std::vector<std::unique_ptr<DirectiveDefinition>> directives;
  std::vector<std::unique_ptr<Definition>> definitions;
  std::vector<std::unique_ptr<Definition>> extensions;

  SchemaDocument Clone() const;
};

// Any document: both parts, plus the order in which the definitions were
// written (for printing and for rules that report in document order).
struct Document {
  enum class EntryKind : uint8_t {
    kOperation,
    kFragment,
    kSchema,
    kSchemaExtension,
    kDirective,
    kDefinition,
    kExtension,
  };
  // A definition: its kind, its index in the list of that kind, and where
  // its text begins (at the description, when it has one).
  struct Entry {
    EntryKind kind;
    size_t index;
    Position position;
  };

  QueryDocument executable;
  SchemaDocument type_system;
  // Set by the parser; code that edits the two parts keeps it in step.
  std::vector<Entry> order;

  Document Clone() const;
};

// Appends what an extension adds (directives, interfaces, fields, enum values,
// union members) to `base`, taking the nodes out of `ext`.
void MergeExtension(Definition& base, Definition&& ext);

}  // namespace graphql
