#include "lib/http/internal/admission.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>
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
  serving_epoll_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  task_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  pressure_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  PCHECK(silent_epoll_ >= 0 && serving_epoll_ >= 0 && wake_fd_ >= 0 && task_fd_ >= 0 && pressure_fd_ >= 0)
      << "cannot watch waiting connections";
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeSerial;
  PCHECK(epoll_ctl(silent_epoll_, EPOLL_CTL_ADD, wake_fd_, &ev) == 0) << "cannot watch waiting connections";
  // Edge-triggered: each Submit wakes one waiting thread, which passes the
  // wake-up on while tasks remain.
  ev.events = EPOLLIN | EPOLLET;
  PCHECK(epoll_ctl(serving_epoll_, EPOLL_CTL_ADD, task_fd_, &ev) == 0) << "cannot watch waiting connections";
}

Admission::~Admission() {
  close(silent_epoll_);
  close(serving_epoll_);
  close(wake_fd_);
  close(task_fd_);
  close(pressure_fd_);
}

void Admission::Admit(int fd) {
  std::vector<std::shared_ptr<Waiting>> leaving;
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) {
      close(fd);
      return;
    }
    while (static_cast<int>(silent_.size() + idle_.size()) >= max_waiting_ && !(silent_.empty() && idle_.empty())) {
      DropOldestLocked(&leaving);
    }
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
      // The watcher sleeps without a deadline while nobody waits.
      if (silent_.size() == 1) Signal(wake_fd_);
      return;
    }
  }
  // Not watchable (the kernel is short of memory): its thread waits instead.
  Submit([this, fd] { ServeConnection(fd, *options_); }, fd);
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
    auto it = waiting_.find(oldest->second);
    idle_.erase(oldest);
    if (it == waiting_.end()) return;
    it->second.idle_order = 0;
    leaving->push_back(it->second.conn);
    return;
  }
  auto oldest = silent_.begin();
  // Closing takes it out of the epoll set; a late event for its serial finds
  // nothing.
  close(oldest->second.fd);
  silent_.erase(oldest);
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
    for (auto it = queue_.begin(); it != queue_.end();) {
      if (it->fd >= 0) {
        close(it->fd);
        it = queue_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [key, e] : waiting_) waiting.push_back(e.conn);
    UpdatePressureLocked();
  }
  for (auto& conn : waiting) {
    Submit([conn] { conn->Shutdown(); });
  }
  Signal(wake_fd_);
  // Waiting threads look again, and go once nothing is left to serve.
  Signal(task_fd_);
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
    if (spares_ > 0) {
      Signal(task_fd_);
    } else if (threads_ < std::max(options_->max_connections, 1)) {
      ++threads_;
      spawn = true;
    }
    UpdatePressureLocked();
  }
  if (spawn) Spawn();
}

void Admission::Spawn() {
  try {
    std::thread([self = shared_from_this()] { self->Work(); }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had now: the work waits for one that frees up.
    LOG(WARNING) << base::Sprintf("cannot start a serving thread: %s", e.what());
    absl::MutexLock lock(&mu_);
    --threads_;
    UpdatePressureLocked();
  }
}

void Admission::UpdatePressureLocked() {
  const bool on = !stopped_ && (!queue_.empty() || (spares_ == 0 && threads_ >= std::max(options_->max_connections, 1)));
  if (on == pressure_.load(std::memory_order_relaxed)) return;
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
    Task task;
    bool have = false;
    bool spawn = false;
    {
      absl::MutexLock lock(&mu_);
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
        have = true;
        // The wake-up passes on to the next waiting thread.
        if (!queue_.empty() && spares_ > 0) Signal(task_fd_);
        // Someone keeps watching the serving set while this thread works.
        if (spares_ == 0 && !stopped_ && threads_ < std::max(options_->max_connections, 1)) {
          ++threads_;
          spawn = true;
        }
      } else if (FinishedLocked()) {
        --threads_;
        // The others waiting go too.
        if (spares_ > 0) Signal(task_fd_);
        return;
      } else {
        ++spares_;
      }
      UpdatePressureLocked();
    }
    if (spawn) Spawn();
    if (have) {
      // Whatever fails in a task ends that task alone. Handlers catch their
      // own failures; this is the last guard.
      try {
        task.run();
      } catch (const std::exception& e) {
        LOG(ERROR) << base::Sprintf("a connection ended by a failure: %s", e.what());
      } catch (...) {
        LOG(ERROR) << "connection ended by an unknown failure";
      }
      continue;
    }
    epoll_event ev{};
    int n = epoll_wait(serving_epoll_, &ev, 1, kSpareLingerMs);
    std::shared_ptr<Waiting> ready;
    {
      absl::MutexLock lock(&mu_);
      --spares_;
      if (n == 0 && spares_ >= kKeptSpares && queue_.empty()) {
        --threads_;
        UpdatePressureLocked();
        return;
      }
      if (n == 1 && ev.data.u64 != kWakeSerial) {
        auto it = waiting_.find(ev.data.u64);
        if (it != waiting_.end()) ready = it->second.conn;
      }
      // Someone keeps watching while this thread works.
      if (n == 1 && spares_ == 0 && !stopped_ && threads_ < std::max(options_->max_connections, 1)) {
        ++threads_;
        spawn = true;
      }
      UpdatePressureLocked();
    }
    if (spawn) Spawn();
    if (n == 1 && ev.data.u64 == kWakeSerial) Clear(task_fd_);
    if (ready != nullptr) {
      try {
        ready->OnReady(true);
      } catch (const std::exception& e) {
        LOG(ERROR) << base::Sprintf("a connection ended by a failure: %s", e.what());
      }
    }
  }
}

