// gRPC over our HTTP/2 transport with a real gRPC client: unary calls run on
// the connection's thread (statuses, metadata both ways, deadlines, limits,
// cancellation, many calls on one channel), streams and reflection passed
// through to the gRPC server on the same connection, plain HTTP streams
// beside them, malformed HTTP/2, requests without a whole message, and what a
// connection holds for clients that send or read slowly (a raw nghttp2
// client).

#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <future>
#include <map>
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
// Plain HTTP streams of the test handler that ended because their client left.
std::atomic<int> ticks_ended{0};

// Plain HTTP beside the gRPC methods: "/hello" answers whole, "/ticks" writes
// a line every 20 ms until its client is gone (at most 10 s).
void Plain(const Request& req, ResponseWriter& w) {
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
// with the count as its code, "details" adds error details, "sleep" waits
// `count` ms, "wait" waits (at most 5 s) for its cancellation, "big" answers
// `count` bytes; anything else echoes the name, the metadata and the peer,
// and adds response metadata.
grpc::Status Say(CallContext& ctx, const SayRequest& req, SayResponse* resp) {
  const std::string& op = req.operation_name();
  if (op == "big") {
    resp->set_text(std::string(static_cast<std::size_t>(req.count()), 'b'));
    return grpc::Status::OK;
  }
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
      if (!writer->Write(r)) break;
      watch_written++;
    }
    return grpc::Status::OK;
  }
};

// A raw HTTP/2 client for what gRPC clients never do: requests left
// unfinished, answers left unread. Each stream sends `prefix`, then filler up
// to `limit` bytes, and ends there if `end`; received DATA gives its window
// back only while `reading`.
class RawClient {
 public:
  struct Stream {
    std::string prefix;
    std::size_t limit = 0;
    bool end = false;
    std::size_t sent = 0;
    std::size_t received = 0;
    std::map<std::string, std::string> fields;  // response headers and trailers
    bool closed = false;
  };

