#include "core/engine/executor.h"

#include <vector>

namespace tessaro::engine {

base::Error Connector::Close() const {
  std::vector<base::Error> errs;
  for (const auto& [name, exec] : Executors) {
    if (exec == nullptr) continue;
    if (base::Error err = exec->Close()) errs.push_back(err);
  }
  return base::Join(errs);
}

}  // namespace tessaro::engine
