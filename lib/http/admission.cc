#include "lib/http/internal/admission.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <glog/logging.h>

#include "lib/base/format.h"
#include "lib/http/internal/serve.h"

namespace http::internal {
namespace {

using Clock = std::chrono::steady_clock;

// The epoll entries of the wake-up descriptors; connections have serials
// from 1.
constexpr std::uint64_t kWakeSerial = 0;
// A gathering request that sends less than kGatherStep bytes in
// kGatherQuiet (while it could send, counted from the read that took its
// last step) has stopped: room it holds may go to those that wait for some.
// A step is well below what any client that is sending at all sends in
// that time, and far above a trickle; the span is longer than the pauses a
// busy sending process (or this one, loaded) makes between its writes.
constexpr auto kGatherQuiet = std::chrono::seconds(3);
constexpr std::size_t kGatherStep = 16 << 10;
// While others wait for it, the loan goes on from its holder once it has
// read a slice of bytes or held it a slice of time under it, whatever its
// pace, if what the holder keeps then fits the server's budget and one
// share (so that those not lent to never hold more than that beside the
// one lent: those that read without the loan never pass the budget).
constexpr std::size_t kLoanSliceBytes = 4 << 20;
constexpr auto kLoanSlice = std::chrono::milliseconds(500);
// A request waiting for room in the run budget that does not fit is passed
// by later ones that fit for this long; then they wait behind it, so that a
// large body is never kept waiting by a stream of smaller ones.
constexpr auto kRunPatience = std::chrono::seconds(1);
// While requests wait for room, they look again this often: holders stall
// meanwhile, and nothing else would wake them.
constexpr auto kStarvedLook = std::chrono::milliseconds(250);
// Serving threads waiting for work this long go, while enough others wait.
constexpr int kSpareLingerMs = 10000;
constexpr int kKeptSpares = 4;
// Shards of the serving set: one per 64 serving threads, at most one per
// CPU and at most 8.
std::size_t ShardCount(int max_threads) {
  const int cpus = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  return static_cast<std::size_t>(std::clamp(std::min(max_threads / 64, cpus), 1, 8));
}

// The waiting budget: the configured one, within a quarter of the
// descriptors the process may open.
int WaitingBudget(int configured) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::max(configured, 1);
  const auto quarter = static_cast<int>(std::min<rlim_t>(lim.rlim_cur / 4, 1 << 30));
  return std::max(std::min(configured, quarter), 1);
}

thread_local int tls_pressure_fd = -1;
thread_local Admission* tls_admission = nullptr;
// The serial of the connection the task running on this thread serves (0:
// none, or handed on already).
thread_local std::uint64_t tls_serial = 0;
thread_local bool tls_triage = false;

// Runs a task on this thread as its connection's: whatever fails in it ends
// that task alone (handlers catch their own failures; this is the last guard).
template <class Task>
void RunTask(Task& task) {
  tls_serial = task.serial;
  try {
    task.run();
  } catch (const std::exception& e) {
    LOG(ERROR) << base::Sprintf("a connection ended by a failure: %s", e.what());
  } catch (...) {
    LOG(ERROR) << "connection ended by an unknown failure";
  }
  tls_serial = 0;
}

// Makes an eventfd readable (level: it stays so until Clear).
void Signal(int event_fd) {
  std::uint64_t one = 1;
  (void)!write(event_fd, &one, sizeof one);
}

void Clear(int event_fd) {
  std::uint64_t count;
  (void)!read(event_fd, &count, sizeof count);
}

}  // namespace

int ThreadPressureFd() { return tls_pressure_fd; }

Admission* Admission::Current() { return tls_admission; }

bool Admission::OnTriage() { return tls_triage; }

std::shared_ptr<Admission> Admission::Start(std::shared_ptr<const ServeOptions> options) {
  std::shared_ptr<Admission> a(new Admission(std::move(options)));
  std::thread([a] { a->Watch(); }).detach();
  std::thread([a] { a->RunTriage(); }).detach();
  return a;
}

Admission::Admission(std::shared_ptr<const ServeOptions> options)
    : options_(std::move(options)), max_waiting_(WaitingBudget(options_->max_waiting)) {
  silent_epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  pressure_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  PCHECK(silent_epoll_ >= 0 && wake_fd_ >= 0 && pressure_fd_ >= 0) << "cannot watch waiting connections";
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeSerial;
  PCHECK(epoll_ctl(silent_epoll_, EPOLL_CTL_ADD, wake_fd_, &ev) == 0) << "cannot watch waiting connections";
  const std::size_t count = ShardCount(options_->max_connections);
  for (std::size_t i = 0; i < count; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->epoll = epoll_create1(EPOLL_CLOEXEC);
    shard->task_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    PCHECK(shard->epoll >= 0 && shard->task_fd >= 0) << "cannot watch waiting connections";
    // Edge-triggered: each signal wakes one waiting thread, which passes
    // the wake-up on while tasks remain.
    ev.events = EPOLLIN | EPOLLET;
    PCHECK(epoll_ctl(shard->epoll, EPOLL_CTL_ADD, shard->task_fd, &ev) == 0) << "cannot watch waiting connections";
    shards_.push_back(std::move(shard));
  }
}

Admission::~Admission() {
  close(silent_epoll_);
  close(wake_fd_);
  close(pressure_fd_);
  for (auto& shard : shards_) {
    close(shard->epoll);
    close(shard->task_fd);
  }
}

std::uint64_t Admission::SerialLocked() {
  return tls_admission == this && tls_serial != 0 ? tls_serial : next_serial_++;
}

void Admission::Kept(std::uint64_t serial) {
  if (tls_admission == this && tls_serial == serial) tls_serial = 0;
}

std::uint64_t Admission::HandOn() { return tls_admission == this ? std::exchange(tls_serial, 0) : 0; }

Admission::Conn& Admission::AddLocked(std::uint64_t serial, Phase phase, int fd) {
  Conn& c = conns_.try_emplace(serial, Conn{phase, fd}).first->second;
  switch (phase) {
    case Phase::kSilent:
    case Phase::kOpening:
      c.order = next_order_++;
      silent_.emplace(c.order, serial);
      break;
    case Phase::kGathering: gathering_.insert(serial); break;
    case Phase::kLingering: ++closing_; break;
    case Phase::kWaiting: ++registered_; break;
    case Phase::kQueued: break;
    case Phase::kHeld: break;  // WaitRunLocked enters it
  }
  return c;
}

void Admission::DueLocked(std::uint64_t serial, Conn& c, Clock::time_point due) {
  if (c.due == due) return;
  if (c.due != Clock::time_point::max()) due_.erase({c.due, serial});
  c.due = due;
  if (due != Clock::time_point::max()) due_.emplace(due, serial);
}

