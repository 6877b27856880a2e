/*
 * Runs the adaptor's gRPC services on an in-process server in front of a fake data plane, then
 * tests the conversion helpers by themselves. A request travels from the client channel through
 * the package's service into the fake, which records the native call and returns a fixed result or
 * a set failure; the test then checks both the record and the encoded response. The fixture
 * registers all four packages over one fake, so a test sets the fake's answer before it calls and
 * takes the record afterwards.
 */
#include "emulator/cli/dev/adaptor/adaptor.h"

#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/wrappers.pb.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/server_builder_plugin.h>
#include <grpcpp/impl/server_initializer.h>
#include <grpcpp/impl/rpc_method.h>
#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "core/ev/ev.h"
#include "core/ev/exts/exts.h"
#include "emulator/cli/dev/fake_server.h"
#include "emulator/server/api/http/data_plane.h"
#include "emulator/server/api/v1/graphql_service.grpc.pb.h"
#include "emulator/server/api/v1alpha/graphql_service.grpc.pb.h"
#include "emulator/server/api/v1beta/graphql_service.grpc.pb.h"
#include "google/rpc/status.pb.h"

namespace tessaro::adaptor {
namespace {

namespace wire = ::halvorn::corvane::tessaro;
using google::protobuf::Message;
using google::protobuf::util::MessageDifferencer;

// Text that does not parse marks the test as failed but does not stop it; the caller still gets a
// message, possibly filled in part.
template <class M>
M FromText(const std::string& text) {
  M m;
  if (!google::protobuf::TextFormat::ParseFromString(text, &m)) ADD_FAILURE() << "bad text: " << text;
  return m;
}

// Records what reaches it and answers every operation with `answer` (data
// naming the operation, one error with extensions) or with `failure`.
class FakeDataPlane final : public apihttp::DataPlane {
 public:
  struct Call {
    std::string method;
    // Rebuilt from the native call as an unversioned message, whichever package the client used.
    std::unique_ptr<Message> request;
    std::string auth_token;  // the caller's x-corvane-auth-token metadata
  };

  // Looked at only after the call is recorded, so a failing call leaves a record too.
  grpc::Status failure = grpc::Status::OK;
  // Can be set to text that is not UTF-8 to make the encoding of a response fail.
  std::string error_message = "field failed";

  // Moves the record out, since it owns the request message. Take it once per call and keep the
  // result: a second Last() without a new call finds no request.
  Call Last() {
    std::lock_guard lock(mu_);
    return std::move(last_);
  }

  grpc::Status Run(http::CallContext& ctx, apihttp::Call call, result::Result* out) override {
    {
      // The server runs this on a thread of its own while the test reads from another, so the
      // record is written under the lock. The block ends the lock before the answer is built.
      std::lock_guard lock(mu_);
      last_.method = std::string(call.Method);
      last_.request = dev::testing::FakeServer::RequestOf(call);
      auto token = ctx.client_metadata().find("x-corvane-auth-token");
      last_.auth_token = token == ctx.client_metadata().end() ? "" : std::string(token->second.data(), token->second.size());
    }
    if (!failure.ok()) return failure;
    out->Data = std::make_shared<base::Object>();
    out->Data->Set("method", base::Value(std::string(call.Method)));
    auto err = std::make_shared<graphql::GQLError>(error_message);
    // The column stays unset, so the expected text further down shows only the line.
    err->locations.push_back({.line = 2});
    err->path.push_back(0);
    auto& ext = err->MutableExtensions();
    // The extensions are given as native values (a status code, a warning level, a list of
    // workarounds), so the tests also cover their conversion into the response's typed extension
    // fields.
    ext[std::string(exts::kCode)] = grpc::StatusCode::NOT_FOUND;
    ext[std::string(exts::kWarningLevel)] = ev::WarningLevel::REQUIRE_ACK;
    ext[std::string(exts::kWorkarounds)] = std::vector<ev::Workaround>{{.ReplaceWith = "x"}};
    out->Errors.push_back(std::move(err));
    return grpc::Status::OK;
  }

