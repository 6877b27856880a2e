/*
 * Turns a loaded GraphQL schema into records that can be looked up by name. BuildTree walks the
 * definitions and the register methods file them in the tree's maps, going down from an object to
 * its fields and from a field to its arguments. The records hold raw pointers into the schema's
 * nodes, so the tree takes over the schema before the first record is made. Directives are
 * resolved only after that walk. Mistakes in the user's schema go to the reporter and the walk
 * goes on, while a name filed twice counts as a broken invariant.
 */
#include "core/schema/tree/tree.h"

#include <cctype>
#include <utility>

#include "core/schema/model/scalar/scalar.h"
#include "core/schema/tree/internal/internal.h"
#include "lib/base/exit.h"
#include "lib/base/strcase.h"

namespace tessaro::tree {

namespace internal {

// An invalid position gives At(nullptr), so callers pass a definition's position without testing
// it first.
ev::ErrorOption AtPosition(const graphql::Position& pos) {
  if (!pos.IsValid()) return ev::At(nullptr);
  ev::Position p{pos.line, pos.column, pos.SourceName()};
  return ev::At(&p);
}

}  // namespace internal

using internal::AtPosition;

// ---- records ----

bool Field::IsBuiltin() const { return Name().starts_with("__") || Position().IsBuiltIn(); }

Argument* Field::RegisterArgument(graphql::ArgumentDefinition* def) {
  // The empty slot is claimed first, so a duplicate shows up in `added` before a record is built;
  // the same pattern serves fields, objects and input types.
  auto [it, added] = DArgs.try_emplace(def->name, nullptr);
  if (!added) base::BrokenInvariant("cannot register `%s.%s[%s]` twice", object->Name(), Name(), def->name);
  it->second = std::make_unique<Argument>(this, def);
  return it->second.get();
}

// Gives null for an unknown name. The map keeps ownership of the result, and its std::less<>
// comparator lets a string_view be looked up without building a std::string.
Field* Object::FindField(std::string_view name) const {
  auto it = DFields.find(name);
  return it == DFields.end() ? nullptr : it->second.get();
}

Field* Object::registerField(graphql::FieldDefinition* def) {
  auto [it, added] = DFields.try_emplace(def->name, nullptr);
  if (!added) base::BrokenInvariant("cannot register `%s.%s` twice", Name(), def->name);
  it->second = std::make_unique<Field>(this, def);
  Field* f = it->second.get();
  // Arguments come last because each one keeps a pointer to its field, which must already sit at
  // its final heap address.
  for (auto& arg : def->arguments) f->RegisterArgument(arg.get());
  return f;
}

Tree::Tree(std::shared_ptr<const engineenv::Env> env, std::unique_ptr<graphql::Schema> schema)
    : Env(std::move(env)), author_(std::move(schema)) {}

Object* Tree::FindObject(std::string_view name) const {
  auto it = DObjects.find(name);
  return it == DObjects.end() ? nullptr : it->second.get();
}

Input* Tree::FindInput(std::string_view name) const {
  auto it = DInputs.find(name);
  return it == DInputs.end() ? nullptr : it->second.get();
}

Object* Tree::registerObject(graphql::Definition* def) {
  auto [it, added] = DObjects.try_emplace(def->name, nullptr);
  if (!added) base::BrokenInvariant("cannot register `%s` twice", def->name);
  it->second = std::make_unique<Object>(this, def);
  Object* o = it->second.get();
  for (auto& f : def->fields) o->registerField(f.get());
  return o;
}

Input* Tree::registerInput(graphql::Definition* def) {
  auto [it, added] = DInputs.try_emplace(def->name, nullptr);
  if (!added) base::BrokenInvariant("cannot register input `%s` twice", def->name);
  it->second = std::make_unique<Input>(this, def);
  Input* in = it->second.get();
  for (auto& f : def->fields) {
    // Input fields are stored by value, unlike object fields, so a single try_emplace both files
    // the field and detects a duplicate.
    if (!in->DFields.try_emplace(f->name, InputField{in, f.get()}).second) {
      base::BrokenInvariant("cannot register input field `%s.%s` twice", def->name, f->name);
    }
  }
  return in;
}

void Tree::registerEnum(const ev::Reporter& r, const graphql::Definition& def) {
  ev::Reporter scope = ev::Then(r, {ev::On({.Object = def.name}), AtPosition(def.position)});
  // An underscore hides the naming lint, so one name never gets both reports. Neither report stops
  // the enum from being parsed and filed below.
  if (def.name.find('_') != std::string::npos) {
    scope({ev::Message("Enum name must not contain '_', we recommend PascalCase")});
  } else if (Has("linter_naming_convention")) {
    std::string want = base::ToCamelCase(def.name);
    if (want != def.name) {
      scope({ev::Message("Enum name should be in PascalCase"),
             ev::Level(ev::WarningLevel::LOG_ONLY, ev::ErrorTag::NAMING_LINTER),
             ev::Workarounds({{base::Sprintf("Rename to %q", want), "Enum name should be in PascalCase", want}})});
    }
  }
  std::optional<ev::Position> pos;
  if (def.position.IsValid()) pos = ev::Position{def.position.line, def.position.column, def.position.SourceName()};
  EnumPtr e = userenum::Definition::Make(def.name, userenum::ParseValues(scope, def), std::move(pos));
  if (!DEnums.try_emplace(def.name, std::move(e)).second) base::BrokenInvariant("cannot register `%s` twice", def.name);
}

// An empty error means the name is free. Only filed types count: scalars and built-in enums are in
// none of these maps, so their names pass.
base::Error Tree::TypeNameAvailable(std::string_view name) const {
  if (DInputs.contains(name)) return base::Errorf("%s conflicts with an existing input type", name);
  if (DObjects.contains(name)) return base::Errorf("%s conflicts with an existing object type", name);
  if (DEnums.contains(name)) return base::Errorf("%s conflicts with an existing enum type", name);
  return base::Error();
}

namespace {

// "input_object", "interface", "union".
std::string LowerKind(graphql::DefinitionKind kind) {
  std::string out(graphql::KindName(kind));
  // std::tolower is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

std::unique_ptr<Tree> BuildTree(const ev::Reporter& r, std::unique_ptr<graphql::Schema> schema,
                                std::shared_ptr<const engineenv::Env> env) {
  // The constructor is private and open to this function as a friend, which std::make_unique is
  // not.
  std::unique_ptr<Tree> t(new Tree(std::move(env), std::move(schema)));
  // The schema keeps its types in the order they were added; walk them by
  // name so that reports come in the same order on every run.
  std::map<std::string_view, graphql::Definition*> types;
  // The keys are views of the definitions' own names; they stay valid because the tree now owns
  // the schema.
  for (const auto& def : t->author_->types()) types.emplace(def->name, def.get());
  for (auto [name, def] : types) {
    // GraphQL reserves the "__" prefix for introspection, so those types get no record.
    if (name.starts_with("__")) continue;
    switch (def->kind) {
      case graphql::DefinitionKind::kEnum:
        if (!def->built_in) t->registerEnum(r, *def);
        break;
      case graphql::DefinitionKind::kObject:
        t->registerObject(def);
        break;
      case graphql::DefinitionKind::kScalar:
        // Scalars are only checked against the two known sets; they get no record either way.
        if (!scalar::ColumnScalars().contains(name) && !scalar::AuxiliaryScalarNames().contains(name)) {
          r({ev::Message("Does not support customized scalar type: %s", name), AtPosition(def->position)});
        }
        break;
      case graphql::DefinitionKind::kInputObject:
        // A user's input type is filed as well as reported, whereas the kinds in the default
        // branch are only reported.
        t->registerInput(def);
        if (!def->built_in) {
          r({ev::Message("Unsupported GQL type kind %s: %s", LowerKind(def->kind), name), AtPosition(def->position)});
        }
        break;
      default:
        r({ev::Message("Unsupported GQL type kind %s: %s", LowerKind(def->kind), name), AtPosition(def->position)});
        break;
    }
  }
  // Has to follow the loop, so that all objects and input types are filed whatever their
  // alphabetical order. On failure the tree is destroyed together with the schema it took over.
  if (base::Error err = t->resolveAllDirectives(r)) {
    ev::Error(r, err);
    return nullptr;
  }
  return t;
}

}  // namespace tessaro::tree
