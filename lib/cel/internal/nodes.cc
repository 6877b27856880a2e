/*
 * Evaluates the planned tree: a node computes its value from its children against one Frame, and
 * failures travel as ordinary error or unknown values. Eval hands back an owned value, while
 * EvalRef hands back a pointer that may lead into the caller's scratch, a variable or a container,
 * so the scratch has to outlive its use. Comparisons and string tests first read their operands in
 * place and fall back to the nodes, which also produce the error when a read fails. The frame is
 * the shared state: comprehensions bind its slots for the nodes below them, and its globals are
 * filled at the first read of a name.
 */
#include "lib/cel/internal/interp.h"

#include <algorithm>
#include <cmath>

#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/cel/budget.h"
#include "lib/cel/time.h"
#include "lib/cel/value_internal.h"

namespace cel::interp {

// Two passes, so that an unknown standing after an error still wins: for {error, u1, u2} the first
// pass merges u1 and u2 and returns before errors are looked at.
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

Value ConstNode::Eval(Frame&) const { return v_; }
const Value* ConstNode::EvalRef(Frame&, Value&) const { return &v_; }

// The enclosing comprehension must have bound the slot. The pointer EvalRef gives is good only
// until the slot is bound again or its accumulator replaced.
Value SlotNode::Eval(Frame& f) const { return *f.slots[slot_].ref; }
const Value* SlotNode::EvalRef(Frame& f, Value&) const { return f.slots[slot_].ref; }

// Marks a name the activation does not have in Frame::globals; only its
// address is used.
const Value kUnbound;

const Value& AttrNode::Unbound() { return kUnbound; }

// Comparing typeid addresses matches MapActivation itself, not classes derived from it; those take
// the virtual lookup at the end.
inline __attribute__((always_inline)) const Value* AttrNode::ReadGlobal(const Activation& act) const {
  // Map activations (the usual kind, recognised by type: one comparison)
  // are read at the position of the last hit first.
  if (&typeid(act) == &typeid(MapActivation)) {
    const auto& m = static_cast<const MapActivation&>(act);
    // The position is only a hint that evaluations of the same node may overwrite for each other.
    // Bounds, hash and name are checked before it is used, so a stale value costs a lookup and
    // relaxed ordering is enough.
    uint32_t at = name_position.load(std::memory_order_relaxed);
    if (at < m.vars_.size()) {
      const MapActivation::Entry& e = m.vars_[at];
      // Equal hashes do not prove equal names, hence the text comparison. An entry with a producer
      // is left to the full lookup.
      if (e.hash == name_hash && !e.producer && SameText(e.name, name)) return &e.value;
    }
    return m.FindHashedVariableAt(HashedName{name, name_hash}, name_position);
  }
  return act.FindHashedVariable(HashedName{name, name_hash});
}

inline __attribute__((always_inline)) const Value* AttrNode::PlainRef(Frame& f) const {
  // With patterns present an access may have to be unknown, which this path cannot tell.
  if (!f.patterns.empty()) return nullptr;
  const Value* cur;
  if (root == Root::kSlot) {
    cur = f.slots[slot].ref;
  } else {
    // A plain global is never a type name.
    const Value*& cached = f.globals[global];
    // Null means not looked up yet, the address of the unbound marker means looked up and missing.
    // A missing name is therefore searched once per evaluation, provided the array starts out
    // null.
    if (cached == nullptr) {
      cached = ReadGlobal(f.act);
      if (cached == nullptr) cached = &Unbound();
    }
    cur = cached;
    if (cur == &Unbound()) return nullptr;
  }
  for (const FieldKey& k : fields) {
    // Every failure along the chain is just nullptr; the caller has to evaluate the node again to
    // get the error.
    if (!cur->is_map()) return nullptr;
    cur = FindField(cur->map(), k);
    if (cur == nullptr) return nullptr;
  }
  return cur;
}

inline __attribute__((always_inline)) const Value* InPlace::Read(Frame& f) const {
  if (constant_ != nullptr) return constant_;
  if (plain_ != nullptr) return plain_->PlainRef(f);
  return nullptr;
}

// Binary nodes read their operands in place when both can be (reading one
// again is free of effects), or else both through their nodes, out of line
// (EvalNodes, EvalStringTest): the common case sets up and releases no
// scratch values.

inline __attribute__((always_inline)) Value EqNode::Compare(const Value& a, const Value& b) const {
  // The common kinds compared in place; the rest by Equal.
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      // The same string object on both sides is equal without looking at its text. Comparing the
      // outcome with negate_ turns it round for !=: equal operands give true != true, which is
      // false.
      case ValueKind::kString:
        return Value::Bool((&a.string_value() == &b.string_value() || SameText(a.string_value(), b.string_value())) !=
                           negate_);
      case ValueKind::kInt: return Value::Bool((a.int_value() == b.int_value()) != negate_);
      case ValueKind::kBool: return Value::Bool((a.bool_value() == b.bool_value()) != negate_);
      default: break;
    }
  }
  // Tested only now because the kinds returned above cannot be failures; two errors share a kind
  // but leave the switch by its default.
  if (a.is_error_or_unknown() || b.is_error_or_unknown()) {
    const Value both[] = {a, b};
    return FirstFailure(both);
  }
  return Value::Bool(Equal(a, b) != negate_);
}

