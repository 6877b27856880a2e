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

std::shared_ptr<Admission> Admission::Start(std::shared_ptr<const ServeOptions> options) {
  std::shared_ptr<Admission> a(new Admission(std::move(options)));
  std::thread([a] { a->Watch(); }).detach();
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
    const std::uint64_t serial = next_serial_++;
    epoll_event ev{};
    // One event is all a connection needs: it leaves the set on its first.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = serial;
    if (epoll_ctl(silent_epoll_, EPOLL_CTL_ADD, fd, &ev) == 0) {
      silent_.emplace(serial, Silent{fd, Clock::now()});
      unbegun_.insert(serial);
      // The watcher sleeps without a deadline while nobody waits.
      if (silent_.size() == 1) Signal(wake_fd_);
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
  bool watched = false;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) {
      close(fd);
      return true;
    }
    MakeWaitingRoomLocked(&leaving);
    const std::uint64_t serial = next_serial_++;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = serial;
    watched = epoll_ctl(silent_epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
    if (watched) {
      silent_.emplace(serial, Silent{fd, Clock::now(), deadline});
      openings_.emplace(deadline, serial);
      // The watcher's next wake-up may be due sooner now.
      Signal(wake_fd_);
    }
  }
  // Those that made room left the waiting ones either way: they are told.
  GiveWay(leaving);
  if (!watched) {
    mark = 1;
    setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark);
  }
  return watched;
}

void Admission::Gather(int fd, std::shared_ptr<Gathering> gathering, std::size_t held) {
  std::vector<std::shared_ptr<Waiting>> leaving;
  std::shared_ptr<Gathering> unwatched;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) return;  // the gathering closes its connection
    MakeWaitingRoomLocked(&leaving);
    const std::uint64_t serial = next_serial_++;
    Gathered g{fd, std::move(gathering), held, {}};
    g.deadline = g.gathering->deadline();
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (g.gathering->wants_write() ? EPOLLOUT : 0u);
    ev.data.u64 = serial;
    if (epoll_ctl(silent_epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
      unwatched = std::move(g.gathering);
    } else {
      gathered_ += held;
      gather_deadlines_.emplace(g.deadline, serial);
      gathering_.emplace(serial, std::move(g));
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
      const std::uint64_t serial = next_serial_++;
      epoll_event ev{};
      // Level-triggered: a look that leaves input unread (it drops a bounded
      // amount at a time) is woken again.
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.u64 = serial;
      if (epoll_ctl(silent_epoll_, EPOLL_CTL_ADD, closing.fd(), &ev) != 0) return false;
      ++closing_;
      handed_.push_back({serial, closing, *due});
      // Its time may be the watcher's next wake-up.
      Signal(wake_fd_);
    }
  }
  if (at_once) close(closing.fd());
  return true;
}

std::size_t Admission::RoomLocked(std::uint64_t serial, const Gathered& g) {
  if (lent_ == serial) return std::numeric_limits<std::size_t>::max();
  const std::size_t share = options_->gather_share > g.held ? options_->gather_share - g.held : 0;
  const std::size_t server = options_->gather_budget > gathered_ ? options_->gather_budget - gathered_ : 0;
  return std::min(share, server);
}

void Admission::ArmGatheredLocked(std::uint64_t serial, const Gathered& g) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (g.gathering->wants_write() ? EPOLLOUT : 0u);
  ev.data.u64 = serial;
  epoll_ctl(silent_epoll_, EPOLL_CTL_MOD, g.fd, &ev);
}

void Admission::ReleaseGatheredLocked(std::map<std::uint64_t, Gathered>::iterator it) {
  epoll_ctl(silent_epoll_, EPOLL_CTL_DEL, it->second.fd, nullptr);
  gathered_ -= it->second.held;
  gather_deadlines_.erase({it->second.deadline, it->first});
  starved_.erase(it->first);
  if (lent_ == it->first) lent_ = 0;
  gathering_.erase(it);
  if (starved_.empty()) return;
  // Room freed up: those waiting for it look again, the oldest of them lent
  // past the budgets if nobody is.
  if (lent_ == 0) lent_ = *starved_.begin();
  for (std::uint64_t serial : starved_) {
    auto starved = gathering_.find(serial);
    if (starved != gathering_.end()) ArmGatheredLocked(serial, starved->second);
  }
  starved_.clear();
}

