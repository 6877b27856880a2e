// gRPC over our HTTP/2 transport with a real gRPC client: unary calls run as
// calls of the transport (statuses, metadata both ways, deadlines, limits,
// cancellation, many calls on one channel), streams and reflection passed
// through to the gRPC server on the same connection, plain HTTP streams
// beside them, calls of one connection side by side, malformed HTTP/2 and
// header bombs, requests without a whole message, and what a connection
// holds for clients that send or read slowly (a raw nghttp2 client).

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <set>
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

#include "absl/synchronization/mutex.h"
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
using ::http::testing::Frame;
using ::testing::HasSubstr;
using ::testing::StartsWith;

std::atomic<int> seen_cancelled{0};
// Calls of "wait" that began waiting.
std::atomic<int> seen_waiting{0};
// "/quiet" handlers that returned.
std::atomic<int> quiet_returned{0};
// Plain HTTP streams of the test handler that ended because their client left.
std::atomic<int> ticks_ended{0};

// Calls that hold until their name is released (or they are cancelled, or
// 10 s passed): how many hold now, the most that ever held at once, and
// how many were cancelled.
struct Holds {
  absl::Mutex mu;
  std::set<std::string> released ABSL_GUARDED_BY(mu);
  int holding ABSL_GUARDED_BY(mu) = 0;
  int most ABSL_GUARDED_BY(mu) = 0;
  int cancelled ABSL_GUARDED_BY(mu) = 0;

  // True when released, false when `gone` said so first.
  bool Hold(const std::string& name, const std::function<bool()>& gone) {
    {
      absl::MutexLock lock(&mu);
      most = std::max(most, ++holding);
    }
    bool released_first = false;
    for (int i = 0; i < 2000; ++i) {
      {
        absl::MutexLock lock(&mu);
        if (released.contains(name)) {
          released_first = true;
          break;
        }
      }
      if (gone()) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    absl::MutexLock lock(&mu);
    --holding;
    if (!released_first) ++cancelled;
    return released_first;
  }
  void Release(const std::string& name) {
    absl::MutexLock lock(&mu);
    released.insert(name);
  }
  int Holding() {
    absl::MutexLock lock(&mu);
    return holding;
  }
  int Cancelled() {
    absl::MutexLock lock(&mu);
    return cancelled;
  }
};
Holds holds;
// Say calls of operation "mark" and "big" that ran.
std::atomic<int> marks{0};
std::atomic<int> bigs{0};

// Plain HTTP beside the gRPC methods: "/hello" answers whole, "/ticks" writes
// a line every 20 ms until its client is gone (at most 10 s), "/pour?n"
// streams n parts of 64 KiB, "/hold?name" holds (Holds) and then answers the
// name.
void Plain(const Request& req, ResponseWriter& w) {
  if (req.path == "/hold") {
    bool released = holds.Hold(req.query, req.client_gone);
    w.Send(released ? 200 : 499, req.query);
    return;
  }
  if (req.path == "/quiet") {
    // A stream route with nothing to send: held open, without a thread,
    // until its client leaves, or with a query of n, until n ms have
    // passed, when it writes "ended" and ends.
    struct Quiet final : HeldStream {
      std::chrono::steady_clock::time_point until = std::chrono::steady_clock::time_point::max();
      void Start(std::function<void()>) override {}
      void Pump(ResponseWriter& w) override {
        if (std::chrono::steady_clock::now() >= until && w.WriteChunk("ended\n")) w.Finish();
      }
      std::chrono::steady_clock::time_point deadline() const override { return until; }
    };
    if (!w.StartStream(200)) return;
    auto held = std::make_shared<Quiet>();
    if (!req.query.empty()) held->until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoi(req.query));
    if (!w.Hold(held)) PumpHere(*held, w, req.client_gone);
    ++quiet_returned;
    return;
  }
  if (req.path == "/pour") {
    // A stream of n parts of 64 KiB, written as fast as the answer budget
    // lets them go.
    const int n = req.query.empty() ? 0 : std::stoi(req.query);
    const std::string part(64 << 10, 'p');
    bool ok = w.StartStream(200);
    for (int i = 0; ok && i < n; ++i) ok = w.WriteChunk(part);
    if (ok) w.Finish();
    return;
  }
  if (req.path == "/ticks") {
    bool ok = w.StartStream(200);
    for (int i = 0; ok && i < 500; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ok = w.WriteChunk("tick\n");
    }
    if (!ok) ticks_ended++;
    return;
  }
  w.Send(req.path == "/hello" ? 200 : 404, "hello");
}
// Messages Watch has handed to gRPC.
std::atomic<int> watch_written{0};

// Say, by operation name: "fail" answers the name as the status' message
// with the count as its code, "details" adds error details (`count` bytes
// of them, if set, and the name as the message), "sleep" waits
// `count` ms, "wait" waits (at most 30 s) for its cancellation, "big" answers
// `count` bytes, "hold" holds (Holds) and then answers its name as text;
// anything else ("mark" counted) echoes the name, the metadata and the peer,
// and adds response metadata.
grpc::Status Say(CallContext& ctx, const SayRequest& req, SayResponse* resp) {
  const std::string& op = req.operation_name();
  if (op == "hold") {
    if (!holds.Hold(req.name(), [&ctx] { return ctx.IsCancelled(); })) {
      return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
    }
    resp->set_text(req.name());
    return grpc::Status::OK;
  }
  if (op == "mark") marks++;
  if (op == "big") {
    bigs++;
    resp->set_text(std::string(static_cast<std::size_t>(req.count()), 'b'));
    return grpc::Status::OK;
  }
  if (op == "fail") return grpc::Status(static_cast<grpc::StatusCode>(req.count()), req.name());
  if (op == "details") {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, req.name(),
                        req.count() > 0 ? std::string(static_cast<std::size_t>(req.count()), '\xfe')
                                        : std::string("\x01\x00\xff", 3));
  }
  if (op == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(req.count()));
    return grpc::Status::OK;
  }
  if (op == "wait") {
    seen_waiting++;
    for (int i = 0; i < 3000; ++i) {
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
      if (!writer->Write(r)) break;
      watch_written++;
    }
    return grpc::Status::OK;
  }
};

using testing::RawClient;

std::string Prefix(uint32_t len) { return testing::GrpcPrefix(len); }

