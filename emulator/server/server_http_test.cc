// The control API of the emulator server behind the dev port, over HTTP/JSON.

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/cli/dev/fake_server.h"
#include "emulator/cli/dev/serve.h"
#include "emulator/server/server.h"
#include "lib/http/server.h"
#include "lib/http/test_client.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::server {
namespace {

using ::testing::HasSubstr;

class ServerHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testutil::LogCapture quiet;
    services_.data_plane = &data_plane_;
    services_.control = &server_;
    services_.docs = [](const http::Request&, http::ResponseWriter& w) { w.Send(404, ""); };
    serving_ = dev::StartServing("127.0.0.1:0", &retries_, services_).release();
    std::string host;
    http::SplitHostPort(serving_->listeners[0]->address(), &host, &port_);
  }

  // Sends a GET for a stream and returns the socket.
  static int OpenStream(const std::string& target) {
    int fd = http::testing::Connect(port_);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\n\r\n";
    EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    return fd;
  }

  static inline Server server_;
  static inline dev::testing::FakeServer data_plane_;
  static inline dev::Services services_;
  static inline int64_t retries_ = 0;
  static inline dev::Serving* serving_ = nullptr;
  static inline std::string port_;
};

graphql::GQLErrorPtr Diag(std::string message, std::string file) {
  auto e = std::make_shared<graphql::GQLError>(std::move(message));
  e->MutableExtensions()["file"] = std::move(file);
  return e;
}

TEST_F(ServerHttpTest, EmulatorInfo) {
  server_.LookupService("http-pg")->set_settings({.ConnectionString = "postgresql://u:s3cret@127.0.0.1/db"});
  auto reply = http::testing::Fetch(port_, "GET", "/emulator/info");
  EXPECT_EQ(reply.status, 200);
  EXPECT_THAT(reply.body, HasSubstr(R"({"serviceId":"http-pg","connectionString":"postgresql://u:xxxxx@127.0.0.1/db"})"));
  EXPECT_THAT(reply.body, testing::Not(HasSubstr("s3cret")));
  EXPECT_THAT(reply.body, testing::StartsWith(R"({"version":"",)"));
}

TEST_F(ServerHttpTest, ErrorStreamAnswersAtOnceAndAfterEachQuietPeriod) {
  static int run = 0;  // a fresh service on every run of the test
  std::string id = "http-s" + std::to_string(++run);
  int fd = OpenStream("/emulator/stream_errors?serviceId=" + id + "&documentPath=schema/");
  std::string got;
  ASSERT_TRUE(http::testing::ReadUntil(fd, &got, "{\"result\":{\"errors\":[]}}\n")) << got;
  EXPECT_THAT(got, HasSubstr("Grpc-Metadata-Tessaro: true\r\n"));

  server_.LookupService(id)->error_tracker().Report(GQLErrSource::kSchemaErrs,
                                                           {Diag("Unknown type \"Film\".", "schema/schema.gql")});
  ASSERT_TRUE(http::testing::ReadUntil(fd, &got, R"({"message":"Unknown type \"Film\".")")) << got;
  close(fd);
}

TEST_F(ServerHttpTest, ClientsThatDoNotReadHoldNothingUp) {
  auto state = server_.LookupService("http-slow");
  std::vector<int> idle;
  for (int i = 0; i < 4; ++i) {
    int fd = OpenStream("/emulator/stream_errors?serviceId=http-slow");
    int small = 1024;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    idle.push_back(fd);
  }
  // Far more than the sockets can buffer, one quiet period apart at times.
  std::string big(64 * 1024, 'x');
  for (int i = 0; i < 50; ++i) {
    state->error_tracker().Report(GQLErrSource::kConnectorErrs, {Diag(big + std::to_string(i), "c/q.gql")});
    if (i % 10 == 0) std::this_thread::sleep_for(2 * absl::ToChronoMilliseconds(kQuietPeriod));
  }
  state->issue_tracker().Report(apiemulator::EmulatorIssue::FILE_RELOAD, apiemulator::EmulatorIssue::NOTICE, "done");
  // Other callers are served meanwhile.
  EXPECT_EQ(http::testing::Fetch(port_, "GET", "/emulator/info").status, 200);
  int issues = OpenStream("/emulator/stream_issues?serviceId=http-slow");
  std::string got;
  EXPECT_TRUE(http::testing::ReadUntil(issues, &got, R"({"kind":"FILE_RELOAD","severity":"NOTICE","message":"done"})"))
      << got;
  close(issues);
  for (int fd : idle) close(fd);
}

}  // namespace
}  // namespace tessaro::server
