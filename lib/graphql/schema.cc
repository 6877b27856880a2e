/*
 * Keeps a GraphQL type system in memory with lookups by name, and builds it from SDL sources.
 * Lists of unique_ptr own the types and directives, while the name, possible-type, implementation
 * and field indexes hold raw pointers or positions into them. Loading runs in a fixed order:
 * parse, register definitions, merge extensions, check references, choose root types, rebuild the
 * indexes. The checks also bind directive uses to their definitions. The first failure throws
 * LoadFailure, which the load functions turn into an error result in place of a half-built schema.
 * Clone copies the nodes and redirects the bindings inside them to the copies.
 */
#include "lib/graphql/schema.h"

#include <algorithm>
#include <functional>
#include <unordered_set>

#include "lib/graphql/introspection.h"
#include "lib/graphql/parser.h"
#include "lib/graphql/suggest.h"

namespace graphql {

// ---- Schema ----

Schema::Schema() = default;
Schema::~Schema() = default;

Definition* Schema::FindType(std::string_view name) {
  auto it = type_index_.find(name);
  return it == type_index_.end() ? nullptr : it->second;
}

const Definition* Schema::FindType(std::string_view name) const {
  auto it = type_index_.find(name);
  return it == type_index_.end() ? nullptr : it->second;
}

// Takes ownership even when it refuses: with a taken name the definition is destroyed and the
// schema stays unchanged. A union added before its members gets them only from a later
// IndexPossibleTypes(). The field index is not updated here; FindField copes with that by
// scanning.
bool Schema::AddType(std::unique_ptr<Definition> def) {
  if (!def || type_index_.count(def->name)) return false;
  // The name and address are read before the move empties `def`. Moving the unique_ptr leaves the
  // definition at the same address, so the indexed pointer stays good.
  type_index_.emplace(def->name, def.get());
  types_.push_back(std::move(def));
  IndexType(types_.back().get());
  return true;
}

// Changes only the definition's own name; interface lists, union members and field types that
// mention `from` keep the old name. A different type already called `to` gives way to the renamed
// one. Returns false only when `from` is unknown.
bool Schema::RenameType(std::string_view from, const std::string& to) {
  Definition* def = FindType(from);
  if (def == nullptr) return false;
  if (def->name == to) return true;
  if (Definition* old = FindType(to)) {
    auto it = std::find_if(types_.begin(), types_.end(), [old](const auto& t) { return t.get() == old; });
    // The displaced type leaves the list but is kept alive in `replaced_`, so pointers to it that
    // are still held elsewhere do not dangle.
    replaced_.push_back(std::move(*it));
    types_.erase(it);
  }
  // Must come before the assignment below: `from` may be a view of def->name itself, which the
  // assignment overwrites.
  type_index_.erase(type_index_.find(from));
  def->name = to;
  type_index_[to] = def;
  // The possible-type and implementation indexes are keyed by name, so entries under the old name
  // and entries for the displaced type go away only with a full rebuild.
  IndexPossibleTypes();
  return true;
}

const DirectiveDefinition* Schema::FindDirective(std::string_view name) const {
  auto it = directive_index_.find(name);
  return it == directive_index_.end() ? nullptr : it->second;
}

bool Schema::AddDirective(std::unique_ptr<DirectiveDefinition> def) {
  if (!def || directive_index_.count(def->name)) return false;
  directive_index_.emplace(def->name, def.get());
  directives_.push_back(std::move(def));
  return true;
}

const Definition* Schema::RootType(OperationType op) const {
  switch (op) {
    case OperationType::kQuery:
      return query;
    case OperationType::kMutation:
      return mutation;
    case OperationType::kSubscription:
      return subscription;
  }
  return nullptr;
}

// Adds one type's entries without removing earlier ones, so calling it twice for a type without
// clearing would list it twice. An object counts as a possible type of itself and of each
// interface it names.
void Schema::IndexType(const Definition* def) {
  switch (def->kind) {
    case DefinitionKind::kObject:
      possible_[def->name].push_back(def);
      for (const NameRef& i : def->interfaces) {
        possible_[i.name].push_back(def);
        implementations_[i.name].push_back(def);
      }
      break;
    case DefinitionKind::kInterface:
      // An interface that implements another is recorded as an implementation but not as a
      // possible type, since no value has an interface as its concrete type.
      for (const NameRef& i : def->interfaces) implementations_[i.name].push_back(def);
      break;
    case DefinitionKind::kUnion:
      for (const NameRef& m : def->types) {
        if (const Definition* member = FindType(m.name)) possible_[def->name].push_back(member);
      }
      break;
    default:
      break;
  }
}

// Rebuilds the three derived indexes from `types_`. Needed after interfaces, union members or
// names change in place. The order of `types_` does not matter for unions, because members are
// found through the name index, which is already full.
void Schema::IndexPossibleTypes() {
  possible_.clear();
  implementations_.clear();
  field_index_.clear();
  for (const auto& t : types_) {
    IndexType(t.get());
    // A short list is scanned faster than a name is hashed.
    if (t->fields.size() <= 8) continue;
    // Maps a field name to its position. A type with 9 fields gets an entry here, one with 8 does
    // not. For repeated names emplace keeps the first position, the same field a scan from the
    // front meets first.
    Index<size_t>& index = field_index_[t.get()];
    for (size_t i = 0; i < t->fields.size(); ++i) index.emplace(t->fields[i]->name, i);
  }
}

// Uses the position index when the type has one and otherwise asks the type itself, so the result
// does not depend on whether the index was built.
const FieldDefinition* Schema::FindField(const Definition& type, std::string_view name) const {
  auto it = field_index_.find(&type);
  if (it != field_index_.end()) {
    auto pos = it->second.find(name);
    // Fields may have been added, removed or moved since the index was built, so a position counts
    // only if it is in range and still holds that name. Otherwise the lookup falls through to the
    // type's own search.
    if (pos != it->second.end() && pos->second < type.fields.size() && type.fields[pos->second]->name == name) {
      return type.fields[pos->second].get();
    }
  }
  return type.FindField(name);
}

// Returns a reference into the index, so do not hold it across AddType, RenameType or
// IndexPossibleTypes. An unknown name, or a type with no possible types, gives a shared empty
// list.
const std::vector<const Definition*>& Schema::PossibleTypes(std::string_view name) const {
  static const std::vector<const Definition*> kNone;
  auto it = possible_.find(name);
  if (it == possible_.end()) return kNone;
  // Union members named before they were added are resolved on the next
  // IndexPossibleTypes(); interface and object entries are always complete.
  return it->second;
}

// Finds the list by name but compares members by address, so `object_type` must be this schema's
// own definition; an equal one from a clone is not found.
bool Schema::IsPossibleType(const Definition& abstract_type, const Definition& object_type) const {
  for (const Definition* d : PossibleTypes(abstract_type.name)) {
    if (d == &object_type) return true;
  }
  return false;
}

// Lists interfaces as well as objects that name the given interface, whereas PossibleTypes holds
// objects only. The same limits on keeping the reference apply.
const std::vector<const Definition*>& Schema::Implementations(std::string_view interface_name) const {
  static const std::vector<const Definition*> kNone;
  auto it = implementations_.find(interface_name);
  return it == implementations_.end() ? kNone : it->second;
}

namespace {

// Calls `fn` on every directive list and value reachable from a definition.
struct Walker {
  // Both callbacks must be set before walking, since they are called without a check and an empty
  // std::function throws.
  std::function<void(DirectiveList&)> on_directives;
  std::function<void(Value&)> on_value;

