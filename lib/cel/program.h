#pragma once

// Programs: checked (or parsed) expressions planned for evaluation.
//
// A program is planned once from an Ast and an environment and may then be
// evaluated any number of times, from any number of threads, each time with its
// own activation:
//
//   BASE_ASSIGN_OR_RETURN(cel::Ast ast, env->Compile("auth.uid == vars.owner"));
//   BASE_ASSIGN_OR_RETURN(auto program, cel::Program::Create(env, ast));
//   cel::MapActivation act;  ...
//   cel::Value v = program->Evaluate(act);   // a value, an error or an unknown
//
// Planning reads only the tree and the maps of the Ast (never the source
// text): calls run the overloads the checker recorded (choosing among several
// by the kinds of the argument values), identifiers with a reference read that
// variable from the activation, identifiers without one are comprehension
// variables. Trees that were not checked are planned too: names are then
// resolved at run time, a select chain a.b.c reading the longest bound name.
//
// Evaluation never throws and never fails as a whole: failures are error
// values (division by zero, a missing key, a function's host error) that
// propagate as the language defines, and reads of unknown attributes (see
// AttributePattern) are unknown values.

#include <memory>
#include <string>

#include "lib/base/result.h"
#include "lib/cel/activation.h"
#include "lib/cel/ast.h"
#include "lib/cel/budget.h"
#include "lib/cel/env.h"
#include "lib/cel/value.h"

namespace cel {

namespace interp {
class Node;
}

class Program {
 public:
  ~Program();

  // Plans `ast` in `env` (the environment it was checked in, or one extending
  // it with implementations). Fails only for trees no parser or decoder
  // produces (a node without a kind).
  static base::Result<std::shared_ptr<const Program>> Create(std::shared_ptr<const Env> env, const Ast& ast);

  // Evaluates within the default EvalLimits (budget.h), or the given ones.
  Value Evaluate(const Activation& activation) const;
  Value Evaluate(const Activation& activation, const EvalLimits& limits) const;

  const std::shared_ptr<const Env>& env() const { return env_; }

 private:
  Program() = default;
  // Both Evaluate overloads: the frame on the stack for most rules.
  Value Run(const Activation& activation, const EvalLimits& limits) const;
  // Programs with comprehensions or many variable names.
  Value RunWithSlots(const Activation& activation, const EvalLimits& limits) const;
  std::shared_ptr<const Env> env_;
  std::unique_ptr<interp::Node> root_;
  int num_slots_ = 0;
  int num_globals_ = 0;
};

}  // namespace cel
