#include "lib/cel/program.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "absl/container/flat_hash_map.h"
#include "absl/container/flat_hash_set.h"
#include "absl/container/inlined_vector.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/cel/budget.h"
#include "lib/cel/time.h"
#include "lib/cel/value_internal.h"

namespace cel {

namespace interp {

// A comprehension variable: the iteration variable borrows the element of the
// range it stands for, the accumulator owns its value.
struct Slot {
  const Value* ref = nullptr;
  Value own;
};

const Value& NullValue() {
  static const Value* v = new Value();
  return *v;
}

struct Frame {
  const Activation& act;
  Slot* slots;
  // Variables read so far in this evaluation, by the planner's index; a
  // pointer to the unbound marker for names the activation does not have.
  const Value** globals;
  std::span<const AttributePattern> patterns;
};

class Node {
 public:
  explicit Node(int64_t id) : id_(id) {}
  virtual ~Node() = default;
  virtual Value Eval(Frame& f) const = 0;
  // The value without copying it when it already lives somewhere that lasts
  // as long as the caller needs it (a constant, a variable, an element of a
  // list or map); otherwise computed into `scratch`.
  virtual const Value* EvalRef(Frame& f, Value& scratch) const {
    scratch = Eval(f);
    return &scratch;
  }
  int64_t id() const { return id_; }
  // The constant this node always yields, if it is a constant.
  virtual const Value* constant() const { return nullptr; }

 private:
  int64_t id_;
};

using NodePtr = std::unique_ptr<Node>;
using Args = absl::InlinedVector<Value, 4>;

namespace {

// Strictness: the unknowns among `args` merged, else the first error, else null.
Value FirstFailure(std::span<const Value> args) {
  Value unknown;
  for (const Value& a : args) {
    if (a.is_unknown()) unknown = unknown.is_unknown() ? MergeUnknowns(unknown, a) : a;
  }
  if (unknown.is_unknown()) return unknown;
  for (const Value& a : args) {
    if (a.is_error()) return a;
  }
  return Value();
}

class ConstNode final : public Node {
 public:
  ConstNode(int64_t id, Value v) : Node(id), v_(std::move(v)) {}
  Value Eval(Frame&) const override { return v_; }
  const Value* EvalRef(Frame&, Value&) const override { return &v_; }
  const Value* constant() const override { return &v_; }

 private:
  Value v_;
};

// A comprehension variable read as it is.
class SlotNode final : public Node {
 public:
  SlotNode(int64_t id, int slot) : Node(id), slot_(slot) {}
  Value Eval(Frame& f) const override { return *f.slots[slot_].ref; }
  const Value* EvalRef(Frame& f, Value&) const override { return f.slots[slot_].ref; }

 private:
  int slot_;
};

// ---- attributes: variables and the selections and indexes applied to them ----

struct Step {
  int64_t id = 0;
  bool index = false;
  Value key;     // the field name, or a constant index
  NodePtr dyn;   // a computed index
  std::function<Value(const Value&)> get_from;
};

// Selects a field of *v: a pointer into the map, or the result (or error) in *out.
const Value* SelectField(const Value& v, const Step& s, Value* out) {
  if (s.get_from) {
    *out = s.get_from(v);
    return out;
  }
  if (v.is_map()) {
    if (const Value* found = v.map().FindString(s.key.string_value())) return found;
    *out = ErrorValue(base::Sprintf("no such key: %s", s.key.string_value()));
    return out;
  }
  *out = ErrorValue(base::Sprintf("type '%s' does not support field selection", v.TypeName()));
  return out;
}

// Indexes *v by `key`: a pointer into the list or map, or an error in *out.
const Value* IndexValue(const Value& v, const Value& key, Value* out) {
  if (key.is_error_or_unknown()) {
    *out = key;
    return out;
  }
  if (v.is_list()) {
    int64_t i;
    switch (key.kind()) {
      case ValueKind::kInt:
        i = key.int_value();
        break;
      case ValueKind::kUint:
        i = key.uint_value() > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(key.uint_value());
        break;
      case ValueKind::kDouble: {
        double d = key.double_value();
        if (d != std::trunc(d) || !(d >= -9.2e18 && d <= 9.2e18)) {
          *out = ErrorValue(base::Sprintf("invalid list index: %s", key.DebugString()));
          return out;
        }
        i = static_cast<int64_t>(d);
        break;
      }
      default:
        *out = ErrorValue(base::Sprintf("invalid list index type: %s", key.TypeName()));
        return out;
    }
    const ListRep& l = v.list();
    if (i < 0 || static_cast<uint64_t>(i) >= l.size()) {
      *out = ErrorValue(base::Sprintf("index out of range: %d", i));
      return out;
    }
    return &l.Get(static_cast<size_t>(i));
  }
  if (v.is_map()) {
    if (const Value* found = v.map().Find(key)) return found;
    *out = ErrorValue(base::Sprintf("no such key: %s", key.DebugString()));
    return out;
  }
  *out = ErrorValue(base::Sprintf("no such overload: %s[%s]", v.TypeName(), key.TypeName()));
  return out;
}

class AttrNode final : public Node {
 public:
  enum class Root { kGlobal, kMaybe, kSlot, kExpr };

  AttrNode(int64_t id, int64_t root_id) : Node(id), root_id_(root_id) {}