void Admission::TakeGathered(const std::vector<std::uint64_t>& ready, Clock::time_point now) {
  struct Turn {
    std::uint64_t serial;
    std::shared_ptr<Gathering> gathering;
    std::size_t room;
    std::size_t took = 0;
    bool whole = false;
  };
  std::vector<Turn> turns;
  {
    absl::MutexLock lock(&mu_);
    for (std::uint64_t serial : ready) {
      auto it = gathering_.find(serial);
      if (it == gathering_.end()) continue;
      std::size_t room = RoomLocked(serial, it->second);
      if (room == 0) {
        if (lent_ != 0) {
          // Not read (and not watched) until room frees up.
          starved_.insert(serial);
          continue;
        }
        lent_ = serial;
        room = RoomLocked(serial, it->second);
      }
      turns.push_back({serial, it->second.gathering, room});
    }
  }
  // Only the watcher reads a gathering request, so it needs no lock.
  for (Turn& turn : turns) turn.whole = turn.gathering->Take(turn.room, &turn.took);
  std::vector<std::pair<std::shared_ptr<Gathering>, bool>> serve;
  {
    absl::MutexLock lock(&mu_);
    for (Turn& turn : turns) {
      auto it = gathering_.find(turn.serial);
      if (it == gathering_.end()) continue;
      it->second.held += turn.took;
      gathered_ += turn.took;
      if (turn.whole) {
        serve.emplace_back(std::move(it->second.gathering), false);
        ReleaseGatheredLocked(it);
        continue;
      }
      // The header came whole: the body's time-out counts from here.
      const Clock::time_point deadline = it->second.gathering->deadline();
      if (deadline != it->second.deadline) {
        gather_deadlines_.erase({it->second.deadline, turn.serial});
        it->second.deadline = deadline;
        gather_deadlines_.emplace(deadline, turn.serial);
      }
      ArmGatheredLocked(turn.serial, it->second);
    }
    while (!gather_deadlines_.empty() && gather_deadlines_.begin()->first <= now) {
      auto it = gathering_.find(gather_deadlines_.begin()->second);
      if (it == gathering_.end()) {
        gather_deadlines_.erase(gather_deadlines_.begin());
        continue;
      }
      serve.emplace_back(std::move(it->second.gathering), true);
      ReleaseGatheredLocked(it);
    }
  }
  for (auto& [gathering, late] : serve) {
    Submit([gathering = std::move(gathering), late = late] { gathering->Serve(late); });
  }
}

void Admission::MakeWaitingRoomLocked(std::vector<std::shared_ptr<Waiting>>* leaving) {
  while (static_cast<int>(silent_.size() + idle_.size() + gathering_.size()) >= max_waiting_ &&
         !(silent_.empty() && idle_.empty())) {
    DropOldestLocked(leaving);
  }
}

std::map<std::uint64_t, Admission::Silent>::iterator Admission::OldestSilentLocked() {
  // Begun openings end at their own deadline instead.
  return unbegun_.empty() ? silent_.end() : silent_.find(*unbegun_.begin());
}

void Admission::EraseSilentLocked(std::map<std::uint64_t, Silent>::iterator it) {
  if (it->second.deadline != Clock::time_point::max()) {
    openings_.erase({it->second.deadline, it->first});
  } else {
    unbegun_.erase(it->first);
  }
  silent_.erase(it);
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
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return;
    it->second.idle_order = 0;
    if (std::shared_ptr<Waiting> conn = Find(key)) leaving->push_back(std::move(conn));
    return;
  }
  auto oldest = silent_.begin();
  // Closing takes it out of the epoll set; a late event for its serial finds
  // nothing.
  close(oldest->second.fd);
  EraseSilentLocked(oldest);
}

void Admission::Stop() {
  std::vector<std::shared_ptr<Waiting>> waiting;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
    stopped_flag_ = true;
    for (const auto& [serial, s] : silent_) close(s.fd);
    silent_.clear();
    unbegun_.clear();
    openings_.clear();
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->fd >= 0) {
        close(it->fd);
        it = queue_.erase(it);
        --queued_;
      } else {
        ++it;
      }
    }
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

void Admission::Submit(std::function<void()> run, int fd) {
  bool spawn = false;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_ && fd >= 0) {
      close(fd);
      return;
    }
    queue_.push_back({std::move(run), fd});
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