class GrpcHttp2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    grpc::ServerBuilder builder;
    AddReflection(builder);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart().release();
    table_ = new std::shared_ptr<GrpcUnaryTable>(std::make_shared<GrpcUnaryTable>());
    auto table = *table_;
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
    held_ = new std::shared_ptr<HeldAnswers>(std::make_shared<HeldAnswers>());
    ServeOptions options = Options();
    options.held_answers = *held_;
    port_ = ServeOn(options);
    channel_ = new std::shared_ptr<grpc::Channel>(
        grpc::CreateChannel("127.0.0.1:" + port_, grpc::InsecureChannelCredentials()));
  }

  // The suite's server: the gRPC server, the unary table and Plain.
  static ServeOptions Options() {
    ServeOptions options;
    options.grpc = server_;
    options.grpc_unary = *table_;
    options.grpc_channel = ProxiedCall::NewChannel(*server_);
    options.handler = Plain;
    // Plain requests whose Grpc-Timeout passed before they started.
    options.expired = [](const Request& req, ResponseWriter& w) { w.Send(504, "late " + req.path); };
    return options;
  }

  // Serves `options` on a port of its own, for as long as the test binary
  // runs; gives the port.
  static std::string ServeOn(const ServeOptions& options) {
    auto listener = Listener::Listen("127.0.0.1:0");
    EXPECT_TRUE(listener.ok()) << listener.error().Message();
    if (!listener.ok()) return "0";
    Listener* l = listener->release();
    std::thread([l, options] { Serve(*l, options); }).detach();
    std::string host, port;
    SplitHostPort(l->address(), &host, &port);
    return port;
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

  struct AsyncCall {
    grpc::ClientContext ctx;
    SayResponse resp;
    grpc::Status status;
    std::unique_ptr<grpc::ClientAsyncResponseReader<SayResponse>> reader;
  };
  // Starts every request at once on the shared channel, each with `deadline`,
  // and waits for the answers (at most 10 s past it for each next one); the
  // calls in request order and, in `done`, how many answered.
  static std::vector<std::unique_ptr<AsyncCall>> SayAllAtOnce(const std::vector<SayRequest>& reqs,
                                                              std::chrono::seconds deadline, int* done,
                                                              std::shared_ptr<grpc::Channel> channel = nullptr) {
    auto stub = Echo::NewStub(channel != nullptr ? channel : Channel());
    grpc::CompletionQueue cq;
    std::vector<std::unique_ptr<AsyncCall>> calls;
    for (const SayRequest& req : reqs) {
      auto c = std::make_unique<AsyncCall>();
      c->ctx.set_deadline(std::chrono::system_clock::now() + deadline);
      c->reader = stub->AsyncSay(&c->ctx, req, &cq);
      c->reader->Finish(&c->resp, &c->status, c.get());
      calls.push_back(std::move(c));
    }
    *done = 0;
    void* tag;
    bool ok;
    while (*done < static_cast<int>(reqs.size()) &&
           cq.AsyncNext(&tag, &ok, std::chrono::system_clock::now() + deadline + std::chrono::seconds(10)) ==
               grpc::CompletionQueue::GOT_EVENT) {
      ++*done;
    }
    // Calls still out end by their deadlines.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
    return calls;
  }

  static inline std::shared_ptr<GrpcUnaryTable>* table_ = nullptr;
  static inline EchoGrpc service_;
  static inline grpc::Server* server_ = nullptr;
  static inline std::shared_ptr<grpc::Channel>* channel_ = nullptr;
  static inline std::string port_;
  // What the server holds of answers its clients have not taken.
  static inline std::shared_ptr<HeldAnswers>* held_ = nullptr;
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

  // Details too large for the client's header limits are left out, and the
  // message says so (clipped too, when it alone is too long): the caller
  // learns the status rather than waiting for an end that never comes. The
  // gRPC client announces its own limit; the raw client announces none, so
  // the session's own limit holds.
  // A status without a message of its own says only that.
  struct Large {
    std::size_t details;
    std::size_t message;  // past "grüße ", or none at all
    bool none = false;
  };
  for (const Large& c : {Large{200 << 10, 10}, Large{40 << 10, 10}, Large{200 << 10, 70 << 10},
                         Large{40 << 10, 0, true}, Large{200 << 10, 0, true}}) {
    const std::string message = c.none ? "" : "grüße " + std::string(c.message, 'm');
    const std::string note = base::Sprintf("the status details, %d bytes, were left out", c.details);
    SayRequest req;
    req.set_operation_name("details");
    req.set_count(static_cast<int>(c.details));
    req.set_name(message);
    st = CallSay(req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT) << c.details << " " << st.error_message();
    EXPECT_TRUE(st.error_details().empty() || st.error_details().size() == c.details);
    if (st.error_details().empty()) {
      EXPECT_THAT(st.error_message(), HasSubstr(note));
      EXPECT_THAT(st.error_message(), StartsWith(c.none ? note : message.substr(0, 200)));
    }

    RawClient raw(port_);
    const std::string msg = req.SerializeAsString();
    const int32_t id = raw.Open("/tessaro.httptest.Echo/Say", Prefix(static_cast<uint32_t>(msg.size())) + msg,
                                msg.size() + 5, true);
    raw.PumpUntil([&] { return raw.streams[id].closed; }, std::chrono::seconds(10));
    ASSERT_TRUE(raw.streams[id].closed) << "no end for details of " << c.details;
    const auto& fields = raw.streams[id].fields;
    EXPECT_EQ(fields.count("grpc-status") ? fields.at("grpc-status") : "", "3") << c.details;
    const std::string got = fields.count("grpc-message") ? fields.at("grpc-message") : "";
    const std::string own = c.none ? "" : "gr%C3%BC%C3%9Fe mmm";
    EXPECT_THAT(got, StartsWith(own)) << c.details;
    if (c.details * 4 / 3 + c.message < (60 << 10)) {
      // Within the session's own limit.
      EXPECT_EQ(fields.count("grpc-status-details-bin"), 1u) << c.details;
      continue;
    }
    EXPECT_THAT(got, HasSubstr(note)) << c.details;
    if (c.none) {
      EXPECT_THAT(got, StartsWith(note)) << c.details;
    }
    EXPECT_EQ(fields.count("grpc-status-details-bin"), 0u);
    if (c.message > 1000) {
      EXPECT_THAT(got, HasSubstr("the rest of the message and"));
      EXPECT_LT(got.size(), std::size_t{64 << 10});
    }
  }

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
  std::vector<SayRequest> reqs(kCalls);
  for (int i = 0; i < kCalls; ++i) reqs[i].set_name("n" + std::to_string(i));
  int done = 0;
  auto calls = SayAllAtOnce(reqs, std::chrono::seconds(20), &done);
  ASSERT_EQ(done, kCalls);
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_TRUE(calls[i]->status.ok()) << i << ": " << calls[i]->status.error_message();
    EXPECT_EQ(calls[i]->resp.data().fields().at("name").string_value(), "n" + std::to_string(i));
  }
}

TEST_F(GrpcHttp2Test, CallsHeldByTheAnswerBudgetStartOnceItsAnswersAreSent) {
  // Answers larger than the connection's answer budget, all asked at once:
  // the calls held back start as the earlier answers are sent, though the
  // client, waiting for them, sends nothing more.
  for (int round = 0; round < 5; ++round) {
    constexpr int kCalls = 24;
    std::vector<SayRequest> reqs(kCalls);
    for (auto& req : reqs) {
      req.set_operation_name("big");
      req.set_count(1500000);
    }
    int done = 0;
    auto calls = SayAllAtOnce(reqs, std::chrono::seconds(20), &done);
    ASSERT_EQ(done, kCalls) << "round " << round;
    for (int i = 0; i < kCalls; ++i) {
      ASSERT_TRUE(calls[i]->status.ok()) << i << ": " << calls[i]->status.error_message();
      EXPECT_EQ(calls[i]->resp.text().size(), 1500000u);
    }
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

// Streams that never end, passed-through (a watch whose client reads nothing)
// and plain HTTP stream routes (one with nothing to send): each holds a
// stream slot from its start, the kinds together on one connection at most
// its share, the server at most its slots; the slots come back when their
// clients go.
TEST_F(GrpcHttp2Test, StreamsOfBothKindsTakeTheirSlotsWithinOneShareOfTheConnection) {
  WatchRequest watch;
  watch.set_count(std::numeric_limits<int32_t>::max());
  const std::string body = Prefix(static_cast<uint32_t>(watch.ByteSizeLong())) + watch.SerializeAsString();
  // Opens batches of streams on a new connection that reads nothing, each
  // batch once the one before has its answers' heads ('g': a watch, 'h': an
  // HTTP stream route), and counts the refusals' messages ("" for the
  // streams still open): a gRPC status and its message, an HTTP status and
  // its body.
  auto open = [&](const std::string& port, const std::vector<std::string>& batches,
                  std::unique_ptr<RawClient>* out) {
    *out = std::make_unique<RawClient>(port);
    RawClient& c = **out;
    c.SetReading(false);
    std::vector<std::pair<int32_t, char>> ids;
    for (const std::string& batch : batches) {
      const std::size_t from = ids.size();
      for (char kind : batch) {
        ids.emplace_back(kind == 'g' ? c.Open("/tessaro.httptest.Echo/Watch", body, body.size(), true)
                                     : c.OpenHttp("GET", "/quiet"),
                         kind);
      }
      c.PumpUntil(
          [&] {
            for (std::size_t i = from; i < ids.size(); ++i) {
              if (!c.streams[ids[i].first].fields.contains(":status")) return false;
            }
            return true;
          },
          std::chrono::seconds(10));
    }
    c.Settle(std::chrono::milliseconds(300));
    // A refusal's body may wait behind the watches' answers for the window
    // this client keeps shut: it is let in for them alone.
    auto held = [&] {
      for (const auto& [id, kind] : ids) {
        const RawClient::Stream& s = c.streams[id];
        if (kind == 'h' && !s.closed && s.fields.contains(":status") && s.fields.at(":status") != "200") return true;
      }
      return false;
    };
    if (held()) {
      c.SetReading(true);
      c.PumpUntil([&] { return !held(); }, std::chrono::seconds(10));
      c.SetReading(false);
    }
    std::map<std::string, int> got;
    for (const auto& [id, kind] : ids) {
      RawClient::Stream& s = c.streams[id];
      if (!s.closed) {
        ++got[""];
      } else if (kind == 'g') {
        ++got[s.fields["grpc-status"] + " " + s.fields["grpc-message"]];
      } else {
        ++got[s.fields[":status"] + " " + s.body];
      }
    }
    return got;
  };
  using ::testing::ElementsAre;
  using ::testing::Pair;
  const std::string share = "too many streams are open: a connection may hold 32 streaming calls";
  struct Case {
    std::string name;
    std::vector<std::string> batches;
    std::map<std::string, int> want;
  } cases[] = {
      {"watches", {std::string(40, 'g')}, {{"", 32}, {"8 " + share, 8}}},
      {"stream routes, then watches",
       {std::string(20, 'h'), std::string(20, 'g')},
       {{"", 32}, {"8 " + share, 8}}},
      {"watches, then stream routes",
       {std::string(20, 'g'), std::string(20, 'h')},
       {{"", 32}, {"503 503 Service Unavailable: " + share, 8}}},
  };
  for (const Case& c : cases) {
    std::unique_ptr<RawClient> a;
    EXPECT_EQ(open(port_, c.batches, &a), c.want) << c.name;
    // Another client's unary call passed through (compressed) is answered
    // beside them.
    grpc::ClientContext zctx;
    zctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    zctx.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    SayRequest req;
    req.set_name("beside");
    SayResponse resp;
    grpc::Status st = Echo::NewStub(Channel())->Say(&zctx, req, &resp);
    EXPECT_TRUE(st.ok()) << c.name << ": " << st.error_message();
  }

  // A server of 8 serving threads has 4 stream slots, a connection's share
  // of them is 1.
  auto listener = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  ServeOptions options;
  options.grpc = server_;
  options.grpc_channel = ProxiedCall::NewChannel(*server_);
  options.handler = Plain;
  options.max_connections = 8;
  Listener* small = listener->release();
  std::thread([options, small] { Serve(*small, options); }).detach();
  std::string host, port;
  SplitHostPort(small->address(), &host, &port);
  const std::string small_share = "too many streams are open: a connection may hold 1 streaming call";
  const std::string full = "too many streams are open: every stream slot of the server is taken";
  std::unique_ptr<RawClient> a[4], b;
  EXPECT_THAT(open(port, {"g", "h"}, &b), ElementsAre(Pair("", 1), Pair("503 503 Service Unavailable: " + small_share, 1)));
  EXPECT_THAT(open(port, {"h", "g"}, &b), ElementsAre(Pair("", 1), Pair("8 " + small_share, 1)));
  b.reset();
  // Each of four connections holds one slot (the refused ones' come back
  // at once, the one closed above when its connection is seen gone).
  std::map<std::string, int> got;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
    got.clear();
    for (int i = 0; i < 4; ++i) {
      for (auto& [text, n] : open(port, {i % 2 == 0 ? "g" : "h"}, &a[i])) got[text] += n;
    }
    if (got[""] == 4) break;
    for (auto& c : a) c.reset();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got[""], 4);
  EXPECT_THAT(open(port, {"g"}, &b), ElementsAre(Pair("8 " + full, 1)));
  EXPECT_THAT(open(port, {"h"}, &b), ElementsAre(Pair("503 503 Service Unavailable: " + full, 1)));
  // HTTP/1.1 stream routes take a slot of the same pool as they are
  // accepted.
  testing::Reply r = testing::Fetch(port, "GET", "/quiet");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "503 Service Unavailable: " + full);
  // Once a client is gone, its slot serves the next.
  a[0].reset();
  got.clear();
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10); std::chrono::steady_clock::now() < end;) {
    got = open(port, {"h"}, &b);
    if (got[""] == 1) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(got[""], 1);
}