void Admission::EraseLocked(Conns::iterator it) {
  const std::uint64_t serial = it->first;
  Conn& c = it->second;
  DueLocked(serial, c, Clock::time_point::max());
  // Read whole and served, or gone: what it was spared past the server's
  // budget is another's to take.
  if (spared_ == serial) spared_ = 0;
  switch (c.phase) {
    case Phase::kSilent:
    case Phase::kOpening: silent_.erase(c.order); break;
    case Phase::kGathering:
      gathered_ -= c.charged;
      held_requests_->Add(-static_cast<std::int64_t>(c.held));
      gathering_.erase(serial);
      starved_.erase(serial);
      if (lent_ == serial) lent_ = 0;
      break;
    case Phase::kLingering: --closing_; break;
    case Phase::kWaiting:
      if (c.order != 0) idle_.erase(c.order);
      --registered_;
      break;
    case Phase::kQueued: break;  // its task is the caller's to take
    case Phase::kHeld:
      epoll_ctl(silent_epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
      held_.erase(c.order);
      if (c.gathering != nullptr) {
        // Read whole: its bytes leave the gathering budgets (the caller
        // lets those waiting for room look again).
        gathered_ -= c.charged;
        held_requests_->Add(-static_cast<std::int64_t>(c.held));
      }
      break;
  }
  conns_.erase(it);
}

void Admission::Admit(int fd) {
  std::vector<std::shared_ptr<Waiting>> leaving;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) {
      close(fd);
      return;
    }
    MakeWaitingRoomLocked(&leaving);
  }
  GiveWay(leaving);
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) {
      close(fd);
      return;
    }
    const std::uint64_t serial = SerialLocked();
    epoll_event ev{};
    // One event is all a connection needs: it leaves the set on its first.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = serial;
    if (epoll_ctl(silent_epoll_, EPOLL_CTL_ADD, fd, &ev) == 0) {
      Kept(serial);
      Conn& c = AddLocked(serial, Phase::kSilent, fd);
      DueLocked(serial, c, Clock::now() + options_->idle_timeout);
      // The watcher may sleep past its time-out.
      if (due_.begin()->second == serial) Signal(wake_fd_);
      return;
    }
  }
  // Not watchable (the kernel is short of memory): its thread waits instead.
  Submit([this, fd] { ServeConnection(fd, *options_); }, fd);
}

bool Admission::AwaitOpening(int fd, Clock::time_point deadline, int seen) {
  if (one_thread_) return false;
  // Poll wakes only once a byte past those seen has come (or the peer
  // closed): the bytes there already do not make the socket ready.
  int mark = seen + 1;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) != 0) return false;
  std::vector<std::shared_ptr<Waiting>> leaving;
  bool watched = true;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) {
      close(fd);
      return true;
    }
    MakeWaitingRoomLocked(&leaving);
    const std::uint64_t serial = SerialLocked();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = serial;
    if (epoll_ctl(silent_epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      mark = 1;
      setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
      watched = false;
    } else {
      Kept(serial);
      Conn& c = AddLocked(serial, Phase::kOpening, fd);
      DueLocked(serial, c, deadline);
      // The watcher's next wake-up may be due sooner now.
      Signal(wake_fd_);
    }
  }
  // Those taken out of the count go whether or not this one waits here.
  GiveWay(leaving);
  return watched;
}

Admission::ReadRoom Admission::TakeReadRoom(std::size_t held) {
  absl::MutexLock lock(&mu_);
  const std::size_t own = OwnRoom(held);
  const std::size_t charged = held - std::min(held, kGatherOwn);
  const std::size_t share = options_->gather_share > charged ? options_->gather_share - charged : 0;
  const std::size_t server = options_->gather_budget > gathered_ ? options_->gather_budget - gathered_ : 0;
  ReadRoom room;
  room.reserved = std::min(share, server);
  room.bytes = own + room.reserved;
  gathered_ += room.reserved;
  held_requests_->Add(static_cast<std::int64_t>(room.reserved));
  return room;
}

void Admission::ReturnReadRoom(const ReadRoom& room) {
  if (room.reserved == 0) return;
  absl::MutexLock lock(&mu_);
  gathered_ -= room.reserved;
  held_requests_->Add(-static_cast<std::int64_t>(room.reserved));
  RearmStarvedLocked();
}

void Admission::Gather(int fd, std::shared_ptr<Gathering> gathering, std::size_t held, const ReadRoom& room) {
  std::vector<std::shared_ptr<Waiting>> leaving;
  std::shared_ptr<Gathering> unwatched;
  {
    absl::MutexLock lock(&mu_);
    // The first read's room goes back: what it took is charged below.
    gathered_ -= room.reserved;
    held_requests_->Add(-static_cast<std::int64_t>(room.reserved));
    if (stopped_) return;  // the gathering closes its connection
    MakeWaitingRoomLocked(&leaving);
    const std::uint64_t serial = SerialLocked();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (gathering->wants_write() ? EPOLLOUT : 0u);
    ev.data.u64 = serial;
    if (epoll_ctl(silent_epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      unwatched = std::move(gathering);
    } else {
      Kept(serial);
      Conn& c = AddLocked(serial, Phase::kGathering, fd);
      c.gathering = std::move(gathering);
      c.progress_at = Clock::now();
      ChargeLocked(c, held);
      DueLocked(serial, c, c.gathering->first_due());
      // Its deadline may be the watcher's next wake-up.
      Signal(wake_fd_);
    }
  }
  GiveWay(leaving);
  // Not watchable (the kernel is short of memory): it ends as a late one.
  if (unwatched != nullptr) Submit([unwatched] { unwatched->Serve(true); });
}

bool Admission::Linger(Lingering& closing) {
  if (one_thread_) return false;
  const std::optional<Clock::time_point> due = closing.Look(Clock::now());
  bool at_once = !due.has_value();
  if (!at_once) {
    absl::MutexLock lock(&mu_);
    if (stopped_) return false;
    if (closing_ >= max_closing()) {
      at_once = true;
    } else {
      const std::uint64_t serial = SerialLocked();
      epoll_event ev{};
      // Level-triggered: a look that leaves input unread (it drops a bounded
      // amount at a time) is woken again.
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = serial;
      if (epoll_ctl(silent_epoll_, EPOLL_CTL_ADD, closing.fd(), &ev) != 0) return false;
      Kept(serial);
      Conn& c = AddLocked(serial, Phase::kLingering, closing.fd());
      c.lingering = closing;
      DueLocked(serial, c, *due);
      // Its time may be the watcher's next wake-up.
      Signal(wake_fd_);
    }
  }
  if (at_once) close(closing.fd());
  return true;
}

std::size_t Admission::RoomLocked(std::uint64_t serial, const Conn& g) {
  if (lent_ == serial) return std::numeric_limits<std::size_t>::max();
  const std::size_t own = OwnRoom(g.held);
  const std::size_t share = options_->gather_share > g.charged ? options_->gather_share - g.charged : 0;
  if (spared_ == serial) return own + share;
  const std::size_t server = options_->gather_budget > gathered_ ? options_->gather_budget - gathered_ : 0;
  return own + std::min(share, server);
}

void Admission::ChargeLocked(Conn& g, std::size_t took) {
  g.held += took;
  const std::size_t charged = g.held - std::min(g.held, kGatherOwn);
  gathered_ += charged - g.charged;
  g.charged = charged;
  held_requests_->Add(static_cast<std::int64_t>(took));
}

bool Admission::StalledLocked(const Conn& g, Clock::time_point now) const {
  if (g.phase != Phase::kGathering || g.wanted_room || now - g.progress_at < kGatherQuiet) return false;
  // Bytes waiting in its socket were sent: the watcher is behind (a loaded
  // machine), not the client.
  int pending = 0;
  return ioctl(g.fd, FIONREAD, &pending) != 0 || pending == 0;
}

std::size_t Admission::MakeRoomLocked(std::uint64_t serial, Conn& g, Clock::time_point now,
                                      std::vector<std::pair<std::shared_ptr<Gathering>, std::uint64_t>>* late) {
  const auto answer_late = [&](Conns::iterator it) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    VLOG(1) << base::Sprintf("a request that stopped sending holds %d bytes that others wait for: answered 408",
                             it->second.held);
    late->emplace_back(std::move(it->second.gathering), it->first);
    ReleaseGatheredLocked(it);
  };
  // The loan, taken back from a holder that stopped sending, or handed on
  // by one that had its slice: it keeps what it read (within the server's
  // budget, or it keeps the loan) and waits for room in turn.
  if (lent_ != 0 && lent_ != serial) {
    auto holder = conns_.find(lent_);
    if (holder != conns_.end() && StalledLocked(holder->second, now)) {
      answer_late(holder);
    } else if (holder != conns_.end() && gathered_ <= options_->gather_budget + options_->gather_share &&
               (now - holder->second.lent_at >= kLoanSlice ||
                holder->second.held - holder->second.lent_held >= kLoanSliceBytes)) {
      lent_ = 0;
    }
  }
  if (lent_ == 0) {
    lent_ = serial;
    g.lent_at = now;
    g.lent_held = g.held;
  }
  std::size_t room = RoomLocked(serial, g);
  // The server's budget holds it back, not its share: room comes from the
  // stalled requests that hold most for longest.
  while (room == 0 && g.charged < options_->gather_share) {
    Conns::iterator greediest = conns_.end();
    std::uint64_t most = 0;
    for (std::uint64_t other : gathering_) {
      auto it = conns_.find(other);
      if (other == serial || it->second.charged == 0 || !StalledLocked(it->second, now)) continue;
      const auto quiet = std::chrono::duration_cast<std::chrono::milliseconds>(now - it->second.progress_at);
      const std::uint64_t weight = it->second.charged * static_cast<std::uint64_t>(quiet.count());
      if (weight > most) {
        most = weight;
        greediest = it;
      }
    }
    if (greediest == conns_.end()) break;
    answer_late(greediest);
    room = RoomLocked(serial, g);
  }
  // Nobody stalled: those that fill the budget are sending, however slowly,
  // and the loan's holder too. A request whose rest fits its own room and
  // share (as its header told) is spared them past the server's budget, one
  // at a time: it is whole then, and gives them back once served, so a
  // request sent at full speed never waits for slow senders to finish, and
  // the server holds one share more at most.
  const std::size_t most = kGatherOwn + options_->gather_share;
  if (room == 0 && spared_ == 0 && g.held < most && g.gathering->rest() <= most - g.held) {
    spared_ = serial;
    room = RoomLocked(serial, g);
  }
  return room;
}

