#pragma once

// Whether the request's caller still waits for it. The data plane puts the
// caller's deadline and cancellation in the request context; work that waits
// (database statements) looks at them and stops once the caller has gone.
// Work without a caller (a migration) says what it is instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/engineapi/request/context.h"
#include "lib/base/caller.h"
#include "lib/base/error.h"

namespace tessaro::request {

// Past `deadline`, or once `cancelled` says so (the caller cancelled the call
// or closed its connection), the work done for the request may stop.
// `cancelled` is cheap enough to call a few times a second while waiting.
struct Cancellation {
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();
  std::function<bool()> cancelled;

  // Why the work should stop now: "context deadline exceeded" (code 4)
  // past the deadline, "context canceled" (code 1) once `cancelled` said so
  // before it (base::StopOf decides); no error while the caller still
  // waits. Work that runs without waiting (the in-memory engine) asks at
  // each row: the deadline is looked at every time, `cancelled` (which may
  // look at a socket) at most once per kLookInterval, and once it said yes
  // it is not asked again. Any thread.
  base::Error Stopped() const;
  static constexpr std::chrono::milliseconds kLookInterval{20};

 private:
  base::ThrottledLook gone_{kLookInterval};
};

// Cancellation::Stopped of the context's cancellation; no error without one.
base::Error Stopped(const Context& ctx);

// Its errors, for base::Is.
const base::Error& ErrCanceled();
const base::Error& ErrDeadlineExceeded();

// Marks work that changes the database's schema (a migration) outside any
// request. Its statements may run longer than a request's (an index over a
// big table takes its time), while their waits for locks stay bounded.
struct SchemaChange {};

namespace internal {
inline const ContextKey<Cancellation>& CancellationKey() {
  static constexpr ContextKey<Cancellation> key;
  return key;
}
inline const ContextKey<SchemaChange>& SchemaChangeKey() {
  static constexpr ContextKey<SchemaChange> key;
  return key;
}
}  // namespace internal

// The caller's deadline and cancellation; null when the context carries none
// (the work runs to its end).
inline const Cancellation* CancellationOf(const Context& ctx) { return ctx.Get(internal::CancellationKey()); }

// A copy of `ctx` that carries `cancel`.
[[nodiscard]] inline Context WithCancellation(const Context& ctx, std::shared_ptr<const Cancellation> cancel) {
  return ctx.With(internal::CancellationKey(), std::const_pointer_cast<Cancellation>(std::move(cancel)));
}

// A copy of `ctx` whose statements change the database's schema.
[[nodiscard]] inline Context ForSchemaChange(const Context& ctx) {
  return ctx.With(internal::SchemaChangeKey(), std::make_shared<SchemaChange>());
}
inline bool IsSchemaChange(const Context& ctx) { return ctx.Get(internal::SchemaChangeKey()) != nullptr; }

// Cancellation::Stopped asked once in kEvery calls, for loops over the items
// of one request (a list literal's), whose single turn costs less than a
// look at the clock. No error without a cancellation or between looks.
class StopEvery {
 public:
  explicit StopEvery(const Cancellation* cancel) : cancel_(cancel) {}
  explicit StopEvery(const Context& ctx) : StopEvery(CancellationOf(ctx)) {}
  base::Error Stopped() {
    if (cancel_ == nullptr || ++since_look_ < kEvery) return base::Error();
    since_look_ = 0;
    return cancel_->Stopped();
  }
  static constexpr int kEvery = 4096;

 private:
  const Cancellation* cancel_;
  int since_look_ = 0;
};

}  // namespace tessaro::request
