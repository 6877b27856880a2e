/*
 * Turns an expression tree into a tree of executable nodes. PlanExpr recurses over the tree and
 * passes names, selections and indexes to PlanAttribute, calls to PlanCall and loops to
 * PlanComprehension, which call back into it for their parts. Along the way names become frame
 * slots, numbered globals or lists of candidate names, and recognised shapes get specialised nodes
 * in place of general ones. The recursion shares a stack of comprehension scopes, a table of
 * globals and an error string, so the slot and global counts are final only once the whole tree
 * has been planned.
 */
#include "lib/cel/internal/interp.h"

#include "absl/container/flat_hash_set.h"
#include <algorithm>
#include <cmath>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/cel/budget.h"
#include "lib/cel/time.h"
#include "lib/cel/value_internal.h"

namespace cel::interp {
namespace {

// The set is allocated once and deliberately not freed, so no destructor runs at exit while other
// static objects might still use it.
const absl::flat_hash_set<std::string>& TypeNames() {
  static const auto* names = new absl::flat_hash_set<std::string>{
      "bool", "bytes", "double", "int", "uint", "string", "list", "map", "null_type", "type"};
  return *names;
}

// Holds the state of one planning run. The environment and the tree are kept by reference, so both
// must outlive the planner.
class Planner {
 public:
  Planner(const Env& env, const Ast& ast) : env_(env), ast_(ast), provider_(env.type_provider()) {}

  base::Result<NodePtr> Plan(const Expr& e) {
    NodePtr n = PlanExpr(e);
    if (!error_.empty()) return base::New(error_);
    return n;
  }
  int num_slots() const { return max_slots_; }
  int num_globals() const { return static_cast<int>(globals_.size()); }

 private:
  NodePtr PlanExpr(const Expr& e) {
    switch (e.kind()) {
      case ExprKind::kUnspecified:
        // The first error is kept. The walk then goes on with a null constant, which spares the
        // callers a check for a missing node.
        if (error_.empty()) error_ = base::Sprintf("expression %d has no kind", e.id);
        return std::make_unique<ConstNode>(e.id, Value());
      case ExprKind::kConstant:
        return std::make_unique<ConstNode>(e.id, ConstantValue(*e.As<Constant>()));
      case ExprKind::kIdent:
      case ExprKind::kSelect:
        return PlanAttribute(e);
      case ExprKind::kCall:
        return PlanCall(e);
      case ExprKind::kList: {
        std::vector<NodePtr> elems;
        // Starts true, so an empty list is folded too. Children are planned first, so in [[1, 2],
        // [3]] the inner lists are already constants when the outer one is tested.
        bool all_const = true;
        for (const auto& x : e.As<ListExpr>()->elements) {
          elems.push_back(PlanExpr(*x));
          all_const &= elems.back()->constant() != nullptr;
        }
        auto node = std::make_unique<ListNode>(e.id, std::move(elems));
        return all_const ? Fold(std::move(node)) : std::move(node);
      }
      case ExprKind::kMap: {
        std::vector<std::pair<NodePtr, NodePtr>> entries;
        bool all_const = true;
        for (const auto& entry : e.As<MapExpr>()->entries) {
          entries.emplace_back(PlanExpr(*entry.key), PlanExpr(*entry.value));
          // Both key and value must be constant; one variable anywhere in the map leaves the whole
          // map to be built at evaluation.
          all_const &= entries.back().first->constant() && entries.back().second->constant();
        }
        auto node = std::make_unique<MapNode>(e.id, std::move(entries));
        return all_const ? Fold(std::move(node)) : std::move(node);
      }
      case ExprKind::kStruct: {
        const StructExpr& s = *e.As<StructExpr>();
        std::vector<std::pair<std::string, NodePtr>> fields;
        for (const auto& f : s.fields) fields.emplace_back(f.name, PlanExpr(*f.value));
        std::string name = s.type_name;
        // A name resolved by the checker replaces the one written in the source. The leading dot
        // that marks an absolute name is then cut, so .a.B is looked up as a.B.
        if (const Reference* ref = ast_.GetReference(e.id); ref && !ref->name.empty()) name = ref->name;
        if (name.starts_with('.')) name.erase(0, 1);
        return std::make_unique<StructNode>(e.id, std::move(name), std::move(fields), provider_);
      }
      case ExprKind::kComprehension:
        return PlanComprehension(e);
    }
    return nullptr;
  }

