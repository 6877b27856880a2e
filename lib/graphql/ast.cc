/*
 * Supplies the behaviour behind the plain syntax-tree structs: enum spellings, type references,
 * value construction, name lookups, deep copies and the merging of type extensions. Copying works
 * top down: a document clones its lists of definitions, and each definition clones its arguments,
 * directives, values and selections through the small helper templates. Owned children are
 * duplicated, while binding pointers are carried over unchanged, so a clone may still refer to
 * nodes of the tree it came from. Lookups scan linearly and return non-owning pointers into the
 * searched tree. Text forms of types and values are delegated to the printer.
 */
#include "lib/graphql/ast.h"

#include <array>
#include <utility>

#include "lib/graphql/printer.h"

namespace graphql {

namespace {

// Indexed by the numeric value of DirectiveLocation, so the order must match the enum exactly:
// entry 11 is "FIELD_DEFINITION" because kFieldDefinition is 11. A new location needs an
// enumerator, a name at the same index and a larger array size; a missing name would compile and
// leave an empty string at the end.
constexpr std::array<std::string_view, 20> kLocationNames = {
    "QUERY",
    "MUTATION",
    "SUBSCRIPTION",
    "FIELD",
    "FRAGMENT_DEFINITION",
    "FRAGMENT_SPREAD",
    "INLINE_FRAGMENT",
    "VARIABLE_DEFINITION",
    "SCHEMA",
    "SCALAR",
    "OBJECT",
    "FIELD_DEFINITION",
    "ARGUMENT_DEFINITION",
    "INTERFACE",
    "UNION",
    "ENUM",
    "ENUM_VALUE",
    "INPUT_OBJECT",
    "INPUT_FIELD_DEFINITION",
    "DIRECTIVE_DEFINITION",
};

// For lists of owned nodes. Every pointer must be non-null, since each is dereferenced; order and
// count are kept, which Document::Clone relies on for its indexes.
template <class T>
std::vector<std::unique_ptr<T>> CloneAll(const std::vector<std::unique_ptr<T>>& in) {
  std::vector<std::unique_ptr<T>> out;
  out.reserve(in.size());
  for (const auto& x : in) out.push_back(x->Clone());
  return out;
}

// For lists whose elements are stored by value, such as Directive, Argument and ChildValue. They
// hold owning pointers directly or through their members, so the vector cannot simply be copied.
template <class T>
std::vector<T> CloneValues(const std::vector<T>& in) {
  std::vector<T> out;
  out.reserve(in.size());
  for (const auto& x : in) out.push_back(x.Clone());
  return out;
}

// For optional children, such as a default value: an absent one stays absent in the copy.
template <class T>
std::unique_ptr<T> CloneOrNull(const std::unique_ptr<T>& p) {
  return p ? p->Clone() : nullptr;
}

// Selection::Clone picks the concrete node type, so a mixed list of fields, spreads and inline
// fragments keeps its types. Nested selection sets come back here recursively.
SelectionSet CloneSelections(const SelectionSet& in) {
  SelectionSet out;
  out.reserve(in.size());
  for (const auto& s : in) out.push_back(s->Clone());
  return out;
}

// Exact, case-sensitive match; with duplicate names the first one wins. The constness of the
// vector does not extend to the nodes behind its unique_ptrs, so one helper serves both the const
// and the mutable lookups. The list keeps ownership of the result.
template <class T>
auto FindByName(const std::vector<std::unique_ptr<T>>& list, std::string_view name) -> T* {
  for (const auto& x : list) {
    if (x->name == name) return x.get();
  }
  return nullptr;
}

}  // namespace

std::string_view OperationTypeName(OperationType op) {
  switch (op) {
    case OperationType::kQuery:
      return "query";
    case OperationType::kMutation:
      return "mutation";
    case OperationType::kSubscription:
      return "subscription";
  }
  // Reached only when op holds a number outside the enumerators. The switch has no default label,
  // so compilers can warn when a new enumerator is not handled.
  return "query";
}

std::string_view KindName(DefinitionKind kind) {
  switch (kind) {
    case DefinitionKind::kScalar:
      return "SCALAR";
    case DefinitionKind::kObject:
      return "OBJECT";
    case DefinitionKind::kInterface:
      return "INTERFACE";
    case DefinitionKind::kUnion:
      return "UNION";
    case DefinitionKind::kEnum:
      return "ENUM";
    case DefinitionKind::kInputObject:
      return "INPUT_OBJECT";
  }
  return "OBJECT";
}

// Differs from KindName in more than case: kInputObject gives "input object" with a space here,
// but "INPUT_OBJECT" there.
std::string_view KindWord(DefinitionKind kind) {
  switch (kind) {
    case DefinitionKind::kScalar:
      return "scalar";
    case DefinitionKind::kObject:
      return "object";
    case DefinitionKind::kInterface:
      return "interface";
    case DefinitionKind::kUnion:
      return "union";
    case DefinitionKind::kEnum:
      return "enum";
    case DefinitionKind::kInputObject:
      return "input object";
  }
  return "object";
}

DirectiveLocation DefinitionLocation(DefinitionKind kind) {
  switch (kind) {
    case DefinitionKind::kScalar:
      return DirectiveLocation::kScalar;
    case DefinitionKind::kObject:
      return DirectiveLocation::kObject;
    case DefinitionKind::kInterface:
      return DirectiveLocation::kInterface;
    case DefinitionKind::kUnion:
      return DirectiveLocation::kUnion;
    case DefinitionKind::kEnum:
      return DirectiveLocation::kEnum;
    case DefinitionKind::kInputObject:
      return DirectiveLocation::kInputObject;
  }
  return DirectiveLocation::kObject;
}

// The index is not checked, so loc must be one of the declared enumerators.
std::string_view LocationName(DirectiveLocation loc) { return kLocationNames[static_cast<size_t>(loc)]; }

// The reverse of LocationName: the index of the matching name is the enumerator's value, so
// "FIELD" at index 3 becomes kField. Matching is case-sensitive, and "field" gives nullopt.
std::optional<DirectiveLocation> ParseDirectiveLocation(std::string_view name) {
  for (size_t i = 0; i < kLocationNames.size(); ++i) {
    if (kLocationNames[i] == name) return static_cast<DirectiveLocation>(i);
  }
  return std::nullopt;
}

// ---- Type ----

Type::Type(const Type& other)
    : named(other.named),
      elem(other.elem ? std::make_unique<Type>(*other.elem) : nullptr),
      non_null(other.non_null),
      position(other.position) {}

Type& Type::operator=(const Type& other) {
  if (this != &other) {
    // The full copy is made before anything in this object is replaced. That keeps t = *t.elem
    // correct, where the source is owned by the target and would be destroyed along with the old
    // element. The move then goes to the defaulted move assignment, not back into this operator.
    Type copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Type Type::Named(std::string name, bool non_null) {
  Type t;
  t.named = std::move(name);
  t.non_null = non_null;
  return t;
}

// The element is moved to the heap, and non_null applies to the list itself, not to the element.
// ListOf(Named("Int", true)) is therefore [Int!], and ListOf(Named("Int"), true) is [Int]!.
Type Type::ListOf(Type elem, bool non_null) {
  Type t;
  t.elem = std::make_unique<Type>(std::move(elem));
  t.non_null = non_null;
  return t;
}

// Follows elem to the end of the chain, so [[Int!]]! takes two steps to reach "Int". An empty Type
// yields an empty string. The reference points into this type and must not outlive it.
const std::string& Type::Name() const {
  const Type* t = this;
  while (t->elem) t = t->elem.get();
  return t->named;
}

std::string Type::String() const {
  std::string out;
  AppendType(out, *this);
  return out;
}

bool operator==(const Type& a, const Type& b) {
  if (a.non_null != b.non_null || a.named != b.named) return false;
  // When either side has no element, the two are equal only if both have none. Otherwise the
  // comparison moves one list level down: [Int!] and [Int] agree at the outer level and differ in
  // non_null at the inner one.
  if (!a.elem || !b.elem) return !a.elem && !b.elem;
  return *a.elem == *b.elem;
}

// ---- values ----

std::string_view ValueKindName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kVariable:
      return "Variable";
    case ValueKind::kInt:
      return "Int";
    case ValueKind::kFloat:
      return "Float";
    case ValueKind::kString:
      return "String";
    case ValueKind::kBlockString:
      return "BlockString";
    case ValueKind::kBoolean:
      return "Boolean";
    case ValueKind::kNull:
      return "Null";
    case ValueKind::kEnum:
      return "Enum";
    case ValueKind::kList:
      return "List";
    case ValueKind::kObject:
      return "Object";
  }
  return "Null";
}

ChildValue ChildValue::Clone() const { return ChildValue{name, CloneOrNull(value), position}; }

namespace {
// Shared by the factories below. Position, children and bindings keep their default values, so a
// value built by code is unbound until a later stage sets them.
std::unique_ptr<Value> MakeValue(ValueKind kind, std::string raw) {
  auto v = std::make_unique<Value>();
  v->kind = kind;
  v->raw = std::move(raw);
  return v;
}
}  // namespace

std::unique_ptr<Value> Value::NewNull() { return MakeValue(ValueKind::kNull, "null"); }
std::unique_ptr<Value> Value::NewVariable(std::string name) { return MakeValue(ValueKind::kVariable, std::move(name)); }
std::unique_ptr<Value> Value::NewInt(int64_t v) { return MakeValue(ValueKind::kInt, std::to_string(v)); }
// The kind is stored as passed, so the caller has to choose kInt or kFloat to suit the text.
std::unique_ptr<Value> Value::NewNumber(ValueKind kind, std::string text) { return MakeValue(kind, std::move(text)); }
std::unique_ptr<Value> Value::NewString(std::string text) { return MakeValue(ValueKind::kString, std::move(text)); }
std::unique_ptr<Value> Value::NewBoolean(bool v) { return MakeValue(ValueKind::kBoolean, v ? "true" : "false"); }
std::unique_ptr<Value> Value::NewEnum(std::string name) { return MakeValue(ValueKind::kEnum, std::move(name)); }

// Takes ownership of the elements. Each child gets an empty name, which is what tells a list
// element from an object field.
std::unique_ptr<Value> Value::NewList(std::vector<std::unique_ptr<Value>> elements) {
  auto v = MakeValue(ValueKind::kList, "");
  v->children.reserve(elements.size());
  for (auto& e : elements) v->children.push_back(ChildValue{"", std::move(e), {}});
  return v;
}

std::unique_ptr<Value> Value::NewObject(std::vector<std::pair<std::string, std::unique_ptr<Value>>> fields) {
  auto v = MakeValue(ValueKind::kObject, "");
  v->children.reserve(fields.size());
  for (auto& [name, value] : fields) v->children.push_back(ChildValue{std::move(name), std::move(value), {}});
  return v;
}

Value& Value::Append(std::unique_ptr<Value> element) {
  children.push_back(ChildValue{"", std::move(element), {}});
  return *this;
}

// Neither the kind of this value nor an existing field of the same name is checked. After a
// duplicate is added, Field still returns the earlier one.
Value& Value::AddField(std::string name, std::unique_ptr<Value> value) {
  children.push_back(ChildValue{std::move(name), std::move(value), {}});
  return *this;
}

const Value* Value::Field(std::string_view name) const {
  // Without this check, an empty name would match the unnamed elements of a list.
  if (kind != ValueKind::kObject) return nullptr;
  for (const auto& c : children) {
    if (c.name == name) return c.value.get();
  }
  return nullptr;
}

// Searches depth first and stops at the first variable. For [1, {a: $x}] it passes over 1, enters
// the object and returns true at $x. Children without a value are skipped.
bool Value::HasVariable() const {
  if (kind == ValueKind::kVariable) return true;
  for (const auto& c : children) {
    if (c.value && c.value->HasVariable()) return true;
  }
  return false;
}

std::string Value::String() const {
  std::string out;
  AppendCompactValue(out, *this);
  return out;
}

// Recurses through ChildValue::Clone, so the whole subtree is new. The three bindings are copied
// as pointers, so what they refer to must outlive the copy as well.
std::unique_ptr<Value> Value::Clone() const {
  auto v = std::make_unique<Value>();
  v->kind = kind;
  v->raw = raw;
  v->children = CloneValues(children);
  v->position = position;
  v->expected_type = expected_type;
  v->definition = definition;
  v->variable_definition = variable_definition;
  return v;
}

// ---- directives and arguments ----

Argument Argument::Clone() const { return Argument{name, CloneOrNull(value), position}; }

// The result points into the vector, so adding or removing arguments can invalidate it.
const Argument* FindArgument(const ArgumentList& args, std::string_view name) {
  for (const auto& a : args) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

// The qualification is needed because the member of the same name hides the free function.
const Argument* Directive::FindArgument(std::string_view n) const { return graphql::FindArgument(arguments, n); }

// A written null literal is a Value node, so it is returned and does not fall back to the default.
// The default is used only when the argument is absent or has no value node, and only once the
// directive is bound. The result is null when the definition has no such argument or that argument
// has no default.
const Value* Directive::ArgumentValue(std::string_view n) const {
  if (const Argument* a = FindArgument(n); a && a->value) return a->value.get();
  if (definition) {
    if (const ArgumentDefinition* def = definition->FindArgument(n)) return def->default_value.get();
  }
  return nullptr;
}

Directive Directive::Clone() const {
  Directive d;
  d.name = name;
  d.arguments = CloneValues(arguments);
  d.position = position;
  d.definition = definition;
  d.location = location;
  return d;
}

// A directive may be used several times in one list; callers that need every use must walk the
// list themselves.
const Directive* FindDirective(const DirectiveList& list, std::string_view name) {
  for (const auto& d : list) {
    if (d.name == name) return &d;
  }
  return nullptr;
}

// ---- type-system definitions ----

std::unique_ptr<ArgumentDefinition> ArgumentDefinition::Clone() const {
  auto a = std::make_unique<ArgumentDefinition>();
  a->description = description;
  a->description_style = description_style;
  a->name = name;
  // Type's copy constructor duplicates the element chain, so the clone shares no type nodes with
  // the source.
  a->type = type;
  a->default_value = CloneOrNull(default_value);
  a->directives = CloneValues(directives);
  a->position = position;
  return a;
}

const ArgumentDefinition* FindArgument(const ArgumentDefinitionList& args, std::string_view name) {
  return FindByName(args, name);
}

const ArgumentDefinition* FieldDefinition::FindArgument(std::string_view n) const { return FindByName(arguments, n); }

std::unique_ptr<FieldDefinition> FieldDefinition::Clone() const {
  auto f = std::make_unique<FieldDefinition>();
  f->description = description;
  f->description_style = description_style;
  f->name = name;
  f->arguments = CloneAll(arguments);
  f->type = type;
  f->default_value = CloneOrNull(default_value);
  f->directives = CloneValues(directives);
  f->position = position;
  return f;
}

std::unique_ptr<EnumValueDefinition> EnumValueDefinition::Clone() const {
  auto e = std::make_unique<EnumValueDefinition>();
  e->description = description;
  e->description_style = description_style;
  e->name = name;
  e->directives = CloneValues(directives);
  e->position = position;
  return e;
}

const FieldDefinition* Definition::FindField(std::string_view n) const { return FindByName(fields, n); }
// The mutable overload lets callers edit a field in place; the definition still owns it.
FieldDefinition* Definition::FindField(std::string_view n) { return FindByName(fields, n); }
const EnumValueDefinition* Definition::FindEnumValue(std::string_view n) const { return FindByName(enum_values, n); }

// Every member has to be listed by hand in these Clone methods. A member added to the struct but
// not here would silently take its default value in copies.
std::unique_ptr<Definition> Definition::Clone() const {
  auto d = std::make_unique<Definition>();
  d->kind = kind;
  d->description = description;
  d->description_style = description_style;
  d->name = name;
  d->interfaces = interfaces;
  d->directives = CloneValues(directives);
  d->fields = CloneAll(fields);
  d->enum_values = CloneAll(enum_values);
  d->types = types;
  d->position = position;
  d->name_position = name_position;
  d->built_in = built_in;
  return d;
}

const ArgumentDefinition* DirectiveDefinition::FindArgument(std::string_view n) const {
  return FindByName(arguments, n);
}

// With no locations listed, the answer is false for every location.
bool DirectiveDefinition::AllowsLocation(DirectiveLocation loc) const {
  for (DirectiveLocation l : locations) {
    if (l == loc) return true;
  }
  return false;
}

std::unique_ptr<DirectiveDefinition> DirectiveDefinition::Clone() const {
  auto d = std::make_unique<DirectiveDefinition>();
  d->description = description;
  d->description_style = description_style;
  d->name = name;
  d->arguments = CloneAll(arguments);
  d->locations = locations;
  d->repeatable = repeatable;
  d->position = position;
  d->name_position = name_position;
  d->built_in = built_in;
  return d;
}

std::unique_ptr<SchemaDefinition> SchemaDefinition::Clone() const {
  auto s = std::make_unique<SchemaDefinition>();
  s->description = description;
  s->description_style = description_style;
  s->directives = CloneValues(directives);
  s->operation_types = operation_types;
  s->position = position;
  return s;
}

// Appends after what base already has, without looking for duplicates: fields [a, b] extended by
// [c] become [a, b, c]. The name, kind and description of base stay as they are. Fields and enum
// values keep their addresses because only their owning pointers move, but growth can invalidate
// pointers to elements of base.directives. The two arguments must be different objects, as
// appending to a list while iterating over it would invalidate the iteration.
void MergeExtension(Definition& base, Definition&& ext) {
  for (auto& d : ext.directives) base.directives.push_back(std::move(d));
  for (auto& i : ext.interfaces) base.interfaces.push_back(std::move(i));
  for (auto& f : ext.fields) base.fields.push_back(std::move(f));
  for (auto& v : ext.enum_values) base.enum_values.push_back(std::move(v));
  for (auto& t : ext.types) base.types.push_back(std::move(t));
  // The moved-from elements are still in the lists, and those of fields and enum_values are now
  // null pointers. Clearing removes them, so that a later lookup or Clone on ext does not
  // dereference null.
  ext.directives.clear();
  ext.interfaces.clear();
  ext.fields.clear();
  ext.enum_values.clear();
  ext.types.clear();
}

// ---- executable definitions ----

Field* Selection::AsField() { return kind == SelectionKind::kField ? static_cast<Field*>(this) : nullptr; }
// These casts rely on the kind set by each concrete constructor, which is why no dynamic_cast is
// needed. Assigning another kind to an existing node would make the static_cast invalid.
const Field* Selection::AsField() const {
  return kind == SelectionKind::kField ? static_cast<const Field*>(this) : nullptr;
}
FragmentSpread* Selection::AsFragmentSpread() {
  return kind == SelectionKind::kFragmentSpread ? static_cast<FragmentSpread*>(this) : nullptr;
}
const FragmentSpread* Selection::AsFragmentSpread() const {
  return kind == SelectionKind::kFragmentSpread ? static_cast<const FragmentSpread*>(this) : nullptr;
}
InlineFragment* Selection::AsInlineFragment() {
  return kind == SelectionKind::kInlineFragment ? static_cast<InlineFragment*>(this) : nullptr;
}
const InlineFragment* Selection::AsInlineFragment() const {
  return kind == SelectionKind::kInlineFragment ? static_cast<const InlineFragment*>(this) : nullptr;
}

// Not virtual: it switches on kind and builds the matching concrete node, whose constructor sets
// kind again. A new selection kind needs a case here.
std::unique_ptr<Selection> Selection::Clone() const {
  switch (kind) {
    case SelectionKind::kField: {
      const Field& in = *AsField();
      auto f = std::make_unique<Field>();
      f->directives = CloneValues(in.directives);
      f->position = in.position;
      f->alias = in.alias;
      f->name = in.name;
      f->arguments = CloneValues(in.arguments);
      f->selection_set = CloneSelections(in.selection_set);
      f->selection_set_position = in.selection_set_position;
      // Bindings still name the definitions the source was validated against. After a clone is
      // edited, for instance renamed, they no longer follow from its text until they are set
      // again.
      f->definition = in.definition;
      f->object_definition = in.object_definition;
      return f;
    }
    case SelectionKind::kFragmentSpread: {
      const FragmentSpread& in = *AsFragmentSpread();
      auto s = std::make_unique<FragmentSpread>();
      s->directives = CloneValues(in.directives);
      s->position = in.position;
      s->name = in.name;
      s->name_position = in.name_position;
      // Still the fragment the source spread was bound to, even when the whole document is cloned;
      // it is not redirected to the cloned fragment.
      s->definition = in.definition;
      s->object_definition = in.object_definition;
      return s;
    }
    case SelectionKind::kInlineFragment: {
      const InlineFragment& in = *AsInlineFragment();
      auto s = std::make_unique<InlineFragment>();
      s->directives = CloneValues(in.directives);
      s->position = in.position;
      s->type_condition = in.type_condition;
      s->selection_set = CloneSelections(in.selection_set);
      s->object_definition = in.object_definition;
      return s;
    }
  }
  return nullptr;
}

std::unique_ptr<VariableDefinition> VariableDefinition::Clone() const {
  auto v = std::make_unique<VariableDefinition>();
  v->variable = variable;
  v->type = type;
  v->default_value = CloneOrNull(default_value);
  v->directives = CloneValues(directives);
  v->position = position;
  v->name_position = name_position;
  v->definition = definition;
  // Copied along with the binding, so a clone keeps the result of an earlier validation rather
  // than starting as unused.
  v->used = used;
  return v;
}

// Looks up by the name without "$". FindByName does not fit here because the member is called
// variable, not name.
const VariableDefinition* OperationDefinition::FindVariable(std::string_view n) const {
  for (const auto& v : variable_definitions) {
    if (v->variable == n) return v.get();
  }
  return nullptr;
}

std::unique_ptr<OperationDefinition> OperationDefinition::Clone() const {
  auto o = std::make_unique<OperationDefinition>();
  o->operation = operation;
  o->name = name;
  o->variable_definitions = CloneAll(variable_definitions);
  o->directives = CloneValues(directives);
  o->selection_set = CloneSelections(selection_set);
  o->position = position;
  o->name_position = name_position;
  return o;
}

std::unique_ptr<FragmentDefinition> FragmentDefinition::Clone() const {
  auto f = std::make_unique<FragmentDefinition>();
  f->name = name;
  f->type_condition = type_condition;
  f->directives = CloneValues(directives);
  f->selection_set = CloneSelections(selection_set);
  f->position = position;
  f->name_position = name_position;
  f->definition = definition;
  return f;
}

// ---- documents ----

const OperationDefinition* QueryDocument::FindOperation(std::string_view n) const { return FindByName(operations, n); }
const FragmentDefinition* QueryDocument::FindFragment(std::string_view n) const { return FindByName(fragments, n); }

// Operations and fragments are cloned independently, so spreads in the new operations keep
// pointing to fragments of the source document. That document must stay alive while those bindings
// are in use.
QueryDocument QueryDocument::Clone() const {
  QueryDocument d;
  d.operations = CloneAll(operations);
  d.fragments = CloneAll(fragments);
  return d;
}

SchemaDocument SchemaDocument::Clone() const {
  SchemaDocument d;
  d.schema = CloneAll(schema);
  d.schema_extensions = CloneAll(schema_extensions);
  d.directives = CloneAll(directives);
  d.definitions = CloneAll(definitions);
  d.extensions = CloneAll(extensions);
  return d;
}

// The order entries can be copied as they are because they hold a kind and an index, not a
// pointer. CloneAll preserves each list's order, so an entry for index 2 of the fragments finds
// the matching fragment in the copy.
Document Document::Clone() const { return Document{executable.Clone(), type_system.Clone(), order}; }

}  // namespace graphql