std::uint64_t Admission::Register(std::shared_ptr<Waiting> conn) {
  absl::MutexLock lock(&mu_);
  const std::uint64_t key = next_serial_++;
  waiting_[key].conn = std::move(conn);
  return key;
}

bool Admission::Arm(std::uint64_t key, int fd, bool out) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT | (out ? static_cast<std::uint32_t>(EPOLLOUT) : 0u);
  ev.data.u64 = key;
  if (epoll_ctl(serving_epoll_, EPOLL_CTL_MOD, fd, &ev) == 0) return true;
  return errno == ENOENT && epoll_ctl(serving_epoll_, EPOLL_CTL_ADD, fd, &ev) == 0;
}

void Admission::Forget(std::uint64_t key, int fd) {
  epoll_ctl(serving_epoll_, EPOLL_CTL_DEL, fd, nullptr);
  std::shared_ptr<Waiting> gone;  // released after the lock
  absl::MutexLock lock(&mu_);
  auto it = waiting_.find(key);
  if (it == waiting_.end()) return;
  if (it->second.timer != Clock::time_point::max()) timers_.erase({it->second.timer, key});
  if (it->second.idle_order != 0) idle_.erase(it->second.idle_order);
  gone = std::move(it->second.conn);
  waiting_.erase(it);
  if (waiting_.empty()) {
    no_connections_.SignalAll();
    // Once stopped, the watcher and the waiting threads go when the last
    // connection has.
    if (stopped_) {
      Signal(wake_fd_);
      Signal(task_fd_);
    }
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
    while (static_cast<int>(silent_.size() + idle_.size()) >= max_waiting_ && !(silent_.empty() && idle_.empty())) {
      DropOldestLocked(&leaving);
    }
    it->second.idle_order = next_serial_++;
    idle_.emplace(it->second.idle_order, key);
  }
  GiveWay(leaving);
}

bool Admission::TakeStreamSlot() {
  absl::MutexLock lock(&mu_);
  if (streams_ >= std::max(options_->max_connections / 2, 1)) return false;
  ++streams_;
  return true;
}

void Admission::ReturnStreamSlot() {
  absl::MutexLock lock(&mu_);
  --streams_;
}

void Admission::AwaitNoConnections() {
  absl::MutexLock lock(&mu_);
  while (!waiting_.empty()) no_connections_.Wait(&mu_);
}

void Admission::Watch() {
  std::vector<epoll_event> events(256);
  std::vector<int> spoke;
  std::vector<std::shared_ptr<Waiting>> due;
  for (;;) {
    int timeout = -1;
    {
      absl::MutexLock lock(&mu_);
      if (stopped_ && waiting_.empty()) return;
      Clock::time_point next = Clock::time_point::max();
      if (!silent_.empty()) next = silent_.begin()->second.since + options_->idle_timeout;
      if (!timers_.empty()) next = std::min(next, timers_.begin()->first);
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
    spoke.clear();
    due.clear();
    {
      absl::MutexLock lock(&mu_);
      for (int i = 0; i < n; ++i) {
        const epoll_event& ev = events[static_cast<size_t>(i)];
        if (ev.data.u64 == kWakeSerial) {
          Clear(wake_fd_);
          continue;
        }
        auto it = silent_.find(ev.data.u64);
        if (it == silent_.end()) continue;  // dropped meanwhile
        const int fd = it->second.fd;
        silent_.erase(it);
        epoll_ctl(silent_epoll_, EPOLL_CTL_DEL, fd, nullptr);
        // Bytes to read (perhaps followed by the close of a client that
        // sent its whole request): served. A close or failure alone, which
        // also reads as input: gone without a thread.
        int pending = 0;
        const bool closed_empty = (ev.events & EPOLLRDHUP) != 0 && ioctl(fd, FIONREAD, &pending) == 0 && pending == 0;
        if ((ev.events & EPOLLIN) != 0 && (ev.events & EPOLLERR) == 0 && !closed_empty) {
          spoke.push_back(fd);
        } else {
          close(fd);
        }
      }
      const Clock::time_point now = Clock::now();
      const Clock::time_point expired = now - options_->idle_timeout;
      while (!silent_.empty() && silent_.begin()->second.since <= expired) {
        close(silent_.begin()->second.fd);
        silent_.erase(silent_.begin());
      }
      while (!timers_.empty() && timers_.begin()->first <= now) {
        auto it = waiting_.find(timers_.begin()->second);
        timers_.erase(timers_.begin());
        if (it == waiting_.end()) continue;
        it->second.timer = Clock::time_point::max();
        due.push_back(it->second.conn);
      }
    }
    for (int fd : spoke) Submit([this, fd] { ServeConnection(fd, *options_); }, fd);
    for (auto& conn : due) Submit([conn] { conn->OnReady(false); });
  }
}

}  // namespace http::internal
