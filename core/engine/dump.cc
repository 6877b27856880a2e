#include "core/engine/service.h"

namespace tessaro::engine {

base::Result<std::string> Service::DataDump(const request::Context&) {
  return base::New("data dump is not available");
}

}  // namespace tessaro::engine
