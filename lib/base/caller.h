#pragma once

// Whether the caller of some work still waits for it. A caller's state is two
// facts: its deadline, and whether it left (cancelled its call, closed its
// connection). Transports also mark a call whose deadline passed as ended
// (they end it then), so which of the two stopped the work is decided here,
// once, for every layer that notices a stop (a statement, a transaction, the
// pool, a compile, the in-memory run): past its deadline the caller is past
// its deadline, whatever else its transport says.
//
//   switch (base::StopOf([&] { return Now() >= deadline; }, [&] { return look(); })) { ... }

#include <atomic>
#include <chrono>
#include <cstdint>

namespace base {

enum class CallerStop {
  kNone,      // the caller still waits
  kDeadline,  // its deadline passed (DEADLINE_EXCEEDED)
  kGone,      // it left before its deadline (CANCELLED)
};

// `past_deadline()` is asked first, `gone()` (which may cost a system call)
// only before the deadline, and the deadline once more after `gone()` said
// yes: it may have passed meanwhile, and the transport may have marked the
// call ended for that very reason.
template <class PastDeadline, class Gone>
CallerStop StopOf(PastDeadline&& past_deadline, Gone&& gone) {
  if (past_deadline()) return CallerStop::kDeadline;
  if (!gone()) return CallerStop::kNone;
  return past_deadline() ? CallerStop::kDeadline : CallerStop::kGone;
}

// A look at whether a caller left that costs more than the work between two
// looks (a system call on its socket, a poll of a gRPC call's completion
// queue): made at most once per interval, by whichever thread finds it due,
// and remembered once it said yes. Any thread.
class ThrottledLook {
 public:
  // The first look is due `first_after` from now (zero: at once).
  explicit ThrottledLook(std::chrono::nanoseconds interval, std::chrono::nanoseconds first_after = {})
      : interval_(interval.count()), next_(Ticks() + first_after.count()) {}

  // Whether the caller left: `look()` when a look is due, else what the
  // last look said.
  template <class Look>
  bool operator()(Look&& look) const {
    if (seen_.load(std::memory_order_relaxed)) return true;
    const std::int64_t now = Ticks();
    std::int64_t next = next_.load(std::memory_order_relaxed);
    // One of the threads that find the look due takes it.
    if (now < next || !next_.compare_exchange_strong(next, now + interval_)) return false;
    if (!look()) return false;
    seen_.store(true, std::memory_order_relaxed);
    return true;
  }

 private:
  static std::int64_t Ticks() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  const std::int64_t interval_;
  mutable std::atomic<std::int64_t> next_;
  mutable std::atomic<bool> seen_{false};
};

}  // namespace base
