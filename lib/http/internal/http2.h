#pragma once

// The HTTP/2 transport's parts that its files share: grpc_http2.cc,
// grpc_http2_streams.cc and grpc_http2_frames.cc drive a connection (its
// nghttp2 session, socket and streams; internal/http2_stream.h),
// grpc_http2_calls.cc runs the requests of its streams on serving threads and
// hands their answers back as events, grpc_http2_forms.cc holds gRPC's forms.
//
// Threads. A connection waits in the Admission's serving set while nobody
// drives it. Whoever drives it holds its token (`token_`, a Token): the serving
// thread that saw its frames or a time-out, a thread whose call just
// answered, or one that a queued event woke. Only the token's holder touches
// the session, the streams and the socket; everything else reaches the
// connection as an Event in `events_` (the only state under `mu_` besides the
// token's flags). A call runs on a serving thread of its own with its request
// moved out of the stream (a Call) and a CallState shared with the stream;
// the thread that took the call out of the session runs the first of them
// itself once it has let the token go, so a connection with one call at a
// time costs no hand-off.

#include <nghttp2/nghttp2.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "lib/base/exit.h"
#include "lib/http/call.h"
#include "lib/http/grpc_proxy.h"
#include "lib/http/internal/admission.h"
#include "lib/http/internal/answer_budget.h"
#include "lib/http/internal/serve.h"

namespace http::internal {

using Clock = std::chrono::steady_clock;

// gRPC's default limit on a received message.
inline constexpr std::size_t kMaxReceiveMessageBytes = 4 << 20;

// Header fields as the session takes them; owns the texts. A view is taken
// once the fields are complete (the session copies what it is given).
class Fields {
 public:
  void Add(std::string_view name, std::string_view value);
  void AddStatus(const grpc::Status& st);
  // Fields already encoded.
  void AddAll(const Fields& other);
  std::vector<nghttp2_nv> View() const;
  bool empty() const { return texts_.empty(); }
  // Makes the block fit `limit` as HPACK counts it (names, values and 32
  // bytes each): status details that do not fit are left out, and the
  // status message says so (clipped itself when it alone is too long).
  // False when the block does not fit even then.
  bool FitStatus(std::size_t limit);

 private:
  std::vector<std::pair<std::string, std::string>> texts_;
};

// ":status" 200 and gRPC's content type.
Fields ResponseHeaders();

// What a running call shares with its stream.
struct CallState {
  explicit CallState(AnswerBudget& budget) : answers(budget) {}
  // The client reset the stream, the connection ended, or its answer was
  // given up.
  std::atomic<bool> cancelled{false};
  // The connection's answer budget, which its streamed writer waits on.
  AnswerBudget& answers;
  absl::Mutex mu;
  // A held stream's wake-up: called (under mu) when room comes back to the
  // connection's answer budget and when the call is cancelled.
  std::function<void()> on_news ABSL_GUARDED_BY(mu);

  void Cancel() {
    cancelled = true;
    answers.WakeWriters();
    absl::MutexLock lock(&mu);
    RoomFreed();
  }
  void RoomFreed() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu) {
    if (on_news) on_news();
  }
};

// A request taken out of its stream to run on a serving thread.
struct Call {
  enum class Kind { kGrpc, kHttp };
  Kind kind = Kind::kGrpc;
  int32_t stream = 0;
  std::shared_ptr<CallState> state;
  std::string method, path, authority;
  bool has_authority = false;
  // gRPC: the grpc-timeout field, the metadata, the whole message with its
  // prefix. HTTP: the fields in arrival order and the body.
  std::string timeout;
  bool has_timeout = false;
  Metadata metadata;
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  // When its header block's bytes were seen: deadlines count from here.
  std::chrono::system_clock::time_point arrived;
  // Its deadline on the connection's clock (a gRPC call's grpc-timeout; an
  // HTTP request's when ServeOptions::expired answers those): a call still
  // waiting for a runner then is answered without running.
  Clock::time_point due = Clock::time_point::max();
  // When it was queued for a runner.
  Clock::time_point queued_at;
  std::string peer, local;
  // Its body's share of the server's run budget, held until it goes.
  RunCharge charge;
};

