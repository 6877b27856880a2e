// The requests of an HTTP/2 connection's streams (internal/http2.h): taken
// out as calls when they may start (within the answer budget), the answers
// and events that come back applied to their streams, refusals answered,
// and the streams passed through to the gRPC server fed their messages.

#include <glog/logging.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "lib/base/format.h"
#include "lib/http/internal/http2.h"
#include "lib/http/internal/http2_stream.h"

namespace http::internal {

namespace {

// Whether a call taken out still waits to start: not answered meanwhile
// (its deadline passed while it waited) nor reset.
bool StillWaits(const Stream* s) {
  return s != nullptr && !s->cancelled && !s->closed && s->route != Stream::Route::kDone;
}

}  // namespace

// ---- Calls ----

bool Connection::CanStartCall() const {
  if (terminated_ || broken_ || peer_gone_) return false;
  const std::size_t pending = Pending();
  if (pending > kAnswerBudget) return false;
  // Past the server's budget, a client that leaves answers waiting gets
  // nothing more started.
  if (pending > 0 && answers_.ServerOver(options().answer_budget)) return false;
  const int calls = running_ - streaming_;
  const std::size_t expected = std::max(estimate_, kLeastAnswer);
  if (pending > 0) {
    // A client that has not taken all it was sent: a couple of calls at
    // most, and only while the answers still to come of those running fit
    // the budget beside what waits.
    return calls < kMinParallelCalls && pending + static_cast<std::size_t>(calls) * expected <= kAnswerBudget;
  }
  if (calls < kMinParallelCalls) return true;
  // Beyond a couple, only for a client whose windows would take the
  // answers expected of the calls (each at least kLeastAnswer, however small
  // the last ones were, so a client that took small answers and then leaves
  // its window shut has two started, not sixteen).
  const int32_t stream_window =
      static_cast<int32_t>(nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE));
  const int32_t window = std::min(nghttp2_session_get_remote_window_size(session_), stream_window);
  const std::size_t room = std::min(kAnswerBudget, static_cast<std::size_t>(std::max(window, 0)));
  return static_cast<std::size_t>(calls + 1) * expected <= room;
}

std::shared_ptr<Call> Connection::TakeCall(Stream& s, RunCharge charge) {
  auto call = std::make_shared<Call>();
  call->state = s.call = std::make_shared<CallState>(answers_);
  s.running = true;
  ++running_;
  MoveRequest(s, *call);
  call->charge = std::move(charge);
  return call;
}

bool Connection::TakeRunRoom(Stream& s, RunCharge* charge) {
  // Its body counts with those taken in over HTTP/1.x, on the same terms.
  if (s.body.size() <= kSmallBodyBytes) return true;
  if (s.run) {
    *charge = std::move(s.run);
    return true;
  }
  if (asking_ == s.id) return false;
  std::optional<RunCharge> taken;
  if (asking_ != 0) {
    // Another call of the connection asked: this one starts beside it if
    // the room is there now, and else asks in turn once that one has had
    // its room (one ask at a time, so a connection's calls gone meanwhile
    // leave one ask behind at most).
    taken = admission_->ChargeRun(s.body.size());
  } else {
    taken = admission_->ChargeRun(s.body.size(), [weak = weak_from_this(), id = s.id](RunCharge room) {
      // A connection gone gives it back as it goes.
      if (auto self = weak.lock()) self->RunRoomCame(id, std::move(room));
    });
    if (!taken.has_value()) asking_ = s.id;
  }
  if (!taken.has_value()) return false;
  *charge = std::move(*taken);
  return true;
}

void Connection::RunRoomCame(int32_t stream, RunCharge charge) {
  Event ev;
  ev.kind = Event::Kind::kRunRoom;
  ev.stream = stream;
  ev.run = std::move(charge);
  // Once closed, the event (and the room with it) is dropped out of the
  // lock.
  Post(std::move(ev));
}

void Connection::MoveRequest(Stream& s, Call& call) {
  call.kind = s.route == Stream::Route::kInline ? Call::Kind::kGrpc : Call::Kind::kHttp;
  call.stream = s.id;
  call.method = std::move(s.method);
  call.path = std::move(s.path);
  call.authority = std::move(s.authority);
  call.has_authority = s.has_authority;
  call.timeout = std::move(s.timeout);
  call.has_timeout = s.has_timeout;
  call.metadata = std::move(s.metadata);
  call.fields = std::move(s.fields);
  call.body = std::move(s.body);
  s.body.clear();
  call.arrived = s.arrived;
  call.due = s.due;
  call.peer = peer_;
  call.local = local_;
}

