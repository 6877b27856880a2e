/*
 * Two string helpers of the generic encoding: one words a value's case for error texts, the other
 * turns a printed type name into the stored one by dropping at most one leading '*'.
 */
#include "core/plan/step/graph/generic.h"

namespace tessaro::stepgraph::internal {

std::string CaseOf(const step::Value& v) {
  std::string c = converter::SetCase(v, "kind");
  return c.empty() ? "no case" : c;
}

std::string RegisteredName(std::string_view type_name) {
  if (type_name.starts_with('*')) type_name.remove_prefix(1);
  return std::string(type_name);
}

}  // namespace tessaro::stepgraph::internal