// News for the session, queued by calls and by gRPC's threads.
struct Event {
  enum class Kind {
    // A call's answer, in parts: its header block (with `data` to follow
    // unless `head_only`), DATA bytes, its end (with trailers, perhaps
    // none). Any of them, in this order; `done` on the call's last event.
    kAnswer,
    // The call gives its stream up: the client took nothing in time.
    kReset,
    // A passed-through stream (gRPC's threads).
    kHeaders,
    kMessage,
    kFinish,
    kWritten,
    // Room came in the run budget (`run`) for the call of `stream`, which
    // asked for it: it starts with it if it may start now, else the room
    // goes back.
    kRunRoom,
  };
  Kind kind = Kind::kAnswer;
  int32_t stream = 0;

  bool head = false;
  Fields fields;
  bool head_only = false;
  // The answer streams (held open): counts as a stream, not as a call.
  bool streaming = false;
  std::vector<std::string> data;  // parts, in order
  // Answer bytes charged to the connection's budget as they were posted
  // (AnswerBudget::Charge): they land when the turn takes the event.
  std::size_t charged = 0;
  bool end = false;
  Fields trailers;
  bool done = false;
  // With `done`: the answer's body bytes, to size the next calls' room.
  std::size_t answer_bytes = 0;
  // A call's last event whose stream is held open after it (Hold): its
  // runner is done, the stream's `done` event comes when it ends, at the
  // latest once its deadline (`held_until`) has woken it.
  bool held = false;
  Clock::time_point held_until = Clock::time_point::max();

  Metadata metadata;
  std::string message;
  grpc::Status status;

  RunCharge run;
};

struct Stream;

// The right to drive one connection: only its holder touches the session,
// the streams and the socket. A connection takes and lets it go under its
// `mu_` (so letting it go and looking at the events queued meanwhile are one
// step), and always on one thread; to the lock check it is a capability, so
// touching the holder's state without it fails `make check-locks`, and it
// knows its holder, so code the check cannot follow (nghttp2's callbacks)
// asserts it.
class ABSL_LOCKABLE Token {
 public:
  Token() = default;
  Token(const Token&) = delete;
  Token& operator=(const Token&) = delete;

  // Takes it unless someone holds it.
  bool TryTake() ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true) {
    std::thread::id none;
    return holder_.compare_exchange_strong(none, std::this_thread::get_id(), std::memory_order_acquire);
  }
  // Lets it go; only its holder may.
  void Release() ABSL_UNLOCK_FUNCTION() {
    AssertHeld();
    holder_.store(std::thread::id(), std::memory_order_release);
  }
  // Whether anyone holds it.
  bool held() const { return holder_.load(std::memory_order_acquire) != std::thread::id(); }
  // Ends the process (a broken invariant) unless the calling thread holds
  // it; from here on the check takes it as held.
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK() {
    if (holder_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
      base::BrokenInvariant("an HTTP/2 connection is driven without its token");
    }
  }

 private:
  std::atomic<std::thread::id> holder_{};
};

// One HTTP/2 connection. Owned by the Admission's serving set while it
// lives (and by whatever runs for it meanwhile).
class Connection final : public Waiting, public std::enable_shared_from_this<Connection> {
 public:
  Connection(int fd, std::shared_ptr<Admission> admission);
  ~Connection() override;

  // Joins the serving set and takes its first turn; `upgraded`, when given,
  // is the HTTP/1.1 request that opened it, stream 1. `seen`: when its first
  // bytes were seen (max: now), which the streams they open count from.
  static void Begin(int fd, std::shared_ptr<Admission> admission, UpgradedRequest* upgraded,
                    Clock::time_point seen = Clock::time_point::max());