  Root root = Root::kGlobal;
  // kGlobal: the variable. kMaybe: candidate names, longest first, each with
  // the number of leading field steps it spells.
  std::string name;
  std::vector<std::pair<std::string, size_t>> candidates;
  int slot = -1;
  NodePtr expr;
  std::vector<Step> steps;
  // A constant type value standing in for a global name that is a type.
  std::optional<Value> type_value;

  int global = -1;  // kGlobal: the index of the name in Frame::globals
  size_t name_hash = 0;
  // Every step selects a field of a map (no index, no provider accessor):
  // the common case of a variable and a few field names, run by a tight loop.
  bool plain_fields = false;

  Value Eval(Frame& f) const override {
    Value scratch;
    const Value* v = EvalRef(f, scratch);
    return v == &scratch ? std::move(scratch) : *v;
  }

  const Value* EvalRef(Frame& f, Value& scratch) const override {
    if (plain_fields && f.patterns.empty()) {
      const Value* cur = root == Root::kSlot ? f.slots[slot].ref : Global(f);
      size_t i = 0;
      for (; cur && i < steps.size() && cur->is_map(); ++i) {
        const Value* next = cur->map().FindString(steps[i].key.string_value());
        if (!next) break;
        cur = next;
      }
      if (cur && i == steps.size()) return cur;
      // Missing keys, other kinds and unbound names: the general path
      // reports them.
    }
    if (root == Root::kSlot) return Apply(f, f.slots[slot].ref, 0, nullptr, scratch);
    if (root == Root::kExpr) return Apply(f, expr->EvalRef(f, scratch), 0, nullptr, scratch);
    if (!f.patterns.empty()) return EvalPartial(f, scratch);
    const Value* computed = nullptr;
    return Resolve(f, computed, scratch);
  }

 private:
  // Evaluation with unknown patterns: the qualifiers are computed first, so
  // that an access matching a pattern is unknown before anything is read.
  const Value* EvalPartial(Frame& f, Value& scratch) const {
    absl::InlinedVector<Value, 4> keys;
    {
      keys.resize(steps.size());
      for (size_t i = 0; i < steps.size(); ++i) keys[i] = steps[i].dyn ? steps[i].dyn->Eval(f) : steps[i].key;
      Value u;
      if (root == Root::kGlobal) {
        u = MatchPatterns(f, name, 0, keys);
      } else {
        for (const auto& [cand, consumed] : candidates) {
          u = MatchPatterns(f, cand, consumed, keys);
          if (u.is_unknown() || f.act.FindVariable(cand)) break;
        }
      }
      if (u.is_unknown()) {
        scratch = std::move(u);
        return &scratch;
      }
    }
    const Value* computed = keys.empty() ? nullptr : keys.data();
    // The keys are passed by pointer; they outlive Resolve.
    return Resolve(f, computed, scratch);
  }

  // The bound value of a kGlobal root, read once per evaluation; nullptr
  // when unbound.
  const Value* Global(Frame& f) const {
    if (root != Root::kGlobal || type_value) return nullptr;
    const Value*& cached = f.globals[global];
    if (cached == nullptr) {
      cached = f.act.FindHashedVariable(HashedName{name, name_hash});
      if (cached == nullptr) cached = &Unbound();
    }
    return cached == &Unbound() ? nullptr : cached;
  }

  const Value* Resolve(Frame& f, const Value* computed, Value& scratch) const {
    if (root == Root::kGlobal) {
      if (type_value) return Apply(f, &*type_value, 0, computed, scratch);
      const Value* cached = Global(f);
      if (cached == nullptr) {
        scratch = ErrorValue(base::Sprintf("no such attribute: %s", name));
        return &scratch;
      }
      return Apply(f, cached, 0, computed, scratch);
    }
    for (const auto& [cand, consumed] : candidates) {
      if (const Value* v = f.act.FindVariable(cand)) return Apply(f, v, consumed, computed, scratch);
    }
    if (type_value) return Apply(f, &*type_value, 0, computed, scratch);
    scratch = ErrorValue(base::Sprintf("undeclared reference to '%s' (in container '')", candidates.back().first));
    return &scratch;
  }

  static const Value& Unbound() {
    static const Value* v = new Value();
    return *v;
  }

  const Value* Apply(Frame& f, const Value* cur, size_t from, const Value* keys, Value& scratch) const {
    for (size_t i = from; i < steps.size(); ++i) {
      if (cur->is_error_or_unknown()) return cur;
      const Step& s = steps[i];
      // A result computed into a temporary first: `cur` may point into what
      // `scratch` holds.
      Value out;
      const Value* next;
      if (!s.index) {
        next = SelectField(*cur, s, &out);
      } else if (keys) {
        next = IndexValue(*cur, keys[i], &out);
      } else if (s.dyn) {
        Value key_scratch;
        const Value* key = s.dyn->EvalRef(f, key_scratch);
        next = IndexValue(*cur, *key, &out);
      } else {
        next = IndexValue(*cur, s.key, &out);
      }
      if (next == &out) {
        scratch = std::move(out);
        next = &scratch;
      }
      cur = next;
    }
    return cur;
  }

