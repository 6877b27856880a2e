/*
 * Turns a checked CEL expression into a plain value in three steps: Plan decodes the message and
 * creates a program, Run evaluates it against an activation, and ParseResult converts the CEL
 * result through the data type. Evaluate chains them for a single use. Run sorts out errors,
 * unknowns and null first, so ParseResult sees real values only. Nothing is kept between calls.
 */
#include "core/cel/evaluate/evaluate.h"

#include "core/cel/util/errors.h"
#include "core/operation/node/value/builtin.h"
#include "lib/cel/serialize.h"

namespace tessaro::evaluate {

::cel::Type TypeOfValue(const ::cel::Value& v) {
  // Containers are not looked into: [1, 'x'] and [1, 2] both give list(dyn). The switch has no
  // default, so a compiler can warn when a new kind lacks a case, and the return after it covers
  // values outside the enum.
  switch (v.kind()) {
    case ::cel::ValueKind::kNull: return ::cel::Type::Null();
    case ::cel::ValueKind::kBool: return ::cel::Type::Bool();
    case ::cel::ValueKind::kInt: return ::cel::Type::Int();
    case ::cel::ValueKind::kUint: return ::cel::Type::Uint();
    case ::cel::ValueKind::kDouble: return ::cel::Type::Double();
    case ::cel::ValueKind::kString: return ::cel::Type::String();
    case ::cel::ValueKind::kBytes: return ::cel::Type::Bytes();
    case ::cel::ValueKind::kTimestamp: return ::cel::Type::Timestamp();
    case ::cel::ValueKind::kDuration: return ::cel::Type::Duration();
    case ::cel::ValueKind::kList: return ::cel::Type::List(::cel::Type::Dyn());
    case ::cel::ValueKind::kMap: return ::cel::Type::Map(::cel::Type::Dyn(), ::cel::Type::Dyn());
    case ::cel::ValueKind::kType: return ::cel::Type::TypeType();
    case ::cel::ValueKind::kError: return ::cel::Type::Error();
    case ::cel::ValueKind::kUnknown: return ::cel::Type::Dyn();
  }
  return ::cel::Type::Dyn();
}

base::Result<std::shared_ptr<const ::cel::Program>> Plan(const std::shared_ptr<const ::cel::Env>& env,
                                                       const tessaro::cel::CheckedExpr& compiled) {
  if (env == nullptr) return base::New("missing CEL environment during evaluation");
  base::Result<::cel::Ast> ast = ::cel::FromProto(compiled);
  // %w keeps the cause in the chain; the rewordings in ParseResult use %v, which drops it.
  if (!ast.ok()) return base::Errorf("failed to create CEL program: %w", ast.error());
  base::Result<std::shared_ptr<const ::cel::Program>> program = ::cel::Program::Create(env, *ast);
  if (!program.ok()) return base::Errorf("failed to create CEL program: %w", program.error());
  return program;
}

base::Result<base::Value> Evaluate(const std::shared_ptr<const ::cel::Env>& env,
                                   const tessaro::cel::CheckedExpr& compiled, const value::DataType& data_type,
                                   const ::cel::Activation& activation) {
  // The local pointer keeps the program alive while Run uses it by reference.
  BASE_ASSIGN_OR_RETURN(std::shared_ptr<const ::cel::Program> program, Plan(env, compiled));
  return Run(*program, data_type, activation);
}

base::Result<base::Value> Run(const ::cel::Program& program, const value::DataType& data_type,
                              const ::cel::Activation& activation) {
  ::cel::Value v = program.Evaluate(activation);
  if (v.is_error()) return celutil::RuntimeError::New(v.error());
  if (v.is_unknown()) return celutil::UnknownError::New(std::move(v));
  // Must come before the conversion, so that the data type has no chance to refuse a null.
  if (v.is_null()) return base::Value();
  return ParseResult(v, data_type);
}

base::Result<base::Value> ParseResult(const ::cel::Value& result, const value::DataType& data_type) {
  base::Result<base::Value> r = data_type.ParseCELResult(result);
  if (r.ok()) return r;
  // Points into `r`, which stays alive and unchanged until the function returns.
  const base::ErrorBase* err = r.error().get();
  // By the kind of the error itself: the rewordings keep only its text.
  if (dynamic_cast<const celutil::ComplexTypeError*>(err)) {
    return base::Errorf("got invalid complex type while parsing CEL result: %v", r.error());
  }
  if (dynamic_cast<const celutil::WrongResultTypeError*>(err)) {
    // The message is built anew from the run-time type and the whole data type, so a bad element
    // in [1, 'x'] is reported as list(dyn) against list of Int. The shared pointer has an empty
    // owner: it refers to the caller's `data_type` without ever deleting it. That is sound because
    // the error is formatted to text before this statement ends and does not outlive the
    // reference.
    return base::Errorf("got wrong result type while parsing CEL result: %v",
                        celutil::WrongResultTypeError::New(
                            TypeOfValue(result), std::shared_ptr<const graph::Printable>(
                                                     std::shared_ptr<const void>(), &data_type)));
  }
  // The value had an acceptable type but could not be coerced, such as 3000000000 for Int. That
  // counts as a failed evaluation, with the CoerceError kept as its Inner.
  if (dynamic_cast<const value::CoerceError*>(err)) return celutil::RuntimeError::New(r.error());
  return r;
}

}  // namespace tessaro::evaluate
