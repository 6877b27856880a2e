#pragma once

// Stand-in for the user-enum definition until the enum package lands: the
// name, the value names in declaration order and where the enum is defined.

#include <string>
#include <vector>

#include "core/ev/ev.h"
#include "lib/graphql/ast.h"

namespace tessaro::userenum {

struct Definition {
  std::string Name;
  std::vector<std::string> SupportedValues;
  graphql::Position Position;
};

// The value names of an enum definition in order; names beginning or ending
// with "_" are reported and kept.
std::vector<std::string> ParseValues(const ev::Reporter& r, const graphql::Definition& def);

}  // namespace tessaro::userenum
