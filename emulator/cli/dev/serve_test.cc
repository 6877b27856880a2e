// The dev command's port over real sockets, with fakes behind the data plane
// and the control API: the routes, the control streams, reflection, the log
// lines and the fatal exits.

#include "emulator/cli/dev/serve.h"

#include <unistd.h>

#include <atomic>
#include <thread>

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <gtest/gtest.h>

#include "emulator/cli/dev/fake_server.h"
#include "emulator/server/api/v1beta/connector_service.grpc.pb.h"
#include "lib/http/gateway.h"
#include "lib/http/reflection/v1/reflection.grpc.pb.h"
#include "lib/http/server.h"
#include "lib/http/test_client.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::dev {
namespace {

namespace wire = ::halvorn::corvane::tessaro::http;
using ::testing::HasSubstr;
using http::testing::Reply;

using testing::FakeServer;

// One server, started once, is shared by the tests of this fixture, along with the fake behind it.
// LastCall() reports the newest call that reached the fake, so a check on it has to come before
// the next request that gets through.
class DevServeTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The capture has to exist before StartServing runs, because the "Listening on address" lines
    // are written during startup.
    testutil::LogCapture logs;
    // The same fake stands behind both interfaces, so LastCall() covers data plane and control
    // calls alike.
    services_.data_plane = &fake_;
    services_.control = &fake_;
    // Echoes the path it was given, which lets a test see exactly what was routed here, trailing
    // slash included.
    services_.docs = [](const http::Request& req, http::ResponseWriter& w) { w.Send(200, "docs:" + req.path); };
    // Starts out of range on purpose: StartServing gets a pointer and writes the corrected count
    // back.
    retries_ = -3;
    // Port 0 lets the system pick a free port, once per entry, so the two equal entries do not
    // collide. The released object is never destroyed; the serving threads go on using it, the
    // fake and the services.
    serving_ = StartServing("127.0.0.1:0,127.0.0.1:0", &retries_, services_).release();
    for (const auto& l : serving_->listeners) {
      std::string host, port;
      // address() gives the port really bound, not the 0 asked for. ports_ keeps the order of the
      // listeners, so index 0 belongs to the first entry of the list.
      http::SplitHostPort(l->address(), &host, &port);
      ports_.push_back(port);
    }
    // Copied out because the capture ends with this function, while ListensOnEveryAddress reads
    // the lines later.
    listen_log_ = logs.messages(google::GLOG_INFO);
  }

  // Bodies go as JSON unless the headers say otherwise.
  static Reply Fetch(std::string method, std::string target, std::string body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The comparison is case-sensitive: a caller that writes "content-type" with a body would get
    // the JSON type added as a second header. An empty body gets no type at all.
    bool typed = false;
    for (const auto& [k, v] : headers) typed = typed || k == "Content-Type";
    if (!body.empty() && !typed) headers.emplace_back("Content-Type", "application/json");
    // Goes to the first listener only; a test that needs the second one has to use ports_[1]
    // itself.
    return http::testing::Fetch(ports_[0], std::move(method), std::move(target), std::move(body),
                                std::move(headers));
  }

  // Static, since StartServing receives pointers to the fake and the retry count, which must
  // outlive the fixture object that is made anew for each test.
  static inline FakeServer fake_;
  static inline Services services_;
  static inline int64_t retries_;
  static inline Serving* serving_ = nullptr;
  static inline std::vector<std::string> ports_;
  static inline std::vector<std::string> listen_log_;
};

