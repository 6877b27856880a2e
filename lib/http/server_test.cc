// One port over a real socket: the serving loop, the gateway, CORS and the
// Host check in front of a test service, with HTTP/1.1 and gRPC clients.

#include "lib/http/server.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <glog/logging.h>
#include <gmock/gmock.h>
#include <google/protobuf/struct.pb.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>

#include "lib/http/call_adapt.h"
#include "lib/http/cors.h"
#include "lib/http/gateway.h"
#include "lib/http/reflection.h"
#include "lib/http/reflection/v1/reflection.grpc.pb.h"
#include "lib/http/test_client.h"
#include "lib/http/testdata/echo.grpc.pb.h"

namespace http {
namespace {

using testing::Reply;
using tessaro::httptest::Echo;
using tessaro::httptest::SayRequest;
using tessaro::httptest::SayResponse;
using tessaro::httptest::WatchRequest;
using ::testing::HasSubstr;

// These counters only grow and are shared by the whole process. A test reads one first, causes its
// event, then waits for a larger value, so what earlier tests added does not matter.
std::atomic<int> watch_cancelled{0};
std::atomic<int> say_cancelled{0};
// Raised when a "wait" call has reached the method. GrpcOnTheSamePort watches it to know when its
// cancel will hit a running call.
std::atomic<int> say_waiting{0};

// The test service, written once for both transports.
class EchoService {
 public:
  // The operation name picks the behaviour: "fail:N" returns status N, "wait" blocks until
  // cancelled, and "sleep:N" delays and then falls through to the echo. Every other name goes
  // straight to the echo, which copies what the service saw into resp->data so that tests can
  // check it from the client's side.
  grpc::Status Say(CallContext* ctx, const SayRequest* req, SayResponse* resp) {
    std::string op = req->operation_name();
    if (op.starts_with("fail:")) {
      // For "fail:5", substr(5) leaves "5", which is cast to NOT_FOUND. std::stoi throws when no
      // number follows the colon, so callers must send digits.
      return grpc::Status(static_cast<grpc::StatusCode>(std::stoi(op.substr(5))), "it failed");
    }
    if (op == "wait") {
      // Waits (at most 30 s) for the caller to cancel.
      say_waiting++;
      // 3000 rounds of 10 ms make the 30 s. A cancel that never arrives ends in OK without raising
      // say_cancelled, so the waiting test fails instead of hanging.
      for (int i = 0; i < 3000; ++i) {
        if (ctx->IsCancelled()) {
          say_cancelled++;
          return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      return grpc::Status::OK;
    }
    // "sleep:300" sleeps 300 ms and then goes on to the echo below, so the answer still carries
    // operationName and a test can tell that the work was finished.
    if (op.starts_with("sleep:")) {
      // Works on past its caller's deadline (it never looks), then answers.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(op.substr(6))));
    }
    auto& f = *resp->mutable_data()->mutable_fields();
    f["name"].set_string_value(req->name());
    f["operationName"].set_string_value(op);
    f["count"].set_number_value(req->count());
    // Touching the list first makes "tags" an empty list when the request has none; the loop alone
    // would leave the key out of the map.
    f["tags"].mutable_list_value();
    for (const auto& t : req->tags()) f["tags"].mutable_list_value()->add_values()->set_string_value(t);
    f["hasVariables"].set_bool_value(req->has_variables());
    f["peer"].set_string_value(CallPeer(*ctx));
    // A deadline counts only if it falls within the next hour. A 5 s timeout gives true, while a
    // far-off time that stands for no limit gives false.
    f["hasDeadline"].set_bool_value(ctx->deadline() < std::chrono::system_clock::now() + std::chrono::hours(1));
    auto& md = *f["metadata"].mutable_struct_value()->mutable_fields();
    // Keys and values are copied by pointer and length, not as C strings. The map holds one value
    // per key, so of a repeated key the last one stays.
    for (const auto& [k, v] : ctx->client_metadata()) {
      md[std::string(k.data(), k.size())].set_string_value(std::string(v.data(), v.size()));
    }
    // HeaderRules and EveryRouteOverEveryProtocol look for this entry as the trailer
    // grpc-trailer-done, so its key and value must change together with them.
    ctx->AddTrailingMetadata("done", "yes");
    return grpc::Status::OK;
  }

  // Sends count messages whose text is service_id plus an index: "s" with count 1 gives "s0".
  // Modes other than LOUD end there with OK, while LOUD goes on with "tick" messages until the
  // call is cancelled or a write fails.
  grpc::Status Watch(CallContext* ctx, const WatchRequest* req, ServerWriter<SayResponse>* writer) {
    // Returns before any metadata or message is sent, so the gateway can still choose the HTTP
    // status; the stream tests expect 404 here and not a 200 with an error line.
    if (req->document_path() == "fail") return grpc::Status(grpc::StatusCode::NOT_FOUND, "no such document");
    // The entry has to be added before SendInitialMetadata, since what has been sent cannot be
    // extended. Sending it by itself puts the headers out even when count is 0.
    ctx->AddInitialMetadata("tessaro", "true");
    writer->SendInitialMetadata();
    for (int i = 0; i < req->count(); ++i) {
      SayResponse r;
      r.set_text(req->service_id() + std::to_string(i));
      writer->Write(r);
    }
    if (req->mode() != tessaro::httptest::LOUD) return grpc::Status::OK;
    // Keeps writing until the gateway gives up on its departed client.
    while (!ctx->IsCancelled()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      SayResponse r;
      r.set_text("tick");
      if (!writer->Write(r)) break;
    }
    // Reached only by leaving the LOUD loop, through a cancel or a failed write. Streams that end
    // normally or fail at the start return earlier and are not counted.
    watch_cancelled++;
    return grpc::Status::OK;
  }
};

// EchoService over gRPC.
class EchoGrpc final : public Echo::Service {
 public:
  explicit EchoGrpc(EchoService& impl) : impl_(impl) {}
  grpc::Status Say(grpc::ServerContext* ctx, const SayRequest* req, SayResponse* resp) override {
    // The generic lambda lets ServeGrpcUnary choose the context type it passes on, so the one Say
    // body serves gRPC here and the gateway through EchoMethods.
    return ServeGrpcUnary(ctx, req, resp, [&](auto* c, auto* q, auto* r) { return impl_.Say(c, q, r); });
  }
  grpc::Status Watch(grpc::ServerContext* ctx, const WatchRequest* req,
                     grpc::ServerWriter<SayResponse>* writer) override {
    return ServeGrpcStream(ctx, req, writer, [&](auto* c, auto* q, auto* w) { return impl_.Watch(c, q, w); });
  }

 private:
  // Not owned: the service must outlive this adapter. In the fixture, service_ is declared before
  // grpc_service_ for that reason.
  EchoService& impl_;
};

// EchoService for the gateway.
MethodTable EchoMethods(EchoService& impl) {
  // Keys are full gRPC method paths, and the routes in SetUpTestSuite name their targets by the
  // same strings. The lambdas hold impl by reference, so the service must outlive the table and
  // the gateway built from it.
  MethodTable out;
  out["/tessaro.httptest.Echo/Say"] =
      UnaryMethod<SayRequest, SayResponse>([&impl](auto* c, auto* q, auto* r) { return impl.Say(c, q, r); });
  out["/tessaro.httptest.Echo/Watch"] =
      StreamMethod<WatchRequest, SayResponse>([&impl](auto* c, auto* q, auto* w) { return impl.Watch(c, q, w); });
  return out;
}

// A matcher of the kind a server passes: the default mapping, then x-corvane
// headers. The dev command's own is tested with the dev command.
std::optional<std::string> Matcher(std::string_view name) {
  // The default mapping has the first word, so User-Agent becomes "gateway-user-agent" and never
  // reaches the prefix test. A name that neither rule takes, such as X-Custom, yields nullopt and
  // is not forwarded.
  if (auto key = DefaultHeaderMatcher(name)) return key;
  std::string lower(name);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which a plain char can hold. Lower case is also what gRPC requires of metadata keys.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("x-corvane")) return lower;
  return std::nullopt;
}

// One server is started for the whole suite and never stopped. The tests share its gateway, port
// and counters, so none may count on running first or on exact counter values.
class OnePortTest : public ::testing::Test {
 protected:
  // The order matters: the gateway gets its routes before serving begins, the listener is bound
  // before the Host check asks for its address, and the serving thread starts only when every
  // handler is complete.
  static void SetUpTestSuite() {
    grpc::ServerBuilder builder;
    AddReflection(builder);
    builder.RegisterService(&grpc_service_);
    // The builder gets no listening port of its own. gRPC calls reach this server through Serve,
    // which is handed the pointer in ServeOptions.
    server_ = builder.BuildAndStart().release();
    gateway_ = new Gateway(EchoMethods(service_), {.header_matcher = Matcher});
    for (const Route& r : {
             // Each star stands for one path segment, so
             // "/v1/projects/p1/locations/l1/services/s1:say" sets name to
             // "projects/p1/locations/l1/services/s1". The last field, "*", maps the whole body to
             // the request; the GET routes leave it empty and read query parameters instead.
             Route{"POST", "/v1/{name=projects/*/locations/*/services/*}:say", "/tessaro.httptest.Echo/Say", "*"},
             Route{"POST", "/v1beta/{name=projects/*/locations/*/services/*}:say", "/tessaro.httptest.Echo/Say", "*"},
             Route{"GET", "/say/{name}", "/tessaro.httptest.Echo/Say", ""},
             Route{"GET", "/watch", "/tessaro.httptest.Echo/Watch", ""},
         }) {
      base::Error err = gateway_->AddRoute(r);
      ASSERT_FALSE(err) << err.Message();
    }
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The real
    // number is known only from address() afterwards.
    auto listener = Listener::Listen("127.0.0.1:0");
    ASSERT_TRUE(listener.ok()) << listener.error().Message();
    listener_ = listener->release();
    Handler routed = [](const Request& req, ResponseWriter& w) {
      // This is a plain prefix test, so "/docsx" is answered here too while "/doc" goes on to the
      // gateway. CORS wraps only the gateway branch, which is why documentation answers carry no
      // CORS headers.
      if (req.path.starts_with("/docs")) {
        w.headers().Set("Content-Type", "text/plain");
        w.Send(200, "docs:" + req.path);
        return;
      }
      // Built once, by the first request that is not for the documentation. C++ makes this
      // initialisation thread-safe, and gateway_ already has its routes by then.
      static const Handler gw = WithCors(gateway_->handler());
      gw(req, w);
    };
    // The Host check is outermost, then the site check, then routing, so a refused request reaches
    // neither the documentation nor the gateway. The listener's own address is passed as an
    // accepted host.
    Handler handler = WithHostCheck(WithSiteCheck(routed), {listener_->address()});
    ServeOptions options{handler, server_};
    // Requests whose deadline passed while they waited to start: the same
    // checks, then the gateway's answer of such a call.
    options.expired = WithHostCheck(
        WithSiteCheck(WithCors([](const Request& req, ResponseWriter& w) { gateway_->ServeExpired(req, w); })),
        {listener_->address()});
    // The lambda copies options because the thread outlives this function. It is detached and
    // serves until the process ends, so gateway_, server_ and listener_ must stay alive and are
    // never deleted.
    std::thread([options] { Serve(*listener_, options); }).detach();
    std::string host;
    SplitHostPort(listener_->address(), &host, &port_);
  }