TEST_F(GrpcHttp2Test, HeldStreamsWithADeadlineWaitWithoutAThreadAndEndThere) {
  // Stream routes with a deadline (3 s) and nothing to send, on a few
  // connections: their handlers return at once (the streams wait without a
  // thread), and each stream writes its end at its deadline all the same.
  constexpr int kConnections = 4, kStreams = 8;
  const int returned_before = quiet_returned.load();
  std::vector<std::unique_ptr<RawClient>> clients;
  std::vector<std::vector<int32_t>> ids(kConnections);
  const auto start = std::chrono::steady_clock::now();
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<RawClient>(port_));
    for (int i = 0; i < kStreams; ++i) ids[c].push_back(clients[c]->OpenHttp("GET", "/quiet?3000"));
  }
  auto pump_all_until = [&](const std::function<bool()>& done, std::chrono::seconds within) {
    for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
      for (auto& client : clients) client->PumpUntil([] { return false; }, std::chrono::milliseconds(5));
      if (done()) return true;
    }
    return false;
  };
  EXPECT_TRUE(pump_all_until([&] { return quiet_returned.load() - returned_before == kConnections * kStreams; },
                             std::chrono::seconds(5)));
  // (The handlers returned long before any deadline passed.)
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  auto all_ended = [&] {
    for (int c = 0; c < kConnections; ++c) {
      for (int32_t id : ids[c]) {
        if (!clients[c]->streams[id].closed) return false;
      }
    }
    return true;
  };
  EXPECT_TRUE(pump_all_until(all_ended, std::chrono::seconds(10)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  // An end that waited for anything but its deadline (a client's close)
  // never comes: a loaded machine is late by much less.
  EXPECT_LT(waited, std::chrono::seconds(8));
  for (int c = 0; c < kConnections; ++c) {
    for (int32_t id : ids[c]) {
      EXPECT_EQ(clients[c]->streams[id].fields[":status"], "200");
      EXPECT_EQ(clients[c]->streams[id].body, "ended\n");
      EXPECT_EQ(clients[c]->streams[id].error, 0u);
    }
  }
}

TEST_F(GrpcHttp2Test, CancelledCallIsSeenByTheMethod) {
  grpc::ClientContext ctx;
  SayRequest req;
  req.set_operation_name("wait");
  int before = seen_cancelled.load();
  // Cancelled once the method runs (a call cancelled before it came would
  // never reach it).
  std::thread canceller([&ctx, waiting = seen_waiting.load()] {
    for (int i = 0; i < 1500 && seen_waiting.load() == waiting; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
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

TEST_F(GrpcHttp2Test, LargeRequestsAtOnceAllArrive) {
  // Requests near the 4 MiB limit at once on one connection: each gets past
  // its stream's window in turn, and none waits for another for ever.
  constexpr int kCalls = 6;
  std::vector<SayRequest> reqs(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    reqs[i].set_operation_name("sleep");
    reqs[i].set_name(std::string((4 << 20) - 64, static_cast<char>('a' + i)));
  }
  int done = 0;
  auto calls = SayAllAtOnce(reqs, std::chrono::seconds(30), &done);
  ASSERT_EQ(done, kCalls);
  for (int i = 0; i < kCalls; ++i) EXPECT_TRUE(calls[i]->status.ok()) << i << ": " << calls[i]->status.error_message();
}

// One more Say call on the raw client's connection completes with OK.
void ExpectServesOn(RawClient& client) {
  SayRequest req;
  req.set_name("after");
  std::string msg = req.SerializeAsString();
  int32_t id = client.Open("/tessaro.httptest.Echo/Say", Prefix(msg.size()) + msg, msg.size() + 5, true);
  ASSERT_TRUE(client.PumpUntil([&] { return client.streams[id].closed; }, std::chrono::seconds(10)));
  EXPECT_EQ(client.streams[id].fields["grpc-status"], "0");
}

TEST_F(GrpcHttp2Test, UnfinishedRequestsHoldAtMostTheConnectionWindow) {
  // Rounds of 40 streams that each announce a 4 MiB message and send all but
  // its last byte. The client can send no more than the connection's window
  // (16 MiB) and one message lent past it while the server takes nothing,
  // and the one stream let past its own window gets its message's bytes
  // through; the window held by streams the client resets comes back, so
  // every round sends as much again.
  constexpr std::size_t kConnectionWindow = 16 << 20;
  constexpr uint32_t kLen = 4 << 20;
  const std::string say = "/tessaro.httptest.Echo/Say";
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  std::size_t before = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<int32_t> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(client.Open(say, Prefix(kLen), kLen + 4, false));
    // A slow machine returns the reset streams' window late: wait for a
    // message's worth to go out, then for whatever more would follow.
    client.PumpUntil([&] { return client.SentTotal() - before >= kLen; }, std::chrono::seconds(10));
    client.Settle(std::chrono::milliseconds(300));
    std::size_t sent = client.SentTotal() - before;
    EXPECT_LE(sent, kConnectionWindow + kLen + 5) << "round " << round;
    EXPECT_GE(sent, std::size_t{kLen}) << "round " << round;
    for (int32_t id : ids) client.Reset(id);
    before = client.SentTotal();
  }
  ExpectServesOn(client);
}

TEST_F(GrpcHttp2Test, AnswerToAClientThatDoesNotReadStaysBounded) {
  // A server stream of 300 messages of 64 KiB to a client that gives no
  // window back: gRPC is asked for messages only while about 1 MiB of them
  // wait here, so Watch stays blocked in its writes; once the client reads,
  // the stream completes.
  constexpr int kCount = 300;
  WatchRequest req;
  req.set_service_id(std::string(64 << 10, 'w'));
  req.set_count(kCount);
  std::string msg = req.SerializeAsString();
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  client.SetReading(false);
  int before = watch_written.load();
  int32_t id = client.Open("/tessaro.httptest.Echo/Watch", Prefix(msg.size()) + msg, msg.size() + 5, true);
  client.Settle(std::chrono::milliseconds(500));
  int written = watch_written.load() - before;
  EXPECT_GT(written, 0);
  EXPECT_LT(written, 40);  // 2.5 MiB
  client.SetReading(true);
  ASSERT_TRUE(client.PumpUntil([&] { return client.streams[id].closed; }, std::chrono::seconds(20)));
  EXPECT_EQ(client.streams[id].fields["grpc-status"], "0");
  EXPECT_EQ(watch_written.load() - before, kCount);
  EXPECT_GT(client.streams[id].received, std::size_t{kCount} * (64 << 10));
}

// A server of the unary table alone with a short body time-out; its
// address ("" when it could not listen).
std::string ServeWithShortBodyTimeout(const std::shared_ptr<GrpcUnaryTable>& table,
                                      std::chrono::milliseconds body_timeout) {
  auto listener = Listener::Listen("127.0.0.1:0");
  if (!listener.ok()) return "";
  Listener* l = listener->release();
  ServeOptions options;
  options.grpc_unary = table;
  options.body_timeout = body_timeout;
  std::thread([options, l] { Serve(*l, options); }).detach();
  return l->address();
}

TEST_F(GrpcHttp2Test, UnfinishedInlineRequestTimesOut) {
  // A request that would run on the connection's thread must come whole
  // within the body time-out, as an HTTP/1.1 body must; the connection
  // serves on.
  const std::string address = ServeWithShortBodyTimeout(*table_, std::chrono::milliseconds(200));
  ASSERT_FALSE(address.empty());
  std::string host, port;
  SplitHostPort(address, &host, &port);
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  const std::string say = "/tessaro.httptest.Echo/Say";
  int32_t stuck = client.Open(say, Prefix(100) + "abc", 8, false);
  ASSERT_TRUE(client.PumpUntil([&] { return client.streams[stuck].closed; }, std::chrono::seconds(10)));
  EXPECT_EQ(client.streams[stuck].fields["grpc-status"], "4");
  EXPECT_THAT(client.streams[stuck].fields["grpc-message"], HasSubstr("did not come whole within 200 ms"));
  ExpectServesOn(client);
}

TEST_F(GrpcHttp2Test, LargeMessagesWaitingForTheirWindowDoNotTimeOut) {
  // 20 messages of 2 MB at once on one channel, of calls that take 2 s:
  // the connection holds its window and one message lent past it, so half
  // the streams wait with their windows shut for seconds, past the 1 s
  // body time-out. That wait is the server's, not the client's: every call
  // succeeds.
  const std::string address = ServeWithShortBodyTimeout(*table_, std::chrono::seconds(1));
  ASSERT_FALSE(address.empty());
  auto channel = grpc::CreateChannel(address, grpc::InsecureChannelCredentials());
  std::vector<SayRequest> reqs(20);
  for (SayRequest& req : reqs) {
    req.set_operation_name("sleep");
    req.set_count(2000);
    req.set_name(std::string(2'000'000, 'u'));
  }
  int done = 0;
  auto calls = SayAllAtOnce(reqs, std::chrono::seconds(60), &done, channel);
  EXPECT_EQ(done, 20);
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_TRUE(calls[i]->status.ok()) << i << ": " << calls[i]->status.error_message();
  }
}

// The resident memory of this process, in bytes.
// The windows gRPC's own client announces.
constexpr int32_t kGrpcClientWindow = 4 << 20;

// A Say request deflated (gRPC's "deflate": the zlib format), with its
// prefix: a unary call the transport passes through to the gRPC server.
std::string DeflatedSay(const std::string& op, int count) {
  SayRequest req;
  req.set_operation_name(op);
  req.set_count(count);
  const std::string plain = req.SerializeAsString();
  uLongf size = compressBound(plain.size());
  std::string out(size, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(plain.data()), plain.size(),
            Z_BEST_SPEED);
  out.resize(size);
  std::string prefix = Prefix(static_cast<uint32_t>(out.size()));
  prefix[0] = 1;
  return prefix + out;
}

std::size_t Rss() {
  FILE* f = fopen("/proc/self/status", "r");
  if (f == nullptr) return 0;
  char line[256];
  std::size_t kb = 0;
  while (fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmRSS: %zu kB", &kb) == 1) break;
  }
  fclose(f);
  return kb << 10;
}

TEST_F(GrpcHttp2Test, UnreadAnswersOfManyCallsStayBounded) {
  // 100 calls with answers of 1.1 MB each from a client that gives no window
  // back: the connection runs the next call only while less than its answer
  // budget waits unsent, so it holds a couple of answers, not 100; once the
  // client reads, every call is answered.
  constexpr int kCalls = 100;
  constexpr int kAnswer = 1100000;
  SayRequest req;
  req.set_operation_name("big");
  req.set_count(kAnswer);
  std::string msg = req.SerializeAsString();
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  client.SetReading(false);
  const std::size_t before = Rss();
  std::vector<int32_t> ids;
  for (int i = 0; i < kCalls; ++i) {
    ids.push_back(client.Open("/tessaro.httptest.Echo/Say", Prefix(msg.size()) + msg, msg.size() + 5, true));
  }
  client.Settle(std::chrono::milliseconds(500));
  const std::size_t now = Rss();
  const std::size_t grown = now - std::min(before, now);
  EXPECT_LT(grown, std::size_t{40} << 20) << "the server held " << (grown >> 20) << " MiB for unread answers";
  client.SetReading(true);
  ASSERT_TRUE(client.PumpUntil(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return client.streams[id].closed; }); },
      std::chrono::seconds(60)));
  for (int32_t id : ids) {
    EXPECT_EQ(client.streams[id].fields["grpc-status"], "0") << id;
    EXPECT_GT(client.streams[id].received, std::size_t{kAnswer}) << id;
  }
}