bool Connection::StartCalls(bool self_runs) {
  std::vector<std::shared_ptr<Call>> started;
  bool held = false;
  for (auto next = ready_.begin(); next != ready_.end();) {
    Stream* s = Find(*next);
    // Answered meanwhile (its deadline passed while it waited): not run,
    // and room that came for it goes back.
    if (!StillWaits(s)) {
      if (s != nullptr) s->run = RunCharge();
      next = ready_.erase(next);
      continue;
    }
    if (!CanStartCall()) {
      held = true;
      break;
    }
    // A body the run budget has no room for waits, alone: the calls behind
    // it start as if it were not there.
    RunCharge charge;
    if (s->route != Stream::Route::kProxied && !TakeRunRoom(*s, &charge)) {
      ++next;
      continue;
    }
    next = ready_.erase(next);
    if (s->route == Stream::Route::kProxied) {
      // A passed-through unary call: it runs on the gRPC server's threads.
      s->awaiting = false;
      s->counted = true;
      ++running_;
      BeginProxy(*s);
      continue;
    }
    started.push_back(TakeCall(*s, std::move(charge)));
  }
  if (held) {
    // Room that came for a call that cannot start now goes back, to the
    // next one waiting that can; the call asks again once it may start.
    for (int32_t id : ready_) {
      if (Stream* s = Find(id); s != nullptr && s->run) s->run = RunCharge();
    }
  }
  int helpers = 0;
  {
    absl::MutexLock lock(&mu_);
    const Clock::time_point now = Clock::now();
    for (auto& call : started) {
      call->queued_at = now;
      calls_.push_back(std::move(call));
    }
    if (calls_.empty()) return held;
    // The calls queued have runners at once up to kEagerRunners (counting
    // the thread that is to run them here); past that they wait for a
    // runner to finish, and once the oldest has waited kRunnerPatience
    // (a slow call holds each runner) every one of them gets its own, up to
    // the stream limit.
    const int limit = now - calls_.front()->queued_at >= kRunnerPatience
                          ? static_cast<int>(kMaxConcurrentStreams)
                          : kEagerRunners;
    const int queued = static_cast<int>(calls_.size()) - (self_runs ? 1 : 0);
    helpers = std::max(0, std::min(queued, limit - runners_ - (self_runs ? 1 : 0)));
    runners_ += helpers;
    // Calls left without a runner: the patience counts for them.
    short_of_runners_ = queued > helpers;
  }
  for (int i = 0; i < helpers; ++i) {
    admission_->Submit([self = shared_from_this()] { self->RunCalls(); });
  }
  return held;
}

void Connection::RunCalls() {
  // Counted among the runners by whoever started it; Serve counts again.
  {
    absl::MutexLock lock(&mu_);
    --runners_;
  }
  RunQueued(false);
}

void Connection::HandleEvents(std::vector<Event>& events) {
  for (Event& ev : events) {
    Stream* s = Find(ev.stream);
    HandleEvent(s, ev);
    // Its bytes are queued on their stream now, or dropped.
    if (ev.charged > 0) answers_.Landed(ev.charged);
  }
}

