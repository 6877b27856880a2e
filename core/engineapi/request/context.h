#pragma once

// The request context: what the code running for one request reads besides
// its arguments. It is passed by const reference down every call of an
// execution and never changes; a derived context (With…) shadows the entries
// it sets. Copying one is a reference-count increment, deriving one is one
// small allocation.
//
// Each package that keeps request-scoped state owns a ContextKey of its own,
// private to it, so that no other package can read or shadow its entries by
// accident. An entry is read back with the same key and is absent (null) in a
// context that does not carry it. Entries hold their state by reference: the
// context itself is immutable, the state an entry points to may be the
// request's own mutable state (it belongs to the one thread running the
// request unless its package says otherwise).

#include <memory>

#include "core/engineapi/stats/stats.h"

namespace tessaro::request {

// The key of one kind of entry holding a T. Its identity is its address, so a
// key is a namespace-scope object that is never copied:
//   namespace { constexpr request::ContextKey<State> kStateKey; }
template <class T>
class ContextKey {
 public:
  constexpr ContextKey() = default;
  ContextKey(const ContextKey&) = delete;
  ContextKey& operator=(const ContextKey&) = delete;

 private:
  char unused_ = 0;  // keeps distinct keys at distinct addresses
};

class Context {
 public:
  // A context without entries (used at start-up, in tests and by compile-time
  // code that has no request).
  Context() = default;

  // A context that carries `value` under `key`, shadowing an outer entry of
  // the same key.
  template <class T>
  [[nodiscard]] Context With(const ContextKey<T>& key, std::shared_ptr<T> value) const {
    Context out;
    out.top_ = std::make_shared<const Entry>(Entry{&key, std::move(value), top_});
    return out;
  }

  // The innermost entry of `key`; null when the context carries none.
  template <class T>
  T* Get(const ContextKey<T>& key) const {
    return GetShared(key).get();
  }
  template <class T>
  std::shared_ptr<T> GetShared(const ContextKey<T>& key) const {
    for (const Entry* e = top_.get(); e != nullptr; e = e->outer.get()) {
      if (e->key == &key) return std::static_pointer_cast<T>(std::const_pointer_cast<void>(e->value));
    }
    return nullptr;
  }

  // The request's timers; null when the context carries none.
  stats::ExecutionStats* Stats() const { return Get(StatsKey()); }
  [[nodiscard]] Context WithStats(std::shared_ptr<stats::ExecutionStats> stats) const {
    return With(StatsKey(), std::move(stats));
  }

 private:
  struct Entry {
    const void* key;
    std::shared_ptr<const void> value;
    std::shared_ptr<const Entry> outer;
  };

  static const ContextKey<stats::ExecutionStats>& StatsKey() {
    static constexpr ContextKey<stats::ExecutionStats> key;
    return key;
  }

  std::shared_ptr<const Entry> top_;
};

}  // namespace tessaro::request