  // A node of constants evaluated now, once.
  NodePtr Fold(NodePtr node) {
    // The children are constants and read no variables, so one shared empty activation and a frame
    // without slots are enough.
    static const MapActivation* empty = new MapActivation();
    Frame f{*empty, nullptr, nullptr, {}};
    // Planning runs outside a normal evaluation, so the fold gets a budget of its own, with the
    // default limits, for as long as Eval runs.
    EvalBudgetScope budget{EvalLimits::Defaults()};
    Value v = node->Eval(f);
    // Keeps the id of the folded node, so the constant still maps to the same source expression.
    return std::make_unique<ConstNode>(node->id(), std::move(v));
  }

  static Value ConstantValue(const Constant& c) {
    switch (c.kind()) {
      case Constant::Kind::kNull: return Value();
      case Constant::Kind::kBool: return Value::Bool(c.bool_value());
      case Constant::Kind::kInt: return Value::Int(c.int_value());
      case Constant::Kind::kUint: return Value::Uint(c.uint_value());
      case Constant::Kind::kDouble: return Value::Double(c.double_value());
      case Constant::Kind::kString: return Value::String(c.string_value());
      // Constant exposes bytes through the same accessor as strings; the kind alone decides which
      // value is made.
      case Constant::Kind::kBytes: return Value::Bytes(c.string_value());
    }
    return Value();
  }

  // Searches from the innermost scope outwards, so an inner variable hides an outer one of the
  // same name. Returns -1 when no comprehension binds the name, which works as a marker because
  // slots start at 0.
  int LookupSlot(std::string_view name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return -1;
  }

  // Tells whether a name denotes a type. Built-in type names win at once, while a struct type of
  // the provider counts only if the environment declares no variable of that name.
  std::optional<Value> TypeValueFor(std::string_view name) const {
    if (TypeNames().contains(base::AsAbsl(name))) return Value::Type(name);
    if (!env_.FindVariable(name) && provider_->FindStructType(name)) return Value::Type(name);
    return std::nullopt;
  }

  // The field accessor of the provider for selecting `field` on `operand`,
  // when the checker typed the operand as one of the provider's structs.
  std::optional<FieldType> FieldAccess(const Expr& operand, const std::string& field) const {
    // Without a checked tree there are no types to rely on. An empty result here or below makes
    // the caller plan a selection by field name.
    if (!ast_.checked) return std::nullopt;
    auto it = ast_.type_map.find(operand.id);
    if (it == ast_.type_map.end()) return std::nullopt;
    const Type& t = it->second.Unwrapped();
    if (t.kind() != TypeKind::kStruct) return std::nullopt;
    return provider_->FindStructFieldType(t.name(), field);
  }

  // Matches the operator form of a[b], which the tree holds as a global call with two arguments.
  static bool IsIndex(const Expr& e) {
    const CallExpr* c = e.As<CallExpr>();
    return c && !c->target && c->function == "_[_]" && c->args.size() == 2;
  }

