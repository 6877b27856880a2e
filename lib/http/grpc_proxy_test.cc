// Streams passed through to an in-process gRPC server: a test service with
// unary and server-streaming methods, and reflection for a bidirectional one.

#include "lib/http/grpc_proxy.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "lib/http/gateway.h"
#include "lib/http/reflection.h"
#include "lib/http/reflection/v1/reflection.pb.h"
#include "lib/http/testdata/echo.grpc.pb.h"

namespace http {
namespace {

using tessaro::httptest::Echo;
using tessaro::httptest::SayRequest;
using tessaro::httptest::SayResponse;
using tessaro::httptest::WatchRequest;
using ::testing::Pair;
using ::testing::UnorderedElementsAre;
using Clock = std::chrono::system_clock;

// Begin compares the deadline with this value, and on a match sends no deadline entry and sets
// none on the gRPC call.
constexpr auto kNoDeadline = Clock::time_point::max();
// The length is given because the data starts with a NUL, which would end a plain C string at
// once. It counts 3 control bytes plus the 6 characters of " bytes", so 9. NUL and 0xff would be
// refused in a text value, which is why these bytes travel only under "-bin" keys or as status
// details.
constexpr std::string_view kBinary("\0\xff\x01 bytes", 9);

// Counts up on the server's threads while a test thread reads it, hence atomic. It is not reset
// between tests, so a test compares it with a value taken beforehand.
std::atomic<int> server_saw_cancel{0};

// Waits (at most 5 s) for the caller to go.
bool AwaitCancel(grpc::ServerContext* ctx) {
  // 500 rounds of 10 ms make the 5 s; the bound keeps a missed cancellation from blocking the
  // server's shutdown for good.
  for (int i = 0; i < 500; ++i) {
    if (ctx->IsCancelled()) {
      server_saw_cancel++;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

class EchoService final : public Echo::Service {
  // "fail" answers FAILED_PRECONDITION with details, "wait" waits for the
  // caller to go; anything else answers with the name and the peer, and
  // sends the caller's "x-" metadata back as initial metadata.
  grpc::Status Say(grpc::ServerContext* ctx, const SayRequest* req, SayResponse* resp) override {
    if (req->operation_name() == "fail") {
      // gRPC carries the third argument as the "grpc-status-details-bin" trailer, the entry that
      // FromGrpc leaves out of the trailing metadata.
      return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "it failed", std::string(kBinary));
    }
    if (req->operation_name() == "wait") {
      AwaitCancel(ctx);
      return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    }
    for (const auto& [k, v] : ctx->client_metadata()) {
      std::string key(k.data(), k.size());
      // The peer entry is left out of the echo so that a test can list exactly the initial
      // metadata it expects.
      if (key.starts_with("x-") && key != kPeerMetadataKey) ctx->AddInitialMetadata(key, std::string(v.data(), v.size()));
    }
    ctx->AddTrailingMetadata("done", "yes");
    ctx->AddTrailingMetadata("trail-bin", std::string(kBinary));
    resp->set_text(req->name());
    // The peer goes back inside the response because the caller has no other view of what CallPeer
    // returned to the service.
    resp->mutable_inner()->set_a(CallPeer(*ctx));
    return grpc::Status::OK;
  }

  // `count` messages; with document_path "hang" one, then a wait for the
  // caller to go.
  grpc::Status Watch(grpc::ServerContext* ctx, const WatchRequest* req,
                     grpc::ServerWriter<SayResponse>* writer) override {
    SayResponse msg;
    if (req->document_path() == "hang") {
      msg.set_text("first");
      // This message tells the test that the method is running, so that a cancellation sent after
      // it lands in mid-stream.
      writer->Write(msg);
      AwaitCancel(ctx);
      return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
    }
    for (int i = 0; i < req->count(); ++i) {
      msg.set_text(std::to_string(i));
      writer->Write(msg);
    }
    return grpc::Status::OK;
  }
};

// Records what the proxy hands back.
class Recorder : public ProxiedCall::Sink {
 public:
  void OnHeaders(const Metadata& initial) override {
    // The Sink's calls come on gRPC's threads while the test thread waits or counts, so each one
    // takes the lock.
    std::lock_guard lock(mu_);
    headers_calls++;
    EXPECT_TRUE(messages.empty() && finishes == 0) << "headers after the answer";
    headers = initial;
  }
  void OnMessage(std::string message) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(finishes, 0) << "a message after the finish";
    messages.push_back(std::move(message));
    cv_.notify_all();
  }
  void OnFinish(const grpc::Status& s, const Metadata& t) override {
    std::lock_guard lock(mu_);
    finishes++;
    status = s;
    trailing = t;
    cv_.notify_all();
  }

  // Bounded waits; false on time-out.
  bool AwaitMessages(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate looks at the total so far, so messages that came before the wait began count
    // too and no notification can be missed.
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return messages.size() >= n; });
  }
  bool AwaitFinish() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return finishes > 0; });
  }
  // While the call runs.
  size_t MessageCount() {
    // The read gate calls this on a gRPC thread. OnMessage has returned and released the lock by
    // then, so the two do not deadlock.
    std::lock_guard lock(mu_);
    return messages.size();
  }
  bool Finished() {
    std::lock_guard lock(mu_);
    return finishes > 0;
  }

  // Read once the call has finished.
  int headers_calls = 0;
  Metadata headers;
  std::vector<std::string> messages;
  int finishes = 0;
  grpc::Status status;
  Metadata trailing;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A failed parse marks the test as failed but does not stop it; the caller still gets a message