  // Visits the value before its children. Null is accepted because arguments and input fields
  // without a default have no value.
  void Val(Value* v) {
    if (!v) return;
    on_value(*v);
    for (auto& c : v->children) Val(c.value.get());
  }
  void Dirs(DirectiveList& list) {
    on_directives(list);
    for (auto& d : list) {
      for (auto& a : d.arguments) Val(a.value.get());
    }
  }
  void Args(ArgumentDefinitionList& args) {
    for (auto& a : args) {
      Dirs(a->directives);
      Val(a->default_value.get());
    }
  }
  void Def(Definition& d) {
    Dirs(d.directives);
    for (auto& f : d.fields) {
      Dirs(f->directives);
      Args(f->arguments);
      Val(f->default_value.get());
    }
    for (auto& e : d.enum_values) Dirs(e->directives);
  }
};

// Pairs every level of a wrapped type with its copy: for [Int] both the list node and the Int node
// get an entry, so a pointer to either can be redirected.
void MapTypes(std::unordered_map<const void*, const void*>& map, const Type& from, const Type& to) {
  map[&from] = &to;
  if (from.elem && to.elem) MapTypes(map, *from.elem, *to.elem);
}

// Pairs arguments by position, so both lists must be in the same order, as they are for a
// definition and its clone.
void MapArgs(std::unordered_map<const void*, const void*>& map, const ArgumentDefinitionList& from,
             const ArgumentDefinitionList& to) {
  for (size_t i = 0; i < from.size() && i < to.size(); ++i) MapTypes(map, from[i]->type, to[i]->type);
}

}  // namespace

// Works in two passes: first it copies all nodes and records old and new addresses, then it
// rewrites the pointers inside the copies. Types kept in `replaced_` are not carried over.
std::unique_ptr<Schema> Schema::Clone() const {
  auto out = std::make_unique<Schema>();
  out->description = description;
  for (const auto& d : directives) out->directives.push_back(d.Clone());
  // Old node address -> copy, for the bindings that point into this schema.
  std::unordered_map<const void*, const void*> map;
  for (const auto& t : types_) {
    auto copy = t->Clone();
    map[t.get()] = copy.get();
    for (size_t i = 0; i < t->fields.size(); ++i) {
      MapTypes(map, t->fields[i]->type, copy->fields[i]->type);
      MapArgs(map, t->fields[i]->arguments, copy->fields[i]->arguments);
    }
    out->types_.push_back(std::move(copy));
    out->type_index_.emplace(out->types_.back()->name, out->types_.back().get());
  }
  for (const auto& d : directives_) {
    auto copy = d->Clone();
    map[d.get()] = copy.get();
    MapArgs(map, d->arguments, copy->arguments);
    // The index entry is made first because the next line moves `copy` away and leaves it null.
    out->directive_index_.emplace(copy->name, copy.get());
    out->directives_.push_back(std::move(copy));
  }
  // Roots are raw pointers into the old schema, so they are found again by name among the copies;
  // a missing root stays null.
  out->query = query ? out->FindType(query->name) : nullptr;
  out->mutation = mutation ? out->FindType(mutation->name) : nullptr;
  out->subscription = subscription ? out->FindType(subscription->name) : nullptr;
  // Runs once all copies are in the name index, because union members are resolved through it.
  out->IndexPossibleTypes();

  // Gives the copy's address for a recorded node. Null stays null, and an address that was not
  // recorded is returned unchanged.
  auto remap = [&map](const auto* p) -> decltype(p) {
    if (!p) return p;
    auto it = map.find(p);
    return it == map.end() ? p : static_cast<decltype(p)>(it->second);
  };
  // The walk starts only when the map is complete: a directive on the first type may be bound to a
  // directive definition copied last.
  Walker w;
  w.on_directives = [&](DirectiveList& list) {
    for (auto& d : list) d.definition = remap(d.definition);
  };
  w.on_value = [&](Value& v) {
    v.definition = remap(v.definition);
    v.expected_type = remap(v.expected_type);
  };
  w.Dirs(out->directives);
  for (auto& t : out->types_) w.Def(*t);
  for (auto& d : out->directives_) w.Args(d->arguments);
  return out;
}

// ---- loading ----

namespace {

// Carries the first error from deep inside the checks to the load functions, which catch it; it
// should not leave them.
struct LoadFailure {
  GQLErrorPtr error;
};

// Never returns, so callers can use a pointer straight after a failed lookup has been reported,
// without a further null check.
[[noreturn]] void Fail(const Position& pos, std::string message) {
  throw LoadFailure{ErrorAtPosition(pos, std::move(message))};
}

// Strips list wrappers: for [[Int!]!] it ends at the node named Int. Non-null is a flag on a node,
// not a wrapper, so it needs no step of its own.
const Type& Innermost(const Type& t) { return t.elem ? Innermost(*t.elem) : t; }

// The names met so far in one list of definitions.
class NameSet {
 public:
  // Whether `name` was met before; records it.
  bool Repeated(std::string_view name) { return !seen_.insert(name).second; }