  // The unknown that reading `var` with the qualifiers of steps[from..]
  // yields, or null. Of several matching patterns the one that keeps the
  // longest trail wins.
  Value MatchPatterns(Frame& f, std::string_view var, size_t from, std::span<const Value> keys) const {
    absl::InlinedVector<Qualifier, 4> quals;
    for (size_t i = from; i < steps.size(); ++i) {
      if (keys[i].is_error_or_unknown()) return keys[i];
      std::optional<Qualifier> q = Qualifier::FromValue(keys[i]);
      if (!q) break;
      quals.push_back(std::move(*q));
    }
    bool found = false;
    size_t best = 0;
    for (const AttributePattern& p : f.patterns) {
      size_t matched = 0;
      if (p.Matches(var, quals, &matched) && (!found || matched > best)) {
        found = true;
        best = matched;
      }
    }
    if (!found) return Value();
    AttributeTrail trail{std::string(var), std::vector<Qualifier>(quals.begin(), quals.begin() + best)};
    int64_t at = best == 0 ? root_id_ : steps[from + best - 1].id;
    return Value::Unknown(at, std::move(trail));
  }

  int64_t root_id_;
};

class HasNode final : public Node {
 public:
  HasNode(int64_t id, NodePtr operand, std::string field, std::function<bool(const Value&)> is_set)
      : Node(id), operand_(std::move(operand)), key_(Value::String(std::move(field))), is_set_(std::move(is_set)) {}
  Value Eval(Frame& f) const override {
    Value scratch;
    const Value& v = *operand_->EvalRef(f, scratch);
    if (v.is_error_or_unknown()) return v;
    if (is_set_) return Value::Bool(is_set_(v));
    if (v.is_map()) return Value::Bool(v.map().Find(key_) != nullptr);
    return ErrorValue(base::Sprintf("invalid type for field selection: %s", v.TypeName()));
  }

 private:
  NodePtr operand_;
  Value key_;
  std::function<bool(const Value&)> is_set_;
};

// ---- calls ----

constexpr uint32_t KindBit(ValueKind k) { return uint32_t{1} << static_cast<int>(k); }
constexpr uint32_t kAnyKind = 0xFFFFFFFF;

uint32_t KindMask(const Type& t) {
  switch (t.kind()) {
    case TypeKind::kNull: return KindBit(ValueKind::kNull);
    case TypeKind::kBool: return KindBit(ValueKind::kBool);
    case TypeKind::kInt: return KindBit(ValueKind::kInt);
    case TypeKind::kUint: return KindBit(ValueKind::kUint);
    case TypeKind::kDouble: return KindBit(ValueKind::kDouble);
    case TypeKind::kString: return KindBit(ValueKind::kString);
    case TypeKind::kBytes: return KindBit(ValueKind::kBytes);
    case TypeKind::kTimestamp: return KindBit(ValueKind::kTimestamp);
    case TypeKind::kDuration: return KindBit(ValueKind::kDuration);
    case TypeKind::kList: return KindBit(ValueKind::kList);
    case TypeKind::kMap: return KindBit(ValueKind::kMap);
    // The host's struct values are string-keyed maps.
    case TypeKind::kStruct: return KindBit(ValueKind::kMap) | KindBit(ValueKind::kNull);
    case TypeKind::kType: return KindBit(ValueKind::kType);
    case TypeKind::kNullable: return KindMask(t.elem()) | KindBit(ValueKind::kNull);
    default: return kAnyKind;
  }
}

struct Candidate {
  std::string overload_id;
  const Function* fn = nullptr;  // nullptr: bound by the activation
  std::shared_ptr<const FunctionImpl> keep;
  std::vector<uint32_t> masks;

  bool Accepts(std::span<const Value> args) const {
    // A decoded tree may name an overload of another arity.
    if (masks.size() != args.size()) return false;
    for (size_t i = 0; i < args.size(); ++i) {
      if (!(masks[i] & KindBit(args[i].kind()))) return false;
    }
    return true;
  }
};

// A call's result counts against the evaluation's budget unless it is one of
// the arguments passed through.
Value ChargeResult(Value out, std::span<const Value> args) {
  if (const Rep* r = out.rep()) {
    for (const Value& a : args) {
      if (a.rep() == r) return out;
    }
  }
  if (Value err = budget::Charge(out); err.is_error()) return err;
  return out;
}

class CallNode final : public Node {
 public:
  CallNode(int64_t id, std::string function, std::vector<NodePtr> args, std::vector<Candidate> candidates)
      : Node(id), function_(std::move(function)), args_(std::move(args)), candidates_(std::move(candidates)) {}

  Value Eval(Frame& f) const override {
    Args args;
    args.reserve(args_.size());
    bool failed = false;
    for (const NodePtr& a : args_) {
      args.push_back(a->Eval(f));
      failed |= args.back().is_error_or_unknown();
    }
    if (failed) return FirstFailure(args);
    for (const Candidate& c : candidates_) {
      if (!c.Accepts(args)) continue;
      const Function* fn = c.fn ? c.fn : f.act.FindFunction(c.overload_id);
      if (fn == nullptr) return ErrorValue(base::Sprintf("no implementation bound for overload '%s'", c.overload_id));
      Value out = fn->Call(args, CallContext{id(), &f.act});
      return ChargeResult(std::move(out), args);
    }
    if (candidates_.empty()) return ErrorValue(base::Sprintf("unbound function: %s", function_));
    return NoSuchOverload(function_, args);
  }

