#pragma once

// Evaluation of checked CEL expressions, and the conversion of their results
// into plain values through a data type.
//
// Outcomes callers tell apart: celutil::RuntimeError (evaluation failed: a
// failed binding, a missing field, a failed function; the cause is kept) and
// celutil::UnknownError (the result depends on what the phase does not know).
// A CEL null result is no value (null) and no error, whatever the data type.

#include <memory>

#include "core/operation/node/value/value.h"
#include "lib/base/result.h"
#include "lib/cel/activation.h"
#include "lib/cel/checked.pb.h"
#include "lib/cel/env.h"
#include "lib/cel/program.h"

namespace tessaro::evaluate {

// Plans the checked expression in `env` (without its source text) and
// evaluates it against `activation`. Planning is the larger part of a single
// evaluation: callers that evaluate one expression many times plan once
// (Plan) and use Run.
base::Result<base::Value> Evaluate(const std::shared_ptr<const ::cel::Env>& env,
                                   const tessaro::cel::CheckedExpr& compiled, const value::DataType& data_type,
                                   const ::cel::Activation& activation);

// The program of a checked expression in `env`: "failed to create CEL
// program: ..." when the message does not describe a tree.
base::Result<std::shared_ptr<const ::cel::Program>> Plan(const std::shared_ptr<const ::cel::Env>& env,
                                                       const tessaro::cel::CheckedExpr& compiled);

// Evaluates a planned program and converts its result.
base::Result<base::Value> Run(const ::cel::Program& program, const value::DataType& data_type,
                              const ::cel::Activation& activation);

// The plain value of a CEL result (not an error or unknown) through the data
// type's ParseCELResult; its type mismatches are reworded.
base::Result<base::Value> ParseResult(const ::cel::Value& result, const value::DataType& data_type);

// The CEL type of a run-time value (list(dyn) and map(dyn, dyn) for
// containers).
::cel::Type TypeOfValue(const ::cel::Value& v);

}  // namespace tessaro::evaluate
