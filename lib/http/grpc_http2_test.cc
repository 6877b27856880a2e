// gRPC over our HTTP/2 transport with a real gRPC client: unary calls run on
// the connection's thread (statuses, metadata both ways, deadlines, limits,
// cancellation, many calls on one channel), streams and reflection passed
// through to the gRPC server on the same connection, and malformed HTTP/2.

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "lib/http/call_adapt.h"
#include "lib/http/gateway.h"
#include "lib/http/grpc_proxy.h"
#include "lib/http/reflection.h"
#include "lib/http/reflection/v1/reflection.grpc.pb.h"
#include "lib/http/server.h"
#include "lib/http/test_client.h"
#include "lib/http/testdata/echo.grpc.pb.h"

namespace http {
namespace {

using tessaro::httptest::Echo;
using tessaro::httptest::SayRequest;
using tessaro::httptest::SayResponse;
using tessaro::httptest::WatchRequest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::atomic<int> seen_cancelled{0};

// Say, by operation name: "fail" answers the name as the status' message
// with the count as its code, "details" adds error details, "sleep" waits
// `count` ms, "wait" waits (at most 5 s) for its cancellation; anything else
// echoes the name, the metadata and the peer, and adds response metadata.
grpc::Status Say(CallContext& ctx, const SayRequest& req, SayResponse* resp) {
  const std::string& op = req.operation_name();
  if (op == "fail") return grpc::Status(static_cast<grpc::StatusCode>(req.count()), req.name());
  if (op == "details") {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "with details", std::string("\x01\x00\xff", 3));
  }
  if (op == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(req.count()));
    return grpc::Status::OK;
  }
  if (op == "wait") {
    for (int i = 0; i < 500; ++i) {
      if (ctx.IsCancelled()) {
        seen_cancelled++;
        return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return grpc::Status::OK;
  }
  auto& f = *resp->mutable_data()->mutable_fields();
  f["name"].set_string_value(req.name());
  f["peer"].set_string_value(ctx.peer());
  f["hasDeadline"].set_bool_value(ctx.deadline() != std::chrono::system_clock::time_point::max());
  auto& md = *f["metadata"].mutable_struct_value()->mutable_fields();
  for (const auto& [k, v] : ctx.client_metadata()) md[k].set_string_value(v);
  ctx.AddInitialMetadata("init", "yes");
  ctx.AddTrailingMetadata("done", "yes");
  ctx.AddTrailingMetadata("trail-bin", std::string("\x00\x01\xff", 3));
  return grpc::Status::OK;
}

// Watch (over the gRPC server only): `count` messages after initial metadata.
class EchoGrpc final : public Echo::Service {
  grpc::Status Say(grpc::ServerContext* sctx, const SayRequest* req, SayResponse* resp) override {
    GrpcCallContext ctx(sctx);
    grpc::Status st = http::Say(ctx, *req, resp);
    ctx.Flush();
    return st;
  }
  grpc::Status Watch(grpc::ServerContext* ctx, const WatchRequest* req,
                     grpc::ServerWriter<SayResponse>* writer) override {
    ctx->AddInitialMetadata("watch", "on");
    for (int i = 0; i < req->count(); ++i) {
      SayResponse r;
      r.set_text(req->service_id() + std::to_string(i));
      writer->Write(r);
    }
    return grpc::Status::OK;
  }
};

class GrpcHttp2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    grpc::ServerBuilder builder;
    AddReflection(builder);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart().release();
    auto table = std::make_shared<GrpcUnaryTable>();
    (*table)["/tessaro.httptest.Echo/Say"] = [](CallContext& ctx, std::string_view in, std::string* out) {
      SayRequest req;
      if (!req.ParseFromArray(in.data(), static_cast<int>(in.size()))) {
        return grpc::Status(grpc::StatusCode::INTERNAL, "undecodable");
      }
      SayResponse resp;
      grpc::Status st = Say(ctx, req, &resp);
      if (st.ok()) *out = resp.SerializeAsString();
      return st;
    };
    auto listener = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    listener_ = listener->release();
    ServeOptions options;
    options.grpc = server_;
    options.grpc_unary = table;
    options.grpc_channel = ProxiedCall::NewChannel(*server_);
    std::thread([options] { Serve(*listener_, options); }).detach();
    std::string host;
    SplitHostPort(listener_->address(), &host, &port_);
    channel_ = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("127.0.0.1:" + port_, grpc::InsecureChannelCredentials()));
  }

  static std::shared_ptr<grpc::Channel> Channel() { return *channel_; }

  static grpc::Status CallSay(const SayRequest& req, SayResponse* resp, grpc::ClientContext* ctx = nullptr) {
    grpc::ClientContext own;
    if (ctx == nullptr) {
      own.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
      ctx = &own;
    }
    return Echo::NewStub(Channel())->Say(ctx, req, resp);
  }

  static inline EchoGrpc service_;
  static inline grpc::Server* server_ = nullptr;
  static inline Listener* listener_ = nullptr;
  static inline std::shared_ptr<grpc::Channel>* channel_ = nullptr;
  static inline std::string port_;
};

