// The model record, the phases of Normalize, root operation types and the
// helpers shared by the phases.

#include "core/schema/model/model.h"

#include <algorithm>
#include <set>
#include <utility>

#include "absl/strings/str_join.h"
#include "core/schema/model/internal/internal.h"
#include "core/schema/model/search.h"
#include "lib/graphql/error.h"

namespace tessaro::model {

namespace internal {

ev::ErrorOption AtPosition(const graphql::Position& pos) {
  if (!pos.IsValid()) return ev::At(nullptr);
  ev::Position p{pos.line, pos.column, pos.SourceName()};
  return ev::At(&p);
}

}  // namespace internal

using internal::AtPosition;

namespace {

// Prelude types that are never objects of the model.
bool IsInternalType(std::string_view name) {
  // trackAll compares a type with the schema's root operation types before it asks this, so the
  // name Mutation gets here only when it is not the mutation root, and is then left out of
  // MObjects.
  static const std::set<std::string_view> kNames = {"_Doc",     "Query",     "Mutation",
                                                    "_Service", "_Metadata", "Subscription"};
  return kNames.contains(name);
}

}  // namespace

Model::Model(std::shared_ptr<tree::Tree> tree, source::Sources sources)
    : Sources(std::move(sources)), tree_(std::move(tree)) {}

Model::~Model() = default;

Object* Model::FindObject(std::string_view name) const {
  auto it = MObjects.find(name);
  return it == MObjects.end() ? nullptr : it->second;
}

void Model::AddRequiredExtension(std::string_view name) {
  if (!HasRequiredExtension(name)) Metadata.RequiredExtensions.emplace_back(name);
}

bool Model::HasRequiredExtension(std::string_view name) const {
  return std::find(Metadata.RequiredExtensions.begin(), Metadata.RequiredExtensions.end(), name) !=
         Metadata.RequiredExtensions.end();
}

template_::ParseArgsInfo Model::ParseArgsInfo(const ev::Reporter&) const {
  return template_::ParseArgsInfo{tree_->Env, bindings::Input()};
}

base::Result<std::string> Model::SDL(const std::vector<graphql::SDLOption>& options) const {
  BASE_ASSIGN_OR_RETURN(std::string out, tree_->NormalizedSchema(options));
  std::map<std::string, std::string> docs = tree_->Extensions(options);
  // The documents follow the schema in this fixed order, not in the byte order of the map, which
  // would put mutation and query before relation.
  for (const char* key : {"input", "relation", "query", "mutation"}) {
    auto it = docs.find(key);
    if (it == docs.end()) continue;
    out += it->second;
    out += "\n";
  }
  return out;
}

void Model::trackAll(const ev::Reporter& r) {
  const graphql::Schema& schema = tree_->Author();
  // Objects and fields are all tracked before any is parsed, so a later phase can look up a type
  // that sorts after the one it works on. Roots stay out of MObjects and so out of
  // sorted_objects_; they go through parseRoot instead of parseFields.
  for (const auto& [name, t_object] : tree_->DObjects) {
    ev::Reporter scope = ev::Then(r, {ev::On({.Object = name}), AtPosition(t_object->Position())});
    // objects_ owns the Object on the heap, so the raw pointers given to the roots, MObjects and
    // sorted_objects_ hold as long as the entry does.
    auto [it, added] = objects_.try_emplace(name, std::make_unique<Object>(this, t_object.get(), std::move(scope)));
    Object* o = it->second.get();
    for (const auto& [field_name, f] : t_object->DFields) o->trackField(field_name);
    if (schema.query != nullptr && schema.query->name == name) {
      Query = o;
    } else if (schema.mutation != nullptr && schema.mutation->name == name) {
      Mutation = o;
    } else if (schema.subscription != nullptr && schema.subscription->name == name) {
      Subscription = o;
    } else if (!IsInternalType(name)) {
      MObjects.emplace(name, o);
    }
  }
  // Objects are never added after this point, so the order is final.
  for (const auto& [name, o] : MObjects) sorted_objects_.push_back(o);
}

// A field gets at most one message from this loop itself, since the first failed test ends its
// turn. With the resolver flag off even a field that carries @resolver is refused; with it on,
// validateResolver judges that field.
void Model::parseRoot(Object& root) {
  for (Field* f : root.SortedFields()) {
    if (f->TField().IsBuiltin()) continue;
    const ev::Reporter& r = f->AddErr();
    if (f->Name().find('_') != std::string::npos) {
      r({ev::Message("field name must not contain '_', we recommend camelCase")});
      continue;
    }
    if (root.IsTable() || root.IsView()) {
      r({ev::Message("%q is a GraphQL root operation type. Consider rename it to something else.", root.Name())});
      continue;
    }
    if (!Has("resolver")) {
      r({ev::Message("No support for customized resolver yet.")});
    } else if (f->HasResolver()) {
      f->validateResolver();
    } else {
      r({ev::Message("missing handler. Consider adding @resolver?")});
    }
  }
}

void Model::normalizeIndexNames(const ev::Reporter& r) {
  // Index names, unique constraint names and search column names share one
  // namespace across the schema.
  std::map<std::string, std::vector<std::string>> recorded;
  // Duplicates are dropped before the names are recorded; otherwise a repeated entry would count
  // as a second use of its own name.
  for (Object* o : sorted_objects_) {
    if (!o->IsTable() && !o->IsView()) continue;
    tree::Object& t = o->TObject();
    o->normalizeFieldIndexes();
    t.DMap.RemoveDuplicates("index");
    for (const auto& index : o->DIndex()) recorded[index->name()].push_back(o->Name());
    o->normalizeFieldUnique();
    t.DMap.RemoveDuplicates("unique");
    for (const auto& unique : o->DUnique()) recorded[unique->index_name()].push_back(o->Name());
    if (auto searchable = SearchableFieldsOf(*o)) {
      recorded[SearchColumnName(*o, searchable->Fields, searchable->Language)].push_back(o->Name());
    }
  }
  for (auto& [name, types] : recorded) {
    // Entries without a name gather under the empty key and must not be reported as one shared
    // name.
    if (name.empty() || types.size() < 2) continue;
    std::sort(types.begin(), types.end());
    // The report is placed at the type that sorts first: for B and A it is the definition of A.
    // The lookup finds it because these names come from sorted_objects_, which is filled from
    // MObjects.
    const graphql::Position& pos = FindObject(types.front())->Position();
    r({ev::Message("Index name %q is used multiple times. It is defined in the following tables: %s", name,
                   absl::StrJoin(types, ", ")),
       AtPosition(pos)});
  }
}

void Model::settle() {
  normalizing_ = false;
  // Walking objects_ instead of sorted_objects_ gives root and prelude types a cached order too.
  // This has to follow the last phase that changes keys or columns, because the ranks depend on
  // them.
  for (const auto& [name, o] : objects_) o->sorted_fields_ = o->sortFields();
}

std::shared_ptr<Model> Normalize(const ev::Reporter& r, std::shared_ptr<tree::Tree> tree, source::Sources sources) {
  std::shared_ptr<Model> m(new Model(std::move(tree), std::move(sources)));
  m->trackAll(r);
  for (Object* root : {m->Query, m->Mutation, m->Subscription}) {
    if (root != nullptr) m->parseRoot(*root);
  }
  for (Object* o : m->sorted_objects_) o->parseFields();
  // On a cycle the half-built model is dropped and the later phases do not run. Other problems
  // only go to the reporter.
  if (base::Error err = m->resolveAllRefs()) {
    ev::Error(r, err);
    return nullptr;
  }
  m->normalizeIndexNames(r);
  for (Object* o : m->sorted_objects_) o->validateReferenceFields();
  m->settle();
  return m;
}

std::string camelToSnake(std::string_view name) {
  std::string out;
  out.reserve(name.size() + 4);
  for (char c : name) {
    if (c >= 'A' && c <= 'Z') {
      out += '_';
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += c;
    }
  }
  // _Doc is __doc at this point and ends as _doc, since a single underscore is dropped.
  if (!out.empty() && out.front() == '_') out.erase(0, 1);
  // Only capitals were lowered above; the text is lower-cased as a whole.
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

void expectUnique(const ev::Reporter& r, const std::vector<std::string>& values) {
  // try_emplace leaves a present entry alone, so the earliest index stays: "id", "id", "id" gives
  // two reports, both with index 0.
  std::map<std::string_view, int> first;
  for (size_t i = 0; i < values.size(); ++i) {
    auto [it, added] = first.try_emplace(values[i], static_cast<int>(i));
    if (!added) r({ev::Message("Duplicated value: %s", values[i]), ev::On({.SuffixIndex = it->second})});
  }
}

std::string CutName(std::string name) {
  if (name.size() <= kMaxNameBytes) return name;
  // 40 + 23 is kMaxNameBytes. At least 64 bytes remain after the early return, so the two pieces
  // cannot overlap; a name of exactly 64 bytes loses just the byte at offset 40.
  return name.substr(0, 40) + name.substr(name.size() - 23);
}

}  // namespace tessaro::model