  explicit RawClient(const std::string& port) : fd_(testing::Connect(port)) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnClose);
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, nullptr, 0);
  }
  ~RawClient() {
    nghttp2_session_del(session_);
    if (fd_ >= 0) close(fd_);
  }

  bool connected() const { return fd_ >= 0; }

  int32_t Open(const std::string& path, std::string prefix, std::size_t limit, bool end) {
    return Open({{":method", "POST"},
                 {":scheme", "http"},
                 {":authority", "localhost"},
                 {":path", path},
                 {"te", "trailers"},
                 {"content-type", "application/grpc"}},
                std::move(prefix), limit, end);
  }
  // A plain HTTP request without a body.
  int32_t OpenHttp(const std::string& method, const std::string& path) {
    return Open({{":method", method}, {":scheme", "http"}, {":authority", "localhost"}, {":path", path}}, "", 0, true);
  }
  int32_t Open(const std::vector<std::pair<std::string, std::string>>& headers, std::string prefix, std::size_t limit,
               bool end) {
    std::vector<nghttp2_nv> nv;
    for (const auto& [k, v] : headers) {
      nv.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(k.data())),
                    reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), k.size(), v.size(),
                    NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.read_callback = Read;
    int32_t id = nghttp2_submit_request(session_, nullptr, nv.data(), nv.size(), limit == 0 && end ? nullptr : &provider,
                                        nullptr);
    streams[id] = Stream{.prefix = std::move(prefix), .limit = limit, .end = end};
    return id;
  }

  void Reset(int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  void SetReading(bool on) {
    reading_ = on;
    if (!on) return;
    for (auto& [id, n] : unread_) nghttp2_session_consume(session_, id, n);
    unread_.clear();
  }

  // Sends and reads until `done` or `within` has passed (false then, or when
  // the connection ended).
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds within) {
    for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
      if (done()) return true;
      if (!Step(10)) return false;
    }
    return done();
  }

  // Sends and reads until nothing has moved for `quiet` (at most 20 s).
  void Settle(std::chrono::milliseconds quiet) {
    auto last = std::chrono::steady_clock::now();
    for (auto end = last + std::chrono::seconds(20); std::chrono::steady_clock::now() < end;) {
      std::size_t before = moved_;
      if (!Step(10)) return;
      if (moved_ != before) {
        last = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - last > quiet) {
        return;
      }
    }
  }

  std::size_t SentTotal() const {
    std::size_t n = 0;
    for (const auto& [id, s] : streams) n += s.sent;
    return n;
  }

  std::map<int32_t, Stream> streams;

 private:
  bool Step(int wait_ms) {
    while (wbuf_.size() < (256 << 10)) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n <= 0) break;
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    pollfd p{fd_, static_cast<short>(POLLIN | (wbuf_.empty() ? 0 : POLLOUT)), 0};
    if (poll(&p, 1, wait_ms) <= 0) return true;
    if (p.revents & POLLOUT) {
      ssize_t n = send(fd_, wbuf_.data(), wbuf_.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN) return false;
      if (n > 0) {
        wbuf_.erase(0, static_cast<std::size_t>(n));
        moved_ += static_cast<std::size_t>(n);
      }
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      uint8_t buf[64 << 10];
      ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN)) return false;
      if (n > 0) {
        moved_ += static_cast<std::size_t>(n);
        if (nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) < 0) return false;
      }
    }
    return true;
  }

  static ssize_t Read(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                      nghttp2_data_source*, void* self) {
    Stream& s = static_cast<RawClient*>(self)->streams[id];
    std::size_t n = std::min(length, s.limit - s.sent);
    for (std::size_t i = 0; i < n; ++i) {
      buf[i] = s.sent + i < s.prefix.size() ? static_cast<uint8_t>(s.prefix[s.sent + i]) : 'x';
    }
    s.sent += n;
    if (s.sent == s.limit) {
      if (s.end) {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP2_ERR_DEFERRED;
      }
    }
    return static_cast<ssize_t>(n);
  }
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* self) {
    static_cast<RawClient*>(self)->streams[frame->hd.stream_id].fields[std::string(
        reinterpret_cast<const char*>(name), namelen)] = std::string(reinterpret_cast<const char*>(value), valuelen);
    return 0;
  }
  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t*, size_t len, void* self) {
    auto* c = static_cast<RawClient*>(self);
    c->streams[id].received += len;
    if (c->reading_) {
      nghttp2_session_consume(session, id, len);
    } else {
      c->unread_[id] += len;
    }
    return 0;
  }
  static int OnClose(nghttp2_session*, int32_t id, uint32_t, void* self) {
    static_cast<RawClient*>(self)->streams[id].closed = true;
    return 0;
  }

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::string wbuf_;
  bool reading_ = true;
  std::map<int32_t, std::size_t> unread_;
  std::size_t moved_ = 0;
};

