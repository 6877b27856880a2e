#pragma once

// The validator's declaration and the helpers its files share. The public door
// is lib/graphql/validator.h; this class walks one document once, in written
// order, and checks every rule on the way. Its members live in files by family:
// the walk and reporting (walk.cc), the executable definitions' rules
// (../validator.cc), overlapping fields (overlapping_fields.cc), the type-system
// rules (type_system.cc) and the depth of introspection queries
// (introspection_depth.cc).

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "lib/graphql/coercion.h"
#include "lib/graphql/introspection.h"
#include "lib/graphql/schema.h"
#include "lib/graphql/suggest.h"
#include "lib/graphql/validator.h"

namespace graphql::internal {

inline constexpr std::string_view kRuleNames[kRuleCount] = {
    "ExecutableDefinitions",
    "UniqueOperationNames",
    "LoneAnonymousOperation",
    "SingleFieldSubscriptions",
    "KnownTypeNames",
    "FragmentsOnCompositeTypes",
    "VariablesAreInputTypes",
    "ScalarLeafs",
    "FieldsOnCorrectType",
    "UniqueFragmentNames",
    "KnownFragmentNames",
    "NoUnusedFragments",
    "PossibleFragmentSpreads",
    "NoFragmentCycles",
    "UniqueVariableNames",
    "NoUndefinedVariables",
    "NoUnusedVariables",
    "KnownDirectives",
    "UniqueDirectivesPerLocation",
    "KnownArgumentNames",
    "UniqueArgumentNames",
    "ValuesOfCorrectType",
    "ProvidedRequiredArguments",
    "VariablesInAllowedPosition",
    "OverlappingFieldsCanBeMerged",
    "UniqueInputFieldNames",
    "MaxIntrospectionDepth",
    "LoneSchemaDefinition",
    "UniqueOperationTypes",
    "UniqueTypeNames",
    "UniqueEnumValueNames",
    "UniqueFieldDefinitionNames",
    "UniqueArgumentDefinitionNames",
    "UniqueDirectiveNames",
    "PossibleTypeExtensions",
};

// Introspection lists nested deeper than this are refused: each level can
// multiply the size of the answer.
constexpr int kMaxIntrospectionListDepth = 3;

// Work allowed for the introspection-depth search among fragments that spread
// each other in a cycle, where results cannot be remembered; beyond it the
// selection is refused as too deep.
constexpr int kIntrospectionDepthBudget = 100000;

// The longest explanation of a field conflict, in bytes, and the most fields
// located on each side of a conflict: conflicts of subfields can nest and
// multiply without end.
constexpr size_t kMaxReasonLength = 1000;
constexpr size_t kMaxConflictFields = 20;

// Comparisons of two fields allowed in one document, as in the reference
// tooling: the comparisons of the fields of one response name grow with the
// square of their number, so beyond this validation stops ("Validation
// aborted.") rather than taking hours.
constexpr int64_t kMaxFieldComparisons = 250'000;

// How deeply the checks that follow fragment spreads may nest fragments.
constexpr int kMaxSpreadDepth = 1000;

// Thrown to stop validation at the error limit.
struct Abort {};

// A shorthand for name lookups keyed by views into the document.
template <class T>
using NameMap = std::unordered_map<std::string_view, T>;

inline std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out.append(s);
  out += '"';
  return out;
}

inline const Type& Innermost(const Type& t) { return t.elem ? Innermost(*t.elem) : t; }

inline DirectiveLocation LocationOf(OperationType op) {
  switch (op) {
    case OperationType::kQuery:
      return DirectiveLocation::kQuery;
    case OperationType::kMutation:
      return DirectiveLocation::kMutation;
    case OperationType::kSubscription:
      return DirectiveLocation::kSubscription;
  }
  return DirectiveLocation::kQuery;
}

// The standard scalars and the introspection types: type-system definitions
// may name them whether the schema has them or not.
constexpr std::string_view kStandardTypeNames[] = {
    "String",     "Int",     "Float",        "Boolean",     "ID",          "__Schema",           "__Type",
    "__TypeKind", "__Field", "__InputValue", "__EnumValue", "__Directive", "__DirectiveLocation"};