  void OnReady(std::uint32_t events) override;
  void GiveWay() override;
  void Shutdown() override;
  void Noticed(Clock::time_point seen) override;
  // A turn runs no call on the triage thread (Serve), so none waits.
  bool TurnsNeverWait() const override { return true; }

  // An answer part of a call running on this thread. It goes out at once
  // when nobody drives the connection (this thread takes a turn, running
  // no other call); false once the connection has ended.
  bool PostFromCall(Event ev);
  // From gRPC's threads: queued, and a serving thread takes the turn.
  void Post(Event ev);

  const ServeOptions& options() const { return admission_->options(); }
  Admission& admission() { return *admission_; }
  AnswerBudget& answers() { return answers_; }
  // A stream slot within the connection's share (Admission::StreamShare)
  // and the server's, for a stream route or a passed-through call that may
  // stream (ProxiedCall::MayStream, which holds one of the gRPC server's
  // threads while it is open): both kinds count against one share from the
  // moment they are accepted. Empty when taken; past either, why not
  // (Admission::OverStreamShare, kNoStreamSlot), which the refusal says.
  std::string TakeStreamSlot();
  void ReturnStreamSlot();

 private:
  // nghttp2's callbacks.
  static int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t flags, void* self);
  static int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnDataChunk(nghttp2_session*, uint8_t flags, int32_t stream_id, const uint8_t* data, size_t len,
                         void* self);
  static int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t error_code, void* self);
  static int OnFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int OnFrameNotSend(nghttp2_session*, const nghttp2_frame* frame, int error, void* self);
  static ssize_t ReadData(nghttp2_session*, int32_t stream_id, uint8_t* buf, size_t length, uint32_t* flags,
                          nghttp2_data_source* source, void* self);

  // Takes the token; false (and the holder takes another turn) when someone
  // holds it. `readable` and `timer` say why the turn is due.
  bool TakeToken(bool readable, bool timer) ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true, token_);
  // With the token: drives the connection (Drive), then, when `may_run`,
  // runs the calls queued (RunQueued).
  void Serve(bool may_run) ABSL_UNLOCK_FUNCTION(token_);
  // Turns until nothing is left to do, then lets the token go; false once
  // the connection is over (closed, the token let go for good).
  // `lingered_out`: this thread waited for frames in vain once already.
  bool Drive(bool may_run, bool& lingered_out) ABSL_UNLOCK_FUNCTION(token_);
  // Runs the calls queued, one after another, taking the token after each
  // whenever it is free.
  void RunQueued(bool lingered_out) ABSL_LOCKS_EXCLUDED(token_);
  // A runner started for queued calls.
  void RunCalls() ABSL_LOCKS_EXCLUDED(token_);
  // One turn; `self_runs`: the thread will run queued calls afterwards.
  void Turn(bool self_runs) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // Whether the token's holder may wait for the connection's next frames
  // (nothing in flight, nobody waiting for a thread), and that wait: true
  // when frames or events came, false when it timed out or pressure began.
  bool MayLinger() ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  bool SetUpLinger() ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  bool Linger() ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // Ends a wait of the token's holder (news came for it).
  void WakeLingererLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool Setup() ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  bool TakeUpgrade(UpgradedRequest& req) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // A stream's clocks start when the bytes that opened it were seen.
  void StampOpened(Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // Whether any bytes came.
  bool ReadAvailable() ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // The socket held nothing more a moment ago: the stamp of what waited
  // goes, unless new input came meanwhile.
  void InputTaken() ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_) ABSL_LOCKS_EXCLUDED(mu_);
  bool Feed(const uint8_t* data, std::size_t n) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void Flush() ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void HandleEvents(std::vector<Event>& events) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void HandleEvent(Stream* s, Event& ev) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // An answer's parts (its head, data, end) onto its stream.
  void ApplyAnswer(Stream& s, Event& ev) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // Takes the requests that may start out of their streams and queues them
  // as calls, starting runners for them; one that waits for room in the run
  // budget stays, alone. True when calls were left for want of answer room
  // (sending may make some).
  bool StartCalls(bool self_runs) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  bool CanStartCall() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // Answer bytes not yet given to the socket: the budget's and the frames
  // taken from the session but not yet written.
  std::size_t Pending() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // Room came back to the answer budget: the held streams and
  // passed-through calls that asked for it go on.
  void WakeForRoom() ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  std::shared_ptr<Call> TakeCall(Stream& s, RunCharge charge) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // The room in the run budget of a call whose body is past
  // kSmallBodyBytes (into *charge): taken now, or given once it comes back
  // (RunRoomCame, an event) to the call that asked (`asking_`), the call
  // waiting unstarted meanwhile, its body holding its share of the window
  // (false).
  bool TakeRunRoom(Stream& s, RunCharge* charge) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void RunRoomCame(int32_t stream, RunCharge charge);
  // Moves the request out of its stream into `call`.
  void MoveRequest(Stream& s, Call& call) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // Answers a call whose deadline passed before it started, here: gRPC's
  // DEADLINE_EXCEEDED, an HTTP request's ServeOptions::expired. `call`: the
  // request when it was taken out of the stream.
  void AnswerLate(Stream& s, Call* call) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void Schedule();
  // Whether the connection is over, and its end.
  bool Over() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void Close() ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // Answers the requests whose body is late and the calls whose deadline
  // passed before they started, wakes held streams at their deadlines;
  // when the next one is due.
  Clock::time_point ExpireRequests() ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // After the turn's writing: sweeps closed streams, ends a stalled or
  // closing connection, keeps the idle state; when a turn is next due.
  Clock::time_point Settle() ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // The client gave window back (a WINDOW_UPDATE on `stream`; 0: the
  // connection's): it took some of its answers.
  void WindowBack(int32_t stream, std::uint32_t increment) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  bool InFlight() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);

  // Streams.
  Stream* Find(int32_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
  }
  void OnRequestHeaders(Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void OnHttpHeaders(Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void OnRequestData(Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void OnRequestEnd(Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // A passed-through call: one that may stream starts at once (its stream
  // slot taken), a unary one as a call within the answer budget (BeginProxy).
  void StartProxy(Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void BeginProxy(Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  bool ForwardMessages(Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void AnswerPlain(Stream& s, int status, std::string_view text) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void SendHeaders(Stream& s, Fields headers, bool with_data) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // The largest header block the client takes from us.
  std::size_t HeaderRoom() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void AppendOut(Stream& s, std::string data) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void Finish(Stream& s, const grpc::Status& st, const Fields& initial, Fields trailing)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void Answer(Stream& s, const grpc::Status& st) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_) {
    Finish(s, st, Fields(), Fields());
  }
  void Resume(Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void CancelStream(Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void Erase(int32_t id) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);

  // Flow control.
  void GiveBack(Stream& s, std::size_t pos) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void GiveBackStream(Stream& s, std::size_t pos) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void ReleaseAll(Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  bool NeedsRoom(const Stream& s) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // Whether the stream's message (body) is partly in.
  bool Partial(const Stream& s) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void MakeRoom(Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  void Widen(Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // Lets the roomy stream's bytes past the connection's window, within the
  // loan.
  void Lend(Stream& s) ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // Gives the client back the connection window of bytes no longer held.
  void AnnounceWindow() ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);
  // Whether the client may send on the stream now (both windows open).
  bool MaySend(const Stream& s) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(token_);

  const int fd_;
  const std::shared_ptr<Admission> admission_;
  // Every kind of call's answer bytes its client has not taken.
  AnswerBudget answers_{admission_->held_answers()};
  // Stream slots its streams hold, stream routes and passed-through calls
  // alike: taken by calls' threads and by the token holder, and returned
  // when a connection goes too, hence atomic.
  std::atomic<int> stream_slots_{0};
  const std::string peer_;
  const std::string local_;
  std::uint64_t key_ = 0;
  Token token_;
  // The lingering holder's own set (socket, wake_fd_, pressure), made at
  // the first linger (-2: none to be had); wake_fd_ is written to by anyone
  // under mu_ while the holder lingers.
  int linger_epoll_ ABSL_GUARDED_BY(token_) = -1;
  int wake_fd_ = -1;

  // The token holder's state.
  nghttp2_session* session_ ABSL_GUARDED_BY(token_) = nullptr;
  std::shared_ptr<grpc::Channel> channel_ ABSL_GUARDED_BY(token_);
  std::map<int32_t, std::unique_ptr<Stream>> streams_ ABSL_GUARDED_BY(token_);
  // Requests whose call may start, in arrival order.
  std::deque<int32_t> ready_ ABSL_GUARDED_BY(token_);
  int running_ ABSL_GUARDED_BY(token_) = 0;    // calls handed to threads and not yet done
  int streaming_ ABSL_GUARDED_BY(token_) = 0;  // of them, those whose answer is held open
  // Answer bytes the next calls are expected to make: half the budget until
  // the first answers tell (so a new connection runs two calls at once),
  // then following them.
  std::size_t estimate_ ABSL_GUARDED_BY(token_) = kAnswerBudget / 2;
  // When the bytes a turn reads were seen (max: when read), for the streams
  // they open: a new connection's first bytes, the upgrade's request, input
  // the watcher noticed (input_seen_).
  Clock::time_point seen_ ABSL_GUARDED_BY(token_) = Clock::time_point::max();
  std::string wbuf_ ABSL_GUARDED_BY(token_);
  std::size_t wpos_ ABSL_GUARDED_BY(token_) = 0;
  int32_t roomy_ ABSL_GUARDED_BY(token_) = 0;  // the stream let past its window (0: none)
  // Request bytes held against the connection's window, and those lent
  // past it (held, their window given back).
  std::size_t charged_ ABSL_GUARDED_BY(token_) = 0;
  std::size_t lent_ ABSL_GUARDED_BY(token_) = 0;
  // The stream whose call asked for room in the run budget and waits for it
  // (0: none): one at a time asks, the others start beside it while room is
  // there.
  int32_t asking_ ABSL_GUARDED_BY(token_) = 0;
  bool readable_ ABSL_GUARDED_BY(token_) = false;
  bool broken_ ABSL_GUARDED_BY(token_) = false;  // the socket failed or stalled: nothing more is written
  bool peer_gone_ ABSL_GUARDED_BY(token_) = false;
  bool terminated_ ABSL_GUARDED_BY(token_) = false;        // GOAWAY given, the session ends once it is out
  bool closing_ ABSL_GUARDED_BY(token_) = false;           // GOAWAY given, streams in flight may finish
  bool checking_preface_ ABSL_GUARDED_BY(token_) = false;  // upgraded: the client's preface is due
  bool bad_input_ ABSL_GUARDED_BY(token_) = false;         // nothing more is read
  bool calm_ ABSL_GUARDED_BY(token_) = false;              // a header block went far over the budget
  bool was_pending_ ABSL_GUARDED_BY(token_) = false;       // answer bytes waited at the last turn
  std::string preface_seen_ ABSL_GUARDED_BY(token_);
  Clock::time_point close_by_ ABSL_GUARDED_BY(token_) = Clock::time_point::max();
  const Clock::time_point opened_ = Clock::now();
  Clock::time_point idle_since_ ABSL_GUARDED_BY(token_);
  // When the client last took something of its answers (gave window back,
  // or its TCP took bytes off the kernel's queue), or when answers began to
  // wait; the DATA bytes sent that its connection window has not had back;
  // the bytes written to the socket and, at the last look, those of them its
  // TCP took (SIOCOUTQ no longer holds them).
  Clock::time_point last_progress_ ABSL_GUARDED_BY(token_);
  std::size_t owed_ ABSL_GUARDED_BY(token_) = 0;
  std::uint64_t written_ ABSL_GUARDED_BY(token_) = 0;
  std::uint64_t delivered_ ABSL_GUARDED_BY(token_) = 0;
  Clock::time_point timer_at_ ABSL_GUARDED_BY(token_) = Clock::time_point::max();
  bool idle_ ABSL_GUARDED_BY(token_) = false;           // nothing in flight since idle_since_
  bool idle_reported_ ABSL_GUARDED_BY(token_) = false;  // the Admission counts it as waiting
  bool woken_by_socket_ ABSL_GUARDED_BY(token_) = false;

  // The events a turn takes (their room is kept from turn to turn).
  std::vector<Event> taken_ ABSL_GUARDED_BY(token_);

  absl::Mutex mu_;
  std::vector<Event> events_ ABSL_GUARDED_BY(mu_);
  // Calls waiting for a runner, and the threads running this connection's
  // calls (or started to).
  std::deque<std::shared_ptr<Call>> calls_ ABSL_GUARDED_BY(mu_);
  int runners_ ABSL_GUARDED_BY(mu_) = 0;
  bool short_of_runners_ ABSL_GUARDED_BY(mu_) = false;
  bool again_ ABSL_GUARDED_BY(mu_) = false;
  bool scheduled_ ABSL_GUARDED_BY(mu_) = false;
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  bool socket_event_ ABSL_GUARDED_BY(mu_) = false;
  // When the watcher saw input that no turn has taken yet (max: none), while
  // every serving thread was busy (Noticed).
  Clock::time_point input_seen_ ABSL_GUARDED_BY(mu_) = Clock::time_point::max();
  bool timer_event_ ABSL_GUARDED_BY(mu_) = false;
  bool give_way_ ABSL_GUARDED_BY(mu_) = false;
  bool lingering_ ABSL_GUARDED_BY(mu_) = false;
  bool shutdown_ ABSL_GUARDED_BY(mu_) = false;
};

// Runs a call on this thread; the Event it gives is its last (posted by
// the caller).
Event RunCall(Connection& conn, Call& call);
// The answer of an HTTP request whose deadline passed before it started, by
// ServeOptions::expired, whole: given on the connection's turn.
Event AnswerExpired(Connection& conn, Call& call);

// The header fields of a gRPC request as call metadata: what gRPC consumes
// itself left out, binary values decoded.
void TakeMetadata(std::vector<std::pair<std::string, std::string>>* fields, Metadata* metadata);

// grpc-message's escape; gRPC's refusals.
std::string PercentEncodeMessage(std::string_view msg);
grpc::Status TooLarge(std::size_t size);
grpc::Status Decompress(std::string_view encoding, std::string_view in, std::string* out);
grpc::Status Incomplete(std::size_t had);
// A gRPC message on the wire: this prefix (a compressed flag and the
// length, big-endian), then the message's bytes.
inline constexpr std::size_t kMessagePrefixBytes = 5;
// The length a gRPC message prefix announces (`at`: its prefix), and the
// prefix of an uncompressed message of `len` bytes.
std::size_t MessageLength(const char* at);
std::string MessagePrefix(std::size_t len);
// Trailers-only: the one header block of a call that failed before its
// first message (":status", content type, the status, then the metadata).
Fields TrailersOnly(const grpc::Status& st, const Fields& initial, const Fields& trailing);

// A proxied stream's sink: queues what gRPC answers for the connection.
class Sink final : public ProxiedCall::Sink {
 public:
  Sink(Connection* conn, int32_t id) : conn_(conn), id_(id) {}
  void OnHeaders(const Metadata& initial) override;
  void OnMessage(std::string message) override;
  void OnFinish(const grpc::Status& status, const Metadata& trailing) override;
  void OnWritten() override;

 private:
  Connection* conn_;
  int32_t id_;
};

}  // namespace http::internal