TEST_F(DevServeTest, ListensOnEveryAddress) {
  ASSERT_EQ(ports_.size(), 2u);
  // A "0" here would mean that the listener reports the requested address instead of the bound
  // one.
  EXPECT_NE(ports_[0], "0");
  // The log line must name the bound port too, as it is how a user who asked for port 0 learns
  // where to connect.
  EXPECT_THAT(listen_log_, ::testing::Contains("Listening on address (HTTP + gRPC): 127.0.0.1:" + ports_[0]));
  EXPECT_THAT(listen_log_, ::testing::Contains("Listening on address (HTTP + gRPC): 127.0.0.1:" + ports_[1]));
  // A negative retry count is raised to 0.
  EXPECT_EQ(retries_, 0);
  // The gateway works on every listener, port 0 or not.
  for (const std::string& port : ports_) {
    // Calls the client directly because the fixture's Fetch would reach the first port on both
    // rounds.
    Reply r = http::testing::Fetch(port, "POST", "/v1/projects/p/locations/l/services/s:executeGraphql", "{}",
                                   {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << r.body;
  }
}

// Seven verbs under three versions make 21 combinations, each tried with the right resource name,
// the wrong kind of name and the wrong HTTP method.
TEST_F(DevServeTest, DataPlaneRoutes) {
  // `verb` is the suffix in the URL, `method` the RPC name the fake echoes, and `connector` tells
  // whether the resource name ends in a connector or in a service.
  struct Case {
    std::string verb, method;
    bool connector;
  } cases[] = {
      {"executeGraphql", "ExecuteGraphql", false},       {"executeGraphqlRead", "ExecuteGraphqlRead", false},
      {"introspectGraphql", "IntrospectGraphql", false}, {"impersonateQuery", "ImpersonateQuery", true},
      {"impersonateMutation", "ImpersonateMutation", true}, {"executeQuery", "ExecuteQuery", true},
      {"executeMutation", "ExecuteMutation", true},
  };
  for (const Case& c : cases) {
    for (std::string v : {"v1", "v1alpha", "v1beta"}) {
      std::string name = "projects/p1/locations/l1/services/s1" + std::string(c.connector ? "/connectors/c1" : "");
      // For the first case this posts to /v1/projects/p1/locations/l1/services/s1:executeGraphql.
      // The body carries a "name" of its own, "x", to set it against the one in the path.
      Reply r = Fetch("POST", "/" + v + "/" + name + ":" + c.verb, R"({"operationName":"Q","name":"x"})");
      ASSERT_EQ(r.status, 200) << v << " " << c.verb << " " << r.body;
      EXPECT_EQ(r.json()["data"]["method"], c.method);
      // The name from the path wins over the "x" of the body.
      EXPECT_EQ(r.json()["data"]["name"], name);
      // An empty list is written as [] and not left out, so clients can read the key without
      // checking for it.
      EXPECT_EQ(r.json()["errors"], nlohmann::json::array());
      // The wrong kind of resource name matches no route.
      std::string other = c.connector ? "projects/p1/locations/l1/services/s1"
                                      : "projects/p1/locations/l1/services/s1/connectors/c1";
      r = Fetch("POST", "/" + v + "/" + other + ":" + c.verb, "{}");
      EXPECT_EQ(r.status, 404);
      EXPECT_EQ(r.body, R"({"code":5,"message":"Not Found","details":[]})");
      // The path exists but only for POST, so the answer is 405 with an Allow header and not the
      // 404 of an unknown path. The code in the body is gRPC's UNIMPLEMENTED, 12.
      r = Fetch("GET", "/" + v + "/" + name + ":" + c.verb);
      EXPECT_EQ(r.status, 405);
      EXPECT_EQ(r.headers["allow"], "POST");
      EXPECT_EQ(r.body, R"({"code":12,"message":"Method Not Allowed","details":[]})");
    }
  }
  // The 404 and 405 requests sent after the last good one never reached the fake, so its newest
  // call is still the final row of the table.
  EXPECT_THAT(fake_.LastCall(), HasSubstr("ExecuteMutation"));

  // Documentation and gRPC's content type over HTTP/1.1.
  EXPECT_EQ(Fetch("GET", "/docs").body, "docs:/docs");
  // Both spellings reach the handler with the path unchanged; there is no redirect from one to the
  // other.
  EXPECT_EQ(Fetch("GET", "/docs/").body, "docs:/docs/");
  EXPECT_EQ(Fetch("GET", "/doc").status, 404);
  // gRPC needs HTTP/2. Over HTTP/1.1 the full method path is just an unknown route, answered with
  // the gateway's JSON error.
  Reply r = Fetch("POST", "/halvorn.corvane.tessaro.http.ConnectorService/ExecuteQuery", "",
                  {{"Content-Type", "application/grpc"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["code"], 5);

  // UNAUTHENTICATED is 401 with the message as challenge.
  r = Fetch("POST", "/v1/projects/p/locations/l/services/s/connectors/c:executeQuery",
            R"({"operationName":"Unauthenticated"})");
  // The operation name makes the fake fail with UNAUTHENTICATED; the rest is the gateway's mapping
  // of that status.
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.headers["www-authenticate"], "unauthenticated: invalid Corvane Auth Credentials");
}

// Path variables and query parameters can carry text that is not UTF-8: the
// data plane answers what its gRPC side gives a request it cannot decode, the
// control API that the caller erred.
TEST_F(DevServeTest, TextThatIsNotUtf8) {
  // %FF decodes to the single byte 0xFF, which can't occur in UTF-8. The data plane answers
  // INTERNAL, code 13, hence status 500.
  Reply r = Fetch("POST", "/v1/projects/p/locations/l/services/s%FF/connectors/c:executeQuery", "{}");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body,
            R"({"code":13,"message":"grpc: error unmarshalling request: string field contains invalid UTF-8","details":[]})");
  // The same byte in a query parameter of the control API gives INVALID_ARGUMENT, code 3, hence
  // 400. The body differs as well: it is wrapped in "error" and ends with a newline.
  r = Fetch("GET", "/emulator/stream_errors?serviceId=%FF");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body,
            "{\"error\":{\"code\":3,\"message\":\"a text field of the request is not valid UTF-8\",\"details\":[]}}\n");
}

TEST_F(DevServeTest, HeadersAndPeers) {
  // Verbose lines are switched on so that the search for secrets below covers them too.
  testutil::ScopedVerbosity v3(3);
  testutil::LogCapture logs;
  // Both sensitive values contain "secret", so one substring search finds either of them in the
  // log. X-Custom is the header that is not passed on.
  Reply r = Fetch("POST", "/v1/projects/p/locations/l/services/s/connectors/c:executeQuery", "{}",
                  {{"X-CORVANE-Auth-Token", "secret-token"}, {"X-Custom", "1"}, {"Authorization", "Bearer secret"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["token"], "secret-token");
  // The port is the client's own and changes with each connection, so only the host part is fixed.
  EXPECT_THAT(r.json()["data"]["peer"].get<std::string>(), ::testing::StartsWith("127.0.0.1:"));
  std::vector<std::string> lines = logs.messages(google::GLOG_INFO);
  // The line names the dropped header but leaves out its value.
  EXPECT_THAT(lines, ::testing::Contains("Dropped the HTTP header: \"X-Custom\""));
  for (const std::string& line : lines) {
    EXPECT_THAT(line, ::testing::Not(HasSubstr("secret"))) << line;
  }
}

TEST(MatchIncomingHeaderTest, DefaultMappingThenCorvaneHeadersLowerCased) {
  // nullopt means the header is dropped. "Grpc-Metadata-" is stripped from a name, giving "foo",
  // while a bare "x-corvane" shows that the prefix needs no dash after it. Authorization is
  // compared with the default matcher's own answer, so the test follows whatever that does.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"User-Agent", "gateway-user-agent"},
      {"Grpc-Metadata-Foo", "foo"},
      {"X-CORVANE-Auth-Token", "x-corvane-auth-token"},
      {"x-corvane", "x-corvane"},
      {"X-Custom", std::nullopt},
      {"Authorization", http::DefaultHeaderMatcher("Authorization")},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(MatchIncomingHeader(name), want) << name;
}

TEST_F(DevServeTest, ControlRoutes) {
  Reply r = Fetch("POST", "/emulator/configure", "");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"code":3,"message":"no connection string provided","details":[]})");
  // The empty body still reached the control API as an empty message, so the 400 comes from the
  // handler and not from the parsing of the request.
  EXPECT_EQ(fake_.LastCall(), "ConfigureEmulator {}");
  // With useDummy set, a missing connection string is accepted.
  r = Fetch("POST", "/emulator/configure", R"({"serviceId":"s","useDummy":true})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{}");
  // The two settings exclude each other: giving both is an error, just as giving neither was
  // above.
  r = Fetch("POST", "/emulator/configure", R"({"connectionString":"x","useDummy":true})");
  EXPECT_EQ(r.status, 400);
  r = Fetch("POST", "/setupSchema",
            R"({"serviceId":"s1","schema":{"files":[{"path":"schema.gql","content":"type A"}]},)"
            R"("connectors":{"c":{"files":[]}}})");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(fake_.LastCall(), HasSubstr(R"("path":"schema.gql")"));
  r = Fetch("GET", "/emulator/info");
  EXPECT_EQ(r.status, 200);
  // Empty strings are written out, not omitted, as "version" and "connectionString" show.
  EXPECT_EQ(r.body, R"({"version":"","services":[{"serviceId":"s1","connectionString":""}]})");
  EXPECT_EQ(Fetch("POST", "/emulator/info").status, 405);
}

TEST_F(DevServeTest, ControlStreams) {
  // `call` is the request as the fake records it and `first` a text the first answer must contain.
  // The first two rows spell the query parameters in camelCase and in snake_case; both must fill
  // the same fields.
  struct Case {
    std::string target, call, first;
  } cases[] = {
      {"/emulator/stream_errors?serviceId=s1&documentPath=schema/", R"(StreamCompileErrors {"documentPath":"schema/","serviceId":"s1"})",
       R"({"result":{"errors":[{"message":"boom","locations":[],"path":null,"extensions":{"file":"","code":"NOT_FOUND",)"
       R"("debugDetails":"","resource":"","warningLevel":"WARNING_LEVEL_UNKNOWN","workarounds":[]}}]}})"},
      {"/emulator/stream_errors?service_id=s2&document_path=a.gql", R"(StreamCompileErrors {"documentPath":"a.gql","serviceId":"s2"})",
       R"({"result":{"errors":[{"message":"boom",)"},
      {"/emulator/stream_issues?serviceId=s3", R"(StreamEmulatorIssues {"serviceId":"s3"})",
       R"({"result":{"issues":[{"kind":"SQL_MIGRATION","severity":"ALERT","message":"m"}]}})"},
  };
  for (const Case& c : cases) {
    // A raw socket lets the test read a part of the answer and then hang up while the stream is
    // still open.
    int fd = http::testing::Connect(ports_[0]);
    std::string req = "GET " + c.target + " HTTP/1.1\r\nHost: localhost:" + ports_[0] + "\r\n\r\n";
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string got;
    ASSERT_TRUE(http::testing::ReadUntil(fd, &got, c.first)) << got;
    // `got` gathers all bytes read so far, so the response head can be checked after the first
    // message was found.
    EXPECT_THAT(got, HasSubstr("Grpc-Metadata-Tessaro: true\r\n"));
    EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n"));
    EXPECT_EQ(fake_.LastCall(), c.call);
    // Later answers arrive as lines of their own.
    ASSERT_TRUE(http::testing::ReadUntil(fd, &got, "[]}}\n")) << got;
    // Read before the close, so that the end of this very stream counts as an increase.
    int ended = fake_.streams_ended.load();
    close(fd);
    // The server notices the hang-up on its own threads, so this polls, for at most 250 × 20 ms =
    // 5 s.
    for (int i = 0; i < 250 && fake_.streams_ended.load() == ended; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(fake_.streams_ended.load(), ended) << c.target;
  }
}

TEST_F(DevServeTest, GrpcAndReflection) {
  // Uses the second listener, which shows that gRPC is not tied to the port the HTTP tests use.
  auto channel = grpc::CreateChannel("127.0.0.1:" + ports_[1], grpc::InsecureChannelCredentials());
  // A versioned package over gRPC reaches the data plane through its adaptor.
  auto stub = ::halvorn::corvane::tessaro::v1beta::ConnectorService::NewStub(channel);
  grpc::ClientContext ctx;
  ::halvorn::corvane::tessaro::v1beta::ExecuteQueryRequest req;
  req.set_name("projects/p/locations/l/services/s/connectors/c");
  ::halvorn::corvane::tessaro::v1beta::ExecuteQueryResponse resp;
  grpc::Status st = stub->ExecuteQuery(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.data().fields().at("method").string_value(), "ExecuteQuery");
  EXPECT_THAT(resp.data().fields().at("peer").string_value(), ::testing::StartsWith("127.0.0.1:"));

  auto reflection = grpc::reflection::v1::ServerReflection::NewStub(channel);
  // A ClientContext serves a single call, so the stream needs its own.
  grpc::ClientContext rctx;
  auto stream = reflection->ServerReflectionInfo(&rctx);
  grpc::reflection::v1::ServerReflectionRequest rreq;
  // Setting the field selects the kind of request in the oneof, even though the value is empty.
  // Each later setter replaces that choice.
  rreq.set_list_services("");
  ASSERT_TRUE(stream->Write(rreq));
  grpc::reflection::v1::ServerReflectionResponse rresp;
  ASSERT_TRUE(stream->Read(&rresp));
  std::vector<std::string> names;
  for (const auto& s : rresp.list_services_response().service()) names.push_back(s.name());
  // A superset check, so further services can be registered without breaking the test.
  EXPECT_THAT(names, ::testing::IsSupersetOf({
                         "halvorn.corvane.tessaro.http.GraphqlService",
                         "halvorn.corvane.tessaro.http.ConnectorService",
                         "halvorn.corvane.tessaro.v1.GraphqlService",
                         "halvorn.corvane.tessaro.v1.ConnectorService",
                         "halvorn.corvane.tessaro.v1alpha.GraphqlService",
                         "halvorn.corvane.tessaro.v1beta.ConnectorService",
                         "halvorn.corvane.tessaro.emulator.EmulatorService",
                         "grpc.reflection.v1.ServerReflection",
                         "grpc.reflection.v1alpha.ServerReflection",
                     }));
  // A symbol's file comes with the files it imports.
  rreq.set_file_containing_symbol("halvorn.corvane.tessaro.emulator.EmulatorService");
  ASSERT_TRUE(stream->Write(rreq));
  ASSERT_TRUE(stream->Read(&rresp));
  // At least the file itself and two of its imports.
  ASSERT_GE(rresp.file_descriptor_response().file_descriptor_proto_size(), 3);
  google::protobuf::FileDescriptorProto file;
  // Descriptors travel as serialized bytes; the file that declares the symbol comes first.
  ASSERT_TRUE(file.ParseFromString(rresp.file_descriptor_response().file_descriptor_proto(0)));
  EXPECT_EQ(file.name(), "emulator/server/api/emulator/emulator_service.proto");
  rreq.set_file_containing_symbol("no.such.Symbol");
  ASSERT_TRUE(stream->Write(rreq));
  ASSERT_TRUE(stream->Read(&rresp));
  // An unknown symbol is answered inside the stream with NOT_FOUND, 5, and the stream stays
  // usable.
  EXPECT_EQ(rresp.error_response().error_code(), 5);
  // Tells the server that no more requests follow, which lets it end the stream; Finish waits for
  // that end.
  stream->WritesDone();
  EXPECT_TRUE(stream->Finish().ok());
}

TEST(DevServeDeathTest, FatalExits) {
  // This style starts the test binary afresh for each death check instead of only forking, so the
  // child does not depend on threads that a fork would lose.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeServer fake;
  Services services{&fake, &fake, nullptr};
  int64_t retries = 0;
  EXPECT_EXIT(StartServing("", &retries, services), ::testing::ExitedWithCode(1),
              "The flag --listen must not be empty!");
  // Held until the end of the test, so that its port stays occupied while the second listen is
  // tried.
  auto taken = http::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  std::string address = (*taken)->address();
  EXPECT_EXIT(StartServing("127.0.0.1", &retries, services), ::testing::ExitedWithCode(1),
              "Could not listen on address 127.0.0.1: listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  // The child runs this test again from its start, so the port differs there.
  EXPECT_EXIT(StartServing("127.0.0.1:0," + address, &retries, services), ::testing::ExitedWithCode(1),
              "Could not listen on address 127.0.0.1:[0-9]+: listen tcp 127.0.0.1:[0-9]+: "
              "bind: address already in use");
  // List entries are not trimmed: the space stays part of the address, hence the two spaces in the
  // message.
  EXPECT_EXIT(StartServing(" 127.0.0.1:0", &retries, services), ::testing::ExitedWithCode(1),
              "Could not listen on address  127.0.0.1:0");
}

}  // namespace
}  // namespace tessaro::dev
