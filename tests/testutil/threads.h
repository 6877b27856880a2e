#pragma once

// Waiting and joining for tests that run threads of their own: a test fails
// instead of hanging, and leaves no joinable thread behind when an ASSERT
// ends it early.

#include <chrono>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace testutil {

// The bound of every wait in a test: long enough for a loaded machine, short
// enough that a hang shows as a failure.
inline constexpr std::chrono::seconds kWaitLimit{60};

// Polls `done` every millisecond until it holds or `limit` has passed; true
// when it held.
template <typename Done>
bool WaitUntil(Done done, std::chrono::milliseconds limit = kWaitLimit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Threads that are joined when the holder goes out of scope, after `stop`
// (when given) has told them to end.
class JoinedThreads {
 public:
  explicit JoinedThreads(std::function<void()> stop = nullptr) : stop_(std::move(stop)) {}
  JoinedThreads(const JoinedThreads&) = delete;
  JoinedThreads& operator=(const JoinedThreads&) = delete;
  ~JoinedThreads() { Join(); }

  template <typename F>
  void Start(F&& f) {
    threads_.emplace_back(std::forward<F>(f));
  }

  // Stops and joins every thread started so far.
  void Join() {
    if (stop_) stop_();
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::function<void()> stop_;
  std::vector<std::thread> threads_;
};

}  // namespace testutil
