// The data dump of the engine service: the read lock for the whole run, the
// reads through the ad-hoc path without locking again (core/engine/dump has
// the queries, the order and the text).


#include "core/engine/dump/dump.h"
#include "core/engine/internal/panic.h"
#include "core/engine/service.h"
#include "lib/base/format.h"

namespace tessaro::engine {

base::Result<std::string> Service::DataDump(const request::Context& ctx) {
  absl::ReaderMutexLock lock(&mu_);
  if (state_.schema == nullptr) return base::New("schema is not found");
  return enginedump::Dump(*state_.schema, [&](const std::string& query, const base::Object& variables) {
    // Called within Dump, under the lock taken above.
    mu_.AssertReaderHeld();
    auto req = std::make_shared<request::Request>();
    req->Method = std::string(request::ExecuteGraphql);
    req->Auth = request::AdminAuth();
    req->Variables = variables;
    try {
      return ExecuteGraphqlLocked(ctx, query, req).first;
    } catch (...) {
      internal::CaughtPanic panic("DataDump");
      panic.Log();
      return panic.AsResult();
    }
  });
}

}  // namespace tessaro::engine