TEST_F(GrpcHttp2Test, RequestsWithoutAWholeMessageAreRefused) {
  // A call never runs on a message its client did not send whole, whether
  // it would run here or pass through to the gRPC server.
  SayRequest req;
  req.set_name("n");
  const std::string msg = req.SerializeAsString();
  struct Case {
    std::string path, body, message;
  } cases[] = {
      {"/tessaro.httptest.Echo/Say", "", "the request carried no message"},
      {"/tessaro.httptest.Echo/Say", Prefix(10).substr(0, 3), "the request ended inside a message, after 3 bytes of it"},
      {"/tessaro.httptest.Echo/Say", Prefix(10) + "abc", "the request ended inside a message, after 8 bytes of it"},
      {"/tessaro.httptest.Echo/Watch", Prefix(10) + "abc", "the request ended inside a message, after 8 bytes of it"},
      {"/tessaro.httptest.Echo/Say", Prefix(msg.size()) + msg + Prefix(10), "the request ended inside a message, after 5 bytes of it"},
  };
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  for (const Case& c : cases) {
    int32_t id = client.Open(c.path, c.body, c.body.size(), true);
    ASSERT_TRUE(client.PumpUntil([&] { return client.streams[id].closed; }, std::chrono::seconds(10))) << c.message;
    EXPECT_EQ(client.streams[id].fields["grpc-status"], "13") << c.message;
    EXPECT_EQ(client.streams[id].fields["grpc-message"], c.message);
  }
  ExpectServesOn(client);
}

// A Say request as one gRPC message with its prefix.
std::string SayMessage(const std::string& op, const std::string& name, int count = 0) {
  SayRequest req;
  req.set_operation_name(op);
  req.set_name(name);
  req.set_count(count);
  std::string msg = req.SerializeAsString();
  return Prefix(msg.size()) + msg;
}

int32_t OpenSay(RawClient& client, const std::string& op, const std::string& name,
                const std::vector<std::pair<std::string, std::string>>& extra = {}) {
  std::string body = SayMessage(op, name);
  return client.Open("/tessaro.httptest.Echo/Say", body, body.size(), true, extra);
}

// The text a Say answer carries (SayResponse.text), or "" for none.
std::string SaidText(const RawClient::Stream& s) {
  SayResponse resp;
  if (s.body.size() < 5 || !resp.ParseFromString(s.body.substr(5))) return "";
  return resp.text();
}

TEST_F(GrpcHttp2Test, HeldRequestBodiesStayWithinTheConnectionsWindow) {
  // A client that reads nothing keeps one answer unsent, so no further call
  // starts, and sends 30 bodies of 16 MiB on further streams: the
  // connection takes its 16 MiB window of them and one body lent past it,
  // not all of them, and holds less than its stated bound (the window and
  // one body of up to 64 MiB). Once the client reads, every request is
  // answered.
  constexpr std::size_t kBody = 16 << 20;
  constexpr std::size_t kTaken = (16 << 20) + kBody;  // the window and this loan
  constexpr std::size_t kBound = (16 << 20) + (64 << 20);
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  client.SetReading(false);
  const std::size_t before = Rss();
  const std::string big = SayMessage("big", "", 2000000);
  int32_t stuck = client.Open("/tessaro.httptest.Echo/Say", big, big.size(), true);
  ASSERT_TRUE(client.PumpUntil([&] { return client.streams[stuck].received > 0; }, std::chrono::seconds(10)));
  const std::size_t sent_before = client.SentTotal();
  std::vector<int32_t> ids;
  for (int i = 0; i < 30; ++i) {
    ids.push_back(client.OpenWith(
        {{":method", "POST"}, {":scheme", "http"}, {":authority", "localhost"}, {":path", "/hello"}}, "", kBody,
        true));
  }
  client.Settle(std::chrono::milliseconds(500));
  const std::size_t taken = client.SentTotal() - sent_before;
  const std::size_t now = Rss();
  const std::size_t grown = now - std::min(before, now);
  EXPECT_LE(taken, kTaken + (1 << 20)) << "the server took " << (taken >> 20) << " MiB";
  EXPECT_LT(grown, kBound) << "the server held " << (grown >> 20) << " MiB of bodies";
  client.SetReading(true);
  ASSERT_TRUE(client.PumpUntil(
      [&] {
        return client.streams[stuck].closed &&
               std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return client.streams[id].closed; });
      },
      std::chrono::seconds(60)));
  for (int32_t id : ids) EXPECT_EQ(client.streams[id].fields[":status"], "200") << id;
  EXPECT_EQ(client.streams[stuck].fields["grpc-status"], "0");
}

TEST_F(GrpcHttp2Test, SmallAnswersDoNotTalkTheAnswerBudgetDown) {
  // 10 connections take 20 small answers, then stop reading (their windows
  // left as they are) and ask for 100 answers of 1.1 MB each: however small
  // the answers before, a client that does not take what it is sent gets
  // two calls started, so by the server's own count each connection holds
  // their answers (its budget being spent), not 16 or 100 of them.
  constexpr int kConnections = 10;
  constexpr int kAnswer = 1100000;
  constexpr std::size_t kFigure = kAnswerBudget + 2 * std::size_t{kAnswer + 64};
  const std::string big = SayMessage("big", "", kAnswer);
  std::vector<std::unique_ptr<RawClient>> clients;
  for (int c = 0; c < kConnections; ++c) {
    clients.push_back(std::make_unique<RawClient>(port_));
    RawClient& client = *clients.back();
    ASSERT_TRUE(client.connected());
    for (int i = 0; i < 20; ++i) ExpectServesOn(client);
    client.SetReading(false);
  }
  const int bigs_before = bigs.load();
  const std::size_t held_before = (*held_)->bytes();
  std::vector<std::vector<int32_t>> ids(kConnections);
  for (int c = 0; c < kConnections; ++c) {
    for (int i = 0; i < 100; ++i) {
      ids[c].push_back(clients[c]->Open("/tessaro.httptest.Echo/Say", big, big.size(), true));
    }
    clients[c]->Pump();
  }
  for (auto& client : clients) client->Settle(std::chrono::milliseconds(300));
  EXPECT_LE(bigs.load() - bigs_before, kConnections * 2);
  const std::size_t held = (*held_)->bytes() - std::min(held_before, (*held_)->bytes());
  EXPECT_GT(held, kConnections * std::size_t{kAnswer});
  EXPECT_LE(held, kConnections * kFigure) << "the server holds " << (held >> 20) << " MiB of answers";
  // Once they read, the calls held back start and every one is answered.
  for (int c = 0; c < 2; ++c) {
    clients[c]->SetReading(true);
    ASSERT_TRUE(clients[c]->PumpUntil(
        [&] {
          return std::all_of(ids[c].begin(), ids[c].end(), [&](int32_t id) { return clients[c]->streams[id].closed; });
        },
        std::chrono::seconds(60)));
    for (int32_t id : ids[c]) EXPECT_EQ(clients[c]->streams[id].fields["grpc-status"], "0") << id;
  }
}

