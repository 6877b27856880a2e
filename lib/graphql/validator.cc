/*
 * Checks the executable part of a GraphQL document against a schema, storing the resolved
 * definitions in the nodes and reporting violations of the enabled rules. The entry functions at
 * the end put the definitions into one ordered list and hand it to the validator. The walk passes
 * types downwards, from selection sets to fields to arguments and sub-selections; a null type
 * means it could not be resolved and silences the checks that depend on it. After an operation's
 * own walk, its variable usages are collected, including those in fragments it reaches, and
 * compared with its variable definitions. Spreads and fragment usages are cached by node address,
 * so nodes must not move during a run.
 */
#include "lib/graphql/validator.h"

#include "lib/graphql/internal/validator.h"

namespace graphql {
namespace internal {

// ---- the executable definitions' rules ----

void Validator::WalkOperation(OperationDefinition& op) {
  // Walks one operation, then judges its variables. The variable checks come last because they
  // need the usages of the whole operation, fragments included.
  if (On(Rule::kUniqueOperationNames) && !op.name.empty()) {
    // emplace keeps the first position, so a third operation of the same name is reported together
    // with the first, not the second.
    auto [it, inserted] = operation_names_.emplace(op.name, &op.name_position);
    if (!inserted) {
      Report("There can be only one operation named " + Quoted(op.name) + ".", {it->second, &op.name_position});
    }
  }
  if (On(Rule::kLoneAnonymousOperation) && op.name.empty() && operation_count_ > 1) {
    Report("This anonymous operation must be the only defined operation.", {&op.position});
  }
  if (On(Rule::kSingleFieldSubscriptions) && op.operation == OperationType::kSubscription) {
    SingleFieldSubscriptions(op);
  }
  if (On(Rule::kUniqueVariableNames)) UniqueVariableNames(op);
  if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(op.directives, nullptr);

  const Definition* root = schema_.RootType(op.operation);
  for (auto& v : op.variable_definitions) WalkVariableDefinition(*v);
  WalkDirectives(op.directives, LocationOf(op.operation));
  WalkSelectionSet(op.selection_set, root);

  // Leaving the operation: the checks of variable usages. The first
  // definition of a name is bound; the last one counts for positions.
  const std::vector<Usage> usages = OperationUsages(op);
  // With `$a: Int, $a: String`, usages of `$a` are bound to the Int definition, while their
  // positions are checked against String.
  NameMap<std::pair<VariableDefinition*, VariableDefinition*>> defs;
  for (auto& v : op.variable_definitions) {
    auto [it, added] = defs.try_emplace(v->variable, v.get(), v.get());
    it->second.second = v.get();
  }
  // Keyed by name, so one usage counts for repeated definitions of that name too. Undefined names
  // are entered as well, which is harmless because the map is only asked about defined ones.
  NameMap<bool> used;
  for (const Usage& u : usages) {
    used[u.node->raw] = true;
    auto it = defs.find(u.node->raw);
    if (it == defs.end()) continue;
    it->second.first->used = true;
    // Operations can share a fragment and hence its usage nodes. The first operation to bind such
    // a node keeps it, while the line above still marks the definition of the current operation as
    // used.
    if (!u.node->variable_definition) u.node->variable_definition = it->second.first;
  }
  if (On(Rule::kNoUndefinedVariables)) {
    for (const Usage& u : usages) {
      if (defs.count(u.node->raw)) continue;
      Report(op.name.empty()
                 ? "Variable \"$" + u.node->raw + "\" is not defined."
                 : "Variable \"$" + u.node->raw + "\" is not defined by operation " + Quoted(op.name) + ".",
             {&u.node->position, &op.position});
    }
  }
  if (On(Rule::kNoUnusedVariables)) {
    // Runs over the definitions rather than the map, so two unused definitions of the same name
    // give two reports.
    for (const auto& v : op.variable_definitions) {
      if (used.count(v->variable)) continue;
      Report(op.name.empty()
                 ? "Variable \"$" + v->variable + "\" is never used."
                 : "Variable \"$" + v->variable + "\" is never used in operation " + Quoted(op.name) + ".",
             {&v->position});
    }
  }
  if (On(Rule::kVariablesInAllowedPosition)) {
    for (const Usage& u : usages) {
      auto it = defs.find(u.node->raw);
      if (it != defs.end()) VariableInAllowedPosition(*it->second.second, u);
    }
  }
}

// Gives one report per repeated name, listing the positions of the whole group. The group points
// at list elements that are themselves owning pointers, hence the double dereference.
void Validator::UniqueVariableNames(const OperationDefinition& op) {
  for (const auto& group :
       RepeatedNames(op.variable_definitions, [](const auto& v) -> std::string_view { return v->variable; })) {
    std::vector<const Position*> at;
    for (const auto* v : group) at.push_back(&(*v)->name_position);
    Report("There can be only one variable named \"$" + (*group.front())->variable + "\".", at);
  }
}

// Resolves the variable's type, stores it in the node and checks the type, default value and
// directives. An unknown type leaves `def` null: the input-type check stays silent and
// KnownTypeName does the reporting.
void Validator::WalkVariableDefinition(VariableDefinition& v) {
  const Definition* def = Named(&v.type);
  v.definition = def;
  if (On(Rule::kVariablesAreInputTypes) && def && !def->IsInputType()) {
    Report("Variable \"$" + v.variable + "\" cannot be non-input type " + Quoted(v.type.String()) + ".",
           {&v.type.position});
  }
  if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(v.directives, nullptr);
  KnownTypeName(Innermost(v.type).named, Innermost(v.type).position, false);
  // Without an input type there is nothing to coerce to. The default is then walked with a null
  // type, which still finds repeated input fields inside it.
  if (v.default_value) WalkValue(*v.default_value, def && def->IsInputType() ? &v.type : nullptr);
  WalkDirectives(v.directives, DirectiveLocation::kVariableDefinition);
}

// Compares a variable's declared type with the type expected where it is used. When either is
// unknown there is nothing to compare, so the usage is passed over.
void Validator::VariableInAllowedPosition(const VariableDefinition& def, const Usage& u) {
  if (!u.type || !Named(&def.type)) return;
  const Type& var_type = def.type;
  bool allowed;
  if (u.type->non_null && !var_type.non_null) {
    // A nullable variable may stand where a value is required when it or
    // the position has a default.
    const bool var_default = def.default_value && !def.default_value->IsNull();
    // The nullability flags are passed apart from the types, so the outer "!" of the position can
    // be ignored without copying the type. `$n: Int = 5` at `Int!` is thus compared as Int with
    // Int and passes; `$n: Int = null` does not count as a default and fails unless the position
    // has its own.
    allowed = (var_default || u.default_value) && IsTypeSubTypeOf(var_type, false, *u.type, false);
  } else {
    allowed = IsTypeSubTypeOf(var_type, var_type.non_null, *u.type, u.type->non_null);
  }
  if (!allowed) {
    Report("Variable \"$" + u.node->raw + "\" of type " + Quoted(var_type.String()) +
               " used in position expecting type " + Quoted(u.type->String()) + ".",
           {&def.position, &u.node->position});
  }
  // A field of a oneOf input object (written in a position of the object's
  // own nullable type) must not be given a nullable variable.
  if (u.parent_type && !u.parent_type->non_null && !u.parent_type->IsList()) {
    // This check is independent of the one above. A nullable variable fits a nullable field by the
    // ordinary comparison and is caught only here, and one usage can produce both reports.
    const Definition* parent = Named(u.parent_type);
    if (parent && parent->kind == DefinitionKind::kInputObject && FindDirective(parent->directives, "oneOf") &&
        !var_type.non_null) {
      Report("Variable \"$" + u.node->raw + "\" is of type " + Quoted(var_type.String()) +
                 " but must be non-nullable to be used for OneOf Input Object " + Quoted(parent->name) + ".",
             {&def.position, &u.node->position});
    }
  }
}

// Tells whether a selection is certainly left out, judging by literal conditions alone. `@skip(if:
// true)` and `@include(if: false)` both make the two sides of the comparison equal. A condition
// given by a variable is not known yet, so the selection counts as present.
bool Validator::Skipped(const DirectiveList& directives) {
  for (const Directive& d : directives) {
    if (d.name != "skip" && d.name != "include") continue;
    const Argument* a = d.FindArgument("if");
    if (!a || a->value->kind != ValueKind::kBoolean) continue;
    if ((d.name == "skip") == (a->value->raw == "true")) return true;
  }
  return false;
}

// Tells whether a fragment with this type condition applies to an object of `runtime_type`. No
// condition matches any type, an unknown one matches none, and an abstract one matches its
// subtypes.
bool Validator::ConditionMatches(const std::string& condition, const Definition& runtime_type) const {
  if (condition.empty()) return true;
  const Definition* type = schema_.FindType(condition);
  if (!type) return false;
  if (type == &runtime_type) return true;
  return type->IsAbstract() && IsSubType(*type, runtime_type);
}

// Groups the root fields by response key, looking through fragments that apply to `type`. `index`
// maps a key to its slot in `fields`, so the groups stay in the order in which their keys were
// first met; the caller relies on that to tell the first field from the extra ones.
void Validator::CollectRootFields(const SelectionSet& set, const Definition& type,
                       std::vector<std::pair<std::string_view, std::vector<const Field*>>>& fields,
                       NameMap<size_t>& index, std::unordered_set<std::string_view>& visited) {
  for (const auto& s : set) {
    if (Skipped(s->directives)) continue;
    if (const Field* f = s->AsField()) {
      auto [it, added] = index.try_emplace(f->ResponseKey(), fields.size());
      if (added) fields.push_back({f->ResponseKey(), {}});
      fields[it->second].second.push_back(f);
    } else if (const InlineFragment* in = s->AsInlineFragment()) {
      if (ConditionMatches(in->type_condition.name, type)) {
        CollectRootFields(in->selection_set, type, fields, index, visited);
      }
    } else if (const FragmentSpread* sp = s->AsFragmentSpread()) {
      // The name is marked before the fragment is followed, so a fragment is expanded at most once
      // and a cycle of spreads ends here.
      if (!visited.insert(sp->name).second) continue;
      const FragmentDefinition* frag = Fragment(sp->name);
      if (!frag || !ConditionMatches(frag->type_condition.name, type)) continue;
      SpreadDepth depth(*this);
      CollectRootFields(frag->selection_set, type, fields, index, visited);
    }
  }
}

// Works on response keys, not on written fields: `{ a a }` is one field, while `{ x: a y: a }` is
// two. A schema without a subscription type gives nothing to match fragments against, so the check
// is skipped.
void Validator::SingleFieldSubscriptions(const OperationDefinition& op) {
  const Definition* type = schema_.subscription;
  if (!type) return;
  std::vector<std::pair<std::string_view, std::vector<const Field*>>> fields;
  NameMap<size_t> index;
  std::unordered_set<std::string_view> visited;
  CollectRootFields(op.selection_set, *type, fields, index, visited);
  const std::string subject = op.name.empty() ? "Anonymous Subscription" : "Subscription " + Quoted(op.name);
  if (fields.size() > 1) {
    std::vector<const Position*> extra;
    // Group 0 is the permitted field. For `{ a b c }` a single error carries the positions of b
    // and c.
    for (size_t i = 1; i < fields.size(); ++i) {
      for (const Field* f : fields[i].second) extra.push_back(&f->position);
    }
    Report(subject + " must select only one top level field.", extra);
  }
  for (const auto& [key, group] : fields) {
    // Tests the field's name rather than its response key, so an alias such as `t: __typename`
    // does not hide an introspection field.
    if (!group.front()->name.starts_with("__")) continue;
    std::vector<const Position*> at;
    for (const Field* f : group) at.push_back(&f->position);
    Report(subject + " must not select an introspection top level field.", at);
  }
}

// Walks a fragment once, at its definition, with its type condition as the parent type. Spreads do
// not walk the body again, so its errors are not repeated for each place that uses it.
void Validator::WalkFragmentDefinition(FragmentDefinition& frag) {
  const Definition* type = schema_.FindType(frag.type_condition.name);
  frag.definition = type;
  if (On(Rule::kFragmentsOnCompositeTypes) && type && !type->IsComposite()) {
    Report("Fragment " + Quoted(frag.name) + " cannot condition on non composite type " +
               Quoted(frag.type_condition.name) + ".",
           {&frag.type_condition.position});
  }
  if (On(Rule::kUniqueFragmentNames)) {
    auto [it, inserted] = fragment_names_.emplace(frag.name, &frag.name_position);
    if (!inserted) {
      Report("There can be only one fragment named " + Quoted(frag.name) + ".", {it->second, &frag.name_position});
    }
  }
  if (On(Rule::kNoFragmentCycles)) DetectCycles(frag);
  if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(frag.directives, nullptr);
  KnownTypeName(frag.type_condition.name, frag.type_condition.position, false);
  WalkDirectives(frag.directives, DirectiveLocation::kFragmentDefinition);
  // An input type as the condition is passed on as null, which keeps the fields inside from being
  // reported as unknown on top of the error above.
  WalkSelectionSet(frag.selection_set, type && type->IsOutputType() ? type : nullptr);
}

// Collects the spreads below a selection set, without entering the fragments they name, and caches
// them by the set's address. The explicit stack takes the last nested set first: `{ a { ...X }
// ...Y b { ...Z } }` yields Y, Z, X. Cycle reports and the order of referenced fragments follow
// this order.
const std::vector<const FragmentSpread*>& Validator::Spreads(const SelectionSet& top) {
  auto [it, inserted] = spreads_.try_emplace(&top);
  if (!inserted) return it->second;
  std::vector<const FragmentSpread*> out;
  std::vector<const SelectionSet*> stack = {&top};
  while (!stack.empty()) {
    const SelectionSet* set = stack.back();
    stack.pop_back();
    for (const auto& s : *set) {
      if (const FragmentSpread* sp = s->AsFragmentSpread()) {
        out.push_back(sp);
      } else if (const Field* f = s->AsField()) {
        if (!f->selection_set.empty()) stack.push_back(&f->selection_set);
      } else if (const InlineFragment* in = s->AsInlineFragment()) {
        stack.push_back(&in->selection_set);
      }
    }
  }
  it->second = std::move(out);
  return it->second;
}

// Returns the fragments reachable from a selection set, directly or through other fragments,
// breadth first. The result depends on which names the set spreads, so the sorted, distinct names
// serve as the cache key, and operations that spread the same fragments share one list.
const std::vector<const FragmentDefinition*>& Validator::ReferencedFragments(const SelectionSet& top) {
  const auto& spreads = Spreads(top);
  std::vector<std::string_view> names;
  names.reserve(spreads.size());
  for (const FragmentSpread* sp : spreads) names.push_back(sp->name);
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  auto [it, inserted] = referenced_fragments_.try_emplace(std::move(names));
  if (!inserted) return it->second;
  std::vector<const FragmentDefinition*> out;
  std::unordered_set<std::string_view> collected;
  std::deque<const SelectionSet*> queue = {&top};
  while (!queue.empty()) {
    const SelectionSet* set = queue.front();
    queue.pop_front();
    for (const FragmentSpread* sp : Spreads(*set)) {
      // Marking the name before the lookup ends cycles and also keeps an unknown name from being
      // looked up again.
      if (!collected.insert(sp->name).second) continue;
      if (const FragmentDefinition* frag = Fragment(sp->name)) {
        out.push_back(frag);
        queue.push_back(&frag->selection_set);
      }
    }
  }
  it->second = std::move(out);
  return it->second;
}

// Searches depth first for fragments that reach themselves. `cycle_path_` holds the spreads
// followed so far, and `cycle_path_index_` the path length at which each open fragment was
// entered. If A spreads B and B spreads A, the path on meeting A again is [B, A] and A's index is
// 0, which gives: Cannot spread fragment "A" within itself via "B".
void Validator::DetectCycles(const FragmentDefinition& frag) {
  // Visited names are kept across calls, so a cycle is not reported again from its other members.
  if (!cycle_visited_.insert(frag.name).second) return;
  // This reference is held while the recursion adds entries to the same cache, so the cache's
  // container must not move its elements on insertion.
  const auto& spreads = Spreads(frag.selection_set);
  if (spreads.empty()) return;
  cycle_path_index_[frag.name] = cycle_path_.size();
  for (const FragmentSpread* sp : spreads) {
    auto it = cycle_path_index_.find(sp->name);
    cycle_path_.push_back(sp);
    if (it == cycle_path_index_.end()) {
      if (const FragmentDefinition* next = Fragment(sp->name)) {
        SpreadDepth depth(*this);
        DetectCycles(*next);
      }
    } else {
      std::vector<const Position*> at;
      std::string via;
      for (size_t i = it->second; i < cycle_path_.size(); ++i) {
        at.push_back(&cycle_path_[i]->position);
        // The last spread of the path is the one that closes the cycle. It is named at the start
        // of the message and so left out of the "via" list, which is empty for a fragment that
        // spreads itself directly.
        if (i + 1 < cycle_path_.size()) {
          if (!via.empty()) via += ", ";
          via += Quoted(cycle_path_[i]->name);
        }
      }
      Report(
          "Cannot spread fragment " + Quoted(sp->name) + " within itself" + (via.empty() ? "." : " via " + via + "."),
          at);
    }
    cycle_path_.pop_back();
  }
  // The fragment is no longer open. Left in the index, it would make a later spread of it from
  // elsewhere look like a cycle.
  cycle_path_index_.erase(frag.name);
}

// Usage counts from operations alone, so a fragment spread only by unused fragments is reported
// too. Names are compared, so repeated definitions of a used name are spared.
void Validator::NoUnusedFragments() {
  std::unordered_set<std::string_view> used;
  for (const Entry& e : entries_) {
    if (e.kind != Document::EntryKind::kOperation) continue;
    for (const FragmentDefinition* f :
         ReferencedFragments(std::get<OperationDefinition*>(e.node)->selection_set)) {
      used.insert(f->name);
    }
  }
  for (const Entry& e : entries_) {
    if (e.kind != Document::EntryKind::kFragment) continue;
    const FragmentDefinition* frag = std::get<FragmentDefinition*>(e.node);
    if (!used.count(frag->name)) Report("Fragment " + Quoted(frag->name) + " is never used.", {&e.start});
  }
}

// Dispatches the selections with `type` narrowed to a composite parent, or null. The overlap check
// is skipped for the set of an inline fragment, so it starts from the sets of operations, fragment
// definitions and fields.
void Validator::WalkSelectionSet(SelectionSet& set, const Definition* type, bool inline_fragment) {
  const Definition* parent = type && type->IsComposite() ? type : nullptr;
  if (On(Rule::kOverlappingFieldsCanBeMerged) && !inline_fragment) OverlappingFields(set, parent);
  for (auto& s : set) {
    if (Field* f = s->AsField()) {
      WalkField(*f, parent);
    } else if (FragmentSpread* sp = s->AsFragmentSpread()) {
      WalkFragmentSpread(*sp, parent);
    } else if (InlineFragment* in = s->AsInlineFragment()) {
      // Takes the type as it was passed in as well as the narrowed parent, because an inline
      // fragment without a condition continues with the enclosing type.
      WalkInlineFragment(*in, type, parent);
    }
  }
}

// Resolves the field on its parent, then checks its arguments, directives and sub-selections with
// the types that follow from that. A null `def` stands for an unknown field or an unknown parent;
// only the former is an error here.
void Validator::WalkField(Field& f, const Definition* parent) {
  const FieldDefinition* def = parent ? FieldOn(schema_, *parent, f.name) : nullptr;
  const Type* type = def ? &def->type : nullptr;
  const Definition* named = Named(type);
  f.definition = def;
  f.object_definition = parent;
  if (On(Rule::kScalarLeafs) && named) {
    if (named->IsLeaf()) {
      if (!f.selection_set.empty()) {
        Report("Field " + Quoted(f.name) + " must not have a selection since type " + Quoted(type->String()) +
                   " has no subfields.",
               {&f.selection_set_position});
      }
    } else if (f.selection_set.empty()) {
      Report("Field " + Quoted(f.name) + " of type " + Quoted(type->String()) +
                 " must have a selection of subfields. Did you mean \"" + f.name + " { ... }\"?",
             {&f.position});
    }
  }
  if (On(Rule::kFieldsOnCorrectType) && parent && !def) FieldsOnCorrectType(f, *parent);
  if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(f.directives, nullptr);
  if (On(Rule::kUniqueArgumentNames)) UniqueArgumentNames(f.arguments);
  // Once an introspection field is reported as too deep, the flag silences the check for
  // everything below it. Restoring the saved value afterwards lets sibling fields be checked
  // again.
  const bool depth_checked = depth_checked_;
  if (On(Rule::kMaxIntrospectionDepth) && !depth_checked_ && (f.name == "__schema" || f.name == "__type")) {
    if (IntrospectionTooDeep(f)) {
      Report("Maximum introspection depth exceeded", {&f.position});
      depth_checked_ = true;
    }
  }

  // `field_def_` is the field being walked, which WalkDirectives consults for directives the
  // schema lacks. It must be restored after the sub-selections, or the directives of later
  // siblings would be resolved against this field.
  const FieldDefinition* enclosing = field_def_;
  field_def_ = def;
  for (Argument& a : f.arguments) {
    const ArgumentDefinition* arg_def = def ? def->FindArgument(a.name) : nullptr;
    if (On(Rule::kKnownArgumentNames) && !arg_def && def && parent) {
      std::vector<std::string> names;
      for (const auto& ad : def->arguments) names.push_back(ad->name);
      Report("Unknown argument " + Quoted(a.name) + " on field " + Quoted(parent->name + "." + def->name) + "." +
                 DidYouMean(ValidationSuggestionList(a.name, names)),
             {&a.position});
    }
    // An unknown argument is still walked, with no expected type, so that repeated input fields
    // inside its value are found.
    WalkValue(*a.value, arg_def ? &arg_def->type : nullptr);
  }
  WalkDirectives(f.directives, DirectiveLocation::kField);
  if (!f.selection_set.empty()) WalkSelectionSet(f.selection_set, named && named->IsOutputType() ? named : nullptr);
  field_def_ = enclosing;
  depth_checked_ = depth_checked;

  if (On(Rule::kProvidedRequiredArguments) && def) {
    for (const auto& ad : def->arguments) {
      // An argument is required when its type is non-null and it has no default. Its mere presence
      // satisfies this check; whether the value fits is left to WalkValue.
      if (!ad->type.non_null || ad->default_value || f.FindArgument(ad->name)) continue;
      Report("Field " + Quoted(def->name) + " argument " + Quoted(ad->name) + " of type " +
                 Quoted(ad->type.String()) + " is required, but it was not provided.",
             {&f.position});
    }
  }
}

// Words the error for an unknown field with at most one hint: types to use in an inline fragment,
// or else similar field names.
void Validator::FieldsOnCorrectType(const Field& f, const Definition& parent) {
  // Types that have the field, when the parent is abstract: suggest an
  // inline fragment on them, the most used first.
  std::vector<std::string> suggestions;
  if (parent.IsAbstract()) {
    std::vector<const Definition*> types;
    NameMap<int> usage;
    for (const Definition* t : schema_.PossibleTypes(parent.name)) {
      if (!t->FindField(f.name)) continue;
      // The test has to precede the write below, because indexing the map creates the entry and
      // the type would then never be added to the list.
      if (!usage.count(t->name)) types.push_back(t);
      usage[t->name] = 1;
      for (const NameRef& i : t->interfaces) {
        const Definition* iface = schema_.FindType(i.name);
        if (!iface || !iface->FindField(f.name)) continue;
        if (!usage.count(iface->name)) types.push_back(iface);
        // An interface scores one for each possible type that implements it and has the field,
        // while a possible type itself scores 1. If Dog and Cat both implement Pet and all three
        // have the field, Pet scores 2 and is suggested first, followed by Cat and Dog.
        ++usage[iface->name];
      }
    }
    std::stable_sort(types.begin(), types.end(), [&](const Definition* a, const Definition* b) {
      const int ua = usage[a->name];
      const int ub = usage[b->name];
      if (ua != ub) return ua > ub;
      // With equal scores an interface goes before its own subtypes, and natural name order
      // settles the rest.
      if (a->kind == DefinitionKind::kInterface && IsSubType(*a, *b)) return true;
      if (b->kind == DefinitionKind::kInterface && IsSubType(*b, *a)) return false;
      return NaturalCompare(a->name, b->name) < 0;
    });
    for (const Definition* t : types) suggestions.push_back(t->name);
  }
  std::string hint = DidYouMean("to use an inline fragment on", suggestions);
  // Field names are the fallback when no type was suggested. A union has no fields of its own, so
  // it gets no hint from here.
  if (hint.empty() && (parent.kind == DefinitionKind::kObject || parent.kind == DefinitionKind::kInterface)) {
    std::vector<std::string> names;
    for (const auto& fd : parent.fields) names.push_back(fd->name);
    hint = DidYouMean(ValidationSuggestionList(f.name, names));
  }
  Report("Cannot query field " + Quoted(f.name) + " on type " + Quoted(parent.name) + "." + hint, {&f.position});
}

// Binds the spread to its fragment, or to null if the name is unknown, and checks the place of the
// spread. The fragment's body is left to its own definition.
void Validator::WalkFragmentSpread(FragmentSpread& sp, const Definition* parent) {
  const FragmentDefinition* frag = Fragment(sp.name);
  sp.definition = frag;
  sp.object_definition = parent;
  if (On(Rule::kKnownFragmentNames) && !frag)
    Report("Unknown fragment " + Quoted(sp.name) + ".", {&sp.name_position});
  if (On(Rule::kPossibleFragmentSpreads) && frag && parent) {
    const Definition* frag_type = schema_.FindType(frag->type_condition.name);
    // A condition on a type that is not composite is skipped here, because the fragment's
    // definition already reports it.
    if (frag_type && frag_type->IsComposite() && !TypesOverlap(frag_type, parent)) {
      Report("Fragment " + Quoted(sp.name) + " cannot be spread here as objects of type " + Quoted(parent->name) +
                 " can never be of type " + Quoted(frag_type->name) + ".",
             {&sp.position});
    }
  }
  if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(sp.directives, nullptr);
  WalkDirectives(sp.directives, DirectiveLocation::kFragmentSpread);
}

// Without a type condition the fragment takes over the enclosing type. With an unknown one `type`
// is null, so the fields inside go unchecked and KnownTypeName gives the single error.
void Validator::WalkInlineFragment(InlineFragment& in, const Definition* enclosing, const Definition* parent) {
  const bool has_condition = !in.type_condition.name.empty();
  const Definition* type = has_condition ? schema_.FindType(in.type_condition.name) : enclosing;
  in.object_definition = parent;
  if (On(Rule::kFragmentsOnCompositeTypes) && has_condition && type && !type->IsComposite()) {
    Report("Fragment cannot condition on non composite type " + Quoted(in.type_condition.name) + ".",
           {&in.type_condition.position});
  }
  if (On(Rule::kPossibleFragmentSpreads) && type && type->IsComposite() && parent && !TypesOverlap(type, parent)) {
    Report("Fragment cannot be spread here as objects of type " + Quoted(parent->name) + " can never be of type " +
               Quoted(type->name) + ".",
           {&in.position});
  }
  if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(in.directives, nullptr);
  if (has_condition) KnownTypeName(in.type_condition.name, in.type_condition.position, false);
  WalkDirectives(in.directives, DirectiveLocation::kInlineFragment);
  WalkSelectionSet(in.selection_set, type && type->IsOutputType() ? type : nullptr, true);
}

// Accepts a name defined by the schema or by the document itself. `type_system` additionally
// accepts the standard type names and offers them as suggestions; the callers here, which deal
// with executable definitions, pass false.
void Validator::KnownTypeName(const std::string& name, const Position& at, bool type_system) {
  if (!On(Rule::kKnownTypeNames)) return;
  if (schema_.FindType(name) || doc_types_.count(name)) return;
  if (type_system && IsStandardTypeName(name)) return;
  std::vector<std::string> candidates;
  if (type_system) {
    for (std::string_view n : kStandardTypeNames) candidates.emplace_back(n);
  }
  // A type in both the schema and the document enters the candidates twice, which
  // ValidationSuggestionList reduces to one suggestion.
  for (const auto& t : schema_.types()) candidates.push_back(t->name);
  for (const auto& [n, d] : doc_types_) candidates.push_back(std::string(n));
  Report("Unknown type " + Quoted(name) + "." + DidYouMean(ValidationSuggestionList(name, candidates)), {&at});
}

// A definition in the document takes precedence over the schema's. The result points into that
// definition rather than copying it, so it must not outlive it.
std::optional<Validator::DirectiveInfo> Validator::LookUpDirective(std::string_view name) const {
  auto it = doc_directives_.find(name);
  if (it != doc_directives_.end()) {
    return DirectiveInfo{&it->second->locations, &it->second->arguments, it->second->repeatable};
  }
  if (const DirectiveDefinition* d = schema_.FindDirective(name)) {
    return DirectiveInfo{&d->locations, &d->arguments, d->repeatable};
  }
  return std::nullopt;
}

// Reports repeats of directives that are not repeatable; unknown ones are skipped, since their
// repeatability cannot be known. A caller that passes `shared` has repeats counted across several
// lists, while null limits the count to this one.
void Validator::UniqueDirectives(const DirectiveList& list, NameMap<const Position*>* shared) {
  NameMap<const Position*> local;
  NameMap<const Position*>& seen = shared ? *shared : local;
  for (const Directive& d : list) {
    auto info = LookUpDirective(d.name);
    if (!info || info->repeatable) continue;
    auto [it, inserted] = seen.emplace(d.name, &d.position);
    if (!inserted) {
      Report("The directive \"@" + d.name + "\" can only be used once at this location.", {it->second, &d.position});
    }
  }
}

void Validator::UniqueArgumentNames(const ArgumentList& args) {
  if (args.size() < 2) return;
  for (const auto& group : RepeatedNames(args, [](const Argument& a) -> std::string_view { return a.name; })) {
    std::vector<const Position*> at;
    for (const Argument* a : group) at.push_back(&a->position);
    Report("There can be only one argument named " + Quoted(group.front()->name) + ".", at);
  }
}

// Binds and checks the directives at one location. The node and the argument types use the
// schema's definition, whereas the checks of location, names and required arguments use
// LookUpDirective, which prefers a definition from the document.
void Validator::WalkDirectives(DirectiveList& list, DirectiveLocation location) {
  for (Directive& d : list) {
    const DirectiveDefinition* def = schema_.FindDirective(d.name);
    d.definition = def;
    d.location = location;
    const auto info = LookUpDirective(d.name);
    if (On(Rule::kKnownDirectives)) {
      if (!info) {
        Report("Unknown directive \"@" + d.name + "\".", {&d.position});
      } else if (std::find(info->locations->begin(), info->locations->end(), location) == info->locations->end()) {
        Report("Directive \"@" + d.name + "\" may not be used on " + std::string(LocationName(location)) + ".",
               {&d.position});
      }
    }
    if (On(Rule::kKnownArgumentNames) && info) {
      for (const Argument& a : d.arguments) {
        if (FindArgument(*info->arguments, a.name)) continue;
        std::vector<std::string> names;
        for (const auto& ad : *info->arguments) names.push_back(ad->name);
        Report("Unknown argument " + Quoted(a.name) + " on directive \"@" + d.name + "\"." +
                   DidYouMean(ValidationSuggestionList(a.name, names)),
               {&a.position});
      }
    }
    if (On(Rule::kUniqueArgumentNames)) UniqueArgumentNames(d.arguments);
    for (Argument& a : d.arguments) {
      // Arguments of a directive the schema does not define are taken as
      // arguments of the enclosing field, as the reference tooling does.
      const ArgumentDefinition* arg_def =
          def ? def->FindArgument(a.name) : (field_def_ ? field_def_->FindArgument(a.name) : nullptr);
      WalkValue(*a.value, arg_def ? &arg_def->type : nullptr);
    }
    if (On(Rule::kProvidedRequiredArguments) && info) {
      for (const auto& ad : *info->arguments) {
        if (!ad->type.non_null || ad->default_value || d.FindArgument(ad->name)) continue;
        Report("Directive \"@" + d.name + "\" argument " + Quoted(ad->name) + " of type " +
                   Quoted(ad->type.String()) + " is required, but it was not provided.",
               {&d.position});
      }
    }
  }
}

// Checks a whole value in one pass and stores the problems, then walks its nodes to report them
// interleaved with repeated input fields. `problems_` and `next_problem_` belong to the value in
// hand, hence the reset at the start.
void Validator::WalkValue(Value& value, const Type* expected) {
  problems_.clear();
  next_problem_ = 0;
  value.expected_type = expected;
  value.definition = nullptr;
  if (expected) {
    CheckValue(schema_, value, CoercionRules::kValidation, [this](const ValueProblem& p) { problems_.push_back(p); });
  }
  // A scalar without problems has nothing to walk. Lists and objects are walked even then, because
  // repeated input fields are found only by the walk. The loop after it reports whatever problems
  // the walk did not match to a node.
  if (value.kind == ValueKind::kList || value.kind == ValueKind::kObject || next_problem_ < problems_.size()) {
    WalkValueNode(value);
  }
  while (next_problem_ < problems_.size()) EmitProblem();
}

// Emits the problems of one node and its children in document order. It only ever looks at the
// next pending problem, so problems must have been stored in the order of this walk to come out at
// their own nodes.
void Validator::WalkValueNode(const Value& v) {
  while (next_problem_ < problems_.size() && problems_[next_problem_].value == &v &&
         !problems_[next_problem_].field) {
    EmitProblem();
  }
  if (v.kind == ValueKind::kList) {
    for (const auto& c : v.children) WalkValueNode(*c.value);
    return;
  }
  if (v.kind != ValueKind::kObject) return;
  // The map is local to this object, so nested objects may use the same field names: `{a: {a: 1}}`
  // is accepted, `{a: 1, a: 2}` is reported.
  NameMap<const Position*> seen;
  for (const ChildValue& c : v.children) {
    while (next_problem_ < problems_.size() && problems_[next_problem_].field == &c) EmitProblem();
    if (On(Rule::kUniqueInputFieldNames)) {
      auto [it, added] = seen.try_emplace(c.name, &c.position);
      if (!added)
        Report("There can be only one input field named " + Quoted(c.name) + ".", {it->second, &c.position});
    }
    WalkValueNode(*c.value);
  }
}

// Lists the variable usages of an operation: those in its directives, in its selections and in the
// fragments it reaches, each fragment contributing once.
std::vector<Usage> Validator::OperationUsages(const OperationDefinition& op) {
  std::vector<Usage> out;
  const FieldDefinition* enclosing = field_def_;
  // Cleared so that directives on the operation and on fragment definitions are not resolved
  // against a field. The cached fragment usages depend on this, since they must not vary with the
  // caller.
  field_def_ = nullptr;
  UsagesInDirectives(op.directives, out);
  UsagesInSelections(op.selection_set, schema_.RootType(op.operation), out);
  for (const FragmentDefinition* frag : ReferencedFragments(op.selection_set)) {
    const auto& in_fragment = FragmentUsages(*frag);
    out.insert(out.end(), in_fragment.begin(), in_fragment.end());
  }
  field_def_ = enclosing;
  return out;
}

// The types inside a fragment follow from its own condition, not from where it is spread, so one
// cached list serves the operations that reach it.
const std::vector<Usage>& Validator::FragmentUsages(const FragmentDefinition& frag) {
  auto [it, inserted] = fragment_usages_.try_emplace(&frag);
  if (inserted) {
    std::vector<Usage> out;
    UsagesInDirectives(frag.directives, out);
    const Definition* type = schema_.FindType(frag.type_condition.name);
    UsagesInSelections(frag.selection_set, type && type->IsOutputType() ? type : nullptr, out);
    it->second = std::move(out);
  }
  return it->second;
}

// Derives types in the same way as the walk, so both must change together, but records variable
// usages instead of checking nodes.
void Validator::UsagesInSelections(const SelectionSet& set, const Definition* type, std::vector<Usage>& out) {
  const Definition* parent = type && type->IsComposite() ? type : nullptr;
  for (const auto& s : set) {
    if (const Field* f = s->AsField()) {
      const FieldDefinition* def = parent ? FieldOn(schema_, *parent, f->name) : nullptr;
      const FieldDefinition* enclosing = field_def_;
      field_def_ = def;
      for (const Argument& a : f->arguments) {
        const ArgumentDefinition* ad = def ? def->FindArgument(a.name) : nullptr;
        UsagesInValue(*a.value, ad ? &ad->type : nullptr, ad ? ad->default_value.get() : nullptr, nullptr, out);
      }
      UsagesInDirectives(f->directives, out);
      if (!f->selection_set.empty()) {
        const Definition* named = def ? Named(&def->type) : nullptr;
        UsagesInSelections(f->selection_set, named && named->IsOutputType() ? named : nullptr, out);
      }
      field_def_ = enclosing;
    } else if (const FragmentSpread* sp = s->AsFragmentSpread()) {
      // Only the spread's directives are visited. OperationUsages adds the fragment's content
      // itself; following it here would count usages twice and never end on a cycle.
      UsagesInDirectives(sp->directives, out);
    } else if (const InlineFragment* in = s->AsInlineFragment()) {
      const Definition* t = in->type_condition.name.empty() ? type : schema_.FindType(in->type_condition.name);
      UsagesInDirectives(in->directives, out);
      UsagesInSelections(in->selection_set, t && t->IsOutputType() ? t : nullptr, out);
    }
  }
}

void Validator::UsagesInDirectives(const DirectiveList& list, std::vector<Usage>& out) {
  for (const Directive& d : list) {
    const DirectiveDefinition* def = schema_.FindDirective(d.name);
    for (const Argument& a : d.arguments) {
      // Repeats the fallback of WalkDirectives: for a directive unknown to the schema, arguments
      // are looked up on the enclosing field. The two must agree, or a variable would be judged by
      // another type than a literal in the same place.
      const ArgumentDefinition* ad =
          def ? def->FindArgument(a.name) : (field_def_ ? field_def_->FindArgument(a.name) : nullptr);
      UsagesInValue(*a.value, ad ? &ad->type : nullptr, ad ? ad->default_value.get() : nullptr, nullptr, out);
    }
  }
}

// Records the variables inside a value together with the type and default of the place where they
// stand. `parent` is the type of the directly enclosing list or object, and null for a value given
// directly as an argument. In `f(x: {name: $n})`, `$n` gets the type of `name` and the type of `x`
// as its parent.
void Validator::UsagesInValue(const Value& v, const Type* type, const Value* default_value, const Type* parent,
                   std::vector<Usage>& out) {
  switch (v.kind) {
    case ValueKind::kVariable:
      // The cast is needed because WalkOperation later writes the variable's definition into this
      // node.
      out.push_back(Usage{const_cast<Value*>(&v), type, default_value, parent});
      return;
    case ValueKind::kList: {
      const Type* element = ElementType(type);
      // List elements have no default of their own, so a nullable variable inside `[Int!]` cannot
      // lean on the default of the argument.
      for (const auto& c : v.children) UsagesInValue(*c.value, element, nullptr, type, out);
      return;
    }
    case ValueKind::kObject: {
      const Definition* def = Named(type);
      for (const auto& c : v.children) {
        const FieldDefinition* f =
            def && def->kind == DefinitionKind::kInputObject ? schema_.FindField(*def, c.name) : nullptr;
        UsagesInValue(*c.value, f ? &f->type : nullptr, f ? f->default_value.get() : nullptr, type, out);
      }
      return;
    }
    default:
      return;
  }
}

}  // namespace internal

using internal::Entry;
using internal::kRuleNames;
using internal::Validator;

// Indexes the name table by the enumerator's value, so the table must keep the order of the enum.
std::string_view RuleName(Rule rule) { return kRuleNames[static_cast<size_t>(rule)]; }

std::optional<Rule> FindRule(std::string_view name) {
  // "Rule" at the end is optional and is cut off before the lookup, so a name is found with or
  // without it.
  if (name.ends_with("Rule")) name.remove_suffix(4);
  for (size_t i = 0; i < kRuleCount; ++i) {
    if (kRuleNames[i] == name) return static_cast<Rule>(i);
  }
  return std::nullopt;
}

// The set is a range of the enum, from its start through kMaxIntrospectionDepth. Where a new rule
// is placed in the enum therefore decides whether it is included here.
RuleSet StandardRules() {
  RuleSet s;
  for (size_t i = 0; i <= static_cast<size_t>(Rule::kMaxIntrospectionDepth); ++i) s.Add(static_cast<Rule>(i));
  return s;
}

// The range from kLoneSchemaDefinition to the end of the enum; as above, an enumerator's position
// decides its membership.
RuleSet TypeSystemRules() {
  RuleSet s;
  for (size_t i = static_cast<size_t>(Rule::kLoneSchemaDefinition); i < kRuleCount; ++i) s.Add(static_cast<Rule>(i));
  return s;
}

// A query document keeps operations and fragments in separate lists, so their common order is
// rebuilt from the positions before validating.
ErrorList ValidateQuery(const Schema& schema, QueryDocument& doc, const ValidateOptions& options) {
  // Written order: by position within a source, sources in first-named order.
  std::vector<const Source*> sources;
  // Gives a source its number when it is first met, operations before fragments. Nodes without a
  // source share the null pointer and therefore one number.
  auto source_index = [&sources](const Position& p) {
    auto it = std::find(sources.begin(), sources.end(), p.source.get());
    if (it != sources.end()) return static_cast<size_t>(it - sources.begin());
    sources.push_back(p.source.get());
    return sources.size() - 1;
  };
  struct Keyed {
    size_t source;
    Entry entry;
  };
  std::vector<Keyed> keyed;
  for (auto& op : doc.operations) {
    keyed.push_back({source_index(op->position), Entry{Document::EntryKind::kOperation, op.get(), op->position}});
  }
  for (auto& f : doc.fragments) {
    keyed.push_back({source_index(f->position), Entry{Document::EntryKind::kFragment, f.get(), f->position}});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.source != b.source) return a.source < b.source;
    if (a.entry.start.line != b.entry.start.line) return a.entry.start.line < b.entry.start.line;
    return a.entry.start.column < b.entry.start.column;
  });
  std::vector<Entry> entries;
  entries.reserve(keyed.size());
  for (Keyed& k : keyed) entries.push_back(std::move(k.entry));
  return Validator(schema, options).Run(std::move(entries), doc, nullptr);
}

