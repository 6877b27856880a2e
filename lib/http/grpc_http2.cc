// Cleartext HTTP/2: gRPC and plain HTTP, driven by events.
//
// A connection holds no thread while it waits: it sits in the Admission's
// serving set, and the serving thread that sees its frames (or a time-out, or
// an answer queued for it) takes a turn: reads what came and feeds it to the
// nghttp2 session, hands complete requests to serving threads as calls,
// queues the answers that came back and writes what the session has to send
// without ever blocking on the socket (a full socket is waited for in the
// serving set too). Calls of one connection run side by side (internal/http2.h
// tells who may touch what): the unary calls of `ServeOptions::grpc_unary`
// and the plain HTTP requests (every stream whose content type does not name
// application/grpc, served by `ServeOptions::handler` as an HTTP/1.1 request
// would be). Every other gRPC stream (streaming methods, reflection, unknown
// methods, compressed or otherwise unusual requests) is passed through to the
// in-process gRPC server (ProxiedCall); its answers arrive on gRPC's threads
// as events, and a serving thread takes the turn that sends them.
//
// Budgets per connection: its request bytes are bounded by flow control (the
// connection's window, given back only as requests are handed on), its
// answers by kAnswerBudget of unsent bytes, after which no further call
// starts, plus what the calls running at that moment make; a connection runs
// at least kMinParallelCalls calls at once, and more while the answers it
// expects (sized by its last ones) fit the budget, up to its stream limit. A
// connection with nothing in flight is idle whatever frames it gets (PINGs,
// frames for closed streams): it says goodbye after the idle time-out, and at
// once when it is woken under pressure.

#include <nghttp2/nghttp2.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <glog/logging.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "lib/base/format.h"
#include "lib/http/grpc_proxy.h"
#include "lib/http/internal/http2.h"
#include "lib/http/internal/serve.h"

namespace http::internal {
namespace {

// A request's header blocks as HPACK counts them (names, values and 32 bytes
// each), gRPC's limit: past it the stream is reset at once (plain HTTP
// requests meet their own, smaller budget first: 431). A block that goes on
// to four times that (an HPACK bomb: a few bytes that each name a large
// field of the dynamic table) ends the connection there, so a bomb costs
// what the budget does, not what it decompresses to.
constexpr std::size_t kMaxHeaderBlockBytes = 64 << 10;
constexpr std::size_t kHeaderBlockCutoff = 4 * kMaxHeaderBlockBytes;
constexpr uint32_t kMaxConcurrentStreams = 100;
// SETTINGS entries one frame (or an upgrade's HTTP2-Settings) may carry.
constexpr std::size_t kMaxSettingsEntries = 32;
// Flow control bounds the request bytes a connection holds: window is given
// back only as bytes are handed on (a request once its call has run, a
// message once gRPC has taken it) or dropped, so a connection holds at most
// kConnectionWindow of them, whatever its stream count, plus kMessageLoan.
// A stream may hold its own window's worth; one stream at a time whose next
// message does not fit in it is let past it until the message is whole, and
// past the connection's window too, on loan: at most kMessageLoan lent at
// once (an HTTP body, up to the body limit, only while the loan is all its
// own), so a message whose stream has the room arrives even while complete
// requests that cannot start yet hold the window. The session announces a
// stream's given-back window once half of it has come back, the
// connection's as bytes are given back (in steps of kAnnounceStep while the
// client has half its window).
constexpr int32_t kStreamWindow = 32 << 10;
constexpr int32_t kConnectionWindow = 16 << 20;
constexpr std::size_t kMessageLoan = kMaxReceiveMessageBytes + 5;
constexpr std::size_t kAnnounceStep = 1 << 20;
static_assert(std::size_t{kMaxConcurrentStreams} * kStreamWindow + kMessageLoan <= kConnectionWindow / 2);
// Frames taken from the session ahead of the socket.
constexpr std::size_t kWriteAhead = 64 << 10;
// Calls of one connection that run side by side whatever their answers'
// size; more run while the answers expected of them fit kAnswerBudget,
// each counted for at least kLeastAnswer (so at most 16 at once).
constexpr int kMinParallelCalls = 2;
constexpr std::size_t kLeastAnswer = kAnswerBudget / 16;
// Bytes read from the socket in one turn before the others' work goes on.
constexpr int kReadsPerTurn = 16;
// After a connection's last answer its thread waits this long for its
// next request (unless others wait for a thread), as a connection thread
// did: a client that asks again at once costs no hand-off.
constexpr auto kLinger = std::chrono::milliseconds(20);
// Threads that run a connection's calls at once without delay; more start
// for calls that have waited kRunnerPatience (slow calls hold the others).
constexpr int kEagerRunners = 16;
constexpr auto kRunnerPatience = std::chrono::milliseconds(10);
// How long a connection is idle before it counts among the waiting ones.
constexpr auto kIdleReportAfter = std::chrono::seconds(1);
constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

// A figure of expected answer bytes after an answer of `bytes`: it follows a
// larger answer at once and a smaller one by halves.
std::size_t Follow(std::size_t figure, std::size_t bytes) { return std::max(figure / 2, bytes); }

}  // namespace

// One request stream; the token holder's.
struct Stream {
  // kInline: a unary call of grpc_unary; kHttp: a plain HTTP request, served
  // by the handler once it is whole.
  enum class Route { kUndecided, kInline, kProxied, kHttp, kDone };

  int32_t id = 0;
  // The request's header block: the pseudo-headers and the fields gRPC
  // reads, then every regular field in arrival order.
  std::string path, method, authority, te, encoding, timeout, content_type;
  bool has_authority = false;
  bool has_timeout = false;
  std::vector<std::pair<std::string, std::string>> fields;
  // gRPC calls: the fields as call metadata.
  Metadata metadata;
  // The block's size as HPACK counts it and as the fields would take in an
  // HTTP/1.1 header (the HTTP limit).
  std::size_t header_bytes = 0;
  std::size_t http_header_bytes = 0;
  bool header_overflow = false;

