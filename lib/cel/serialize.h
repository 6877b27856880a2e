#pragma once

// The serialised form of expression trees and types (checked.proto): plans
// store compiled expressions this way, and a program planned from a decoded
// tree evaluates exactly like one planned from the original, without the
// source text.
//
//   BASE_ASSIGN_OR_RETURN(std::string bytes, cel::EncodeCheckedExpr(ast));
//   ...
//   BASE_ASSIGN_OR_RETURN(cel::Ast ast, cel::DecodeCheckedExpr(bytes));
//   BASE_ASSIGN_OR_RETURN(auto program, cel::Program::Create(env, ast));
//
// Decoding checks what it reads: every node needs a kind, types need their
// parameters, and nesting deeper than any parsed expression can reach
// (kMaxDecodedDepth) is refused instead of exhausting the stack.

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/cel/ast.h"
#include "lib/cel/checked.pb.h"
#include "lib/cel/types.h"

namespace cel {

// Expression nesting a decoded tree may have. Parsed trees stay far below it:
// the parser refuses input nested deeper than ParserOptions::kMaxRecursionDepth.
inline constexpr int kMaxDecodedDepth = 1000;

tessaro::cel::CheckedExpr ToProto(const Ast& ast);
base::Result<Ast> FromProto(const tessaro::cel::CheckedExpr& msg);

tessaro::cel::Type TypeToProto(const Type& t);
base::Result<Type> TypeFromProto(const tessaro::cel::Type& msg);

// The message in the protobuf binary form.
std::string EncodeCheckedExpr(const Ast& ast);
base::Result<Ast> DecodeCheckedExpr(std::string_view bytes);

}  // namespace cel