void Admission::ArmGatheredLocked(std::uint64_t serial, const Conn& g) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (g.gathering->wants_write() ? EPOLLOUT : 0u);
  ev.data.u64 = serial;
  epoll_ctl(silent_epoll_, EPOLL_CTL_MOD, g.fd, &ev);
}

void Admission::RearmStarvedLocked() {
  for (std::uint64_t serial : starved_) {
    auto starved = conns_.find(serial);
    if (starved != conns_.end()) ArmGatheredLocked(serial, starved->second);
  }
  starved_.clear();
}

void Admission::HoldWholeLocked(Conns::iterator it, std::size_t body) {
  const std::uint64_t serial = it->first;
  Conn& g = it->second;
  gathering_.erase(serial);
  starved_.erase(serial);
  g.wanted_room = false;
  g.phase = Phase::kHeld;
  g.body = body;
  WaitRunLocked(serial, g, g.gathering->due());
  if (lent_ == serial) {
    // The loan is free for another.
    lent_ = 0;
    RearmStarvedLocked();
  }
}

void Admission::WaitRunLocked(std::uint64_t serial, Conn& c, Clock::time_point caller_due) {
  const Clock::time_point now = Clock::now();
  c.order = next_order_++;
  held_.emplace(c.order, RunWaiter{serial, c.body, now, nullptr});
  // A reset of its connection alone wakes it (epoll reports EPOLLERR and
  // EPOLLHUP whatever is asked): its bytes, read or not, do not, nor does
  // its client's FIN, which may be a half-close after a request sent whole
  // (nc -N, HTTP/1.0 clients, proxies) waiting for its answer.
  epoll_event ev{};
  ev.events = EPOLLONESHOT;
  ev.data.u64 = serial;
  if (epoll_ctl(silent_epoll_, EPOLL_CTL_MOD, c.fd, &ev) != 0) epoll_ctl(silent_epoll_, EPOLL_CTL_ADD, c.fd, &ev);
  c.caller_due = caller_due;
  const Clock::time_point due = std::min(caller_due, now + options_->body_timeout);
  const bool first = due_.empty() || due < due_.begin()->first;
  DueLocked(serial, c, due);
  // The watcher times the earliest.
  if (first) Signal(wake_fd_);
}

