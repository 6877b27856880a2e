// The calls of the HTTP/2 transport (internal/http2.h): a unary gRPC method
// of `ServeOptions::grpc_unary` or a plain HTTP request for
// `ServeOptions::handler`, run on a serving thread with its request taken out
// of its stream, its answer handed back to the connection as events; and the
// sink of the streams passed through to the gRPC server.

#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include <glog/logging.h>

#include "absl/synchronization/mutex.h"
#include "lib/base/format.h"
#include "lib/http/internal/http2.h"

namespace http::internal {
namespace {

// Fields of HTTP/1.1 that manage its connection, which HTTP/2 forbids.
bool HopByHop(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

std::string LowerName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// A handler's header fields as HTTP/2 takes them: lower-case names, without
// the fields of HTTP/1.1's connection handling, and without a length of the
// handler's own (the writer knows the body's).
void AddHttpFields(const Headers& headers, Fields* out) {
  for (const auto& [k, v] : headers) {
    std::string name = LowerName(k);
    if (HopByHop(name) || name == "content-length" || name.empty()) continue;
    out->Add(name, v);
  }
}

// The CallContext of a unary call run here.
class InlineContext final : public CallContext {
 public:
  explicit InlineContext(std::shared_ptr<CallState> state) : state_(std::move(state)) {}
  bool IsCancelled() const override { return state_->cancelled.load() || CallContext::IsCancelled(); }

 private:
  std::shared_ptr<CallState> state_;
};

// A plain HTTP stream held open after its call returned (ResponseWriter::Hold):
// no thread waits for its next parts. Its source's wake-ups, room freed up
// by the client, its deadline (HeldStream::deadline, which the connection's
// turn keeps) and the stream's cancellation (the client reset it or left,
// which the connection's turns notice) each submit a turn that pumps the
// source's parts to the connection as events, as long as the connection's
// answer budget has room. Its end (finished, cancelled) is the
// call's last event, which returns the stream's slot and counts.
class HeldHttp2 final : public std::enable_shared_from_this<HeldHttp2> {
 public:
  HeldHttp2(Connection& conn, Call& call, bool head, std::shared_ptr<HeldStream> held)
      : conn_(std::static_pointer_cast<Connection>(conn.shared_from_this())),
        stream_(call.stream),
        state_(call.state),
        head_(head),
        held_(std::move(held)) {}

  static void Begin(Connection& conn, Call& call, bool head, std::shared_ptr<HeldStream> held) {
    auto self = std::make_shared<HeldHttp2>(conn, call, head, std::move(held));
    {
      // The call's state keeps the held stream while it lasts (End lets
      // go); its source holds it only weakly.
      absl::MutexLock lock(&self->state_->mu);
      self->state_->on_news = [self] { self->Wake(); };
    }
    self->held_->Start([weak = std::weak_ptr<HeldHttp2>(self)] {
      if (auto s = weak.lock()) s->Wake();
    });
    self->Wake();
  }

 private:
  class Out final : public PumpWriter {
   public:
    explicit Out(HeldHttp2& h) : h_(h) {}
    bool WriteChunk(std::string_view data) override {
      if (h_.finished_ || h_.state_->cancelled.load()) return false;
      if (h_.head_ || data.empty()) return true;
      Event ev;
      ev.stream = h_.stream_;
      ev.data.emplace_back(data);
      ev.charged = data.size();
      h_.conn_->answers().Charge(ev.charged);
      h_.conn_->Post(std::move(ev));
      return true;
    }
    bool Finish(const Headers& trailers) override {
      if (h_.finished_) return false;
      h_.finished_ = true;
      AddHttpFields(trailers, &h_.trailers_);
      return true;
    }

   private:
    HeldHttp2& h_;
  };

  void Wake() {
    {
      absl::MutexLock lock(&mu_);
      if (ended_ || scheduled_) return;
      scheduled_ = true;
    }
    conn_->admission().Submit([self = shared_from_this()] { self->Turn(); });
  }

  void Turn() {
    {
      absl::MutexLock lock(&mu_);
      scheduled_ = false;
      if (ended_ || busy_) {
        again_ = !ended_;
        return;
      }
      busy_ = true;
    }
    for (;;) {
      {
        absl::MutexLock lock(&mu_);
        again_ = false;
      }
      if (!Step()) {
        End();
        return;
      }
      absl::MutexLock lock(&mu_);
      if (!again_) {
        busy_ = false;
        return;
      }
    }
  }

  // One look: false once the stream is over.
  bool Step() {
    if (state_->cancelled.load()) return false;
    // Without room, the connection wakes it (on_news) once room comes back.
    if (conn_->answers().Want()) {
      Out out(*this);
      held_->Pump(out);
    }
    return !finished_ && !state_->cancelled.load();
  }

  void End() {
    {
      absl::MutexLock lock(&mu_);
      ended_ = true;
    }
    {
      absl::MutexLock lock(&state_->mu);
      state_->on_news = nullptr;
    }
    held_.reset();
    Event ev;
    ev.stream = stream_;
    ev.streaming = true;
    ev.done = true;
    ev.end = finished_ && !head_;
    ev.trailers = std::move(trailers_);
    conn_->Post(std::move(ev));
    conn_->ReturnStreamSlot();
  }

  const std::shared_ptr<Connection> conn_;
  const int32_t stream_;
  const std::shared_ptr<CallState> state_;
  const bool head_;
  // The turn holder's.
  std::shared_ptr<HeldStream> held_;
  bool finished_ = false;
  Fields trailers_;

  absl::Mutex mu_;
  bool busy_ ABSL_GUARDED_BY(mu_) = false;
  bool again_ ABSL_GUARDED_BY(mu_) = false;
  bool scheduled_ ABSL_GUARDED_BY(mu_) = false;
  bool ended_ ABSL_GUARDED_BY(mu_) = false;
};

// ":status" and the handler's fields.
void AddHttpStatus(int status, const Headers& headers, Fields& out) {
  out.Add(":status", std::to_string(status));
  AddHttpFields(headers, &out);
}

// A whole answer of `status` and `body` as the call's last event: its
// length, no body for HEAD or statuses without one.
void WholeAnswer(int status, std::string_view body, const Headers& headers, bool head, Event& ev) {
  Fields f;
  AddHttpStatus(status, headers, f);
  const bool bodiless = status == 204 || status == 304 || status < 200;
  if (!bodiless) f.Add("content-length", std::to_string(body.size()));
  ev.head = true;
  ev.fields = std::move(f);
  if (head || bodiless || body.empty()) {
    ev.head_only = true;
    return;
  }
  ev.data.emplace_back(body);
  ev.end = true;
}

// The answer of a plain HTTP request: status and fields in one HEADERS
// frame, the body as DATA frames (a chunk of a stream as it comes), trailer
// fields in a last HEADERS frame. A HEAD request gets the fields alone. A
// whole answer, and the end of a stream, go with the call's last event; a
// stream's head and chunks go at once. A chunk waits while more than the
// answer budget of the stream is unsent; a client that takes nothing of it
// for the write time-out loses the stream. The budget is the connection's:
// its other answers, of any kind, count too.
class HttpWriter final : public ResponseWriter {
 public:
  HttpWriter(Connection& conn, Call& call, bool head) : conn_(conn), call_(call), head_(head) {
    last_.stream = call.stream;
  }
  ~HttpWriter() override {
    if (slot_) conn_.ReturnStreamSlot();
  }

  Headers& headers() override { return headers_; }
  bool started() const override { return started_; }

  bool Send(int status, std::string_view body) override {
    if (started_) return false;
    started_ = true;
    Whole(status, body);
    return Live();
  }

  bool ReserveStream() override {
    if (slot_) return true;
    if (started_) return false;
    // Streams held open take at most their share of the stream slots, the
    // connection's and the server's.
    if (std::string refused = conn_.TakeStreamSlot(); !refused.empty()) {
      started_ = true;
      headers_ = Headers();
      headers_.Set("Content-Type", "text/plain; charset=utf-8");
      Whole(503, "503 Service Unavailable: " + refused);
      failed_ = true;
      return false;
    }
    slot_ = true;
    return true;
  }

  bool Hold(std::shared_ptr<HeldStream> held) override {
    // (A stream with a deadline is woken then by the connection's turn.)
    if (!streaming_ || finished_ || failed_ || held_ != nullptr || !Live() || conn_.admission().one_thread()) {
      return false;
    }
    held_ = std::move(held);
    return true;
  }

  bool StartStream(int status) override {
    if (started_) return false;
    if (!ReserveStream()) return false;
    started_ = true;
    streaming_ = true;
    Event ev;
    ev.stream = call_.stream;
    ev.head = true;
    ev.streaming = true;
    ev.fields = Status(status);
    ev.head_only = head_;
    if (!conn_.PostFromCall(std::move(ev))) return Fail();
    return Live();
  }

  bool WriteChunk(std::string_view data) override {
    if (!streaming_ || finished_ || failed_) return false;
    if (!Live()) return Fail();
    if (head_ || data.empty()) return true;
    CallState& state = *call_.state;
    Event ev;
    ev.stream = call_.stream;
    ev.data.emplace_back(data);
    ev.charged = data.size();
    conn_.answers().Charge(ev.charged);
    if (!conn_.PostFromCall(std::move(ev))) return Fail();
    answer_bytes_ += data.size();
    // Past the budget the writer waits for the client to take some; while
    // it takes nothing for the write time-out, the stream is given up.
    if (!conn_.answers().AwaitRoom(state.cancelled, conn_.options().write_timeout)) {
      Event reset;
      reset.kind = Event::Kind::kReset;
      reset.stream = call_.stream;
      conn_.PostFromCall(std::move(reset));
      return Fail();
    }
    if (state.cancelled.load()) return Fail();
    return true;
  }

  bool Finish(const Headers& trailers) override {
    if (!streaming_ || finished_ || failed_) return false;
    finished_ = true;
    if (head_) return Live();
    last_.end = true;
    AddHttpFields(trailers, &last_.trailers);
    return Live();
  }

  // The call's last event: what is left of its answer.
  Event Close() {
    if (held_ != nullptr) {
      // The stream goes on without the call's thread; its end is the
      // stream's last event.
      slot_ = false;
      Event ev;
      ev.stream = call_.stream;
      ev.held = true;
      ev.held_until = held_->deadline();
      HeldHttp2::Begin(conn_, call_, head_, std::move(held_));
      return ev;
    }
    if (streaming_ && !finished_ && !failed_) Finish({});
    last_.streaming = streaming_;
    last_.answer_bytes = answer_bytes_;
    return std::move(last_);
  }

 private:
  void Whole(int status, std::string_view body) {
    WholeAnswer(status, body, headers_, head_, last_);
    if (last_.end) answer_bytes_ += body.size();
  }
  Fields Status(int status) const {
    Fields f;
    AddHttpStatus(status, headers_, f);
    return f;
  }
  bool Live() const { return !call_.state->cancelled.load(); }
  bool Fail() {
    failed_ = true;
    return false;
  }

  Connection& conn_;
  Call& call_;
  const bool head_;
  Headers headers_;
  Event last_;
  std::size_t answer_bytes_ = 0;
  bool started_ = false;
  bool streaming_ = false;
  bool slot_ = false;
  bool finished_ = false;
  bool failed_ = false;
  std::shared_ptr<HeldStream> held_;
};

// The HTTP request of a call, its fields and body moved out; false (and an
// answer written) when its target does not split.
bool MakeRequest(Call& call, Request& req, ResponseWriter& w) {
  req.method = std::move(call.method);
  req.target = std::move(call.path);
  req.version = 20;
  req.peer = call.peer;
  req.local = call.local;
  if (!SplitTarget(&req)) {
    w.headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.Send(400, "400 Bad Request: invalid URL escape");
    return false;
  }
  // :authority stands for Host; cookies split over several fields are one
  // header again.
  if (call.has_authority) req.headers.Add("host", call.authority);
  std::string cookie;
  int cookies = 0;
  for (auto& [k, v] : call.fields) {
    if (k == "host" && call.has_authority) continue;
    if (k == "cookie") {
      cookie += (cookies++ == 0 ? "" : "; ") + v;
      continue;
    }
    req.headers.Add(std::move(k), std::move(v));
  }
  if (cookies > 0) req.headers.Add("cookie", std::move(cookie));
  call.fields.clear();
  req.body = std::move(call.body);
  req.arrived = call.arrived;
  return true;
}

// The answer of a request whose deadline passed before it started
// (ServeOptions::expired), whole: a stream's head, chunks and end are kept
// until it returns; it holds no stream slot and nothing waits.
class ExpiredWriter final : public ResponseWriter {
 public:
  ExpiredWriter(int32_t stream, bool head) : head_(head) { ev_.stream = stream; }

  Headers& headers() override { return headers_; }
  bool started() const override { return started_; }
  bool Send(int status, std::string_view body) override {
    if (started_) return false;
    started_ = true;
    WholeAnswer(status, body, headers_, head_, ev_);
    return true;
  }
  bool StartStream(int status) override {
    if (started_) return false;
    started_ = streaming_ = true;
    ev_.head = true;
    AddHttpStatus(status, headers_, ev_.fields);
    ev_.head_only = head_;
    return true;
  }
  bool WriteChunk(std::string_view data) override {
    if (!streaming_ || ev_.end) return false;
    if (!head_ && !data.empty()) ev_.data.emplace_back(data);
    return true;
  }
  bool Finish(const Headers& trailers) override {
    if (!streaming_ || ev_.end) return false;
    ev_.end = !head_;
    AddHttpFields(trailers, &ev_.trailers);
    return true;
  }
  Event Close() {
    if (!started_) Send(500, "");
    if (streaming_ && !head_) ev_.end = true;
    return std::move(ev_);
  }

 private:
  const bool head_;
  Headers headers_;
  Event ev_;
  bool started_ = false;
  bool streaming_ = false;
};

Event RunHttp(Connection& conn, Call& call) {
  Request req;
  HttpWriter w(conn, call, call.method == "HEAD");
  if (!MakeRequest(call, req, w)) return w.Close();
  req.client_gone = [state = call.state] { return state->cancelled.load(); };
  const bool large = req.body.size() >= kLargeBodyBytes;
  try {
    conn.options().handler(req, w);
  } catch (const std::exception& e) {
    LOG(ERROR) << base::Sprintf("HTTP/2 request %s failed: %s", req.target, e.what());
  }
  if (!w.started()) w.Send(500, "");
  if (large) {
    // As on the HTTP/1.1 side: what a large body cost goes back.
    req = Request();
    malloc_trim(0);
  }
  return w.Close();
}

Event RunGrpc(Connection& conn, Call& call) {
  InlineContext ctx(call.state);
  ctx.mutable_client_metadata() = std::move(call.metadata);
  ctx.set_peer(call.peer);
  std::chrono::nanoseconds timeout{};
  if (call.has_timeout && ParseGrpcTimeout(call.timeout, &timeout)) {
    // From the request's arrival: time it waited here counts.
    ctx.set_deadline(call.arrived + std::chrono::duration_cast<std::chrono::microseconds>(timeout));
  }
  const GrpcUnary& fn = conn.options().grpc_unary->find(call.path)->second;
  std::string response;
  grpc::Status st;
  // The deadline decides whether the work starts (and the method stops at
  // it); work that finished is answered with its result, however late.
  if (std::chrono::system_clock::now() > ctx.deadline()) {
    st = DeadlineExceeded();
  } else {
    try {
      st = fn(ctx, std::string_view(call.body).substr(kMessagePrefixBytes), &response);
    } catch (const std::exception& e) {
      LOG(ERROR) << base::Sprintf("gRPC call %s failed: %s", call.path, e.what());
      st = grpc::Status(grpc::StatusCode::UNKNOWN, "");
    }
  }
  std::string().swap(call.body);
  Event ev;
  ev.stream = call.stream;
  ev.head = true;
  Fields initial, trailing;
  for (auto& [k, v] : ctx.initial_metadata()) initial.Add(k, v);
  for (auto& [k, v] : ctx.trailing_metadata()) trailing.Add(k, v);
  if (!st.ok()) {
    // Trailers-only: one header block with the status, as gRPC answers a
    // call that failed before its first message.
    ev.fields = TrailersOnly(st, initial, trailing);
    ev.head_only = true;
    return ev;
  }
  ev.fields = ResponseHeaders();
  ev.fields.AddAll(initial);
  const std::size_t size = response.size();
  ev.data.push_back(MessagePrefix(size));
  ev.data.push_back(std::move(response));
  ev.answer_bytes = size;
  ev.end = true;
  ev.trailers.AddStatus(st);
  ev.trailers.AddAll(trailing);
  return ev;
}

}  // namespace

Event AnswerExpired(Connection& conn, Call& call) {
  Request req;
  ExpiredWriter w(call.stream, call.method == "HEAD");
  if (MakeRequest(call, req, w)) {
    req.client_gone = [] { return false; };
    try {
      conn.options().expired(req, w);
    } catch (const std::exception& e) {
      LOG(ERROR) << base::Sprintf("HTTP/2 request %s failed: %s", req.target, e.what());
    }
  }
  return w.Close();
}

Event RunCall(Connection& conn, Call& call) {
  if (call.state->cancelled.load()) {
    // Reset or abandoned while it waited for a thread: nothing to answer.
    Event ev;
    ev.stream = call.stream;
    return ev;
  }
  return call.kind == Call::Kind::kGrpc ? RunGrpc(conn, call) : RunHttp(conn, call);
}

// ---- The sink of a passed-through stream ----

void Sink::OnHeaders(const Metadata& initial) {
  Event ev;
  ev.kind = Event::Kind::kHeaders;
  ev.stream = id_;
  ev.metadata = initial;
  conn_->Post(std::move(ev));
}

void Sink::OnMessage(std::string message) {
  Event ev;
  ev.kind = Event::Kind::kMessage;
  ev.stream = id_;
  ev.charged = kMessagePrefixBytes + message.size();
  conn_->answers().Charge(ev.charged);
  ev.message = std::move(message);
  conn_->Post(std::move(ev));
}

void Sink::OnFinish(const grpc::Status& status, const Metadata& trailing) {
  Event ev;
  ev.kind = Event::Kind::kFinish;
  ev.stream = id_;
  ev.metadata = trailing;
  ev.status = status;
  conn_->Post(std::move(ev));
}

void Sink::OnWritten() {
  Event ev;
  ev.kind = Event::Kind::kWritten;
  ev.stream = id_;
  conn_->Post(std::move(ev));
}

}  // namespace http::internal