  Route route = Route::kUndecided;
  Clock::time_point opened;
  std::chrono::system_clock::time_point arrived;
  // A call run here: its deadline (grpc-timeout from `opened`), which also
  // ends its wait to start.
  Clock::time_point due = Clock::time_point::max();
  // Request bytes not yet taken as messages (all of them for calls).
  std::string body;
  // Flow control, as positions in the request's bytes: what the session
  // delivered, how far its bytes no longer count against the connection's
  // window (`consumed`: handed on or dropped; up to `given_back` the rest,
  // lent past the window), how far the stream's window was given back,
  // where body begins, and where each message written to the proxy ends
  // until gRPC takes it.
  std::size_t received = 0;
  std::size_t consumed = 0;
  std::size_t given_back = 0;
  std::size_t stream_given = 0;
  std::size_t body_at = 0;
  std::deque<std::size_t> written;
  bool half_closed = false;  // END_STREAM received
  bool closed = false;       // the session closed the stream
  // The body time-out counts only the time the client could send: the
  // time counted until `since`, and whether both windows were open then.
  Clock::duration sending{};
  Clock::time_point since;
  bool may_send = true;
  bool cancelled = false;    // RST_STREAM received or the connection went

  // The call taken out of this stream, while it runs.
  std::shared_ptr<CallState> call;
  bool running = false;
  // A stream held open (its call's last event `held`): when its source is
  // to be woken to write its end, whatever comes.
  Clock::time_point held_until = Clock::time_point::max();

  // The answer: DATA bytes the session has yet to take (drained parts are
  // freed at once), then the trailers.
  bool headers_sent = false;
  std::deque<std::string> out;
  std::size_t out_pos = 0;   // into out.front()
  std::size_t out_size = 0;  // bytes in out, less out_pos
  bool out_done = false;
  Fields trailers;
  bool deferred = false;

  // Proxied streams.
  std::unique_ptr<ProxiedCall> proxy;
  std::unique_ptr<ProxiedCall::Sink> sink;
  bool proxy_finished = false;
  // The stream slot of a passed-through call that may stream, returned when
  // the stream goes (its call has finished by then).
  std::shared_ptr<void> slot;
};

Connection::Connection(int fd, std::shared_ptr<Admission> admission)
    : fd_(fd), admission_(std::move(admission)), peer_(SocketPeer(fd)), local_(SocketLocal(fd)) {
  idle_since_ = last_progress_ = Clock::now();
}

Connection::~Connection() {
  // Proxied calls end before their sinks go (Close did it unless Begin
  // failed); their destructors wait for OnFinish.
  for (auto& [id, s] : streams_) {
    if (s->proxy != nullptr && !s->proxy_finished) s->proxy->Cancel();
  }
  for (auto& [id, s] : streams_) s->proxy.reset();
  streams_.clear();
  channel_.reset();
  if (session_ != nullptr) nghttp2_session_del(session_);
}

void Connection::Begin(int fd, std::shared_ptr<Admission> admission, UpgradedRequest* upgraded) {
  auto conn = std::make_shared<Connection>(fd, std::move(admission));
  // The first turn is this thread's: frames already there wake others only
  // once it lets the token go (nobody else knows the connection yet).
  {
    absl::MutexLock lock(&conn->mu_);
    (void)conn->token_.TryTake();
  }
  conn->token_.AssertHeld();
  if (!conn->Setup()) {
    LOG(ERROR) << "an HTTP/2 connection could not be set up";
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return;
  }
  conn->key_ = conn->admission_->Register(conn, fd);
  if (conn->key_ == 0) {
    LOG(ERROR) << "an HTTP/2 connection could not be watched";
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return;
  }
  conn->readable_ = true;
  if (upgraded != nullptr && !conn->TakeUpgrade(*upgraded)) conn->broken_ = true;
  conn->Serve(true);
}

bool Connection::Setup() {
  nghttp2_session_callbacks* cb;
  if (nghttp2_session_callbacks_new(&cb) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_headers_callback(cb, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cb, OnHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cb, OnFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, OnDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cb, OnStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cb, OnFrameSend);
  nghttp2_option* opt;
  if (nghttp2_option_new(&opt) != 0) {
    nghttp2_session_callbacks_del(cb);
    return false;
  }
  // Window goes back as request bytes are handed on, not as they arrive.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // Closed streams are dropped at once (no priority tree is kept).
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_max_settings(opt, kMaxSettingsEntries);
  int rc = nghttp2_session_server_new2(&session_, cb, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cb);
  if (rc != 0) {
    session_ = nullptr;
    return false;
  }
  nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, static_cast<uint32_t>(kStreamWindow)},
  };
  if (nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) != 0) return false;
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);
  return true;
}

bool Connection::TakeUpgrade(UpgradedRequest& req) {
  const bool head = req.method == "HEAD";
  if (nghttp2_session_upgrade2(session_, reinterpret_cast<const uint8_t*>(req.settings.data()), req.settings.size(),
                               head ? 1 : 0, nullptr) != 0) {
    return false;
  }
  auto owned = std::make_unique<Stream>();
  Stream& s = *owned;
  s.id = 1;
  s.opened = s.since = Clock::now();
  s.arrived = std::chrono::system_clock::now();
  streams_[1] = std::move(owned);
  s.method = std::move(req.method);
  s.path = std::move(req.target);
  for (auto& [k, v] : req.fields) {
    s.header_bytes += k.size() + v.size() + 32;
    s.http_header_bytes += k.size() + v.size() + 4;
    if (k == "te") s.te = v;
    if (k == "grpc-encoding") s.encoding = v;
    if (k == "grpc-timeout") {
      s.timeout = v;
      s.has_timeout = true;
    }
    if (k == "content-type") s.content_type = v;
    s.fields.emplace_back(std::move(k), std::move(v));
  }
  s.header_overflow = s.header_bytes > kMaxHeaderBlockBytes;
  // The request came whole over HTTP/1.1, outside the windows: it goes the
  // way a stream's headers, data and end would.
  OnRequestHeaders(s);
  if (s.route != Stream::Route::kDone) {
    s.body = std::move(req.body);
    if (!s.body.empty()) OnRequestData(s);
  }
  s.half_closed = true;
  if (s.route != Stream::Route::kDone) OnRequestEnd(s);
  // The client's preface comes next; anything else ends the connection once
  // stream 1 is answered.
  checking_preface_ = true;
  return req.early.empty() || Feed(reinterpret_cast<const uint8_t*>(req.early.data()), req.early.size());
}

// ---- Turns ----

bool Connection::TakeToken(bool readable, bool timer) {
  absl::MutexLock lock(&mu_);
  if (readable) socket_event_ = true;
  if (timer) timer_event_ = true;
  if (closed_) return false;
  if (!token_.TryTake()) {
    again_ = true;
    WakeLingererLocked();
    return false;
  }
  return true;
}

