#pragma once

// The declarations of the standard library (and, by option, of the strings
// extension), with the overload ids that checked expressions record and the
// interpreter dispatches on. Internal to lib/cel.

#include <vector>

#include "lib/cel/decls.h"

namespace cel {

struct EnvOptions;

// The type names usable as values: bool, bytes, double, int, uint, string,
// list, map, null_type and type. (google.protobuf.Timestamp and the other
// well-known type names come from the standard type provider.)
std::vector<VariableDecl> StandardVariables();
std::vector<FunctionDecl> StandardFunctions(const EnvOptions& options);

}  // namespace cel
