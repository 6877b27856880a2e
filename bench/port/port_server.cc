// Serves the dev port on 127.0.0.1:0 with a data plane that answers at once,
// prints "PORT <n>" and runs until killed. bench/port/run drives it with wrk.

#include <glog/logging.h>

#include <iostream>
#include <thread>

#include "absl/synchronization/mutex.h"
#include "emulator/cli/dev/serve.h"
#include "emulator/server/api/emulator/control.h"
#include "emulator/server/api/http/data_plane.h"
#include "lib/http/server.h"

namespace {

// Every method answers an empty result; only the serving is measured.
class TrivialServer final : public tessaro::apihttp::DataPlane, public tessaro::apicontrol::Control {
 public:
  grpc::Status Run(http::CallContext&, tessaro::apihttp::Call call, tessaro::result::Result* out) override {
    if (call.Method == "ExecuteQuery") {
      out->Data = std::make_shared<base::Object>();
      out->Data->Set("operation", base::Value(std::move(call.OperationName)));
    }
    return grpc::Status::OK;
  }
};

}  // namespace

int main(int argc, char** argv) {
  google::InitGoogleLogging(argv[0]);
  // As `tessaro` runs: without the system Abseil's lock-order checking.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  static TrivialServer server;
  tessaro::dev::Services services{&server, &server, nullptr};
  int64_t retries = 0;
  auto serving = tessaro::dev::StartServing("127.0.0.1:0", &retries, services);
  std::string host, port;
  http::SplitHostPort(serving->listeners[0]->address(), &host, &port);
  std::cout << "PORT " << port << std::endl;
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
