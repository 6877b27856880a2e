/*
 * Tests call preparation through real gRPC calls to an in-process server that has no engine behind
 * it. Its handlers decode the request, run PrepareCall and send back a description of the prepared
 * call as response data, which the tests then read field by field. The peer address and the auth
 * token travel as client metadata, so a test can pose as a caller from anywhere. The last tests
 * need no server: they check directly that cancellation reaches the request context, and how
 * results are changed for remote peers and the wire.
 */
#include "emulator/server/data_plane.h"

#include <gmock/gmock.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "absl/strings/escaping.h"
#include "emulator/server/api/http/connector_service.grpc.pb.h"
#include "emulator/server/api/http/graphql_service.grpc.pb.h"
#include "google/protobuf/util/json_util.h"
#include "core/engineapi/request/cancel.h"
#include "emulator/cli/dev/adaptor/adaptor.h"
#include "emulator/server/context/context.h"
#include "lib/base/strings.h"
#include "lib/base/value_json.h"
#include "lib/http/call_adapt.h"
#include "lib/http/gateway.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::server {
namespace {

namespace wire = ::halvorn::corvane::tessaro::http;

using ::testing::HasSubstr;
using ::testing::Not;

// Answers each call with what the engine would be asked: the prepared call
// as the response data.
google::protobuf::Struct Describe(const Call& call) {
  base::Object o;
  o.Set("service", base::Value(call.Name.Service));
  o.Set("project", base::Value(call.Name.Project));
  o.Set("location", base::Value(call.Name.Location));
  o.Set("connector", base::Value(call.ConnectorID));
  o.Set("document", base::Value(call.Document));
  o.Set("method", base::Value(call.Request.Method));
  o.Set("operation", base::Value(call.Request.OperationName));
  o.Set("auth", base::Value(call.Request.Auth.String()));
  o.Set("variables", base::Value(call.Request.Variables));
  // Read from the request context and not from the name, so it shows that the resource ids arrived
  // there too.
  o.Set("contextService", base::Value(emulatorcontext::From(call.Context).Service));
  o.Set("hasStats", base::Value(call.Context.Stats() != nullptr));
  auto v = base::ToProtoValue(base::Value(std::move(o)));
  // A failed conversion gives an empty Struct, in which Field finds nothing, so the test fails on
  // its expectations.
  return v.ok() ? v->struct_value() : google::protobuf::Struct();
}

// The call as the gRPC codec decodes `req`, prepared.
template <class Req>
grpc::Status Prepare(const http::CallContext& ctx, std::string_view method, Req req, Call* out) {
  // `req` is the function's own copy, as the handlers' requests are const and CallOf gets a
  // message that can be changed.
  apihttp::Call in = adaptor::CallOf(method, req);
  return PrepareCall(ctx, in, out);
}

// Serves the methods that any peer may call. A refusal by PrepareCall is returned as it is, so the
// tests see its code and message unaltered.
class Connectors final : public wire::ConnectorService::Service {
  grpc::Status ExecuteQuery(grpc::ServerContext* ctx, const wire::ExecuteQueryRequest* req,
                            wire::ExecuteQueryResponse* resp) override {
    Call call;
    if (auto st = Prepare(http::GrpcCallContext(ctx), request::ExecuteQuery, *req, &call); !st.ok()) return st;
    *resp->mutable_data() = Describe(call);
    return grpc::Status::OK;
  }
  grpc::Status ExecuteMutation(grpc::ServerContext* ctx, const wire::ExecuteMutationRequest* req,
                               wire::ExecuteMutationResponse* resp) override {
    Call call;
    if (auto st = Prepare(http::GrpcCallContext(ctx), request::ExecuteMutation, *req, &call); !st.ok()) return st;
    *resp->mutable_data() = Describe(call);
    return grpc::Status::OK;
  }
};

// Covers the two preparations reserved for loopback callers: ExecuteGraphql takes a service name
// and a document, ImpersonateQuery a connector name and an operation. Methods of the service not
// overridden here answer UNIMPLEMENTED, as gRPC's generated base class does.
class Graphql final : public wire::GraphqlService::Service {
  grpc::Status ExecuteGraphql(grpc::ServerContext* ctx, const wire::GraphqlRequest* req,
                              wire::GraphqlResponse* resp) override {
    Call call;
    if (auto st = Prepare(http::GrpcCallContext(ctx), request::ExecuteGraphql, *req, &call); !st.ok()) return st;
    *resp->mutable_data() = Describe(call);
    return grpc::Status::OK;
  }
  grpc::Status ImpersonateQuery(grpc::ServerContext* ctx, const wire::ImpersonateRequest* req,
                                wire::GraphqlResponse* resp) override {
    Call call;
    if (auto st = Prepare(http::GrpcCallContext(ctx), request::ImpersonateQuery, *req, &call); !st.ok()) return st;
    *resp->mutable_data() = Describe(call);
    return grpc::Status::OK;
  }
};

// Builds an unsigned token of three parts: a fixed header, the claims in web-safe base64, and an
// empty signature after the last dot. The escape function writes no padding, which is what sets
// these tokens apart from the "padded" case below.
std::string Token(std::string_view claims) {
  return "eyJhbGciOiJub25lIn0." + absl::WebSafeBase64Escape(base::AsAbsl(claims)) + ".";
}

// A missing key and a value that is no string both read as empty text, so expectations have to
// compare with something non-empty to prove anything.
std::string Field(const google::protobuf::Struct& s, const std::string& key) {
  auto it = s.fields().find(key);
  return it == s.fields().end() ? "" : it->second.string_value();
}

// Every test gets its own server and stubs. The channel is in-process, so no port is opened and
// tests cannot collide over one.
class DataPlaneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    grpc::ServerBuilder builder;
    // The builder and server keep plain pointers to the services. They are declared before server_
    // and so destroyed after it.
    builder.RegisterService(&connectors_);
    builder.RegisterService(&graphql_);
    server_ = builder.BuildAndStart();
    auto channel = server_->InProcessChannel({});
    connector_stub_ = wire::ConnectorService::NewStub(channel);
    graphql_stub_ = wire::GraphqlService::NewStub(channel);
  }
  void TearDown() override { server_->Shutdown(); }

  // A call context from `peer` with the given headers.
  std::unique_ptr<grpc::ClientContext> Context(std::vector<std::pair<std::string, std::string>> headers = {},
                                               std::string peer = "127.0.0.1:4000") {
    // A ClientContext serves a single call, so tests ask for a new one before each call.
    auto ctx = std::make_unique<grpc::ClientContext>();
    // The in-process channel has no network address to offer, so the peer is stated in metadata.
    ctx->AddMetadata(std::string(http::kPeerMetadataKey), peer);
    for (const auto& [k, v] : headers) ctx->AddMetadata(k, v);
    return ctx;
  }

  Connectors connectors_;
  Graphql graphql_;
  std::unique_ptr<grpc::Server> server_;
  std::unique_ptr<wire::ConnectorService::Stub> connector_stub_;
  std::unique_ptr<wire::GraphqlService::Stub> graphql_stub_;
};