 private:
  std::string function_;
  std::vector<NodePtr> args_;
  std::vector<Candidate> candidates_;
};

// a && b (or a || b) once neither side alone decided the outcome: the
// outcome decided by either side wins over an error or unknown on the other
// (the operators are commutative for errors), unknowns over errors.
Value CombineLogical(bool is_and, Value a, Value b) {
  if (b.is_bool() && b.bool_value() != is_and) return b;
  if (a.is_bool() && b.is_bool()) return a;
  if (a.is_unknown() || b.is_unknown()) return MergeUnknowns(a, b);
  if (a.is_error()) return a;
  if (b.is_error()) return b;
  const Value both[] = {a, b};
  return NoSuchOverload(is_and ? "_&&_" : "_||_", both);
}

class AndOrNode final : public Node {
 public:
  AndOrNode(int64_t id, bool is_and, NodePtr l, NodePtr r)
      : Node(id), is_and_(is_and), l_(std::move(l)), r_(std::move(r)) {}
  Value Eval(Frame& f) const override {
    Value a = l_->Eval(f);
    if (a.is_bool() && a.bool_value() != is_and_) return a;
    return CombineLogical(is_and_, std::move(a), r_->Eval(f));
  }

 private:
  bool is_and_;
  NodePtr l_;
  NodePtr r_;
};

class NotStrictlyFalseNode final : public Node {
 public:
  NotStrictlyFalseNode(int64_t id, NodePtr arg) : Node(id), arg_(std::move(arg)) {}
  Value Eval(Frame& f) const override {
    Value v = arg_->Eval(f);
    return v.is_bool() ? v : Value::Bool(true);
  }

 private:
  NodePtr arg_;
};

class CondNode final : public Node {
 public:
  CondNode(int64_t id, NodePtr c, NodePtr t, NodePtr e)
      : Node(id), c_(std::move(c)), t_(std::move(t)), e_(std::move(e)) {}
  Value Eval(Frame& f) const override {
    Value c = c_->Eval(f);
    if (c.is_bool()) return c.bool_value() ? t_->Eval(f) : e_->Eval(f);
    if (c.is_error_or_unknown()) return c;
    return NoSuchOverload("_?_:_", std::span<const Value>(&c, 1));
  }

 private:
  NodePtr c_, t_, e_;
};

// Both operands, borrowed; the operator runs only when neither is an error
// or unknown.
template <class F>
Value StrictBinary(Frame& f, const Node& l, const Node& r, F&& apply) {
  Value sa, sb;
  const Value& a = *l.EvalRef(f, sa);
  const Value& b = *r.EvalRef(f, sb);
  if (a.is_error_or_unknown() || b.is_error_or_unknown()) {
    const Value both[] = {a, b};
    return FirstFailure(both);
  }
  return apply(a, b);
}

class EqNode final : public Node {
 public:
  EqNode(int64_t id, bool negate, NodePtr l, NodePtr r)
      : Node(id), negate_(negate), l_(std::move(l)), r_(std::move(r)) {}
  Value Eval(Frame& f) const override {
    return StrictBinary(f, *l_, *r_, [&](const Value& a, const Value& b) { return Value::Bool(Equal(a, b) != negate_); });
  }

 private:
  bool negate_;
  NodePtr l_, r_;
};

// < <= > >=: the same ordering for every overload, once one of the
// candidates accepts the argument kinds.
class OrderNode final : public Node {
 public:
  enum class Op { kLess, kLessEquals, kGreater, kGreaterEquals };
  OrderNode(int64_t id, Op op, std::string function, NodePtr l, NodePtr r,
            std::vector<std::pair<uint32_t, uint32_t>> masks)
      : Node(id), op_(op), function_(std::move(function)), l_(std::move(l)), r_(std::move(r)), masks_(std::move(masks)) {}
  Value Eval(Frame& f) const override {
    return StrictBinary(f, *l_, *r_, [&](const Value& a, const Value& b) { return Order(a, b); });
  }

 private:
  Value Order(const Value& a, const Value& b) const {
    uint32_t ka = uint32_t{1} << static_cast<int>(a.kind());
    uint32_t kb = uint32_t{1} << static_cast<int>(b.kind());
    bool accepted = false;
    for (const auto& [ma, mb] : masks_) accepted = accepted || ((ma & ka) && (mb & kb));
    if (!accepted) {
      const Value both[] = {a, b};
      return NoSuchOverload(function_, both);
    }
    std::optional<int> c = Compare(a, b);
    if (!c) return Value::Bool(false);  // NaN
    switch (op_) {
      case Op::kLess: return Value::Bool(*c < 0);
      case Op::kLessEquals: return Value::Bool(*c <= 0);
      case Op::kGreater: return Value::Bool(*c > 0);
      case Op::kGreaterEquals: return Value::Bool(*c >= 0);
    }
    return Value();
  }

  Op op_;
  std::string function_;
  NodePtr l_, r_;
  // The kinds each candidate overload takes, left and right.
  std::vector<std::pair<uint32_t, uint32_t>> masks_;
};

// s.matches(p) with a constant pattern, compiled once.
class MatchesNode final : public Node {
 public:
  MatchesNode(int64_t id, NodePtr text, const std::string& pattern)
      : Node(id), text_(std::move(text)), re_(std::make_unique<RE2>(pattern, RE2::Quiet)) {}
  Value Eval(Frame& f) const override {
    Value s = text_->Eval(f);
    if (s.is_error_or_unknown()) return s;
    if (!s.is_string()) return NoSuchOverload("matches", std::span<const Value>(&s, 1));
    if (!re_->ok()) return ErrorValue(base::Sprintf("invalid regular expression: %s", re_->error()));
    return Value::Bool(RE2::PartialMatch(s.string_value(), *re_));
  }