 private:
  std::mutex mu_;
  Call last_;
};

// What server reflection learns of a server: the names of its services, in
// registration order.
std::vector<std::string>* service_list = nullptr;

// Copies the service list while a server is being built. The destination is a global pointer
// because gRPC creates the plugin through a factory, which leaves the fixture no direct way to
// hand it over.
class ServiceListPlugin final : public grpc::ServerBuilderPlugin {
 public:
  std::string name() override { return "service_list"; }
  void InitServer(grpc::ServerInitializer* si) override {
    if (service_list != nullptr) *service_list = *si->GetServiceList();
  }
  void Finish(grpc::ServerInitializer*) override {}
  void ChangeArguments(const std::string&, void*) override {}
};

class AdaptorTest : public ::testing::Test {
 protected:
  // The factory list belongs to the process and a builder consults it when constructed. Adding the
  // factory once per suite, ahead of the first SetUp, gives each builder one plugin; adding it in
  // SetUp would pile up another with each test.
  static void SetUpTestSuite() {
    grpc::ServerBuilder::InternalAddPluginFactory([]() -> std::unique_ptr<grpc::ServerBuilderPlugin> {
      return std::make_unique<ServiceListPlugin>();
    });
  }

  void SetUp() override {
    // Must be set before BuildAndStart, during which the plugin fills the list.
    service_list = &services_;
    grpc::ServerBuilder builder;
    // This order is what ServicesInRegistrationOrder expects. The returned objects are kept
    // because the server refers to their services without owning them.
    registrations_.push_back(RegisterV1alphaServers(builder, fake_));
    registrations_.push_back(RegisterV1betaServers(builder, fake_));
    registrations_.push_back(RegisterV1Servers(builder, fake_));
    registrations_.push_back(RegisterServersForHTTP(builder, fake_));
    // No listening port is added: the tests reach the server only through the in-process channel.
    server_ = builder.BuildAndStart();
    ASSERT_NE(server_, nullptr);
    channel_ = server_->InProcessChannel(grpc::ChannelArguments());
  }
  void TearDown() override {
    // Shutdown comes first so that no handler is still running when the members go. Clearing the
    // pointer keeps a server built later from writing into this fixture's destroyed vector.
    server_->Shutdown();
    service_list = nullptr;
  }

  // One unary call under any full method name; the versioned messages share
  // the unversioned encoding, so the unversioned types serve every package.
  grpc::Status Call(const std::string& path, const Message& req, Message* resp) {
    // Going below the generated stubs lets one function call any package, with the path alone
    // choosing the service. The method object keeps a pointer into the path, which lives until
    // this blocking call returns.
    grpc::ClientContext ctx;
    ctx.AddMetadata("x-corvane-auth-token", "token-1");
    grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
    return grpc::internal::BlockingUnaryCall<Message, Message>(channel_.get(), method, &ctx, req, resp);
  }