Value EqNode::Eval(Frame& f) const {
  const Value* a = l_in_.Read(f);
  const Value* b = a != nullptr ? r_in_.Read(f) : nullptr;
  // Also taken when only the right operand could not be read; the left one is then evaluated a
  // second time.
  if (b == nullptr) return EvalNodes(f);
  return Compare(*a, *b);
}

Value EqNode::EvalNodes(Frame& f) const {
  Value sa, sb;
  const Value& a = *l_->EvalRef(f, sa);
  const Value& b = *r_->EvalRef(f, sb);
  return Compare(a, b);
}

inline __attribute__((always_inline)) Value OrderNode::Apply(const Value& a, const Value& b) const {
  // When no candidate takes two ints, ints_ is false and Order reports the missing overload.
  if (a.is_int() && b.is_int() && ints_) {
    int64_t x = a.int_value();
    int64_t y = b.int_value();
    // The ordering is found by comparing, as x - y could overflow. For 3 and 5 it is -1, so < and
    // <= hold.
    return Value::Bool(Holds(x < y ? -1 : x > y ? 1 : 0));
  }
  if (a.is_error_or_unknown() || b.is_error_or_unknown()) {
    const Value both[] = {a, b};
    return FirstFailure(both);
  }
  return Order(a, b);
}

Value OrderNode::Eval(Frame& f) const {
  const Value* a = l_in_.Read(f);
  const Value* b = a != nullptr ? r_in_.Read(f) : nullptr;
  if (b == nullptr) return EvalNodes(f);
  return Apply(*a, *b);
}

Value OrderNode::EvalNodes(Frame& f) const {
  Value sa, sb;
  const Value& a = *l_->EvalRef(f, sa);
  const Value& b = *r_->EvalRef(f, sb);
  return Apply(a, b);
}

