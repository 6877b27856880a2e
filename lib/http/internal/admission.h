#pragma once

// How accepted connections get a serving thread (Serve's part between
// accept and ServeConnection).
//
// A connection that has sent nothing yet waits in one epoll set watched by a
// single thread, so a silent client costs a descriptor, not a thread: any
// number of silent sockets (up to the descriptors the process may open)
// leaves the serving threads to the clients that speak. Once its first bytes
// arrive a connection gets a thread, at most ServeOptions::max_connections at
// once; the others queue in the order they spoke and are taken by the next
// thread whose connection ends. A connection silent for the idle time-out is
// closed, and so is the oldest silent one when a new one would pass the
// waiting budget (max_waiting, at most a quarter of the process's descriptor
// limit, so that silent clients never starve the database pool or the
// project's files of descriptors) or when accept runs out of descriptors.
// While connections that spoke wait for a thread, kept connections idle
// between requests give theirs up (ThreadPressureFd).

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <thread>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "lib/http/server.h"

namespace http::internal {

// On a serving thread of an Admission, a descriptor that is readable while
// connections that have spoken wait for a thread; -1 on other threads.
int ThreadPressureFd();

class Admission : public std::enable_shared_from_this<Admission> {
 public:
  explicit Admission(std::shared_ptr<const ServeOptions> options);
  ~Admission();
  Admission(const Admission&) = delete;
  Admission& operator=(const Admission&) = delete;

  // Takes an accepted connection; it is served once it speaks.
  void Admit(int fd);
  // Closes the oldest connection that has said nothing yet; false when
  // there is none.
  bool DropOldest();
  // Closes the waiting and queued connections and ends the watching thread;
  // connections being served run to their end.
  void Stop();

  // The budget of silent connections in force.
  int max_waiting() const { return max_waiting_; }

 private:
  struct Silent {
    int fd;
    std::chrono::steady_clock::time_point since;
  };

  void Watch();
  // Hands a connection that spoke to a thread, or queues it.
  void Dispatch(int fd);
  // Serves `fd`, then the queued connections, on the calling thread.
  void Run(int fd);
  void DropOldestLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::shared_ptr<const ServeOptions> options_;
  const int max_waiting_;
  int epoll_fd_ = -1;
  int wake_fd_ = -1;
  // Readable while `queued_` holds connections (an eventfd at 1).
  int pressure_fd_ = -1;
  std::thread watcher_;

  absl::Mutex mu_;
  // Silent connections by a serial number that also orders them by age (a
  // descriptor's number comes back once it is closed, so epoll events carry
  // the serial).
  std::map<std::uint64_t, Silent> silent_ ABSL_GUARDED_BY(mu_);
  std::uint64_t next_serial_ ABSL_GUARDED_BY(mu_) = 1;
  // Connections that spoke while every thread was busy.
  std::deque<int> queued_ ABSL_GUARDED_BY(mu_);
  int threads_ ABSL_GUARDED_BY(mu_) = 0;
  bool stopped_ ABSL_GUARDED_BY(mu_) = false;
};

}  // namespace http::internal
