#include "lib/graphql/validator.h"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "lib/graphql/coercion.h"
#include "lib/graphql/introspection.h"
#include "lib/graphql/schema.h"
#include "lib/graphql/suggest.h"

namespace graphql {

namespace {

constexpr std::string_view kRuleNames[kRuleCount] = {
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

std::string Quoted(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  out.append(s);
  out += '"';
  return out;
}

const Type& Innermost(const Type& t) { return t.elem ? Innermost(*t.elem) : t; }

DirectiveLocation LocationOf(OperationType op) {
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

bool IsStandardTypeName(std::string_view name) {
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
void AppendCanonical(std::string& out, const Value& v) {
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

struct Entry {
  Document::EntryKind kind;
  void* node;
  Position start;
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

std::string ReasonMessage(const Conflict& c) {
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

  ErrorList Run(std::vector<Entry> entries, QueryDocument& executable, const SchemaDocument* type_system) {
    entries_ = std::move(entries);
    for (auto& f : executable.fragments) fragments_[f->name] = f.get();
    operation_count_ = executable.operations.size();
    if (type_system) {
      for (const auto& d : type_system->definitions) doc_types_[d->name] = d.get();
      for (const auto& d : type_system->directives) doc_directives_[d->name] = d.get();
    }
    for (const Entry& e : entries_) entry_starts_[e.node] = &e.start;
    try {
      Walk();
    } catch (const Abort&) {
    }
    return std::move(errors_);
  }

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

  void Report(std::string message, std::initializer_list<const Position*> at) {
    std::vector<const Position*> positions;
    for (const Position* p : at) {
      if (p) positions.push_back(p);
    }
    Report(std::move(message), positions);
  }

  void Report(std::string message, const std::vector<const Position*>& at) {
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
  const Type* Nullable(const Type* t) {
    if (!t || !t->non_null) return t;
    auto it = nullable_.find(t);
    if (it != nullable_.end()) return it->second;
    Type& copy = derived_.emplace_back(*t);
    copy.non_null = false;
    nullable_.emplace(t, &copy);
    return &copy;
  }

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
  bool IsSubType(const Definition& abstract_type, const Definition& maybe_sub) const {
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

  bool TypesOverlap(const Definition* a, const Definition* b) const {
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

  // Whether a value of type `sub` may be used where `super` is expected.
  bool IsTypeSubTypeOf(const Type& sub, bool sub_non_null, const Type& super, bool super_non_null) const {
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

  // ---- the walk ----

  void Walk() {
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
            Report("The " + Quoted(static_cast<DirectiveDefinition*>(e.node)->name) + " definition is not executable.",
                   {&e.start});
            break;
          case Document::EntryKind::kDefinition:
          case Document::EntryKind::kExtension:
            Report("The " + Quoted(static_cast<Definition*>(e.node)->name) + " definition is not executable.",
                   {&e.start});
            break;
        }
      }
    }
    for (const Entry& e : entries_) {
      switch (e.kind) {
        case Document::EntryKind::kOperation:
          WalkOperation(*static_cast<OperationDefinition*>(e.node));
          break;
        case Document::EntryKind::kFragment:
          WalkFragmentDefinition(*static_cast<FragmentDefinition*>(e.node));
          break;
        case Document::EntryKind::kSchema:
          WalkSchemaDefinition(*static_cast<SchemaDefinition*>(e.node), false);
          break;
        case Document::EntryKind::kSchemaExtension:
          WalkSchemaDefinition(*static_cast<SchemaDefinition*>(e.node), true);
          break;
        case Document::EntryKind::kDirective:
          WalkDirectiveDefinition(*static_cast<DirectiveDefinition*>(e.node));
          break;
        case Document::EntryKind::kDefinition:
          WalkTypeDefinition(*static_cast<Definition*>(e.node), false);
          break;
        case Document::EntryKind::kExtension:
          WalkTypeDefinition(*static_cast<Definition*>(e.node), true);
          break;
      }
    }
    if (On(Rule::kNoUnusedFragments)) NoUnusedFragments();
  }

  // ---- operations ----

  void WalkOperation(OperationDefinition& op) {
    if (On(Rule::kUniqueOperationNames) && !op.name.empty()) {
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
    NameMap<std::pair<VariableDefinition*, VariableDefinition*>> defs;
    for (auto& v : op.variable_definitions) {
      auto [it, added] = defs.try_emplace(v->variable, v.get(), v.get());
      it->second.second = v.get();
    }
    NameMap<bool> used;
    for (const Usage& u : usages) {
      used[u.node->raw] = true;
      auto it = defs.find(u.node->raw);
      if (it == defs.end()) continue;
      it->second.first->used = true;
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

  void UniqueVariableNames(const OperationDefinition& op) {
    for (const auto& group :
         RepeatedNames(op.variable_definitions, [](const auto& v) -> std::string_view { return v->variable; })) {
      std::vector<const Position*> at;
      for (const auto* v : group) at.push_back(&(*v)->name_position);
      Report("There can be only one variable named \"$" + (*group.front())->variable + "\".", at);
    }
  }

  void WalkVariableDefinition(VariableDefinition& v) {
    const Definition* def = Named(&v.type);
    v.definition = def;
    if (On(Rule::kVariablesAreInputTypes) && def && !def->IsInputType()) {
      Report("Variable \"$" + v.variable + "\" cannot be non-input type " + Quoted(v.type.String()) + ".",
             {&v.type.position});
    }
    if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(v.directives, nullptr);
    KnownTypeName(Innermost(v.type).named, Innermost(v.type).position, false);
    if (v.default_value) WalkValue(*v.default_value, def && def->IsInputType() ? &v.type : nullptr);
    WalkDirectives(v.directives, DirectiveLocation::kVariableDefinition);
  }

  void VariableInAllowedPosition(const VariableDefinition& def, const Usage& u) {
    if (!u.type || !Named(&def.type)) return;
    const Type& var_type = def.type;
    bool allowed;
    if (u.type->non_null && !var_type.non_null) {
      // A nullable variable may stand where a value is required when it or
      // the position has a default.
      const bool var_default = def.default_value && !def.default_value->IsNull();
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
      const Definition* parent = Named(u.parent_type);
      if (parent && parent->kind == DefinitionKind::kInputObject && FindDirective(parent->directives, "oneOf") &&
          !var_type.non_null) {
        Report("Variable \"$" + u.node->raw + "\" is of type " + Quoted(var_type.String()) +
                   " but must be non-nullable to be used for OneOf Input Object " + Quoted(parent->name) + ".",
               {&def.position, &u.node->position});
      }
    }
  }

  // ---- subscriptions ----

  // Whether @skip or @include leave the selection out, judged on literals
  // only: the variables of a subscription are not known while validating.
  static bool Skipped(const DirectiveList& directives) {
    for (const Directive& d : directives) {
      if (d.name != "skip" && d.name != "include") continue;
      const Argument* a = d.FindArgument("if");
      if (!a || a->value->kind != ValueKind::kBoolean) continue;
      if ((d.name == "skip") == (a->value->raw == "true")) return true;
    }
    return false;
  }

  bool ConditionMatches(const std::string& condition, const Definition& runtime_type) const {
    if (condition.empty()) return true;
    const Definition* type = schema_.FindType(condition);
    if (!type) return false;
    if (type == &runtime_type) return true;
    return type->IsAbstract() && IsSubType(*type, runtime_type);
  }

  void CollectRootFields(const SelectionSet& set, const Definition& type,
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
        if (!visited.insert(sp->name).second) continue;
        const FragmentDefinition* frag = Fragment(sp->name);
        if (!frag || !ConditionMatches(frag->type_condition.name, type)) continue;
        SpreadDepth depth(*this);
        CollectRootFields(frag->selection_set, type, fields, index, visited);
      }
    }
  }

  void SingleFieldSubscriptions(const OperationDefinition& op) {
    const Definition* type = schema_.subscription;
    if (!type) return;
    std::vector<std::pair<std::string_view, std::vector<const Field*>>> fields;
    NameMap<size_t> index;
    std::unordered_set<std::string_view> visited;
    CollectRootFields(op.selection_set, *type, fields, index, visited);
    const std::string subject = op.name.empty() ? "Anonymous Subscription" : "Subscription " + Quoted(op.name);
    if (fields.size() > 1) {
      std::vector<const Position*> extra;
      for (size_t i = 1; i < fields.size(); ++i) {
        for (const Field* f : fields[i].second) extra.push_back(&f->position);
      }
      Report(subject + " must select only one top level field.", extra);
    }
    for (const auto& [key, group] : fields) {
      if (!group.front()->name.starts_with("__")) continue;
      std::vector<const Position*> at;
      for (const Field* f : group) at.push_back(&f->position);
      Report(subject + " must not select an introspection top level field.", at);
    }
  }

  // ---- fragments ----

  const FragmentDefinition* Fragment(std::string_view name) const {
    auto it = fragments_.find(name);
    return it == fragments_.end() ? nullptr : it->second;
  }

  void WalkFragmentDefinition(FragmentDefinition& frag) {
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
    WalkSelectionSet(frag.selection_set, type && type->IsOutputType() ? type : nullptr);
  }

  // The fragment spreads of a selection set and of the selection sets nested
  // in it (not those of the fragments spread), in the reference tooling's
  // order: the spreads of a set before those of its nested sets, nested sets
  // taken last first.
  const std::vector<const FragmentSpread*>& Spreads(const SelectionSet& top) {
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

  // The fragments that a selection set spreads, directly or through other
  // fragments, each once: breadth first, each set's spreads in the order of
  // Spreads(). The reference tooling remembers the answer by the names a set
  // spreads itself, whatever their order or nesting, and gives a later set
  // with the same names the same order; so does this.
  const std::vector<const FragmentDefinition*>& ReferencedFragments(const SelectionSet& top) {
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

  void DetectCycles(const FragmentDefinition& frag) {
    if (!cycle_visited_.insert(frag.name).second) return;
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
    cycle_path_index_.erase(frag.name);
  }

  void NoUnusedFragments() {
    std::unordered_set<std::string_view> used;
    for (const Entry& e : entries_) {
      if (e.kind != Document::EntryKind::kOperation) continue;
      for (const FragmentDefinition* f :
           ReferencedFragments(static_cast<OperationDefinition*>(e.node)->selection_set)) {
        used.insert(f->name);
      }
    }
    for (const Entry& e : entries_) {
      if (e.kind != Document::EntryKind::kFragment) continue;
      const auto* frag = static_cast<const FragmentDefinition*>(e.node);
      if (!used.count(frag->name)) Report("Fragment " + Quoted(frag->name) + " is never used.", {&e.start});
    }
  }

  // ---- selections ----

  // `type` is the type the selections apply to (any kind; null when
  // unknown); fields are looked up on it when it is composite. The fields
  // of an inline fragment are compared with those around it where the
  // enclosing selection set is checked, so its own set is not checked again.
  void WalkSelectionSet(SelectionSet& set, const Definition* type, bool inline_fragment = false) {
    const Definition* parent = type && type->IsComposite() ? type : nullptr;
    if (On(Rule::kOverlappingFieldsCanBeMerged) && !inline_fragment) OverlappingFields(set, parent);
    for (auto& s : set) {
      if (Field* f = s->AsField()) {
        WalkField(*f, parent);
      } else if (FragmentSpread* sp = s->AsFragmentSpread()) {
        WalkFragmentSpread(*sp, parent);
      } else if (InlineFragment* in = s->AsInlineFragment()) {
        WalkInlineFragment(*in, type, parent);
      }
    }
  }

  void WalkField(Field& f, const Definition* parent) {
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
    const bool depth_checked = depth_checked_;
    if (On(Rule::kMaxIntrospectionDepth) && !depth_checked_ && (f.name == "__schema" || f.name == "__type")) {
      if (IntrospectionTooDeep(f)) {
        Report("Maximum introspection depth exceeded", {&f.position});
        depth_checked_ = true;
      }
    }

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
      WalkValue(*a.value, arg_def ? &arg_def->type : nullptr);
    }
    WalkDirectives(f.directives, DirectiveLocation::kField);
    if (!f.selection_set.empty()) WalkSelectionSet(f.selection_set, named && named->IsOutputType() ? named : nullptr);
    field_def_ = enclosing;
    depth_checked_ = depth_checked;

    if (On(Rule::kProvidedRequiredArguments) && def) {
      for (const auto& ad : def->arguments) {
        if (!ad->type.non_null || ad->default_value || f.FindArgument(ad->name)) continue;
        Report("Field " + Quoted(def->name) + " argument " + Quoted(ad->name) + " of type " +
                   Quoted(ad->type.String()) + " is required, but it was not provided.",
               {&f.position});
      }
    }
  }

  void FieldsOnCorrectType(const Field& f, const Definition& parent) {
    // Types that have the field, when the parent is abstract: suggest an
    // inline fragment on them, the most used first.
    std::vector<std::string> suggestions;
    if (parent.IsAbstract()) {
      std::vector<const Definition*> types;
      NameMap<int> usage;
      for (const Definition* t : schema_.PossibleTypes(parent.name)) {
        if (!t->FindField(f.name)) continue;
        if (!usage.count(t->name)) types.push_back(t);
        usage[t->name] = 1;
        for (const NameRef& i : t->interfaces) {
          const Definition* iface = schema_.FindType(i.name);
          if (!iface || !iface->FindField(f.name)) continue;
          if (!usage.count(iface->name)) types.push_back(iface);
          ++usage[iface->name];
        }
      }
      std::stable_sort(types.begin(), types.end(), [&](const Definition* a, const Definition* b) {
        const int ua = usage[a->name];
        const int ub = usage[b->name];
        if (ua != ub) return ua > ub;
        if (a->kind == DefinitionKind::kInterface && IsSubType(*a, *b)) return true;
        if (b->kind == DefinitionKind::kInterface && IsSubType(*b, *a)) return false;
        return NaturalCompare(a->name, b->name) < 0;
      });
      for (const Definition* t : types) suggestions.push_back(t->name);
    }
    std::string hint = DidYouMean("to use an inline fragment on", suggestions);
    if (hint.empty() && (parent.kind == DefinitionKind::kObject || parent.kind == DefinitionKind::kInterface)) {
      std::vector<std::string> names;
      for (const auto& fd : parent.fields) names.push_back(fd->name);
      hint = DidYouMean(ValidationSuggestionList(f.name, names));
    }
    Report("Cannot query field " + Quoted(f.name) + " on type " + Quoted(parent.name) + "." + hint, {&f.position});
  }

  void WalkFragmentSpread(FragmentSpread& sp, const Definition* parent) {
    const FragmentDefinition* frag = Fragment(sp.name);
    sp.definition = frag;
    sp.object_definition = parent;
    if (On(Rule::kKnownFragmentNames) && !frag)
      Report("Unknown fragment " + Quoted(sp.name) + ".", {&sp.name_position});
    if (On(Rule::kPossibleFragmentSpreads) && frag && parent) {
      const Definition* frag_type = schema_.FindType(frag->type_condition.name);
      if (frag_type && frag_type->IsComposite() && !TypesOverlap(frag_type, parent)) {
        Report("Fragment " + Quoted(sp.name) + " cannot be spread here as objects of type " + Quoted(parent->name) +
                   " can never be of type " + Quoted(frag_type->name) + ".",
               {&sp.position});
      }
    }
    if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(sp.directives, nullptr);
    WalkDirectives(sp.directives, DirectiveLocation::kFragmentSpread);
  }

  void WalkInlineFragment(InlineFragment& in, const Definition* enclosing, const Definition* parent) {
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

  // ---- names of types ----

  void KnownTypeName(const std::string& name, const Position& at, bool type_system) {
    if (!On(Rule::kKnownTypeNames)) return;
    if (schema_.FindType(name) || doc_types_.count(name)) return;
    if (type_system && IsStandardTypeName(name)) return;
    std::vector<std::string> candidates;
    if (type_system) {
      for (std::string_view n : kStandardTypeNames) candidates.emplace_back(n);
    }
    for (const auto& t : schema_.types()) candidates.push_back(t->name);
    for (const auto& [n, d] : doc_types_) candidates.push_back(std::string(n));
    Report("Unknown type " + Quoted(name) + "." + DidYouMean(ValidationSuggestionList(name, candidates)), {&at});
  }

  // ---- directives and arguments ----

  // The locations, arguments and repeatability of a directive as the rules
  // see it: a definition in the document takes the place of the schema's.
  struct DirectiveInfo {
    const std::vector<DirectiveLocation>* locations = nullptr;
    const ArgumentDefinitionList* arguments = nullptr;
    bool repeatable = false;
  };
  std::optional<DirectiveInfo> LookUpDirective(std::string_view name) const {
    auto it = doc_directives_.find(name);
    if (it != doc_directives_.end()) {
      return DirectiveInfo{&it->second->locations, &it->second->arguments, it->second->repeatable};
    }
    if (const DirectiveDefinition* d = schema_.FindDirective(name)) {
      return DirectiveInfo{&d->locations, &d->arguments, d->repeatable};
    }
    return std::nullopt;
  }

  // Non-repeatable directives used twice in one list. Type definitions and
  // their extensions share one record per type name, the schema definition
  // and its extensions another.
  void UniqueDirectives(const DirectiveList& list, NameMap<const Position*>* shared) {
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

  void UniqueArgumentNames(const ArgumentList& args) {
    if (args.size() < 2) return;
    for (const auto& group : RepeatedNames(args, [](const Argument& a) -> std::string_view { return a.name; })) {
      std::vector<const Position*> at;
      for (const Argument* a : group) at.push_back(&a->position);
      Report("There can be only one argument named " + Quoted(group.front()->name) + ".", at);
    }
  }

  void WalkDirectives(DirectiveList& list, DirectiveLocation location) {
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

  // ---- values ----

  // Checks a literal against the type expected at its position (none when
  // unknown): the literal checks, reported node by node as the walk reaches
  // them, and repeated input field names.
  void WalkValue(Value& value, const Type* expected) {
    problems_.clear();
    next_problem_ = 0;
    value.expected_type = expected;
    value.definition = nullptr;
    if (expected) {
      CheckValue(schema_, value, CoercionRules::kValidation, [this](const ValueProblem& p) { problems_.push_back(p); });
    }
    if (value.kind == ValueKind::kList || value.kind == ValueKind::kObject || next_problem_ < problems_.size()) {
      WalkValueNode(value);
    }
    while (next_problem_ < problems_.size()) EmitProblem();
  }

  void EmitProblem() {
    ValueProblem& p = problems_[next_problem_++];
    if (On(Rule::kValuesOfCorrectType)) Report(std::move(p.message), {&p.position});
  }

  void WalkValueNode(const Value& v) {
    while (next_problem_ < problems_.size() && problems_[next_problem_].value == &v &&
           !problems_[next_problem_].field) {
      EmitProblem();
    }
    if (v.kind == ValueKind::kList) {
      for (const auto& c : v.children) WalkValueNode(*c.value);
      return;
    }
    if (v.kind != ValueKind::kObject) return;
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

  // ---- variable usages ----

  std::vector<Usage> OperationUsages(const OperationDefinition& op) {
    std::vector<Usage> out;
    const FieldDefinition* enclosing = field_def_;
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

  const std::vector<Usage>& FragmentUsages(const FragmentDefinition& frag) {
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

  void UsagesInSelections(const SelectionSet& set, const Definition* type, std::vector<Usage>& out) {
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
        UsagesInDirectives(sp->directives, out);
      } else if (const InlineFragment* in = s->AsInlineFragment()) {
        const Definition* t = in->type_condition.name.empty() ? type : schema_.FindType(in->type_condition.name);
        UsagesInDirectives(in->directives, out);
        UsagesInSelections(in->selection_set, t && t->IsOutputType() ? t : nullptr, out);
      }
    }
  }

  void UsagesInDirectives(const DirectiveList& list, std::vector<Usage>& out) {
    for (const Directive& d : list) {
      const DirectiveDefinition* def = schema_.FindDirective(d.name);
      for (const Argument& a : d.arguments) {
        const ArgumentDefinition* ad =
            def ? def->FindArgument(a.name) : (field_def_ ? field_def_->FindArgument(a.name) : nullptr);
        UsagesInValue(*a.value, ad ? &ad->type : nullptr, ad ? ad->default_value.get() : nullptr, nullptr, out);
      }
    }
  }

  // `type` is the type expected at the value's position, `parent` the type of
  // the enclosing position.
  void UsagesInValue(const Value& v, const Type* type, const Value* default_value, const Type* parent,
                     std::vector<Usage>& out) {
    switch (v.kind) {
      case ValueKind::kVariable:
        out.push_back(Usage{const_cast<Value*>(&v), type, default_value, parent});
        return;
      case ValueKind::kList: {
        const Type* element = ElementType(type);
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

  // ---- overlapping fields ----

  void OverlappingFields(const SelectionSet& set, const Definition* parent) {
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
      if (reason.size() > kMaxReasonLength) reason = reason.substr(0, kMaxReasonLength) + "...";
      Report("Fields " + Quoted(c.response_name) + " conflict because " + reason +
                 ". Use different aliases on the fields to fetch both if this was intentional.",
             at);
    }
  }

  // The fields of a selection set by response name and the fragments it
  // spreads, for the type it is taken as (a fragment spread takes its own
  // type condition, which may differ from the type its definition's
  // selections were checked as when that is not composite).
  const FieldsAndFragments& FieldsAndFragmentNames(const Definition* parent, const SelectionSet& set) {
    auto [it, inserted] = fields_cache_.try_emplace({&set, parent});
    if (inserted) {
      it->second = std::make_unique<FieldsAndFragments>();
      std::unordered_set<std::string_view> names;
      CollectFieldsAndFragmentNames(parent, set, *it->second, names);
    }
    return *it->second;
  }

  void CollectFieldsAndFragmentNames(const Definition* parent, const SelectionSet& set, FieldsAndFragments& out,
                                     std::unordered_set<std::string_view>& fragment_names) {
    for (const auto& s : set) {
      if (const Field* f = s->AsField()) {
        const FieldDefinition* def = nullptr;
        if (parent && (parent->kind == DefinitionKind::kObject || parent->kind == DefinitionKind::kInterface)) {
          def = schema_.FindField(*parent, f->name);
        }
        out.Add(f->ResponseKey()).push_back(FieldEntry{parent, f, def});
      } else if (const FragmentSpread* sp = s->AsFragmentSpread()) {
        if (fragment_names.insert(sp->name).second) out.fragment_names.push_back(sp->name);
      } else if (const InlineFragment* in = s->AsInlineFragment()) {
        const Definition* type = in->type_condition.name.empty() ? parent : schema_.FindType(in->type_condition.name);
        CollectFieldsAndFragmentNames(type, in->selection_set, out, fragment_names);
      }
    }
  }

  const FieldsAndFragments* ReferencedFieldsAndFragmentNames(std::string_view fragment_name) {
    const FragmentDefinition* frag = Fragment(fragment_name);
    if (!frag) return nullptr;
    return &FieldsAndFragmentNames(schema_.FindType(frag->type_condition.name), frag->selection_set);
  }

  void CollectConflictsWithin(std::vector<Conflict>& conflicts, const FieldsAndFragments& ff) {
    for (const auto& [name, fields] : ff.fields) {
      for (size_t i = 0; i < fields.size(); ++i) {
        for (size_t j = i + 1; j < fields.size(); ++j) {
          if (auto c = FindConflict(false, name, fields[i], fields[j])) conflicts.push_back(std::move(*c));
        }
      }
    }
  }

  void CollectConflictsBetween(std::vector<Conflict>& conflicts, bool mutually_exclusive, const FieldsAndFragments& a,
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

  void CollectConflictsBetweenFieldsAndFragment(std::vector<Conflict>& conflicts, bool mutually_exclusive,
                                                const FieldsAndFragments& fields, std::string_view fragment_name) {
    // Each collection of fields is compared with a fragment once, which also
    // ends the walk through fragments that spread each other.
    if (compared_fields_and_fragments_.Has(&fields, fragment_name, mutually_exclusive)) return;
    compared_fields_and_fragments_.Add(&fields, fragment_name, mutually_exclusive);
    const FieldsAndFragments* frag = ReferencedFieldsAndFragmentNames(fragment_name);
    if (!frag || frag == &fields) return;
    CollectConflictsBetween(conflicts, mutually_exclusive, fields, *frag);
    for (std::string_view referenced : frag->fragment_names) {
      SpreadDepth depth(*this);
      CollectConflictsBetweenFieldsAndFragment(conflicts, mutually_exclusive, fields, referenced);
    }
  }

  void CollectConflictsBetweenFragments(std::vector<Conflict>& conflicts, bool mutually_exclusive,
                                        std::string_view name1, std::string_view name2) {
    if (name1 == name2) return;
    if (compared_fragment_pairs_.Has(name1, name2, mutually_exclusive)) return;
    compared_fragment_pairs_.Add(name1, name2, mutually_exclusive);
    const FieldsAndFragments* f1 = ReferencedFieldsAndFragmentNames(name1);
    const FieldsAndFragments* f2 = ReferencedFieldsAndFragmentNames(name2);
    if (!f1 || !f2) return;
    CollectConflictsBetween(conflicts, mutually_exclusive, *f1, *f2);
    SpreadDepth depth(*this);
    for (std::string_view r2 : f2->fragment_names)
      CollectConflictsBetweenFragments(conflicts, mutually_exclusive, name1, r2);
    for (std::string_view r1 : f1->fragment_names)
      CollectConflictsBetweenFragments(conflicts, mutually_exclusive, r1, name2);
  }

  std::vector<Conflict> ConflictsBetweenSubSelections(bool mutually_exclusive, const Definition* parent1,
                                                      const SelectionSet& set1, const Definition* parent2,
                                                      const SelectionSet& set2) {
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

  // Adds the fields of a subfield conflict to those of the enclosing one, up
  // to kMaxConflictFields; when only some fit, the last ones (the deepest) are
  // kept.
  static void AppendFields(std::vector<const Field*>& to, const std::vector<const Field*>& from) {
    if (to.size() >= kMaxConflictFields) return;
    const size_t room = kMaxConflictFields - to.size();
    auto first = from.size() > room ? from.end() - static_cast<std::ptrdiff_t>(room) : from.begin();
    to.insert(to.end(), first, from.end());
  }

  bool TypesConflict(const Type& a, const Type& b) const {
    if (a.IsList() || b.IsList()) {
      if (!a.IsList() || !b.IsList() || a.non_null != b.non_null) return true;
      return TypesConflict(*a.elem, *b.elem);
    }
    if (a.non_null != b.non_null) return true;
    // Named types conflict when they differ and one is a leaf type.
    if (a.named == b.named) return false;
    const Definition* da = schema_.FindType(a.named);
    const Definition* db = schema_.FindType(b.named);
    return (da && da->IsLeaf()) || (db && db->IsLeaf());
  }

  // The arguments of a field for comparisons: the canonical text of each
  // written value, and of the last value written for each name.
  struct ArgumentTexts {
    std::vector<std::pair<std::string_view, std::string>> written;
    NameMap<const std::string*> last;
  };
  const ArgumentTexts& ArgumentsOf(const Field& f) {
    auto [it, added] = argument_texts_.try_emplace(&f);
    if (added) {
      ArgumentTexts& t = it->second;
      for (const Argument& a : f.arguments) {
        std::string text;
        AppendCanonical(text, *a.value);
        t.written.emplace_back(a.name, std::move(text));
      }
      for (const auto& [name, text] : t.written) t.last[name] = &text;
    }
    return it->second;
  }

  // Whether two fields have the same arguments: as many, and each one written
  // on the first equal to the last one of that name written on the second.
  bool SameArguments(const Field& a, const Field& b) {
    if (a.arguments.size() != b.arguments.size()) return false;
    if (a.arguments.empty()) return true;
    const ArgumentTexts& x = ArgumentsOf(a);
    const ArgumentTexts& y = ArgumentsOf(b);
    for (const auto& [name, text] : x.written) {
      auto it = y.last.find(name);
      if (it == y.last.end() || *it->second != text) return false;
    }
    return true;
  }

  std::optional<Conflict> FindConflict(bool parents_mutually_exclusive, std::string_view response_name,
                                       const FieldEntry& f1, const FieldEntry& f2) {
    if (++comparisons_ > kMaxFieldComparisons) {
      errors_.push_back(std::make_shared<GQLError>("Validation aborted."));
      throw Abort{};
    }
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
    if (f1.node->selection_set.empty() || f2.node->selection_set.empty()) return std::nullopt;
    std::vector<Conflict> sub = ConflictsBetweenSubSelections(mutually_exclusive, Named(t1), f1.node->selection_set,
                                                              Named(t2), f2.node->selection_set);
    if (sub.empty()) return std::nullopt;
    Conflict c;
    c.response_name = std::string(response_name);
    c.fields1 = {f1.node};
    c.fields2 = {f2.node};
    for (Conflict& s : sub) {
      AppendFields(c.fields1, s.fields1);
      AppendFields(c.fields2, s.fields2);
      s.fields1.clear();
      s.fields2.clear();
      c.sub.push_back(std::move(s));
    }
    return c;
  }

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

  bool TooDeep(const SelectionSet& set, int depth, Visiting& visiting) {
    for (const auto& s : set) {
      if (const Field* f = s->AsField()) {
        int d = depth;
        if (f->name == "fields" || f->name == "interfaces" || f->name == "possibleTypes" || f->name == "inputFields") {
          if (++d >= kMaxIntrospectionListDepth) return true;
        }
        if (TooDeep(f->selection_set, d, visiting)) return true;
      } else if (const InlineFragment* in = s->AsInlineFragment()) {
        if (TooDeep(in->selection_set, depth, visiting)) return true;
      } else if (const FragmentSpread* sp = s->AsFragmentSpread()) {
        if (FragmentTooDeep(sp->name, depth, visiting)) return true;
      }
    }
    return false;
  }

  bool FragmentTooDeep(std::string_view name, int depth, Visiting& visiting) {
    const auto key = std::make_pair(name, depth);
    if (visiting.count(key)) return false;
    const FragmentDefinition* frag = Fragment(name);
    if (!frag) return false;
    // Outside cycles the answer depends only on the fragment and the depth,
    // so it is remembered; inside a cycle it also depends on the fragments
    // being visited, and the search is bounded instead.
    const bool cyclic = InCycle(name);
    if (!cyclic) {
      auto it = depth_memo_.find(key);
      if (it != depth_memo_.end()) return it->second;
    } else if (--depth_budget_ < 0) {
      return true;
    }
    visiting.insert(key);
    SpreadDepth nested(*this);
    const bool result = TooDeep(frag->selection_set, depth, visiting);
    visiting.erase(key);
    if (!cyclic) depth_memo_[key] = result;
    return result;
  }

  // Whether a fragment can reach itself through spreads.
  bool InCycle(std::string_view name) {
    auto [it, inserted] = in_cycle_.try_emplace(name, false);
    if (!inserted) return it->second;
    std::unordered_set<std::string_view> seen;
    std::vector<std::string_view> stack = {name};
    bool cyclic = false;
    while (!stack.empty() && !cyclic) {
      const FragmentDefinition* frag = Fragment(stack.back());
      stack.pop_back();
      if (!frag) continue;
      for (const FragmentSpread* sp : Spreads(frag->selection_set)) {
        if (sp->name == name) {
          cyclic = true;
          break;
        }
        if (seen.insert(sp->name).second) stack.push_back(sp->name);
      }
    }
    in_cycle_[name] = cyclic;
    return cyclic;
  }

  // ---- type-system definitions ----

  void WalkSchemaDefinition(SchemaDefinition& s, bool extension) {
    if (On(Rule::kLoneSchemaDefinition) && !extension) {
      if (schema_.query || schema_.mutation || schema_.subscription) {
        Report("Cannot define a new schema within a schema extension.", {StartOf(&s, s.position)});
      } else {
        if (schema_definitions_ > 0) Report("Must provide only one schema definition.", {StartOf(&s, s.position)});
        ++schema_definitions_;
      }
    }
    if (On(Rule::kUniqueOperationTypes)) {
      for (const OperationTypeDefinition& o : s.operation_types) {
        const int i = static_cast<int>(o.operation);
        const std::string op(OperationTypeName(o.operation));
        if (schema_.RootType(o.operation)) {
          Report("Type for " + op + " already defined in the schema. It cannot be redefined.", {&o.position});
        } else if (operation_types_[i]) {
          Report("There can be only one " + op + " type in schema.", {operation_types_[i], &o.position});
        } else {
          operation_types_[i] = &o.position;
        }
      }
    }
    if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(s.directives, &schema_directives_);
    WalkDirectives(s.directives, DirectiveLocation::kSchema);
    for (const OperationTypeDefinition& o : s.operation_types) KnownTypeName(o.type, o.type_position, true);
  }

  void WalkDirectiveDefinition(DirectiveDefinition& d) {
    if (On(Rule::kUniqueArgumentDefinitionNames)) UniqueArgumentDefinitions("@" + d.name, d.arguments);
    if (On(Rule::kUniqueDirectiveNames)) {
      if (schema_.FindDirective(d.name)) {
        Report("Directive \"@" + d.name + "\" already exists in the schema. It cannot be redefined.",
               {&d.name_position});
      } else {
        auto [it, inserted] = directive_names_.emplace(d.name, &d.name_position);
        if (!inserted) {
          Report("There can be only one directive named \"@" + d.name + "\".", {it->second, &d.name_position});
        }
      }
    }
    WalkInputValues(d.arguments);
  }

  void UniqueArgumentDefinitions(const std::string& owner, const ArgumentDefinitionList& args) {
    if (args.size() < 2) return;
    for (const auto& group : RepeatedNames(args, [](const auto& a) -> std::string_view { return a->name; })) {
      std::vector<const Position*> at;
      for (const auto* a : group) at.push_back(&(*a)->position);
      Report("Argument \"" + owner + "(" + (*group.front())->name + ":)\" can only be defined once.", at);
    }
  }

  void WalkTypeDefinition(Definition& t, bool extension) {
    if (On(Rule::kUniqueTypeNames) && !extension) {
      if (schema_.FindType(t.name)) {
        Report("Type " + Quoted(t.name) +
                   " already exists in the schema. It cannot also be defined in this type definition.",
               {&t.name_position});
      } else {
        auto [it, inserted] = type_names_.emplace(t.name, &t.name_position);
        if (!inserted)
          Report("There can be only one type named " + Quoted(t.name) + ".", {it->second, &t.name_position});
      }
    }
    const Definition* existing = schema_.FindType(t.name);
    if (On(Rule::kUniqueEnumValueNames) && t.kind == DefinitionKind::kEnum) {
      auto& seen = enum_values_[t.name];
      for (const auto& v : t.enum_values) {
        if (existing && existing->kind == DefinitionKind::kEnum && existing->FindEnumValue(v->name)) {
          Report("Enum value \"" + t.name + "." + v->name +
                     "\" already exists in the schema. It cannot also be defined in this type extension.",
                 {&v->position});
          continue;
        }
        auto [it, inserted] = seen.emplace(v->name, &v->position);
        if (!inserted) {
          Report("Enum value \"" + t.name + "." + v->name + "\" can only be defined once.", {it->second, &v->position});
        }
      }
    }
    const bool has_fields = t.kind == DefinitionKind::kObject || t.kind == DefinitionKind::kInterface ||
                            t.kind == DefinitionKind::kInputObject;
    if (On(Rule::kUniqueFieldDefinitionNames) && has_fields) {
      auto& seen = field_names_[t.name];
      const bool existing_has_fields =
          existing && (existing->kind == DefinitionKind::kObject || existing->kind == DefinitionKind::kInterface ||
                       existing->kind == DefinitionKind::kInputObject);
      for (const auto& f : t.fields) {
        if (existing_has_fields && existing->FindField(f->name)) {
          Report("Field \"" + t.name + "." + f->name +
                     "\" already exists in the schema. It cannot also be defined in this type extension.",
                 {&f->position});
          continue;
        }
        auto [it, inserted] = seen.emplace(f->name, &f->position);
        if (!inserted) {
          Report("Field \"" + t.name + "." + f->name + "\" can only be defined once.", {it->second, &f->position});
        }
      }
    }
    if (On(Rule::kUniqueArgumentDefinitionNames) &&
        (t.kind == DefinitionKind::kObject || t.kind == DefinitionKind::kInterface)) {
      for (const auto& f : t.fields) UniqueArgumentDefinitions(t.name + "." + f->name, f->arguments);
    }
    if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(t.directives, &type_directives_[t.name]);
    if (On(Rule::kPossibleTypeExtensions) && extension) PossibleTypeExtension(t);

    for (const NameRef& i : t.interfaces) KnownTypeName(i.name, i.position, true);
    WalkDirectives(t.directives, DefinitionLocation(t.kind));
    const bool input = t.kind == DefinitionKind::kInputObject;
    for (auto& f : t.fields) {
      if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(f->directives, nullptr);
      if (input) {
        // The reference tooling takes the fields of an input object
        // extension for arguments when it places their directives.
        WalkInputValue(f->type, f->default_value.get(), f->directives,
                       extension ? DirectiveLocation::kArgumentDefinition : DirectiveLocation::kInputFieldDefinition);
        continue;
      }
      WalkInputValues(f->arguments);
      KnownTypeName(Innermost(f->type).named, Innermost(f->type).position, true);
      WalkDirectives(f->directives, DirectiveLocation::kFieldDefinition);
    }
    for (const NameRef& m : t.types) KnownTypeName(m.name, m.position, true);
    for (auto& v : t.enum_values) {
      if (On(Rule::kUniqueDirectivesPerLocation)) UniqueDirectives(v->directives, nullptr);
      WalkDirectives(v->directives, DirectiveLocation::kEnumValue);
    }
  }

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

  void PossibleTypeExtension(const Definition& ext) {
    auto it = doc_types_.find(ext.name);
    const Definition* def = it == doc_types_.end() ? nullptr : it->second;
    const Definition* existing = schema_.FindType(ext.name);
    const Definition* expected = def ? def : existing;
    if (!expected) {
      std::vector<std::string> names;
      for (const auto& [n, d] : doc_types_) names.push_back(std::string(n));
      for (const auto& t : schema_.types()) names.push_back(t->name);
      Report("Cannot extend type " + Quoted(ext.name) + " because it is not defined." +
                 DidYouMean(ValidationSuggestionList(ext.name, names)),
             {&ext.name_position});
      return;
    }
    if (expected->kind == ext.kind) return;
    const std::string message =
        "Cannot extend non-" + std::string(KindWord(ext.kind)) + " type " + Quoted(ext.name) + ".";
    if (def) {
      Report(message, {StartOf(def, def->position), StartOf(&ext, ext.position)});
    } else {
      Report(message, {StartOf(&ext, ext.position)});
    }
  }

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

}  // namespace

std::string_view RuleName(Rule rule) { return kRuleNames[static_cast<size_t>(rule)]; }

std::optional<Rule> FindRule(std::string_view name) {
  if (name.ends_with("Rule")) name.remove_suffix(4);
  for (size_t i = 0; i < kRuleCount; ++i) {
    if (kRuleNames[i] == name) return static_cast<Rule>(i);
  }
  return std::nullopt;
}

RuleSet StandardRules() {
  RuleSet s;
  for (size_t i = 0; i <= static_cast<size_t>(Rule::kMaxIntrospectionDepth); ++i) s.Add(static_cast<Rule>(i));
  return s;
}

RuleSet TypeSystemRules() {
  RuleSet s;
  for (size_t i = static_cast<size_t>(Rule::kLoneSchemaDefinition); i < kRuleCount; ++i) s.Add(static_cast<Rule>(i));
  return s;
}

ErrorList ValidateQuery(const Schema& schema, QueryDocument& doc, const ValidateOptions& options) {
  // Written order: by position within a source, sources in first-named order.
  std::vector<const Source*> sources;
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

ErrorList ValidateDocument(const Schema& schema, Document& doc, const ValidateOptions& options) {
  std::vector<Entry> entries;
  entries.reserve(doc.order.size());
  auto& ex = doc.executable;
  auto& ts = doc.type_system;
  for (const Document::Entry& e : doc.order) {
    void* node = nullptr;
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