// The caller tells the two outcomes apart by comparing the returned pointer with `out`. A pointer
// into the map lives only as long as `v`. A provider's accessor goes before the map lookup.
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
        // A uint beyond the int64 range becomes -1, which the range check below rejects.
        i = key.uint_value() > static_cast<uint64_t>(INT64_MAX) ? -1 : static_cast<int64_t>(key.uint_value());
        break;
      case ValueKind::kDouble: {
        double d = key.double_value();
        // 2.0 is accepted as index 2 and 1.5 is refused. NaN fails the first test because it
        // differs from itself, infinities fail the second. The bounds lie inside the int64 range,
        // which keeps the cast defined.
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
    // The negative test comes first, so the cast compares a plain position; valid indexes run from
    // 0 to size - 1.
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

// Inline: every variable read of every evaluation starts here.
inline const Value* AttrNode::Global(Frame& f) const {
  // A type value also gives nullptr here; Resolve handles it before it asks for the global.
  if (root != Root::kGlobal || type_value) return nullptr;
  const Value*& cached = f.globals[global];
  if (cached == nullptr) {
    cached = ReadGlobal(f.act);
    if (cached == nullptr) cached = &Unbound();
  }
  return cached == &Unbound() ? nullptr : cached;
}

Value AttrNode::Eval(Frame& f) const {
  Value scratch;
  const Value* v = EvalRef(f, scratch);
  // Moves the result when it is the scratch itself. Otherwise it copies, which also covers an
  // element inside a container that scratch holds: the copy is made before scratch is destroyed.
  return v == &scratch ? std::move(scratch) : *v;
}

const Value* AttrNode::EvalRef(Frame& f, Value& scratch) const {
  if (plain_fields) {
    if (const Value* v = PlainRef(f)) return v;
    // Missing keys, other kinds and unbound names: the general path
    // reports them.
  }
  return EvalRefGeneral(f, scratch);
}

const Value* AttrNode::EvalRefGeneral(Frame& f, Value& scratch) const {
  // Slot and expression roots leave before the patterns are considered, so patterns apply only to
  // reads that start at a variable name.
  if (root == Root::kSlot) return Apply(f, f.slots[slot].ref, 0, nullptr, scratch);
  if (root == Root::kExpr) return Apply(f, expr->EvalRef(f, scratch), 0, nullptr, scratch);
  if (!f.patterns.empty()) return EvalPartial(f, scratch);
  const Value* computed = nullptr;
  return Resolve(f, computed, scratch);
}

const Value* AttrNode::EvalPartial(Frame& f, Value& scratch) const {
  absl::InlinedVector<Value, 4> keys;
  {
    keys.resize(steps.size());
    // Computed indexes run once here and are handed on to Apply, which then does not evaluate them
    // again.
    for (size_t i = 0; i < steps.size(); ++i) keys[i] = steps[i].dyn ? steps[i].dyn->Eval(f) : steps[i].key;
    Value u;
    if (root == Root::kGlobal) {
      u = MatchPatterns(f, name, 0, keys);
    } else {
      for (const auto& [cand, consumed] : candidates) {
        u = MatchPatterns(f, cand, consumed, keys);
        // Stops at the name Resolve will pick. With candidates a.b.c, a.b and a, and a.b bound,
        // patterns on plain a are not consulted.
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


const Value* AttrNode::Resolve(Frame& f, const Value* computed, Value& scratch) const {
  if (root == Root::kGlobal) {
    // For a global root the type value goes before any variable; for candidate names it is used
    // only after none of them is bound.
    if (type_value) return Apply(f, &*type_value, 0, computed, scratch);
    const Value* cached = Global(f);
    if (cached == nullptr) {
      scratch = ErrorValue(base::Sprintf("no such attribute: %s", name));
      return &scratch;
    }
    return Apply(f, cached, 0, computed, scratch);
  }
  for (const auto& [cand, consumed] : candidates) {
    // The steps already spelled by the name are skipped. For a.b.c.d with a.b bound, `consumed` is
    // 1 and Apply starts at the step for c.
    if (const Value* v = f.act.FindVariable(cand)) return Apply(f, v, consumed, computed, scratch);
  }
  if (type_value) return Apply(f, &*type_value, 0, computed, scratch);
  scratch = ErrorValue(base::Sprintf("undeclared reference to '%s' (in container '')", candidates.back().first));
  return &scratch;
}


const Value* AttrNode::Apply(Frame& f, const Value* cur, size_t from, const Value* keys, Value& scratch) const {
  for (size_t i = from; i < steps.size(); ++i) {
    // A failure ends the chain and is passed on unchanged, so the remaining indexes are not
    // evaluated here.
    if (cur->is_error_or_unknown()) return cur;
    const Step& s = steps[i];
    // A result computed into a temporary first: `cur` may point into what
    // `scratch` holds.
    Value out;
    const Value* next;
    if (!s.index) {
      next = SelectField(*cur, s, &out);
    } else if (keys) {
      // `keys` has an entry for every step, those consumed by the name included, so it is indexed
      // by i and not by i - from.
      next = IndexValue(*cur, keys[i], &out);
    } else if (s.dyn) {
      Value key_scratch;
      const Value* key = s.dyn->EvalRef(f, key_scratch);
      next = IndexValue(*cur, *key, &out);
    } else {
      next = IndexValue(*cur, s.key, &out);
    }
    // Only a computed result replaces scratch. When `next` points into the container scratch
    // holds, scratch must stay as it is to keep that container alive.
    if (next == &out) {
      scratch = std::move(out);
      next = &scratch;
    }
    cur = next;
  }
  return cur;
}

Value AttrNode::MatchPatterns(Frame& f, std::string_view var, size_t from, std::span<const Value> keys) const {
  absl::InlinedVector<Qualifier, 4> quals;
  for (size_t i = from; i < steps.size(); ++i) {
    // EvalPartial acts only on an unknown. An error returned here is ignored there and comes up
    // again when Resolve applies the same key.
    if (keys[i].is_error_or_unknown()) return keys[i];
    std::optional<Qualifier> q = Qualifier::FromValue(keys[i]);
    // A key that has no qualifier form ends the trail; patterns are matched against the qualifiers
    // before it.
    if (!q) break;
    quals.push_back(std::move(*q));
  }
  bool found = false;
  size_t best = 0;
  for (const AttributePattern& p : f.patterns) {
    size_t matched = 0;
    // Needs a strictly longer match to replace the best one, so of equal matches the first pattern
    // stays.
    if (p.Matches(var, quals, &matched) && (!found || matched > best)) {
      found = true;
      best = matched;
    }
  }
  if (!found) return Value();
  AttributeTrail trail{std::string(var), std::vector<Qualifier>(quals.begin(), quals.begin() + best)};
  // The unknown carries the id of the last step matched. With from = 1 and best = 2 that is
  // steps[2]; with nothing matched beyond the variable it is the root.
  int64_t at = best == 0 ? root_id_ : steps[from + best - 1].id;
  return Value::Unknown(at, std::move(trail));
}

Value HasNode::Eval(Frame& f) const {
  Value scratch;
  const Value& v = *operand_->EvalRef(f, scratch);
  // Only the last field may be absent: for has(a.b.c) a missing b is already an error in the
  // operand and is returned as such.
  if (v.is_error_or_unknown()) return v;
  if (is_set_) return Value::Bool(is_set_(v));
  if (v.is_map()) return Value::Bool(FindField(v.map(), key_) != nullptr);
  return ErrorValue(base::Sprintf("invalid type for field selection: %s", v.TypeName()));
}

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
    // Adds null to what the inner type takes: a nullable int accepts the int bit and the null bit.
    case TypeKind::kNullable: return KindMask(t.elem()) | KindBit(ValueKind::kNull);
    // The remaining types put no limit on the argument's kind.
    default: return kAnyKind;
  }
}

bool Candidate::Accepts(std::span<const Value> args) const {
  // A decoded tree may name an overload of another arity.
  if (masks.size() != args.size()) return false;
  for (size_t i = 0; i < args.size(); ++i) {
    // A mask of kAnyKind would let errors and unknowns through as well, so Dispatch has to filter
    // those out first.
    if (!(masks[i] & KindBit(args[i].kind()))) return false;
  }
  return true;
}

Value ChargeSizedResult(Value out, std::span<const Value> args) {
  if (const Rep* r = out.rep()) {
    for (const Value& a : args) {
      // The same representation means the function handed an argument back, so nothing new was
      // built.
      if (a.rep() == r) return out;
    }
  }
  if (Value err = budget::Charge(out); err.is_error()) return err;
  return out;
}

inline __attribute__((always_inline)) Value CallNode::TestStrings(Frame& f, const Value& a, const Value& b) const {
  if (a.is_string() && b.is_string()) {
    const std::string& s = a.string_value();
    const std::string& t = b.string_value();
    switch (string_test_) {
      case StringTest::kContains: return Value::Bool(s.find(t) != std::string::npos);
      case StringTest::kStartsWith:
        return Value::Bool(s.size() >= t.size() && SameText(std::string_view(s).substr(0, t.size()), t));
      case StringTest::kEndsWith:
        // The size test must come first: for s = "ab" and t = "xab" the subtraction would wrap
        // round to a huge position and substr would throw.
        return Value::Bool(s.size() >= t.size() && SameText(std::string_view(s).substr(s.size() - t.size()), t));
      case StringTest::kNone: break;
    }
  }
  // Operands of other kinds, failures among them, get their outcome from the general dispatch.
  const Value both[] = {a, b};
  return Dispatch(f, both);
}

Value CallNode::Eval(Frame& f) const {
  if (string_test_ != StringTest::kNone) {
    const Value* a = target_in_.Read(f);
    const Value* b = a != nullptr ? arg_in_.Read(f) : nullptr;
    if (b == nullptr) return EvalStringTest(f);
    return TestStrings(f, *a, *b);
  }
  Args args;
  args.reserve(args_.size());
  // All arguments are evaluated even after one has failed, since the unknowns of the later ones
  // must be merged into the result.
  for (const NodePtr& a : args_) args.push_back(a->Eval(f));
  return Dispatch(f, args);
}

Value CallNode::EvalStringTest(Frame& f) const {
  Value sa, sb;
  const Value& a = *args_[0]->EvalRef(f, sa);
  const Value& b = *args_[1]->EvalRef(f, sb);
  return TestStrings(f, a, b);
}

Value CallNode::Dispatch(Frame& f, std::span<const Value> args) const {
  for (const Value& a : args) {
    if (a.is_error_or_unknown()) return FirstFailure(args);
  }
  for (const Candidate& c : candidates_) {
    // The first candidate that accepts the arguments settles the call. If it has no
    // implementation, the call fails without trying the later ones.
    if (!c.Accepts(args)) continue;
    const Function* fn = c.fn ? c.fn : f.act.FindFunction(c.overload_id);
    if (fn == nullptr) return ErrorValue(base::Sprintf("no implementation bound for overload '%s'", c.overload_id));
    Value out = fn->Call(args, CallContext{id(), &f.act});
    return ChargeResult(std::move(out), args);
  }
  if (candidates_.empty()) return ErrorValue(base::Sprintf("unbound function: %s", function_));
  return NoSuchOverload(function_, args);
}

// The caller must already have dealt with a left side that decides: for false && error this would
// return the error.
Value CombineLogical(bool is_and, Value a, Value b) {
  // For && a false right side wins over anything on the left, so error && false is false; for ||
  // the same goes for true.
  if (b.is_bool() && b.bool_value() != is_and) return b;
  if (a.is_bool() && b.is_bool()) return a;
  if (a.is_unknown() || b.is_unknown()) return MergeUnknowns(a, b);
  if (a.is_error()) return a;
  if (b.is_error()) return b;
  const Value both[] = {a, b};
  return NoSuchOverload(is_and ? "_&&_" : "_||_", both);
}

Value AndOrNode::Eval(Frame& f) const {
  Value a = l_->Eval(f);
  // A deciding left side returns without evaluating the right one. An error or unknown does not,
  // because the right side may still decide.
  if (a.is_bool() && a.bool_value() != is_and_) return a;
  Value b = r_->Eval(f);
  // Both sides booleans and the left one undecided: the right one decides.
  if (a.is_bool() && b.is_bool()) return b;
  return CombineLogical(is_and_, std::move(a), std::move(b));
}

Value NotStrictlyFalseNode::Eval(Frame& f) const {
  Value v = arg_->Eval(f);
  // Errors, unknowns and other kinds count as true. As a loop condition this keeps the loop going
  // after a failed element, so that a later one can still decide.
  return v.is_bool() ? v : Value::Bool(true);
}

Value CondNode::Eval(Frame& f) const {
  Value c = c_->Eval(f);
  // Only the chosen branch is evaluated, and a failed condition is not rescued by either branch.
  if (c.is_bool()) return c.bool_value() ? t_->Eval(f) : e_->Eval(f);
  if (c.is_error_or_unknown()) return c;
  return NoSuchOverload("_?_:_", std::span<const Value>(&c, 1));
}

Value OrderNode::Order(const Value& a, const Value& b) const {
  // The kinds are checked before comparing, so a pair that Compare could order is still refused
  // when no overload takes it.
  if (!Accepts(a.kind(), b.kind())) {
    const Value both[] = {a, b};
    return NoSuchOverload(function_, both);
  }
  std::optional<int> c = Compare(a, b);
  if (!c) return Value::Bool(false);  // NaN
  return Value::Bool(Holds(*c));
}

bool OrderNode::Holds(int c) const {
  switch (op_) {
    case Op::kLess: return c < 0;
    case Op::kLessEquals: return c <= 0;
    case Op::kGreater: return c > 0;
    case Op::kGreaterEquals: return c >= 0;
  }
  return false;
}

Value MatchesNode::Eval(Frame& f) const {
  Value s = text_->Eval(f);
  if (s.is_error_or_unknown()) return s;
  if (!s.is_string()) return NoSuchOverload("matches", std::span<const Value>(&s, 1));
  // A pattern that does not compile is reported at evaluation, and only once the text has proved
  // to be a string.
  if (!re_->ok()) return ErrorValue(base::Sprintf("invalid regular expression: %s", re_->error()));
  // The match is not anchored: the pattern b matches "abc", while ^b$ does not.
  return Value::Bool(RE2::PartialMatch(s.string_value(), *re_));
}

Value ListNode::Eval(Frame& f) const {
  std::vector<Value> out;
  out.reserve(elems_.size());
  bool failed = false;
  for (const NodePtr& e : elems_) {
    out.push_back(e->Eval(f));
    failed |= out.back().is_error_or_unknown();
  }
  // Decided after the loop so that the unknowns of all elements are merged.
  if (failed) return FirstFailure(out);
  Value list = Value::List(std::move(out));
  if (Value err = budget::Charge(list); err.is_error()) return err;
  return list;
}

Value MapNode::Eval(Frame& f) const {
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
  // Keys and values lie alternately: entry i has its key at 2i and its value at 2i + 1.
  for (size_t i = 0; i < parts.size(); i += 2) {
    if (Value err = b.Add(std::move(parts[i]), std::move(parts[i + 1])); err.is_error()) return err;
  }
  Value map = b.Build();
  if (Value err = budget::Charge(map); err.is_error()) return err;
  return map;
}

Value StructNode::Eval(Frame& f) const {
  std::vector<std::pair<std::string, Value>> values;
  values.reserve(fields_.size());
  for (const auto& [n, node] : fields_) {
    Value v = node->Eval(f);
    if (v.is_error_or_unknown()) {
      std::vector<Value> all;
      for (auto& [_, x] : values) all.push_back(x);
      all.push_back(v);
      // Evaluates the fields after the failed one, for their unknowns. If field 1 fails, `values`
      // holds one entry and the loop resumes at field 2, so no field runs twice.
      for (size_t i = values.size() + 1; i < fields_.size(); ++i) all.push_back(fields_[i].second->Eval(f));
      return FirstFailure(all);
    }
    values.emplace_back(n, std::move(v));
  }
  bool handled = false;
  Value wk = WellKnownStruct(name_, values, &handled);
  // An error for a well-known type counts as handled and is final; the provider sees only the
  // other names.
  if (handled) return wk;
  return provider_->NewValue(name_, values);
}

// Runs in one of three ways: a quantifier loop with a local accumulator, an append loop that
// collects into a vector, or the general loop over condition and step. The append loop can change
// over to the general one midway.
Value ComprehensionNode::Eval(Frame& f) const {
  Value range_scratch;
  // The iteration variable points into this range, so range_scratch has to live until the loop is
  // over.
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
      // `all` stops at the first false, `exists` at the first true. A failed accumulator does not
      // stop the loop.
      if (acc.is_bool() && acc.bool_value() != quantifier_all) break;
      if (Value err = budget::Iterate(); err.is_error()) return Done(f, err);
      iter.ref = r.is_list() ? &r.list().Get(i) : &r.map().KeyAt(i);
      // A failed predicate is combined rather than returned: under `all`, an error followed by
      // false still ends as false.
      Value p = quantifier_pred->Eval(f);
      // A boolean accumulator still undecided and a boolean predicate: the
      // predicate is the new accumulator.
      acc = acc.is_bool() && p.is_bool() ? std::move(p) : CombineLogical(quantifier_all, std::move(acc), std::move(p));
    }
    // Drops the pointer into the range, which may be about to be destroyed with range_scratch.
    iter.ref = &NullValue();
    return acc;
  }
  accu.own = init->Eval(f);
  accu.ref = &accu.own;
  // The vector starts empty, so this way is open only when the initial value really is an empty
  // list.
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
          // CheckEntries tests the size the vector would have before each append, as the list
          // itself is charged only after the loop.
          fast = false;
        } else if (Value err = budget::CheckEntries(items.size() + 1); err.is_error()) {
          return Done(f, err);
        } else {
          items.push_back(std::move(e));
        }
      }
      // When fast was just cleared, the current element has not been appended. With [x, y]
      // collected and a failure at i = 2, the accumulator becomes [x, y] and the general step
      // evaluates element 2 again, giving the failure its usual outcome.
      if (fast) continue;
      // Anything unusual: continue with the general loop from here on.
      accu.own = Value::List(std::move(items));
    }
    Value c = cond->Eval(f);
    // Only a boolean false ends the loop; an error or unknown condition lets it go on.
    if (c.is_false()) break;
    // The step still reads the old accumulator through its slot, which is replaced once the new
    // value is complete.
    Value next = step->Eval(f);
    accu.own = std::move(next);
  }
  if (fast) {
    accu.own = Value::List(std::move(items));
    if (Value err = budget::Charge(accu.own); err.is_error()) return Done(f, err);
  }
  iter.ref = &NullValue();
  // The result reads the accumulator, so the slot is cleared only afterwards; `out` owns its value
  // and survives that.
  Value out = result->Eval(f);
  accu.own = Value();
  accu.ref = &NullValue();
  return out;
}