 private:
  // Holds views, not copies, so the names passed in must outlive the set and stay unchanged while
  // it is used.
  std::unordered_set<std::string_view> seen_;
};

// Changes only an ASCII lower-case first letter: "query" becomes "Query", and an empty string
// stays empty.
std::string Capitalized(std::string_view s) {
  std::string out(s);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

// Fills one schema from one batch of documents. The schema definition flag and the root entries
// build up across the batch, so use a new Loader for each schema.
class Loader {
 public:
  explicit Loader(Schema& schema) : schema_(schema) {}

  void Load(std::span<const SourcePtr> sources) {
    std::vector<SchemaDocument> docs;
    std::vector<bool> built_in;
    docs.reserve(sources.size());
    // `docs` and `built_in` grow together, and entry i of one describes entry i of the other.
    for (const SourcePtr& src : sources) {
      docs.push_back(Parse(src));
      built_in.push_back(src->built_in);
    }
    LoadDocuments(docs, built_in);
  }

  static SchemaDocument Parse(const SourcePtr& source) {
    auto doc = ParseSchema(source);
    if (!doc.ok()) {
      const GQLError* e = base::As<GQLError>(doc.error());
      // Copies the error into a shared object, because the parse result that owns it is destroyed
      // as the exception leaves this function.
      throw LoadFailure{std::make_shared<GQLError>(*e)};
    }
    return std::move(doc).value();
  }

  // Loads parsed documents; the nodes are moved into the schema.
  void LoadDocuments(std::vector<SchemaDocument>& docs, const std::vector<bool>& built_in) {
    // All documents are registered before any extension is applied, so an extension in the first
    // source can extend a type from the last.
    for (size_t i = 0; i < docs.size(); ++i) Register(docs[i], built_in[i]);
    for (auto& doc : docs) ApplyExtensions(doc);
    // Checks follow the merge, so fields, members and directives added by extensions are checked
    // like the original ones.
    for (const auto& d : schema_.directive_definitions()) CheckDirectiveDefinition(*d);
    for (const auto& t : schema_.types()) CheckType(*t);
    SetRoots();
    CheckDirectives(schema_.directives, DirectiveLocation::kSchema);
    // Must come last: the entries made by AddType lack union members declared later and whatever
    // the extensions added.
    schema_.IndexPossibleTypes();
  }

 private:
  void Register(SchemaDocument& doc, bool built_in) {
    for (auto& s : doc.schema) {
      if (has_schema_definition_) Fail(s->position, "Must provide only one schema definition.");
      has_schema_definition_ = true;
      schema_.description = s->description;
      for (auto& d : s->directives) schema_.directives.push_back(std::move(d));
      for (auto& o : s->operation_types) root_entries_.push_back(o);
    }
    for (auto& d : doc.directives) {
      if (!built_in) CheckName(d->name, d->position);
      d->built_in = built_in;
      // Position and name are copied first, because AddDirective takes the definition and destroys
      // it when it refuses a duplicate.
      Position pos = d->position;
      std::string name = d->name;
      if (!schema_.AddDirective(std::move(d))) {
        Fail(pos, "There can be only one directive named \"@" + name + "\".");
      }
    }
    for (auto& t : doc.definitions) {
      if (!built_in) CheckName(t->name, t->position);
      t->built_in = built_in;
      Position pos = t->position;
      std::string name = t->name;
      if (!schema_.AddType(std::move(t))) Fail(pos, "There can be only one type named \"" + name + "\".");
    }
  }

  // A schema extension adds root entries but does not count as a schema definition. With only
  // `extend schema { mutation: M }`, a type named Query still becomes the query root by its name.
  void ApplyExtensions(SchemaDocument& doc) {
    for (auto& s : doc.schema_extensions) {
      for (auto& d : s->directives) schema_.directives.push_back(std::move(d));
      for (auto& o : s->operation_types) root_entries_.push_back(o);
    }
    for (auto& ext : doc.extensions) {
      Definition* base = schema_.FindType(ext->name);
      if (!base) {
        Fail(ext->position, "Cannot extend type \"" + ext->name + "\" because it is not defined." +
                                DidYouMean(SuggestionList(ext->name, TypeNames())));
      }
      if (base->kind != ext->kind) {
        Fail(ext->position, "Cannot extend non-" + std::string(KindWord(ext->kind)) + " type \"" + ext->name + "\".");
      }
      MergeExtension(*base, std::move(*ext));
    }
  }

  void SetRoots() {
    // Indexed by the numeric value of OperationType, so this order and that of `defaults` must
    // follow the enum.
    Definition** slots[] = {&schema_.query, &schema_.mutation, &schema_.subscription};
    bool named[3] = {false, false, false};
    for (const OperationTypeDefinition& o : root_entries_) {
      int i = static_cast<int>(o.operation);
      std::string_view op = OperationTypeName(o.operation);
      if (named[i]) Fail(o.position, "There can be only one " + std::string(op) + " type in schema.");
      named[i] = true;
      Definition* def = schema_.FindType(o.type);
      if (!def) {
        Fail(o.position, "Unknown type \"" + o.type + "\"." + DidYouMean(SuggestionList(o.type, TypeNames())));
      }
      CheckRoot(o.operation, *def, o.position);
      *slots[i] = def;
    }
    // An explicit schema definition turns off the default names: with `schema { query: Q }`, a
    // type named Mutation is an ordinary type.
    if (has_schema_definition_) return;
    const char* defaults[] = {"Query", "Mutation", "Subscription"};
    for (int i = 0; i < 3; ++i) {
      // A root named by a schema extension wins over the default name, so a type called Mutation
      // does not replace it.
      if (named[i]) continue;
      if (Definition* def = schema_.FindType(defaults[i])) {
        CheckRoot(static_cast<OperationType>(i), *def, def->position);
        *slots[i] = def;
      }
    }
  }

  static void CheckRoot(OperationType op, const Definition& def, const Position& pos) {
    if (def.kind == DefinitionKind::kObject) return;
    Fail(pos, Capitalized(OperationTypeName(op)) + " root type must be Object type" +
                  (op == OperationType::kQuery ? "" : " if provided") + ", it cannot be " + def.name + ".");
  }

  static void CheckName(const std::string& name, const Position& pos) {
    if (name.starts_with("__")) {
      Fail(pos, "Name \"" + name + "\" must not begin with \"__\", which is reserved by GraphQL introspection.");
    }
  }

  // Names defined outside built-in sources may not begin with "__"; fields
  // added to built-in types by user extensions are checked by their own
  // position.
  static void CheckElementName(const std::string& name, const Position& pos) {
    if (!pos.IsBuiltIn()) CheckName(name, pos);
  }

  std::vector<std::string> TypeNames() const {
    std::vector<std::string> names;
    names.reserve(schema_.types().size());
    for (const auto& t : schema_.types()) names.push_back(t->name);
    return names;
  }

  // Looks up the named type inside any list wrappers. Never returns null: an unknown name fails
  // with the closest known names as suggestions.
  const Definition* ResolveType(const Type& t) {
    const Type& named = Innermost(t);
    const Definition* def = schema_.FindType(named.named);
    if (!def) {
      Fail(named.position,
           "Unknown type \"" + named.named + "\"." + DidYouMean(SuggestionList(named.named, TypeNames())));
    }
    return def;
  }

  // Serves both fields and directive definitions. `owner` only shapes the messages: "Query.user"
  // with argument "id" is reported as "Query.user(id:)", and a directive's owner starts with "@".
  void CheckArguments(ArgumentDefinitionList& args, const std::string& owner) {
    NameSet names;
    for (auto& arg : args) {
      ArgumentDefinition& a = *arg;
      if (names.Repeated(a.name)) {
        Fail(a.position, "Argument \"" + owner + "(" + a.name + ":)\" can only be defined once.");
      }
      CheckElementName(a.name, a.position);
      if (!ResolveType(a.type)->IsInputType()) {
        Fail(a.type.position, "The type of " + owner + "(" + a.name + ":) must be Input Type but got: " +
                                  a.type.String() + ".");
      }
      CheckDirectives(a.directives, DirectiveLocation::kArgumentDefinition);
    }
  }

  void CheckDirectiveDefinition(DirectiveDefinition& d) { CheckArguments(d.arguments, "@" + d.name); }

  // Runs for built-in types too, so these must also resolve their references within the loaded
  // batch.
  void CheckType(Definition& t) {
    CheckDirectives(t.directives, DefinitionLocation(t.kind));
    switch (t.kind) {
      case DefinitionKind::kObject:
      case DefinitionKind::kInterface:
        CheckInterfaces(t);
        CheckFields(t, false);
        break;
      case DefinitionKind::kInputObject:
        CheckFields(t, true);
        break;
      case DefinitionKind::kUnion: {
        NameSet names;
        for (const NameRef& m : t.types) {
          if (names.Repeated(m.name)) {
            Fail(m.position, "Union type " + t.name + " can only include type " + m.name + " once.");
          }
          const Definition* member = ResolveNamed(m);
          if (member->kind != DefinitionKind::kObject) {
            Fail(m.position,
                 "Union type " + t.name + " can only include Object types, it cannot include " + m.name + ".");
          }
        }
        break;
      }
      case DefinitionKind::kEnum: {
        NameSet names;
        for (auto& value : t.enum_values) {
          EnumValueDefinition& v = *value;
          if (names.Repeated(v.name)) {
            Fail(v.position, "Enum value \"" + t.name + "." + v.name + "\" can only be defined once.");
          }
          CheckElementName(v.name, v.position);
          CheckDirectives(v.directives, DirectiveLocation::kEnumValue);
        }
        break;
      }
      case DefinitionKind::kScalar:
        break;
    }
  }

  const Definition* ResolveNamed(const NameRef& r) {
    const Definition* def = schema_.FindType(r.name);
    if (!def) Fail(r.position, "Unknown type \"" + r.name + "\"." + DidYouMean(SuggestionList(r.name, TypeNames())));
    return def;
  }

  void CheckInterfaces(const Definition& t) {
    NameSet names;
    for (const NameRef& r : t.interfaces) {
      if (names.Repeated(r.name)) Fail(r.position, "Type " + t.name + " can only implement " + r.name + " once.");
      if (ResolveNamed(r)->kind != DefinitionKind::kInterface) {
        Fail(r.position, "Type " + t.name + " must only implement Interface types, it cannot implement " + r.name + ".");
      }
    }
  }

  // With `input` set, fields must have input types and their arguments are not looked at;
  // otherwise fields must have output types and their arguments are checked as well.
  void CheckFields(Definition& t, bool input) {
    NameSet names;
    for (auto& field : t.fields) {
      FieldDefinition& f = *field;
      if (names.Repeated(f.name)) Fail(f.position, "Field \"" + t.name + "." + f.name + "\" can only be defined once.");
      CheckElementName(f.name, f.position);
      const Definition* type = ResolveType(f.type);
      if (input ? !type->IsInputType() : !type->IsOutputType()) {
        Fail(f.type.position, "The type of " + t.name + "." + f.name + " must be " + (input ? "Input" : "Output") +
                                  " Type but got: " + f.type.String() + ".");
      }
      if (!input) CheckArguments(f.arguments, t.name + "." + f.name);
      CheckDirectives(f.directives,
                      input ? DirectiveLocation::kInputFieldDefinition : DirectiveLocation::kFieldDefinition);
    }
  }

  // Checks each use against its definition: known name, allowed location, no repeated or unknown
  // argument, no required argument left out. It then binds the use to that definition.
  void CheckDirectives(DirectiveList& list, DirectiveLocation loc) {
    for (Directive& d : list) {
      const DirectiveDefinition* def = schema_.FindDirective(d.name);
      if (!def) Fail(d.position, "Unknown directive \"@" + d.name + "\".");
      if (!def->AllowsLocation(loc)) {
        Fail(d.position, "Directive \"@" + d.name + "\" may not be used on " + std::string(LocationName(loc)) + ".");
      }
      NameSet names;
      for (const Argument& a : d.arguments) {
        if (names.Repeated(a.name)) Fail(a.position, "There can be only one argument named \"" + a.name + "\".");
        if (!def->FindArgument(a.name)) {
          // Shadows the NameSet above; this list holds the directive's declared arguments, as
          // candidates for the suggestion.
          std::vector<std::string> names;
          for (const auto& ad : def->arguments) names.push_back(ad->name);
          Fail(a.position, "Unknown argument \"" + a.name + "\" on directive \"@" + d.name + "\"." +
                               DidYouMean(SuggestionList(a.name, names)));
        }
      }
      for (const auto& ad : def->arguments) {
        // Required means non-null without a default. `@include` without `if` fails, since its type
        // is Boolean!, while `@deprecated` without `reason` passes, since String may be null and
        // has a default.
        if (ad->type.non_null && !ad->default_value && !d.FindArgument(ad->name)) {
          Fail(d.position, "Directive \"@" + d.name + "\" argument \"" + ad->name + "\" of type \"" +
                               ad->type.String() + "\" is required, but it was not provided.");
        }
      }
      // Set only after the use has passed its checks. The pointer goes to a definition owned by
      // the schema, which is why Clone has to redirect it.
      d.definition = def;
      d.location = loc;
    }
  }

  Schema& schema_;
  bool has_schema_definition_ = false;
  std::vector<OperationTypeDefinition> root_entries_;
};

// The scalars defined here must match the names in IsStandardScalarName, which
// LoadStandaloneSchema uses to drop the user's own versions.
constexpr std::string_view kStandardDefinitions = R"(
"The `Int` scalar type represents non-fractional signed whole numeric values between -(2^31) and 2^31 - 1."
scalar Int

"The `Float` scalar type represents signed double-precision fractional values."
scalar Float

"The `String` scalar type represents textual data as UTF-8 character sequences."
scalar String

"The `Boolean` scalar type represents `true` or `false`."
scalar Boolean

"The `ID` scalar type represents a unique identifier, serialized as a string."
scalar ID

"Directs the executor to include this field or fragment only when the `if` argument is true."
directive @include("Included when true." if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT

"Directs the executor to skip this field or fragment when the `if` argument is true."
directive @skip("Skipped when true." if: Boolean!) on FIELD | FRAGMENT_SPREAD | INLINE_FRAGMENT

"Marks an element of a GraphQL schema as no longer supported."
directive @deprecated(
  "Why the element is deprecated and what to use instead."
  reason: String = "No longer supported"
) on FIELD_DEFINITION | ARGUMENT_DEFINITION | INPUT_FIELD_DEFINITION | ENUM_VALUE

"Exposes a URL that specifies the behavior of this scalar."
directive @specifiedBy("The URL that specifies the behavior of this scalar." url: String!) on SCALAR

"Indicates that exactly one field of an input object must be provided and non-null."
directive @oneOf on INPUT_OBJECT
)";

}  // namespace

// Adds nothing to the given sources: a batch that uses String must include a source that defines
// it, such as StandardSource(). A missing query root is not an error here, so `query` may be null
// in the result.
base::Result<std::unique_ptr<Schema>> LoadSchema(std::span<const SourcePtr> sources) {
  auto schema = std::make_unique<Schema>();
  try {
    Loader(*schema).Load(sources);
  } catch (const LoadFailure& f) {
    return base::Error(f.error);
  }
  return schema;
}

namespace {

// The names that a document uses as types: in field, argument and input
// field types, interfaces, union members and root operation types, and the
// names it defines.
void CollectTypeNames(const SchemaDocument& doc, std::unordered_set<std::string>& out) {
  // Wrappers are stripped before recording, so a field of type [ID!]! counts as a use of ID.
  auto type = [&out](const Type& t) { out.insert(Innermost(t).named); };
  auto args = [&type](const ArgumentDefinitionList& list) {
    for (const auto& a : list) type(a->type);
  };
  auto defs = [&](const std::vector<std::unique_ptr<Definition>>& list) {
    for (const auto& d : list) {
      out.insert(d->name);
      for (const auto& i : d->interfaces) out.insert(i.name);
      for (const auto& m : d->types) out.insert(m.name);
      for (const auto& f : d->fields) {
        type(f->type);
        args(f->arguments);
      }
    }
  };
  defs(doc.definitions);
  defs(doc.extensions);
  for (const auto& d : doc.directives) args(d->arguments);
  for (const auto* list : {&doc.schema, &doc.schema_extensions}) {
    for (const auto& s : *list) {
      for (const auto& o : s->operation_types) out.insert(o.type);
    }
  }
}

bool IsStandardScalarName(std::string_view name) {
  return name == "Int" || name == "Float" || name == "String" || name == "Boolean" || name == "ID";
}

}  // namespace

// Loads one text together with the standard and introspection definitions, keeping only the
// standard scalars it needs. Unlike LoadSchema, it fails when no query root results.
base::Result<std::unique_ptr<Schema>> LoadStandaloneSchema(const SourcePtr& source) {
  auto schema = std::make_unique<Schema>();
  try {
    std::vector<SchemaDocument> docs;
    docs.push_back(Loader::Parse(StandardSource()));
    docs.push_back(Loader::Parse(IntrospectionSource()));
    docs.push_back(Loader::Parse(source));
    // The reference stays valid because nothing is added to `docs` after this point.
    SchemaDocument& user = docs.back();
    std::unordered_set<std::string> used;
    // Must run before the user's scalar definitions are dropped. For a text containing `scalar
    // ID`, the name is recorded here, so the standard ID is kept, the user's is removed, and no
    // duplicate is reported.
    CollectTypeNames(user, used);
    // The standard directives and the introspection types use String and
    // Boolean; the other standard scalars exist only when the text uses them.
    used.insert("String");
    used.insert("Boolean");
    // Only scalars are filtered. The standard directives all stay, so a text that defines its own
    // `@skip` fails as a duplicate.
    std::erase_if(docs[0].definitions, [&used](const auto& d) { return !used.count(d->name); });
    // A definition that takes a standard scalar's name stands for the
    // standard scalar.
    std::erase_if(user.definitions, [](const auto& d) { return IsStandardScalarName(d->name); });
    // The flags follow the order of `docs`: standard, introspection, user text. Built-in documents
    // may define types and directives whose names begin with "__".
    Loader(*schema).LoadDocuments(docs, {true, true, source->built_in});
  } catch (const LoadFailure& f) {
    return base::Error(f.error);
  }
  if (!schema->query) return base::Error(std::make_shared<GQLError>("Query root type must be provided."));
  return schema;
}

// Creates the source on the first call and returns the same shared one afterwards. The final
// `true` marks it as built in, which exempts its names from the "__" check.
SourcePtr StandardSource() {
  static const SourcePtr source = NewSource("builtin", std::string(kStandardDefinitions), true);
  return source;
}

}  // namespace graphql