TEST_F(GrpcHttp2Test, UnreadAnswersOfEveryKindStayWithinTheBudgets) {
  // Connections that read nothing (their windows at the protocol's 64 KiB)
  // ask for many large answers of one kind each: calls run here, stream
  // routes, unary calls and streams passed through to the gRPC server. By
  // the server's own count each holds at most its answer budget, the
  // answers of the two calls that may run past it and one part of each
  // stream it holds open; once they read, every answer comes whole.
  constexpr int kConnections = 4;
  constexpr int kRequests = 12;
  constexpr std::size_t kAnswer = 300000;
  constexpr std::size_t kPart = 64 << 10;
  WatchRequest watch;
  watch.set_service_id(std::string(kPart, 'w'));
  watch.set_count(40);
  const std::string watch_msg = Prefix(watch.ByteSizeLong()) + watch.SerializeAsString();
  const std::string big = SayMessage("big", "", kAnswer);
  const std::string deflated = DeflatedSay("big", kAnswer);
  struct Kind {
    std::string name;
    std::function<int32_t(RawClient&)> open;
    // The figure per connection, and the bytes of each answer whole.
    std::size_t figure;
    std::size_t answer;
  };
  const Kind kinds[] = {
      {"calls run here", [&](RawClient& c) { return c.Open("/tessaro.httptest.Echo/Say", big, big.size(), true); },
       kAnswerBudget + 2 * (kAnswer + 64), kAnswer},
      {"stream routes", [](RawClient& c) { return c.OpenHttp("GET", "/pour?40"); }, kAnswerBudget + kRequests * kPart,
       40 * kPart},
      {"unary calls passed through",
       [&](RawClient& c) {
         return c.Open("/tessaro.httptest.Echo/Say", deflated, deflated.size(), true, {{"grpc-encoding", "deflate"}});
       },
       kAnswerBudget + 2 * (kAnswer + 64), kAnswer},
      {"streams passed through",
       [&](RawClient& c) { return c.Open("/tessaro.httptest.Echo/Watch", watch_msg, watch_msg.size(), true); },
       kAnswerBudget + kRequests * (kPart + 64), 40 * kPart},
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // What the earlier tests' connections still hold leaves as they close.
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         (*held_)->bytes() > 0 && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const std::size_t held_before = (*held_)->bytes();
    std::vector<std::unique_ptr<RawClient>> clients;
    std::vector<std::vector<int32_t>> ids(kConnections);
    for (int c = 0; c < kConnections; ++c) {
      clients.push_back(std::make_unique<RawClient>(port_));
      ASSERT_TRUE(clients.back()->connected());
      clients.back()->SetReading(false);
      for (int i = 0; i < kRequests; ++i) ids[c].push_back(kind.open(*clients.back()));
      clients.back()->Pump();
    }
    // Sampled for half a second once the answers are made; a loaded
    // machine may take a while to make them.
    std::size_t held = 0;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (int i = 0; i < 10 || (held <= kAnswerBudget && std::chrono::steady_clock::now() < give_up); ++i) {
      for (auto& client : clients) client->Settle(std::chrono::milliseconds(50));
      held = std::max(held, (*held_)->bytes() - std::min(held_before, (*held_)->bytes()));
    }
    EXPECT_GT(held, kAnswerBudget);
    EXPECT_LE(held, kConnections * kind.figure) << "the server holds " << (held >> 10) << " KiB";
    for (int c = 0; c < kConnections; ++c) {
      RawClient& client = *clients[c];
      client.SetReading(true);
      ASSERT_TRUE(client.PumpUntil(
          [&] {
            return std::all_of(ids[c].begin(), ids[c].end(), [&](int32_t id) { return client.streams[id].closed; });
          },
          std::chrono::seconds(60)));
      for (int32_t id : ids[c]) {
        const RawClient::Stream& s = client.streams[id];
        EXPECT_TRUE(s.fields.count("grpc-status") ? s.fields.at("grpc-status") == "0" : s.fields.at(":status") == "200")
            << id;
        EXPECT_GE(s.received, kind.answer) << id;
      }
    }
  }
}

TEST_F(GrpcHttp2Test, QuickCallsPassSlowOnesOnOneConnection) {
  // On one connection a call that holds, then a quick one: the quick one is
  // answered while the first still holds, whatever their kinds; the held one
  // answers once released, and the connection serves on.
  WatchRequest watch;
  watch.set_service_id("w");
  watch.set_count(2);
  const std::string watch_msg = Prefix(watch.ByteSizeLong()) + watch.SerializeAsString();
  struct Kind {
    std::string name;
    std::function<int32_t(RawClient&, const std::string&)> open;
  };
  const Kind slow[] = {
      {"gRPC", [](RawClient& c, const std::string& n) { return OpenSay(c, "hold", n); }},
      {"HTTP", [](RawClient& c, const std::string& n) { return c.OpenHttp("GET", "/hold?" + n); }},
      {"stream route", [](RawClient& c, const std::string&) { return c.OpenHttp("GET", "/ticks"); }},
  };
  const Kind quick[] = {
      {"gRPC", [](RawClient& c, const std::string&) { return OpenSay(c, "", "quick"); }},
      {"HTTP", [](RawClient& c, const std::string&) { return c.OpenHttp("GET", "/hello"); }},
      {"passed-through stream",
       [&](RawClient& c, const std::string&) {
         return c.Open("/tessaro.httptest.Echo/Watch", watch_msg, watch_msg.size(), true);
       }},
  };
  int round = 0;
  for (const Kind& s : slow) {
    for (const Kind& q : quick) {
      const std::string what = s.name + " then " + q.name;
      const std::string name = "pass" + std::to_string(round++);
      RawClient client(port_);
      ASSERT_TRUE(client.connected());
      const int ended_before = ticks_ended.load();
      int32_t held = s.open(client, name);
      ASSERT_TRUE(client.PumpUntil([&] { return holds.Holding() > 0 || client.streams[held].received > 0; },
                                   std::chrono::seconds(10)))
          << what;
      int32_t fast = q.open(client, name);
      ASSERT_TRUE(client.PumpUntil([&] { return client.streams[fast].closed; }, std::chrono::seconds(10))) << what;
      EXPECT_FALSE(client.streams[held].closed) << what;
      EXPECT_TRUE(client.streams[fast].fields[":status"] == "200") << what;
      if (s.name == "stream route") {
        client.Reset(held);
        ASSERT_TRUE(client.PumpUntil([&] { return ticks_ended.load() > ended_before; }, std::chrono::seconds(10)))
            << what;
      } else {
        holds.Release(name);
        ASSERT_TRUE(client.PumpUntil([&] { return client.streams[held].closed; }, std::chrono::seconds(10))) << what;
        EXPECT_EQ(client.streams[held].fields[":status"], "200") << what;
      }
      ExpectServesOn(client);
    }
  }
}

TEST_F(GrpcHttp2Test, HundredCallsSideBySideAndResetsCancelOnlyTheirOwn) {
  // Once its first answers are known to be small, a connection whose client
  // takes them and whose windows would take 16 of them (announced as gRPC's
  // own client does) runs its share of 16 calls at once (each counts for a
  // 16th of the answer budget at least): of 100 held calls the first 16
  // hold together and the others wait their turn. Resetting every other call
  // cancels exactly the 8 of them that ran (the others never run), and every
  // call left answers its own name.
  RawClient client(port_, kGrpcClientWindow);
  ASSERT_TRUE(client.connected());
  for (int i = 0; i < 8; ++i) ExpectServesOn(client);
  const int cancelled_before = holds.Cancelled();
  std::vector<int32_t> ids;
  for (int i = 0; i < 100; ++i) ids.push_back(OpenSay(client, "hold", "side" + std::to_string(i)));
  ASSERT_TRUE(client.PumpUntil([] { return holds.Holding() == 16; }, std::chrono::seconds(10)))
      << holds.Holding() << " held at once";
  client.PumpUntil([] { return false; }, std::chrono::milliseconds(200));
  EXPECT_EQ(holds.Holding(), 16);
  for (std::size_t i = 1; i < ids.size(); i += 2) client.Reset(ids[i]);
  ASSERT_TRUE(client.PumpUntil([&] { return holds.Cancelled() - cancelled_before == 8; }, std::chrono::seconds(10)))
      << holds.Cancelled() - cancelled_before << " cancelled";
  for (std::size_t i = 0; i < ids.size(); i += 2) holds.Release("side" + std::to_string(i));
  ASSERT_TRUE(client.PumpUntil(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return client.streams[id].closed; }); },
      std::chrono::seconds(10)));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const RawClient::Stream& s = client.streams[ids[i]];
    if (i % 2 == 0) {
      EXPECT_EQ(s.fields.count("grpc-status") ? s.fields.at("grpc-status") : "", "0") << i;
      EXPECT_EQ(SaidText(s), "side" + std::to_string(i));
    } else {
      EXPECT_EQ(s.received, 0u) << i;
    }
  }
  EXPECT_EQ(holds.Cancelled() - cancelled_before, 8);
  ExpectServesOn(client);
}