TEST_F(GrpcHttp2Test, UnaryCallsStatusesAndMetadata) {
  // Texts beyond ASCII, '%' and line breaks survive both ways.
  const std::string text = "grüße % 100%\n✓ \x7f";
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    ctx.AddMetadata("x-key", "v1");
    ctx.AddMetadata("x-data-bin", std::string("\x00\x01\x7f", 3));
    SayRequest req;
    req.set_name(text);
    SayResponse resp;
    grpc::Status st = CallSay(req, &resp, &ctx);
    ASSERT_TRUE(st.ok()) << st.error_message();
    const auto& f = resp.data().fields();
    EXPECT_EQ(f.at("name").string_value(), text);
    EXPECT_THAT(f.at("peer").string_value(), StartsWith("127.0.0.1:"));
    EXPECT_TRUE(f.at("hasDeadline").bool_value());
    const auto& md = f.at("metadata").struct_value().fields();
    EXPECT_EQ(md.at("x-key").string_value(), "v1");
    EXPECT_EQ(md.at("x-data-bin").string_value(), std::string("\x00\x01\x7f", 3));
    // What gRPC consumes itself is no metadata of the call.
    for (const char* reserved : {"te", "content-type", "grpc-timeout", ":path", ":authority"}) {
      EXPECT_EQ(md.count(reserved), 0u) << reserved;
    }
    auto find = [](const auto& m, const std::string& k) {
      auto it = m.find(k);
      return it == m.end() ? std::string("<none>") : std::string(it->second.data(), it->second.size());
    };
    EXPECT_EQ(find(ctx.GetServerInitialMetadata(), "init"), "yes");
    EXPECT_EQ(find(ctx.GetServerTrailingMetadata(), "done"), "yes");
    EXPECT_EQ(find(ctx.GetServerTrailingMetadata(), "trail-bin"), std::string("\x00\x01\xff", 3));
  }

  struct Case {
    std::string op;
    int count;
    std::string name;
    std::chrono::milliseconds deadline;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"fail", 5, text, std::chrono::seconds(10), grpc::StatusCode::NOT_FOUND, text},
      {"fail", 13, "", std::chrono::seconds(10), grpc::StatusCode::INTERNAL, ""},
      {"fail", 16, "who?", std::chrono::seconds(10), grpc::StatusCode::UNAUTHENTICATED, "who?"},
      {"sleep", 500, "", std::chrono::milliseconds(100), grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded"},
  };
  for (const Case& c : cases) {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + c.deadline);
    SayRequest req;
    req.set_operation_name(c.op);
    req.set_count(c.count);
    req.set_name(c.name);
    SayResponse resp;
    grpc::Status st = CallSay(req, &resp, &ctx);
    EXPECT_EQ(st.error_code(), c.code) << c.op << " " << c.count;
    EXPECT_EQ(st.error_message(), c.message) << c.op << " " << c.count;
  }

  // Error details reach the caller.
  SayRequest details;
  details.set_operation_name("details");
  SayResponse resp;
  grpc::Status st = CallSay(details, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  EXPECT_EQ(st.error_details(), std::string("\x01\x00\xff", 3));

  // A request over gRPC's 4 MiB limit is refused as gRPC refuses it, and the
  // connection goes on serving.
  SayRequest big;
  big.set_name(std::string((4 << 20) + 10, 'x'));
  st = CallSay(big, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_THAT(st.error_message(), HasSubstr("Received message larger than max ("));
  SayRequest small;
  small.set_name("after");
  st = CallSay(small, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.data().fields().at("name").string_value(), "after");
}

TEST_F(GrpcHttp2Test, ManyCallsInFlightOnOneChannel) {
  // More calls at once than the connection's stream limit: every one is
  // answered, each with its own name.
  constexpr int kCalls = 300;
  auto stub = Echo::NewStub(Channel());
  grpc::CompletionQueue cq;
  struct Call {
    grpc::ClientContext ctx;
    SayResponse resp;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<SayResponse>> reader;
  };
  std::vector<std::unique_ptr<Call>> calls;
  for (int i = 0; i < kCalls; ++i) {
    auto c = std::make_unique<Call>();
    c->ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    SayRequest req;
    req.set_name("n" + std::to_string(i));
    c->reader = stub->AsyncSay(&c->ctx, req, &cq);
    c->reader->Finish(&c->resp, &c->status, c.get());
    calls.push_back(std::move(c));
  }
  int done = 0;
  void* tag;
  bool ok;
  while (done < kCalls &&
         cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + std::chrono::seconds(30)) ==
             grpc::CompletionQueue::GOT_EVENT) {
    ++done;
  }
  ASSERT_EQ(done, kCalls);
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(calls[i]->status.ok()) << i << ": " << calls[i]->status.error_message();
    EXPECT_EQ(calls[i]->resp.data().fields().at("name").string_value(), "n" + std::to_string(i));
  }
  cq.Shutdown();
  while (cq.Next(&tag, &ok)) {
  }
}