void Connection::HandleEvent(Stream* s, Event& ev) {
  switch (ev.kind) {
    case Event::Kind::kAnswer:
      if (ev.head && ev.streaming) ++streaming_;
      if (s != nullptr) ApplyAnswer(*s, ev);
      if (s != nullptr && ev.held) s->held_until = ev.held_until;
      if (ev.done) {
        --running_;
        if (ev.streaming) {
          --streaming_;
        } else {
          // The next calls are expected to answer like the last ones.
          estimate_ = Follow(estimate_, ev.answer_bytes);
        }
        if (s != nullptr) {
          s->running = false;
          s->call.reset();
          s->route = Stream::Route::kDone;
          ReleaseAll(*s);
        }
      }
      break;
    case Event::Kind::kReset:
      if (s != nullptr && !s->closed) {
        nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_CANCEL);
        CancelStream(*s);
      }
      break;
    case Event::Kind::kRunRoom:
      // Room for a call that still waits for it: the turn starts it, or
      // gives the room back if it cannot start now (StartCalls). Else the
      // room goes back with the event.
      if (ev.stream == asking_) asking_ = 0;
      if (StillWaits(s)) s->run = std::move(ev.run);
      break;
    case Event::Kind::kWritten:
      // gRPC took a message: its bytes' window goes back.
      if (s != nullptr && !s->written.empty()) {
        GiveBack(*s, s->written.front());
        s->written.pop_front();
        MakeRoom(*s);
      }
      break;
    case Event::Kind::kHeaders:
    case Event::Kind::kMessage:
    case Event::Kind::kFinish: {
      if (s == nullptr) break;
      if (ev.kind == Event::Kind::kFinish) {
        s->proxy_finished = true;
        if (std::exchange(s->counted, false)) --running_;
      }
      if (s->route != Stream::Route::kProxied || s->closed) break;
      if (ev.kind == Event::Kind::kHeaders) {
        if (s->headers_sent) break;
        Fields headers = ResponseHeaders();
        for (auto& [k, v] : ev.metadata) headers.Add(k, v);
        SendHeaders(*s, headers, true);
      } else if (ev.kind == Event::Kind::kMessage) {
        if (!s->headers_sent) SendHeaders(*s, ResponseHeaders(), true);
        AppendOut(*s, MessagePrefix(ev.message.size()));
        AppendOut(*s, std::move(ev.message));
      } else {
        Fields trailing;
        for (auto& [k, v] : ev.metadata) trailing.Add(k, v);
        Finish(*s, ev.status, Fields(), std::move(trailing));
      }
      break;
    }
  }
}

void Connection::ApplyAnswer(Stream& s, Event& ev) {
  if (s.closed || s.cancelled) return;
  if (ev.head && !s.headers_sent) {
    SendHeaders(s, ev.fields, !ev.head_only);
    if (ev.head_only) s.out_done = true;
  }
  if (!s.out_done) {
    for (std::string& part : ev.data) AppendOut(s, std::move(part));
  }
  if (ev.end && !s.out_done) {
    s.trailers = std::move(ev.trailers);
    s.out_done = true;
  }
  Resume(s);
}

void Connection::CancelStream(Stream& s) {
  s.cancelled = true;
  if (s.call != nullptr) s.call->Cancel();
  if (s.proxy != nullptr && !s.proxy_finished) s.proxy->Cancel();
}

// ---- Streams ----

void Connection::SendHeaders(Stream& s, Fields headers, bool with_data) {
  s.headers_sent = true;
  if (!headers.FitStatus(HeaderRoom())) {
    // Nothing else would ever end the stream for its client.
    LOG(WARNING) << base::Sprintf("HTTP/2 connection from %s: an answer's header fields do not fit in %d bytes; "
                                  "its stream is reset",
                                  peer_, HeaderRoom());
    s.out_done = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  std::vector<nghttp2_nv> nv = headers.View();
  nghttp2_data_provider provider{};
  provider.read_callback = ReadData;
  nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), with_data ? &provider : nullptr);
}

std::size_t Connection::HeaderRoom() const {
  return std::min<std::size_t>(
      kMaxSentHeaderBlockBytes, nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE));
}

void Connection::AppendOut(Stream& s, std::string data) {
  if (data.empty()) return;
  s.out_size += data.size();
  answers_.Queue(data.size());
  s.out.push_back(std::move(data));
  Resume(s);
}

void Connection::Resume(Stream& s) {
  if (s.deferred) {
    s.deferred = false;
    nghttp2_session_resume_data(session_, s.id);
  }
}

void Connection::Finish(Stream& s, const grpc::Status& st, const Fields& initial, Fields trailing) {
  s.route = Stream::Route::kDone;
  s.body.clear();
  ReleaseAll(s);
  if (s.closed) return;
  if (!s.headers_sent) {
    // Trailers-only: one header block with the status, as gRPC answers a
    // call that failed before its first message.
    s.out_done = true;
    SendHeaders(s, TrailersOnly(st, initial, trailing), false);
    return;
  }
  Fields t;
  t.AddStatus(st);
  t.AddAll(trailing);
  s.trailers = std::move(t);
  s.out_done = true;
  Resume(s);
}

