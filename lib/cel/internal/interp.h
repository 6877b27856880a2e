#pragma once

// The interpreter behind cel::Program: a tree of nodes planned once from a
// checked (or unchecked) expression and evaluated many times against a frame
// of variables. The node kinds live in nodes.cc, the planner that builds them
// in planner.cc; lib/cel/program.h is the public door.

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/container/inlined_vector.h"
#include "lib/base/result.h"
#include "lib/cel/activation.h"
#include "lib/cel/ast.h"
#include "lib/cel/env.h"
#include "lib/cel/value.h"
#include "lib/cel/value_internal.h"

namespace cel::interp {

// A comprehension variable: the iteration variable borrows the element of the
// range it stands for, the accumulator owns its value.
struct Slot {
  const Value* ref = nullptr;
  Value own;
};

inline const Value& NullValue() {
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

// Every node kind's evaluation is defined in nodes.cc (none inline here), so
// that the whole evaluation path is compiled together, apart from planning.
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

// Strictness: the unknowns among `args` merged, else the first error, else null.
Value FirstFailure(std::span<const Value> args);

class ConstNode final : public Node {
 public:
  ConstNode(int64_t id, Value v) : Node(id), v_(std::move(v)) {}
  Value Eval(Frame&) const override;
  const Value* EvalRef(Frame&, Value&) const override;
  const Value* constant() const override { return &v_; }

 private:
  Value v_;
};

// A comprehension variable read as it is.
class SlotNode final : public Node {
 public:
  SlotNode(int64_t id, int slot) : Node(id), slot_(slot) {}
  Value Eval(Frame& f) const override;
  const Value* EvalRef(Frame& f, Value&) const override;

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
const Value* SelectField(const Value& v, const Step& s, Value* out);

// Indexes *v by `key`: a pointer into the list or map, or an error in *out.
const Value* IndexValue(const Value& v, const Value& key, Value* out);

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
  // kGlobal: where a MapActivation held the name last
  // (MapActivation::FindHashedVariableAt).
  mutable std::atomic<uint32_t> name_position{0};
  // Every step selects a field of a map (no index, no provider accessor):
  // the common case of a variable and a few field names, run by a tight loop
  // over the field names prepared for lookups.
  bool plain_fields = false;
  std::vector<FieldKey> fields;

  Value Eval(Frame& f) const override;

  const Value* EvalRef(Frame& f, Value& scratch) const override;

  // The node as a plain field chain, or nullptr: parents read such operands
  // through PlainRef without a virtual call or a scratch value.
  static const AttrNode* Plain(const Node* n) {
    const auto* a = dynamic_cast<const AttrNode*>(n);
    return a != nullptr && a->plain_fields ? a : nullptr;
  }
  // The value of a plain field chain when every name and field is there;
  // nullptr otherwise (EvalRef then reports the failure). Inline in nodes.cc.
  const Value* PlainRef(Frame& f) const;

 private:
  // EvalRef past the plain path (kept small, as it runs for every read).
  __attribute__((noinline)) const Value* EvalRefGeneral(Frame& f, Value& scratch) const;

  // Evaluation with unknown patterns: the qualifiers are computed first, so
  // that an access matching a pattern is unknown before anything is read.
  const Value* EvalPartial(Frame& f, Value& scratch) const;

  // The bound value of a kGlobal root, read once per evaluation; nullptr
  // when unbound.
  const Value* Global(Frame& f) const;
  // The activation's value of the kGlobal root, or nullptr.
  const Value* ReadGlobal(const Activation& act) const;

  const Value* Resolve(Frame& f, const Value* computed, Value& scratch) const;

  static const Value& Unbound();

  const Value* Apply(Frame& f, const Value* cur, size_t from, const Value* keys, Value& scratch) const;

  // The unknown that reading `var` with the qualifiers of steps[from..]
  // yields, or null. Of several matching patterns the one that keeps the
  // longest trail wins.
  Value MatchPatterns(Frame& f, std::string_view var, size_t from, std::span<const Value> keys) const;

  int64_t root_id_;
};

// An operand its parent reads in place, without a virtual call or a scratch
// value: a constant, or a plain field chain.
class InPlace {
 public:
  // `n` may be null: nothing is read in place.
  explicit InPlace(const Node* n)
      : constant_(n ? n->constant() : nullptr), plain_(n && !constant_ ? AttrNode::Plain(n) : nullptr) {}
  // The operand's value; nullptr when it is neither kind or its chain
  // fails (the node then evaluates it and reports why). Inline in nodes.cc.
  const Value* Read(Frame& f) const;

 private:
  const Value* constant_;
  const AttrNode* plain_;
};

class HasNode final : public Node {
 public:
  HasNode(int64_t id, NodePtr operand, std::string field, std::function<bool(const Value&)> is_set)
      : Node(id), operand_(std::move(operand)), key_(std::move(field)), is_set_(std::move(is_set)) {}
  Value Eval(Frame& f) const override;

 private:
  NodePtr operand_;
  FieldKey key_;
  std::function<bool(const Value&)> is_set_;
};

// ---- calls ----

constexpr uint32_t KindBit(ValueKind k) { return uint32_t{1} << static_cast<int>(k); }
constexpr uint32_t kAnyKind = 0xFFFFFFFF;

uint32_t KindMask(const Type& t);

struct Candidate {
  std::string overload_id;
  const Function* fn = nullptr;  // nullptr: bound by the activation
  std::shared_ptr<const FunctionImpl> keep;
  std::vector<uint32_t> masks;

  bool Accepts(std::span<const Value> args) const;
};

// A call's result counts against the evaluation's budget unless it is one of
// the arguments passed through. Only strings, bytes, lists and maps count, so
// the common results (bools, numbers) pass without a call.
Value ChargeSizedResult(Value out, std::span<const Value> args);
inline Value ChargeResult(Value out, std::span<const Value> args) {
  switch (out.kind()) {
    case ValueKind::kString:
    case ValueKind::kBytes:
    case ValueKind::kList:
    case ValueKind::kMap:
      return ChargeSizedResult(std::move(out), args);
    default:
      return out;
  }
}

class CallNode final : public Node {
 public:
  // A test of one string against another by the standard library's only
  // overload (string, string), run in place when both arguments are strings.
  enum class StringTest { kNone, kContains, kStartsWith, kEndsWith };

  CallNode(int64_t id, std::string function, std::vector<NodePtr> args, std::vector<Candidate> candidates,
           StringTest string_test = StringTest::kNone)
      : Node(id),
        function_(std::move(function)),
        args_(std::move(args)),
        candidates_(std::move(candidates)),
        string_test_(string_test),
        target_in_(string_test_ != StringTest::kNone ? args_[0].get() : nullptr),
        arg_in_(string_test_ != StringTest::kNone ? args_[1].get() : nullptr) {}

  Value Eval(Frame& f) const override;

 private:
  // The call with its arguments evaluated.
  Value Dispatch(Frame& f, std::span<const Value> args) const;
  // The string test with its operands evaluated by their nodes.
  __attribute__((noinline)) Value EvalStringTest(Frame& f) const;
  // The string test of two values: in place for two strings, else by the
  // overload (or its error).
  Value TestStrings(Frame& f, const Value& a, const Value& b) const;

  std::string function_;
  std::vector<NodePtr> args_;
  std::vector<Candidate> candidates_;
  StringTest string_test_;
  // A string test's operands (nothing read in place for other calls).
  InPlace target_in_, arg_in_;
};

// a && b (or a || b) once neither side alone decided the outcome: the
// outcome decided by either side wins over an error or unknown on the other
// (the operators are commutative for errors), unknowns over errors.
Value CombineLogical(bool is_and, Value a, Value b);

class AndOrNode final : public Node {
 public:
  AndOrNode(int64_t id, bool is_and, NodePtr l, NodePtr r)
      : Node(id), is_and_(is_and), l_(std::move(l)), r_(std::move(r)) {}
  Value Eval(Frame& f) const override;

 private:
  bool is_and_;
  NodePtr l_;
  NodePtr r_;
};

class NotStrictlyFalseNode final : public Node {
 public:
  NotStrictlyFalseNode(int64_t id, NodePtr arg) : Node(id), arg_(std::move(arg)) {}
  Value Eval(Frame& f) const override;

 private:
  NodePtr arg_;
};

class CondNode final : public Node {
 public:
  CondNode(int64_t id, NodePtr c, NodePtr t, NodePtr e)
      : Node(id), c_(std::move(c)), t_(std::move(t)), e_(std::move(e)) {}
  Value Eval(Frame& f) const override;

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
      : Node(id),
        negate_(negate),
        l_(std::move(l)),
        r_(std::move(r)),
        l_in_(l_.get()),
        r_in_(r_.get()) {}
  Value Eval(Frame& f) const override;

 private:
  // Eval with the operands evaluated by their nodes.
  __attribute__((noinline)) Value EvalNodes(Frame& f) const;
  Value Compare(const Value& a, const Value& b) const;

  bool negate_;
  NodePtr l_, r_;
  InPlace l_in_, r_in_;
};

// < <= > >=: the same ordering for every overload, once one of the
// candidates accepts the argument kinds.
class OrderNode final : public Node {
 public:
  enum class Op { kLess, kLessEquals, kGreater, kGreaterEquals };
  OrderNode(int64_t id, Op op, std::string function, NodePtr l, NodePtr r,
            std::vector<std::pair<uint32_t, uint32_t>> masks)
      : Node(id),
        op_(op),
        function_(std::move(function)),
        l_(std::move(l)),
        r_(std::move(r)),
        l_in_(l_.get()),
        r_in_(r_.get()),
        masks_(std::move(masks)) {
    ints_ = Accepts(ValueKind::kInt, ValueKind::kInt);
  }
  Value Eval(Frame& f) const override;

 private:
  bool Accepts(ValueKind a, ValueKind b) const {
    for (const auto& [ma, mb] : masks_) {
      if ((ma & KindBit(a)) && (mb & KindBit(b))) return true;
    }
    return false;
  }
  // Eval with the operands evaluated by their nodes.
  __attribute__((noinline)) Value EvalNodes(Frame& f) const;
  // The outcome for two operands, errors and unknowns included.
  Value Apply(const Value& a, const Value& b) const;
  Value Order(const Value& a, const Value& b) const;
  // The operator's outcome for an ordering c (<0, 0, >0).
  bool Holds(int c) const;

  Op op_;
  std::string function_;
  NodePtr l_, r_;
  InPlace l_in_, r_in_;
  // The kinds each candidate overload takes, left and right.
  std::vector<std::pair<uint32_t, uint32_t>> masks_;
  // Two ints are accepted: compared without the general ordering.
  bool ints_ = false;
};

// s.matches(p) with a constant pattern, compiled once.
class MatchesNode final : public Node {
 public:
  MatchesNode(int64_t id, NodePtr text, const std::string& pattern)
      : Node(id), text_(std::move(text)), re_(std::make_unique<RE2>(pattern, RE2::Quiet)) {}
  Value Eval(Frame& f) const override;

 private:
  NodePtr text_;
  std::unique_ptr<RE2> re_;
};

// ---- literals ----

class ListNode final : public Node {
 public:
  ListNode(int64_t id, std::vector<NodePtr> elems) : Node(id), elems_(std::move(elems)) {}
  Value Eval(Frame& f) const override;

 private:
  std::vector<NodePtr> elems_;
};

class MapNode final : public Node {
 public:
  MapNode(int64_t id, std::vector<std::pair<NodePtr, NodePtr>> entries) : Node(id), entries_(std::move(entries)) {}
  Value Eval(Frame& f) const override;

 private:
  std::vector<std::pair<NodePtr, NodePtr>> entries_;
};

Value WellKnownStruct(std::string_view name, std::span<const std::pair<std::string, Value>> fields, bool* handled);

class StructNode final : public Node {
 public:
  StructNode(int64_t id, std::string name, std::vector<std::pair<std::string, NodePtr>> fields,
             std::shared_ptr<const TypeProvider> provider)
      : Node(id), name_(std::move(name)), fields_(std::move(fields)), provider_(std::move(provider)) {}
  Value Eval(Frame& f) const override;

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

  Value Eval(Frame& f) const override;

 private:
  // Leaves the variables as a finished comprehension does, with `out` as its value.
  Value Done(Frame& f, Value out) const;
};

// ---- well-known types ----

const Value* FieldOf(std::span<const std::pair<std::string, Value>> fields, std::string_view name);

Value WellKnownStruct(std::string_view name, std::span<const std::pair<std::string, Value>> fields, bool* handled);

// ---- planning ----

struct Planned {
  NodePtr root;
  int num_slots = 0;    // comprehension variables alive at once
  int num_globals = 0;  // distinct variable names read
};

// Plans `ast` in `env`. Fails only for trees no parser or decoder produces.
base::Result<Planned> Plan(const Env& env, const Ast& ast);

}  // namespace cel::interp