// A complete connector name. The GraphQL tests also use it as a name of the wrong kind where a
// service is wanted.
constexpr char kConnector[] = "projects/p/locations/l/services/s1/connectors/c";

// No header means the public caller, but a header that is present has to be right: a faulty token
// is refused and never lowered to public. Sending the same valid token twice is refused as well.
TEST_F(DataPlaneTest, ConnectorCallerFromTheToken) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string auth;  // empty: refused as unauthenticated
  };
  // The marker s3cret stands in the claims and in some raw headers, so it would turn up in the log
  // if the reason quoted either.
  const std::string secret_claims = R"({"sub":"u1","secretClaim":"s3cret"})";
  const std::vector<Case> cases = {
      {"no header", {}, "public"},
      {"token with sub", {{"x-corvane-auth-token", Token(secret_claims)}}, "user of "},
      {"token without sub", {{"x-corvane-auth-token", Token(R"({"email":"a@b"})")}}, ""},
      {"two headers", {{"x-corvane-auth-token", Token(secret_claims)}, {"x-corvane-auth-token", Token(secret_claims)}}, ""},
      {"two parts", {{"x-corvane-auth-token", "s3cret.part"}}, ""},
      {"padded", {{"x-corvane-auth-token", "h." + absl::WebSafeBase64Escape(base::AsAbsl(secret_claims)) + "=.s"}}, ""},
      {"not JSON", {{"x-corvane-auth-token", Token("s3cret")}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Created anew in each round, so the line count below belongs to this case alone.
    testutil::LogCapture logs;
    // Any peer may call connector operations: their @auth rules decide.
    auto ctx = Context(c.headers, "10.0.0.7:4000");
    wire::ExecuteQueryRequest req;
    req.set_name(kConnector);
    req.set_operation_name("ListMovies");
    wire::ExecuteQueryResponse resp;
    grpc::Status st = connector_stub_->ExecuteQuery(ctx.get(), req, &resp);
    if (c.auth.empty()) {
      EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
      EXPECT_EQ(st.error_message(), "unauthenticated: invalid Corvane Auth Credentials");
      auto lines = logs.messages(google::GLOG_INFO);
      // Exactly one line per refusal. The assertion also guards the access to the first line.
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], testing::StartsWith("ExecuteQuery: failed to verify auth header: "));
      EXPECT_THAT(lines[0], Not(HasSubstr("s3cret")));
      continue;
    }
    ASSERT_TRUE(st.ok()) << st.error_message();
    // Only the start is compared, because the text after "user of " depends on the claims.
    EXPECT_THAT(Field(resp.data(), "auth"), testing::StartsWith(c.auth));
    EXPECT_EQ(Field(resp.data(), "method"), "ExecuteQuery");
    EXPECT_EQ(Field(resp.data(), "connector"), "c");
    EXPECT_EQ(Field(resp.data(), "contextService"), "s1");
  }
}

