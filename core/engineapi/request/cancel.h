#pragma once

// Whether the request's caller still waits for it. The data plane puts the
// caller's deadline and cancellation in the request context; work that waits
// (database statements) looks at them and stops once the caller has gone.
// Work without a caller (a migration) says what it is instead.

#include <chrono>
#include <functional>
#include <memory>

#include "core/engineapi/request/context.h"

namespace tessaro::request {

// Past `deadline`, or once `cancelled` says so (the caller cancelled the call
// or closed its connection), the work done for the request may stop.
// `cancelled` is cheap enough to call a few times a second while waiting.
struct Cancellation {
  std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max();
  std::function<bool()> cancelled;
};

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

}  // namespace tessaro::request