void Admission::ReleaseGatheredLocked(Conns::iterator it) {
  epoll_ctl(silent_epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  EraseLocked(it);
  // Room freed up: those waiting for it look again.
  RearmStarvedLocked();
}

void Admission::TakeGathered(const std::vector<std::uint64_t>& ready, const std::vector<std::uint64_t>& late,
                             Clock::time_point now) {
  struct Turn {
    std::uint64_t serial;
    std::shared_ptr<Gathering> gathering;
    std::size_t room;
    // The part of `room` taken from the budgets until the read is charged,
    // so that the requests read in one turn never pass them together.
    std::size_t reserved;
    std::size_t took = 0;
    bool whole = false;
    // Once whole: its body's bytes.
    std::size_t body = 0;
  };
  std::vector<Turn> turns;
  // Answered 408 to make room for others.
  std::vector<std::pair<std::shared_ptr<Gathering>, std::uint64_t>> stalled;
  {
    absl::MutexLock lock(&mu_);
    for (std::uint64_t serial : ready) {
      auto it = conns_.find(serial);
      if (it == conns_.end() || it->second.phase != Phase::kGathering) continue;
      Conn& g = it->second;
      std::size_t room = RoomLocked(serial, g);
      if (room == 0) room = MakeRoomLocked(serial, g, now, &stalled);
      if (room == 0) {
        // Not read (and not watched) until room frees up, or is made.
        if (starved_.empty()) starved_look_ = now + kStarvedLook;
        starved_.insert(serial);
        if (!g.wanted_room) g.wanted_since = now;
        g.wanted_room = true;
        continue;
      }
      if (g.wanted_room) {
        // Its quiet while it waited was not its own, nor was the time.
        g.wanted_room = false;
        g.progress_at = now;
        g.progress = 0;
        g.gathering->Defer(now - g.wanted_since);
        DueLocked(serial, g, g.gathering->first_due());
      }
      std::size_t reserved = 0;
      if (lent_ != serial) {
        reserved = room - std::min(room, OwnRoom(g.held));
        gathered_ += reserved;
      }
      turns.push_back({serial, g.gathering, room, reserved});
    }
    // Those answered 408 to make room for a later one are not read.
    std::erase_if(turns, [&](const Turn& turn) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
      if (conns_.contains(turn.serial)) return false;
      gathered_ -= turn.reserved;
      return true;
    });
  }
  for (auto& [gathering, serial] : stalled) {
    Submit([gathering = std::move(gathering)] { gathering->Serve(true); }, -1, serial);
  }
  // Only the watcher reads a gathering request, so it needs no lock.
  for (Turn& turn : turns) {
    turn.whole = turn.gathering->Take(turn.room, &turn.took);
    if (turn.whole) turn.body = turn.gathering->body();
  }
  // A client's progress dates from the read that took it, not from the
  // start of a turn that may have read long.
  const Clock::time_point read_at = Clock::now();
  struct Serve {
    std::shared_ptr<Gathering> gathering;
    bool late;
    std::uint64_t serial;
    // The room taken for its body in the run budget.
    std::size_t run = 0;
  };
  std::vector<Serve> serve;
  std::vector<Serve> past_due;
  {
    absl::MutexLock lock(&mu_);
    for (Turn& turn : turns) {
      gathered_ -= turn.reserved;
      auto it = conns_.find(turn.serial);
      if (it == conns_.end() || it->second.phase != Phase::kGathering) continue;
      Conn& g = it->second;
      ChargeLocked(g, turn.took);
      g.progress += turn.took;
      if (g.progress >= kGatherStep) {
        g.progress_at = read_at;
        g.progress = 0;
      }
      if (!turn.whole && g.gathering->due() <= read_at) {
        // Past its caller's deadline with its body still coming: answered
        // as late at once, the rest of its body dropped as it closes.
        past_due.push_back({std::move(g.gathering), false, turn.serial});
        ReleaseGatheredLocked(it);
        continue;
      }
      if (turn.whole) {
        const std::size_t run = turn.body > kSmallBodyBytes ? turn.body : 0;
        if (run != 0 && !RunRoomLocked(run, read_at)) {
          if (g.gathering->due() > read_at) {
            HoldWholeLocked(it, run);
          } else {
            // Past its caller's deadline it never runs: answered as late
            // at once, without room.
            past_due.push_back({std::move(g.gathering), false, turn.serial});
            ReleaseGatheredLocked(it);
          }
          continue;
        }
        run_bytes_ += run;
        serve.push_back({std::move(it->second.gathering), false, turn.serial, run});
        ReleaseGatheredLocked(it);
        continue;
      }
      // The header came whole: the body's time-out counts from here, and
      // its caller's deadline is known.
      DueLocked(turn.serial, it->second, it->second.gathering->first_due());
      ArmGatheredLocked(turn.serial, it->second);
    }
    for (std::uint64_t serial : late) {
      auto it = conns_.find(serial);
      if (it == conns_.end() || it->second.phase != Phase::kGathering) continue;
      if (it->second.gathering->due() <= now) {
        // Its caller's deadline, its body still coming: answered as late.
        past_due.push_back({std::move(it->second.gathering), false, serial});
        ReleaseGatheredLocked(it);
        continue;
      }
      // Not read for want of room: its time-out waits (Defer), its
      // caller's deadline does not.
      if (it->second.wanted_room) {
        DueLocked(serial, it->second, it->second.gathering->due());
        continue;
      }
      // Its header may have come whole meanwhile: the body's time-out.
      if (it->second.gathering->deadline() > now) {
        DueLocked(serial, it->second, it->second.gathering->first_due());
        continue;
      }
      serve.push_back({std::move(it->second.gathering), true, serial});
      ReleaseGatheredLocked(it);
    }
  }
  for (Serve& s : past_due) Triage([gathering = std::move(s.gathering)] { gathering->Expire(); }, s.serial);
  for (Serve& s : serve) {
    if (s.run != 0) s.gathering->HoldRun(RunChargeOf(s.run));
    SubmitGathered(std::move(s.gathering), s.late, s.serial);
  }
}

void Admission::SubmitGathered(std::shared_ptr<Gathering> gathering, bool late, std::uint64_t serial) {
  // A whole request waits for a thread until its caller's deadline at most:
  // then it is answered as late (Expire).
  const Clock::time_point deadline = late ? Clock::time_point::max() : gathering->due();
  std::function<void()> expire;
  if (deadline != Clock::time_point::max()) expire = [gathering] { gathering->Expire(); };
  Submit([gathering, late] { gathering->Serve(late); }, -1, serial, deadline, std::move(expire));
}

void Admission::MakeWaitingRoomLocked(std::vector<std::shared_ptr<Waiting>>* leaving) {
  while (static_cast<int>(silent_.size() + idle_.size() + gathering_.size() + held_.size()) >= max_waiting_ &&
         !(silent_.empty() && idle_.empty())) {
    DropOldestLocked(leaving);
  }
}

bool Admission::DropOldest() {
  std::vector<std::shared_ptr<Waiting>> leaving;
  {
    absl::MutexLock lock(&mu_);
    if (silent_.empty() && idle_.empty()) return false;
    DropOldestLocked(&leaving);
  }
  GiveWay(leaving);
  return true;
}

void Admission::GiveWay(const std::vector<std::shared_ptr<Waiting>>& leaving) {
  for (const auto& conn : leaving) Submit([conn] { conn->GiveWay(); });
}

void Admission::DropOldestLocked(std::vector<std::shared_ptr<Waiting>>* leaving) {
  if (!idle_.empty() && (silent_.empty() || idle_.begin()->first < silent_.begin()->first)) {
    // An idle HTTP/2 connection says goodbye (on a serving thread); it no
    // longer counts from now on.
    auto oldest = idle_.begin();
    const std::uint64_t key = oldest->second;
    idle_.erase(oldest);
    auto it = conns_.find(key);
    if (it == conns_.end()) return;
    it->second.order = 0;
    if (std::shared_ptr<Waiting> conn = Find(key)) leaving->push_back(std::move(conn));
    return;
  }
  auto it = conns_.find(silent_.begin()->second);
  // Closing takes it out of the epoll set; a late event for its serial finds
  // nothing.
  close(it->second.fd);
  EraseLocked(it);
}

void Admission::Stop() {
  std::vector<std::shared_ptr<Waiting>> waiting;
  // Dropped out of the lock: what they hold may give run budget back.
  std::vector<Task> dropped;
  std::vector<std::shared_ptr<Gathering>> unserved;
  std::vector<Resumed> resume;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
    stopped_flag_ = true;
    while (!silent_.empty()) {
      auto it = conns_.find(silent_.begin()->second);
      close(it->second.fd);
      EraseLocked(it);
    }
    for (auto next = held_.begin(); next != held_.end();) {
      if (next->second.room != nullptr) {
        // An HTTP/2 call: it may run within the shutdown grace.
        run_bytes_ += next->second.bytes;
        Resumed r;
        r.bytes = next->second.bytes;
        r.room = std::move(next->second.room);
        resume.push_back(std::move(r));
        next = held_.erase(next);
        continue;
      }
      auto it = conns_.find((next++)->second.serial);
      if (it->second.gathering != nullptr) {
        // Read whole and not served: its connection closes (out of the
        // lock) with it.
        unserved.push_back(std::move(it->second.gathering));
      } else {
        close(it->second.fd);
      }
      EraseLocked(it);
    }
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->second.fd >= 0) {
        close(it->second.fd);
        dropped.push_back(std::move(it->second));
        it = queue_.erase(it);
        --queued_;
      } else {
        ++it;
      }
    }
  }
  dropped.clear();
  unserved.clear();
  Resume(resume);
  {
    absl::MutexLock lock(&triage_mu_);
    triage_cv_.SignalAll();
  }
  for (auto& shard : shards_) {
    absl::MutexLock lock(&shard->mu);
    for (auto& [key, conn] : shard->conns) waiting.push_back(conn);
  }
  UpdatePressure();
  for (auto& conn : waiting) {
    Submit([conn] { conn->Shutdown(); });
  }
  Signal(wake_fd_);
  // Waiting threads look again, and go once nothing is left to serve.
  WakeOne();
}