TEST_F(GrpcHttp2Test, QueuedCallsAreAnsweredAtTheirDeadline) {
  // A new connection runs two calls at once until its answers are known:
  // calls with a 1 s deadline, gRPC and plain HTTP (Grpc-Timeout), wait
  // behind two held ones and are answered at their deadline by the
  // connection, without running and while the two still hold (a wait for a
  // runner took as long as the slow calls did): DEADLINE_EXCEEDED, and what
  // ServeOptions::expired says.
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  int32_t a = OpenSay(client, "hold", "queued-a");
  int32_t b = OpenSay(client, "hold", "queued-b");
  ASSERT_TRUE(client.PumpUntil([] { return holds.Holding() >= 2; }, std::chrono::seconds(10)));
  const int marks_before = marks.load();
  const auto start = std::chrono::steady_clock::now();
  std::vector<int32_t> late, late_http;
  for (int i = 0; i < 20; ++i) {
    late.push_back(OpenSay(client, "mark", "late", {{"grpc-timeout", "1S"}}));
    late_http.push_back(client.OpenWith({{":method", i % 2 == 0 ? "GET" : "POST"},
                                         {":scheme", "http"},
                                         {":authority", "localhost"},
                                         {":path", "/hold?late" + std::to_string(i)},
                                         {"grpc-timeout", "1S"}},
                                        "", 0, true));
  }
  auto all_closed = [&] {
    for (const auto* ids : {&late, &late_http}) {
      for (int32_t id : *ids) {
        if (!client.streams[id].closed) return false;
      }
    }
    return true;
  };
  // The holds let go by themselves after 10 s: a lock-out shows as that.
  EXPECT_TRUE(client.PumpUntil(all_closed, std::chrono::seconds(8)));
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(holds.Holding(), 2);
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  EXPECT_LT(waited, std::chrono::seconds(6));
  for (int32_t id : late) {
    EXPECT_EQ(client.streams[id].fields["grpc-status"], "4") << id;
    EXPECT_EQ(client.streams[id].fields["grpc-message"], "Deadline Exceeded") << id;
  }
  for (int32_t id : late_http) {
    EXPECT_EQ(client.streams[id].fields[":status"], "504") << id;
    EXPECT_EQ(client.streams[id].body, "late /hold") << id;
  }
  holds.Release("queued-a");
  holds.Release("queued-b");
  ASSERT_TRUE(client.PumpUntil([&] { return client.streams[a].closed && client.streams[b].closed; },
                               std::chrono::seconds(10)));
  EXPECT_EQ(client.streams[a].fields["grpc-status"], "0");
  EXPECT_EQ(marks.load(), marks_before);
  ExpectServesOn(client);
}

TEST_F(GrpcHttp2Test, CallsWaitingForAServingThreadAreAnsweredAtTheirDeadline) {
  // Every serving thread of a server of three is held by a long request;
  // calls with a 1 s deadline come meanwhile, over every way in: HTTP/1.1
  // (with and without a body, on a new connection and on a kept one), plain
  // HTTP and gRPC over HTTP/2 (a new connection, and one that was served
  // before the threads were taken), and an h2c upgrade. Each is answered at
  // its deadline (not once a thread frees up: the holds let go after 10 s
  // by themselves), as late and without running: 504 from `expired`, or
  // DEADLINE_EXCEEDED.
  ServeOptions options = Options();
  options.max_connections = 3;
  const std::string port = ServeOn(options);
  auto open_h2_owner = std::make_unique<RawClient>(port);
  ASSERT_TRUE(open_h2_owner->connected());
  ExpectServesOn(*open_h2_owner);
  // What the client still owes (its SETTINGS acknowledgement) goes now: an
  // idle connection that frames wake once the threads are taken says
  // goodbye, as it should, and the call below would be refused.
  open_h2_owner->Settle(std::chrono::milliseconds(50));
  const int kept = testing::Connect(port);
  ASSERT_GE(kept, 0);
  const std::string hello = "GET /hello HTTP/1.1\r\nHost: localhost\r\n\r\n";
  std::string got;
  ASSERT_TRUE(testing::SendAll(kept, hello));
  ASSERT_TRUE(testing::ReadUntil(kept, &got, "hello"));

  // Two threads are held by HTTP/1.1 requests, the third by a call of the
  // open HTTP/2 connection (so that it is not idle: an idle one woken under
  // pressure says goodbye, and its client asks again elsewhere).
  static int round = 0;
  const std::string name = "busy" + std::to_string(round++) + "-";
  const int holding_before = holds.Holding();
  std::vector<std::thread> busy;
  for (int i = 0; i < 2; ++i) {
    busy.emplace_back([port, i, name] { testing::Fetch(port, "GET", "/hold?" + name + std::to_string(i)); });
  }
  int32_t held_call = OpenSay(*open_h2_owner, "hold", name + "2");
  auto let_go = [&] {
    for (int i = 0; i < 3; ++i) holds.Release(name + std::to_string(i));
    for (auto& t : busy) t.join();
    busy.clear();
  };
  auto third_holds = [&] {
    return open_h2_owner->PumpUntil([&] { return holds.Holding() == holding_before + 3; }, std::chrono::seconds(10));
  };
  // Said goodbye to all the same (frames of the client's woke it idle while
  // the threads were being taken): the call was refused, and is made again
  // on a new connection, as a client would.
  if (!third_holds() && open_h2_owner->goaway()) {
    open_h2_owner = std::make_unique<RawClient>(port);
    held_call = OpenSay(*open_h2_owner, "hold", name + "2");
  }
  RawClient& open_h2 = *open_h2_owner;
  if (holds.Holding() != holding_before + 3 && !third_holds()) {
    let_go();
    FAIL() << "the long requests did not all start: " << holds.Holding() - holding_before;
  }
  const int marks_before = marks.load();

  struct Case {
    std::string name;
    std::function<std::string()> ask;  // what came back, in short
    std::string want;
  };
  const std::vector<std::pair<std::string, std::string>> timeout = {{"Grpc-Timeout", "1S"}};
  const std::vector<Case> cases = {
      {"HTTP/1.1 GET",
       [&] {
         auto r = testing::Fetch(port, "GET", "/hold?late-get", "", timeout);
         return std::to_string(r.status) + " " + r.body;
       },
       "504 late /hold"},
      {"HTTP/1.1 POST with a body",
       [&] {
         auto r = testing::Fetch(port, "POST", "/hold?late-post", std::string(100000, 'b'), timeout);
         return std::to_string(r.status) + " " + r.body;
       },
       "504 late /hold"},
      {"HTTP/1.1 on a kept connection",
       [&] {
         std::string seen;
         testing::SendAll(kept, "GET /hold?late-kept HTTP/1.1\r\nHost: localhost\r\nGrpc-Timeout: 1S\r\n\r\n");
         testing::ReadUntil(kept, &seen, "late /hold");
         return seen.substr(0, 12) + (seen.find("late /hold") != std::string::npos ? " late /hold" : "");
       },
       "HTTP/1.1 504 late /hold"},
      {"HTTP/2 plain",
       [&] {
         auto r = testing::FetchVia(testing::Via::kHttp2, port, "GET", "/hold?late-h2", "", timeout);
         return std::to_string(r.status) + " " + r.body;
       },
       "504 late /hold"},
      {"h2c upgrade",
       [&] {
         auto r = testing::FetchVia(testing::Via::kH2c, port, "GET", "/hold?late-h2c", "", timeout);
         return std::to_string(r.status) + " " + r.body;
       },
       "504 late /hold"},
      {"gRPC on a new connection",
       [&] {
         RawClient c(port);
         int32_t id = OpenSay(c, "mark", "late", {{"grpc-timeout", "1S"}});
         c.PumpUntil([&] { return c.streams[id].closed; }, std::chrono::seconds(10));
         return c.streams[id].fields["grpc-status"] + " " + c.streams[id].fields["grpc-message"];
       },
       "4 Deadline Exceeded"},
      {"gRPC on an open connection",
       [&] {
         int32_t id = OpenSay(open_h2, "mark", "late", {{"grpc-timeout", "1S"}});
         open_h2.PumpUntil([&] { return open_h2.streams[id].closed; }, std::chrono::seconds(10));
         return open_h2.streams[id].fields["grpc-status"] + " " + open_h2.streams[id].fields["grpc-message"];
       },
       "4 Deadline Exceeded"},
  };
  std::vector<std::string> answers(cases.size());
  std::vector<std::chrono::steady_clock::duration> took(cases.size());
  std::vector<std::thread> askers;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    askers.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      answers[i] = cases[i].ask();
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& t : askers) t.join();
  const int holding = holds.Holding();
  let_go();
  close(kept);
  EXPECT_TRUE(open_h2.PumpUntil([&] { return open_h2.streams[held_call].closed; }, std::chrono::seconds(10)));
  EXPECT_EQ(holding, holding_before + 3) << "a thread freed up before the answers came, or a late request ran";
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(answers[i], cases[i].want) << cases[i].name;
    // At the deadline, not before; the ceiling only tells a wait for a
    // thread (the holds' 10 s) from a loaded machine.
    EXPECT_GE(took[i], std::chrono::milliseconds(900)) << cases[i].name;
    EXPECT_LT(took[i], std::chrono::seconds(6)) << cases[i].name;
  }
  EXPECT_EQ(marks.load(), marks_before) << "a late call ran";
  ExpectServesOn(open_h2);
}

