/*
 * Runs one validation over a parsed document, collects its errors, and works out how schema types
 * relate to each other. Run indexes fragments and definitions by name, then Walk hands the
 * entries, in their order, to the visitor for their kind. Errors raised here pass through Report,
 * which throws Abort once the limit is hit; Run catches it and returns what was gathered. The
 * lookup tables hold plain pointers into the caller's documents and into entries_, so neither may
 * change while the walk goes on.
 */
#include "lib/graphql/internal/validator.h"

namespace graphql::internal {

ErrorList Validator::Run(std::vector<Entry> entries, QueryDocument& executable, const SchemaDocument* type_system) {
  entries_ = std::move(entries);
  // Filled before the walk, so a lookup also finds a fragment that is defined later in the
  // document. With duplicate names the last one wins.
  for (auto& f : executable.fragments) fragments_[f->name] = f.get();
  operation_count_ = executable.operations.size();
  if (type_system) {
    for (const auto& d : type_system->definitions) doc_types_[d->name] = d.get();
    for (const auto& d : type_system->directives) doc_directives_[d->name] = d.get();
  }
  // Takes addresses inside entries_, hence the reference in the loop and the earlier move into the
  // member.
  for (const Entry& e : entries_) entry_starts_[e.Address()] = &e.start;
  try {
    Walk();
  } catch (const Abort&) {
  }
  return std::move(errors_);
}

// Null positions are dropped, so callers can pass optional ones unchecked; if none remain, the
// error has no location.
void Validator::Report(std::string message, std::initializer_list<const Position*> at) {
  std::vector<const Position*> positions;
  for (const Position* p : at) {
    if (p) positions.push_back(p);
  }
  Report(std::move(message), positions);
}

void Validator::Report(std::string message, const std::vector<const Position*>& at) {
  // A limit of 0 means no limit. With a limit of 3, the fourth report loses its own message and
  // adds the notice instead, so the result holds four errors.
  if (max_errors_ > 0 && errors_.size() >= max_errors_) {
    errors_.push_back(
        std::make_shared<GQLError>("Too many validation errors, error limit reached. Validation aborted."));
    throw Abort{};
  }
  GQLErrorPtr e =
      at.empty() ? std::make_shared<GQLError>(std::move(message)) : ErrorAtPosition(*at.front(), std::move(message));
  for (size_t i = 1; i < at.size(); ++i) e->locations.push_back(at[i]->ToLocation());
  errors_.push_back(std::move(e));
}

// Strips only the outer non-null mark: [Int!]! gives [Int!]. The copy is cached by the address of
// t, so repeated calls return the same pointer; this relies on derived_ not moving its elements as
// it grows.
const Type* Validator::Nullable(const Type* t) {
  if (!t || !t->non_null) return t;
  auto it = nullable_.find(t);
  if (it != nullable_.end()) return it->second;
  Type& copy = derived_.emplace_back(*t);
  copy.non_null = false;
  nullable_.emplace(t, &copy);
  return &copy;
}

// Union members are matched by name, but implementations by address, so maybe_sub must be the
// schema's own object.
bool Validator::IsSubType(const Definition& abstract_type, const Definition& maybe_sub) const {
  if (abstract_type.kind == DefinitionKind::kUnion) {
    for (const NameRef& m : abstract_type.types) {
      if (m.name == maybe_sub.name) return true;
    }
    return false;
  }
  if (abstract_type.kind != DefinitionKind::kInterface) return false;
  for (const Definition* d : schema_.Implementations(abstract_type.name)) {
    if (d == &maybe_sub) return true;
  }
  return false;
}

// Two abstract types overlap when at least one possible type of a also belongs to b; two different
// concrete types do not.
bool Validator::TypesOverlap(const Definition* a, const Definition* b) const {
  if (a == b) return true;
  if (a->IsAbstract()) {
    if (b->IsAbstract()) {
      for (const Definition* t : schema_.PossibleTypes(a->name)) {
        if (IsSubType(*b, *t)) return true;
      }
      return false;
    }
    return IsSubType(*a, *b);
  }
  if (b->IsAbstract()) return IsSubType(*b, *a);
  return false;
}

// The non-null flags travel apart from the types so that the recursion can drop an outer mark
// without copying a Type. For sub [Int!]! and super [Int], the outer mark goes first, then the
// elements are compared as Int! against Int, and equal names give true. Swapped, the first test
// fails.
bool Validator::IsTypeSubTypeOf(const Type& sub, bool sub_non_null, const Type& super, bool super_non_null) const {
  if (super_non_null) {
    if (!sub_non_null) return false;
    return IsTypeSubTypeOf(sub, false, super, false);
  }
  if (sub_non_null) return IsTypeSubTypeOf(sub, false, super, false);
  if (super.IsList()) {
    if (!sub.IsList()) return false;
    return IsTypeSubTypeOf(*sub.elem, sub.elem->non_null, *super.elem, super.elem->non_null);
  }
  if (sub.IsList()) return false;
  if (sub.named == super.named) return true;
  const Definition* super_def = schema_.FindType(super.named);
  const Definition* sub_def = schema_.FindType(sub.named);
  return super_def && sub_def && super_def->IsAbstract() &&
         (sub_def->kind == DefinitionKind::kInterface || sub_def->kind == DefinitionKind::kObject) &&
         IsSubType(*super_def, *sub_def);
}

void Validator::Walk() {
  // A pass of its own, so these reports precede those of the visitors.
  if (On(Rule::kExecutableDefinitions)) {
    for (const Entry& e : entries_) {
      switch (e.kind) {
        case Document::EntryKind::kOperation:
        case Document::EntryKind::kFragment:
          break;
        case Document::EntryKind::kSchema:
        case Document::EntryKind::kSchemaExtension:
          Report("The schema definition is not executable.", {&e.start});
          break;
        case Document::EntryKind::kDirective:
          Report("The " + Quoted(std::get<DirectiveDefinition*>(e.node)->name) + " definition is not executable.",
                 {&e.start});
          break;
        case Document::EntryKind::kDefinition:
        case Document::EntryKind::kExtension:
          Report("The " + Quoted(std::get<Definition*>(e.node)->name) + " definition is not executable.",
                 {&e.start});
          break;
      }
    }
  }
  for (const Entry& e : entries_) {
    switch (e.kind) {
      case Document::EntryKind::kOperation:
        WalkOperation(*std::get<OperationDefinition*>(e.node));
        break;
      case Document::EntryKind::kFragment:
        WalkFragmentDefinition(*std::get<FragmentDefinition*>(e.node));
        break;
      case Document::EntryKind::kSchema:
        WalkSchemaDefinition(*std::get<SchemaDefinition*>(e.node), false);
        break;
      case Document::EntryKind::kSchemaExtension:
        WalkSchemaDefinition(*std::get<SchemaDefinition*>(e.node), true);
        break;
      case Document::EntryKind::kDirective:
        WalkDirectiveDefinition(*std::get<DirectiveDefinition*>(e.node));
        break;
      case Document::EntryKind::kDefinition:
        WalkTypeDefinition(*std::get<Definition*>(e.node), false);
        break;
      case Document::EntryKind::kExtension:
        WalkTypeDefinition(*std::get<Definition*>(e.node), true);
        break;
    }
  }
  // Comes last, after all operations and fragments have been visited; an Abort skips it.
  if (On(Rule::kNoUnusedFragments)) NoUnusedFragments();
}

}  // namespace graphql::internal