bool Admission::FinishedLocked() const { return stopped_ && queue_.empty() && waiting_.empty(); }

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
          task = std::move(queue_.front());
          queue_.pop_front();
          --queued_;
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
        // Whatever fails in a task ends that task alone. Handlers catch
        // their own failures; this is the last guard.
        try {
          task.run();
        } catch (const std::exception& e) {
          LOG(ERROR) << base::Sprintf("a connection ended by a failure: %s", e.what());
        } catch (...) {
          LOG(ERROR) << "connection ended by an unknown failure";
        }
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
    key = next_serial_++;
    waiting_[key];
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
  waiting_.erase(key);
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
    auto it = waiting_.find(key);
    if (it == waiting_.end()) return;
    if (it->second.timer != Clock::time_point::max()) timers_.erase({it->second.timer, key});
    if (it->second.idle_order != 0) idle_.erase(it->second.idle_order);
    waiting_.erase(it);
    if (waiting_.empty()) last_when_stopped = stopped_;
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
  auto it = waiting_.find(key);
  if (it == waiting_.end() || when >= it->second.timer) return;
  if (it->second.timer != Clock::time_point::max()) timers_.erase({it->second.timer, key});
  it->second.timer = when;
  const bool first = timers_.empty() || when < timers_.begin()->first;
  timers_.emplace(when, key);
  if (first) Signal(wake_fd_);
}

