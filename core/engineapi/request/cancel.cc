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
  const base::CallerStop stop = base::StopOf(
      [this] {
        return deadline != std::chrono::system_clock::time_point::max() && std::chrono::system_clock::now() >= deadline;
      },
      [this] { return cancelled && gone_(cancelled); });
  switch (stop) {
    case base::CallerStop::kNone: return base::Error();
    case base::CallerStop::kDeadline: return ErrDeadlineExceeded();
    case base::CallerStop::kGone: return ErrCanceled();
  }
  return base::Error();
}

base::Error Stopped(const Context& ctx) {
  const Cancellation* c = CancellationOf(ctx);
  return c == nullptr ? base::Error() : c->Stopped();
}

}  // namespace tessaro::request