inline bool IsStandardTypeName(std::string_view name) {
  return std::find(std::begin(kStandardTypeNames), std::end(kStandardTypeNames), name) != std::end(kStandardTypeNames);
}

// The groups of items that share a name, in order of first occurrence, each
// in written order; only groups of more than one item.
template <class T, class NameFn>
std::vector<std::vector<const T*>> RepeatedNames(const std::vector<T>& items, NameFn name) {
  std::vector<std::vector<const T*>> groups;
  NameMap<size_t> index;
  for (const T& item : items) {
    auto [it, added] = index.try_emplace(name(item), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(&item);
  }
  std::erase_if(groups, [](const auto& g) { return g.size() < 2; });
  return groups;
}

// A value as the overlapping-fields rule compares arguments: object fields
// in natural order of their names, strings and block strings apart.
inline void AppendCanonical(std::string& out, const Value& v) {
  out += static_cast<char>('a' + static_cast<int>(v.kind));
  out += std::to_string(v.raw.size());
  out += ':';
  out += v.raw;
  out += '(';
  std::vector<const ChildValue*> children;
  children.reserve(v.children.size());
  for (const auto& c : v.children) children.push_back(&c);
  if (v.kind == ValueKind::kObject) {
    std::stable_sort(children.begin(), children.end(),
                     [](const ChildValue* x, const ChildValue* y) { return NaturalCompare(x->name, y->name) < 0; });
  }
  for (const ChildValue* c : children) {
    out += std::to_string(c->name.size());
    out += ':';
    out += c->name;
    AppendCanonical(out, *c->value);
  }
  out += ')';
}

// ---- the document's definitions in written order ----

// One definition: `kind` tells a schema from its extension and a type
// definition from a type extension, which share their node types.
struct Entry {
  using Node = std::variant<OperationDefinition*, FragmentDefinition*, SchemaDefinition*, DirectiveDefinition*,
                            Definition*>;
  Document::EntryKind kind;
  Node node;
  Position start;

  const void* Address() const {
    return std::visit([](const auto* n) -> const void* { return n; }, node);
  }
};

// ---- overlapping fields ----

struct FieldEntry {
  const Definition* parent;  // the type the field is selected on (any kind)
  const Field* node;
  const FieldDefinition* def;  // the parent's own field (never a meta-field)
};

struct FieldsAndFragments {
  // Response names in first-seen order with their fields.
  std::vector<std::pair<std::string_view, std::vector<FieldEntry>>> fields;
  std::vector<std::string_view> fragment_names;

  const std::vector<FieldEntry>* Find(std::string_view name) const {
    if (index.empty()) {
      for (const auto& [n, entries] : fields) {
        if (n == name) return &entries;
      }
      return nullptr;
    }
    auto it = index.find(name);
    return it == index.end() ? nullptr : &fields[it->second].second;
  }

  std::vector<FieldEntry>& Add(std::string_view name) {
    if (index.empty() && fields.size() < kLinear) {
      for (auto& [n, entries] : fields) {
        if (n == name) return entries;
      }
      fields.push_back({name, {}});
      if (fields.size() == kLinear) {
        for (size_t i = 0; i < fields.size(); ++i) index.emplace(fields[i].first, i);
      }
      return fields.back().second;
    }
    auto [it, added] = index.try_emplace(name, fields.size());
    if (added) fields.push_back({name, {}});
    return fields[it->second].second;
  }

 private:
  // Up to this many response names are searched in order; more are hashed.
  static constexpr size_t kLinear = 16;
  NameMap<size_t> index;
};

struct Conflict {
  std::string response_name;
  std::string reason;         // when there are no sub-conflicts
  std::vector<Conflict> sub;  // conflicts of subfields
  std::vector<const Field*> fields1;
  std::vector<const Field*> fields2;
};

inline std::string ReasonMessage(const Conflict& c) {
  if (c.sub.empty()) return c.reason;
  std::string out;
  for (size_t i = 0; i < c.sub.size(); ++i) {
    if (i > 0) out += " and ";
    out += "subfields \"" + c.sub[i].response_name + "\" conflict because " + ReasonMessage(c.sub[i]);
  }
  return out;
}

// Pairs already compared, and whether the comparison took the fields as
// mutually exclusive: a comparison of exclusive fields covers only exclusive
// ones, one of fields that may meet covers both.
template <class A, class B>
class PairSet {
 public:
  bool Has(const A& a, const B& b, bool mutually_exclusive) const {
    auto it = data_.find({a, b});
    if (it == data_.end()) return false;
    return mutually_exclusive || it->second == mutually_exclusive;
  }
  void Add(const A& a, const B& b, bool mutually_exclusive) { data_[{a, b}] = mutually_exclusive; }

 private:
  std::map<std::pair<A, B>, bool> data_;
};

// Pairs of fragments, in either order.
class FragmentPairSet {
 public:
  bool Has(std::string_view a, std::string_view b, bool mutually_exclusive) const {
    return a < b ? set_.Has(a, b, mutually_exclusive) : set_.Has(b, a, mutually_exclusive);
  }
  void Add(std::string_view a, std::string_view b, bool mutually_exclusive) {
    a < b ? set_.Add(a, b, mutually_exclusive) : set_.Add(b, a, mutually_exclusive);
  }

 private:
  PairSet<std::string_view, std::string_view> set_;
};

// ---- variable usages ----

struct Usage {
  Value* node;
  const Type* type;            // the type expected where it is used; null when unknown
  const Value* default_value;  // the default of that position (argument or input field)
  const Type* parent_type;     // the type of the enclosing list or input object position
};

class Validator {
 public:
  Validator(const Schema& schema, const ValidateOptions& options)
      : schema_(schema), rules_(options.rules), max_errors_(options.max_errors) {}

  ErrorList Run(std::vector<Entry> entries, QueryDocument& executable, const SchemaDocument* type_system);

 private:
  bool On(Rule r) const { return rules_.Has(r); }

  // ---- reporting ----

  // Entering a fragment through a spread, in the checks that follow spreads
  // recursively: a long chain of fragments must end in an error, not in an
  // exhausted stack.
  struct SpreadDepth {
    explicit SpreadDepth(Validator& v) : validator(v) {
      if (++validator.spread_depth_ > kMaxSpreadDepth) {
        validator.errors_.push_back(
            std::make_shared<GQLError>("Validation aborted: fragments are spread inside one another more than " +
                                       std::to_string(kMaxSpreadDepth) + " levels deep."));
        throw Abort{};
      }
    }
    ~SpreadDepth() { --validator.spread_depth_; }
    Validator& validator;
  };

  void Report(std::string message, std::initializer_list<const Position*> at);

  void Report(std::string message, const std::vector<const Position*>& at);

  // Where a definition's text begins.
  const Position* StartOf(const void* node, const Position& fallback) const {
    auto it = entry_starts_.find(node);
    return it == entry_starts_.end() ? &fallback : it->second;
  }

  // ---- types ----

  // The definition of a type's named type; remembered per type reference,
  // since the same few field types are looked up again and again.
  const Definition* Named(const Type* t) {
    if (!t) return nullptr;
    auto [it, added] = named_.try_emplace(t, nullptr);
    if (added) it->second = schema_.FindType(t->Name());
    return it->second;
  }

  // The type without its outermost "!".
  const Type* Nullable(const Type* t);

  // The type expected of the elements of a list literal at a position of
  // type `t` (a single value stands for a list, so a non-list type applies
  // to the elements themselves).
  const Type* ElementType(const Type* t) {
    const Type* nullable = Nullable(t);
    if (nullable && nullable->IsList()) return nullable->elem.get();
    return nullable;
  }

  // Whether `maybe_sub` is `abstract_type` or one of its possible types or
  // implementations.
  bool IsSubType(const Definition& abstract_type, const Definition& maybe_sub) const;

  bool TypesOverlap(const Definition* a, const Definition* b) const;

  // Whether a value of type `sub` may be used where `super` is expected.
  bool IsTypeSubTypeOf(const Type& sub, bool sub_non_null, const Type& super, bool super_non_null) const;

  // ---- the walk ----

  void Walk();

  // ---- operations ----

  void WalkOperation(OperationDefinition& op);

  void UniqueVariableNames(const OperationDefinition& op);

  void WalkVariableDefinition(VariableDefinition& v);

  void VariableInAllowedPosition(const VariableDefinition& def, const Usage& u);

  // ---- subscriptions ----

  // Whether @skip or @include leave the selection out, judged on literals
  // only: the variables of a subscription are not known while validating.
  static bool Skipped(const DirectiveList& directives);

  bool ConditionMatches(const std::string& condition, const Definition& runtime_type) const;

  void CollectRootFields(const SelectionSet& set, const Definition& type,
                         std::vector<std::pair<std::string_view, std::vector<const Field*>>>& fields,
                         NameMap<size_t>& index, std::unordered_set<std::string_view>& visited);

  void SingleFieldSubscriptions(const OperationDefinition& op);

  // ---- fragments ----

  const FragmentDefinition* Fragment(std::string_view name) const {
    auto it = fragments_.find(name);
    return it == fragments_.end() ? nullptr : it->second;
  }

  void WalkFragmentDefinition(FragmentDefinition& frag);

  // The fragment spreads of a selection set and of the selection sets nested
  // in it (not those of the fragments spread), in the reference tooling's
  // order: the spreads of a set before those of its nested sets, nested sets
  // taken last first.
  const std::vector<const FragmentSpread*>& Spreads(const SelectionSet& top);

  // The fragments that a selection set spreads, directly or through other
  // fragments, each once: breadth first, each set's spreads in the order of
  // Spreads(). The reference tooling remembers the answer by the names a set
  // spreads itself, whatever their order or nesting, and gives a later set
  // with the same names the same order; so does this.
  const std::vector<const FragmentDefinition*>& ReferencedFragments(const SelectionSet& top);

  void DetectCycles(const FragmentDefinition& frag);

  void NoUnusedFragments();

  // ---- selections ----

  // `type` is the type the selections apply to (any kind; null when
  // unknown); fields are looked up on it when it is composite. The fields
  // of an inline fragment are compared with those around it where the
  // enclosing selection set is checked, so its own set is not checked again.
  void WalkSelectionSet(SelectionSet& set, const Definition* type, bool inline_fragment = false);

  void WalkField(Field& f, const Definition* parent);

  void FieldsOnCorrectType(const Field& f, const Definition& parent);

  void WalkFragmentSpread(FragmentSpread& sp, const Definition* parent);

  void WalkInlineFragment(InlineFragment& in, const Definition* enclosing, const Definition* parent);

  // ---- names of types ----

  void KnownTypeName(const std::string& name, const Position& at, bool type_system);

  // ---- directives and arguments ----

  // The locations, arguments and repeatability of a directive as the rules
  // see it: a definition in the document takes the place of the schema's.
  struct DirectiveInfo {
    const std::vector<DirectiveLocation>* locations = nullptr;
    const ArgumentDefinitionList* arguments = nullptr;
    bool repeatable = false;
  };
  std::optional<DirectiveInfo> LookUpDirective(std::string_view name) const;

  // Non-repeatable directives used twice in one list. Type definitions and
  // their extensions share one record per type name, the schema definition
  // and its extensions another.
  void UniqueDirectives(const DirectiveList& list, NameMap<const Position*>* shared);

  void UniqueArgumentNames(const ArgumentList& args);

  void WalkDirectives(DirectiveList& list, DirectiveLocation location);

  // ---- values ----

  // Checks a literal against the type expected at its position (none when
  // unknown): the literal checks, reported node by node as the walk reaches
  // them, and repeated input field names.
  void WalkValue(Value& value, const Type* expected);

  void EmitProblem() {
    ValueProblem& p = problems_[next_problem_++];
    if (On(Rule::kValuesOfCorrectType)) Report(std::move(p.message), {&p.position});
  }

  void WalkValueNode(const Value& v);

  // ---- variable usages ----

  std::vector<Usage> OperationUsages(const OperationDefinition& op);

  const std::vector<Usage>& FragmentUsages(const FragmentDefinition& frag);

  void UsagesInSelections(const SelectionSet& set, const Definition* type, std::vector<Usage>& out);

  void UsagesInDirectives(const DirectiveList& list, std::vector<Usage>& out);

  // `type` is the type expected at the value's position, `parent` the type of
  // the enclosing position.
  void UsagesInValue(const Value& v, const Type* type, const Value* default_value, const Type* parent,
                     std::vector<Usage>& out);

  // ---- overlapping fields ----

  void OverlappingFields(const SelectionSet& set, const Definition* parent);

  // The fields of a selection set by response name and the fragments it
  // spreads, for the type it is taken as (a fragment spread takes its own
  // type condition, which may differ from the type its definition's
  // selections were checked as when that is not composite).
  const FieldsAndFragments& FieldsAndFragmentNames(const Definition* parent, const SelectionSet& set);

  void CollectFieldsAndFragmentNames(const Definition* parent, const SelectionSet& set, FieldsAndFragments& out,
                                     std::unordered_set<std::string_view>& fragment_names);

  const FieldsAndFragments* ReferencedFieldsAndFragmentNames(std::string_view fragment_name) {
    const FragmentDefinition* frag = Fragment(fragment_name);
    if (!frag) return nullptr;
    return &FieldsAndFragmentNames(schema_.FindType(frag->type_condition.name), frag->selection_set);
  }

  void CollectConflictsWithin(std::vector<Conflict>& conflicts, const FieldsAndFragments& ff);

  void CollectConflictsBetween(std::vector<Conflict>& conflicts, bool mutually_exclusive, const FieldsAndFragments& a,
                               const FieldsAndFragments& b);

  void CollectConflictsBetweenFieldsAndFragment(std::vector<Conflict>& conflicts, bool mutually_exclusive,
                                                const FieldsAndFragments& fields, std::string_view fragment_name);

  void CollectConflictsBetweenFragments(std::vector<Conflict>& conflicts, bool mutually_exclusive,
                                        std::string_view name1, std::string_view name2);

  std::vector<Conflict> ConflictsBetweenSubSelections(bool mutually_exclusive, const Definition* parent1,
                                                      const SelectionSet& set1, const Definition* parent2,
                                                      const SelectionSet& set2);

  // Adds the fields of a subfield conflict to those of the enclosing one, up
  // to kMaxConflictFields; when only some fit, the last ones (the deepest) are
  // kept.
  static void AppendFields(std::vector<const Field*>& to, const std::vector<const Field*>& from) {
    if (to.size() >= kMaxConflictFields) return;
    const size_t room = kMaxConflictFields - to.size();
    auto first = from.size() > room ? from.end() - static_cast<std::ptrdiff_t>(room) : from.begin();
    to.insert(to.end(), first, from.end());
  }

  bool TypesConflict(const Type& a, const Type& b) const;

  // The arguments of a field for comparisons: the canonical text of each
  // written value, and of the last value written for each name.
  struct ArgumentTexts {
    std::vector<std::pair<std::string_view, std::string>> written;
    NameMap<const std::string*> last;
  };
  const ArgumentTexts& ArgumentsOf(const Field& f);

  // Whether two fields have the same arguments: as many, and each one written
  // on the first equal to the last one of that name written on the second.
  bool SameArguments(const Field& a, const Field& b);

  std::optional<Conflict> FindConflict(bool parents_mutually_exclusive, std::string_view response_name,
                                       const FieldEntry& f1, const FieldEntry& f2);

  // ---- introspection depth ----

  bool IntrospectionTooDeep(const Field& f) {
    depth_budget_ = kIntrospectionDepthBudget;
    Visiting visiting;
    return TooDeep(f.selection_set, 0, visiting);
  }

  // Whether the selections nest list-valued introspection fields too deeply,
  // `depth` such fields being open around them.
  // The fragments being visited, each with the depth at which it was
  // entered: a fragment is not entered again at the same depth (it would add
  // nothing), but may be at a greater one.
  using Visiting = std::set<std::pair<std::string_view, int>>;

  bool TooDeep(const SelectionSet& set, int depth, Visiting& visiting);

  bool FragmentTooDeep(std::string_view name, int depth, Visiting& visiting);

  // Whether a fragment can reach itself through spreads.
  bool InCycle(std::string_view name);

  // ---- type-system definitions ----

  void WalkSchemaDefinition(SchemaDefinition& s, bool extension);

  void WalkDirectiveDefinition(DirectiveDefinition& d);

  void UniqueArgumentDefinitions(const std::string& owner, const ArgumentDefinitionList& args);

  void WalkTypeDefinition(Definition& t, bool extension);

  void WalkInputValues(ArgumentDefinitionList& args) {
    for (auto& a : args) {
      if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(a->directives, nullptr);
      WalkInputValue(a->type, a->default_value.get(), a->directives, DirectiveLocation::kArgumentDefinition);
    }
  }

  // An argument or input field definition; its default value has no
  // expected type, as in the reference tooling.
  void WalkInputValue(const Type& type, Value* default_value, DirectiveList& directives, DirectiveLocation location) {
    KnownTypeName(Innermost(type).named, Innermost(type).position, true);
    if (default_value) WalkValue(*default_value, nullptr);
    WalkDirectives(directives, location);
  }

  void PossibleTypeExtension(const Definition& ext);

  const Schema& schema_;
  const RuleSet rules_;
  const size_t max_errors_;
  ErrorList errors_;

  std::vector<Entry> entries_;
  std::unordered_map<const void*, const Position*> entry_starts_;
  NameMap<FragmentDefinition*> fragments_;  // the last definition of each name
  NameMap<const Definition*> doc_types_;    // type definitions written in the document
  NameMap<const DirectiveDefinition*> doc_directives_;
  size_t operation_count_ = 0;

  // The field whose arguments and selections are being walked.
  const FieldDefinition* field_def_ = nullptr;
  // Set inside an introspection field already refused as too deep.
  bool depth_checked_ = false;

  std::unordered_map<const Type*, const Definition*> named_;
  std::deque<Type> derived_;
  std::unordered_map<const Type*, const Type*> nullable_;

  std::vector<ValueProblem> problems_;
  size_t next_problem_ = 0;

  NameMap<const Position*> operation_names_;
  NameMap<const Position*> fragment_names_;
  std::unordered_map<const SelectionSet*, std::vector<const FragmentSpread*>> spreads_;
  std::unordered_map<const FragmentDefinition*, std::vector<Usage>> fragment_usages_;
  std::map<std::vector<std::string_view>, std::vector<const FragmentDefinition*>> referenced_fragments_;
  std::unordered_set<std::string_view> cycle_visited_;
  std::vector<const FragmentSpread*> cycle_path_;
  NameMap<size_t> cycle_path_index_;

  std::map<std::pair<const SelectionSet*, const Definition*>, std::unique_ptr<FieldsAndFragments>> fields_cache_;
  int64_t comparisons_ = 0;
  std::unordered_map<const Field*, ArgumentTexts> argument_texts_;
  int spread_depth_ = 0;
  FragmentPairSet compared_fragment_pairs_;
  PairSet<const FieldsAndFragments*, std::string_view> compared_fields_and_fragments_;

  std::map<std::pair<std::string_view, int>, bool> depth_memo_;
  NameMap<bool> in_cycle_;
  int depth_budget_ = 0;

  int schema_definitions_ = 0;
  const Position* operation_types_[3] = {nullptr, nullptr, nullptr};
  NameMap<const Position*> type_names_;
  NameMap<const Position*> directive_names_;
  NameMap<NameMap<const Position*>> enum_values_;
  NameMap<NameMap<const Position*>> field_names_;
  NameMap<const Position*> schema_directives_;
  NameMap<NameMap<const Position*>> type_directives_;
};

}  // namespace graphql::internal