// object.
template <class M>
M Parse(const std::string& bytes) {
  M m;
  EXPECT_TRUE(m.ParseFromString(bytes));
  return m;
}

SayRequest Say(std::string name, std::string op = "") {
  SayRequest r;
  r.set_name(std::move(name));
  r.set_operation_name(std::move(op));
  return r;
}

// The tests share one server and one channel, since starting them for each test would be slow.
// Both are held by raw pointers so that TearDownTestSuite, not static destruction, decides when
// and in what order they go.
class ProxiedCallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    grpc::ServerBuilder builder;
    builder.RegisterService(&service_);
    AddReflection(builder);
    // No listening port is added here: the tests reach the server through in-process channels.
    server_ = builder.BuildAndStart().release();
    channel_ = new std::shared_ptr<grpc::Channel>(ProxiedCall::NewChannel(*server_));
  }
  static void TearDownTestSuite() {
    // The channel goes before the server it leads to, the order NewChannel asks for.
    delete channel_;
    // Calls still running after 5 s are cancelled, so a stuck method does not hold up the shutdown
    // indefinitely.
    server_->Shutdown(Clock::now() + std::chrono::seconds(5));
    delete server_;
  }

  // One request, half-closed, then the finish.
  void Call(Recorder& rec, const std::string& method, const google::protobuf::Message& req,
            const Metadata& md = {}, Clock::time_point deadline = kNoDeadline, std::string_view peer = {}) {
    // The call is a local, destroyed on return, while the Recorder belongs to the test and
    // outlives it as Start requires. If the wait below times out, the destructor cancels the call.
    // A call refused in Begin takes the same path: its Write is dropped and OnFinish still comes.
    auto call = ProxiedCall::Start(*channel_, method, md, deadline, &rec, peer);
    call->Write(req.SerializeAsString());
    call->WritesDone();
    ASSERT_TRUE(rec.AwaitFinish()) << method;
  }

  // The builder keeps only a pointer to the service, so it must live longer than the server.
  static inline EchoService service_;
  static inline grpc::Server* server_ = nullptr;
  static inline std::shared_ptr<grpc::Channel>* channel_ = nullptr;
};

TEST_F(ProxiedCallTest, UnaryCarriesMetadataBothWays) {
  Recorder rec;
  // One text value, one binary value, and a claimed peer that Begin must skip in favour of the
  // address passed to Start.
  Metadata md{{"x-token", "abc"}, {"x-raw-bin", std::string(kBinary)}, {std::string(kPeerMetadataKey), "6.6.6.6:1"}};
  Call(rec, "/tessaro.httptest.Echo/Say", Say("ann"), md, kNoDeadline, "127.0.0.1:4242");
  ASSERT_TRUE(rec.status.ok()) << rec.status.error_message();
  ASSERT_EQ(rec.messages.size(), 1u);
  auto resp = Parse<SayResponse>(rec.messages[0]);
  EXPECT_EQ(resp.text(), "ann");
  // The peer is the one the transport named; the caller's claim is dropped.
  EXPECT_EQ(resp.inner().a(), "127.0.0.1:4242");
  // Both the initial metadata and the first message can trigger SendHeaders; its headers_sent_
  // flag keeps the count at one.
  EXPECT_EQ(rec.headers_calls, 1);
  EXPECT_THAT(rec.headers, UnorderedElementsAre(Pair("x-token", "abc"), Pair("x-raw-bin", std::string(kBinary))));
  EXPECT_THAT(rec.trailing, UnorderedElementsAre(Pair("done", "yes"), Pair("trail-bin", std::string(kBinary))));
  EXPECT_EQ(rec.finishes, 1);

  // Without a peer the service sees none, whatever the caller claims.
  Recorder anonymous;
  Call(anonymous, "/tessaro.httptest.Echo/Say", Say("bob"), md);
  ASSERT_EQ(anonymous.messages.size(), 1u);
  EXPECT_EQ(Parse<SayResponse>(anonymous.messages[0]).inner().a(), "");
}