// A gRPC message prefix announcing `len` bytes.
std::string Prefix(uint32_t len) {
  return {0, static_cast<char>(len >> 24), static_cast<char>(len >> 16), static_cast<char>(len >> 8),
          static_cast<char>(len)};
}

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
    auto listener = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    listener_ = listener->release();
    ServeOptions options;
    options.grpc = server_;
    options.grpc_unary = table;
    options.grpc_channel = ProxiedCall::NewChannel(*server_);
    options.handler = Plain;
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
                                                              std::chrono::seconds deadline, int* done) {
    auto stub = Echo::NewStub(Channel());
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
  // (16 MiB) while the server takes nothing, yet the one stream let past its
  // own window gets its message's bytes through; the window held by streams
  // the client resets comes back, so every round sends as much again.
  constexpr std::size_t kConnectionWindow = 16 << 20;
  constexpr uint32_t kLen = 4 << 20;
  const std::string say = "/tessaro.httptest.Echo/Say";
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  std::size_t before = 0;
  for (int round = 0; round < 4; ++round) {
    std::vector<int32_t> ids;
    for (int i = 0; i < 40; ++i) ids.push_back(client.Open(say, Prefix(kLen), kLen + 4, false));
    client.Settle(std::chrono::milliseconds(300));
    std::size_t sent = client.SentTotal() - before;
    EXPECT_LE(sent, kConnectionWindow) << "round " << round;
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

TEST_F(GrpcHttp2Test, UnfinishedInlineRequestTimesOut) {
  // A request that would run on the connection's thread must come whole
  // within the body time-out, as an HTTP/1.1 body must; the connection
  // serves on.
  auto listener = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(listener.ok()) << listener.error().Message();
  Listener* l = listener->release();
  ServeOptions options;
  options.grpc_unary = *table_;
  options.body_timeout = std::chrono::milliseconds(200);
  std::thread([options, l] { Serve(*l, options); }).detach();
  std::string host, port;
  SplitHostPort(l->address(), &host, &port);
  RawClient client(port);
  ASSERT_TRUE(client.connected());
  const std::string say = "/tessaro.httptest.Echo/Say";
  int32_t stuck = client.Open(say, Prefix(100) + "abc", 8, false);
  ASSERT_TRUE(client.PumpUntil([&] { return client.streams[stuck].closed; }, std::chrono::seconds(10)));
  EXPECT_EQ(client.streams[stuck].fields["grpc-status"], "4");
  EXPECT_THAT(client.streams[stuck].fields["grpc-message"], HasSubstr("did not come whole within 200 ms"));
  ExpectServesOn(client);
}

// The resident memory of this process, in bytes.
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
  const std::size_t grown = Rss() - std::min(before, Rss());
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

TEST_F(GrpcHttp2Test, GrpcAndPlainHttpInterleaveOnOneConnection) {
  // On one connection: a plain HTTP stream that keeps writing, then a unary
  // call run here, a plain request, and a server stream passed through to
  // gRPC. The passed-through stream's answers get out while the plain
  // stream runs; the rest are answered once the client resets it.
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  SayRequest say;
  say.set_name("inline");
  const std::string say_msg = say.SerializeAsString();
  WatchRequest watch;
  watch.set_service_id("w");
  watch.set_count(3);
  const std::string watch_msg = watch.SerializeAsString();
  const int ended_before = ticks_ended.load();
  int32_t ticks = client.OpenHttp("GET", "/ticks");
  ASSERT_TRUE(client.PumpUntil([&] { return client.streams[ticks].received > 0; }, std::chrono::seconds(10)));
  int32_t proxied = client.Open("/tessaro.httptest.Echo/Watch", Prefix(watch_msg.size()) + watch_msg,
                                watch_msg.size() + 5, true);
  int32_t unary = client.Open("/tessaro.httptest.Echo/Say", Prefix(say_msg.size()) + say_msg, say_msg.size() + 5, true);
  int32_t hello = client.OpenHttp("GET", "/hello");
  ASSERT_TRUE(client.PumpUntil([&] { return client.streams[proxied].closed; }, std::chrono::seconds(10)));
  EXPECT_EQ(client.streams[proxied].fields["grpc-status"], "0");
  EXPECT_FALSE(client.streams[ticks].closed);
  client.Reset(ticks);
  ASSERT_TRUE(client.PumpUntil([&] { return client.streams[unary].closed && client.streams[hello].closed; },
                               std::chrono::seconds(10)));
  EXPECT_EQ(client.streams[ticks].fields[":status"], "200");
  EXPECT_EQ(client.streams[unary].fields["grpc-status"], "0");
  EXPECT_EQ(client.streams[hello].fields[":status"], "200");
  EXPECT_EQ(client.streams[hello].fields["content-length"], "5");
  EXPECT_EQ(client.streams[hello].received, 5u);
  for (int i = 0; i < 250 && ticks_ended.load() == ended_before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(ticks_ended.load(), ended_before);
}

}  // namespace
}  // namespace http