 private:
  NodePtr text_;
  std::unique_ptr<RE2> re_;
};

// ---- literals ----

class ListNode final : public Node {
 public:
  ListNode(int64_t id, std::vector<NodePtr> elems) : Node(id), elems_(std::move(elems)) {}
  Value Eval(Frame& f) const override {
    std::vector<Value> out;
    out.reserve(elems_.size());
    bool failed = false;
    for (const NodePtr& e : elems_) {
      out.push_back(e->Eval(f));
      failed |= out.back().is_error_or_unknown();
    }
    if (failed) return FirstFailure(out);
    Value list = Value::List(std::move(out));
    if (Value err = budget::Charge(list); err.is_error()) return err;
    return list;
  }

 private:
  std::vector<NodePtr> elems_;
};

class MapNode final : public Node {
 public:
  MapNode(int64_t id, std::vector<std::pair<NodePtr, NodePtr>> entries) : Node(id), entries_(std::move(entries)) {}
  Value Eval(Frame& f) const override {
    std::vector<Value> parts;
    parts.reserve(entries_.size() * 2);
    bool failed = false;
    for (const auto& [k, v] : entries_) {
      parts.push_back(k->Eval(f));
      parts.push_back(v->Eval(f));
      failed |= parts[parts.size() - 2].is_error_or_unknown() || parts.back().is_error_or_unknown();
    }
    if (failed) return FirstFailure(parts);
    MapBuilder b;
    for (size_t i = 0; i < parts.size(); i += 2) {
      if (Value err = b.Add(std::move(parts[i]), std::move(parts[i + 1])); err.is_error()) return err;
    }
    Value map = b.Build();
    if (Value err = budget::Charge(map); err.is_error()) return err;
    return map;
  }

 private:
  std::vector<std::pair<NodePtr, NodePtr>> entries_;
};

Value WellKnownStruct(std::string_view name, std::span<const std::pair<std::string, Value>> fields, bool* handled);

class StructNode final : public Node {
 public:
  StructNode(int64_t id, std::string name, std::vector<std::pair<std::string, NodePtr>> fields,
             std::shared_ptr<const TypeProvider> provider)
      : Node(id), name_(std::move(name)), fields_(std::move(fields)), provider_(std::move(provider)) {}
  Value Eval(Frame& f) const override {
    std::vector<std::pair<std::string, Value>> values;
    values.reserve(fields_.size());
    for (const auto& [n, node] : fields_) {
      Value v = node->Eval(f);
      if (v.is_error_or_unknown()) {
        std::vector<Value> all;
        for (auto& [_, x] : values) all.push_back(x);
        all.push_back(v);
        for (size_t i = values.size() + 1; i < fields_.size(); ++i) all.push_back(fields_[i].second->Eval(f));
        return FirstFailure(all);
      }
      values.emplace_back(n, std::move(v));
    }
    bool handled = false;
    Value wk = WellKnownStruct(name_, values, &handled);
    if (handled) return wk;
    return provider_->NewValue(name_, values);
  }

 private:
  std::string name_;
  std::vector<std::pair<std::string, NodePtr>> fields_;
  std::shared_ptr<const TypeProvider> provider_;
};

// ---- comprehensions ----

class ComprehensionNode final : public Node {
 public:
  ComprehensionNode(int64_t id) : Node(id) {}
  int iter_slot = 0;
  int accu_slot = 0;
  NodePtr range, init, cond, step, result;
  // map/filter: the step appends [append_elem] to the accumulator, under
  // append_filter when set; run with one growing vector instead of a new list
  // per iteration.
  NodePtr append_elem;
  NodePtr append_filter;
  // all and exists: the step is accu && pred (accu || pred), stopping once
  // the accumulator decides the outcome; run without the general loop's
  // condition and step nodes.
  NodePtr quantifier_pred;
  bool quantifier_all = false;

  Value Eval(Frame& f) const override {
    Value range_scratch;
    const Value& r = *range->EvalRef(f, range_scratch);
    if (r.is_error_or_unknown()) return r;
    size_t n;
    if (r.is_list()) {
      n = r.list().size();
    } else if (r.is_map()) {
      n = r.map().size();
    } else {
      return ErrorValue(base::Sprintf("expression of type '%s' cannot be range of a comprehension", r.TypeName()));
    }
    Slot& iter = f.slots[iter_slot];
    Slot& accu = f.slots[accu_slot];
    if (quantifier_pred) {
      Value acc = init->Eval(f);
      for (size_t i = 0; i < n; ++i) {
        if (acc.is_bool() && acc.bool_value() != quantifier_all) break;
        if (Value err = budget::Iterate(); err.is_error()) return Done(f, err);
        iter.ref = r.is_list() ? &r.list().Get(i) : &r.map().KeyAt(i);
        acc = CombineLogical(quantifier_all, std::move(acc), quantifier_pred->Eval(f));
      }
      iter.ref = &NullValue();
      return acc;
    }
    accu.own = init->Eval(f);
    accu.ref = &accu.own;
    bool fast = append_elem != nullptr && accu.own.is_list() && accu.own.list().size() == 0;
    std::vector<Value> items;
    for (size_t i = 0; i < n; ++i) {
      if (Value err = budget::Iterate(); err.is_error()) return Done(f, err);
      iter.ref = r.is_list() ? &r.list().Get(i) : &r.map().KeyAt(i);
      if (fast) {
        bool keep = true;
        if (append_filter) {
          Value p = append_filter->Eval(f);
          if (p.is_bool()) {
            keep = p.bool_value();
          } else {
            fast = false;
          }
        }
        if (fast && keep) {
          Value e = append_elem->Eval(f);
          if (e.is_error_or_unknown()) {
            fast = false;
          } else if (Value err = budget::CheckEntries(items.size() + 1); err.is_error()) {
            return Done(f, err);
          } else {
            items.push_back(std::move(e));
          }
        }
        if (fast) continue;
        // Anything unusual: continue with the general loop from here on.
        accu.own = Value::List(std::move(items));
      }
      Value c = cond->Eval(f);
      if (c.is_false()) break;
      Value next = step->Eval(f);
      accu.own = std::move(next);
    }
    if (fast) {
      accu.own = Value::List(std::move(items));
      if (Value err = budget::Charge(accu.own); err.is_error()) return Done(f, err);
    }
    iter.ref = &NullValue();
    Value out = result->Eval(f);
    accu.own = Value();
    accu.ref = &NullValue();
    return out;
  }