bool Admission::TakeThread() {
  if (one_thread_) return false;
  int t = threads_.load();
  while (t < cap()) {
    if (threads_.compare_exchange_weak(t, t + 1)) return true;
  }
  return false;
}

bool Admission::ThreadFree() const {
  return queued_.load() < spares_.load() || (!one_thread_ && threads_.load() < cap());
}

void Admission::SubmitOrTriage(std::function<void()> run, int fd, std::uint64_t serial) {
  // Once stopped, work goes the way Submit sends it (a connection not yet
  // served is closed).
  if (one_thread_ || stopped_flag_.load() || ThreadFree()) {
    Submit(std::move(run), fd, serial);
    return;
  }
  Triage(std::move(run), serial);
}

void Admission::Triage(std::function<void()> run, std::uint64_t serial) {
  absl::MutexLock lock(&triage_mu_);
  triage_.push_back({std::move(run), -1, serial});
  triage_cv_.Signal();
}

void Admission::RunTriage() {
  tls_admission = this;
  tls_triage = true;
  for (;;) {
    Task task;
    {
      absl::MutexLock lock(&triage_mu_);
      // Looked at again now and then: the server may have stopped.
      if (triage_.empty()) triage_cv_.WaitWithTimeout(&triage_mu_, absl::Seconds(1));
      if (!triage_.empty()) {
        task = std::move(triage_.front());
        triage_.pop_front();
      }
    }
    if (!task.run) {
      if (stopped_flag_.load()) {
        absl::MutexLock lock(&mu_);
        if (FinishedLocked()) return;
      }
      continue;
    }
    RunTask(task);
  }
}

Admission::Task Admission::PopLocked() {
  auto it = queue_.begin();
  Task task = std::move(it->second);
  queue_.erase(it);
  --queued_;
  if (task.expire) {
    // Its connection waits for a thread no longer.
    if (auto c = conns_.find(task.serial); c != conns_.end() && c->second.phase == Phase::kQueued) EraseLocked(c);
  }
  return task;
}

bool Admission::RunFitsLocked(std::size_t bytes) const {
  const std::size_t charged = run_bytes_.load();
  return charged == 0 || charged + bytes <= options_->run_budget;
}

bool Admission::RunRoomLocked(std::size_t bytes, Clock::time_point now) const {
  if (stopped_) return true;
  return RunFitsLocked(bytes) && (held_.empty() || now - held_.begin()->second.since < kRunPatience);
}

RunCharge Admission::RunChargeOf(std::size_t bytes) {
  return RunCharge([self = shared_from_this()](std::size_t n) { self->ReturnRun(n); }, bytes);
}

std::optional<RunCharge> Admission::ChargeRun(std::size_t bytes, std::function<void(RunCharge)> when_room) {
  if (bytes <= kSmallBodyBytes || one_thread_) return RunCharge();
  absl::MutexLock lock(&mu_);
  const Clock::time_point now = Clock::now();
  if (!RunRoomLocked(bytes, now)) {
    if (when_room != nullptr) held_.emplace(next_order_++, RunWaiter{0, bytes, now, std::move(when_room)});
    return std::nullopt;
  }
  run_bytes_ += bytes;
  return RunChargeOf(bytes);
}

void Admission::HoldBack(int fd, std::size_t bytes, Clock::time_point due, Clock::time_point arrived) {
  std::vector<Resumed> resume;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) {
      close(fd);
      return;
    }
    const std::uint64_t serial = SerialLocked();
    Kept(serial);
    Conn& c = AddLocked(serial, Phase::kHeld, fd);
    c.body = bytes;
    c.arrived = arrived;
    WaitRunLocked(serial, c, due);
    // Room may have come back since it was refused.
    TakeResumableLocked(&resume);
  }
  Resume(resume);
}

void Admission::HoldWhole(int fd, std::shared_ptr<Gathering> gathering, std::size_t held, std::size_t body) {
  std::vector<Resumed> resume;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) return;  // the gathering closes its connection
    const std::uint64_t serial = SerialLocked();
    Kept(serial);
    Conn& c = AddLocked(serial, Phase::kHeld, fd);
    c.gathering = std::move(gathering);
    c.body = body;
    // Its bytes count with those gathered until it has room.
    ChargeLocked(c, held);
    WaitRunLocked(serial, c, c.gathering->due());
    TakeResumableLocked(&resume);
  }
  Resume(resume);
}

void Admission::ReturnRun(std::size_t bytes) {
  std::vector<Resumed> resume;
  {
    absl::MutexLock lock(&mu_);
    run_bytes_ -= bytes;
    TakeResumableLocked(&resume);
  }
  Resume(resume);
}

void Admission::TakeResumableLocked(std::vector<Resumed>* resume) {
  const Clock::time_point now = Clock::now();
  bool gathered = false;
  for (auto next = held_.begin(); next != held_.end();) {
    RunWaiter& w = next->second;
    if (!stopped_ && !RunFitsLocked(w.bytes)) {
      if (now - w.since >= kRunPatience) break;
      ++next;
      continue;
    }
    run_bytes_ += w.bytes;
    if (w.room != nullptr) {
      Resumed r;
      r.bytes = w.bytes;
      r.room = std::move(w.room);
      resume->push_back(std::move(r));
      next = held_.erase(next);
      continue;
    }
    auto it = conns_.find(w.serial);
    ++next;  // erasing the connection takes its entry out
    resume->push_back({it->second.fd, it->second.arrived, it->second.body, it->first, it->second.gathering});
    gathered = gathered || it->second.gathering != nullptr;
    EraseLocked(it);
  }
  // Requests read whole gave their gathering room back.
  if (gathered) RearmStarvedLocked();
}

void Admission::Resume(const std::vector<Resumed>& resume) {
  for (const Resumed& r : resume) {
    if (r.room != nullptr) {
      r.room(RunChargeOf(r.bytes));
      continue;
    }
    if (r.gathering != nullptr) {
      // Read whole: served with its room.
      r.gathering->HoldRun(RunChargeOf(r.bytes));
      SubmitGathered(r.gathering, false, r.serial);
      continue;
    }
    // The room taken for it goes with it (shared: tasks are copied).
    auto charge = std::make_shared<RunCharge>(RunChargeOf(r.bytes));
    Submit([this, fd = r.fd, arrived = r.arrived, charge] {
      ServeHttp1Charged(fd, *options_, std::move(*charge), arrived);
    }, r.fd, r.serial);
  }
}