void Admission::SetIdle(std::uint64_t key, bool idle) {
  std::vector<std::shared_ptr<Waiting>> leaving;
  {
    absl::MutexLock lock(&mu_);
    auto it = waiting_.find(key);
    if (it == waiting_.end() || (it->second.idle_order != 0) == idle) return;
    if (!idle) {
      idle_.erase(it->second.idle_order);
      it->second.idle_order = 0;
      return;
    }
    MakeWaitingRoomLocked(&leaving);
    it->second.idle_order = next_serial_++;
    idle_.emplace(it->second.idle_order, key);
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
        task = std::move(queue_.front());
        queue_.pop_front();
        --queued_;
      } else if (waiting_.empty()) {
        break;
      } else {
        const Clock::time_point now = Clock::now();
        while (!timers_.empty() && timers_.begin()->first <= now) {
          auto it = waiting_.find(timers_.begin()->second);
          timers_.erase(timers_.begin());
          if (it == waiting_.end()) continue;
          it->second.timer = Clock::time_point::max();
          if (std::shared_ptr<Waiting> conn = Find(it->first)) due.push_back(std::move(conn));
        }
        if (!timers_.empty()) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(timers_.begin()->first - now);
          timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
        }
      }
    }
    if (task.run) {
      task.run();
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

void Admission::LookAtClosing(std::map<std::uint64_t, Closing>& closing,
                              std::set<std::pair<Clock::time_point, std::uint64_t>>& due,
                              std::vector<std::uint64_t>& ready, Clock::time_point now) {
  while (!due.empty() && due.begin()->first <= now) {
    ready.push_back(due.begin()->second);
    due.erase(due.begin());
  }
  std::sort(ready.begin(), ready.end());
  ready.erase(std::unique(ready.begin(), ready.end()), ready.end());
  int closed = 0;
  for (std::uint64_t serial : ready) {
    auto it = closing.find(serial);
    if (it == closing.end()) continue;
    due.erase({it->second.due, serial});
    const std::optional<Clock::time_point> next = it->second.lingering.Look(now);
    if (!next) {
      // Closing takes it out of the epoll set.
      close(it->second.lingering.fd());
      closing.erase(it);
      ++closed;
      continue;
    }
    it->second.due = *next;
    due.emplace(*next, serial);
  }
  if (closed == 0) return;
  absl::MutexLock lock(&mu_);
  closing_ -= closed;
}

void Admission::Watch() {
  std::vector<epoll_event> events(256);
  // Connections to serve, with the deadline of an opening begun.
  std::vector<std::pair<int, Clock::time_point>> spoke;
  std::vector<std::uint64_t> due;
  std::vector<std::uint64_t> gathering;
  // Registered connections whose input came while no serving thread waited.
  std::vector<std::uint64_t> noticed;
  std::vector<Gathered> dropped;
  // Closing connections, the watcher's alone once handed over, and their
  // times to be looked at.
  std::map<std::uint64_t, Closing> closing;
  std::set<std::pair<Clock::time_point, std::uint64_t>> closing_due;
  std::vector<std::uint64_t> looks;
  const auto adopt_closing = [&]() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) {
    for (Closing& c : handed_) {
      closing_due.emplace(c.due, c.serial);
      closing.emplace(c.serial, std::move(c));
    }
    handed_.clear();
  };
  for (;;) {
    int timeout = -1;
    {
      absl::MutexLock lock(&mu_);
      adopt_closing();
      if (stopped_ && !closing.empty()) {
        // Connections closing when the server stops close now.
        for (const auto& [serial, c] : closing) close(c.lingering.fd());
        closing_ -= static_cast<int>(closing.size());
        closing.clear();
        closing_due.clear();
      }
      if (stopped_ && !gathering_.empty()) {
        // Requests not whole when the server stops are not served: their
        // connections close (out of the lock).
        for (auto& [serial, g] : gathering_) dropped.push_back(std::move(g));
        gathering_.clear();
        gather_deadlines_.clear();
        starved_.clear();
        lent_ = 0;
        gathered_ = 0;
      }
      if (stopped_ && waiting_.empty()) return;
      Clock::time_point next = Clock::time_point::max();
      if (auto oldest = OldestSilentLocked(); oldest != silent_.end()) {
        next = oldest->second.since + options_->idle_timeout;
      }
      if (!openings_.empty()) next = std::min(next, openings_.begin()->first);
      if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
      if (!gather_deadlines_.empty()) next = std::min(next, gather_deadlines_.begin()->first);
      if (!closing_due.empty()) next = std::min(next, closing_due.begin()->first);
      if (next != Clock::time_point::max()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
      }
    }
    int n = epoll_wait(silent_epoll_, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      PLOG(ERROR) << "watching waiting connections";
      n = 0;
    }
    dropped.clear();
    spoke.clear();
    due.clear();
    gathering.clear();
    looks.clear();
    noticed.clear();
    {
      absl::MutexLock lock(&mu_);
      adopt_closing();
      for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events[static_cast<size_t>(i)];
        if (ev.data.u64 == kWakeSerial) {
          Clear(wake_fd_);
          continue;
        }
        const std::uint64_t serial = ev.data.u64;  // epoll_event is packed
        if (gathering_.contains(serial)) {
          gathering.push_back(serial);
          continue;
        }
        if (closing.contains(serial)) {
          looks.push_back(serial);
          continue;
        }
        if (waiting_.contains(serial)) {
          noticed.push_back(serial);
          continue;
        }
        auto it = silent_.find(serial);
        if (it == silent_.end()) continue;  // dropped meanwhile
        const int fd = it->second.fd;
        const Clock::time_point deadline = it->second.deadline;
        EraseSilentLocked(it);
        epoll_ctl(silent_epoll_, EPOLL_CTL_DEL, fd, nullptr);
        if (deadline != Clock::time_point::max()) {
          // More of an opening, or its client's close: served (and so
          // answered or closed) as it stands.
          int one = 1;
          setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
          spoke.emplace_back(fd, deadline);
          continue;
        }
        // Bytes to read (perhaps followed by the close of a client that
        // sent its whole request): served. A close or failure alone, which
        // also reads as input: gone without a thread.
        int pending = 0;
        const bool closed_empty = (ev.events & EPOLLRDHUP) != 0 && ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
        if ((ev.events & EPOLLIN) != 0 && (ev.events & EPOLLERR) == 0 && !closed_empty) {
          spoke.emplace_back(fd, Clock::time_point::max());
        } else {
          close(fd);
        }
      }
      const Clock::time_point now = Clock::now();
      // Openings past their header time-out are served as they stand (a
      // 408, or a close for half a preface).
      while (!openings_.empty() && openings_.begin()->first <= now) {
        auto it = silent_.find(openings_.begin()->second);
        openings_.erase(openings_.begin());
        if (it == silent_.end()) continue;
        const int fd = it->second.fd;
        silent_.erase(it);
        epoll_ctl(silent_epoll_, EPOLL_CTL_DEL, fd, nullptr);
        int one = 1;
        setsockopt(fd, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
        spoke.emplace_back(fd, now);
      }
      const Clock::time_point expired = now - options_->idle_timeout;
      for (auto it = OldestSilentLocked(); it != silent_.end() && it->second.since <= expired;
           it = OldestSilentLocked()) {
        close(it->second.fd);
        EraseSilentLocked(it);
      }
      while (!timers_.empty() && timers_.begin()->first <= now) {
        auto it = waiting_.find(timers_.begin()->second);
        timers_.erase(timers_.begin());
        if (it == waiting_.end()) continue;
        it->second.timer = Clock::time_point::max();
        due.push_back(it->first);
      }
    }
    const Clock::time_point seen = Clock::now();
    TakeGathered(gathering, seen);
    LookAtClosing(closing, closing_due, looks, seen);
    for (const auto& entry : spoke) {
      const int fd = entry.first;
      const Clock::time_point deadline = entry.second;
      Submit([this, fd, deadline, seen] { ServeConnection(fd, *options_, deadline, seen); }, fd);
    }
    for (std::uint64_t key : noticed) {
      if (std::shared_ptr<Waiting> conn = Find(key)) conn->Noticed(seen);
    }
    for (std::uint64_t key : due) {
      if (std::shared_ptr<Waiting> conn = Find(key)) Submit([conn] { conn->OnReady(0); });
    }
  }
}

}  // namespace http::internal
