// The engine schema and the SDL texts of the tree.

#include <utility>

#include "core/schema/directive/directive.h"
#include "core/schema/tree/tree.h"
#include "lib/base/exit.h"

namespace tessaro::tree {

namespace {

// Two spaces unless the caller says otherwise.
graphql::SDLOptions Options(const std::vector<graphql::SDLOption>& options) {
  // The default goes in first so that an indent among the caller's options, applied later,
  // replaces it.
  std::vector<graphql::SDLOption> all{graphql::WithIndent("  ")};
  all.insert(all.end(), options.begin(), options.end());
  return graphql::MakeSDLOptions(all);
}

}  // namespace

// Merges a document into a schema and consumes it: definitions are moved in, so callers that need
// the document afterwards pass a clone. A clash of names or kinds ends the process, because it
// means the tree was built wrongly and not that the user's input is bad.
void IncludeSchema(graphql::Schema& schema, graphql::SchemaDocument doc) {
  for (auto& def : doc.definitions) {
    // Copied because `def` is already moved from when the message needs the name.
    std::string name = def->name;
    if (!schema.AddType(std::move(def))) base::BrokenInvariant("cannot define type %s twice", name);
  }
  // Extensions come second so that they can extend a type defined by the same document.
  for (auto& ext : doc.extensions) {
    graphql::Definition* base = schema.FindType(ext->name);
    if (base == nullptr) {
      // An extension without a base creates an empty type of its own kind at its own position, and
      // the merge below then fills it.
      auto def = std::make_unique<graphql::Definition>();
      def->kind = ext->kind;
      def->name = ext->name;
      def->position = ext->position;
      def->name_position = ext->name_position;
      // The raw pointer is taken before ownership passes to the schema, and is what the kind check
      // and the merge use.
      base = def.get();
      schema.AddType(std::move(def));
    }
    if (base->kind != ext->kind) {
      base::BrokenInvariant("cannot extend type %s because the base type is a %s, not %s", ext->name,
                            graphql::KindName(base->kind), graphql::KindName(ext->kind));
    }
    graphql::MergeExtension(*base, std::move(*ext));
  }
}

// Builds the schema in a local copy and publishes it only when complete, so the author schema
// stays as written. Both documents are cloned because the tree's records keep pointing into them.
void Tree::BuildEngineSchema() {
  // Clone points the copy's roots at the copy's own types.
  std::unique_ptr<graphql::Schema> copy = author_->Clone();
  IncludeSchema(*copy, implicit_.Clone());
  IncludeSchema(*copy, generated_.Clone());
  // Indexed after both merges so that the index covers the types they add.
  copy->IndexPossibleTypes();
  engine_ = std::move(copy);
}

// Prints the user's schema with directives rebuilt from each record's `DMap`, so values resolved
// after parsing show up in the text. All edits go to a copy; the first directive that cannot be
// converted, or field or argument that cannot be found, returns an error naming its place.
base::Result<std::string> Tree::NormalizedSchema(const std::vector<graphql::SDLOption>& options) const {
  graphql::SDLOptions opts = Options(options);
  std::unique_ptr<graphql::Schema> copy = author_->Clone();
  IncludeSchema(*copy, implicit_.Clone());
  for (const auto& [name, o] : DObjects) {
    graphql::Definition* type = copy->FindType(name);
    // An object record without a type in this copy has nothing to print.
    if (type == nullptr) continue;
    auto list = directive::ToDirectiveList(o->DMap, graphql::DirectiveLocation::kObject);
    if (!list.ok()) return base::Errorf("on %s: %v", name, list.error());
    type->directives = std::move(list).value();
    for (const auto& [field_name, f] : o->DFields) {
      // The generated document is not merged here, so looking up one of its fields would fail
      // below and turn into an error.
      if (f->GeneratedField || f->IsBuiltin()) continue;
      graphql::FieldDefinition* cf = type->FindField(field_name);
      if (cf == nullptr) return base::Errorf("on %s.%s: cannot find field in type", name, field_name);
      auto fl = directive::ToDirectiveList(f->DMap, graphql::DirectiveLocation::kFieldDefinition);
      if (!fl.ok()) return base::Errorf("on %s.%s: %v", name, field_name, fl.error());
      cf->directives = std::move(fl).value();
      for (const auto& [arg_name, a] : f->DArgs) {
        auto it = std::find_if(cf->arguments.begin(), cf->arguments.end(),
                               [&arg_name = arg_name](const auto& arg) { return arg->name == arg_name; });
        if (it == cf->arguments.end()) {
          return base::Errorf("on %s.%s(%s): cannot find argument in field", name, field_name, arg_name);
        }
        auto al = directive::ToDirectiveList(a->DMap, graphql::DirectiveLocation::kArgumentDefinition);
        if (!al.ok()) return base::Errorf("on %s.%s(%s): %v", name, field_name, arg_name, al.error());
        (*it)->directives = std::move(al).value();
      }
    }
    // The record ranks the fields, since the facts about keys and references are on its own fields
    // and not on the copied definitions.
    o->SortFields(type->fields);
  }
  std::string text = graphql::FormatSchema(*copy, opts);
  // The root types come from the prelude, which the printer leaves out: the
  // fields the user's sources add to them print as extensions.
  for (std::string_view root : {"Query", "Mutation", "Subscription"}) {
    const graphql::Definition* type = copy->FindType(root);
    if (type == nullptr) continue;
    auto ext = std::make_unique<graphql::Definition>();
    ext->kind = graphql::DefinitionKind::kObject;
    ext->name = std::string(root);
    for (const auto& f : type->fields) {
      // Drops introspection names and whatever the prelude declared, leaving the user's fields.
      // They are cloned from the edited copy and so carry the rebuilt directives.
      if (f->name.starts_with("__") || f->position.IsBuiltIn()) continue;
      ext->fields.push_back(f->Clone());
    }
    // An extension without fields would otherwise print as an empty entry.
    if (ext->fields.empty()) continue;
    graphql::SchemaDocument doc;
    doc.extensions.push_back(std::move(ext));
    text += graphql::FormatSchemaDocument(doc, opts);
  }
  return text;
}

// Returns the implicit and generated parts as separate SDL texts by key. Generated extensions are
// split by the type they extend: `Query`, `Mutation`, and the rest under `relation`.
std::map<std::string, std::string> Tree::Extensions(const std::vector<graphql::SDLOption>& options) const {
  graphql::SDLOptions opts = Options(options);
  // Sorted copies: the tree's own documents stay as built, so the tree can be
  // read from many threads.
  auto sorted = [this](const std::vector<std::unique_ptr<graphql::Definition>>& defs) {
    std::vector<std::unique_ptr<graphql::Definition>> copies;
    copies.reserve(defs.size());
    for (const auto& d : defs) copies.push_back(d->Clone());
    SortDefinitions(copies);
    return copies;
  };

  graphql::SchemaDocument implicit, input, relation, query, mutation;
  implicit.extensions = sorted(implicit_.extensions);
  input.definitions = sorted(generated_.definitions);
  // The loop runs over fresh sorted copies, so moving them out leaves the tree intact, and each of
  // the three documents receives its extensions already in order.
  for (auto& ext : sorted(generated_.extensions)) {
    graphql::SchemaDocument& doc = ext->name == "Query" ? query : ext->name == "Mutation" ? mutation : relation;
    doc.extensions.push_back(std::move(ext));
  }
  std::map<std::string, std::string> out;
  auto add = [&](std::string key, const graphql::SchemaDocument& doc) {
    // Documents with no content get no entry, so a caller has to expect missing keys.
    if (doc.definitions.empty() && doc.extensions.empty()) return;
    out.emplace(std::move(key), graphql::FormatSchemaDocument(doc, opts));
  };
  add("implicit", implicit);
  add("input", input);
  add("relation", relation);
  add("query", query);
  add("mutation", mutation);
  return out;
}

}  // namespace tessaro::tree
