#pragma once

// The serving threads and what waits for them (Serve's part between accept
// and the protocols).
//
// A connection that has sent nothing yet waits in one epoll set watched by a
// single thread (the watcher), so a silent client costs a descriptor, not a
// thread; so does one whose opening (request header, HTTP/2 preface) has
// begun but is not whole, until more of it comes or the header time-out, and
// a kept HTTP/1.x connection idle between requests that gives its thread up
// under pressure. An HTTP/1.x request whose header came but whose body (or a
// pipelined one's rest) has not is gathered by the watcher (Gather) within
// the gathering budgets (each request's first bytes have room of their own;
// those that stop sending give theirs back to those that wait, answered
// 408), and becomes a task once whole. An HTTP/1.x
// connection being closed (Linger) waits there too while its client's last
// bytes are dropped, among at most max_closing() such connections. Once its
// first bytes arrive the connection becomes a task for the
// serving threads: at most ServeOptions::max_connections of them run at
// once, and tasks beyond that queue in arrival order. An HTTP/1.x connection
// keeps its thread while it is served; an HTTP/2 connection gives it back
// whenever it has nothing to do and waits, threadless, in a second epoll set
// that the idle serving threads themselves wait on (the thread that sees a
// connection's frames serves them, with no hand-off). Calls go to the serving
// threads as tasks too. The watcher sees, last of all, the frames that come
// while no serving thread waits for them (Register's `noticed`), so that the
// calls they carry count from then (Waiting::Noticed).
//
// Work waits for a serving thread in arrival order, but never past its
// deadline: a connection whose whole request waits with a deadline (its
// header gave it) is queued in its own phase, timed by the watcher, and
// still waiting then it is taken out and answered by the triage thread,
// which runs beside the capped serving threads and only does what never
// waits: it reads what came (an HTTP/2 connection's turn that runs no call,
// an HTTP/1.x request read as far as it has come), answers what is past its
// deadline, and queues the rest for a serving thread with the deadline now
// known. While no serving thread is free, new connections that speak,
// HTTP/2 timers and HTTP/2 input that no thread waits for go to it first
// (SubmitOrTriage), so that the deadlines of the calls they carry are known
// while they wait.
//
// Request bodies read and not yet answered count against the run budget
// (ChargeRun) until their answer is made: an HTTP/1.x connection whose next
// request announces a body the budget has no room for waits unread, held
// back in its own phase, until answers give room back or until its
// deadline or the body time-out (503: the server was busy), a reset of its
// connection ending the wait (not a half-close: its request came); so does
// a request read whole that finds no room (a chunked or pipelined one, a
// body gathered), its bytes counted by the gathering budgets until it has
// some; so does an HTTP/2 call, unstarted, its body holding its share of
// its connection's window, and it alone: the calls beside it start as if it
// were not there (one call of a connection at a time asks; the others take
// room only while it is there). Those that wait are taken oldest first, a
// later one passing one that does not fit only while that one has waited
// less than kRunPatience; room goes only to one that starts with it (an
// HTTP/2 call whose connection cannot start it then gives the room back,
// to the next, and asks again once it can).
//
// Budgets: a connection silent for the idle time-out is closed, and so is the
// oldest waiting one (silent, or an HTTP/2 connection with nothing in flight,
// which says goodbye first) when a new one would pass the waiting budget
// (max_waiting, at most a quarter of the process's descriptor limit, so that
// waiting clients never starve the database pool or the project's files of
// descriptors) or when accept runs out of descriptors. While the serving
// threads are all taken and work waits (pressure: ThreadPressureFd,
// UnderPressure), kept HTTP/1.x connections idle between requests give up
// their threads and idle HTTP/2 connections woken by frames that start
// nothing say goodbye (not in their opening, before a first stream). Answers held open as streams take at most half of the
// serving threads (TakeStreamSlot), so that long streams can never hold all
// of them.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "lib/http/internal/serve.h"
#include "lib/http/server.h"