  // Bodies go as JSON unless the headers say otherwise.
  static Reply Fetch(std::string method, std::string target, std::string body = "",
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
    // The name is compared exactly as "Content-Type", so callers must spell it that way to replace
    // the default. An empty value still counts as given; RefusesCrossSiteRequests needs that to
    // send a body with a blank type.
    bool typed = false;
    for (const auto& [k, v] : headers) typed = typed || k == "Content-Type";
    if (!body.empty() && !typed) headers.emplace_back("Content-Type", "application/json");
    return testing::Fetch(port_, std::move(method), std::move(target), std::move(body), std::move(headers));
  }
  static int Connect() { return testing::Connect(port_); }
  static bool ReadUntil(int fd, std::string* got, std::string_view want) { return testing::ReadUntil(fd, got, want); }

  static std::string Path(std::string_view version = "v1") {
    return "/" + std::string(version) + "/projects/p1/locations/l1/services/s1:say";
  }

  // Declared ahead of grpc_service_, whose initialiser takes a reference to it; statics in one
  // class are set up in the order they are written.
  static inline EchoService service_;
  static inline EchoGrpc grpc_service_{service_};
  // The raw pointers run no destructor at exit, so the detached serving thread does not lose the
  // objects it works with while the process shuts down.
  static inline grpc::Server* server_ = nullptr;
  static inline Gateway* gateway_ = nullptr;
  static inline Listener* listener_ = nullptr;
  static inline std::string port_;
};

TEST_F(OnePortTest, RoutesAndBuildsRequests) {
  // The path overrides the body's name; unknown keys are fine.
  Reply r = Fetch("POST", Path("v1beta"), R"({"operationName":"Q","name":"x","what":1})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.headers["content-type"], "application/json");
  EXPECT_EQ(r.json()["data"]["name"], "projects/p1/locations/l1/services/s1");
  EXPECT_EQ(r.json()["data"]["operationName"], "Q");
  // Fields that were never set still appear in the JSON: a repeated field as [] and a message as
  // null. Clients can rely on the keys being there.
  EXPECT_EQ(r.json()["items"], nlohmann::json::array());
  EXPECT_EQ(r.json()["inner"], nullptr);

  // An empty body sends only the name; query parameters of POST routes are not read.
  r = Fetch("POST", Path() + "?operationName=Z&count=3", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["operationName"], "");
  EXPECT_EQ(r.json()["data"]["hasVariables"], false);


  // GET routes without a body read their query parameters, by field or JSON name.
  r = Fetch("GET", "/say/n1?operation_name=A&count=2&tags=a&tags=b&unknown=1&name=ignored");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["name"], "n1");
  EXPECT_EQ(r.json()["data"]["operationName"], "A");
  EXPECT_EQ(r.json()["data"]["count"], 2);
  EXPECT_EQ(r.json()["data"]["tags"], nlohmann::json::array({"a", "b"}));
  // A value that does not parse as its field's type is refused with INVALID_ARGUMENT (3), unlike
  // an unknown key, which is ignored.
  r = Fetch("GET", "/say/n1?count=many");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["code"], 3);
}

TEST_F(OnePortTest, UnmatchedPathsAndDocs) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", Path(), 405, R"({"code":12,"message":"Method Not Allowed","details":[]})"},
      {"PUT", Path(), 405, R"({"code":12,"message":"Method Not Allowed","details":[]})"},
      {"POST", "/v1/projects/p1/locations/l1/services/s1/connectors/c1:say", 404,
       R"({"code":5,"message":"Not Found","details":[]})"},
      {"POST", "/v1/projects/p1/locations/l1/services/:say", 404, R"({"code":5,"message":"Not Found","details":[]})"},
      {"POST", "/v1/projects/p1%2Fx/locations/l1/services/s1:say", 404,
       R"({"code":5,"message":"Not Found","details":[]})"},
      {"GET", "/docs", 200, "docs:/docs"},
      {"GET", "/docs/", 200, "docs:/docs/"},
      {"GET", "/docsx", 200, "docs:/docsx"},
      {"GET", "/doc", 404, R"({"code":5,"message":"Not Found","details":[]})"},
  };
  // A path that fits a route of another method gives 405 with code 12 and an Allow header; one
  // that fits no route gives 404 with code 5. The 404 rows show that a star takes neither extra
  // segments, nor an empty one, nor one with an escaped slash.
  for (const Case& c : cases) {
    Reply r = Fetch(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    if (r.status == 405) {
      EXPECT_EQ(r.headers["allow"], "POST");
    }
  }
  // gRPC's content type over HTTP/1.1 is just another gateway request.
  Reply r = Fetch("POST", "/tessaro.httptest.Echo/Say", "", {{"Content-Type", "application/grpc"}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.json()["code"], 5);
}

TEST_F(OnePortTest, RefusesBadBodies) {
  // Each body breaks one rule: not JSON at all, data after the value, two values, two members of
  // choice set together, a repeated key, or a word where a number belongs. The repeated "name" is
  // refused even though the path would override it.
  for (std::string body : {R"(not json)", R"({"operationName":"Q"} and then {)", R"({} {})",
                           R"({"choice":{"none":true,"claims":{}}})",
                           R"({"operationName":"a","operationName":"b"})", R"({"name":"a","name":"b"})",
                           R"({"count":"x"})"}) {
    Reply r = Fetch("POST", Path(), body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_EQ(r.json()["code"], 3) << body;
    EXPECT_FALSE(r.json()["message"].get<std::string>().empty());
    EXPECT_EQ(r.json()["details"], nlohmann::json::array());
  }
}

TEST_F(OnePortTest, StatusCodesToHttp) {
  // Indexed by gRPC code: kHttp[5] is 404 and kHttp[16] is 401. The loop starts at 1, so entry 0
  // only keeps the index aligned.
  const int kHttp[] = {200, 499, 500, 400, 504, 404, 409, 403, 429, 400, 409, 400, 501, 500, 503, 500, 401};
  for (int code = 1; code <= 16; ++code) {
    Reply r = Fetch("POST", Path(), R"({"operationName":"fail:)" + std::to_string(code) + R"("})");
    EXPECT_EQ(r.status, kHttp[code]) << code;
    EXPECT_EQ(r.body, R"({"code":)" + std::to_string(code) + R"(,"message":"it failed","details":[]})");
    // Only UNAUTHENTICATED (16), the 401 answer, carries WWW-Authenticate, and the check after the
    // loop shows that its value is the status message.
    EXPECT_EQ(r.headers.count("www-authenticate"), code == 16 ? 1u : 0u) << code;
  }
  EXPECT_EQ(Fetch("POST", Path(), R"({"operationName":"fail:16"})").headers["www-authenticate"], "it failed");
}

TEST_F(OnePortTest, WorkDonePastItsDeadlineIsAnsweredWithItsResult) {
  // The deadline decides whether the work starts and when it is asked to
  // stop, not how finished work is reported: a unary call that answers after
  // it gets its result on every transport.
  using testing::Via;
  for (Via via : {Via::kHttp1, Via::kHttp2}) {
    SCOPED_TRACE(testing::ViaName(via));
    // In Grpc-Timeout the unit m means milliseconds, so the 50 ms deadline passes long before the
    // 300 ms of work end.
    Reply r = testing::FetchVia(via, port_, "POST", Path(), R"({"operationName":"sleep:300"})",
                                {{"Content-Type", "application/json"}, {"Grpc-Timeout", "50m"}});
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["data"]["operationName"], "sleep:300");
  }
  // gRPC, passed through to the gRPC server (a raw client: gRPC's own would
  // end the call at its deadline itself).
  testing::RawClient client(port_);
  ASSERT_TRUE(client.connected());
  SayRequest say;
  say.set_operation_name("sleep:300");
  // On the wire each gRPC message follows a prefix that holds its length, so the prefix is built
  // from the serialised size before the bytes are appended.
  const std::string msg = testing::GrpcPrefix(say.ByteSizeLong()) + say.SerializeAsString();
  int32_t late = client.Open("/tessaro.httptest.Echo/Say", msg, msg.size(), true, {{"grpc-timeout", "50m"}});
  // A stream is cut off by its deadline, whatever its method returns then.
  WatchRequest watch;
  watch.set_count(1);
  // LOUD keeps the stream from ending by itself: after one message it ticks on, so only the 200 ms
  // deadline can close it.
  watch.set_mode(tessaro::httptest::LOUD);
  const std::string wmsg = testing::GrpcPrefix(watch.ByteSizeLong()) + watch.SerializeAsString();
  int32_t cut = client.Open("/tessaro.httptest.Echo/Watch", wmsg, wmsg.size(), true, {{"grpc-timeout", "200m"}});
  // Both calls share one connection and are pumped together. The 10 s are only an upper bound; the
  // wait ends as soon as both streams are closed.
  ASSERT_TRUE(client.PumpUntil([&] { return client.streams[late].closed && client.streams[cut].closed; },
                               std::chrono::seconds(10)));
  EXPECT_EQ(client.streams[late].fields["grpc-status"], "0") << client.streams[late].fields["grpc-message"];
  EXPECT_EQ(client.streams[cut].fields["grpc-status"], "4") << client.streams[cut].fields["grpc-message"];
  // Over the gateway the first message has normally gone out with a 200 head before the deadline,
  // so the failure can only follow as an error line in the body. The test therefore looks at the
  // body and not at the status.
  Reply r = Fetch("GET", "/watch?count=1&mode=LOUD", "", {{"Grpc-Timeout", "200m"}});
  EXPECT_THAT(r.body, HasSubstr(R"({"error":{"code":4,"message":"Deadline Exceeded")")) << r.body;
}

TEST_F(OnePortTest, RequestsQueuedPastTheirDeadlineAreAnsweredWithoutRunning) {
  // On one HTTP/2 connection two slow calls run (a new connection runs two
  // at once until its answers are known); the requests behind them with a
  // 1 s Grpc-Timeout are answered by the connection at their deadline, in
  // their route's form, long before the slow calls end, and nothing runs.
  testing::RawClient client(port_);
  ASSERT_TRUE(client.connected());
  const auto open = [&](const std::string& method, const std::string& path, const std::string& body,
                        std::vector<std::pair<std::string, std::string>> extra) {
    // The pseudo-headers come first because HTTP/2 forbids them after ordinary fields;
    // content-type and the extra fields are appended behind them.
    std::vector<std::pair<std::string, std::string>> headers = {
        {":method", method}, {":scheme", "http"}, {":authority", "127.0.0.1:" + port_}, {":path", path}};
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    headers.insert(headers.end(), extra.begin(), extra.end());
    return client.OpenWith(headers, body, body.size(), true);
  };
  const int32_t slow[] = {open("POST", Path(), R"({"operationName":"sleep:8000"})", {}),
                          open("POST", Path(), R"({"operationName":"sleep:8000"})", {})};
  // The condition is never true, so this simply pumps for 300 ms. It gives the two slow calls time
  // to start and fill both places before the short requests are opened.
  client.PumpUntil([] { return false; }, std::chrono::milliseconds(300));
  const std::vector<std::pair<std::string, std::string>> late = {{"grpc-timeout", "1S"},
                                                                  {"origin", "http://localhost:3000"}};
  struct Case {
    std::string name, method, path, body;
    std::string status, content;
  } cases[] = {
      {"unary", "POST", Path(), R"({"operationName":"mark"})", "504",
       R"({"code":4,"message":"Deadline Exceeded","details":[]})"},
      {"stream", "GET", "/watch?count=3", "", "504",
       "{\"error\":{\"code\":4,\"message\":\"Deadline Exceeded\",\"details\":[]}}\n"},
      {"no route", "GET", "/nowhere", "", "404", R"({"code":5,"message":"Not Found","details":[]})"},
  };
  std::vector<int32_t> ids;
  const auto start = std::chrono::steady_clock::now();
  // All three are opened after start is taken, so no deadline can fall due much earlier than 1 s
  // after it.
  for (const Case& c : cases) ids.push_back(open(c.method, c.path, c.body, late));
  EXPECT_TRUE(client.PumpUntil(
      [&] {
        for (int32_t id : ids) {
          if (!client.streams[id].closed) return false;
        }
        return true;
      },
      std::chrono::seconds(7)));
  const auto waited = std::chrono::steady_clock::now() - start;
  // An answer well before 1 s would mean that the requests were turned away at once and not held
  // until their deadline. The 100 ms allow for timer differences between client and server.
  EXPECT_GE(waited, std::chrono::milliseconds(900));
  // The slow calls end after 8 s: an answer that waited for them is a fault,
  // a loaded machine takes a little longer than 1 s.
  EXPECT_LT(waited, std::chrono::seconds(6));
  for (std::size_t i = 0; i < ids.size(); ++i) {
    testing::RawClient::Stream& s = client.streams[ids[i]];
    EXPECT_EQ(s.fields[":status"], cases[i].status) << cases[i].name;
    EXPECT_EQ(s.body, cases[i].content) << cases[i].name;
    // Answers given in place of a queued call still pass through CORS. Without this header a
    // browser page could not read the error.
    EXPECT_EQ(s.fields["access-control-allow-origin"], "http://localhost:3000") << cases[i].name;
  }
  // The slow streams must still be open here, which shows that the short requests were answered
  // while both calls were running.
  for (int32_t id : slow) EXPECT_FALSE(client.streams[id].closed);
}

TEST_F(OnePortTest, HeaderRules) {
  Reply r = Fetch("POST", Path(), "{}",
                  {{"X-Corvane-Auth-Token", "tok"},
                   {"X-Custom", "dropped"},
                   {"Authorization", "Bearer abc"},
                   {"Grpc-Metadata-Extra", "e"},
                   {"Grpc-Metadata-X-Gateway-Client-Peer", "6.6.6.6:1"},
                   {"X-Forwarded-For", "10.0.0.1"},
                   {"Grpc-Timeout", "5S"}});
  ASSERT_EQ(r.status, 200) << r.body;
  // Say echoes the metadata it received, so the checks below see what the header rules produced
  // and not what the client sent.
  nlohmann::json md = r.json()["data"]["metadata"];
  EXPECT_EQ(md["x-corvane-auth-token"], "tok");
  EXPECT_FALSE(md.contains("x-custom"));
  // Authorization arrives under two keys, its own name and the gateway- form. For
  // Grpc-Metadata-Extra the prefix is stripped and "extra" is left.
  EXPECT_EQ(md["authorization"], "Bearer abc");
  EXPECT_EQ(md["gateway-authorization"], "Bearer abc");
  EXPECT_EQ(md["extra"], "e");
  EXPECT_EQ(md["x-forwarded-host"], "127.0.0.1:" + port_);
  // The gateway appends the address of the connecting socket to the list the client sent, so the
  // last entry is the one it saw itself.
  EXPECT_EQ(md["x-forwarded-for"], "10.0.0.1, 127.0.0.1");
  EXPECT_TRUE(r.json()["data"]["hasDeadline"].get<bool>());
  // The services see the real socket peer, never a client's claim.
  EXPECT_THAT(r.json()["data"]["peer"].get<std::string>(), ::testing::StartsWith("127.0.0.1:"));

  EXPECT_EQ(Fetch("POST", Path(), "{}", {{"Grpc-Timeout", "soon"}}).status, 400);
  // Values of metadata names ending in -Bin are base64. One that cannot be decoded fails the
  // request with 400 before the method runs, while the well-formed one below passes.
  r = Fetch("POST", Path(), "{}", {{"Grpc-Metadata-Blob-Bin", "!!!"}});
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.json()["code"], 3);
  EXPECT_EQ(Fetch("POST", Path(), "{}", {{"Grpc-Metadata-Blob-Bin", "aGk="}}).status, 200);

  // Trailer metadata only for clients that accept trailers.
  EXPECT_EQ(Fetch("POST", Path(), "{}").headers.count("grpc-trailer-done"), 0u);
  r = Fetch("POST", Path(), "{}", {{"TE", "trailers"}});
  EXPECT_EQ(r.status, 200);
  // The Trailer header announces the name ahead of the body; the value itself comes from the
  // "done" entry that Say adds and follows after the body.
  EXPECT_EQ(r.headers["trailer"], "Grpc-Trailer-Done");
  EXPECT_EQ(r.headers["grpc-trailer-done"], "yes");
  EXPECT_EQ(r.json()["data"]["name"], "projects/p1/locations/l1/services/s1");
}

TEST_F(OnePortTest, Cors) {
  Reply r = Fetch("OPTIONS", Path(), "",
                  {{"Origin", "http://localhost:3000"},
                   {"Access-Control-Request-Method", "POST"},
                   {"Access-Control-Request-Headers", "content-type,x-corvane-auth-token"}});
  EXPECT_EQ(r.status, 204);
  // A pre-flight answer depends on the origin and on the requested method and headers, so a cache
  // has to keep them apart by all three. The ordinary POST answer below varies by Origin only.
  EXPECT_EQ(r.headers["vary"], "Origin, Access-Control-Request-Method, Access-Control-Request-Headers");
  EXPECT_EQ(r.headers["access-control-allow-origin"], "http://localhost:3000");
  EXPECT_EQ(r.headers["access-control-allow-methods"], "POST");
  EXPECT_EQ(r.headers["access-control-allow-headers"], "content-type,x-corvane-auth-token");
  EXPECT_EQ(r.headers["access-control-allow-credentials"], "true");

  // An allowed origin asking for a method that is not offered gets no grant.
  r = Fetch("OPTIONS", Path(), "", {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "PUT"}});
  // The refusal is still a 204. The browser blocks the request because the allow headers are
  // missing, not because of the status.
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);

  r = Fetch("POST", Path(), "{}", {{"Origin", "http://[::1]:8080"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["vary"], "Origin");
  EXPECT_EQ(r.headers["access-control-allow-origin"], "http://[::1]:8080");
  EXPECT_EQ(r.headers["access-control-allow-credentials"], "true");
  // Documentation answers carry no CORS headers.
  EXPECT_EQ(Fetch("GET", "/docs", "", {{"Origin", "http://localhost:3000"}}).headers.count("vary"), 0u);
}

TEST_F(OnePortTest, RefusesCrossSiteRequests) {
  // Pages of other sites are refused before anything runs, whatever they
  // send: pre-flights, simple requests, documentation reads.
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
  } cases[] = {
      {"POST", Path(), "{}", {{"Origin", "https://evil.example"}}, 403},
      {"POST", Path(), "{}", {{"Origin", "null"}}, 403},
      {"POST", Path(), "{}", {{"Origin", "http://localhost.evil.example"}}, 403},
      {"OPTIONS", Path(), "", {{"Origin", "https://evil.example"}, {"Access-Control-Request-Method", "POST"}}, 403},
      {"GET", "/docs", "", {{"Origin", "https://evil.example"}}, 403},
      {"GET", "/say/n1", "", {{"Origin", "https://evil.example"}}, 403},
      // Without an Origin, the fetch metadata of a state-changing request.
      {"POST", Path(), "{}", {{"Sec-Fetch-Site", "cross-site"}}, 403},
      {"GET", "/say/n1", "", {{"Sec-Fetch-Site", "cross-site"}}, 200},
      {"POST", Path(), "{}", {{"Sec-Fetch-Site", "same-site"}}, 200},
      {"POST", Path(), "{}", {{"Origin", "http://127.0.0.1.evil.example:" + port_}}, 403},
      {"POST", Path(), "{}", {{"Origin", "http://127.0.0.1:" + port_}}, 200},
      // Bodies are JSON only as JSON: a form or plain text needs no pre-flight.
      {"POST", Path(), "{}", {{"Content-Type", "text/plain"}}, 415},
      {"POST", Path(), "{}", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
      {"POST", Path(), "{}", {{"Content-Type", "multipart/form-data; boundary=x"}}, 415},
      {"POST", Path(), "{}", {{"Content-Type", ""}}, 415},
      {"POST", Path(), "{}", {{"Content-Type", "Application/JSON; charset=utf-8"}}, 200},
      {"POST", Path(), "{}", {{"Content-Type", "application/merge-patch+json"}}, 200},
      {"POST", Path(), "", {{"Content-Type", "text/plain"}}, 200},
  };
  // Origins are judged by their whole host, so "localhost.evil.example" fails despite how it
  // begins. A cross-site Sec-Fetch-Site stops the POST but not the GET. The last row passes with
  // text/plain because the type matters only when there is a body.
  for (const Case& c : cases) {
    Reply r = Fetch(c.method, c.target, c.body, c.headers);
    std::string label = c.method + " " + c.target + " " + (c.headers.empty() ? "" : c.headers[0].second);
    EXPECT_EQ(r.status, c.status) << label << ": " << r.body;
    if (r.status == 403) {
      EXPECT_EQ(r.json()["code"], 7) << label;
      EXPECT_THAT(r.json()["message"].get<std::string>(), HasSubstr("cross-site request refused")) << label;
    }
    if (r.status == 415) {
      EXPECT_EQ(r.json()["code"], 3) << label;
    }
  }
}

TEST_F(OnePortTest, HostCheck) {
  // The port is not compared for loopback names: "LOCALHOST:80" and "[::1]:3628" pass although the
  // server listens on another port. Case does not matter either.
  for (std::string host : std::vector<std::string>{"localhost", "LOCALHOST:80", "127.0.0.1", "[::1]:3628", "127.0.0.1:" + port_}) {
    EXPECT_EQ(Fetch("GET", "/docs", "", {{"Host", host}}).status, 200) << host;
  }
  // The right port does not help a foreign name. Every request still connects to the same local
  // socket, so the Host header alone decides.
  for (std::string host : std::vector<std::string>{"evil.example", "evil.example:" + port_, "10.1.2.3"}) {
    Reply r = Fetch("POST", Path(), "{}", {{"Host", host}});
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_EQ(r.json()["code"], 7) << host;
    EXPECT_EQ(Fetch("GET", "/docs", "", {{"Host", host}}).status, 403) << host;
  }
}

TEST_F(OnePortTest, Streams) {
  int fd = Connect();
  std::string req = "GET /watch?serviceId=s&count=1&mode=LOUD HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  // The text closes the JSON and adds the line's newline; the final CRLF ends the chunk. Waiting
  // for it makes sure that the headers and one whole message are in got.
  ASSERT_TRUE(ReadUntil(fd, &got, "}}\n\r\n")) << got;  // the first line's chunk
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(got, HasSubstr("Grpc-Metadata-Tessaro: true\r\n"));
  EXPECT_THAT(got, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(got, HasSubstr(R"({"result":{"data":null,"items":[],"mode":"MODE_UNSPECIFIED","inner":null,)"
                             R"("byKey":{},"text":"s0"}})"
                             "\n"));
  // The client leaves; the next write notices and the call is cancelled.
  int before = watch_cancelled.load();
  close(fd);
  for (int i = 0; i < 250 && watch_cancelled.load() == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_GT(watch_cancelled.load(), before);

  // A finished stream ends its chunked body; a failure is an {"error":...} line.
  Reply r = Fetch("GET", "/watch?service_id=a&count=2");
  EXPECT_EQ(r.status, 200);
  EXPECT_THAT(r.body, HasSubstr(R"("text":"a0"}})"));
  EXPECT_THAT(r.body, HasSubstr(R"("text":"a1"}})"));
  // The method fails before its first message, so the status line is not out yet and can still be
  // 404. The body keeps the stream's form, an error object on a line of its own.
  r = Fetch("GET", "/watch?documentPath=fail");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":{"code":5,"message":"no such document","details":[]}})"
                    "\n");
}

TEST_F(OnePortTest, KeepAliveAndIdleConnections) {
  // Idle connections, some mid-request, hold up nobody.
  std::vector<int> idle;
  for (int i = 0; i < 100; ++i) {
    idle.push_back(Connect());
    if (i % 2 == 0) {
      // The 21 bytes are the request line with its CRLF. Every second connection stops there,
      // leaving the server with a head that never ends, while the others send nothing.
      ASSERT_EQ(write(idle.back(), "POST /v1/x HTTP/1.1\r\n", 21), 21);
    }
  }
  EXPECT_EQ(Fetch("POST", Path(), "{}").status, 200);
  for (int fd : idle) close(fd);

  // A client that asks to close gets its answer and the close.
  EXPECT_EQ(Fetch("POST", Path(), "{}", {{"Connection", "close"}}).headers["connection"], "close");

  // Two requests on one connection, the second with a chunked body.
  int fd = Connect();
  // Both requests go out in one write, so the server must take exactly the 2 bytes of the first
  // body to find the second request. Chunk sizes are hexadecimal: 14 is 20 bytes, the text up to
  // "K", and the closing brace comes alone in a chunk of 1, so the JSON has to be joined before
  // parsing.
  std::string two = "POST " + Path() +
                    " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}" +
                    "POST " + Path() +
                    " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    "14\r\n{\"operationName\":\"K\"\r\n1\r\n}\r\n0\r\n\r\n";
  ASSERT_EQ(write(fd, two.data(), two.size()), static_cast<ssize_t>(two.size()));
  std::string got;
  // Only the second request names "K", so finding it shows that both were read from the one
  // connection.
  EXPECT_TRUE(ReadUntil(fd, &got, R"("operationName":"K")")) << got;
  close(fd);
}

// The same requests over HTTP/1.1, HTTP/2 with prior knowledge and an
// HTTP/1.1 request upgraded to HTTP/2 get the same answers: routing, the
// gateway's statuses, CORS, the site and Host checks, deadlines, HEAD.
TEST_F(OnePortTest, EveryRouteOverEveryProtocol) {
  using testing::Via;
  const std::string json = "application/json";
  struct Case {
    std::string method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::vector<std::string> same_headers;  // beside content-type
  } cases[] = {
      {"GET", "/docs", "", {}, 200, {}},
      {"HEAD", "/docs/x", "", {}, 200, {"content-length"}},
      {"GET", "/doc", "", {}, 404, {}},
      {"POST", Path(), R"({"operationName":"Q","count":3})", {{"Content-Type", json}}, 200, {}},
      {"POST", Path(), "{}",
       {{"Content-Type", json}, {"X-Corvane-Auth-Token", "tok"}, {"X-Custom", "no"}, {"Grpc-Timeout", "5S"},
        {"Origin", "http://localhost:3000"}},
       200, {"vary", "access-control-allow-origin", "access-control-allow-credentials"}},
      {"GET", "/say/n1?count=2&tags=a&tags=b", "", {}, 200, {}},
      {"GET", Path(), "", {}, 405, {"allow"}},
      {"POST", Path(), R"({"operationName":"fail:5"})", {{"Content-Type", json}}, 404, {}},
      {"POST", Path(), "{}", {{"Content-Type", "text/plain"}}, 415, {}},
      {"POST", Path(), "{} {}", {{"Content-Type", json}}, 400, {}},
      {"POST", Path(), "{}", {{"Content-Type", json}, {"Grpc-Timeout", "soon"}}, 400, {}},
      {"POST", Path(), "{}", {{"Content-Type", json}, {"Origin", "https://evil.example"}}, 403, {}},
      {"POST", Path(), "{}", {{"Content-Type", json}, {"Sec-Fetch-Site", "cross-site"}}, 403, {}},
      {"GET", "/docs", "", {{"Host", "evil.example"}}, 403, {}},
      {"OPTIONS", Path(), "", {{"Origin", "http://localhost:3000"}, {"Access-Control-Request-Method", "POST"}}, 204,
       {"vary", "access-control-allow-methods"}},
      {"GET", std::string(1000, '/'), "", {}, 404, {}},
      {"GET", "/say/%zz", "", {}, 400, {}},
  };
  // What depends on the connection: the client's port.
  auto stable = [](std::string body) {
    // The false argument makes the parser return a discarded value instead of throwing, so plain
    // text such as a "docs:" body is returned unchanged. Otherwise the peer is removed, since its
    // port differs from connection to connection.
    if (auto j = nlohmann::json::parse(body, nullptr, false); !j.is_discarded() && j.contains("data")) {
      j["data"].erase("peer");
      return j.dump();
    }
    return body;
  };
  for (const Case& c : cases) {
    const std::string label = c.method + " " + c.target.substr(0, 60) + " " + c.body;
    // The HTTP/1.1 answer is checked against the table first and then serves as the model for the
    // other two protocols.
    Reply want = testing::FetchVia(Via::kHttp1, port_, c.method, c.target, c.body, c.headers);
    ASSERT_EQ(want.status, c.status) << label << ": " << want.body;
    for (Via via : {Via::kHttp2, Via::kH2c}) {
      Reply got = testing::FetchVia(via, port_, c.method, c.target, c.body, c.headers);
      const std::string where = label + " over " + std::string(testing::ViaName(via));
      EXPECT_EQ(got.protocol, "HTTP/2") << where;
      EXPECT_EQ(got.status, want.status) << where << ": " << got.body;
      EXPECT_EQ(stable(got.body), stable(want.body)) << where;
      EXPECT_EQ(got.headers["content-type"], want.headers["content-type"]) << where;
      for (const std::string& h : c.same_headers) EXPECT_EQ(got.headers[h], want.headers[h]) << where << " " << h;
      // Fields of HTTP/1.1's connection handling never go out on HTTP/2.
      EXPECT_EQ(got.headers.count("connection") + got.headers.count("transfer-encoding"), 0u) << where;
    }
  }

  // The documentation handler's HEAD answer has its length but no body.
  Reply head = testing::FetchVia(Via::kHttp2, port_, "HEAD", "/docs/x");
  // The body would be "docs:/docs/x", which is 5 plus 7 characters, so the length of 12 is that of
  // the GET answer.
  EXPECT_EQ(head.headers["content-length"], "12");
  EXPECT_EQ(head.body, "");

  // Trailer metadata as trailers, on HTTP/2 too.
  Reply r = testing::FetchVia(Via::kHttp2, port_, "POST", Path(), "{}", {{"Content-Type", json}, {"TE", "trailers"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["grpc-trailer-done"], "yes");
  EXPECT_EQ(r.json()["data"]["name"], "projects/p1/locations/l1/services/s1");
}

TEST_F(OnePortTest, StreamsOverHttp2EndWhenTheClientResets) {
  using testing::Via;
  for (Via via : {Via::kHttp2, Via::kH2c}) {
    int before = watch_cancelled.load();
    // A LOUD stream does not end by itself. The last argument is the text to read up to, after
    // which the client drops the stream and the method must be cancelled.
    Reply r = testing::FetchVia(via, port_, "GET", "/watch?serviceId=s&count=1&mode=LOUD", "", {}, "}}\n");
    EXPECT_EQ(r.status, 200) << testing::ViaName(via);
    EXPECT_EQ(r.headers["grpc-metadata-tessaro"], "true");
    // Only the beginning is compared, because ticks may already have followed the first message by
    // the time the client stops.
    EXPECT_THAT(r.body, ::testing::StartsWith(R"({"result":{"data":null,"items":[],"mode":"MODE_UNSPECIFIED",)"
                                              R"("inner":null,"byKey":{},"text":"s0"}})"
                                              "\n"));
    for (int i = 0; i < 250 && watch_cancelled.load() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(watch_cancelled.load(), before) << testing::ViaName(via);
  }
  // A stream that ends, and one that fails before its first message.
  Reply r = testing::FetchVia(Via::kHttp2, port_, "GET", "/watch?service_id=a&count=2");
  EXPECT_EQ(r.status, 200);
  // Each message is one JSON line, so two messages leave two newlines and nothing is added when
  // the stream ends.
  EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 2);
  r = testing::FetchVia(Via::kHttp2, port_, "GET", "/watch?documentPath=fail");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":{"code":5,"message":"no such document","details":[]}})"
                    "\n");
}

TEST_F(OnePortTest, GrpcOnTheSamePort) {
  auto channel = grpc::CreateChannel("127.0.0.1:" + port_, grpc::InsecureChannelCredentials());
  auto stub = Echo::NewStub(channel);
  grpc::ClientContext ctx;
  ctx.AddMetadata("x-gateway-client-peer", "6.6.6.6:1");
  SayRequest req;
  req.set_name("direct");
  SayResponse resp;
  grpc::Status st = stub->Say(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(resp.data().fields().at("name").string_value(), "direct");
  // Direct callers are named by their socket, whatever metadata they send.
  EXPECT_THAT(resp.data().fields().at("peer").string_value(), ::testing::StartsWith("127.0.0.1:"));

  // A call its client cancels is seen as cancelled by the method, however
  // rarely the transport is asked.
  {
    grpc::ClientContext wait_ctx;
    SayRequest wait;
    wait.set_operation_name("wait");
    // Taken before the call is made, so that its cancellation always shows as a rise over this
    // value.
    int before = say_cancelled.load();
    // Cancelled once the method runs (a call cancelled before it came would
    // never reach it).
    std::thread canceller([&wait_ctx, waiting = say_waiting.load()] {
      for (int i = 0; i < 1500 && say_waiting.load() == waiting; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      wait_ctx.TryCancel();
    });
    SayResponse ignored;
    EXPECT_EQ(stub->Say(&wait_ctx, wait, &ignored).error_code(), grpc::StatusCode::CANCELLED);
    // The thread uses wait_ctx by reference, so it has to finish before the block ends and the
    // context is destroyed.
    canceller.join();
    // The client gets CANCELLED from its own TryCancel at once, perhaps before the method has
    // looked. The server's side is therefore awaited separately, for up to 5 s.
    for (int i = 0; i < 250 && say_cancelled.load() == before; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(say_cancelled.load(), before);
  }

  // Reflection v1 and v1alpha (wire-identical messages) list the services.
  for (std::string method : {"/grpc.reflection.v1.ServerReflection/ServerReflectionInfo",
                             "/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"}) {
    // The v1 message types serve both method names because the messages are the same on the wire;
    // only the path in PrepareCall differs.
    grpc::TemplatedGenericStub<grpc::reflection::v1::ServerReflectionRequest,
                               grpc::reflection::v1::ServerReflectionResponse>
        generic(channel);
    grpc::ClientContext rctx;
    grpc::CompletionQueue cq;
    // Every operation reports on cq under its tag. One is started at a time and awaited before the
    // next, so each Next returns the one just started; ok turns false when it failed.
    auto call = generic.PrepareCall(&rctx, method, &cq);
    void* tag;
    bool ok;
    call->StartCall(reinterpret_cast<void*>(1));
    ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
    grpc::reflection::v1::ServerReflectionRequest rreq;
    rreq.set_list_services("");
    // WriteLast also ends the client's side of the stream, so no separate WritesDone is needed
    // before Finish.
    call->WriteLast(rreq, grpc::WriteOptions(), reinterpret_cast<void*>(2));
    ASSERT_TRUE(cq.Next(&tag, &ok) && ok);
    grpc::reflection::v1::ServerReflectionResponse rresp;
    call->Read(&rresp, reinterpret_cast<void*>(3));
    ASSERT_TRUE(cq.Next(&tag, &ok) && ok) << method;
    std::vector<std::string> names;
    for (const auto& s : rresp.list_services_response().service()) names.push_back(s.name());
    EXPECT_THAT(names, ::testing::IsSupersetOf({"tessaro.httptest.Echo", "grpc.reflection.v1.ServerReflection",
                                                "grpc.reflection.v1alpha.ServerReflection"}))
        << method;
    grpc::Status fst;
    call->Finish(&fst, reinterpret_cast<void*>(4));
    cq.Next(&tag, &ok);
    // A completion queue must be shut down and drained before it is destroyed; the empty loop runs
    // until Next returns false.
    cq.Shutdown();
    while (cq.Next(&tag, &ok)) {
    }
  }
}

TEST(ListenerTest, ReportsFailures) {
  auto missing_port = Listener::Listen("127.0.0.1");
  ASSERT_FALSE(missing_port.ok());
  EXPECT_EQ(missing_port.error().Message(), "listen tcp 127.0.0.1: address 127.0.0.1: missing port in address");
  auto first = Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(first.ok());
  // first still holds its port, so binding the same address again must fail, and the error names
  // both the address and the step that failed.
  auto again = Listener::Listen((*first)->address());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Message(), "listen tcp " + (*first)->address() + ": bind: address already in use");
  auto v6 = Listener::Listen("[::1]:0");
  // A machine without IPv6 cannot bind [::1], so the address is checked only when listening
  // worked.
  if (v6.ok()) {
    EXPECT_THAT((*v6)->address(), ::testing::StartsWith("[::1]:"));
  }
}

TEST(HeadersTest, CanonicalKeysAndQueries) {
  EXPECT_EQ(CanonicalHeaderKey("grpc-metadata-tessaro"), "Grpc-Metadata-Tessaro");
  EXPECT_EQ(CanonicalHeaderKey("X-CORVANE-auth"), "X-Corvane-Auth");
  // A name with a character that header names may not contain, here a space, comes back unchanged
  // instead of partly capitalised.
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  std::vector<std::pair<std::string, std::string>> q;
  // In a query a plus sign is a space, %2F decodes to a slash, and a key without an equals sign
  // gets an empty value. Pairs keep their order.
  ASSERT_TRUE(ParseQuery("a=1&b=x+y&c=%2F&d", &q));
  EXPECT_EQ(q, (std::vector<std::pair<std::string, std::string>>{{"a", "1"}, {"b", "x y"}, {"c", "/"}, {"d", ""}}));
  EXPECT_FALSE(ParseQuery("a=%zz", &q));
  // The default rules alone drop X-Custom and strip the Grpc-Metadata- prefix; Matcher above
  // builds on these results.
  EXPECT_EQ(DefaultHeaderMatcher("X-Custom"), std::nullopt);
  EXPECT_EQ(DefaultHeaderMatcher("User-Agent"), "gateway-user-agent");
  EXPECT_EQ(DefaultHeaderMatcher("Grpc-Metadata-Foo"), "foo");
}

}  // namespace
}  // namespace http
