#include "core/engineapi/request/cancel.h"

namespace tessaro::request {

// The texts the database layer gives the same stops.
const base::Error& ErrCanceled() {
  static const base::Error e = base::WithCode(1, base::New("context canceled"));
  return e;
}
const base::Error& ErrDeadlineExceeded() {
  static const base::Error e = base::WithCode(4, base::New("context deadline exceeded"));
  return e;
}

base::Error Cancellation::Stopped() const {
  if (seen_.load(std::memory_order_relaxed)) return ErrCanceled();
  auto past_deadline = [this] {
    return deadline != std::chrono::system_clock::time_point::max() && std::chrono::system_clock::now() >= deadline;
  };
  if (past_deadline()) return ErrDeadlineExceeded();
  if (!cancelled) return base::Error();
  const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t next = next_look_.load(std::memory_order_relaxed);
  if (now < next) return base::Error();
  // One of the threads that find the look due takes it.
  if (!next_look_.compare_exchange_strong(next, now + std::chrono::nanoseconds(kLookInterval).count())) {
    return base::Error();
  }
  if (!cancelled()) return base::Error();
  // Transports count a passed deadline as cancelled too.
  if (past_deadline()) return ErrDeadlineExceeded();
  seen_.store(true, std::memory_order_relaxed);
  return ErrCanceled();
}

base::Error Stopped(const Context& ctx) {
  const Cancellation* c = CancellationOf(ctx);
  return c == nullptr ? base::Error() : c->Stopped();
}

}  // namespace tessaro::request