namespace http::internal {

// On a serving thread of an Admission, a descriptor that is readable while
// the serving threads are under pressure; -1 on other threads.
int ThreadPressureFd();

// A connection that waits in the serving set between its turns (the HTTP/2
// transport's). Called on serving threads, never with the Admission's lock.
class Waiting {
 public:
  virtual ~Waiting() = default;
  // Its descriptor became ready (`events`, epoll's), or a time it asked for
  // (WakeAt) came (`events` 0).
  virtual void OnReady(std::uint32_t events) = 0;
  // Under pressure or past the waiting budget: goodbye, if it still has
  // nothing in flight.
  virtual void GiveWay() = 0;
  // The server stops: what runs may finish within the shutdown grace.
  virtual void Shutdown() = 0;
  // Registered to be noticed (Admission::Register): input came while no
  // serving thread watched the descriptor, and the watcher saw it at `seen`.
  // Its turn comes as ever, when a thread is free; what the input carries
  // counts from `seen`. Called on the watcher, never with the Admission's
  // lock; it must not wait.
  virtual void Noticed(std::chrono::steady_clock::time_point seen) { (void)seen; }
  // Whether its turns never wait (they read, answer what is late and queue
  // the rest): its timers then reach the triage thread while no serving
  // thread is free.
  virtual bool TurnsNeverWait() const { return false; }
};

// An HTTP/1.x request whose bytes are still coming (its header, its body,
// a pipelined one's rest): the watcher reads them as they come
// (Admission::Gather), within the gathering budgets, and hands the request to
// a serving thread once it is whole, refused, or past its time.
class Gathering {
 public:
  // Closes the connection unless it was served.
  virtual ~Gathering() = default;
  // On the watcher: takes what the socket holds now, at most `room` bytes
  // (added to *took), without waiting; true once the request is to be served
  // (whole, refused, or its client gone).
  virtual bool Take(std::size_t room, std::size_t* took) = 0;
  // When the wait ends: its header's time-out, then its body's.
  virtual std::chrono::steady_clock::time_point deadline() const = 0;
  // Whether bytes (a 100 Continue) wait for room in the socket.
  virtual bool wants_write() const = 0;
  // On a serving thread: serves the request (`late`: answered 408) and the
  // connection after it.
  virtual void Serve(bool late) = 0;
  // Once whole: its caller's deadline (max: none), past which it is
  // answered by Expire instead, should it still wait for a thread then.
  virtual std::chrono::steady_clock::time_point due() const { return std::chrono::steady_clock::time_point::max(); }
  // While it comes: the first of its time-out and its caller's deadline.
  std::chrono::steady_clock::time_point first_due() const { return std::min(deadline(), due()); }
  // On the triage thread, once due: answers it as late without running it,
  // or queues it again when that cannot be done without waiting.
  virtual void Expire() {}
  // Once whole: the bytes of its body, which count against the run budget
  // (0 when it is refused).
  virtual std::size_t body() const { return 0; }
  // While it comes: the bytes still to come, as far as its header told them
  // (max: not known).
  virtual std::size_t rest() const { return std::numeric_limits<std::size_t>::max(); }
  // On a serving thread, read whole and never run: answers that the server
  // was busy (503, Retry-After), its wait for room in the run budget ended
  // by the body time-out.
  virtual void Busy() { Serve(true); }
  // The room taken for its body in the run budget, held until it is
  // answered.
  virtual void HoldRun(RunCharge charge) { (void)charge; }
  // Moves its deadline `by` later: the time it waited for room to be read,
  // which was the server's, not its client's.
  virtual void Defer(std::chrono::steady_clock::duration by) { (void)by; }
};

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  // Starts the watcher; the Admission lives while it or a serving thread runs.
  static std::shared_ptr<Admission> Start(std::shared_ptr<const ServeOptions> options);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // The Admission whose serving thread this is, or null.
  static Admission* Current();