TEST_F(GrpcHttp2Test, LargeBodiesPastTheRunBudgetWaitUnread) {
  // A run budget of 1 MiB: of six requests with 400 KiB bodies that hold
  // once read (as calls waiting for the in-memory store's lock do), two run
  // and the others wait (unread, or read whole when the body came after its
  // header and was gathered; over HTTP/2 unstarted, their window holding
  // the rest); requests with small bodies (or none) pass them at once, and
  // one with a deadline is answered at it without running. As the two
  // finish, the others come in one after another, never more than the
  // budget at once, and all are served.
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Way {
    std::string_view name;
    // Posts `body` to `target`; gives the answer as "status body".
    std::function<std::string(const std::string& port, const std::string& target, const std::string& body,
                              const Headers& headers)>
        post;
  };
  const Way ways[] = {
      {"whole at once",
       [](const std::string& port, const std::string& target, const std::string& body, const Headers& headers) {
         testing::Reply r = testing::Fetch(port, "POST", target, body, headers);
         return std::to_string(r.status) + " " + r.body;
       }},
      {"the body 100 ms after its header",
       [](const std::string& port, const std::string& target, const std::string& body, const Headers& headers) {
         const int fd = testing::Connect(port);
         if (fd < 0) return std::string("no connection");
         std::string head = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n" +
                            "Content-Length: " + std::to_string(body.size()) + "\r\n";
         for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
         testing::SendAll(fd, head + "\r\n");
         std::this_thread::sleep_for(std::chrono::milliseconds(100));
         testing::SendAll(fd, body);
         bool reset = false;
         const std::string got = testing::ReadToEnd(fd, std::chrono::seconds(20), &reset);
         close(fd);
         const std::size_t end = got.find("\r\n\r\n");
         if (got.size() < 12 || end == std::string::npos) return "no answer: " + got;
         return got.substr(9, 3) + " " + got.substr(end + 4);
       }},
      {"over HTTP/2",
       [](const std::string& port, const std::string& target, const std::string& body, const Headers& headers) {
         testing::Reply r = testing::FetchVia(testing::Via::kHttp2, port, "POST", target, body, headers);
         return std::to_string(r.status) + " " + r.body;
       }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    ServeOptions options = Options();
    options.run_budget = 1 << 20;
    const std::string port = ServeOn(options);
    static int round = 0;
    const std::string name = "budget" + std::to_string(round++) + "-";
    const std::string body(400 << 10, 'b');
    const int holding_before = holds.Holding();
    constexpr int kLarge = 6;
    std::vector<std::string> answers(kLarge);
    std::vector<std::thread> large;
    for (int i = 0; i < kLarge; ++i) {
      large.emplace_back([&, i] { answers[i] = way.post(port, "/hold?" + name + std::to_string(i), body, {}); });
    }
    auto let_go = [&] {
      for (int i = 0; i < kLarge; ++i) holds.Release(name + std::to_string(i));
      for (auto& t : large) t.join();
      large.clear();
    };
    for (int i = 0; i < 1000 && holds.Holding() < holding_before + 2; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(holds.Holding(), holding_before + 2) << "the requests running past the budget";

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(testing::Fetch(port, "GET", "/hello").status, 200);
    EXPECT_EQ(testing::Fetch(port, "POST", "/hello", std::string(kSmallBodyBytes, 's')).status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3)) << "small requests waited";
    const auto late_start = std::chrono::steady_clock::now();
    const std::string late = way.post(port, "/hold?" + name + "late", body, {{"Grpc-Timeout", "1S"}});
    const auto late_took = std::chrono::steady_clock::now() - late_start;
    EXPECT_EQ(late, "504 late /hold");
    EXPECT_GE(late_took, std::chrono::milliseconds(900));
    EXPECT_LT(late_took, std::chrono::seconds(6));

    // Released one at a time: each frees room for one more.
    int most = 0;
    for (int i = 0; i < kLarge; ++i) {
      holds.Release(name + std::to_string(i));
      for (int j = 0; j < 50; ++j) {
        most = std::max(most, holds.Holding() - holding_before);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    let_go();
    EXPECT_LE(most, 2);
    for (int i = 0; i < kLarge; ++i) EXPECT_EQ(answers[i], "200 " + name + std::to_string(i)) << i;
  }
}

TEST_F(GrpcHttp2Test, RunRoomGivenToACallAnsweredAtItsDeadlineGoesBack) {
  // Two 400 KiB bodies hold a run budget of 1 MiB; a gRPC call of another
  // 400 KiB waits for room on a connection that stays open, and is answered
  // at its deadline. The room it asked for, given once the two finish, goes
  // back: two large requests still run side by side after it.
  ServeOptions options = Options();
  options.run_budget = 1 << 20;
  const std::string port = ServeOn(options);
  static int round = 0;
  const std::string name = "gone-room" + std::to_string(round++) + "-";
  const std::string body(400 << 10, 'b');
  const int holding_before = holds.Holding();
  std::vector<std::thread> large;
  auto hold = [&](const std::string& which) {
    large.emplace_back([&, which] { testing::Fetch(port, "POST", "/hold?" + name + which, body); });
  };
  auto let_go = [&](std::initializer_list<const char*> which) {
    for (const char* w : which) holds.Release(name + w);
    for (auto& t : large) t.join();
    large.clear();
  };
  auto holding = [&](int n) {
    for (int i = 0; i < 1000 && holds.Holding() < holding_before + n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return holds.Holding() - holding_before;
  };
  hold("a");
  hold("b");
  if (holding(2) != 2) {
    let_go({"a", "b"});
    FAIL() << "the first two did not start";
  }

  RawClient client(port);
  ASSERT_TRUE(client.connected());
  const std::string late = SayMessage("mark", std::string(400 << 10, 'n'));
  const int32_t id = client.Open("/tessaro.httptest.Echo/Say", late, late.size(), true, {{"grpc-timeout", "1S"}});
  EXPECT_TRUE(client.PumpUntil([&] { return client.streams[id].closed; }, std::chrono::seconds(10)));
  EXPECT_EQ(client.streams[id].fields["grpc-status"], "4");
  let_go({"a", "b"});
  // Room comes back to the queue now, and to the connection, which must
  // not keep it.
  client.Settle(std::chrono::milliseconds(200));

  hold("c");
  hold("d");
  EXPECT_EQ(holding(2), 2) << "room given to the late call was kept";
  let_go({"c", "d"});
  EXPECT_TRUE(client.Pump());
}

TEST_F(GrpcHttp2Test, RunRoomGoesOnlyToACallThatCanStartWithIt) {
  // A run budget of 1 MiB, 400 KiB of it held by an HTTP/1.1 request. An
  // HTTP/2 client that reads nothing (its 64 KiB windows never given back)
  // has a request running, and sends a 1.5 MiB body (past the budget: it
  // runs only alone), which asks for room; then the running request answers
  // 2 MiB, which wait unsent. Once the holder is done the room goes to the
  // 1.5 MiB call, whose connection can start nothing now: it gives the room
  // back, and 5 KiB POSTs over HTTP/1.1 and HTTP/2 are answered at once,
  // not when that connection closes.
  constexpr auto kCeiling = std::chrono::seconds(3);  // the fault: as long as the connection stays
  ServeOptions options = Options();
  options.run_budget = 1 << 20;
  options.handler = [](const Request& req, ResponseWriter& w) {
    if (req.path == "/slowbig") {
      holds.Hold(req.query, req.client_gone);
      w.Send(200, std::string(2 << 20, 'g'));
      return;
    }
    Plain(req, w);
  };
  const std::string port = ServeOn(options);
  static int round = 0;
  const std::string name = "unstartable" + std::to_string(round++) + "-";
  const int holding_before = holds.Holding();
  auto holding = [&](int n) {
    for (int i = 0; i < 1000 && holds.Holding() < holding_before + n; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return holds.Holding() - holding_before;
  };
  std::thread holder([&] { testing::Fetch(port, "POST", "/hold?" + name + "h", std::string(400 << 10, 'h')); });
  auto let_go = [&] {
    for (const char* w : {"h", "b", "a"}) holds.Release(name + w);
    if (holder.joinable()) holder.join();
  };
  if (holding(1) != 1) {
    let_go();
    FAIL() << "the holder did not start";
  }
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  client.SetReading(false);
  const int32_t big = client.OpenHttp("GET", "/slowbig?" + name + "b");
  client.PumpUntil([&] { return holds.Holding() == holding_before + 2; }, std::chrono::seconds(10));
  constexpr std::size_t kWaiting = 3 << 19;
  const int32_t waiting = client.OpenWith(
      {{":method", "POST"}, {":scheme", "http"}, {":authority", "localhost"}, {":path", "/hold?" + name + "a"}}, "",
      kWaiting, true);
  client.PumpUntil([&] { return client.streams[waiting].sent == kWaiting; }, std::chrono::seconds(20));
  client.Settle(std::chrono::milliseconds(300));
  holds.Release(name + "b");
  client.PumpUntil([&] { return client.streams[big].received > 0; }, std::chrono::seconds(10));
  client.Settle(std::chrono::milliseconds(300));
  holds.Release(name + "h");
  holder.join();
  client.Settle(std::chrono::milliseconds(300));

  const std::string five(5 << 10, 'f');
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::Fetch(port, "POST", "/hello", five).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCeiling) << "HTTP/1.1";
  start = std::chrono::steady_clock::now();
  EXPECT_EQ(testing::FetchVia(testing::Via::kHttp2, port, "POST", "/hello", five).status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCeiling) << "HTTP/2";
  EXPECT_FALSE(client.streams[waiting].closed);
  let_go();
}

TEST_F(GrpcHttp2Test, ACallWaitingForRunRoomHoldsOnlyItself) {
  // A run budget of 8 KiB, 5 KiB of it held by an HTTP/1.1 request. On one
  // HTTP/2 connection a 6 KB call waits for room; a small call sent after it
  // on that connection is answered at once, as if the waiting one were not
  // there, and the waiting one once the holder is done.
  constexpr auto kCeiling = std::chrono::seconds(3);  // the fault: the holder's 10 s
  ServeOptions options = Options();
  options.run_budget = 8 << 10;
  const std::string port = ServeOn(options);
  static int round = 0;
  const std::string name = "alone" + std::to_string(round++);
  const int holding_before = holds.Holding();
  std::thread holder([&] { testing::Fetch(port, "POST", "/hold?" + name, std::string(5 << 10, 'h')); });
  for (int i = 0; i < 1000 && holds.Holding() == holding_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  const std::string large = SayMessage("mark", std::string(6000, 'n'));
  const int32_t waiting = client.Open("/tessaro.httptest.Echo/Say", large, large.size(), true);
  client.Settle(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  const int32_t small = OpenSay(client, "mark", "small");
  EXPECT_TRUE(client.PumpUntil([&] { return client.streams[small].closed; }, std::chrono::seconds(10)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kCeiling);
  EXPECT_EQ(client.streams[small].fields["grpc-status"], "0");
  EXPECT_FALSE(client.streams[waiting].closed) << "the 6 KB call ran past the budget";
  holds.Release(name);
  holder.join();
  EXPECT_TRUE(client.PumpUntil([&] { return client.streams[waiting].closed; }, std::chrono::seconds(10)));
  EXPECT_EQ(client.streams[waiting].fields["grpc-status"], "0");
}

TEST_F(GrpcHttp2Test, RequestsPastTheirDeadlineAreAnsweredWithTheirBodyStillComing) {
  // HTTP/1.1 requests announcing a 60 MiB body of which one byte came: one
  // whose deadline passed before its body (Grpc-Timeout 1n) is answered
  // 504 at once, one of 1 s at about 1 s, without running, and its
  // connection closes; before, both waited for the rest of the body.
  const struct {
    std::string_view timeout;
    std::chrono::milliseconds at_least;
  } cases[] = {{"1n", std::chrono::milliseconds(0)}, {"1S", std::chrono::milliseconds(900)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timeout);
    const int fd = testing::Connect(port_);
    ASSERT_GE(fd, 0);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(testing::SendAll(fd, "POST /hold?never HTTP/1.1\r\nHost: x\r\nGrpc-Timeout: " + std::string(c.timeout) +
                                         "\r\nContent-Length: " + std::to_string(60 << 20) + "\r\n\r\nb"));
    bool reset = false;
    const std::string got = testing::ReadToEnd(fd, std::chrono::seconds(10), &reset);
    const auto took = std::chrono::steady_clock::now() - start;
    close(fd);
    EXPECT_THAT(got, ::testing::StartsWith("HTTP/1.1 504"));
    EXPECT_THAT(got, ::testing::EndsWith("late /hold"));
    EXPECT_GE(took, c.at_least);
    EXPECT_LT(took, std::chrono::seconds(5));
  }
}

TEST_F(GrpcHttp2Test, WorkDonePastItsDeadlineIsAnsweredWithItsResult) {
  // The deadline decides whether a call starts: a call whose work ends after
  // it is answered with its result, not DEADLINE_EXCEEDED.
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  std::string body = SayMessage("sleep", "late", 300);
  int32_t id = client.Open("/tessaro.httptest.Echo/Say", body, body.size(), true, {{"grpc-timeout", "50m"}});
  ASSERT_TRUE(client.PumpUntil([&] { return client.streams[id].closed; }, std::chrono::seconds(10)));
  EXPECT_EQ(client.streams[id].fields["grpc-status"], "0") << client.streams[id].fields["grpc-message"];
}

TEST_F(GrpcHttp2Test, HeaderBlocksPastTheBudgetAreRefusedAtOnce) {
  // One 4,000-byte field goes into the dynamic table (stream 1); then a
  // block that names it 20 times (80 KB) has its stream reset, a plain
  // request after it is answered, and an HPACK bomb (12,000 one-byte
  // references in one HEADERS frame: 48 MB of fields from 12 KB) ends the
  // connection before most of it is even decoded.
  int fd = testing::Connect(port_);
  ASSERT_GE(fd, 0);
  // :method GET, :scheme http, :path /, :authority localhost.
  const std::string request = "\x82\x86\x84" + std::string("\x01\x09", 2) + "localhost";
  // "x-b" with indexing, its value of 4,000 bytes (127 + 3873 in HPACK's
  // integer form); afterwards index 62, one byte: 0xbe.
  const std::string field = std::string("\x40\x03x-b\x7f\xa1\x1e", 8) + std::string(4000, 'v');
  std::string wire = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + Frame(4, 0, 0, "");
  wire += Frame(1, 0x5, 1, request + field);  // END_STREAM | END_HEADERS
  wire += Frame(1, 0x5, 3, request + std::string(20, '\xbe'));
  wire += Frame(1, 0x5, 5, request);
  std::string got;
  auto read_for = [&](std::chrono::milliseconds wait) {
    for (auto end = std::chrono::steady_clock::now() + wait; std::chrono::steady_clock::now() < end;) {
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[65536];
      ssize_t n = read(fd, buf, sizeof buf);
      if (n <= 0) return;
      got.append(buf, static_cast<std::size_t>(n));
    }
  };
  ASSERT_TRUE(testing::SendAll(fd, wire));
  read_for(std::chrono::milliseconds(500));
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  ASSERT_TRUE(testing::SendAll(fd, Frame(1, 0x5, 7, request + std::string(12000, '\xbe'))));
  read_for(std::chrono::seconds(10));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  close(fd);
  // What came back: (type, stream) of each frame, the RST_STREAM and GOAWAY
  // error codes.
  std::set<std::pair<int, uint32_t>> frames;
  std::map<uint32_t, uint32_t> resets;
  uint32_t goaway = 0;
  auto u32 = [&](std::size_t at) {
    return (uint32_t{static_cast<uint8_t>(got[at])} << 24) | (uint32_t{static_cast<uint8_t>(got[at + 1])} << 16) |
           (uint32_t{static_cast<uint8_t>(got[at + 2])} << 8) | static_cast<uint8_t>(got[at + 3]);
  };
  for (std::size_t at = 0; at + 9 <= got.size();) {
    const std::size_t len = u32(at) >> 8;
    const int type = static_cast<uint8_t>(got[at + 3]);
    const uint32_t stream = u32(at + 5) & 0x7fffffff;
    if (at + 9 + len > got.size()) break;
    frames.insert({type, stream});
    if (type == 3) resets[stream] = u32(at + 9);
    if (type == 7) goaway = u32(at + 13);
    at += 9 + len;
  }
  EXPECT_TRUE(frames.contains({1, 1}));
  EXPECT_TRUE(frames.contains({1, 5}));
  EXPECT_EQ(resets[3], uint32_t{NGHTTP2_ENHANCE_YOUR_CALM});
  EXPECT_FALSE(frames.contains({1, 7}));
  EXPECT_TRUE(frames.contains({7, 0}));
  EXPECT_EQ(goaway, uint32_t{NGHTTP2_ENHANCE_YOUR_CALM});
  const double cpu = static_cast<double>(after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                     static_cast<double>(after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6;
  // Handing the bomb's fields over took 42 ms of the server's time.
  EXPECT_LT(cpu, 0.02) << "CPU seconds";
  SayRequest req;
  req.set_name("after the bomb");
  SayResponse resp;
  ASSERT_TRUE(CallSay(req, &resp).ok());
}

TEST_F(GrpcHttp2Test, ManyStreamsOfLargeAnswersHoldLittle) {
  // 10 connections of 100 streams, each answered 1 MB and read at once: a
  // connection runs as many calls as its answers' size allows, so the
  // process holds a few answers per connection, not 1,000 of them.
  constexpr int kConnections = 10;
  constexpr int kStreams = 100;
  constexpr int kAnswer = 1000000;
  const std::string body = SayMessage("big", "", kAnswer);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> peak{0};
  const std::size_t before = Rss();
  std::thread sampler([&] {
    while (!done.load()) {
      peak = std::max(peak.load(), Rss());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int c = 0; c < kConnections; ++c) {
    clients.emplace_back([&] {
      RawClient client(port_);
      std::vector<int32_t> ids;
      for (int i = 0; i < kStreams; ++i) {
        ids.push_back(client.Open("/tessaro.httptest.Echo/Say", body, body.size(), true));
      }
      client.PumpUntil(
          [&] { return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return client.streams[id].closed; }); },
          std::chrono::seconds(60));
      for (int32_t id : ids) {
        if (client.streams[id].fields["grpc-status"] == "0" && client.streams[id].received > kAnswer) answered++;
      }
    });
  }
  for (std::thread& t : clients) t.join();
  done = true;
  sampler.join();
  EXPECT_EQ(answered.load(), kConnections * kStreams);
  const std::size_t grown = peak.load() - std::min(before, peak.load());
  // One call at a time per connection with every answer kept took about
  // 1 GB here; within the budgets a few answers per connection stay, plus
  // what the allocator keeps of freed ones.
  // AddressSanitizer keeps freed memory in its quarantine (256 MiB) a while.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::size_t kGrowthBound = std::size_t{500} << 20;
#else
  constexpr std::size_t kGrowthBound = std::size_t{300} << 20;
#endif
  EXPECT_LT(grown, kGrowthBound) << "peak growth " << (grown >> 20) << " MiB";
}

}  // namespace
}  // namespace http