// The document already records its written order, so no sorting is needed. An order entry holds a
// kind and an index into the list for that kind, which the switch turns into a plain pointer; the
// document keeps ownership and must outlive the run.
ErrorList ValidateDocument(const Schema& schema, Document& doc, const ValidateOptions& options) {
  std::vector<Entry> entries;
  entries.reserve(doc.order.size());
  auto& ex = doc.executable;
  auto& ts = doc.type_system;
  for (const Document::Entry& e : doc.order) {
    Entry::Node node;
    switch (e.kind) {
      case Document::EntryKind::kOperation:
        node = ex.operations[e.index].get();
        break;
      case Document::EntryKind::kFragment:
        node = ex.fragments[e.index].get();
        break;
      case Document::EntryKind::kSchema:
        node = ts.schema[e.index].get();
        break;
      case Document::EntryKind::kSchemaExtension:
        node = ts.schema_extensions[e.index].get();
        break;
      case Document::EntryKind::kDirective:
        node = ts.directives[e.index].get();
        break;
      case Document::EntryKind::kDefinition:
        node = ts.definitions[e.index].get();
        break;
      case Document::EntryKind::kExtension:
        node = ts.extensions[e.index].get();
        break;
    }
    entries.push_back(Entry{e.kind, node, e.position});
  }
  return Validator(schema, options).Run(std::move(entries), ex, &ts);
}

}  // namespace graphql