  // Takes an accepted connection; it is served once it speaks. Also a kept
  // connection between requests that gives its thread up.
  void Admit(int fd);
  // Takes a connection whose opening (an HTTP/1.x request header, the
  // HTTP/2 preface) has begun but is not whole: it waits without a thread,
  // among the silent ones, for more bytes (the socket's low-water mark is
  // raised past the `seen` there), and is served again when they come or at
  // `deadline` (the header time-out), whichever is first. False when it
  // cannot wait so (the caller serves it on its thread).
  bool AwaitOpening(int fd, std::chrono::steady_clock::time_point deadline, int seen);
  // The room of a request's first read on a serving thread past its own
  // room: what is left of that (OwnRoom) and what the gathering budgets
  // spare now, taken from them (`reserved`) so that threads reading at once
  // never pass them together. It goes back once the
  // request is whole (ReturnReadRoom) or with the request to the watcher
  // (Gather).
  struct ReadRoom {
    std::size_t bytes = 0;
    std::size_t reserved = 0;
  };
  // A request's own room, past the `held` bytes it has already.
  static std::size_t OwnRoom(std::size_t held) { return held < kGatherOwn ? kGatherOwn - held : 0; }
  ReadRoom TakeReadRoom(std::size_t held);
  void ReturnReadRoom(const ReadRoom& room);
  // Takes a connection whose request has begun but is not whole: it waits
  // without a thread, its bytes read by the watcher as they come and charged
  // to the gathering budgets (kGatherOwn of its own, then
  // ServeOptions::gather_share, gather_budget; `held`: those read already,
  // within `room`), until the request is served.
  void Gather(int fd, std::shared_ptr<Gathering> gathering, std::size_t held, const ReadRoom& room);
  // Takes a closing connection (its writing side shut down): the watcher
  // drops what its client still sends and closes it by Lingering's rules,
  // without a thread. Past the closing budget (max_waiting() /
  // kClosingShareOfWaiting at once) it is closed at once. False when it
  // cannot be watched (the Admission stopped, the kernel short of memory):
  // the caller goes on with `closing` itself.
  bool Linger(Lingering& closing);
  // Closes the oldest waiting connection; false when there is none.
  bool DropOldest();
  // Closes the silent and queued connections and lets the waiting ones end
  // (Waiting::Shutdown); what is being served runs to its end.
  void Stop();

  // The run budget (ServeOptions::run_budget): a request about to read a
  // body of `bytes` (announced by its header), or whose body of `bytes` was
  // read, takes its share until its answer is made; always for a small
  // body (kSmallBodyBytes), else only while the budget has room for it (or
  // no large body is charged at all) and no request that waits for room
  // has waited kRunPatience; nothing when it is to wait: an HTTP/1.x request
  // then waits held back (HoldBack unread, HoldWhole read), an HTTP/2 call
  // asks with `when_room`, which is given the room once it comes (on
  // whichever thread gives it back; it must not wait; a call that cannot
  // start then drops it, which gives it to the next). A body announced
  // that does not come whole at once gives its share back while the
  // watcher gathers it (the gathering budgets bound it then, and a client
  // that stops sending keeps no other body waiting), and once whole it
  // takes its share on the same terms, or waits for it held back, read, its
  // bytes still counted by the gathering budgets.
  std::optional<RunCharge> ChargeRun(std::size_t bytes, std::function<void(RunCharge)> when_room = nullptr);
  // A connection whose next request (its header there, a body of `bytes`
  // announced) waits unread until the run budget has room for it
  // (ServeHttp1Charged then), or until `due`, its caller's deadline, when
  // the triage thread reads it to answer it as late, or until the body
  // time-out (503, RefuseHeld); a reset of its connection ends the wait.
  void HoldBack(int fd, std::size_t bytes, std::chrono::steady_clock::time_point due,
                std::chrono::steady_clock::time_point arrived);
  // A request read whole on a serving thread (`held` bytes in all, a body
  // of `body`) that the run budget has no room for: it waits as a gathered
  // one held back does (HoldWholeLocked).
  void HoldWhole(int fd, std::shared_ptr<Gathering> gathering, std::size_t held, std::size_t body);
  // The large bodies charged now.
  std::size_t run_bytes() const { return run_bytes_.load(std::memory_order_relaxed); }

