#include "core/cel/compile/compile.h"

#include <string>

#include "core/cel/util/errors.h"
#include "lib/cel/serialize.h"

namespace tessaro::compile {

bool Accepts(const ::cel::Type& want, const ::cel::Type& got) {
  // A null result is no value, which every wanted type takes.
  if (got.kind() == ::cel::TypeKind::kDyn || got.kind() == ::cel::TypeKind::kNull) return true;
  const ::cel::Type& w = want.Unwrapped();
  const ::cel::Type& g = got.Unwrapped();
  if (w.kind() == ::cel::TypeKind::kTimestamp && g.kind() == ::cel::TypeKind::kString) return true;
  if (w.kind() == ::cel::TypeKind::kDouble && g.kind() == ::cel::TypeKind::kInt) return true;
  return ::cel::IsAssignable(want, got);
}

base::Result<tessaro::cel::CheckedExpr> Compile(const std::shared_ptr<const ::cel::Env>& env, std::string_view text,
                                                const ::cel::Type& want) {
  BASE_ASSIGN_OR_RETURN(::cel::Checked checked, env->Compile(text));
  // The issues print with their positions.
  if (!checked.ok()) return celutil::CompileError::New(checked.Err(), std::string(text));
  const ::cel::Ast* ast = &checked.ast;
  const ::cel::Type& got = ast->result_type();
  if (!Accepts(want, got)) {
    return celutil::CompileError::New(celutil::WrongResultTypeError::New(got, want), std::string(text));
  }
  // Encoding a checked tree cannot fail, so the "could not serialize
  // expression" failure never arises here.
  return ::cel::ToProto(*ast);
}

}  // namespace tessaro::compile
