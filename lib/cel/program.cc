#include "lib/cel/program.h"

#include <vector>

#include "lib/cel/budget.h"
#include "lib/cel/internal/interp.h"

namespace cel {

Program::~Program() = default;

base::Result<std::shared_ptr<const Program>> Program::Create(std::shared_ptr<const Env> env, const Ast& ast) {
  if (!env) return base::New("no environment to plan the expression in");
  if (!ast.root) return base::New("no expression to plan");
  BASE_ASSIGN_OR_RETURN(interp::Planned planned, interp::Plan(*env, ast));
  std::shared_ptr<Program> p(new Program());
  p->env_ = std::move(env);
  p->num_slots_ = planned.num_slots;
  p->num_globals_ = planned.num_globals;
  p->root_ = std::move(planned.root);
  return std::shared_ptr<const Program>(std::move(p));
}

namespace {

// Frames of this many comprehension variables and variable names live on the
// stack; larger ones (rare: deeply nested comprehensions, long rules) on the heap.
constexpr int kStackSlots = 4;
constexpr int kStackGlobals = 8;

Value OutOfMemory() { return ErrorValue("evaluation ran out of memory"); }

}  // namespace

// Inline into both overloads: the one-argument form (the common one) makes
// no further call before the root node.
inline __attribute__((always_inline)) Value Program::Run(const Activation& activation,
                                                         const EvalLimits& limits) const {
  if (num_slots_ != 0 || num_globals_ > kStackGlobals) [[unlikely]] return RunWithSlots(activation, limits);
  // A result too large to build (a string replaced into itself over and over,
  // say) fails this evaluation instead of the process.
  EvalBudgetScope budget(limits);
  // Most rules: no comprehension, a few variables.
  const Value* globals[kStackGlobals] = {};
  interp::Frame f{activation, nullptr, globals, activation.UnknownPatterns()};
  try {
    return root_->Eval(f);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  } catch (const std::length_error&) {
    return OutOfMemory();
  }
}

Value Program::Evaluate(const Activation& activation) const { return Run(activation, EvalLimits::Defaults()); }

Value Program::Evaluate(const Activation& activation, const EvalLimits& limits) const {
  return Run(activation, limits);
}

Value Program::RunWithSlots(const Activation& activation, const EvalLimits& limits) const {
  EvalBudgetScope budget(limits);
  try {
    interp::Slot stack_slots[kStackSlots];
    const Value* stack_globals[kStackGlobals] = {};
    std::vector<interp::Slot> heap_slots;
    std::vector<const Value*> heap_globals;
    interp::Slot* slots = stack_slots;
    const Value** globals = stack_globals;
    if (num_slots_ > kStackSlots) {
      heap_slots.resize(static_cast<size_t>(num_slots_));
      slots = heap_slots.data();
    }
    if (num_globals_ > kStackGlobals) {
      heap_globals.resize(static_cast<size_t>(num_globals_), nullptr);
      globals = heap_globals.data();
    }
    for (int i = 0; i < num_slots_; ++i) slots[i].ref = &interp::NullValue();
    interp::Frame f{activation, slots, globals, activation.UnknownPatterns()};
    return root_->Eval(f);
  } catch (const std::bad_alloc&) {
    return OutOfMemory();
  } catch (const std::length_error&) {
    return OutOfMemory();
  }
}

}  // namespace cel