  // Runs `run` on a serving thread. `fd`, when given, is a connection the
  // task serves: it is closed instead if the Admission stops first.
  // `serial`, when given, is the connection's (the task serves it): what
  // the task hands back keeps it. With a `deadline`, the connection waits
  // for a thread in a phase of its own until then, and `expire` runs on the
  // triage thread instead of `run` if it is still waiting (it answers the
  // work as late, without waiting).
  void Submit(std::function<void()> run, int fd = -1, std::uint64_t serial = 0,
              std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max(),
              std::function<void()> expire = nullptr);
  // Runs `run` on a serving thread if one is free now, else on the triage
  // thread, where it must not wait (OnTriage tells it where it runs).
  void SubmitOrTriage(std::function<void()> run, int fd = -1, std::uint64_t serial = 0);
  // Runs `run` on the triage thread (it must not wait).
  void Triage(std::function<void()> run, std::uint64_t serial = 0);
  // The serial of the connection the calling task serves, handed on with it
  // (to Submit): a later hand-over from the same task is another
  // connection's. 0 off the Admission's threads.
  std::uint64_t HandOn();
  // Whether this thread is an Admission's triage thread: what runs here
  // reads, answers what is late and queues the rest, but runs no handler
  // and never waits for a client.
  static bool OnTriage();
  // Whether a serving thread is free for work submitted now.
  bool ThreadFree() const;

  // The serving set. Register gives the key of a connection (kept alive
  // until Forget; 0 when its descriptor cannot be watched), whose
  // descriptor is watched edge-triggered: OnReady comes each time input
  // arrives or room to write frees up after a write found none, so a turn
  // reads until the socket has no more. With `noticed`, input that comes
  // while no serving thread waits for it (they are all busy) is seen by the
  // watcher meanwhile (Waiting::Noticed): the socket's wake-ups reach the
  // watcher last, only when no thread waiting in another set took them.
  std::uint64_t Register(std::shared_ptr<Waiting> conn, int fd, bool noticed = false);
  // Adds the descriptor to the serving set again, after every other set it
  // was added to since: the socket's wake-ups reach those first (and the
  // watcher's after it still).
  bool Rewatch(std::uint64_t key, int fd);
  void Forget(std::uint64_t key, int fd);
  // OnReady comes at `when` (or earlier, for another reason); an earlier
  // time than the one asked before replaces it, a later one is ignored
  // until that one has come.
  void WakeAt(std::uint64_t key, std::chrono::steady_clock::time_point when);
  // Whether the connection holds nothing in flight: idle connections count
  // with the silent ones against the waiting budget, oldest first.
  void SetIdle(std::uint64_t key, bool idle);

  bool UnderPressure() const { return pressure_.load(std::memory_order_relaxed); }
  bool stopped() const { return stopped_flag_.load(std::memory_order_relaxed); }

  // An answer held open as a stream (a stream route, a passed-through gRPC
  // call that may stream) takes a slot from the moment it is accepted until
  // it ends; false when the slots (half of the serving threads' number) are
  // all taken.
  bool TakeStreamSlot();
  void ReturnStreamSlot();
  int StreamSlots() const { return std::max(options_->max_connections / 2, 1); }
  // The slots one connection may hold, whatever kinds of stream hold them: a
  // sixteenth of them (32 of 512).
  int StreamShare() const { return std::max(StreamSlots() / 16, 1); }
  // Why a stream was refused, as its 503 and its RESOURCE_EXHAUSTED say:
  // past its connection's share, or past the server's slots.
  std::string OverStreamShare() const;
  static constexpr std::string_view kNoStreamSlot =
      "too many streams are open: every stream slot of the server is taken";