void Connection::AnswerPlain(Stream& s, int status, std::string_view text) {
  s.route = Stream::Route::kDone;
  s.body.clear();
  ReleaseAll(s);
  if (s.closed || s.headers_sent) return;
  Fields f;
  f.Add(":status", std::to_string(status));
  f.Add("content-type", "text/plain; charset=utf-8");
  f.Add("content-length", std::to_string(text.size()));
  s.out_done = true;
  if (s.method == "HEAD") {
    SendHeaders(s, f, false);
    return;
  }
  SendHeaders(s, f, true);
  AppendOut(s, std::string(text));
}

void Connection::OnRequestHeaders(Stream& s) {
  // gRPC is told apart by its content type, as on any HTTP/2 server that
  // also serves pages; a connection without a handler answers everything
  // as gRPC does.
  if (options().handler && s.content_type.find("application/grpc") == std::string::npos) {
    OnHttpHeaders(s);
    return;
  }
  TakeMetadata(&s.fields, &s.metadata);
  // What gRPC itself answers requests that are not gRPC.
  if (s.method != "POST") {
    Answer(s, grpc::Status(grpc::StatusCode::UNKNOWN, "Bad method header"));
    return;
  }
  if (s.te != "trailers") {
    Answer(s, grpc::Status(grpc::StatusCode::UNKNOWN, "Missing :te header"));
    return;
  }
  std::chrono::nanoseconds timeout{};
  bool plain = (s.encoding.empty() || s.encoding == "identity") &&
               (!s.has_timeout || ParseGrpcTimeout(s.timeout, &timeout));
  if (plain && options().grpc_unary != nullptr && options().grpc_unary->contains(s.path)) {
    s.route = Stream::Route::kInline;
    if (s.has_timeout) s.due = s.opened + timeout;
    return;
  }
  StartProxy(s);
}

void Connection::OnHttpHeaders(Stream& s) {
  s.route = Stream::Route::kHttp;
  // The HTTP/1.1 side's budgets: the request line counts with the header.
  const std::size_t line = s.method.size() + s.path.size() + sizeof(" HTTP/1.1\r\n");
  if (s.header_overflow || s.http_header_bytes + line > options().max_header_bytes) {
    AnswerPlain(s, 431, "431 Request Header Fields Too Large");
    return;
  }
  if (s.path.size() > options().max_target_bytes) {
    AnswerPlain(s, 414, "414 URI Too Long");
    return;
  }
  int hosts = 0;
  for (const auto& [k, v] : s.fields) {
    if (k == "host") {
      ++hosts;
      // :authority is the Host of HTTP/2; a host field beside it must agree.
      if (s.has_authority && v != s.authority) hosts = 2;
    } else if (k == "content-length") {
      std::size_t declared = 0;
      bool number = !v.empty() && v.size() <= 19 && v.find_first_not_of("0123456789") == std::string::npos;
      if (number) declared = std::stoull(v);
      if (number && declared > options().max_body_bytes) {
        AnswerPlain(s, 413, "413 Request Entity Too Large");
        return;
      }
    }
  }
  if (hosts > 1) {
    AnswerPlain(s, 400, "400 Bad Request: more than one Host header");
    return;
  }
  // The deadline its handler keeps (the gateway's Grpc-Timeout, the first
  // one): past it, while the request still waits to start, `expired`
  // answers it here.
  if (options().expired) {
    auto field = std::find_if(s.fields.begin(), s.fields.end(), [](const auto& f) { return f.first == "grpc-timeout"; });
    std::chrono::nanoseconds timeout{};
    if (field != s.fields.end() && ParseGrpcTimeout(field->second, &timeout)) {
      s.due = s.opened + std::chrono::duration_cast<Clock::duration>(timeout);
    }
  }
}

void Connection::StartProxy(Stream& s) {
  s.route = Stream::Route::kProxied;
  if (options().grpc == nullptr) {
    Answer(s, grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""));
    return;
  }
  std::chrono::nanoseconds timeout{};
  if (s.has_timeout && ParseGrpcTimeout(s.timeout, &timeout)) {
    s.due = s.opened + std::chrono::duration_cast<Clock::duration>(timeout);
  }
  if (!ProxiedCall::MayStream(s.path)) {
    // A unary call: its answer is made at once, whatever its size, so it
    // starts as the calls run here do, within the answer budget; its
    // message waits in the stream meanwhile.
    s.awaiting = true;
    ready_.push_back(s.id);
    return;
  }
  {
    // It holds one of the gRPC server's threads while open: a stream slot,
    // within the share its connection's stream routes count against too.
    if (std::string refused = TakeStreamSlot(); !refused.empty()) {
      Answer(s, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, refused));
      return;
    }
    // The token holder drops streams, and the connection outlives them.
    s.slot = std::shared_ptr<void>(nullptr, [this](void*) { ReturnStreamSlot(); });
  }
  BeginProxy(s);
}