void Connection::WakeLingererLocked() {
  if (!lingering_) return;
  std::uint64_t one = 1;
  (void)!write(wake_fd_, &one, sizeof one);
}

void Connection::OnReady(std::uint32_t events) {
  // Room to write alone needs a turn too: it writes what waited.
  if (TakeToken((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0, events == 0)) Serve(true);
}

void Connection::GiveWay() {
  {
    absl::MutexLock lock(&mu_);
    give_way_ = true;
  }
  if (TakeToken(false, false)) Serve(true);
}

void Connection::Shutdown() {
  {
    absl::MutexLock lock(&mu_);
    shutdown_ = true;
  }
  if (TakeToken(false, false)) Serve(true);
}

void Connection::Schedule() {
  admission_->Submit([self = shared_from_this()] {
    {
      absl::MutexLock lock(&self->mu_);
      self->scheduled_ = false;
    }
    if (self->TakeToken(false, false)) self->Serve(true);
  });
}

std::string Connection::TakeStreamSlot() {
  if (stream_slots_.fetch_add(1) >= admission_->StreamShare()) {
    --stream_slots_;
    return admission_->OverStreamShare();
  }
  if (admission_->TakeStreamSlot()) return "";
  --stream_slots_;
  return std::string(Admission::kNoStreamSlot);
}

void Connection::ReturnStreamSlot() {
  --stream_slots_;
  admission_->ReturnStreamSlot();
}

void Connection::Post(Event ev) {
  {
    absl::MutexLock lock(&mu_);
    if (closed_) return;
    events_.push_back(std::move(ev));
    // The holder looks at the events before it lets the token go.
    const bool driven = token_.held();
    if (driven) WakeLingererLocked();
    if (driven || scheduled_) return;
    scheduled_ = true;
  }
  Schedule();
}

bool Connection::PostFromCall(Event ev) {
  {
    absl::MutexLock lock(&mu_);
    if (closed_) return false;
    events_.push_back(std::move(ev));
    if (!token_.TryTake()) {
      WakeLingererLocked();
      return true;
    }
  }
  Serve(false);
  absl::MutexLock lock(&mu_);
  return !closed_;
}

void Connection::Serve(bool may_run) {
  bool lingered_out = false;
  if (!Drive(may_run, lingered_out) || !may_run) return;
  RunQueued(lingered_out);
}

bool Connection::Drive(bool may_run, bool& lingered_out) {
  for (;;) {
    Turn(may_run);
    if (Over()) {
      Close();
      // Closed: nobody takes the token again.
      token_.Release();
      return false;
    }
    bool linger = false;
    {
      absl::MutexLock lock(&mu_);
      if (again_ || !events_.empty()) {
        again_ = false;
        continue;
      }
      linger = may_run && !lingered_out && calls_.empty() && MayLinger();
      lingering_ = linger;
      if (!linger) {
        token_.Release();
        return true;
      }
    }
    lingered_out = !Linger();
    absl::MutexLock lock(&mu_);
    lingering_ = false;
  }
}

void Connection::RunQueued(bool lingered_out) {
  // The calls waiting run here, one after another; their answers go out
  // from here too unless someone drives the connection meanwhile.
  bool counted = false;  // this thread counts among the runners
  for (;;) {
    std::shared_ptr<Call> call;
    {
      absl::MutexLock lock(&mu_);
      if (calls_.empty() || closed_) {
        if (counted) --runners_;
        return;
      }
      call = std::move(calls_.front());
      calls_.pop_front();
      if (!counted) ++runners_;
      counted = true;
    }
    Event last = RunCall(*this, *call);
    last.done = !last.held;
    call.reset();
    {
      absl::MutexLock lock(&mu_);
      if (closed_) {
        --runners_;
        return;
      }
      events_.push_back(std::move(last));
      if (!token_.TryTake()) continue;
    }
    if (!Drive(true, lingered_out)) {
      absl::MutexLock lock(&mu_);
      --runners_;
      return;
    }
  }
}

bool Connection::MayLinger() {
  if (InFlight() || terminated_ || closing_ || bad_input_ || broken_ || peer_gone_ || linger_epoll_ == -2 ||
      admission_->UnderPressure() || admission_->one_thread()) {
    return false;
  }
  return linger_epoll_ >= 0 || SetUpLinger();
}

bool Connection::SetUpLinger() {
  // Once per connection: its own set, which the socket's wake-ups reach
  // first (both sets wait exclusively, in the order the socket was added
  // to them), then the serving set, which the socket is added to again to
  // come after it.
  linger_epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  ev.data.u64 = 0;
  bool ok = linger_epoll_ >= 0 && wake_fd_ >= 0 && epoll_ctl(linger_epoll_, EPOLL_CTL_ADD, fd_, &ev) == 0;
  ev.events = EPOLLIN;
  ev.data.u64 = 1;
  ok = ok && epoll_ctl(linger_epoll_, EPOLL_CTL_ADD, wake_fd_, &ev) == 0;
  ev.data.u64 = 2;
  ok = ok && (ThreadPressureFd() < 0 || epoll_ctl(linger_epoll_, EPOLL_CTL_ADD, ThreadPressureFd(), &ev) == 0);
  if (!ok) {
    // Not to be had: the connection is served without lingering.
    if (linger_epoll_ >= 0) close(linger_epoll_);
    linger_epoll_ = -2;
    return false;
  }
  // A socket the serving set no longer watches would never wake anyone.
  if (!admission_->Rewatch(key_, fd_)) broken_ = true;
  return !broken_;
}

bool Connection::Linger() {
  const Clock::time_point until = std::min(Clock::now() + kLinger, timer_at_);
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  if (left <= 0) return false;
  epoll_event ev{};
  const int n = epoll_wait(linger_epoll_, &ev, 1, static_cast<int>(left));
  if (n <= 0) return false;
  if (ev.data.u64 == 0) {
    readable_ = true;
    return true;
  }
  if (ev.data.u64 == 1) {
    std::uint64_t count;
    (void)!read(wake_fd_, &count, sizeof count);
    return true;
  }
  return false;  // pressure: the thread goes back to serve others
}

void Connection::Turn(bool self_runs) {
  bool socket, timer, give_way, shutdown;
  {
    absl::MutexLock lock(&mu_);
    taken_.swap(events_);
    socket = std::exchange(socket_event_, false);
    timer = std::exchange(timer_event_, false);
    give_way = std::exchange(give_way_, false);
    shutdown = std::exchange(shutdown_, false);
  }
  if (timer) timer_at_ = Clock::time_point::max();
  if (!taken_.empty()) {
    HandleEvents(taken_);
    taken_.clear();
  }
  if (socket) readable_ = true;
  if (readable_ && !bad_input_) ReadAvailable();
  if (shutdown && !closing_ && !terminated_) {
    // Streams already taken run on; new ones are refused.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    closing_ = true;
    close_by_ = std::min(close_by_, Clock::now() + options().shutdown_grace);
  }
  // A connection with nothing in flight gives way when asked to, and when
  // frames wake it under pressure, whatever they are.
  if (!InFlight() && !terminated_ && (give_way || (socket && admission_->UnderPressure()))) {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    terminated_ = true;
  }
  Clock::time_point due = ExpireRequests();
  StartCalls(self_runs);
  Flush();
  // Sending may have brought the unsent answers back under the budget; the
  // calls it held start now, as no later event need come to start them (a
  // client waiting for its last answers sends nothing more).
  while (!ready_.empty() && CanStartCall()) {
    StartCalls(false);
    Flush();
  }
  due = std::min(due, Settle());
  if (due < timer_at_) {
    timer_at_ = due;
    admission_->WakeAt(key_, due);
  }
}

void Connection::ReadAvailable() {
  // Until the socket has nothing more: only new input wakes the connection
  // again. A read that does not fill the buffer took all there was (a
  // stream socket hands over what it holds), so it needs no read after it
  // to learn so: input that comes later is an event of its own.
  uint8_t buf[64 << 10];
  for (int i = 0; i < kReadsPerTurn; ++i) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      if (!Feed(buf, static_cast<std::size_t>(n))) return;
      // (Not so with streams held open: the client's close may have come
      // in the same wake-up, behind these bytes, and nothing else would
      // look at the socket again for them.)
      if (static_cast<std::size_t>(n) < sizeof buf && streaming_ == 0) {
        readable_ = false;
        return;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    readable_ = false;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    peer_gone_ = true;
    return;
  }
  // More waits: the next turn reads on, after the rest of this one.
  absl::MutexLock lock(&mu_);
  again_ = true;
}

bool Connection::Feed(const uint8_t* data, std::size_t n) {
  if (checking_preface_) {
    const std::size_t take = std::min(n, kPreface.size() - preface_seen_.size());
    preface_seen_.append(reinterpret_cast<const char*>(data), take);
    if (kPreface.substr(0, preface_seen_.size()) != preface_seen_) {
      // An upgraded client that does not go on with HTTP/2: its request is
      // answered, then the connection ends.
      VLOG(1) << base::Sprintf("HTTP/2 connection from %s: no preface after the upgrade", peer_);
      bad_input_ = true;
      readable_ = false;
      nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, 1, NGHTTP2_PROTOCOL_ERROR, nullptr, 0);
      closing_ = true;
      close_by_ = std::min(close_by_, Clock::now() + options().write_timeout);
      return false;
    }
    if (preface_seen_.size() == kPreface.size()) checking_preface_ = false;
  }
  ssize_t rc = nghttp2_session_mem_recv(session_, data, n);
  if (rc < 0) {
    // Bytes the session cannot take (no preface, a flood, a header bomb):
    // goodbye.
    VLOG(1) << base::Sprintf("HTTP/2 connection from %s: %s", peer_,
                             calm_ ? "a header block far over the budget" : nghttp2_strerror(static_cast<int>(rc)));
    nghttp2_session_terminate_session(session_, calm_ ? NGHTTP2_ENHANCE_YOUR_CALM : NGHTTP2_PROTOCOL_ERROR);
    terminated_ = true;
    bad_input_ = true;
    readable_ = false;
    return false;
  }
  return true;
}