  // Plans a name with the selections and indexes applied to it as one node with a list of steps,
  // instead of one node per link.
  NodePtr PlanAttribute(const Expr& e) {
    // A presence test ends a chain. For has(a.b.c) the operand a.b is planned as its own attribute
    // and the node tests c on the result; is_set stays empty if the provider has no accessor.
    if (const SelectExpr* sel = e.As<SelectExpr>(); sel && sel->test_only) {
      std::optional<FieldType> ft = FieldAccess(*sel->operand, sel->field);
      std::function<bool(const Value&)> is_set;
      if (ft && ft->is_set) is_set = ft->is_set;
      return std::make_unique<HasNode>(e.id, PlanExpr(*sel->operand), sel->field, std::move(is_set));
    }
    // Collect the chain of selections and indexes, outermost last.
    std::vector<const Expr*> chain;
    // Walks from the outermost link inwards. For a.b[0].c it collects .c, [0], .b and stops at a;
    // the reversal below then gives the order of evaluation.
    const Expr* base = &e;
    while (true) {
      if (const SelectExpr* s = base->As<SelectExpr>(); s && !s->test_only) {
        chain.push_back(base);
        base = s->operand.get();
      } else if (IsIndex(*base)) {
        chain.push_back(base);
        base = base->As<CallExpr>()->args[0].get();
      } else {
        break;
      }
    }
    std::reverse(chain.begin(), chain.end());
    auto node = std::make_unique<AttrNode>(e.id, base->id);
    for (const Expr* link : chain) {
      Step s;
      s.id = link->id;
      if (const SelectExpr* sel = link->As<SelectExpr>()) {
        s.key = Value::String(sel->field);
        if (std::optional<FieldType> ft = FieldAccess(*sel->operand, sel->field); ft && ft->get_from) {
          s.get_from = ft->get_from;
        }
      } else {
        s.index = true;
        NodePtr key = PlanExpr(*link->As<CallExpr>()->args[1]);
        // A constant key, as in a[0], is copied into the step. Otherwise the step owns the node
        // that computes the key.
        if (const Value* c = key->constant()) {
          s.key = *c;
        } else {
          s.dyn = std::move(key);
        }
      }
      node->steps.push_back(std::move(s));
    }
    const IdentExpr* ident = base->As<IdentExpr>();
    // The chain starts at something other than a name, such as a call or a literal. The recursion
    // ends because the loop above has already stripped the links that would lead back here with
    // the same base.
    if (ident == nullptr) {
      node->root = AttrNode::Root::kExpr;
      node->expr = PlanExpr(*base);
      return node;
    }
    const std::string& name = ident->name;
    const Reference* ref = ast_.GetReference(base->id);
    // A name supplied by the checker is final, so it is taken ahead of the slot lookup and needs
    // no candidates.
    if (ref && !ref->name.empty()) {
      node->root = AttrNode::Root::kGlobal;
      node->name = ref->name;
      node->name_hash = HashName(ref->name);
      node->type_value = TypeValueFor(ref->name);
      // Numbers globals densely in order of first use. If the name is present, emplace keeps the
      // old entry: planning x, y, x gives 0, 1, 0.
      auto [it, added] = globals_.emplace(ref->name, static_cast<int>(globals_.size()));
      node->global = it->second;
      // A type name is excluded because the root may then be a type value and not a variable
      // holding fields.
      node->plain_fields = !node->type_value && PlainFields(node->steps);
      if (node->plain_fields) node->fields = FieldKeys(node->steps);
      return node;
    }
    // A leading dot asks for the global name, so .x skips the comprehension variables even where x
    // is bound.
    if (!name.starts_with('.')) {
      if (int slot = LookupSlot(name); slot >= 0) {
        // A bare variable has no steps to apply, so the smaller slot node does.
        if (node->steps.empty()) return std::make_unique<SlotNode>(e.id, slot);
        node->root = AttrNode::Root::kSlot;
        node->slot = slot;
        node->plain_fields = PlainFields(node->steps);
        if (node->plain_fields) node->fields = FieldKeys(node->steps);
        return node;
      }
    }
    // Not resolved by a checker: the longest bound name the chain spells.
    std::string global = name.starts_with('.') ? name.substr(1) : name;
    node->root = AttrNode::Root::kMaybe;
    // Each candidate pairs a name with the number of steps it uses up. For a.b.c they are a with
    // 0, a.b with 1 and a.b.c with 2, then reversed so that the longest comes first. An index ends
    // the spelling, so a.b[0].c yields just a.b and a.
    std::vector<std::pair<std::string, size_t>> candidates{{global, 0}};
    std::string spelled = global;
    for (size_t i = 0; i < chain.size(); ++i) {
      const SelectExpr* sel = chain[i]->As<SelectExpr>();
      if (sel == nullptr) break;
      spelled += "." + sel->field;
      candidates.emplace_back(spelled, i + 1);
    }
    std::reverse(candidates.begin(), candidates.end());
    node->candidates = std::move(candidates);
    node->type_value = TypeValueFor(global);
    return node;
  }

