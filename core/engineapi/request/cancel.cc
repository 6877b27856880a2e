#include "core/engineapi/request/cancel.h"

#include "lib/base/stop.h"

namespace tessaro::request {

// The caller's stops are base's own (lib/base/stop.h), which the database
// layer gives too.
const base::Error& ErrCanceled() { return base::ErrCanceled(); }
const base::Error& ErrDeadlineExceeded() { return base::ErrDeadlineExceeded(); }

base::Error Cancellation::Stopped() const {
  const base::CallerStop stop = base::StopOf(
      [this] {
        return deadline != std::chrono::system_clock::time_point::max() && std::chrono::system_clock::now() >= deadline;
      },
      [this] { return cancelled && gone_(cancelled); });
  return base::StopError(stop);
}

base::Error Stopped(const Context& ctx) {
  const Cancellation* c = CancellationOf(ctx);
  return c == nullptr ? base::Error() : c->Stopped();
}

}  // namespace tessaro::request