void Connection::Flush() {
  if (broken_) return;
  // The loan may have come back meanwhile (a call done, a stream gone): the
  // stream let past its window borrows on.
  if (roomy_ != 0) {
    if (Stream* r = Find(roomy_); r != nullptr) MakeRoom(*r);
  }
  AnnounceWindow();
  for (;;) {
    // Frames are taken from the session while little waits for the socket.
    while (wbuf_.size() - wpos_ < kWriteAhead) {
      const uint8_t* data;
      ssize_t n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        broken_ = true;
        return;
      }
      if (n == 0) break;
      if (wpos_ == wbuf_.size()) {
        wbuf_.clear();
        wpos_ = 0;
      } else if (wpos_ >= kWriteAhead) {
        wbuf_.erase(0, wpos_);
        wpos_ = 0;
      }
      wbuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
    if (wpos_ == wbuf_.size()) break;
    ssize_t w = send(fd_, wbuf_.data() + wpos_, wbuf_.size() - wpos_, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w > 0) {
      wpos_ += static_cast<std::size_t>(w);
      last_progress_ = Clock::now();
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    // The socket is full: the serving set says when it has room.
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    broken_ = true;
    return;
  }
  wbuf_.clear();
  wpos_ = 0;
  // A large answer's frames leave no large buffer behind.
  if (wbuf_.capacity() > 4 * kWriteAhead) std::string().swap(wbuf_);
}

bool Connection::InFlight() const { return !streams_.empty() || running_ > 0 || unsent_ > 0 || wpos_ < wbuf_.size(); }

bool Connection::Over() const {
  if (broken_ || peer_gone_) return true;
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && wpos_ == wbuf_.size()) {
    return true;
  }
  return closing_ && !InFlight();
}

void Connection::Close() {
  {
    absl::MutexLock lock(&mu_);
    closed_ = true;
    events_.clear();
    calls_.clear();
  }
  // Calls running for it end as if their clients had left; passed-through
  // calls are cancelled and waited for (their sinks post nothing now).
  for (auto& [id, s] : streams_) {
    if (s->call != nullptr) s->call->Cancel();
    if (s->proxy != nullptr && !s->proxy_finished) s->proxy->Cancel();
  }
  for (auto& [id, s] : streams_) s->proxy.reset();
  admission_->Forget(key_, fd_);
  if (linger_epoll_ >= 0) close(linger_epoll_);
  if (wake_fd_ >= 0) close(wake_fd_);
  linger_epoll_ = -2;
  shutdown(fd_, SHUT_RDWR);
  close(fd_);
  streams_.clear();
  channel_.reset();
  nghttp2_session_del(session_);
  session_ = nullptr;
  std::string().swap(wbuf_);
  wpos_ = 0;
}