  // True for a non-empty run of selections by name without a provider accessor. Such steps have
  // string keys, which FieldKeys depends on.
  static bool PlainFields(const std::vector<Step>& steps) {
    if (steps.empty()) return false;
    for (const Step& s : steps) {
      if (s.index || s.get_from) return false;
    }
    return true;
  }

  // Call this only when PlainFields holds, since it reads each key as a string.
  static std::vector<FieldKey> FieldKeys(const std::vector<Step>& steps) {
    std::vector<FieldKey> out;
    out.reserve(steps.size());
    for (const Step& s : steps) out.emplace_back(s.key.string_value());
    return out;
  }

  // Tries the built-in operators first, then matches with a literal pattern, then general overload
  // resolution. An operator name with an unexpected argument count drops through to the general
  // path.
  NodePtr PlanCall(const Expr& e) {
    const CallExpr& call = *e.As<CallExpr>();
    const std::string& fn = call.function;
    size_t argc = call.args.size();
    if (!call.target) {
      // These operators and the conditional get their own nodes because CEL lets them skip an
      // operand or absorb its error, which a call over evaluated arguments could not do.
      if (argc == 2 && (fn == "_&&_" || fn == "_||_")) {
        return std::make_unique<AndOrNode>(e.id, fn == "_&&_", PlanExpr(*call.args[0]), PlanExpr(*call.args[1]));
      }
      if (argc == 3 && fn == "_?_:_") {
        return std::make_unique<CondNode>(e.id, PlanExpr(*call.args[0]), PlanExpr(*call.args[1]),
                                          PlanExpr(*call.args[2]));
      }
      if (argc == 1 && fn == "@not_strictly_false") {
        return std::make_unique<NotStrictlyFalseNode>(e.id, PlanExpr(*call.args[0]));
      }
      if (argc == 2 && (fn == "_==_" || fn == "_!=_")) {
        return std::make_unique<EqNode>(e.id, fn == "_!=_", PlanExpr(*call.args[0]), PlanExpr(*call.args[1]));
      }
      // Goes through PlanAttribute so that an index joins the surrounding chain.
      if (argc == 2 && fn == "_[_]") return PlanAttribute(e);
    }
    // s.matches('re') and matches(s, 're') with a literal pattern: compile once.
    if (fn == "matches") {
      const Expr* text = call.target ? call.target.get() : argc == 2 ? call.args[0].get() : nullptr;
      const Expr* pattern = call.target && argc == 1 ? call.args[0].get() : !call.target && argc == 2 ? call.args[1].get() : nullptr;
      const Constant* c = pattern ? pattern->As<Constant>() : nullptr;
      // NamespacedFunction must find nothing, or a declared function such as x.y.matches would be
      // taken for a regex match on x.y.
      if (text && c && c->kind() == Constant::Kind::kString && NamespacedFunction(call).empty()) {
        return std::make_unique<MatchesNode>(e.id, PlanExpr(*text), c->string_value());
      }
    }

    std::vector<NodePtr> args;
    std::string function = fn;
    bool member = call.target != nullptr;
    std::vector<Candidate> candidates;
    const Reference* ref = ast_.GetReference(e.id);
    if (ref && !ref->overload_ids.empty()) {
      // Checked: the target, if the checker kept one, is the receiver.
      if (call.target) args.push_back(PlanExpr(*call.target));
      for (const std::string& id : ref->overload_ids) {
        // Ids unknown to the environment are passed over, so the candidate list may end up shorter
        // than the checker's, or empty.
        if (const OverloadDecl* o = env_.FindOverload(id)) candidates.push_back(MakeCandidate(*o));
      }
    } else {
      const FunctionDecl* decl = nullptr;
      // When x.y.f names a function, x.y is part of the name and not a receiver: x.y.f(1) is
      // planned as a global call with the single argument 1.
      if (std::string ns = NamespacedFunction(call); !ns.empty()) {
        function = ns;
        member = false;
        decl = env_.FindFunction(ns);
      } else {
        if (call.target) args.push_back(PlanExpr(*call.target));
        decl = env_.FindFunction(fn.starts_with('.') ? fn.substr(1) : fn);
      }
      if (decl) {
        // Parameters of a member overload include the receiver, so s.f(a) needs an overload with
        // two.
        size_t n = argc + (member ? 1 : 0);
        for (const OverloadDecl& o : decl->overloads) {
          if (o.member == member && o.params.size() == n) candidates.push_back(MakeCandidate(o));
        }
      }
    }
    // Runs after the receiver was pushed, so for a member call args[0] is the receiver and the
    // parameter masks line up with the arguments.
    for (const ExprPtr& a : call.args) args.push_back(PlanExpr(*a));
    // The candidates must not be empty, since the loop below would then leave standard true
    // without having checked anything.
    if (args.size() == 2 && !member && !candidates.empty()) {
      std::optional<OrderNode::Op> op;
      if (function == "_<_") op = OrderNode::Op::kLess;
      if (function == "_<=_") op = OrderNode::Op::kLessEquals;
      if (function == "_>_") op = OrderNode::Op::kGreater;
      if (function == "_>=_") op = OrderNode::Op::kGreaterEquals;
      bool standard = true;
      for (const Candidate& c : candidates) {
        // The ordering node replaces the call outright, so every candidate must resolve to the
        // built-in function for its id. A single custom implementation sends the call down the
        // general path.
        standard = standard && c.fn != nullptr && c.fn == BuiltinFunction(c.overload_id) && c.masks.size() == 2;
      }
      if (op && standard) {
        std::vector<std::pair<uint32_t, uint32_t>> masks;
        for (const Candidate& c : candidates) masks.emplace_back(c.masks[0], c.masks[1]);
        return std::make_unique<OrderNode>(e.id, *op, std::move(function), std::move(args[0]), std::move(args[1]),
                                           std::move(masks));
      }
    }
    CallNode::StringTest test = CallNode::StringTest::kNone;
    // The same condition for string tests: one candidate, still bound to its built-in function, so
    // that the shortcut cannot bypass a custom implementation.
    if (member && args.size() == 2 && candidates.size() == 1 && candidates[0].fn != nullptr &&
        candidates[0].fn == BuiltinFunction(candidates[0].overload_id)) {
      const std::string& id = candidates[0].overload_id;
      if (id == "contains_string") test = CallNode::StringTest::kContains;
      if (id == "starts_with_string") test = CallNode::StringTest::kStartsWith;
      if (id == "ends_with_string") test = CallNode::StringTest::kEndsWith;
    }
    return std::make_unique<CallNode>(e.id, std::move(function), std::move(args), std::move(candidates), test);
  }

