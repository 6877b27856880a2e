// Fields and types the author did not write: implicit fields, labelled
// generated fields and the generated input types. Their definitions live in
// the tree's `implicit` and `generated` documents, never in the author schema.

#include <utility>

#include "core/schema/directive/directive.h"
#include "core/schema/tree/tree.h"
#include "lib/base/exit.h"

namespace tessaro::tree {

// Returns the one extension that gathers this object's added fields in `doc`, creating it on first
// use. `ext` refers to the caller's member, implicit_ or generated_, so later calls find the same
// extension, and an object without added fields gets none. The document owns the definition while
// `ext` keeps a plain pointer to it.
graphql::Definition* Object::extensionIn(graphql::SchemaDocument& doc, graphql::Definition*& ext) {
  if (ext == nullptr) {
    auto def = std::make_unique<graphql::Definition>();
    def->kind = definition->kind;
    def->name = definition->name;
    // Generated definitions keep the position of what they come from, so
    // that tools sort them with the author's object, not with the built-ins.
    def->position = definition->position;
    def->name_position = definition->name_position;
    ext = def.get();
    doc.extensions.push_back(std::move(def));
  }
  return ext;
}

// Here the directive map comes first and the directive list is derived from it, the reverse of
// what parseDMap does for written fields. The name is checked before anything changes, so a clash
// leaves the tree and its document as they were.
base::Error Object::AddImplicitField(std::unique_ptr<graphql::FieldDefinition> def, const dmap::DMap& dm) {
  if (FindField(def->name) != nullptr) {
    return base::Errorf("field `%s.%s` already exists, cannot add an implicit field", Name(), def->name);
  }
  graphql::Definition* ext = extensionIn(tree->implicit_, implicit_);
  // Taken before the move, after which `def` is null. The extension owns the field, and the tree
  // registers it by this pointer.
  graphql::FieldDefinition* fd = def.get();
  ext->fields.push_back(std::move(def));
  Field* f = registerField(fd);
  for (const auto& [name, entry] : dm.Entries()) f->DMap.Set(name, entry);
  auto list = directive::ToDirectiveList(dm, graphql::DirectiveLocation::kFieldDefinition);
  if (!list.ok()) {
    return base::Errorf("cannot convert dmap of implicit field %s.%s to directive list: %v", Name(), fd->name,
                        list.error());
  }
  fd->directives = std::move(list).value();
  return base::Error();
}

// A name clash is reported and the field skipped, so the caller can go on with others. The new
// definition has no directives yet; expandGeneratedFields fills them in from the field's DMap.
void Object::GenerateField(const ev::Reporter& r, label::GeneratedFieldPtr label, const graphql::Position& pos) {
  // A copy, because `label` is moved into the field at the end.
  std::string name = label->GenFieldContext().Name;
  ev::Reporter scope = ev::Then(r, {ev::On({.Field = name})});
  if (FindField(name) != nullptr) {
    scope({ev::Message("Cannot generate query field because it's already defined. Consider renaming it?")});
    return;
  }
  auto def = std::make_unique<graphql::FieldDefinition>();
  def->name = std::move(name);
  def->position = pos;
  graphql::Definition* ext = extensionIn(tree->generated_, generated_);
  graphql::FieldDefinition* fd = def.get();
  ext->fields.push_back(std::move(def));
  registerField(fd)->SetGenerated(std::move(label));
}

void Tree::expandGeneratedFields(const ev::Reporter& r, GeneratedLabelExpander& expander, Object& o) {
  for (auto& [name, f] : o.DFields) {
    if (!f->GeneratedField) continue;
    // The expander runs before the conversion, so entries it puts into the DMap reach the
    // directive list.
    expander.ExpandGeneratedField(r, *f);
    auto list = directive::ToDirectiveList(f->DMap, graphql::DirectiveLocation::kFieldDefinition);
    if (!list.ok()) {
      r({ev::Message("cannot convert dmap of generated field %s.%s to directive list: %v", o.Name(), name,
                     list.error())});
      // One field that cannot be converted does not keep the rest from being expanded.
      continue;
    }
    f->definition->directives = std::move(list).value();
  }
}

namespace {

// The definition as SDL, for the message of a broken invariant.
std::string Dump(const graphql::Definition& def) {
  // Print takes a whole document, so a clone is wrapped in one and `def` stays untouched.
  graphql::SchemaDocument doc;
  doc.definitions.push_back(def.Clone());
  return graphql::Print(doc);
}

}  // namespace

// Scalars and input objects are both stored in generated_, but only input objects are registered
// as inputs of the tree. Another kind means the expander broke its contract.
void Tree::expandGeneratedInputsPerTable(const ev::Reporter& r, GeneratedLabelExpander& expander, Object& o) {
  for (auto& [suffix, def] : expander.ExpandGeneratedInputPerTable(r, o.Name())) {
    switch (def->kind) {
      case graphql::DefinitionKind::kScalar:
        break;
      case graphql::DefinitionKind::kInputObject:
        // Must come before the move below, which empties `def`.
        registerInput(def.get());
        break;
      default:
        base::BrokenInvariant("expandGeneratedInputsPerTable(%s)[%s] has unexpected def.Kind: %s %#v", o.Name(), suffix,
                              graphql::KindName(def->kind), Dump(*def));
    }
    generated_.definitions.push_back(std::move(def));
  }
}

void Tree::expandGeneratedInputsPerEnums(const ev::Reporter& r, GeneratedLabelExpander& expander,
                                         const userenum::Definition& e) {
  for (auto& [suffix, def] : expander.ExpandGeneratedInputPerEnum(r, e)) {
    // Stricter than the per-table version: an enum may yield input objects only, so a scalar is
    // refused here.
    if (def->kind != graphql::DefinitionKind::kInputObject) {
      base::BrokenInvariant("expandGeneratedInputsPerEnums(%s)[%s] has unexpected def.Kind: %s %#v", e.Name(), suffix,
                            graphql::KindName(def->kind), Dump(*def));
    }
    registerInput(def.get());
    generated_.definitions.push_back(std::move(def));
  }
}

// Each object has its fields expanded before its input types, and the enums follow once all
// objects are done. Problems go to `r` and nothing is returned, so one bad field does not stop the
// pass.
void Tree::ExpandGeneratedLabels(const ev::Reporter& r, GeneratedLabelExpander& expander) {
  for (auto& [name, o] : DObjects) {
    expandGeneratedFields(r, expander, *o);
    expandGeneratedInputsPerTable(r, expander, *o);
  }
  for (auto& [name, e] : DEnums) expandGeneratedInputsPerEnums(r, expander, *e);
}

}  // namespace tessaro::tree