Clock::time_point Connection::ExpireRequests() {
  // A request that runs here must come whole within the body time-out, as
  // an HTTP/1.1 request's body must; passed-through streams are the gRPC
  // server's calls, which may stay open as long as their callers like.
  Clock::time_point next = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  for (auto& [id, s] : streams_) {
    if (s->held_until != Clock::time_point::max()) {
      // A held stream's deadline: its pump writes its end, with no thread
      // having waited for it.
      if (s->held_until > now) {
        next = std::min(next, s->held_until);
      } else {
        s->held_until = Clock::time_point::max();
        if (s->call != nullptr) {
          absl::MutexLock lock(&s->call->mu);
          s->call->RoomFreed();
        }
      }
    }
    if (s->route == Stream::Route::kUndecided && !s->closed && !terminated_) {
      // A header block that does not come whole within the header time-out
      // (its CONTINUATION frames are due before anything else): goodbye.
      const Clock::time_point due = s->opened + options().header_timeout;
      if (due > now) {
        next = std::min(next, due);
      } else {
        nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
        terminated_ = true;
      }
      continue;
    }
    if ((s->route == Stream::Route::kInline || s->route == Stream::Route::kHttp) && !s->running && !s->closed &&
        !s->cancelled) {
      // A call not started yet (its message still coming, or the answer
      // budget holding it): its deadline ends the wait, whatever runs
      // before it.
      if (s->due <= now) {
        AnswerLate(*s, nullptr);
        continue;
      }
      next = std::min(next, s->due);
      if (s->half_closed) continue;
    }
    if ((s->route != Stream::Route::kInline && s->route != Stream::Route::kHttp) || s->half_closed || s->closed) {
      continue;
    }
    // Only the time the client could send counts: a window the server
    // holds shut (its budget spent, another stream's message first) is not
    // the client's delay.
    const Clock::duration sent_for = s->sending + (s->may_send ? now - s->since : Clock::duration::zero());
    if (sent_for < options().body_timeout) {
      if (s->may_send) next = std::min(next, now + (options().body_timeout - sent_for));
      continue;
    }
    if (s->route == Stream::Route::kHttp) {
      AnswerPlain(*s, 408, "408 Request Timeout");
      continue;
    }
    Answer(*s, grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED,
                            base::Sprintf("request timed out: its message did not come whole within %d ms",
                                          options().body_timeout.count())));
  }
  // Calls taken out and waiting for a runner (threads are short, or slow
  // calls hold the runners) are answered at their deadline from here, not
  // once a runner comes to them.
  std::vector<std::shared_ptr<Call>> expired;
  {
    absl::MutexLock lock(&mu_);
    for (auto it = calls_.begin(); it != calls_.end();) {
      if ((*it)->due > now) {
        next = std::min(next, (*it)->due);
        ++it;
      } else {
        expired.push_back(std::move(*it));
        it = calls_.erase(it);
      }
    }
  }
  for (const auto& call : expired) {
    --running_;
    Stream* s = Find(call->stream);
    if (s == nullptr) continue;
    s->running = false;
    s->call.reset();
    if (s->cancelled) {
      s->route = Stream::Route::kDone;
      ReleaseAll(*s);
    } else {
      AnswerLate(*s, call.get());
    }
  }
  return next;
}

void Connection::AnswerLate(Stream& s, Call* call) {
  if (s.route == Stream::Route::kInline) {
    Answer(s, DeadlineExceeded());
    return;
  }
  Call own;
  if (call == nullptr) {
    MoveRequest(s, own);
    call = &own;
  }
  Event ev = AnswerExpired(*this, *call);
  s.route = Stream::Route::kDone;
  s.body.clear();
  ReleaseAll(s);
  ApplyAnswer(s, ev);
}

Clock::time_point Connection::Settle() {
  Clock::time_point next = Clock::time_point::max();
  const Clock::time_point now = Clock::now();
  // Streams the session is done with go, and their buffers with them.
  for (auto it = streams_.begin(); it != streams_.end();) {
    Stream& s = *it->second;
    if (s.closed && !s.running && (s.proxy == nullptr || s.proxy_finished)) {
      it = streams_.erase(it);
    } else {
      ++it;
    }
  }
  // The body time-out's clock of the requests still coming runs while the
  // client may send on their streams, as the windows now stand.
  for (auto& [id, sp] : streams_) {
    Stream& s = *sp;
    if ((s.route != Stream::Route::kInline && s.route != Stream::Route::kHttp) || s.half_closed || s.closed) continue;
    if (s.may_send) s.sending += now - s.since;
    s.since = now;
    s.may_send = MaySend(s);
    if (s.may_send) next = std::min(next, now + std::max(Clock::duration::zero(), options().body_timeout - s.sending));
  }
  // Answers waiting for a client that takes none of them for the write
  // time-out end the connection.
  const bool pending = unsent_ > 0 || wpos_ < wbuf_.size();
  if (pending && !was_pending_) last_progress_ = now;
  was_pending_ = pending;
  if (pending) {
    const Clock::time_point due = last_progress_ + options().write_timeout;
    if (due <= now) {
      broken_ = true;
    } else {
      next = std::min(next, due);
    }
  }
  {
    // Calls queued for a runner are looked at again once they have waited
    // the runners' patience.
    absl::MutexLock lock(&mu_);
    if (short_of_runners_ && !calls_.empty()) next = std::min(next, calls_.front()->queued_at + kRunnerPatience);
  }
  if (closing_) {
    if (close_by_ <= now) {
      broken_ = true;
    } else {
      next = std::min(next, close_by_);
    }
  }
  // Idle: nothing in flight since the last stream went, whatever frames
  // came meanwhile. The Admission counts a connection idle for a while
  // among the waiting ones (told lazily: a connection between two requests
  // of a busy client costs it nothing).
  const bool idle = !InFlight();
  if (idle && !idle_) idle_since_ = now;
  idle_ = idle;
  if (!idle && idle_reported_) {
    idle_reported_ = false;
    admission_->SetIdle(key_, false);
  }
  if (idle && !terminated_) {
    const Clock::time_point report = idle_since_ + kIdleReportAfter;
    if (!idle_reported_ && report <= now) {
      idle_reported_ = true;
      admission_->SetIdle(key_, true);
    }
    const Clock::time_point due = idle_since_ + options().idle_timeout;
    if (due <= now) {
      nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
      terminated_ = true;
      Flush();
    } else {
      next = std::min(next, idle_reported_ ? due : std::min(due, report));
    }
  }
  return next;
}