TEST_F(GrpcHttp2Test, StreamsAndReflectionBesideUnaryCalls) {
  auto stub = Echo::NewStub(Channel());
  // A server stream passed through to the gRPC server, its initial metadata
  // included.
  grpc::ClientContext wctx;
  wctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  WatchRequest wreq;
  wreq.set_service_id("w");
  wreq.set_count(3);
  auto reader = stub->Watch(&wctx, wreq);
  std::vector<std::string> texts;
  SayResponse msg;
  while (reader->Read(&msg)) texts.push_back(msg.text());
  grpc::Status st = reader->Finish();
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_THAT(texts, ::testing::ElementsAre("w0", "w1", "w2"));
  auto it = wctx.GetServerInitialMetadata().find("watch");
  ASSERT_NE(it, wctx.GetServerInitialMetadata().end());
  EXPECT_EQ(std::string(it->second.data(), it->second.size()), "on");

  // Reflection's bidirectional stream, a unary call while it is open.
  auto reflection = grpc::reflection::v1::ServerReflection::NewStub(Channel());
  grpc::ClientContext rctx;
  rctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  auto stream = reflection->ServerReflectionInfo(&rctx);
  grpc::reflection::v1::ServerReflectionRequest rreq;
  rreq.set_list_services("");
  ASSERT_TRUE(stream->Write(rreq));
  grpc::reflection::v1::ServerReflectionResponse rresp;
  ASSERT_TRUE(stream->Read(&rresp));
  std::vector<std::string> names;
  for (const auto& s : rresp.list_services_response().service()) names.push_back(s.name());
  EXPECT_THAT(names, ::testing::Contains("tessaro.httptest.Echo"));
  SayRequest req;
  req.set_name("meanwhile");
  SayResponse resp;
  ASSERT_TRUE(CallSay(req, &resp).ok());
  ASSERT_TRUE(stream->Write(rreq));
  ASSERT_TRUE(stream->Read(&rresp));
  stream->WritesDone();
  st = stream->Finish();
  EXPECT_TRUE(st.ok()) << st.error_message();

  // A compressed request is inflated and passed through.
  grpc::ClientContext zctx;
  zctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  zctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
  req.set_name(std::string(10000, 'z'));
  st = stub->Say(&zctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.data().fields().at("name").string_value(), req.name());

  // An unknown method is gRPC's to answer.
  grpc::TemplatedGenericStub<SayRequest, SayResponse> generic(Channel());
  grpc::ClientContext uctx;
  uctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  std::promise<grpc::Status> done;
  generic.UnaryCall(&uctx, "/tessaro.httptest.Echo/Nope", grpc::StubOptions(), &req, &resp,
                    [&done](grpc::Status s) { done.set_value(s); });
  auto fut = done.get_future();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(fut.get().error_code(), grpc::StatusCode::UNIMPLEMENTED);
}

TEST_F(GrpcHttp2Test, CancelledCallIsSeenByTheMethod) {
  grpc::ClientContext ctx;
  SayRequest req;
  req.set_operation_name("wait");
  int before = seen_cancelled.load();
  std::thread canceller([&ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.TryCancel();
  });
  SayResponse resp;
  EXPECT_EQ(CallSay(req, &resp, &ctx).error_code(), grpc::StatusCode::CANCELLED);
  canceller.join();
  for (int i = 0; i < 250 && seen_cancelled.load() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(seen_cancelled.load(), before);
  // The connection serves on.
  req.set_operation_name("");
  req.set_name("next");
  ASSERT_TRUE(CallSay(req, &resp).ok());
}

TEST_F(GrpcHttp2Test, MalformedFramesEndTheirConnectionOnly) {
  for (std::string after : {std::string("garbage that is no frame at all........"),
                            // A DATA frame on stream 0.
                            std::string("\x00\x00\x04\x00\x00\x00\x00\x00\x00" "abcd", 13),
                            // A frame longer than the peer allowed.
                            std::string("\xff\xff\xff\x00\x00\x00\x00\x00\x01", 9)}) {
    int fd = testing::Connect(port_);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, std::string("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n") + after));
    // The server says goodbye (GOAWAY) and closes.
    bool closed = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         std::chrono::steady_clock::now() < end;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      if (read(fd, buf, sizeof buf) <= 0) {
        closed = true;
        break;
      }
    }
    close(fd);
    EXPECT_TRUE(closed);
  }
  SayRequest req;
  req.set_name("still");
  SayResponse resp;
  grpc::Status st = CallSay(req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
}

}  // namespace
}  // namespace http
