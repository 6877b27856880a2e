#pragma once

// One connection's answer budget (kAnswerBudget, server.h): the answer bytes
// made for its client that the client has not taken yet, whichever kind of
// call made them, counted in one place.
//
//   - The connection's driver queues bytes on its streams (Queue) and takes
//     them off as the socket takes them or the stream drops them (Taken).
//   - A call's thread, a held stream's pump or gRPC's threads (a message of a
//     passed-through call) make bytes that travel to the driver as events:
//     they are charged as they are posted (Charge) and land when the driver
//     has queued or dropped them (Landed), so nothing made escapes the count
//     while it travels.
//   - Whoever would make more looks first: a streamed writer waits for room
//     (AwaitRoom), a held stream or a passed-through call that cannot wait
//     asks to be woken (Want) and the driver wakes them once room came back
//     (RoomCame).
//   - The driver reports the count to the server's total (Report) once per
//     write, so busy connections whose answers leave at once never touch it.
//
// The counts are atomics: the driver's queue and what travels are read by the
// threads that make answers without any lock, and the lock below is taken
// only by writers that found the budget spent.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/http/server.h"

namespace http::internal {

class AnswerBudget {
 public:
  explicit AnswerBudget(HeldAnswers& server) : server_(server) {}
  ~AnswerBudget() { Leave(); }
  AnswerBudget(const AnswerBudget&) = delete;
  AnswerBudget& operator=(const AnswerBudget&) = delete;

  // The driver's queue.
  void Queue(std::size_t n) { queued_.fetch_add(n); }
  void Taken(std::size_t n) { queued_.fetch_sub(n); }
  // Bytes on their way to the driver.
  void Charge(std::size_t n) { travelling_.fetch_add(n); }
  void Landed(std::size_t n) { travelling_.fetch_sub(n); }

  std::size_t unsent() const { return queued_.load() + travelling_.load(); }
  bool HasRoom() const { return unsent() <= kAnswerBudget; }

  // For a writer that may block: true once there is room (at once when
  // there is), false when its client took nothing for `patience`; a
  // cancelled writer (`cancelled`, then WakeWriters) returns true at once.
  bool AwaitRoom(const std::atomic<bool>& cancelled, std::chrono::milliseconds patience) {
    absl::MutexLock lock(&mu_);
    ++writers_;
    std::size_t before = unsent();
    absl::Time deadline = absl::Now() + absl::FromChrono(patience);
    bool room = true;
    while (!HasRoom() && !cancelled.load()) {
      if (unsent() < before) {
        before = unsent();
        deadline = absl::Now() + absl::FromChrono(patience);
      }
      if (room_.WaitWithDeadline(&mu_, deadline) && unsent() >= before && !HasRoom()) {
        room = false;
        break;
      }
    }
    --writers_;
    return room;
  }
  // For those that cannot block (a held stream's pump, a passed-through
  // call's next read): whether there is room; when there is none, the driver
  // wakes them (through its streams) once there is.
  bool Want() {
    if (HasRoom()) return true;
    wanted_.store(true);
    return HasRoom();
  }
  // The driver, after it wrote: true when someone asked for room that is
  // there now (the flag is cleared: the driver wakes its streams); writers
  // waiting are woken here.
  bool RoomCame() {
    if (!HasRoom()) return false;
    if (writers_.load() > 0) WakeWriters();
    return wanted_.exchange(false);
  }
  void WakeWriters() {
    absl::MutexLock lock(&mu_);
    room_.SignalAll();
  }

  // The driver: tells the server's total what changed since the last report.
  void Report() {
    if (left_) return;
    const std::size_t now = unsent();
    if (now == reported_) return;
    server_.Add(static_cast<std::int64_t>(now) - static_cast<std::int64_t>(reported_));
    reported_ = now;
  }
  // The connection ended: what it held leaves the server's total.
  void Leave() {
    if (left_) return;
    left_ = true;
    server_.Add(-static_cast<std::int64_t>(reported_));
    reported_ = 0;
  }
  // Whether the server holds more than `budget` for all its clients.
  bool ServerOver(std::size_t budget) const { return server_.bytes() > budget; }

 private:
  HeldAnswers& server_;
  std::atomic<std::size_t> queued_{0};
  std::atomic<std::size_t> travelling_{0};
  std::atomic<bool> wanted_{false};
  // The driver's.
  std::size_t reported_ = 0;
  bool left_ = false;

  absl::Mutex mu_;
  absl::CondVar room_;
  // Writers in AwaitRoom (written under mu_, read by the driver without it).
  std::atomic<int> writers_{0};
};

}  // namespace http::internal