// ---- Calls ----

bool Connection::CanStartCall() const {
  if (terminated_ || broken_ || peer_gone_) return false;
  const std::size_t pending = unsent_ + (wbuf_.size() - wpos_);
  if (pending > kAnswerBudget) return false;
  const int calls = running_ - streaming_;
  if (calls < kMinParallelCalls) return true;
  // However small the last answers were, each call counts for at least
  // kLeastAnswer: past kAnswerBudget / kLeastAnswer calls at once, a client
  // that stopped reading would make the connection hold their answers.
  return pending + static_cast<std::size_t>(calls + 1) * std::max(estimate_, kLeastAnswer) <= kAnswerBudget;
}

std::shared_ptr<Call> Connection::TakeCall(Stream& s) {
  auto call = std::make_shared<Call>();
  call->state = s.call = std::make_shared<CallState>();
  s.running = true;
  ++running_;
  MoveRequest(s, *call);
  return call;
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

void Connection::StartCalls(bool self_runs) {
  std::vector<std::shared_ptr<Call>> started;
  while (!ready_.empty() && CanStartCall()) {
    const int32_t id = ready_.front();
    ready_.pop_front();
    Stream* s = Find(id);
    // Answered meanwhile (its deadline passed while it waited): not run.
    if (s == nullptr || s->cancelled || s->closed || s->route == Stream::Route::kDone) continue;
    started.push_back(TakeCall(*s));
  }
  int helpers = 0;
  {
    absl::MutexLock lock(&mu_);
    const Clock::time_point now = Clock::now();
    for (auto& call : started) {
      call->queued_at = now;
      calls_.push_back(std::move(call));
    }
    if (calls_.empty()) return;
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
        if (ev.kind == Event::Kind::kFinish) s->proxy_finished = true;
        if (s->route != Stream::Route::kProxied || s->closed) break;
        if (ev.kind == Event::Kind::kHeaders) {
          if (s->headers_sent) break;
          Fields headers = ResponseHeaders();
          for (auto& [k, v] : ev.metadata) headers.Add(k, v);
          SendHeaders(*s, headers, true);
        } else if (ev.kind == Event::Kind::kMessage) {
          if (!s->headers_sent) SendHeaders(*s, ResponseHeaders(), true);
          char prefix[5] = {0, static_cast<char>(ev.message.size() >> 24), static_cast<char>(ev.message.size() >> 16),
                            static_cast<char>(ev.message.size() >> 8), static_cast<char>(ev.message.size())};
          AppendOut(*s, std::string(prefix, 5));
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

void Connection::SendHeaders(Stream& s, const Fields& headers, bool with_data) {
  s.headers_sent = true;
  std::vector<nghttp2_nv> nv = headers.View();
  nghttp2_data_provider provider{};
  provider.read_callback = ReadData;
  nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), with_data ? &provider : nullptr);
}

void Connection::AppendOut(Stream& s, std::string data) {
  if (data.empty()) return;
  s.out_size += data.size();
  unsent_ += data.size();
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
    Fields headers = ResponseHeaders();
    headers.AddStatus(st);
    headers.AddAll(initial);
    headers.AddAll(trailing);
    std::vector<nghttp2_nv> nv = headers.View();
    s.headers_sent = true;
    s.out_done = true;
    nghttp2_submit_response(session_, s.id, nv.data(), nv.size(), nullptr);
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
  auto deadline = std::chrono::system_clock::time_point::max();
  std::chrono::nanoseconds timeout{};
  if (s.has_timeout && ParseGrpcTimeout(s.timeout, &timeout)) {
    deadline = s.arrived + std::chrono::duration_cast<std::chrono::microseconds>(timeout);
  }
  if (ProxiedCall::MayStream(s.path)) {
    // It holds one of the gRPC server's threads while open: a stream slot,
    // within the share its connection's stream routes count against too.
    if (std::string refused = TakeStreamSlot(); !refused.empty()) {
      Answer(s, grpc::Status(grpc::StatusCode::RESOURCE_EXHAUSTED, refused));
      return;
    }
    // The token holder drops streams, and the connection outlives them.
    s.slot = std::shared_ptr<void>(nullptr, [this](void*) { ReturnStreamSlot(); });
  }
  if (channel_ == nullptr) {
    channel_ = options().grpc_channel != nullptr ? options().grpc_channel : ProxiedCall::NewChannel(*options().grpc);
  }
  s.sink = std::make_unique<Sink>(this, s.id);
  s.proxy = ProxiedCall::Start(channel_, s.path, s.metadata, deadline, s.sink.get(), peer_);
  s.proxy->SetReadBudget(kAnswerBudget);
  if (!ForwardMessages(s)) return;
  if (s.half_closed) s.proxy->WritesDone();
}

bool Connection::ForwardMessages(Stream& s) {
  std::size_t pos = 0;
  while (s.body.size() - pos >= 5) {
    std::size_t len = MessageLength(s.body.data() + pos);
    if (len > kMaxReceiveMessageBytes) {
      s.proxy->Cancel();
      Answer(s, TooLarge(len));
      return false;
    }
    if (s.body.size() - pos - 5 < len) break;
    if (s.body[pos] == 0) {
      s.proxy->Write(s.body.substr(pos + 5, len));
    } else {
      // The in-process server takes messages in plain.
      std::string plain;
      grpc::Status st = Decompress(s.encoding, std::string_view(s.body).substr(pos + 5, len), &plain);
      if (!st.ok()) {
        s.proxy->Cancel();
        Answer(s, st);
        return false;
      }
      s.proxy->Write(std::move(plain));
    }
    pos += 5 + len;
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
  if (s.route != Stream::Route::kInline || s.body.size() < 5) return;
  std::size_t len = MessageLength(s.body.data());
  if (len > kMaxReceiveMessageBytes) {
    s.body.clear();
    Answer(s, TooLarge(len));
  } else if (s.body.size() > 5 + len) {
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
  if (s.body.size() < 5 || MessageLength(s.body.data()) > s.body.size() - 5) {
    Answer(s, Incomplete(s.body.size()));
    return;
  }
  if (s.body[0] == 0) {
    ready_.push_back(s.id);
    return;
  }
  StartProxy(s);
}

// ---- Flow control ----

void Connection::GiveBack(Stream& s, std::size_t pos) {
  if (pos > s.consumed) {
    // Bytes lent past the window leave the loan; the rest stop holding the
    // window shut (announced when the turn writes).
    const std::size_t lent_end = std::min(pos, s.given_back);
    if (lent_end > s.consumed) lent_ -= lent_end - s.consumed;
    if (pos > s.given_back) {
      charged_ -= pos - s.given_back;
      s.given_back = pos;
    }
    s.consumed = pos;
  }
  GiveBackStream(s, pos);
}

void Connection::Lend(Stream& s) {
  if (s.received <= s.given_back) return;
  // One message past the window, whoever's; an HTTP body, which has no
  // message limit below the body limit, only while the loan is its own.
  std::size_t limit = kMessageLoan;
  if (s.route == Stream::Route::kHttp && lent_ == s.given_back - s.consumed) {
    limit = std::max(limit, options().max_body_bytes);
  }
  if (lent_ >= limit) return;
  const std::size_t n = std::min(s.received - s.given_back, limit - lent_);
  charged_ -= n;
  lent_ += n;
  s.given_back += n;
}

void Connection::AnnounceWindow() {
  // The window goes back exactly as request bytes stop being held (and at
  // once for what the session dropped itself: padding, frames of closed
  // streams), so a connection never holds more than its window and the
  // loan. Small amounts wait until they are worth a frame, unless the
  // client runs short.
  const int32_t received = nghttp2_session_get_effective_recv_data_length(session_);
  if (received <= 0 || static_cast<std::size_t>(received) <= charged_) return;
  const std::size_t back = static_cast<std::size_t>(received) - charged_;
  if (back < kAnnounceStep && nghttp2_session_get_local_window_size(session_) >= kConnectionWindow / 2) return;
  nghttp2_submit_window_update(session_, NGHTTP2_FLAG_NONE, 0, static_cast<int32_t>(back));
}

bool Connection::MaySend(const Stream& s) const {
  return nghttp2_session_get_stream_local_window_size(session_, s.id) > 0 &&
         nghttp2_session_get_local_window_size(session_) > 0;
}

void Connection::GiveBackStream(Stream& s, std::size_t pos) {
  if (pos <= s.stream_given) return;
  // A stream the client has ended takes no more: its window stays shut.
  if (!s.closed && !s.half_closed) nghttp2_session_consume_stream(session_, s.id, pos - s.stream_given);
  s.stream_given = pos;
}

void Connection::ReleaseAll(Stream& s) {
  // A running call's request is still held: its window goes back when the
  // call is done, even when its stream closed meanwhile.
  if (s.running) return;
  s.written.clear();
  GiveBack(s, s.received);
  MakeRoom(s);
}

bool Connection::NeedsRoom(const Stream& s) const {
  // A plain HTTP body has no message length: the stream needs room
  // whenever half its window is used up, until the body ends.
  if (s.route == Stream::Route::kHttp) {
    return !s.closed && !s.half_closed && s.received - s.stream_given >= static_cast<std::size_t>(kStreamWindow) / 2;
  }
  // A stream whose earlier messages gRPC has yet to take waits for them.
  if (s.closed || s.half_closed || s.route == Stream::Route::kDone || s.body.size() < 5 || !s.written.empty()) {
    return false;
  }
  std::size_t len = MessageLength(s.body.data());
  if (len > kMaxReceiveMessageBytes) return false;
  std::size_t end = s.body_at + 5 + len;
  // Window given back is announced once half the window has come back, so
  // only half of it is sure to be open.
  return end > s.received && end - s.stream_given > static_cast<std::size_t>(kStreamWindow) / 2;
}

bool Connection::Partial(const Stream& s) const {
  if (s.closed || s.half_closed || s.route == Stream::Route::kDone || s.route == Stream::Route::kUndecided) {
    return false;
  }
  if (s.route == Stream::Route::kHttp) return true;
  return s.body.size() >= 5 && s.written.empty() && s.body_at + 5 + MessageLength(s.body.data()) > s.received;
}

void Connection::Widen(Stream& s) {
  // Its message (or body) must not wait on the connection's window either,
  // which others may hold: the stream borrows past it, within the loan.
  GiveBackStream(s, s.received);
  Lend(s);
}

void Connection::MakeRoom(Stream& s) {
  if (roomy_ == 0 && NeedsRoom(s)) roomy_ = s.id;
  if (roomy_ != s.id) return;
  if (NeedsRoom(s)) {
    Widen(s);
    return;
  }
  // Until its message is whole (its body, for HTTP) it keeps the loan: its
  // last bytes must not wait on the connection's window either.
  if (Partial(s)) {
    Lend(s);
    return;
  }
  // Its message came (or it ended): the next stream waiting gets the room.
  roomy_ = 0;
  for (auto& [id, other] : streams_) {
    if (NeedsRoom(*other)) {
      roomy_ = id;
      Widen(*other);
      return;
    }
  }
}

// ---- nghttp2's callbacks ----

int Connection::OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  c->token_.AssertHeld();
  if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  auto s = std::make_unique<Stream>();
  s->id = frame->hd.stream_id;
  s->opened = s->since = Clock::now();
  s->arrived = std::chrono::system_clock::now();
  c->streams_[s->id] = std::move(s);
  return 0;
}

int Connection::OnHeader(nghttp2_session* session, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                         const uint8_t* value, size_t valuelen, uint8_t, void* self) {
  auto* c = static_cast<Connection*>(self);
  c->token_.AssertHeld();
  if (frame->hd.type != NGHTTP2_HEADERS) return 0;
  Stream* s = c->Find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  // Every block of the stream (trailers too) counts.
  s->header_bytes += namelen + valuelen + 32;
  if (s->header_bytes > kMaxHeaderBlockBytes) {
    if (s->header_bytes > kHeaderBlockCutoff) {
      c->calm_ = true;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    if (!s->header_overflow) {
      s->header_overflow = true;
      s->route = Stream::Route::kDone;
      c->CancelStream(*s);
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    return 0;
  }
  // Trailers of a request carry nothing a call reads.
  if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
  std::string_view k(reinterpret_cast<const char*>(name), namelen);
  std::string_view v(reinterpret_cast<const char*>(value), valuelen);
  if (!k.empty() && k[0] == ':') {
    if (k == ":path") {
      s->path = v;
    } else if (k == ":method") {
      s->method = v;
    } else if (k == ":authority") {
      s->authority = v;
      s->has_authority = true;
    }
    return 0;
  }
  // As an HTTP/1.1 header line ("name: value\r\n") counts.
  s->http_header_bytes += namelen + valuelen + 4;
  if (k == "te") {
    s->te = v;
  } else if (k == "grpc-encoding") {
    s->encoding = v;
  } else if (k == "grpc-timeout") {
    s->timeout = v;
    s->has_timeout = true;
  } else if (k == "content-type") {
    s->content_type = v;
  }
  s->fields.emplace_back(k, v);
  return 0;
}

int Connection::OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  c->token_.AssertHeld();
  if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
  Stream* s = c->Find(frame->hd.stream_id);
  if (s == nullptr || s->route == Stream::Route::kDone) {
    if (s != nullptr && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) s->half_closed = true;
    return 0;
  }
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) c->OnRequestHeaders(*s);
  if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 && !s->half_closed) {
    s->half_closed = true;
    c->OnRequestEnd(*s);
    c->MakeRoom(*s);
  }
  return 0;
}

int Connection::OnDataChunk(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len,
                            void* self) {
  auto* c = static_cast<Connection*>(self);
  c->token_.AssertHeld();
  Stream* s = c->Find(stream_id);
  if (s == nullptr) return 0;  // not held: its window goes back
  s->received += len;
  c->charged_ += len;
  if (s->route == Stream::Route::kDone || s->closed || s->running) {
    c->GiveBack(*s, s->received);
    return 0;
  }
  s->body.append(reinterpret_cast<const char*>(data), len);
  c->OnRequestData(*s);
  c->MakeRoom(*s);
  return 0;
}

int Connection::OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self) {
  auto* c = static_cast<Connection*>(self);
  c->token_.AssertHeld();
  Stream* s = c->Find(stream_id);
  if (s == nullptr) return 0;
  s->closed = true;
  if (error_code != NGHTTP2_NO_ERROR || !s->out_done) c->CancelStream(*s);
  // Whatever of its answer still waits goes, and the window of its request.
  c->unsent_ -= s->out_size;
  if (s->call != nullptr && s->out_size > 0) {
    absl::MutexLock lock(&s->call->mu);
    s->call->unsent = 0;
    s->call->RoomFreed();
  }
  s->out.clear();
  s->out_size = 0;
  s->out_pos = 0;
  s->body.clear();
  c->ReleaseAll(*s);
  return 0;
}

int Connection::OnFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* self) {
  auto* c = static_cast<Connection*>(self);
  c->token_.AssertHeld();
  if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0) {
    return 0;
  }
  // Answered before the request ended (refused, or a method that did not
  // wait for it): the client need send no more.
  Stream* s = c->Find(frame->hd.stream_id);
  if (s != nullptr && !s->half_closed) {
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s->id, NGHTTP2_NO_ERROR);
  }
  return 0;
}

