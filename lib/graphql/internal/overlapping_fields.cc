/*
 * Finds fields that share a response name but cannot be merged into one result, and reports each
 * conflict with the fields of both sides. OverlappingFields compares the fields within a set, then
 * the set with each fragment it spreads, then those fragments pairwise. FindConflict judges a
 * single pair and recurses into its subselections through ConflictsBetweenSubSelections. Collected
 * fields, argument texts and the record of compared pairs are kept for the whole document, so a
 * comparison made for one selection set is not repeated for another.
 */
#include "lib/graphql/internal/validator.h"

namespace graphql::internal {

void Validator::OverlappingFields(const SelectionSet& set, const Definition* parent) {
  std::vector<Conflict> conflicts;
  const FieldsAndFragments& ff = FieldsAndFragmentNames(parent, set);
  CollectConflictsWithin(conflicts, ff);
  for (size_t i = 0; i < ff.fragment_names.size(); ++i) {
    CollectConflictsBetweenFieldsAndFragment(conflicts, false, ff, ff.fragment_names[i]);
    for (size_t j = i + 1; j < ff.fragment_names.size(); ++j) {
      CollectConflictsBetweenFragments(conflicts, false, ff.fragment_names[i], ff.fragment_names[j]);
    }
  }
  for (const Conflict& c : conflicts) {
    std::vector<const Position*> at;
    for (const Field* f : c.fields1) at.push_back(&f->position);
    for (const Field* f : c.fields2) at.push_back(&f->position);
    std::string reason = ReasonMessage(c);
    // A conflict of nested subfields spells out each inner reason, so the text is cut at 1000
    // bytes before the dots are added.
    if (reason.size() > kMaxReasonLength) reason = reason.substr(0, kMaxReasonLength) + "...";
    Report("Fields " + Quoted(c.response_name) + " conflict because " + reason +
               ". Use different aliases on the fields to fetch both if this was intentional.",
           at);
  }
}

const FieldsAndFragments& Validator::FieldsAndFragmentNames(const Definition* parent, const SelectionSet& set) {
  auto [it, inserted] = fields_cache_.try_emplace({&set, parent});
  if (inserted) {
    // The record's address stays fixed while recursion adds more entries to the cache. Callers
    // hold references to it across such calls, and compared_fields_and_fragments_ uses the address
    // as its key.
    it->second = std::make_unique<FieldsAndFragments>();
    std::unordered_set<std::string_view> names;
    CollectFieldsAndFragmentNames(parent, set, *it->second, names);
  }
  return *it->second;
}

void Validator::CollectFieldsAndFragmentNames(const Definition* parent, const SelectionSet& set, FieldsAndFragments& out,
                                   std::unordered_set<std::string_view>& fragment_names) {
  for (const auto& s : set) {
    if (const Field* f = s->AsField()) {
      const FieldDefinition* def = nullptr;
      // On a union or an unknown parent the definition stays null, and FindConflict then leaves
      // out the type comparison for this field.
      if (parent && (parent->kind == DefinitionKind::kObject || parent->kind == DefinitionKind::kInterface)) {
        def = schema_.FindField(*parent, f->name);
      }
      out.Add(f->ResponseKey()).push_back(FieldEntry{parent, f, def});
    } else if (const FragmentSpread* sp = s->AsFragmentSpread()) {
      // The name set is shared with nested inline fragments, so a fragment spread both outside and
      // inside one is listed once.
      if (fragment_names.insert(sp->name).second) out.fragment_names.push_back(sp->name);
    } else if (const InlineFragment* in = s->AsInlineFragment()) {
      // Without a type condition the enclosing type still applies. The fields go into the same
      // `out` as those around the fragment, but each entry keeps its own parent, which
      // FindConflict needs to tell exclusive fields apart.
      const Definition* type = in->type_condition.name.empty() ? parent : schema_.FindType(in->type_condition.name);
      CollectFieldsAndFragmentNames(type, in->selection_set, out, fragment_names);
    }
  }
}

void Validator::CollectConflictsWithin(std::vector<Conflict>& conflicts, const FieldsAndFragments& ff) {
  for (const auto& [name, fields] : ff.fields) {
    for (size_t i = 0; i < fields.size(); ++i) {
      // Starting after i compares each pair once: three fields under one response name take 3
      // comparisons.
      for (size_t j = i + 1; j < fields.size(); ++j) {
        if (auto c = FindConflict(false, name, fields[i], fields[j])) conflicts.push_back(std::move(*c));
      }
    }
  }
}

void Validator::CollectConflictsBetween(std::vector<Conflict>& conflicts, bool mutually_exclusive, const FieldsAndFragments& a,
                             const FieldsAndFragments& b) {
  for (const auto& [name, fields1] : a.fields) {
    const std::vector<FieldEntry>* fields2 = b.Find(name);
    if (!fields2) continue;
    for (const FieldEntry& f1 : fields1) {
      for (const FieldEntry& f2 : *fields2) {
        if (auto c = FindConflict(mutually_exclusive, name, f1, f2)) conflicts.push_back(std::move(*c));
      }
    }
  }
}

void Validator::CollectConflictsBetweenFieldsAndFragment(std::vector<Conflict>& conflicts, bool mutually_exclusive,
                                              const FieldsAndFragments& fields, std::string_view fragment_name) {
  // Each collection of fields is compared with a fragment once, which also
  // ends the walk through fragments that spread each other.
  if (compared_fields_and_fragments_.Has(&fields, fragment_name, mutually_exclusive)) return;
  // Recorded before the recursion, so that fragments spreading each other find the entry and stop.
  compared_fields_and_fragments_.Add(&fields, fragment_name, mutually_exclusive);
  const FieldsAndFragments* frag = ReferencedFieldsAndFragmentNames(fragment_name);
  // The same record on both sides means a fragment has reached itself through its spreads.
  if (!frag || frag == &fields) return;
  CollectConflictsBetween(conflicts, mutually_exclusive, fields, *frag);
  // A record lists only the fragments its own set spreads, so deeper ones are reached here, each
  // compared with the same `fields`.
  for (std::string_view referenced : frag->fragment_names) {
    SpreadDepth depth(*this);
    CollectConflictsBetweenFieldsAndFragment(conflicts, mutually_exclusive, fields, referenced);
  }
}

void Validator::CollectConflictsBetweenFragments(std::vector<Conflict>& conflicts, bool mutually_exclusive,
                                      std::string_view name1, std::string_view name2) {
  if (name1 == name2) return;
  if (compared_fragment_pairs_.Has(name1, name2, mutually_exclusive)) return;
  // A pair is walked at most twice: once as exclusive and, if asked for later, once as not
  // exclusive. The non-exclusive walk covers both.
  compared_fragment_pairs_.Add(name1, name2, mutually_exclusive);
  const FieldsAndFragments* f1 = ReferencedFieldsAndFragmentNames(name1);
  const FieldsAndFragments* f2 = ReferencedFieldsAndFragmentNames(name2);
  if (!f1 || !f2) return;
  CollectConflictsBetween(conflicts, mutually_exclusive, *f1, *f2);
  // One level covers both loops below, and it is given back when the function returns.
  SpreadDepth depth(*this);
  for (std::string_view r2 : f2->fragment_names)
    CollectConflictsBetweenFragments(conflicts, mutually_exclusive, name1, r2);
  for (std::string_view r1 : f1->fragment_names)
    CollectConflictsBetweenFragments(conflicts, mutually_exclusive, r1, name2);
}

std::vector<Conflict> Validator::ConflictsBetweenSubSelections(bool mutually_exclusive, const Definition* parent1,
                                                    const SelectionSet& set1, const Definition* parent2,
                                                    const SelectionSet& set2) {
  // Works only across the two sides; fields that belong to the same side are not compared with
  // each other here.
  std::vector<Conflict> conflicts;
  const FieldsAndFragments& ff1 = FieldsAndFragmentNames(parent1, set1);
  const FieldsAndFragments& ff2 = FieldsAndFragmentNames(parent2, set2);
  CollectConflictsBetween(conflicts, mutually_exclusive, ff1, ff2);
  for (std::string_view n2 : ff2.fragment_names) {
    CollectConflictsBetweenFieldsAndFragment(conflicts, mutually_exclusive, ff1, n2);
  }
  for (std::string_view n1 : ff1.fragment_names) {
    CollectConflictsBetweenFieldsAndFragment(conflicts, mutually_exclusive, ff2, n1);
  }
  for (std::string_view n1 : ff1.fragment_names) {
    for (std::string_view n2 : ff2.fragment_names) {
      CollectConflictsBetweenFragments(conflicts, mutually_exclusive, n1, n2);
    }
  }
  return conflicts;
}

bool Validator::TypesConflict(const Type& a, const Type& b) const {
  // Lists must agree level by level: [Int] conflicts with Int at once, and [Int!] conflicts with
  // [Int] one step down, where the elements differ in non_null.
  if (a.IsList() || b.IsList()) {
    if (!a.IsList() || !b.IsList() || a.non_null != b.non_null) return true;
    return TypesConflict(*a.elem, *b.elem);
  }
  if (a.non_null != b.non_null) return true;
  // Named types conflict when they differ and one is a leaf type.
  if (a.named == b.named) return false;
  const Definition* da = schema_.FindType(a.named);
  const Definition* db = schema_.FindType(b.named);
  // Two different composite types pass, because FindConflict goes on to compare their subfields. A
  // name the schema lacks does not count as a leaf.
  return (da && da->IsLeaf()) || (db && db->IsLeaf());
}

const Validator::ArgumentTexts& Validator::ArgumentsOf(const Field& f) {
  auto [it, added] = argument_texts_.try_emplace(&f);
  if (added) {
    ArgumentTexts& t = it->second;
    for (const Argument& a : f.arguments) {
      std::string text;
      AppendCanonical(text, *a.value);
      t.written.emplace_back(a.name, std::move(text));
    }
    // `last` points at strings held in `written`, so it is filled only once that vector has
    // stopped growing. For a name written twice, the later value replaces the earlier one.
    for (const auto& [name, text] : t.written) t.last[name] = &text;
  }
  return it->second;
}

bool Validator::SameArguments(const Field& a, const Field& b) {
  if (a.arguments.size() != b.arguments.size()) return false;
  if (a.arguments.empty()) return true;
  const ArgumentTexts& x = ArgumentsOf(a);
  // This call may add to the map, but `x` stays valid because an unordered_map does not move its
  // elements when it grows.
  const ArgumentTexts& y = ArgumentsOf(b);
  // Looking up by name makes the order irrelevant: (x: 1, y: 2) equals (y: 2, x: 1).
  for (const auto& [name, text] : x.written) {
    auto it = y.last.find(name);
    if (it == y.last.end() || *it->second != text) return false;
  }
  return true;
}

std::optional<Conflict> Validator::FindConflict(bool parents_mutually_exclusive, std::string_view response_name,
                                     const FieldEntry& f1, const FieldEntry& f2) {
  // The count runs over the whole document, so comparison 250,001 ends validation. The error is
  // added before the throw because Abort carries no message.
  if (++comparisons_ > kMaxFieldComparisons) {
    errors_.push_back(std::make_shared<GQLError>("Validation aborted."));
    throw Abort{};
  }
  // One value cannot be of two different object types, so such fields never meet in a result and
  // may differ in name and arguments. Their return types must still agree. The flag passes down to
  // subselections, where it stays set whatever the parents there are.
  const bool mutually_exclusive = parents_mutually_exclusive || (f1.parent != f2.parent && f1.parent && f2.parent &&
                                                                 f1.parent->kind == DefinitionKind::kObject &&
                                                                 f2.parent->kind == DefinitionKind::kObject);
  auto conflict = [&](std::string reason) {
    Conflict c;
    c.response_name = std::string(response_name);
    c.reason = std::move(reason);
    c.fields1 = {f1.node};
    c.fields2 = {f2.node};
    return c;
  };
  if (!mutually_exclusive) {
    if (f1.node->name != f2.node->name) {
      return conflict(Quoted(f1.node->name) + " and " + Quoted(f2.node->name) + " are different fields");
    }
    if (!SameArguments(*f1.node, *f2.node)) return conflict("they have differing arguments");
  }
  const Type* t1 = f1.def ? &f1.def->type : nullptr;
  const Type* t2 = f2.def ? &f2.def->type : nullptr;
  if (t1 && t2 && TypesConflict(*t1, *t2)) {
    return conflict("they return conflicting types " + Quoted(t1->String()) + " and " + Quoted(t2->String()));
  }
  // With no subselections on one side there is nothing left to compare.
  if (f1.node->selection_set.empty() || f2.node->selection_set.empty()) return std::nullopt;
  std::vector<Conflict> sub = ConflictsBetweenSubSelections(mutually_exclusive, Named(t1), f1.node->selection_set,
                                                            Named(t2), f2.node->selection_set);
  if (sub.empty()) return std::nullopt;
  // `reason` stays empty here, since ReasonMessage builds the text from `sub`. The outer field
  // comes first in each list, which leaves 19 of the 20 places for fields of subconflicts.
  Conflict c;
  c.response_name = std::string(response_name);
  c.fields1 = {f1.node};
  c.fields2 = {f2.node};
  for (Conflict& s : sub) {
    AppendFields(c.fields1, s.fields1);
    AppendFields(c.fields2, s.fields2);
    // The fields have just been copied to the enclosing conflict, and only the outermost one is
    // reported with positions, so the inner lists are dropped.
    s.fields1.clear();
    s.fields2.clear();
    c.sub.push_back(std::move(s));
  }
  return c;
}

}  // namespace graphql::internal