void Connection::BeginProxy(Stream& s) {
  auto deadline = std::chrono::system_clock::time_point::max();
  std::chrono::nanoseconds timeout{};
  if (s.has_timeout && ParseGrpcTimeout(s.timeout, &timeout)) {
    deadline = s.arrived + std::chrono::duration_cast<std::chrono::microseconds>(timeout);
  }
  if (channel_ == nullptr) {
    channel_ = options().grpc_channel != nullptr ? options().grpc_channel : ProxiedCall::NewChannel(*options().grpc);
  }
  s.sink = std::make_unique<Sink>(this, s.id);
  s.proxy = ProxiedCall::Start(channel_, s.path, s.metadata, deadline, s.sink.get(), peer_);
  // Its next message is read only while the connection's answers have room.
  s.proxy->SetReadGate([budget = &answers_] { return budget->Want(); });
  if (!ForwardMessages(s) || !s.half_closed) return;
  if (!s.body.empty()) {
    // Its request ended inside a message while it waited to start.
    s.proxy->Cancel();
    Answer(s, Incomplete(s.body.size()));
    return;
  }
  s.proxy->WritesDone();
}

bool Connection::ForwardMessages(Stream& s) {
  std::size_t pos = 0;
  while (s.body.size() - pos >= kMessagePrefixBytes) {
    std::size_t len = MessageLength(s.body.data() + pos);
    if (len > kMaxReceiveMessageBytes) {
      s.proxy->Cancel();
      Answer(s, TooLarge(len));
      return false;
    }
    if (s.body.size() - pos - kMessagePrefixBytes < len) break;
    if (s.body[pos] == 0) {
      s.proxy->Write(s.body.substr(pos + kMessagePrefixBytes, len));
    } else {
      // The in-process server takes messages in plain.
      std::string plain;
      grpc::Status st = Decompress(s.encoding, std::string_view(s.body).substr(pos + kMessagePrefixBytes, len), &plain);
      if (!st.ok()) {
        s.proxy->Cancel();
        Answer(s, st);
        return false;
      }
      s.proxy->Write(std::move(plain));
    }
    pos += kMessagePrefixBytes + len;
    s.written.push_back(s.body_at + pos);
  }
  s.body.erase(0, pos);
  s.body_at += pos;
  return true;
}

void Connection::OnRequestData(Stream& s) {
  if (s.route == Stream::Route::kHttp) {
    if (s.body.size() > options().max_body_bytes) AnswerPlain(s, 413, "413 Request Entity Too Large");
    return;
  }
  if (s.route == Stream::Route::kProxied) {
    if (s.proxy != nullptr) ForwardMessages(s);
    return;
  }
  if (s.route != Stream::Route::kInline || s.body.size() < kMessagePrefixBytes) return;
  std::size_t len = MessageLength(s.body.data());
  if (len > kMaxReceiveMessageBytes) {
    s.body.clear();
    Answer(s, TooLarge(len));
  } else if (s.body.size() > kMessagePrefixBytes + len) {
    // More than one message: not a call to run here.
    StartProxy(s);
  }
}

void Connection::OnRequestEnd(Stream& s) {
  if (s.route == Stream::Route::kHttp) {
    ready_.push_back(s.id);
    return;
  }
  if (s.route == Stream::Route::kProxied) {
    if (s.proxy == nullptr) return;
    if (!s.body.empty()) {
      s.proxy->Cancel();
      Answer(s, Incomplete(s.body.size()));
      return;
    }
    s.proxy->WritesDone();
    return;
  }
  if (s.route != Stream::Route::kInline) return;
  // A unary call takes exactly one message: one whole uncompressed message
  // runs here, a compressed one is the gRPC server's to answer.
  if (s.body.size() < kMessagePrefixBytes || MessageLength(s.body.data()) > s.body.size() - kMessagePrefixBytes) {
    Answer(s, Incomplete(s.body.size()));
    return;
  }
  if (s.body[0] == 0) {
    ready_.push_back(s.id);
    return;
  }
  StartProxy(s);
}

}  // namespace http::internal