 private:
  // Leaves the variables as a finished comprehension does, with `out` as its value.
  Value Done(Frame& f, Value out) const {
    f.slots[iter_slot].ref = &NullValue();
    f.slots[accu_slot].own = Value();
    f.slots[accu_slot].ref = &NullValue();
    return out;
  }
};

// ---- well-known types ----

const Value* FieldOf(std::span<const std::pair<std::string, Value>> fields, std::string_view name) {
  for (const auto& [n, v] : fields) {
    if (n == name) return &v;
  }
  return nullptr;
}

Value WellKnownStruct(std::string_view name, std::span<const std::pair<std::string, Value>> fields, bool* handled) {
  *handled = true;
  if (!name.starts_with("google.protobuf.")) {
    *handled = false;
    return Value();
  }
  std::string_view short_name = name.substr(16);
  const Value* value = FieldOf(fields, "value");
  auto wrapper = [&](ValueKind kind, Value zero) -> Value {
    if (!value) return zero;
    if (value->kind() != kind) return ErrorValue(base::Sprintf("invalid value for %s: %s", name, value->TypeName()));
    return *value;
  };
  if (short_name == "BoolValue") return wrapper(ValueKind::kBool, Value::Bool(false));
  if (short_name == "BytesValue") return wrapper(ValueKind::kBytes, Value::Bytes(""));
  if (short_name == "StringValue") return wrapper(ValueKind::kString, Value::String(""));
  if (short_name == "DoubleValue") return wrapper(ValueKind::kDouble, Value::Double(0));
  if (short_name == "Int64Value") return wrapper(ValueKind::kInt, Value::Int(0));
  if (short_name == "UInt64Value") return wrapper(ValueKind::kUint, Value::Uint(0));
  if (short_name == "FloatValue") {
    Value v = wrapper(ValueKind::kDouble, Value::Double(0));
    return v.is_double() ? Value::Double(static_cast<float>(v.double_value())) : v;
  }
  if (short_name == "Int32Value") {
    Value v = wrapper(ValueKind::kInt, Value::Int(0));
    if (v.is_int() && (v.int_value() < INT32_MIN || v.int_value() > INT32_MAX)) return ErrorValue("range error");
    return v;
  }
  if (short_name == "UInt32Value") {
    Value v = wrapper(ValueKind::kUint, Value::Uint(0));
    if (v.is_uint() && v.uint_value() > UINT32_MAX) return ErrorValue("range error");
    return v;
  }
  if (short_name == "Timestamp" || short_name == "Duration") {
    const Value* s = FieldOf(fields, "seconds");
    const Value* n = FieldOf(fields, "nanos");
    int64_t secs = s && s->is_int() ? s->int_value() : 0;
    int64_t nanos = n && n->is_int() ? n->int_value() : 0;
    if (short_name == "Timestamp") {
      absl::Time t = absl::FromUnixSeconds(secs) + absl::Nanoseconds(nanos);
      if (!TimestampInRange(t)) return ErrorValue("timestamp out of range");
      return Value::Timestamp(t);
    }
    absl::Duration d = absl::Seconds(secs) + absl::Nanoseconds(nanos);
    if (d < absl::Nanoseconds(INT64_MIN) || d > absl::Nanoseconds(INT64_MAX)) return ErrorValue("duration out of range");
    return Value::Duration(d);
  }
  if (short_name == "Value") {
    if (fields.empty()) return Value();
    const auto& [field, v] = fields.front();
    if (field == "null_value") return Value();
    return v;
  }
  if (short_name == "Struct") {
    const Value* f = FieldOf(fields, "fields");
    return f ? *f : Value::Map(std::vector<std::pair<Value, Value>>{});
  }
  if (short_name == "ListValue") {
    const Value* f = FieldOf(fields, "values");
    return f ? *f : Value::List(std::vector<Value>{});
  }
  *handled = false;
  return Value();
}

// ---- planning ----

const absl::flat_hash_set<std::string>& TypeNames() {
  static const auto* names = new absl::flat_hash_set<std::string>{
      "bool", "bytes", "double", "int", "uint", "string", "list", "map", "null_type", "type"};
  return *names;
}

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
    static const MapActivation* empty = new MapActivation();
    Frame f{*empty, nullptr, nullptr, {}};
    EvalBudgetScope budget{EvalLimits()};
    Value v = node->Eval(f);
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
      case Constant::Kind::kBytes: return Value::Bytes(c.string_value());
    }
    return Value();
  }

