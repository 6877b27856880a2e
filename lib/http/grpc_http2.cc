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

#include <linux/sockios.h>
#include <nghttp2/nghttp2.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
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
#include "lib/http/internal/http2_stream.h"
#include "lib/http/internal/serve.h"

namespace http::internal {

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

void Connection::Begin(int fd, std::shared_ptr<Admission> admission, UpgradedRequest* upgraded,
                       Clock::time_point seen) {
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
  conn->key_ = conn->admission_->Register(conn, fd, /*noticed=*/true);
  if (conn->key_ == 0) {
    LOG(ERROR) << "an HTTP/2 connection could not be watched";
    shutdown(fd, SHUT_RDWR);
    close(fd);
    return;
  }
  conn->readable_ = true;
  // The streams of its first bytes (and an upgrade's request) count from
  // when they were seen, however long they waited for this thread.
  conn->seen_ = seen;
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
  nghttp2_session_callbacks_set_on_frame_not_send_callback(cb, OnFrameNotSend);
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
  nghttp2_option_set_max_send_header_block_length(opt, kMaxSentHeaderBlockBytes);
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
  StampOpened(s);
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

void Connection::Noticed(Clock::time_point seen) {
  absl::MutexLock lock(&mu_);
  if (closed_) return;
  // Only input still waiting is stamped: what a turn took meanwhile is not
  // what came now, and a stamp left behind would count the idle time after
  // it against the next call.
  int pending = 0;
  if (ioctl(fd_, FIONREAD, &pending) != 0 || pending <= 0) return;
  input_seen_ = std::min(input_seen_, seen);
  // Whichever turn comes first reads it: the holder's, which goes on before
  // letting the token go, or the next free thread's (the serving set still
  // holds the wake-up for it), or a queued one's.
  socket_event_ = true;
  if (token_.held()) {
    again_ = true;
    WakeLingererLocked();
    return;
  }
  // No serving thread is free to read it: the triage thread does, so that
  // the calls it carries are answered at their deadlines however long they
  // wait for a thread to run.
  if (!admission_->ThreadFree()) {
    admission_->Triage([self = shared_from_this()] {
      if (self->TakeToken(true, false)) self->Serve(false);
    });
  }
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
  // The triage thread never runs a call: the calls it takes out go to the
  // serving threads.
  may_run = may_run && !Admission::OnTriage();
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
    seen_ = std::min(seen_, input_seen_);
  }
  if (timer) timer_at_ = Clock::time_point::max();
  if (!taken_.empty()) {
    HandleEvents(taken_);
    taken_.clear();
  }
  if (socket) readable_ = true;
  bool frames = false;
  if (readable_ && !bad_input_) {
    frames = ReadAvailable();
    if (!readable_) InputTaken();
  }
  seen_ = Clock::time_point::max();
  if (shutdown && !closing_ && !terminated_) {
    // Streams already taken run on; new ones are refused.
    nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    closing_ = true;
    close_by_ = std::min(close_by_, Clock::now() + options().shutdown_grace);
  }
  // A connection with nothing in flight gives way when asked to, and when
  // frames wake it under pressure, whatever they are; but not in its
  // opening, before its first stream, while the client's first request may
  // still be on its way behind its preface and settings. A wake-up that
  // found nothing to read is no frame: the client's next request may be on
  // its way, and a goodbye now would refuse it.
  if (!InFlight() && !terminated_ &&
      (give_way || (socket && frames && admission_->UnderPressure() &&
                    (nghttp2_session_get_last_proc_stream_id(session_) != 0 ||
                     Clock::now() - opened_ >= kIdleReportAfter)))) {
    nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
    terminated_ = true;
  }
  Clock::time_point due = ExpireRequests();
  bool held = StartCalls(self_runs);
  Flush();
  // Sending may have brought the unsent answers back under the budget; the
  // calls it held start now, as no later event need come to start them (a
  // client waiting for its last answers sends nothing more); a call that
  // waits for room in the run budget is started by the event its room
  // brings.
  while (held && CanStartCall()) {
    held = StartCalls(false);
    Flush();
  }
  if (answers_.RoomCame()) WakeForRoom();
  answers_.Report();
  due = std::min(due, Settle());
  if (due < timer_at_) {
    timer_at_ = due;
    admission_->WakeAt(key_, due);
  }
}

bool Connection::ReadAvailable() {
  // Until the socket has nothing more: only new input wakes the connection
  // again. A read that does not fill the buffer took all there was (a
  // stream socket hands over what it holds), so it needs no read after it
  // to learn so: input that comes later is an event of its own.
  uint8_t buf[64 << 10];
  bool any = false;
  for (int i = 0; i < kReadsPerTurn; ++i) {
    ssize_t n = recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) {
      any = true;
      if (!Feed(buf, static_cast<std::size_t>(n))) return any;
      // (Not so with streams held open: the client's close may have come
      // in the same wake-up, behind these bytes, and nothing else would
      // look at the socket again for them.)
      if (static_cast<std::size_t>(n) < sizeof buf && streaming_ == 0) {
        readable_ = false;
        return any;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    readable_ = false;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return any;
    peer_gone_ = true;
    return any;
  }
  // More waits: the next turn reads on, after the rest of this one.
  absl::MutexLock lock(&mu_);
  again_ = true;
  return any;
}

void Connection::InputTaken() {
  absl::MutexLock lock(&mu_);
  if (input_seen_ == Clock::time_point::max()) return;
  int pending = 0;
  if (ioctl(fd_, FIONREAD, &pending) != 0 || pending <= 0) input_seen_ = Clock::time_point::max();
}

void Connection::StampOpened(Stream& s) {
  const Clock::time_point now = Clock::now();
  s.opened = s.since = std::min(now, seen_);
  s.arrived = std::chrono::system_clock::now() -
              std::chrono::duration_cast<std::chrono::system_clock::duration>(now - s.opened);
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
      written_ += static_cast<std::uint64_t>(w);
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

void Connection::WindowBack(int32_t stream, std::uint32_t increment) {
  if (increment == 0) return;
  last_progress_ = Clock::now();
  if (stream == 0) owed_ -= std::min<std::size_t>(owed_, increment);
}

bool Connection::InFlight() const { return !streams_.empty() || running_ > 0 || Pending() > 0; }

std::size_t Connection::Pending() const { return answers_.unsent() + (wbuf_.size() - wpos_); }

void Connection::WakeForRoom() {
  for (auto& [id, s] : streams_) {
    if (s->proxy != nullptr && !s->proxy_finished) s->proxy->Resume();
    if (s->call != nullptr) {
      absl::MutexLock lock(&s->call->mu);
      s->call->RoomFreed();
    }
  }
}

bool Connection::Over() const {
  if (broken_ || peer_gone_) return true;
  if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_) && wpos_ == wbuf_.size()) {
    return true;
  }
  return closing_ && !InFlight();
}

void Connection::Close() {
  // What they hold (room in the run budget among it) goes back out of the
  // lock: giving it back may post to this connection.
  std::vector<Event> events;
  std::deque<std::shared_ptr<Call>> calls;
  {
    absl::MutexLock lock(&mu_);
    closed_ = true;
    events.swap(events_);
    calls.swap(calls_);
  }
  events.clear();
  calls.clear();
  // Calls running for it end as if their clients had left; passed-through
  // calls are cancelled and waited for (their sinks post nothing now).
  for (auto& [id, s] : streams_) {
    if (s->call != nullptr) s->call->Cancel();
    if (s->proxy != nullptr && !s->proxy_finished) s->proxy->Cancel();
  }
  for (auto& [id, s] : streams_) s->proxy.reset();
  answers_.Leave();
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
    if (s->awaiting && !s->closed && !s->cancelled) {
      // A passed-through call the answer budget holds: its deadline ends
      // the wait, as gRPC would end it.
      if (s->due <= now) {
        s->awaiting = false;
        Answer(*s, DeadlineExceeded());
      } else {
        next = std::min(next, s->due);
      }
      continue;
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
  // time-out end the connection, and so do they, while the server holds
  // more than its budget for all its clients, once the client took none for
  // longer than a reader at kLeastReadPace would need to show it reads.
  const bool pending = Pending() > 0;
  if (pending && !was_pending_) last_progress_ = now;
  was_pending_ = pending;
  if (pending) {
    // Its TCP took bytes off the kernel's queue since the last look.
    std::size_t queued = 0;
    if (int outq = 0; ioctl(fd_, SIOCOUTQ, &outq) == 0 && outq >= 0) {
      queued = static_cast<std::size_t>(outq);
      const std::uint64_t delivered = written_ - std::min<std::uint64_t>(written_, queued);
      if (delivered > delivered_) {
        delivered_ = delivered;
        last_progress_ = now;
      }
    }
    // What reached the client and has not come back as window: a reader
    // takes it before its window next opens.
    const std::size_t unread = owed_ - std::min(owed_, queued);
    const auto step = std::chrono::milliseconds(unread * 1000 / kLeastReadPace);
    const Clock::time_point due = last_progress_ + options().write_timeout;
    const Clock::time_point stalled =
        last_progress_ + std::clamp<std::chrono::milliseconds>(step, kStalledAnswers, options().write_timeout);
    if (due <= now) {
      broken_ = true;
    } else if (stalled <= now && answers_.ServerOver(options().answer_budget)) {
      VLOG(1) << base::Sprintf("HTTP/2 connection from %s: its client takes none of its answers while the server "
                               "holds more than its answer budget",
                               peer_);
      broken_ = true;
    } else {
      next = std::min(next, due);
      // Looked at again while it stalls, whether the server's budget is
      // spent by then.
      next = std::min(next, stalled > now ? stalled : now + kStalledAnswers);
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

// ---- Entries ----

namespace {

// Serves one connection on serving threads of the current Admission, or,
// outside one, on this thread until the connection ends.
void Begin(int fd, const ServeOptions& options, UpgradedRequest* upgraded,
           Clock::time_point seen = Clock::time_point::max()) {
  if (Admission* current = Admission::Current(); current != nullptr) {
    Connection::Begin(fd, current->shared_from_this(), upgraded, seen);
    return;
  }
  std::shared_ptr<Admission> own = Admission::ForOneThread(std::make_shared<const ServeOptions>(options));
  Connection::Begin(fd, own, upgraded, seen);
  own->ServeHere();
}

}  // namespace

void ServeHttp2(int fd, const ServeOptions& options, Clock::time_point spoke_at) {
  Begin(fd, options, nullptr, spoke_at);
}

void ServeHttp2Upgraded(int fd, const ServeOptions& options, UpgradedRequest request) {
  Begin(fd, options, &request, request.arrived);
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