Value ComprehensionNode::Done(Frame& f, Value out) const {
  f.slots[iter_slot].ref = &NullValue();
  f.slots[accu_slot].own = Value();
  f.slots[accu_slot].ref = &NullValue();
  return out;
}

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
  // The prefix "google.protobuf." is 16 characters long.
  std::string_view short_name = name.substr(16);
  const Value* value = FieldOf(fields, "value");
  // A missing value field gives the type's zero. A value of another kind is an error and not
  // converted: Int64Value{value: 1u} fails.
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
    // Rounds to single precision and widens again, so 0.1 comes back as about 0.100000001.
    return v.is_double() ? Value::Double(static_cast<float>(v.double_value())) : v;
  }
  if (short_name == "Int32Value") {
    Value v = wrapper(ValueKind::kInt, Value::Int(0));
    // Checked after the wrapper because CEL ints have 64 bits: 2147483647 passes, 2147483648 does
    // not.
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
    // A missing field counts as 0, so Duration{nanos: 5} is five nanoseconds.
    int64_t secs = s && s->is_int() ? s->int_value() : 0;
    int64_t nanos = n && n->is_int() ? n->int_value() : 0;
    if (short_name == "Timestamp") {
      absl::Time t = absl::FromUnixSeconds(secs) + absl::Nanoseconds(nanos);
      if (!TimestampInRange(t)) return ErrorValue("timestamp out of range");
      return Value::Timestamp(t);
    }
    absl::Duration d = absl::Seconds(secs) + absl::Nanoseconds(nanos);
    // Keeps the duration within what an int64 count of nanoseconds can hold, about 292 years
    // either way.
    if (d < absl::Nanoseconds(INT64_MIN) || d > absl::Nanoseconds(INT64_MAX)) return ErrorValue("duration out of range");
    return Value::Duration(d);
  }
  if (short_name == "Value") {
    if (fields.empty()) return Value();
    const auto& [field, v] = fields.front();
    // The field's name alone makes the result null, whatever value was given; the value of any
    // other field is passed on as it is.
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
  // Other names under the prefix are left to the provider, and this null is not used.
  return Value();
}

}  // namespace cel::interp