ssize_t Connection::ReadData(nghttp2_session* session, int32_t stream_id, uint8_t* buf, size_t length,
                             uint32_t* flags, nghttp2_data_source*, void* self) {
  auto* c = static_cast<Connection*>(self);
  c->token_.AssertHeld();
  Stream* s = c->Find(stream_id);
  if (s == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::size_t n = 0;
  while (n < length && !s->out.empty()) {
    std::string& part = s->out.front();
    const std::size_t take = std::min(length - n, part.size() - s->out_pos);
    std::memcpy(buf + n, part.data() + s->out_pos, take);
    n += take;
    s->out_pos += take;
    if (s->out_pos == part.size()) {
      // Drained parts are freed at once.
      s->out.pop_front();
      s->out_pos = 0;
    }
  }
  s->out_size -= n;
  c->unsent_ -= n;
  if (n > 0) {
    // Passed on: the proxied call may read further, the writer write on.
    if (s->proxy != nullptr) s->proxy->Consumed(n);
    if (s->call != nullptr) {
      absl::MutexLock lock(&s->call->mu);
      s->call->unsent -= std::min(s->call->unsent, n);
      if (s->call->unsent <= kAnswerBudget) s->call->RoomFreed();
    }
  }
  if (s->out.empty()) {
    if (s->out_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!s->trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nv = s->trailers.View();
        if (nghttp2_submit_trailer(session, stream_id, nv.data(), nv.size()) != 0) {
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        }
      }
    } else if (n == 0) {
      s->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
  }
  return static_cast<ssize_t>(n);
}

// ---- Entries ----

namespace {

// Serves one connection on serving threads of the current Admission, or,
// outside one, on this thread until the connection ends.
void Begin(int fd, const ServeOptions& options, UpgradedRequest* upgraded) {
  if (Admission* current = Admission::Current(); current != nullptr) {
    Connection::Begin(fd, current->shared_from_this(), upgraded);
    return;
  }
  std::shared_ptr<Admission> own = Admission::ForOneThread(std::make_shared<const ServeOptions>(options));
  Connection::Begin(fd, own, upgraded);
  own->ServeHere();
}

}  // namespace

void ServeHttp2(int fd, const ServeOptions& options) { Begin(fd, options, nullptr); }

void ServeHttp2Upgraded(int fd, const ServeOptions& options, UpgradedRequest request) {
  Begin(fd, options, &request);
}

bool ValidSettingsPayload(std::string_view payload) {
  if (payload.size() % 6 != 0 || payload.size() / 6 > kMaxSettingsEntries) return false;
  for (std::size_t i = 0; i < payload.size(); i += 6) {
    const auto* p = reinterpret_cast<const unsigned char*>(payload.data() + i);
    const uint32_t id = (uint32_t{p[0]} << 8) | p[1];
    const uint32_t value = (uint32_t{p[2]} << 24) | (uint32_t{p[3]} << 16) | (uint32_t{p[4]} << 8) | p[5];
    if (id == NGHTTP2_SETTINGS_ENABLE_PUSH && value > 1) return false;
    if (id == NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE && value > NGHTTP2_MAX_WINDOW_SIZE) return false;
    // The frame sizes HTTP/2 allows: 16 KiB to 16 MiB less a byte.
    if (id == NGHTTP2_SETTINGS_MAX_FRAME_SIZE && (value < (1u << 14) || value > (1u << 24) - 1)) return false;
  }
  return true;
}

}  // namespace http::internal