TEST_F(DataPlaneTest, ConnectorNamesAndVariables) {
  auto ctx = Context();
  wire::ExecuteMutationRequest req;
  req.set_name("projects/p/locations/l/services/s1/connectors/c");
  req.set_operation_name("AddMovie");
  (*req.mutable_variables()->mutable_fields())["title"].set_string_value("Up");
  wire::ExecuteMutationResponse resp;
  ASSERT_TRUE(connector_stub_->ExecuteMutation(ctx.get(), req, &resp).ok());
  // Refers into `resp`, which the second call below is given as well, so all reads through it come
  // before that call.
  const auto& d = resp.data().fields();
  EXPECT_EQ(d.at("project").string_value(), "p");
  EXPECT_EQ(d.at("location").string_value(), "l");
  EXPECT_EQ(d.at("operation").string_value(), "AddMovie");
  EXPECT_EQ(d.at("method").string_value(), "ExecuteMutation");
  EXPECT_EQ(d.at("variables").struct_value().fields().at("title").string_value(), "Up");
  EXPECT_TRUE(d.at("hasStats").bool_value());

  auto bad_ctx = Context();
  // The project segment is empty. The name still has every slash in place, so this shows that
  // segments are checked for content and not just counted.
  req.set_name("projects//locations/l/services/s1/connectors/c");
  grpc::Status st = connector_stub_->ExecuteMutation(bad_ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "invalid Connector resource name projects//locations/l/services/s1/connectors/c");
}