TEST_F(ProxiedCallTest, ErrorStatusKeepsMessageAndDetails) {
  Recorder rec;
  Call(rec, "/tessaro.httptest.Echo/Say", Say("x", "fail"));
  EXPECT_EQ(rec.status.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
  EXPECT_EQ(rec.status.error_message(), "it failed");
  // Comparing with all 9 bytes shows that the details are not cut at the leading NUL.
  EXPECT_EQ(rec.status.error_details(), kBinary);
  EXPECT_EQ(rec.trailing.count("grpc-status-details-bin"), 0u);
  EXPECT_TRUE(rec.messages.empty());
  EXPECT_EQ(rec.finishes, 1);
}

TEST_F(ProxiedCallTest, ServerStream) {
  Recorder rec;
  WatchRequest req;
  req.set_count(5);
  Call(rec, "/tessaro.httptest.Echo/Watch", req);
  ASSERT_TRUE(rec.status.ok()) << rec.status.error_message();
  ASSERT_EQ(rec.messages.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Parse<SayResponse>(rec.messages[i]).text(), std::to_string(i));
}

// Reflection is bidirectional: requests written back to back (queued behind
// one another) are answered in order on the one stream. (This call opens its
// own channel.)
TEST_F(ProxiedCallTest, BidiStreamAnswersEachRequest) {
  using grpc::reflection::v1::ServerReflectionRequest;
  using grpc::reflection::v1::ServerReflectionResponse;
  Recorder rec;
  auto call = ProxiedCall::Start(*server_, "/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", {},
                                 kNoDeadline, &rec);
  ServerReflectionRequest list;
  list.set_list_services("");
  ServerReflectionRequest symbol;
  symbol.set_file_containing_symbol("tessaro.httptest.Echo");
  // The order is list, symbol, list. Replies of different kinds let the checks below tell the
  // first two apart, so a swap would show. Writes made while another is in flight wait in the
  // reactor's queue.
  for (int i = 0; i < 3; ++i) call->Write((i == 1 ? symbol : list).SerializeAsString());
  // The stream stays open until the caller half-closes.
  ASSERT_TRUE(rec.AwaitMessages(3));
  EXPECT_EQ(rec.finishes, 0);
  call->WritesDone();
  ASSERT_TRUE(rec.AwaitFinish());
  ASSERT_TRUE(rec.status.ok()) << rec.status.error_message();
  ASSERT_EQ(rec.messages.size(), 3u);
  std::vector<std::string> names;
  auto listed = Parse<ServerReflectionResponse>(rec.messages[0]);
  for (const auto& s : listed.list_services_response().service()) names.push_back(s.name());
  // A superset match, so that registering further services does not break the test.
  EXPECT_THAT(names, ::testing::IsSupersetOf({"tessaro.httptest.Echo", "grpc.reflection.v1.ServerReflection"}));
  EXPECT_GT(Parse<ServerReflectionResponse>(rec.messages[1]).file_descriptor_response().file_descriptor_proto_size(),
            0);
  EXPECT_TRUE(Parse<ServerReflectionResponse>(rec.messages[2]).has_list_services_response());
}

TEST_F(ProxiedCallTest, FailedCalls) {
  struct Case {
    std::string name;
    std::string method;
    SayRequest request;
    Metadata metadata;
    // As zero means none, the case of a deadline already past uses -1 ms.
    std::chrono::milliseconds deadline;  // from now; 0 for none
    grpc::StatusCode code;
    std::string message;  // a part of the status message
  };
  // The unknown names are turned down by the server. The last four cases never reach it: Begin
  // refuses a past deadline or a bad metadata entry and delivers the status through an alarm. In
  // the 100 ms case the method outlasts the deadline, and gRPC itself ends the call only after
  // kDeadlineGrace on top.
  const Case cases[] = {
      {"unknown method", "/tessaro.httptest.Echo/Nope", Say("a"), {}, {}, grpc::StatusCode::UNIMPLEMENTED, ""},
      {"unknown service", "/no.Such/Thing", Say("a"), {}, {}, grpc::StatusCode::UNIMPLEMENTED, ""},
      {"no method", "", Say("a"), {}, {}, grpc::StatusCode::UNIMPLEMENTED, ""},
      {"deadline passes", "/tessaro.httptest.Echo/Say", Say("a", "wait"), {}, std::chrono::milliseconds(100),
       grpc::StatusCode::DEADLINE_EXCEEDED, ""},
      {"deadline already past", "/tessaro.httptest.Echo/Say", Say("a"), {}, std::chrono::milliseconds(-1),
       grpc::StatusCode::DEADLINE_EXCEEDED, ""},
      {"key outside gRPC's characters", "/tessaro.httptest.Echo/Say", Say("a"), {{"bad key", "v"}}, {},
       grpc::StatusCode::INTERNAL, "\"bad key\""},
      {"upper-case key", "/tessaro.httptest.Echo/Say", Say("a"), {{"X-Up", "v"}}, {}, grpc::StatusCode::INTERNAL,
       "\"X-Up\""},
      {"control character in a text value", "/tessaro.httptest.Echo/Say", Say("a"), {{"x-v", "a\nb"}}, {},
       grpc::StatusCode::INTERNAL, "\"x-v\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder rec;
    // Taken anew for each case, so time spent on earlier cases does not eat into the deadline.
    Clock::time_point deadline = c.deadline.count() == 0 ? kNoDeadline : Clock::now() + c.deadline;
    Call(rec, c.method, c.request, c.metadata, deadline);
    EXPECT_EQ(rec.status.error_code(), c.code) << rec.status.error_message();
    EXPECT_THAT(rec.status.error_message(), ::testing::HasSubstr(c.message));
    EXPECT_TRUE(rec.messages.empty());
    EXPECT_EQ(rec.finishes, 1);
  }
}

// A stream the caller drops (by Cancel or by destroying the call) finishes
// CANCELLED once, and the method sees the caller go.
TEST_F(ProxiedCallTest, CancelMidStream) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "cancelled");
    // The baseline for the last check, as earlier rounds and tests may have raised the counter.
    int seen = server_saw_cancel.load();
    Recorder rec;
    auto call = ProxiedCall::Start(*channel_, "/tessaro.httptest.Echo/Watch", {}, kNoDeadline, &rec);
    WatchRequest req;
    req.set_document_path("hang");
    call->Write(req.SerializeAsString());
    call->WritesDone();
    ASSERT_TRUE(rec.AwaitMessages(1));
    if (destroy) {
      // The destructor cancels and then waits for OnFinish, so the Recorder can be read right
      // after it without a wait of its own.
      call.reset();
    } else {
      call->Cancel();
      ASSERT_TRUE(rec.AwaitFinish());
      // A repeated Cancel returns early and must not produce a second OnFinish, which the count
      // below checks.
      call->Cancel();
      call->Write("late");  // ignored
      call.reset();
    }
    EXPECT_EQ(rec.status.error_code(), grpc::StatusCode::CANCELLED);
    EXPECT_EQ(rec.finishes, 1);
    EXPECT_EQ(rec.messages.size(), 1u);
    // The caller's finish does not wait for the method to notice, so the counter is polled for up
    // to 250 times 20 ms, or 5 s.
    for (int i = 0; i < 250 && server_saw_cancel.load() == seen; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(server_saw_cancel.load(), seen);
  }
}

