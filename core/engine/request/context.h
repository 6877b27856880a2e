#pragma once

// The request context: what the code running for one request reads besides
// its arguments. It is passed by const reference down every call of an
// execution and never changes; a derived context (With…) shadows the entries
// it sets. Copying one is a reference-count increment.
//
// Each kind of request-scoped state has one entry here. Entries are added as
// the packages that own them are built; an entry is read back with its own
// accessor and is absent (null) in a context that does not carry it.

#include <memory>

#include "core/engine/stats/stats.h"

namespace tessaro::request {

class Context {
 public:
  // A context without entries (used at start-up, in tests and by compile-time
  // code that has no request).
  Context() = default;

  // The request's timers; null when the context carries none.
  stats::ExecutionStats* Stats() const { return entries_ ? entries_->stats.get() : nullptr; }
  [[nodiscard]] Context WithStats(std::shared_ptr<stats::ExecutionStats> stats) const {
    return Derive([&](Entries& e) { e.stats = std::move(stats); });
  }

 private:
  struct Entries {
    std::shared_ptr<stats::ExecutionStats> stats;
  };

  template <class F>
  Context Derive(F&& set) const {
    auto e = entries_ ? std::make_shared<Entries>(*entries_) : std::make_shared<Entries>();
    set(*e);
    Context out;
    out.entries_ = std::move(e);
    return out;
  }

  std::shared_ptr<const Entries> entries_;
};

}  // namespace tessaro::request
