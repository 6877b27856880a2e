/*
 * Converts between operation keywords and types, and closes a connector's executors as a group.
 */
#include "core/engine/executor.h"

#include <vector>

namespace tessaro::engine {

OperationType OperationTypeOf(std::string_view keyword) {
  // The match is exact and case-sensitive: "Query", "subscription" and an empty keyword all give
  // kUnknown.
  if (keyword == "query") return OperationType::kQuery;
  if (keyword == "mutation") return OperationType::kMutation;
  return OperationType::kUnknown;
}

std::string_view Name(OperationType type) {
  switch (type) {
    case OperationType::kQuery:
      return "query";
    case OperationType::kMutation:
      return "mutation";
    case OperationType::kUnknown:
      break;
  }
  return "unknown";
}

base::Error Connector::Close() const {
  std::vector<base::Error> errs;
  for (const auto& [name, exec] : Executors) {
    if (exec == nullptr) continue;
    // Errors are collected rather than returned at once, so one failing close does not leave the
    // later executors open.
    if (base::Error err = exec->Close()) errs.push_back(err);
  }
  return base::Join(errs);
}

}  // namespace tessaro::engine