  // For a caller that serves one connection outside Serve: an Admission
  // without threads of its own, whose serving set the caller serves on its
  // own thread (ServeHere) until no connection is left, running the tasks
  // and the times due as they come. Its connections neither linger nor run
  // calls side by side.
  static std::shared_ptr<Admission> ForOneThread(std::shared_ptr<const ServeOptions> options);
  void ServeHere();
  bool one_thread() const { return one_thread_; }

  const ServeOptions& options() const { return *options_; }
  // Answer bytes held for clients, all connections together.
  HeldAnswers& held_answers() const { return *held_answers_; }
  // The budget of waiting connections in force.
  int max_waiting() const { return max_waiting_; }
  // The budget of closing connections in force.
  int max_closing() const { return std::max(max_waiting_ / kClosingShareOfWaiting, 1); }

 private:
  explicit Admission(std::shared_ptr<const ServeOptions> options);

  // Where a connection waits while the watcher holds or times it, one phase
  // at a time, under the one serial it keeps from its acceptance to its
  // close: a serving or the triage thread that hands it back (Admit,
  // AwaitOpening, Gather, Linger, Register, HoldBack, a Submit with a
  // deadline) passes the serial of the task it runs (Submit's `serial`,
  // HandOn) on. Each phase has its object: a Gathering reads a request, a
  // Lingering closes, a Waiting takes its turns, a queued task serves it.
  enum class Phase {
    kSilent,     // nothing said yet, or kept and idle: served when it speaks
    kOpening,    // an opening begun, not whole: served when more comes or at `due`
    kGathering,  // a request's rest, read by the watcher until it is whole
    kLingering,  // closing: what its client sends is dropped until `due`
    kWaiting,    // in the serving set between turns
    kQueued,     // its whole request waits for a serving thread until `due`, its deadline
    kHeld,       // its next request waits for room in the run budget (unread, or read whole), until room or `due`
  };
  using Clock = std::chrono::steady_clock;
  struct Conn {
    Phase phase;
    int fd;
    // When the watcher looks at it whatever comes (its time-out, its next
    // look, a WakeAt), kept in due_; max: never.
    std::chrono::steady_clock::time_point due = std::chrono::steady_clock::time_point::max();
    // Its place among the waiting ones, oldest first (silent_, idle_): given
    // when it began waiting so; 0: not counted there.
    std::uint64_t order = 0;
    // kGathering (and kHeld once read whole): the request; the bytes read
    // for it, and those of them past its own room (charged to the budgets);
    // when it last sent kGatherStep bytes (or began, or had room again after
    // it waited for some), stamped after the read that took them, and the
    // bytes since; whether it waits for room (its quiet is not its own).
    std::shared_ptr<Gathering> gathering;
    std::size_t held = 0;
    std::size_t charged = 0;
    std::chrono::steady_clock::time_point progress_at;
    std::size_t progress = 0;
    bool wanted_room = false;
    // Since when it waits for room (wanted_room): its deadline is moved by
    // that wait once it has room again, and does not end it meanwhile.
    std::chrono::steady_clock::time_point wanted_since;
    // While it holds the loan: since when, and its bytes then (a slice of
    // either passed, it hands the loan on to one that waits).
    std::chrono::steady_clock::time_point lent_at;
    std::size_t lent_held = 0;
    // kLingering: the closing rules (the watcher's alone to use).
    std::optional<Lingering> lingering;
    // kQueued: its task's place in queue_.
    std::uint64_t task = 0;
    // kHeld: the body its request announced, when that request arrived,
    // and its caller's deadline (`due` is the earlier of that and the body
    // time-out).
    std::size_t body = 0;
    std::chrono::steady_clock::time_point arrived;
    std::chrono::steady_clock::time_point caller_due = std::chrono::steady_clock::time_point::max();
  };
  // One that waits for room in the run budget: a kHeld connection (by its
  // serial), or an HTTP/2 call (`room` is given the room once it comes).
  struct RunWaiter {
    std::uint64_t serial = 0;
    std::size_t bytes = 0;
    std::chrono::steady_clock::time_point since;
    std::function<void(RunCharge)> room;
  };
  struct Task {
    std::function<void()> run;
    int fd = -1;
    std::uint64_t serial = 0;
    // With a deadline (its connection kQueued): what runs instead, on the
    // triage thread, once it has waited until then.
    std::function<void()> expire;
  };
  // The serving set is sharded: many threads waiting on one epoll set take
  // turns at its lock for every event. Each connection belongs to one shard
  // (by key); a thread that goes waiting picks the shard with the fewest
  // threads waiting, and one is started whenever a shard has none (within
  // the cap), so every connection is watched while threads are to be had.
  // A serving thread's way from one event to the next takes no lock shared
  // by all: the counts are atomic, the connections are found under their
  // shard's lock.
  struct Shard {
    int epoll = -1;
    // Wakes a thread of the shard for a queued task (an eventfd in its set).
    int task_fd = -1;
    std::atomic<int> spares{0};  // threads waiting on it
    absl::Mutex mu;
    std::unordered_map<std::uint64_t, std::shared_ptr<Waiting>> conns ABSL_GUARDED_BY(mu);
  };