  // For an unchecked x.y.f(args): "x.y.f" when that names a function and x is
  // no comprehension variable.
  std::string NamespacedFunction(const CallExpr& call) const {
    if (!call.target) return "";
    std::string qname;
    const Expr* t = call.target.get();
    std::vector<std::string> parts;
    // Fields are gathered from the outside in and joined in reverse below: for x.y.z.f the parts
    // are z, y and the name becomes x.y.z.f.
    while (const SelectExpr* s = t->As<SelectExpr>()) {
      if (s->test_only) return "";
      parts.push_back(s->field);
      t = s->operand.get();
    }
    const IdentExpr* id = t->As<IdentExpr>();
    if (!id) return "";
    std::string name = id->name;
    if (name.starts_with('.')) {
      name.erase(0, 1);
    } else if (LookupSlot(name) >= 0) {
      return "";
    }
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) name += "." + *it;
    name += "." + call.function;
    return env_.FindFunction(name) ? name : "";
  }

  // Picks the code for an overload: the implementation attached to the declaration if it is a
  // Function, else the built-in one for the id. The pointer may be null, which is why PlanCall
  // tests it before comparing.
  Candidate MakeCandidate(const OverloadDecl& o) const {
    Candidate c;
    c.overload_id = o.id;
    if (auto fn = std::dynamic_pointer_cast<const Function>(o.impl)) {
      c.fn = fn.get();
      // Shares ownership, so the raw pointer in fn stays valid as long as the candidate lives.
      c.keep = o.impl;
    } else {
      c.fn = BuiltinFunction(o.id);
    }
    // One mask per parameter, in declaration order.
    for (const Type& p : o.params) c.masks.push_back(KindMask(p));
    return c;
  }