  // The order of these members matters: they are destroyed from the last to the first, so the
  // server goes before the registrations it uses, and the registrations before the data plane
  // their handlers refer to.
  FakeDataPlane fake_;
  std::vector<std::string> services_;
  std::vector<std::unique_ptr<Registration>> registrations_;
  std::unique_ptr<grpc::Server> server_;
  std::shared_ptr<grpc::Channel> channel_;
};

// Eight names are expected, two for each of four packages, with GraphqlService ahead of
// ConnectorService as a registration adds them.
TEST_F(AdaptorTest, ServicesInRegistrationOrder) {
  std::vector<std::string> want;
  for (std::string pkg : {"v1alpha", "v1beta", "v1", "http"}) {
    want.push_back("halvorn.corvane.tessaro." + pkg + ".GraphqlService");
    want.push_back("halvorn.corvane.tessaro." + pkg + ".ConnectorService");
  }
  EXPECT_EQ(services_, want);
}

// Uses the generated v1beta stub, so the extensions arrive as a versioned type and CallOf has to
// re-encode them into the unversioned one. The oneof case is checked as well as the value, to show
// that the choice itself survives.
TEST_F(AdaptorTest, ImpersonationReachesTheServerAsTheUnversionedOneof) {
  auto stub = wire::v1beta::GraphqlService::NewStub(channel_);
  wire::v1beta::GraphqlRequest req;
  req.set_name("projects/p/locations/l/services/s");
  req.set_query("{ users { id } }");
  req.mutable_extensions()->mutable_impersonate()->set_unauthenticated(true);
  wire::v1beta::GraphqlResponse resp;
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-corvane-auth-token", "token-1");
  ASSERT_TRUE(stub->ExecuteGraphql(&ctx, req, &resp).ok());

  FakeDataPlane::Call call = fake_.Last();
  EXPECT_EQ(call.method, "ExecuteGraphql");
  EXPECT_EQ(call.auth_token, "token-1");
  auto* got = dynamic_cast<wire::http::GraphqlRequest*>(call.request.get());
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->name(), "projects/p/locations/l/services/s");
  EXPECT_EQ(got->query(), "{ users { id } }");
  EXPECT_EQ(got->extensions().impersonate().kind_case(), wire::http::Impersonation::kUnauthenticated);
  EXPECT_TRUE(got->extensions().impersonate().unauthenticated());
  EXPECT_EQ(resp.data().fields().at("method").string_value(), "ExecuteGraphql");
  // The level makes the whole trip back: native value, unversioned response, then v1beta enum.
  EXPECT_EQ(resp.errors(0).extensions().warning_level(), wire::v1beta::REQUIRE_ACK);
}

TEST_F(AdaptorTest, StatusErrorReachesTheCallerUnchanged) {
  google::rpc::Status rich;
  // Code 5 is NOT_FOUND, the same code the gRPC status below carries.
  rich.set_code(5);
  rich.set_message("service \"nope\" not found");
  wire::http::GraphqlError detail;
  detail.set_message("no such service");
  rich.add_details()->PackFrom(detail);
  fake_.failure = grpc::Status(grpc::StatusCode::NOT_FOUND, rich.message(), rich.SerializeAsString());

  auto stub = wire::v1::GraphqlService::NewStub(channel_);
  wire::v1::GraphqlRequest req;
  req.set_name("projects/p/locations/l/services/nope");
  wire::v1::GraphqlResponse resp;
  grpc::ClientContext ctx;
  grpc::Status st = stub->ExecuteGraphql(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::NOT_FOUND);
  EXPECT_EQ(st.error_message(), "service \"nope\" not found");
  // The details are compared byte for byte, so the packed detail message has to pass through
  // without being re-encoded.
  EXPECT_EQ(st.error_details(), rich.SerializeAsString());
}

// The request and response columns are factories because each call needs fresh messages of the
// method's own types.
TEST_F(AdaptorTest, EveryMethodOfEveryPackageAnswersAlike) {
  const struct {
    std::string service;
    std::string method;
    std::function<std::unique_ptr<Message>()> request;
    std::function<std::unique_ptr<Message>()> response;
  } methods[] = {
      {"GraphqlService", "ExecuteGraphql", [] { return std::make_unique<wire::http::GraphqlRequest>(); },
       [] { return std::make_unique<wire::http::GraphqlResponse>(); }},
      {"GraphqlService", "ExecuteGraphqlRead", [] { return std::make_unique<wire::http::GraphqlRequest>(); },
       [] { return std::make_unique<wire::http::GraphqlResponse>(); }},
      {"GraphqlService", "IntrospectGraphql", [] { return std::make_unique<wire::http::GraphqlRequest>(); },
       [] { return std::make_unique<wire::http::GraphqlResponse>(); }},
      {"GraphqlService", "ImpersonateQuery", [] { return std::make_unique<wire::http::ImpersonateRequest>(); },
       [] { return std::make_unique<wire::http::GraphqlResponse>(); }},
      {"GraphqlService", "ImpersonateMutation", [] { return std::make_unique<wire::http::ImpersonateRequest>(); },
       [] { return std::make_unique<wire::http::GraphqlResponse>(); }},
      {"ConnectorService", "ExecuteQuery", [] { return std::make_unique<wire::http::ExecuteQueryRequest>(); },
       [] { return std::make_unique<wire::http::ExecuteQueryResponse>(); }},
      {"ConnectorService", "ExecuteMutation", [] { return std::make_unique<wire::http::ExecuteMutationRequest>(); },
       [] { return std::make_unique<wire::http::ExecuteMutationResponse>(); }},
  };
  // Seven methods over four packages make 28 calls, all to the same server and fake.
  for (const auto& m : methods) {
    for (std::string pkg : {"http", "v1", "v1alpha", "v1beta"}) {
      std::string path = "/halvorn.corvane.tessaro." + pkg + "." + m.service + "/" + m.method;
      SCOPED_TRACE(path);
      std::unique_ptr<Message> req = m.request();
      // Every request type has the resource name first and variables third.
      req->GetReflection()->SetString(req.get(), req->GetDescriptor()->FindFieldByNumber(1), "projects/p/x");
      // The empty list is there on purpose: "tags" must arrive as a list without elements, neither
      // dropped nor turned into null.
      google::protobuf::Struct vars = FromText<google::protobuf::Struct>(
          R"(fields { key: "id" value { number_value: 7 } } fields { key: "tags" value { list_value {} } })");
      const auto* vars_field = req->GetDescriptor()->FindFieldByName("variables");
      req->GetReflection()->MutableMessage(req.get(), vars_field)->CopyFrom(vars);

      std::unique_ptr<Message> resp = m.response();
      grpc::Status st = Call(path, *req, resp.get());
      ASSERT_TRUE(st.ok()) << st.error_message();
      FakeDataPlane::Call call = fake_.Last();
      EXPECT_EQ(call.method, m.method);
      EXPECT_EQ(call.auth_token, "token-1");
      ASSERT_NE(call.request, nullptr);
      // Both sides are unversioned messages, so they share a descriptor, which this comparison
      // requires. It also ignores the order of map entries, which a comparison of bytes would not.
      EXPECT_TRUE(MessageDifferencer::Equals(*call.request, *req)) << call.request->ShortDebugString();

      EXPECT_EQ(resp->GetReflection()->FieldSize(*resp, resp->GetDescriptor()->FindFieldByName("errors")), 1);
      // The data names the operation; errors and extensions are the same for
      // every package.
      std::string data = resp->ShortDebugString();
      // The quotes are part of the search, so "ExecuteGraphql" does not match an answer that names
      // "ExecuteGraphqlRead".
      EXPECT_NE(data.find("\"" + m.method + "\""), std::string::npos) << data;
      const Message& err = resp->GetReflection()->GetRepeatedMessage(
          *resp, resp->GetDescriptor()->FindFieldByName("errors"), 0);
      // The path's zero is printed although it is a default, because a Value records which kind is
      // set; the location's zero column has no such record and is left out.
      EXPECT_EQ(err.ShortDebugString(),
                "message: \"field failed\" locations { line: 2 } path { values { number_value: 0 } } "
                "extensions { code: NOT_FOUND warning_level: REQUIRE_ACK workarounds { replace: \"x\" } }");
    }
  }
}

// Needs a versioned package, since only there is the response re-encoded through ConvertInto. The
// serializer writes the 0xff byte, v1 refuses to read it, and so does the unversioned type, so the
// error blames the source: "failed to marshal" with the http type's name.
TEST_F(AdaptorTest, ResponseThatCannotBeEncodedFailsAsUnknown) {
  fake_.error_message = "bad \xff text";
  auto stub = wire::v1::GraphqlService::NewStub(channel_);
  wire::v1::GraphqlRequest req;
  wire::v1::GraphqlResponse resp;
  grpc::ClientContext ctx;
  grpc::Status st = stub->IntrospectGraphql(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  // Finding the text at position 0 means the message starts with it; the dump of the response in
  // the middle is not compared.
  EXPECT_EQ(st.error_message().rfind("failed to marshal *http.GraphqlResponse errors {", 0), 0) << st.error_message();
  EXPECT_TRUE(st.error_message().ends_with(": string field contains invalid UTF-8")) << st.error_message();
}

TEST_F(AdaptorTest, RequestThatDoesNotDecodeFailsBeforeTheServer) {
  // The first input is a lone byte with its continuation bit set, so the tag never ends and the
  // wire format is broken. The second is well formed: 0x0a is field 1 with a length, 0x01 the
  // length, 0xff the content, which is not UTF-8. DecodeFailure tells the two apart by parsing
  // them as unknown fields.
  const struct {
    std::string bytes;
    std::string message;
  } cases[] = {
      {"\xff", "grpc: error unmarshalling request: proto: cannot parse invalid wire-format data"},
      {std::string("\x0a\x01\xff", 3), "grpc: error unmarshalling request: string field contains invalid UTF-8"},
  };
  // One unversioned and one versioned package, as both decode through the same template but into
  // different types.
  for (std::string pkg : {"http", "v1beta"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(pkg + " " + c.message);
      grpc::ClientContext ctx;
      std::string path = "/halvorn.corvane.tessaro." + pkg + ".ConnectorService/ExecuteQuery";
      grpc::internal::RpcMethod method(path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC);
      // Sent as a raw buffer, because a typed message could not produce the broken bytes.
      grpc::Slice slice(c.bytes);
      grpc::ByteBuffer req(&slice, 1), resp;
      grpc::Status st = grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(channel_.get(), method,
                                                                                               &ctx, req, &resp);
      EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
      EXPECT_EQ(st.error_message(), c.message);
      // An empty method shows that Run was never reached, as it records the method before anything
      // else.
      EXPECT_EQ(fake_.Last().method, "");
    }
  }
}

TEST(ConvertToTest, ReencodesBetweenPackages) {
  auto from = FromText<wire::v1alpha::ImpersonateRequest>(R"(
    name: "projects/p/locations/l/services/s/connectors/c" operation_name: "GetUser"
    variables { fields { key: "id" value { string_value: "u1" } } }
    extensions { impersonate { auth_claims { fields { key: "sub" value { string_value: "u1" } } }
                               include_debug_details: true } })");
  auto to = ConvertTo<wire::http::ImpersonateRequest>(from);
  ASSERT_TRUE(to.ok()) << to.error().Message();
  // Equal bytes mean that both packages use the same field numbers and types here. Each map holds
  // a single entry, so map order cannot make the encodings differ.
  EXPECT_EQ(to->SerializeAsString(), from.SerializeAsString());
  EXPECT_EQ(to->extensions().impersonate().kind_case(), wire::http::Impersonation::kAuthClaims);
}

// Covers both sides that ConvertInto can blame. BytesValue accepts any bytes in field 1, so its
// own type reads the encoding back and the target is at fault: "failed to unmarshal". GraphqlError
// holds the same byte in a string, cannot read itself back, and so the source is at fault: "failed
// to marshal".
TEST(ConvertToTest, FailureTexts) {
  google::protobuf::BytesValue bytes;
  bytes.set_value("\xff");
  auto to = ConvertTo<wire::v1::GraphqlRequest>(bytes);
  ASSERT_FALSE(to.ok());
  // The text form is that of what was decoded.
  EXPECT_EQ(to.error().Message(),
            "failed to unmarshal to *v1.GraphqlRequest name: \"\\377\": string field contains invalid UTF-8");

  wire::http::GraphqlError bad;
  bad.set_message("\xff");
  auto back = ConvertTo<wire::v1::GraphqlError>(bad);
  ASSERT_FALSE(back.ok());
  EXPECT_EQ(back.error().Message(),
            "failed to marshal *http.GraphqlError message: \"\\377\": string field contains invalid UTF-8");
}

TEST(ConvertToTest, TypeNames) {
  // Only the last element of the package is kept, behind the "*" that marks a pointer in Go's %T.
  EXPECT_EQ(TypeName(wire::v1beta::Impersonation()), "*v1beta.Impersonation");
}

}  // namespace
}  // namespace tessaro::adaptor