void Admission::Submit(std::function<void()> run, int fd, std::uint64_t serial, Clock::time_point deadline,
                       std::function<void()> expire) {
  bool spawn = false;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_ && fd >= 0) {
      close(fd);
      return;
    }
    const std::uint64_t id = next_task_++;
    if (one_thread_ || deadline == Clock::time_point::max()) expire = nullptr;
    if (expire != nullptr) {
      // Its connection waits in its phase, timed by the watcher.
      if (serial == 0) serial = next_serial_++;
      const bool first = due_.empty() || deadline < due_.begin()->first;
      Conn& c = AddLocked(serial, Phase::kQueued, fd);
      c.task = id;
      DueLocked(serial, c, deadline);
      if (first) Signal(wake_fd_);
    }
    queue_.emplace(id, Task{std::move(run), fd, serial, std::move(expire)});
    // Seen by a thread on its way to wait (it looks at the queue after it
    // counted itself waiting), or it sees that thread.
    queued_.fetch_add(1);
    if (spares_.load() > 0) {
      WakeOne();
    } else {
      spawn = TakeThread();
    }
  }
  UpdatePressure();
  if (spawn) Spawn();
}

void Admission::Spawn() {
  try {
    std::thread([self = shared_from_this()] { self->Work(); }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had now: the work waits for one that frees up.
    LOG(WARNING) << base::Sprintf("cannot start a serving thread: %s", e.what());
    --threads_;
    UpdatePressure();
  }
}

bool Admission::Unwatched() const {
  for (const auto& shard : shards_) {
    if (shard->spares.load() == 0) return true;
  }
  return false;
}

void Admission::WakeOne() {
  for (const auto& shard : shards_) {
    if (shard->spares.load() > 0) {
      Signal(shard->task_fd);
      return;
    }
  }
}

bool Admission::NeedSpare() {
  if (stopped_flag_.load() || !Unwatched()) return false;
  // A thread waiting on a shard that has others waiting moves over (woken
  // with no task, it waits again where fewest do); else a new one starts.
  // Either way no shard has many more waiting than another.
  Shard* most = nullptr;
  for (const auto& shard : shards_) {
    if (most == nullptr || shard->spares.load() > most->spares.load()) most = shard.get();
  }
  if (most != nullptr && most->spares.load() >= 2) {
    Signal(most->task_fd);
    return false;
  }
  return TakeThread();
}

bool Admission::Pressure() const {
  // Every thread is taken, and work waits or a shard is left unwatched.
  return !stopped_flag_.load() && threads_.load() >= cap() && (queued_.load() > 0 || Unwatched());
}

void Admission::UpdatePressure() {
  if (Pressure() == pressure_.load()) return;
  absl::MutexLock lock(&pressure_mu_);
  const bool on = Pressure();
  if (on == pressure_.load()) return;
  pressure_ = on;
  if (on) {
    Signal(pressure_fd_);
  } else {
    Clear(pressure_fd_);
  }
}

bool Admission::FinishedLocked() const { return stopped_ && queue_.empty() && registered_ == 0; }

void Admission::Work() {
  tls_pressure_fd = pressure_fd_;
  tls_admission = this;
  for (;;) {
    if (queued_.load() > 0 || stopped_flag_.load()) {
      Task task;
      bool have = false;
      bool finished = false;
      {
        absl::MutexLock lock(&mu_);
        if (!queue_.empty()) {
          task = PopLocked();
          have = true;
          // The wake-up passes on to the next waiting thread.
          if (!queue_.empty()) WakeOne();
        } else if (FinishedLocked()) {
          --threads_;
          finished = true;
        }
      }
      if (finished) {
        // The others waiting go too.
        WakeOne();
        return;
      }
      if (have) {
        // Someone keeps watching every shard while this thread works.
        if (NeedSpare()) Spawn();
        UpdatePressure();
        RunTask(task);
        continue;
      }
    }
    // Wait on the shard with the fewest threads waiting.
    Shard* shard = shards_[0].get();
    for (const auto& s : shards_) {
      if (s->spares.load() < shard->spares.load()) shard = s.get();
    }
    ++shard->spares;
    spares_.fetch_add(1);
    if (queued_.load() > 0) {
      --shard->spares;
      --spares_;
      continue;
    }
    // Until every shard has a thread waiting, each that starts to wait
    // brings the next.
    if (Unwatched() && NeedSpare()) Spawn();
    UpdatePressure();
    epoll_event ev{};
    int n = epoll_wait(shard->epoll, &ev, 1, kSpareLingerMs);
    --shard->spares;
    --spares_;
    if (n <= 0) {
      // A thread that waited long goes, unless its shard or the pool would
      // be left short.
      if (n == 0 && shard->spares.load() > 0 && spares_.load() >= kKeptSpares && queued_.load() == 0) {
        --threads_;
        UpdatePressure();
        return;
      }
      continue;
    }
    if (ev.data.u64 == kWakeSerial) {
      Clear(shard->task_fd);
      continue;
    }
    // Copied: epoll_event is packed, its data unaligned.
    std::shared_ptr<Waiting> ready = Find(std::uint64_t{ev.data.u64});
    if (NeedSpare()) Spawn();
    UpdatePressure();
    if (ready == nullptr) continue;
    try {
      ready->OnReady(ev.events);
    } catch (const std::exception& e) {
      LOG(ERROR) << base::Sprintf("a connection ended by a failure: %s", e.what());
    }
  }
}

std::uint64_t Admission::Register(std::shared_ptr<Waiting> conn, int fd, bool noticed) {
  std::uint64_t key;
  {
    absl::MutexLock lock(&mu_);
    key = SerialLocked();
    Kept(key);
    AddLocked(key, Phase::kWaiting, fd);
  }
  Shard& shard = ShardOf(key);
  {
    absl::MutexLock lock(&shard.mu);
    shard.conns[key] = std::move(conn);
  }
  epoll_event ev{};
  // Exclusive: a wake-up goes to the first set (in the order added) with a
  // thread waiting on it. (Exclusive allows no EPOLLRDHUP: a peer's close
  // reads as input.)
  ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLEXCLUSIVE;
  ev.data.u64 = key;
  if (epoll_ctl(shard.epoll, EPOLL_CTL_ADD, fd, &ev) == 0) {
    // A connection served on the caller's own thread never waits for one.
    if (noticed && !one_thread_) WatchInput(key, fd);
    return key;
  }
  {
    absl::MutexLock lock(&shard.mu);
    shard.conns.erase(key);
  }
  absl::MutexLock lock(&mu_);
  if (auto it = conns_.find(key); it != conns_.end()) EraseLocked(it);
  return 0;
}

bool Admission::Rewatch(std::uint64_t key, int fd) {
  Shard& shard = ShardOf(key);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLET | EPOLLEXCLUSIVE;
  ev.data.u64 = key;
  // Readiness at the time of adding is reported, so nothing is lost between.
  if (epoll_ctl(shard.epoll, EPOLL_CTL_DEL, fd, nullptr) != 0 || epoll_ctl(shard.epoll, EPOLL_CTL_ADD, fd, &ev) != 0) {
    return false;
  }
  // The watcher's wake-ups stay behind the serving set's.
  if (epoll_ctl(silent_epoll_, EPOLL_CTL_DEL, fd, nullptr) == 0) WatchInput(key, fd);
  return true;
}

void Admission::WatchInput(std::uint64_t key, int fd) {
  epoll_event ev{};
  // Exclusive, as in the sets added before, so that a wake-up taken by a
  // thread waiting in one of those goes no further; edge-triggered, so that
  // the watcher hears of each arrival once. Not to be had (the kernel is
  // short of memory): the input counts from when a thread takes it.
  ev.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE;
  ev.data.u64 = key;
  epoll_ctl(silent_epoll_, EPOLL_CTL_ADD, fd, &ev);
}

std::shared_ptr<Waiting> Admission::Find(std::uint64_t key) {
  Shard& shard = ShardOf(key);
  absl::MutexLock lock(&shard.mu);
  auto it = shard.conns.find(key);
  return it == shard.conns.end() ? nullptr : it->second;
}

void Admission::Forget(std::uint64_t key, int fd) {
  Shard& shard = ShardOf(key);
  epoll_ctl(shard.epoll, EPOLL_CTL_DEL, fd, nullptr);
  epoll_ctl(silent_epoll_, EPOLL_CTL_DEL, fd, nullptr);
  std::shared_ptr<Waiting> gone;  // released after the locks
  {
    absl::MutexLock lock(&shard.mu);
    auto it = shard.conns.find(key);
    if (it != shard.conns.end()) {
      gone = std::move(it->second);
      shard.conns.erase(it);
    }
  }
  bool last_when_stopped = false;
  {
    absl::MutexLock lock(&mu_);
    auto it = conns_.find(key);
    if (it == conns_.end() || it->second.phase != Phase::kWaiting) return;
    EraseLocked(it);
    if (registered_ == 0) last_when_stopped = stopped_;
  }
  // Once stopped, the watcher and the waiting threads go when the last
  // connection has.
  if (last_when_stopped) {
    Signal(wake_fd_);
    WakeOne();
  }
}

void Admission::WakeAt(std::uint64_t key, Clock::time_point when) {
  absl::MutexLock lock(&mu_);
  auto it = conns_.find(key);
  if (it == conns_.end() || it->second.phase != Phase::kWaiting || when >= it->second.due) return;
  const bool first = due_.empty() || when < due_.begin()->first;
  DueLocked(key, it->second, when);
  if (first) Signal(wake_fd_);
}

void Admission::SetIdle(std::uint64_t key, bool idle) {
  std::vector<std::shared_ptr<Waiting>> leaving;
  {
    absl::MutexLock lock(&mu_);
    auto it = conns_.find(key);
    if (it == conns_.end() || it->second.phase != Phase::kWaiting || (it->second.order != 0) == idle) return;
    if (!idle) {
      idle_.erase(it->second.order);
      it->second.order = 0;
      return;
    }
    MakeWaitingRoomLocked(&leaving);
    // Making room may have ended it meanwhile (never itself: it is not
    // counted yet).
    it = conns_.find(key);
    if (it != conns_.end()) {
      it->second.order = next_order_++;
      idle_.emplace(it->second.order, key);
    }
  }
  GiveWay(leaving);
}

bool Admission::TakeStreamSlot() {
  absl::MutexLock lock(&mu_);
  if (streams_ >= StreamSlots()) return false;
  ++streams_;
  return true;
}

void Admission::ReturnStreamSlot() {
  absl::MutexLock lock(&mu_);
  --streams_;
}

std::string Admission::OverStreamShare() const {
  int share = StreamShare();
  return base::Sprintf("too many streams are open: a connection may hold %d streaming call%s", share,
                       share == 1 ? "" : "s");
}

std::shared_ptr<Admission> Admission::ForOneThread(std::shared_ptr<const ServeOptions> options) {
  auto copy = std::make_shared<ServeOptions>(*options);
  copy->max_connections = 1;  // one shard, and no thread is ever started
  std::shared_ptr<Admission> a(new Admission(std::move(copy)));
  a->one_thread_ = true;
  return a;
}

void Admission::ServeHere() {
  Admission* const outer = tls_admission;
  tls_admission = this;
  Shard& shard = *shards_[0];
  std::vector<std::shared_ptr<Waiting>> due;
  for (;;) {
    Task task;
    int timeout = -1;
    {
      absl::MutexLock lock(&mu_);
      if (!queue_.empty()) {
        task = PopLocked();
      } else if (registered_ == 0) {
        break;
      } else {
        // Only connections of the serving set are held here.
        const Clock::time_point now = Clock::now();
        while (!due_.empty() && due_.begin()->first <= now) {
          auto it = conns_.find(due_.begin()->second);
          DueLocked(it->first, it->second, Clock::time_point::max());
          if (std::shared_ptr<Waiting> conn = Find(it->first)) due.push_back(std::move(conn));
        }
        if (!due_.empty()) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(due_.begin()->first - now);
          timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
        }
      }
    }
    if (task.run) {
      tls_serial = task.serial;
      task.run();
      tls_serial = 0;
      continue;
    }
    if (!due.empty()) {
      for (auto& conn : due) conn->OnReady(0);
      due.clear();
      continue;
    }
    epoll_event ev{};
    if (epoll_wait(shard.epoll, &ev, 1, timeout) != 1) continue;
    const std::uint64_t key = ev.data.u64;  // epoll_event is packed
    if (key == kWakeSerial) {
      Clear(shard.task_fd);
      continue;
    }
    if (std::shared_ptr<Waiting> ready = Find(key)) ready->OnReady(ev.events);
  }
  tls_admission = outer;
}