  static bool IsAccuIdent(const Expr& e, const std::string& accu) {
    const IdentExpr* id = e.As<IdentExpr>();
    return id && id->name == accu;
  }

  // Plans the general loop first, then adds extra nodes if the loop has the shape of a known
  // macro. The two shapes exclude each other, as one needs a call for its condition and the other
  // a constant.
  NodePtr PlanComprehension(const Expr& e) {
    const ComprehensionExpr& c = *e.As<ComprehensionExpr>();
    auto node = std::make_unique<ComprehensionNode>(e.id);
    // Range and initial value are planned before the scopes are pushed, so they cannot see the
    // variables of this loop.
    node->range = PlanExpr(*c.iter_range);
    node->init = PlanExpr(*c.accu_init);
    // Slots follow nesting depth. An outermost loop takes 0 and 1, a loop inside its step takes 2
    // and 3, and max_slots_ becomes 4; sibling loops reuse the same pair.
    int base = static_cast<int>(scopes_.size());
    node->accu_slot = base;
    node->iter_slot = base + 1;
    max_slots_ = std::max(max_slots_, base + 2);
    scopes_.emplace_back(c.accu_var, base);
    scopes_.emplace_back(c.iter_var, base + 1);
    node->cond = PlanExpr(*c.loop_condition);
    node->step = PlanExpr(*c.loop_step);
    // The iteration variable goes out of scope before the result is planned, so the result sees
    // the accumulator but not the last element.
    scopes_.pop_back();
    node->result = PlanExpr(*c.result);
    scopes_.pop_back();

    // all and exists: init a bool, condition @not_strictly_false(accu) (or
    // of !accu), step accu && pred (accu || pred), result accu.
    {
      const Constant* init = c.accu_init->As<Constant>();
      const CallExpr* step = c.loop_step->As<CallExpr>();
      const CallExpr* cond = c.loop_condition->As<CallExpr>();
      if (init && init->kind() == Constant::Kind::kBool && step && !step->target && step->args.size() == 2 &&
          (step->function == "_&&_" || step->function == "_||_") && IsAccuIdent(*step->args[0], c.accu_var) &&
          !Mentions(*step->args[1], c.accu_var) && IsAccuIdent(*c.result, c.accu_var) && cond && !cond->target &&
          cond->function == "@not_strictly_false" && cond->args.size() == 1) {
        bool all = step->function == "_&&_";
        const Expr* tested = cond->args[0].get();
        if (!all) {
          const CallExpr* neg = tested->As<CallExpr>();
          // For exists the condition tests !accu, so the negation is peeled off first; any other
          // shape gives null and the general loop stands.
          tested = neg && !neg->target && neg->function == "!_" && neg->args.size() == 1 ? neg->args[0].get() : nullptr;
        }
        if (tested && IsAccuIdent(*tested, c.accu_var)) {
          // Pushes both names again at their earlier slots, so the predicate reads the same frame
          // positions as the general step.
          scopes_.emplace_back(c.accu_var, base);
          scopes_.emplace_back(c.iter_var, base + 1);
          node->quantifier_pred = PlanExpr(*step->args[1]);
          node->quantifier_all = all;
          scopes_.pop_back();
          scopes_.pop_back();
        }
      }
    }

    // map and filter: step = accu + [elem], or pred ? accu + [elem] : accu,
    // with result = accu and an always-true condition.
    const Constant* cond = c.loop_condition->As<Constant>();
    // The condition must be the literal true, so the loop has no early exit to preserve.
    bool plain = cond && cond->kind() == Constant::Kind::kBool && cond->bool_value() &&
                 IsAccuIdent(*c.result, c.accu_var);
    if (plain) {
      const Expr* append = c.loop_step.get();
      const Expr* filter = nullptr;
      const CallExpr* step = append->As<CallExpr>();
      // A conditional whose else branch is the bare accumulator is a filter. For filter(x, x > 1)
      // the filter is x > 1 and the element x; for map(x, x * 2) there is no filter and the
      // element is x * 2.
      if (step && !step->target && step->function == "_?_:_" && step->args.size() == 3 &&
          IsAccuIdent(*step->args[2], c.accu_var)) {
        filter = step->args[0].get();
        append = step->args[1].get();
      }
      const CallExpr* add = append->As<CallExpr>();
      const ListExpr* one = add && add->args.size() == 2 ? add->args[1]->As<ListExpr>() : nullptr;
      if (add && !add->target && add->function == "_+_" && IsAccuIdent(*add->args[0], c.accu_var) && one &&
          one->elements.size() == 1 && !Mentions(*one->elements[0], c.accu_var) &&
          !(filter && Mentions(*filter, c.accu_var))) {
        // Plan the pieces once more, as separate nodes the fast loop runs.
        scopes_.emplace_back(c.accu_var, base);
        scopes_.emplace_back(c.iter_var, base + 1);
        node->append_elem = PlanExpr(*one->elements[0]);
        if (filter) node->append_filter = PlanExpr(*filter);
        scopes_.pop_back();
        scopes_.pop_back();
      }
    }
    return node;
  }