  int LookupSlot(std::string_view name) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->first == name) return it->second;
    }
    return -1;
  }

  std::optional<Value> TypeValueFor(std::string_view name) const {
    if (TypeNames().contains(base::AsAbsl(name))) return Value::Type(name);
    if (!env_.FindVariable(name) && provider_->FindStructType(name)) return Value::Type(name);
    return std::nullopt;
  }

  // The field accessor of the provider for selecting `field` on `operand`,
  // when the checker typed the operand as one of the provider's structs.
  std::optional<FieldType> FieldAccess(const Expr& operand, const std::string& field) const {
    if (!ast_.checked) return std::nullopt;
    auto it = ast_.type_map.find(operand.id);
    if (it == ast_.type_map.end()) return std::nullopt;
    const Type& t = it->second.Unwrapped();
    if (t.kind() != TypeKind::kStruct) return std::nullopt;
    return provider_->FindStructFieldType(t.name(), field);
  }

  static bool IsIndex(const Expr& e) {
    const CallExpr* c = e.As<CallExpr>();
    return c && !c->target && c->function == "_[_]" && c->args.size() == 2;
  }

  NodePtr PlanAttribute(const Expr& e) {
    if (const SelectExpr* sel = e.As<SelectExpr>(); sel && sel->test_only) {
      std::optional<FieldType> ft = FieldAccess(*sel->operand, sel->field);
      std::function<bool(const Value&)> is_set;
      if (ft && ft->is_set) is_set = ft->is_set;
      return std::make_unique<HasNode>(e.id, PlanExpr(*sel->operand), sel->field, std::move(is_set));
    }
    // Collect the chain of selections and indexes, outermost last.
    std::vector<const Expr*> chain;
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
        if (const Value* c = key->constant()) {
          s.key = *c;
        } else {
          s.dyn = std::move(key);
        }
      }
      node->steps.push_back(std::move(s));
    }
    const IdentExpr* ident = base->As<IdentExpr>();
    if (ident == nullptr) {
      node->root = AttrNode::Root::kExpr;
      node->expr = PlanExpr(*base);
      return node;
    }
    const std::string& name = ident->name;
    const Reference* ref = ast_.GetReference(base->id);
    if (ref && !ref->name.empty()) {
      node->root = AttrNode::Root::kGlobal;
      node->name = ref->name;
      node->name_hash = HashName(ref->name);
      node->type_value = TypeValueFor(ref->name);
      auto [it, added] = globals_.emplace(ref->name, static_cast<int>(globals_.size()));
      node->global = it->second;
      node->plain_fields = !node->type_value && PlainFields(node->steps);
      return node;
    }
    if (!name.starts_with('.')) {
      if (int slot = LookupSlot(name); slot >= 0) {
        if (node->steps.empty()) return std::make_unique<SlotNode>(e.id, slot);
        node->root = AttrNode::Root::kSlot;
        node->slot = slot;
        node->plain_fields = PlainFields(node->steps);
        return node;
      }
    }
    // Not resolved by a checker: the longest bound name the chain spells.
    std::string global = name.starts_with('.') ? name.substr(1) : name;
    node->root = AttrNode::Root::kMaybe;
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

  static bool PlainFields(const std::vector<Step>& steps) {
    if (steps.empty()) return false;
    for (const Step& s : steps) {
      if (s.index || s.get_from) return false;
    }
    return true;
  }

  NodePtr PlanCall(const Expr& e) {
    const CallExpr& call = *e.As<CallExpr>();
    const std::string& fn = call.function;
    size_t argc = call.args.size();
    if (!call.target) {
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
      if (argc == 2 && fn == "_[_]") return PlanAttribute(e);
    }
    // s.matches('re') and matches(s, 're') with a literal pattern: compile once.
    if (fn == "matches") {
      const Expr* text = call.target ? call.target.get() : argc == 2 ? call.args[0].get() : nullptr;
      const Expr* pattern = call.target && argc == 1 ? call.args[0].get() : !call.target && argc == 2 ? call.args[1].get() : nullptr;
      const Constant* c = pattern ? pattern->As<Constant>() : nullptr;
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
        if (const OverloadDecl* o = env_.FindOverload(id)) candidates.push_back(MakeCandidate(*o));
      }
    } else {
      const FunctionDecl* decl = nullptr;
      if (std::string ns = NamespacedFunction(call); !ns.empty()) {
        function = ns;
        member = false;
        decl = env_.FindFunction(ns);
      } else {
        if (call.target) args.push_back(PlanExpr(*call.target));
        decl = env_.FindFunction(fn.starts_with('.') ? fn.substr(1) : fn);
      }
      if (decl) {
        size_t n = argc + (member ? 1 : 0);
        for (const OverloadDecl& o : decl->overloads) {
          if (o.member == member && o.params.size() == n) candidates.push_back(MakeCandidate(o));
        }
      }
    }
    for (const ExprPtr& a : call.args) args.push_back(PlanExpr(*a));
    if (args.size() == 2 && !member && !candidates.empty()) {
      std::optional<OrderNode::Op> op;
      if (function == "_<_") op = OrderNode::Op::kLess;
      if (function == "_<=_") op = OrderNode::Op::kLessEquals;
      if (function == "_>_") op = OrderNode::Op::kGreater;
      if (function == "_>=_") op = OrderNode::Op::kGreaterEquals;
      bool standard = true;
      for (const Candidate& c : candidates) {
        standard = standard && c.fn != nullptr && c.fn == BuiltinFunction(c.overload_id) && c.masks.size() == 2;
      }
      if (op && standard) {
        std::vector<std::pair<uint32_t, uint32_t>> masks;
        for (const Candidate& c : candidates) masks.emplace_back(c.masks[0], c.masks[1]);
        return std::make_unique<OrderNode>(e.id, *op, std::move(function), std::move(args[0]), std::move(args[1]),
                                           std::move(masks));
      }
    }
    return std::make_unique<CallNode>(e.id, std::move(function), std::move(args), std::move(candidates));
  }

  // For an unchecked x.y.f(args): "x.y.f" when that names a function and x is
  // no comprehension variable.
  std::string NamespacedFunction(const CallExpr& call) const {
    if (!call.target) return "";
    std::string qname;
    const Expr* t = call.target.get();
    std::vector<std::string> parts;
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

  Candidate MakeCandidate(const OverloadDecl& o) const {
    Candidate c;
    c.overload_id = o.id;
    if (auto fn = std::dynamic_pointer_cast<const Function>(o.impl)) {
      c.fn = fn.get();
      c.keep = o.impl;
    } else {
      c.fn = BuiltinFunction(o.id);
    }
    for (const Type& p : o.params) c.masks.push_back(KindMask(p));
    return c;
  }

  static bool IsAccuIdent(const Expr& e, const std::string& accu) {
    const IdentExpr* id = e.As<IdentExpr>();
    return id && id->name == accu;
  }

  NodePtr PlanComprehension(const Expr& e) {
    const ComprehensionExpr& c = *e.As<ComprehensionExpr>();
    auto node = std::make_unique<ComprehensionNode>(e.id);
    node->range = PlanExpr(*c.iter_range);
    node->init = PlanExpr(*c.accu_init);
    int base = static_cast<int>(scopes_.size());
    node->accu_slot = base;
    node->iter_slot = base + 1;
    max_slots_ = std::max(max_slots_, base + 2);
    scopes_.emplace_back(c.accu_var, base);
    scopes_.emplace_back(c.iter_var, base + 1);
    node->cond = PlanExpr(*c.loop_condition);
    node->step = PlanExpr(*c.loop_step);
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
          tested = neg && !neg->target && neg->function == "!_" && neg->args.size() == 1 ? neg->args[0].get() : nullptr;
        }
        if (tested && IsAccuIdent(*tested, c.accu_var)) {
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
    bool plain = cond && cond->kind() == Constant::Kind::kBool && cond->bool_value() &&
                 IsAccuIdent(*c.result, c.accu_var);
    if (plain) {
      const Expr* append = c.loop_step.get();
      const Expr* filter = nullptr;
      const CallExpr* step = append->As<CallExpr>();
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

  static bool Mentions(const Expr& e, const std::string& name) {
    if (const IdentExpr* id = e.As<IdentExpr>(); id && id->name == name) return true;
    bool found = false;
    ForEachChild(e, [&](const Expr& child) { found = found || Mentions(child, name); });
    return found;
  }

  const Env& env_;
  const Ast& ast_;
  std::shared_ptr<const TypeProvider> provider_;
  std::vector<std::pair<std::string, int>> scopes_;
  int max_slots_ = 0;
  absl::flat_hash_map<std::string, int> globals_;
  std::string error_;
};

}  // namespace

}  // namespace interp