// With a read gate the call asks the server for its next message only while
// the gate says so: Resume goes on, and Cancel ends it while it waits.
TEST_F(ProxiedCallTest, ReadGateHoldsTheAnswer) {
  WatchRequest req;
  req.set_count(50);
  for (bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "cancelled" : "consumed");
    Recorder rec;
    auto call = ProxiedCall::Start(*channel_, "/tessaro.httptest.Echo/Watch", {}, kNoDeadline, &rec);
    std::atomic<std::size_t> allowed{3};
    // Set before the request is written: the method cannot answer without it, so no message can
    // slip past the gate. The gate runs after OnMessage has stored the message, so with a limit of
    // 3 it passes at counts 1 and 2 and says no at 3.
    call->SetReadGate([&] { return rec.MessageCount() < allowed.load(); });
    call->Write(req.SerializeAsString());
    call->WritesDone();
    ASSERT_TRUE(rec.AwaitMessages(3));
    // Time for a message that should have been held back to show up; AwaitMessages alone would
    // accept more than 3.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.MessageCount(), 3u);
    allowed = 4;
    // Resume starts one read without asking the gate. Message 4 then arrives, the gate finds 4 < 4
    // false, and the call pauses again.
    call->Resume();
    ASSERT_TRUE(rec.AwaitMessages(4));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(rec.MessageCount(), 4u);
    if (cancel) {
      // The paused read keeps a hold on the call. Cancel has to release it, or OnFinish would not
      // come.
      call->Cancel();
      ASSERT_TRUE(rec.AwaitFinish());
      EXPECT_EQ(rec.status.error_code(), grpc::StatusCode::CANCELLED);
      continue;
    }
    // The limit goes up before Resume. In the other order, message 5 could meet the old limit of 4
    // and pause the call with no further Resume to wake it.
    allowed = 1000;
    call->Resume();
    for (int i = 0; i < 500 && !rec.Finished(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(rec.Finished());
    EXPECT_TRUE(rec.status.ok()) << rec.status.error_message();
    // 3 messages, then 1, then the remaining 46: the pauses lose nothing.
    EXPECT_EQ(rec.messages.size(), 50u);
  }
}

}  // namespace
}  // namespace http