// Runs as a loopback caller throughout, so the outcome depends on the extensions alone:
// administrator by default, someone else by impersonation, or INVALID_ARGUMENT when the
// impersonation is incomplete.
TEST_F(DataPlaneTest, AdHocGraphqlCallers) {
  struct Case {
    std::string name;
    std::string extensions;  // JSON of GraphqlRequestExtensions; empty for none
    std::string auth;
    grpc::StatusCode code = grpc::StatusCode::OK;
  };
  const std::vector<Case> cases = {
      {"no extensions", "", "admin"},
      {"no impersonation", "{}", "admin"},
      {"unauthenticated", R"({"impersonate":{"unauthenticated":true}})", "public"},
      {"claims", R"({"impersonate":{"authClaims":{"sub":"u9"}}})", "admin impersonating user of "},
      {"unauthenticated false", R"({"impersonate":{"unauthenticated":false}})", "", grpc::StatusCode::INVALID_ARGUMENT},
      {"claims without sub", R"({"impersonate":{"authClaims":{}}})", "", grpc::StatusCode::INVALID_ARGUMENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    wire::GraphqlRequest req;
    req.set_name("projects/p/locations/l/services/s2");
    req.set_query("query { movies { title } }");
    // An empty text leaves the field unset, whereas "{}" sets an empty message. Both have to come
    // out as the administrator.
    if (!c.extensions.empty()) {
      ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(c.extensions, req.mutable_extensions()).ok());
    }
    auto ctx = Context();
    wire::GraphqlResponse resp;
    grpc::Status st = graphql_stub_->ExecuteGraphql(ctx.get(), req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    // A refused call carries no data, so there is nothing further to read.
    if (!st.ok()) continue;
    EXPECT_THAT(Field(resp.data(), "auth"), testing::StartsWith(c.auth));
    EXPECT_EQ(Field(resp.data(), "document"), "query { movies { title } }");
    EXPECT_EQ(Field(resp.data(), "service"), "s2");
    EXPECT_EQ(Field(resp.data(), "method"), "ExecuteGraphql");
  }

  // With no extensions and a loopback peer the caller is accepted, which leaves the name as the
  // one thing that can fail.
  wire::GraphqlRequest wrong;
  wrong.set_name(kConnector);
  auto ctx = Context();
  wire::GraphqlResponse resp;
  grpc::Status st = graphql_stub_->ExecuteGraphql(ctx.get(), wrong, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), std::string("invalid service resource name ") + kConnector);
}

TEST_F(DataPlaneTest, AdHocGraphqlOnlyFromThisMachine) {
  // The empty peer is among the refused ones: a caller whose address is unknown does not count as
  // local.
  for (const char* peer : {"10.0.0.7:4000", "[2001:db8::2]:1", ""}) {
    SCOPED_TRACE(peer);
    auto ctx = Context({}, peer);
    wire::GraphqlRequest req;
    req.set_name("projects/p/locations/l/services/s2");
    wire::GraphqlResponse resp;
    EXPECT_EQ(graphql_stub_->ExecuteGraphql(ctx.get(), req, &resp).error_code(), grpc::StatusCode::PERMISSION_DENIED);

    auto imp_ctx = Context({}, peer);
    wire::ImpersonateRequest imp;
    imp.set_name(kConnector);
    // Asks for the least privileged caller and is still refused, so the peer rule does not depend
    // on whom the request impersonates.
    imp.mutable_extensions()->mutable_impersonate()->set_unauthenticated(true);
    EXPECT_EQ(graphql_stub_->ImpersonateQuery(imp_ctx.get(), imp, &resp).error_code(),
              grpc::StatusCode::PERMISSION_DENIED);
  }
  // The IPv6 loopback address is accepted like the IPv4 one, and without extensions the call runs
  // as the administrator.
  auto ctx = Context({}, "[::1]:4000");
  wire::ImpersonateRequest imp;
  imp.set_name(kConnector);
  imp.set_operation_name("ListMovies");
  wire::GraphqlResponse resp;
  ASSERT_TRUE(graphql_stub_->ImpersonateQuery(ctx.get(), imp, &resp).ok());
  EXPECT_EQ(Field(resp.data(), "auth"), "admin");
  EXPECT_EQ(Field(resp.data(), "method"), "ImpersonateQuery");
  EXPECT_EQ(Field(resp.data(), "connector"), "c");
}

