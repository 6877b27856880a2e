// A real gRPC client (the npm gRPC library, tests/grpc/reflect.mjs) on the
// dev port: reflection v1 and v1alpha, a unary call, a server stream.

#include <gtest/gtest.h>

#include "emulator/cli/dev/fake_server.h"
#include "emulator/cli/dev/serve.h"
#include "lib/http/server.h"
#include "tests/testutil/subprocess.h"

namespace tessaro::dev {
namespace {

TEST(OnePortE2eTest, NodeGrpcClient) {
  static testing::FakeServer fake;
  static Services services{&fake, &fake, nullptr};
  static int64_t retries = 0;
  // Serving threads run until the process ends; held by a static so the leak
  // checker of the sanitizer build sees it in use.
  static Serving* serving = StartServing("127.0.0.1:0", &retries, services).release();
  std::string host, port;
  http::SplitHostPort(serving->listeners[0]->address(), &host, &port);
  testutil::RunResult r = testutil::Run({NODE_PROGRAM, TESSARO_SOURCE_DIR "/tests/grpc/reflect.mjs", port});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ok v1 lists"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok v1alpha lists"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("ok server stream"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace tessaro::dev