  void Watch();
  // The triage thread's life.
  void RunTriage();
  // Takes the oldest queued task (its connection leaves kQueued).
  Task PopLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A serving thread's life.
  void Work();
  void Spawn();
  using Conns = std::unordered_map<std::uint64_t, Conn>;
  // The serial of the connection the calling task serves (Submit's), or a
  // new one; Kept says it is taken (a later hand-over from the same task is
  // another connection's).
  std::uint64_t SerialLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void Kept(std::uint64_t serial);
  // Enters a connection in `phase`, counted where the phase counts.
  Conn& AddLocked(std::uint64_t serial, Phase phase, int fd) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // When the watcher looks at it next (max: only when it is ready).
  void DueLocked(std::uint64_t serial, Conn& c, std::chrono::steady_clock::time_point due)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Takes a connection out (its descriptor stays open).
  void EraseLocked(Conns::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Closes the oldest silent connection, or takes the oldest idle one out of
  // the count and adds it to `leaving` (for GiveWay once unlocked).
  void DropOldestLocked(std::vector<std::shared_ptr<Waiting>>* leaving) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Makes room for one more waiting connection within the budget.
  void MakeWaitingRoomLocked(std::vector<std::shared_ptr<Waiting>>* leaving) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void GiveWay(const std::vector<std::shared_ptr<Waiting>>& leaving);
  // Adds a registered descriptor to the watcher's set, after every set it
  // is in: its wake-ups come there only when nobody waits in those.
  void WatchInput(std::uint64_t key, int fd);
  // A registered connection, or null once it is forgotten.
  std::shared_ptr<Waiting> Find(std::uint64_t key);
  // The watcher's part of gathering: reads the ready requests, hands the
  // whole and the `late` ones (past their time-out) to serving threads.
  void TakeGathered(const std::vector<std::uint64_t>& ready, const std::vector<std::uint64_t>& late,
                    std::chrono::steady_clock::time_point now);
  // The watcher's part of closing: looks at the ready connections and those
  // whose time came, closes those done, and times the others again.
  void LookAtClosing(std::vector<std::uint64_t>& ready, std::chrono::steady_clock::time_point now);
  // How many bytes a gathering request may read now (0: it waits for room).
  std::size_t RoomLocked(std::uint64_t serial, const Conn& g) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Adds `took` bytes read to a gathering request's count.
  void ChargeLocked(Conn& g, std::size_t took) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // For a request that found no room: the loan when it is free or its holder
  // stalled (answered 408 then) or had its slice, else, the server's budget
  // being spent, room made by answering 408 the stalled requests that hold
  // most for longest (added to `late`), else, for a request whose rest fits
  // its own room and share, its share past the server's budget (`spared_`).
  // Gives its room then.
  std::size_t MakeRoomLocked(std::uint64_t serial, Conn& g, std::chrono::steady_clock::time_point now,
                             std::vector<std::pair<std::shared_ptr<Gathering>, std::uint64_t>>* late)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Whether a gathering request stopped sending: less than kGatherStep in
  // the last kGatherQuiet (counted from the read that took its last step)
  // while it could send, and nothing it sent waits in its socket.
  bool StalledLocked(const Conn& g, std::chrono::steady_clock::time_point now) const
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Those waiting for room look again (room freed up, or it may be made).
  void RearmStarvedLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Drops a gathering request (it leaves); the ones waiting for room look
  // again.
  void ReleaseGatheredLocked(Conns::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  void ArmGatheredLocked(std::uint64_t serial, const Conn& g) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A gathering request read whole that the run budget has no room for
  // (its body of `body` bytes): it waits held back, with those waiting
  // unread, its bytes still charged to the gathering budgets, until room,
  // its caller's deadline or the body time-out; a reset ends it.
  void HoldWholeLocked(Conns::iterator it, std::size_t body) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Enters a kHeld connection among those waiting for room: watched for a
  // reset alone, timed by its caller's deadline and the body time-out.
  void WaitRunLocked(std::uint64_t serial, Conn& c, Clock::time_point caller_due) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // A held-back connection to serve, with the room taken for its body
  // (none: answered as late, or busy, 503, when `timed_out`), or an HTTP/2
  // call's room.
  struct Resumed {
    int fd = -1;
    std::chrono::steady_clock::time_point arrived;
    std::size_t bytes = 0;
    std::uint64_t serial = 0;
    // A request read whole (its connection is the Gathering's).
    std::shared_ptr<Gathering> gathering;
    std::function<void(RunCharge)> room;
    bool timed_out = false;
  };
  // Whether a body of `bytes` past kSmallBodyBytes may take room in the run
  // budget now: the budget has room or holds no such body at all, and no
  // one that waits for room has waited kRunPatience.
  bool RunRoomLocked(std::size_t bytes, Clock::time_point now) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  bool RunFitsLocked(std::size_t bytes) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  RunCharge RunChargeOf(std::size_t bytes);
  // Takes those waiting that the run budget has room for now, oldest first,
  // their room taken; one that does not fit is passed by later ones while
  // it has waited less than kRunPatience.
  void TakeResumableLocked(std::vector<Resumed>* resume) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Serves them, with their room.
  void Resume(const std::vector<Resumed>& resume);
  // Hands a gathered request to a serving thread (`late`: answered 408),
  // to be answered as late on the triage thread should it wait for one
  // past its caller's deadline.
  void SubmitGathered(std::shared_ptr<Gathering> gathering, bool late, std::uint64_t serial);
  void ReturnRun(std::size_t bytes);
  // Whether every serving thread is taken while work waits or a shard has
  // nobody watching it; the pressure descriptor follows when it changes.
  bool Pressure() const;
  void UpdatePressure();
  bool FinishedLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Shard& ShardOf(std::uint64_t key) { return *shards_[key % shards_.size()]; }
  bool Unwatched() const;
  // Wakes one waiting thread for the queue.
  void WakeOne();
  // Whether a thread is to be started (counted already) so that every shard
  // has one waiting; moves a waiting one over where it can.
  bool NeedSpare();
  int cap() const { return std::max(options_->max_connections, 1); }
  // Counts a thread in if the cap allows.
  bool TakeThread();

  const std::shared_ptr<const ServeOptions> options_;
  const std::shared_ptr<HeldAnswers> held_answers_ =
      options_->held_answers != nullptr ? options_->held_answers : std::make_shared<HeldAnswers>();
  const int max_waiting_;
  bool one_thread_ = false;
  // The silent set (the watcher's).
  int silent_epoll_ = -1;
  // Wakes the watcher (an eventfd in the silent set).
  int wake_fd_ = -1;
  std::vector<std::unique_ptr<Shard>> shards_;
  // Readable under pressure (an eventfd at 1).
  int pressure_fd_ = -1;
  std::atomic<bool> pressure_{false};
  std::atomic<bool> stopped_flag_{false};
  // Serving threads, those of them waiting for work, tasks queued.
  std::atomic<int> threads_{0};
  std::atomic<int> spares_{0};
  std::atomic<int> queued_{0};

  absl::Mutex mu_;
  absl::Mutex pressure_mu_;  // orders the pressure descriptor's changes
  // The connections held, by serial (a descriptor's number comes back once
  // it is closed, so epoll events carry the serial); node-based, so an entry
  // stays put while others come and go: the watcher uses a gathering's or a
  // lingering's object out of the lock, and only the watcher takes those out.
  Conns conns_ ABSL_GUARDED_BY(mu_);
  // Their times, soonest first.
  std::set<std::pair<std::chrono::steady_clock::time_point, std::uint64_t>> due_ ABSL_GUARDED_BY(mu_);
  // The waiting budget's count, each oldest first (Conn::order to serial):
  // the silent ones with the begun openings, and the idle ones of the
  // serving set; the gathering and the held-back ones count too.
  std::map<std::uint64_t, std::uint64_t> silent_ ABSL_GUARDED_BY(mu_);
  std::map<std::uint64_t, std::uint64_t> idle_ ABSL_GUARDED_BY(mu_);
  // Requests being gathered, those waiting for room in the budgets, the one
  // lent past them and the one spared its share past the server's budget
  // (0: none), and the bytes charged to all.
  std::set<std::uint64_t> gathering_ ABSL_GUARDED_BY(mu_);
  std::set<std::uint64_t> starved_ ABSL_GUARDED_BY(mu_);
  std::uint64_t lent_ ABSL_GUARDED_BY(mu_) = 0;
  std::uint64_t spared_ ABSL_GUARDED_BY(mu_) = 0;
  std::size_t gathered_ ABSL_GUARDED_BY(mu_) = 0;
  // The bytes held of unfinished requests, first reads included.
  const std::shared_ptr<HeldBytes> held_requests_ =
      options_->held_requests != nullptr ? options_->held_requests : std::make_shared<HeldBytes>();
  // When those waiting for room look again whatever comes: while some wait,
  // holders may stall meanwhile.
  std::chrono::steady_clock::time_point starved_look_ ABSL_GUARDED_BY(mu_);
  // How many are closing, and how many are in the serving set.
  int closing_ ABSL_GUARDED_BY(mu_) = 0;
  int registered_ ABSL_GUARDED_BY(mu_) = 0;
  std::uint64_t next_serial_ ABSL_GUARDED_BY(mu_) = 1;
  std::uint64_t next_order_ ABSL_GUARDED_BY(mu_) = 1;
  // Tasks waiting for a serving thread, by the order they came in (a
  // kQueued connection's is taken out when its deadline comes).
  std::map<std::uint64_t, Task> queue_ ABSL_GUARDED_BY(mu_);
  std::uint64_t next_task_ ABSL_GUARDED_BY(mu_) = 0;
  // Those waiting for room in the run budget, oldest first (Conn::order, or
  // an order of their own for HTTP/2 calls).
  std::map<std::uint64_t, RunWaiter> held_ ABSL_GUARDED_BY(mu_);
  // Large bodies charged to the run budget (those that may wait for it are
  // charged under mu_, beside held_).
  std::atomic<std::size_t> run_bytes_{0};
  // The triage thread's work.
  absl::Mutex triage_mu_;
  absl::CondVar triage_cv_;
  std::deque<Task> triage_ ABSL_GUARDED_BY(triage_mu_);
  int streams_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace http::internal
