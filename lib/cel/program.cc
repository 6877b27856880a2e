#include "lib/cel/program.h"

#include "absl/container/inlined_vector.h"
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

Value Program::Evaluate(const Activation& activation) const { return Evaluate(activation, EvalLimits::Defaults()); }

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
