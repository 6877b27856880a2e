#pragma once

// The ad-hoc compile cache of the engine service: compiled requests by
// (query text, operation name), the least recently used out beyond its
// capacity.
//
//   auto [slot, evicted] = cache.Get({query, operation_name});
//   CompileCache::EvictAll(evicted);  // closes, outside the cache's lock
//   const CompiledRequest& c = slot->Fill([&] { return Compile(...); });
//
// A slot is in the cache before its compile runs, so concurrent misses of
// one key compile once (the others wait for the first). Slots that fall out
// are handed to the caller, who closes their executors with no lock of the
// cache held; a slot evicted while it compiles closes once the compile ends.
// A compile stopped for its caller (gone, or past its deadline) is that
// caller's answer alone: the slot stays empty and the next caller, or one
// that waited, compiles anew.

#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/engine/executor.h"
#include "core/engineapi/result/result.h"

namespace tessaro::engine {

// An ad-hoc request compiled: its executor (none when the compile found
// none), and the failure (none on success).
struct CompiledRequest {
  std::shared_ptr<Executor> exec;
  std::optional<result::Result> res;
  // The compile stopped because its caller left or passed its deadline
  // (`res` says which): never kept.
  bool stopped = false;
};

class CompileCache {
 public:
  struct Key {
    std::string query;
    std::string operation_name;
    friend auto operator<=>(const Key&, const Key&) = default;
  };

  class Slot {
   public:
    // The entry, compiled by the first caller; the others wait for it. A
    // stopped compile (or one that threw) leaves the slot empty, and one of
    // those waiting compiles in its place.
    CompiledRequest Fill(const std::function<CompiledRequest()>& compile);
    // Closes the executor, now or once it is compiled.
    void Evict();

   private:
    enum class State { kEmpty, kCompiling, kFilled };
    void CloseExec();

    absl::Mutex mu_;
    State state_ ABSL_GUARDED_BY(mu_) = State::kEmpty;
    bool evicted_ ABSL_GUARDED_BY(mu_) = false;
    // Written once under mu_, as state_ becomes kFilled; read-only after.
    CompiledRequest entry_;
  };
  using SlotPtr = std::shared_ptr<Slot>;

  explicit CompileCache(size_t capacity) : capacity_(capacity) {}

  // The slot of `k` (found or new), counted as used, and the slots that
  // fell out; the caller evicts those (EvictAll) outside any lock.
  std::pair<SlotPtr, std::vector<SlotPtr>> Get(const Key& k);
  // Every slot, now out of the cache.
  std::vector<SlotPtr> Purge();
  static void EvictAll(const std::vector<SlotPtr>& slots);

 private:
  const size_t capacity_;
  absl::Mutex mu_;
  // Most recently used first.
  std::list<std::pair<Key, SlotPtr>> order_ ABSL_GUARDED_BY(mu_);
  std::map<Key, std::list<std::pair<Key, SlotPtr>>::iterator> index_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tessaro::engine
