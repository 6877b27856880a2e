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
#include <vector>

#include <glog/logging.h>

#include "lib/base/format.h"
#include "lib/http/internal/serve.h"

namespace http::internal {
namespace {

using Clock = std::chrono::steady_clock;

// The epoll entry of the wake-up descriptor; connections have serials from 1.
constexpr std::uint64_t kWakeSerial = 0;

// The waiting budget: the configured one, within a quarter of the
// descriptors the process may open.
int WaitingBudget(int configured) {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::max(configured, 1);
  const auto quarter = static_cast<int>(std::min<rlim_t>(lim.rlim_cur / 4, 1 << 30));
  return std::max(std::min(configured, quarter), 1);
}

thread_local int tls_pressure_fd = -1;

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

Admission::Admission(std::shared_ptr<const ServeOptions> options)
    : options_(std::move(options)), max_waiting_(WaitingBudget(options_->max_waiting)) {
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  pressure_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  PCHECK(epoll_fd_ >= 0 && wake_fd_ >= 0 && pressure_fd_ >= 0) << "cannot watch waiting connections";
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeSerial;
  PCHECK(epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &ev) == 0) << "cannot watch waiting connections";
  watcher_ = std::thread([this] { Watch(); });
}

Admission::~Admission() {
  Stop();
  close(epoll_fd_);
  close(wake_fd_);
  close(pressure_fd_);
}

void Admission::Admit(int fd) {
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) {
      close(fd);
      return;
    }
    while (static_cast<int>(silent_.size()) >= max_waiting_) DropOldestLocked();
    const std::uint64_t serial = next_serial_++;
    epoll_event ev{};
    // One event is all a connection needs: it leaves the set on its first.
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = serial;
    if (epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &ev) == 0) {
      silent_.emplace(serial, Silent{fd, Clock::now()});
      // The watcher sleeps without a deadline while nobody waits.
      if (silent_.size() == 1) Signal(wake_fd_);
      return;
    }
  }
  // Not watchable (the kernel is short of memory): its thread waits instead.
  Dispatch(fd);
}

bool Admission::DropOldest() {
  absl::MutexLock lock(&mu_);
  if (silent_.empty()) return false;
  DropOldestLocked();
  return true;
}

void Admission::DropOldestLocked() {
  auto oldest = silent_.begin();
  // Closing takes it out of the epoll set; a late event for its serial finds
  // nothing.
  close(oldest->second.fd);
  silent_.erase(oldest);
}

void Admission::Stop() {
  {
    absl::MutexLock lock(&mu_);
    if (stopped_) return;
    stopped_ = true;
    for (const auto& [serial, s] : silent_) close(s.fd);
    silent_.clear();
    for (int fd : queued_) close(fd);
    queued_.clear();
    Clear(pressure_fd_);
  }
  Signal(wake_fd_);
  if (watcher_.joinable() && watcher_.get_id() != std::this_thread::get_id()) watcher_.join();
}

void Admission::Watch() {
  std::vector<epoll_event> events(256);
  std::vector<int> spoke;
  for (;;) {
    int timeout = -1;
    {
      absl::MutexLock lock(&mu_);
      if (stopped_) return;
      if (!silent_.empty()) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(silent_.begin()->second.since +
                                                                 options_->idle_timeout - Clock::now());
        timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 1 << 30));
      }
    }
    int n = epoll_wait(epoll_fd_, events.data(), static_cast<int>(events.size()), timeout);
    if (n < 0 && errno != EINTR) {
      PLOG(ERROR) << "watching waiting connections";
      n = 0;
    }
    spoke.clear();
    {
      absl::MutexLock lock(&mu_);
      if (stopped_) return;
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
        epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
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
      const Clock::time_point expired = Clock::now() - options_->idle_timeout;
      while (!silent_.empty() && silent_.begin()->second.since <= expired) DropOldestLocked();
    }
    for (int fd : spoke) Dispatch(fd);
  }
}

void Admission::Dispatch(int fd) {
  {
    absl::MutexLock lock(&mu_);
    if (options_->max_connections > 0 && threads_ >= options_->max_connections) {
      queued_.push_back(fd);
      if (queued_.size() == 1) Signal(pressure_fd_);
      return;
    }
    ++threads_;
  }
  try {
    std::thread([self = shared_from_this(), fd] { self->Run(fd); }).detach();
  } catch (const std::system_error& e) {
    // No thread to be had now: the connection waits for one that ends, or
    // is closed when none runs.
    LOG(WARNING) << base::Sprintf("cannot start a connection thread: %s", e.what());
    absl::MutexLock lock(&mu_);
    if (--threads_ > 0) {
      queued_.push_front(fd);
      if (queued_.size() == 1) Signal(pressure_fd_);
    } else {
      close(fd);
    }
  }
}

void Admission::Run(int fd) {
  tls_pressure_fd = pressure_fd_;
  for (;;) {
    // Whatever fails on this connection ends it alone. Handlers catch their
    // own failures; this is the last guard.
    try {
      ServeConnection(fd, *options_);
    } catch (const std::exception& e) {
      LOG(ERROR) << base::Sprintf("a connection ended by a failure: %s", e.what());
    } catch (...) {
      LOG(ERROR) << "connection ended by an unknown failure";
    }
    absl::MutexLock lock(&mu_);
    if (queued_.empty()) {
      --threads_;
      return;
    }
    fd = queued_.front();
    queued_.pop_front();
    if (queued_.empty()) Clear(pressure_fd_);
  }
}

}  // namespace http::internal
