#pragma once

// Compilation of CEL expression texts into checked expressions that serve a
// wanted result type. Compilation happens once, when an operation compiles;
// plans keep the checked expression, so requests never parse or check.

#include <memory>
#include <string_view>

#include "lib/base/result.h"
#include "lib/cel/checked.pb.h"
#include "lib/cel/env.h"
#include "lib/cel/types.h"

namespace tessaro::compile {

// Whether a result of type `got` serves `want`: a dyn result serves every
// type, and so does null (no value); otherwise CEL assignability decides, and a wanted timestamp also
// takes a string (parsed later), a wanted double an int.
bool Accepts(const ::cel::Type& want, const ::cel::Type& got);

// Parses and checks `text` in `env` (its limits, validators and
// declarations apply). Failures are celutil::CompileError: with the printed
// issues, or with a celutil::WrongResultTypeError when the result type does
// not serve `want`.
base::Result<tessaro::cel::CheckedExpr> Compile(const std::shared_ptr<const ::cel::Env>& env, std::string_view text,
                                                const ::cel::Type& want);

}  // namespace tessaro::compile