  // Ignores scoping: a nested loop that rebinds the name still counts as a mention. That errs
  // towards the general loop, which costs speed but not correctness.
  static bool Mentions(const Expr& e, const std::string& name) {
    if (const IdentExpr* id = e.As<IdentExpr>(); id && id->name == name) return true;
    bool found = false;
    ForEachChild(e, [&](const Expr& child) { found = found || Mentions(child, name); });
    return found;
  }

  const Env& env_;
  const Ast& ast_;
  // Shared ownership, also handed to struct nodes, which outlive the planner.
  std::shared_ptr<const TypeProvider> provider_;
  // Variables in scope, innermost last. A slot equals its entry's position here, so each push
  // needs its matching pop before the next loop is planned.
  std::vector<std::pair<std::string, int>> scopes_;
  // The largest slot count reached at any depth, which may exceed the number of scopes now open.
  int max_slots_ = 0;
  absl::flat_hash_map<std::string, int> globals_;
  // Empty means no failure so far.
  std::string error_;
};

}  // namespace

// Entry point. The tree must have a root, as it is dereferenced unchecked. The counts are read
// after planning succeeds, because the walk is what fills them in.
base::Result<Planned> Plan(const Env& env, const Ast& ast) {
  Planner planner(env, ast);
  Planned out;
  BASE_ASSIGN_OR_RETURN(out.root, planner.Plan(*ast.root));
  out.num_slots = planner.num_slots();
  out.num_globals = planner.num_globals();
  return out;
}

}  // namespace cel::interp