Program::~Program() = default;

base::Result<std::shared_ptr<const Program>> Program::Create(std::shared_ptr<const Env> env, const Ast& ast) {
  if (!env) return base::New("no environment to plan the expression in");
  if (!ast.root) return base::New("no expression to plan");
  interp::Planner planner(*env, ast);
  BASE_ASSIGN_OR_RETURN(interp::NodePtr root, planner.Plan(*ast.root));
  std::shared_ptr<Program> p(new Program());
  p->env_ = std::move(env);
  p->num_slots_ = planner.num_slots();
  p->num_globals_ = planner.num_globals();
  p->root_ = std::move(root);
  return std::shared_ptr<const Program>(std::move(p));
}

Value Program::Evaluate(const Activation& activation) const { return Evaluate(activation, EvalLimits()); }

Value Program::Evaluate(const Activation& activation, const EvalLimits& limits) const {
  EvalBudgetScope budget(limits);
  try {
    absl::InlinedVector<interp::Slot, 4> slots(static_cast<size_t>(num_slots_));
    for (interp::Slot& s : slots) s.ref = &interp::NullValue();
    absl::InlinedVector<const Value*, 8> globals(static_cast<size_t>(num_globals_), nullptr);
    interp::Frame f{activation, slots.data(), globals.data(), activation.UnknownPatterns()};
    return root_->Eval(f);
  } catch (const std::bad_alloc&) {
    // A result too large to build (a string replaced into itself over and
    // over, say) fails this evaluation instead of the process.
    return ErrorValue("evaluation ran out of memory");
  } catch (const std::length_error&) {
    return ErrorValue("evaluation ran out of memory");
  }
}

}  // namespace cel