void Admission::LookAtClosing(std::vector<std::uint64_t>& ready, Clock::time_point now) {
  std::sort(ready.begin(), ready.end());
  ready.erase(std::unique(ready.begin(), ready.end()), ready.end());
  std::vector<std::pair<std::uint64_t, Lingering*>> looks;
  {
    absl::MutexLock lock(&mu_);
    for (std::uint64_t serial : ready) {
      auto it = conns_.find(serial);
      if (it != conns_.end() && it->second.phase == Phase::kLingering) looks.emplace_back(serial, &*it->second.lingering);
    }
  }
  // Only the watcher looks at a closing connection or takes it out, so its
  // object stays where it is out of the lock.
  std::vector<std::pair<std::uint64_t, std::optional<Clock::time_point>>> next;
  for (auto& [serial, lingering] : looks) next.emplace_back(serial, lingering->Look(now));
  absl::MutexLock lock(&mu_);
  for (auto& [serial, due] : next) {
    auto it = conns_.find(serial);
    if (it == conns_.end()) continue;
    if (!due) {
      // Closing takes it out of the epoll set.
      close(it->second.fd);
      EraseLocked(it);
      continue;
    }
    DueLocked(serial, it->second, *due);
  }
}

void Admission::Watch() {
  std::vector<epoll_event> events(256);
  // Connections to serve, with the deadline of an opening begun and the
  // serial they keep.
  struct Spoke {
    int fd;
    Clock::time_point deadline;
    std::uint64_t serial;
  };
  std::vector<Spoke> spoke;
  std::vector<std::uint64_t> due;
  std::vector<std::uint64_t> gathering;
  std::vector<std::uint64_t> late;
  // Registered connections whose input came while no serving thread waited.
  std::vector<std::uint64_t> noticed;
  std::vector<std::shared_ptr<Gathering>> dropped;
  std::vector<std::uint64_t> looks;
  // Queued tasks whose deadline came (their `expire` goes to the triage
  // thread), and held-back connections whose deadline came.
  std::vector<Task> expired;
  std::vector<Resumed> held_late;
  // An opening begun is served as it stands (and so answered or closed),
  // its header time-out counted from `deadline`.
  const auto serve_opening = [&](Conns::iterator it, Clock::time_point deadline) ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    const int fd = it->second.fd;
    const std::uint64_t serial = it->first;
    epoll_ctl(silent_epoll_, EPOLL_CTL_DEL, fd, nullptr);
    EraseLocked(it);
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
    spoke.push_back({fd, deadline, serial});
  };
  for (;;) {
    int timeout = -1;
    {
      absl::MutexLock lock(&mu_);
      if (stopped_ && (closing_ > 0 || !gathering_.empty())) {
        // Connections closing when the server stops close now; requests not
        // whole then are not served: their connections close (out of the
        // lock).
        for (auto it = conns_.begin(); it != conns_.end();) {
          auto here = it++;
          if (here->second.phase == Phase::kLingering) {
            close(here->second.fd);
            EraseLocked(here);
          } else if (here->second.phase == Phase::kGathering) {
            epoll_ctl(silent_epoll_, EPOLL_CTL_DEL, here->second.fd, nullptr);
            dropped.push_back(std::move(here->second.gathering));
            EraseLocked(here);
          }
        }
      }
      if (stopped_ && registered_ == 0) return;
      Clock::time_point next = due_.empty() ? Clock::time_point::max() : due_.begin()->first;
      if (!starved_.empty()) next = std::min(next, starved_look_);
      if (next != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
      }
    }
    dropped.clear();
    int n = epoll_wait(silent_epoll_, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      PLOG(ERROR) << "watching waiting connections";
      n = 0;
    }
    spoke.clear();
    due.clear();
    gathering.clear();
    late.clear();
    looks.clear();
    noticed.clear();
    {
      absl::MutexLock lock(&mu_);
      for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events[static_cast<size_t>(i)];
        if (ev.data.u64 == kWakeSerial) {
          Clear(wake_fd_);
          continue;
        }
        const std::uint64_t serial = ev.data.u64;  // epoll_event is packed
        auto it = conns_.find(serial);
        if (it == conns_.end()) continue;  // gone meanwhile
        Conn& c = it->second;
        switch (c.phase) {
          case Phase::kGathering: gathering.push_back(serial); break;
          case Phase::kLingering: looks.push_back(serial); break;
          case Phase::kWaiting: noticed.push_back(serial); break;
          case Phase::kQueued: break;  // not watched
          case Phase::kHeld:
            // Its connection was reset while it waited for room: nobody
            // is left to answer (out of the lock, a request read whole
            // closes with its Gathering).
            if (c.gathering != nullptr) {
              dropped.push_back(std::move(c.gathering));
              EraseLocked(it);
              RearmStarvedLocked();
            } else {
              const int fd = c.fd;
              EraseLocked(it);
              close(fd);
            }
            break;
          case Phase::kOpening:
            // More of an opening, or its client's close.
            serve_opening(it, c.due);
            break;
          case Phase::kSilent: {
            const int fd = c.fd;
            epoll_ctl(silent_epoll_, EPOLL_CTL_DEL, fd, nullptr);
            EraseLocked(it);
            // Bytes to read (perhaps followed by the close of a client that
            // sent its whole request): served. A close or failure alone,
            // which also reads as input: gone without a thread.
            int pending = 0;
            const bool closed_empty =
                (ev.events & EPOLLRDHUP) != 0 && ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
            if ((ev.events & EPOLLIN) != 0 && (ev.events & EPOLLERR) == 0 && !closed_empty) {
              spoke.push_back({fd, Clock::time_point::max(), serial});
            } else {
              close(fd);
            }
            break;
          }
        }
      }
      const Clock::time_point now = Clock::now();
      if (!starved_.empty() && starved_look_ <= now) RearmStarvedLocked();
      while (!due_.empty() && due_.begin()->first <= now) {
        const std::uint64_t serial = due_.begin()->second;
        auto it = conns_.find(serial);
        Conn& c = it->second;
        DueLocked(serial, c, Clock::time_point::max());
        switch (c.phase) {
          case Phase::kSilent:
            // Silent for the idle time-out.
            close(c.fd);
            EraseLocked(it);
            break;
          case Phase::kOpening:
            // Past its header time-out (a 408, or a close for half a
            // preface).
            serve_opening(it, now);
            break;
          case Phase::kGathering: late.push_back(serial); break;
          case Phase::kLingering: looks.push_back(serial); break;
          case Phase::kWaiting: due.push_back(serial); break;
          case Phase::kQueued: {
            // Its deadline came while it waited for a thread: answered on
            // the triage thread, without running.
            auto task = queue_.find(c.task);
            if (task != queue_.end()) {
              expired.push_back(std::move(task->second));
              queue_.erase(task);
              --queued_;
            }
            EraseLocked(it);
            break;
          }
          case Phase::kHeld:
            // Its deadline came while it waited for room: it is answered as
            // late (read after all, if it was not); or its body time-out
            // did: it never ran, and the server was busy (503).
            held_late.push_back({c.fd, c.arrived, 0, serial, c.gathering});
            held_late.back().timed_out = c.caller_due > now;
            EraseLocked(it);
            if (held_late.back().gathering != nullptr) RearmStarvedLocked();
            break;
        }
      }
    }
    // Those whose client left close now.
    dropped.clear();
    const Clock::time_point seen = Clock::now();
    if (!expired.empty()) {
      UpdatePressure();
      for (Task& task : expired) Triage(std::move(task.expire), task.serial);
      expired.clear();
    }
    for (const Resumed& r : held_late) {
      if (r.timed_out) {
        if (r.gathering != nullptr) {
          Submit([gathering = r.gathering] { gathering->Busy(); }, -1, r.serial);
        } else {
          Submit([this, fd = r.fd] { RefuseHeld(fd, *options_); }, r.fd, r.serial);
        }
        continue;
      }
      if (r.gathering != nullptr) {
        Triage([gathering = r.gathering] { gathering->Expire(); }, r.serial);
      } else {
        Triage([this, fd = r.fd, arrived = r.arrived] { ServeHttp1Charged(fd, *options_, std::nullopt, arrived); },
               r.serial);
      }
    }
    held_late.clear();
    TakeGathered(gathering, late, seen);
    LookAtClosing(looks, seen);
    for (const Spoke& s : spoke) {
      // With no thread free, the triage thread reads it first, so that its
      // deadline is known while it waits.
      SubmitOrTriage([this, fd = s.fd, deadline = s.deadline, seen] { ServeConnection(fd, *options_, deadline, seen); },
                     s.fd, s.serial);
    }
    for (std::uint64_t key : noticed) {
      if (std::shared_ptr<Waiting> conn = Find(key)) conn->Noticed(seen);
    }
    for (std::uint64_t key : due) {
      std::shared_ptr<Waiting> conn = Find(key);
      if (conn == nullptr) continue;
      if (conn->TurnsNeverWait()) {
        SubmitOrTriage([conn] { conn->OnReady(0); });
      } else {
        Submit([conn] { conn->OnReady(0); });
      }
    }
  }
}

}  // namespace http::internal