// Uses a plain http::CallContext instead of a gRPC call, so that the test can set the deadline and
// cancel at a chosen moment.
TEST(PreparedCallTest, TheCallersDeadlineAndCancellationReachExecution) {
  http::CallContext ctx;
  ctx.set_peer("127.0.0.1:4000");
  const auto deadline = std::chrono::system_clock::now() + std::chrono::seconds(5);
  ctx.set_deadline(deadline);
  wire::ExecuteQueryRequest req;
  req.set_name("projects/p/locations/l/services/s1/connectors/c");
  req.set_operation_name("ListMovies");
  Call call;
  ASSERT_TRUE(Prepare(ctx, request::ExecuteQuery, req, &call).ok());
  const request::Cancellation* cancel = request::CancellationOf(call.Context);
  ASSERT_NE(cancel, nullptr);
  // The deadline is passed on as a point in time, so it must be exactly equal; time spent on
  // preparation does not shift it.
  EXPECT_EQ(cancel->deadline, deadline);
  // Checks that the function is set before it is called.
  ASSERT_TRUE(cancel->cancelled);
  EXPECT_FALSE(cancel->cancelled());
  // The answer changes from false to true through the same Cancellation, which shows that it asks
  // the live call and does not hold a value taken at preparation. `ctx` has to outlive these
  // checks.
  ctx.Cancel();
  EXPECT_TRUE(cancel->cancelled());
}

// Only the debug details are removed; the code beside them and the message remain.
TEST(ForRemotePeerTest, DebugDetailsStayOnThisMachine) {
  auto detailed = std::make_shared<graphql::GQLError>("failed");
  detailed->extensions = std::make_shared<graphql::Extensions>();
  (*detailed->extensions)["debugDetails"] = std::string("SELECT * FROM movie WHERE title = 'secret'");
  (*detailed->extensions)["code"] = std::string("INTERNAL");
  auto plain = std::make_shared<graphql::GQLError>("other");
  result::Result res;
  res.Errors = {detailed, plain};
  // Passing `res` copies the list but shares the errors it points to, so an edit in place would
  // show in `detailed` below.
  result::Result remote = ForRemotePeer(res);
  ASSERT_EQ(remote.Errors.size(), 2u);
  EXPECT_FALSE(remote.Errors[0]->extensions->contains("debugDetails"));
  EXPECT_TRUE(remote.Errors[0]->extensions->contains("code"));
  EXPECT_EQ(remote.Errors[0]->message, "failed");
  // Compares pointers: an error with nothing to hide is passed on as the same object, not as a
  // copy.
  EXPECT_EQ(remote.Errors[1], plain);
  // The result itself (which a cache may share) keeps them for local callers.
  EXPECT_TRUE(detailed->extensions->contains("debugDetails"));
}

// Every error of an answer has a code: none would read as "OK".
TEST(WithErrorCodesTest, ErrorsWithoutACodeAreUnknown) {
  auto coded = std::make_shared<graphql::GQLError>("refused");
  coded->MutableExtensions()["code"] = grpc::StatusCode::PERMISSION_DENIED;
  auto bare = std::make_shared<graphql::GQLError>("SQL execution failed");
  result::Result res;
  res.Errors = {coded, bare};
  result::Result out = WithErrorCodes(res);
  ASSERT_EQ(out.Errors.size(), 2u);
  // An error that already has a code keeps its identity as well as its code, so no needless copy
  // is made.
  EXPECT_EQ(out.Errors[0], coded);
  // The cast needs the exact type and throws for a plain int, so this also checks that the code is
  // stored as a StatusCode, the type by which the converters recognize it.
  EXPECT_EQ(std::any_cast<grpc::StatusCode>(out.Errors[1]->extensions->at("code")), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(out.Errors[1]->message, "SQL execution failed");
  EXPECT_EQ(bare->extensions, nullptr) << "the result (which a cache may share) is not changed";
}

}  // namespace
}  // namespace tessaro::server
