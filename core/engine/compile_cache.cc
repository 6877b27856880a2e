#include "core/engine/compile_cache.h"

namespace tessaro::engine {

CompiledRequest CompileCache::Slot::Fill(const std::function<CompiledRequest()>& compile) {
  {
    absl::MutexLock lock(&mu_);
    mu_.Await(absl::Condition(
        +[](State* state) { return *state != State::kCompiling; }, &state_));
    if (state_ == State::kFilled) return entry_;
    state_ = State::kCompiling;
  }
  CompiledRequest got;
  try {
    got = compile();
  } catch (...) {
    absl::MutexLock lock(&mu_);
    state_ = State::kEmpty;
    throw;
  }
  bool close = false;
  {
    absl::MutexLock lock(&mu_);
    if (got.stopped) {
      state_ = State::kEmpty;
      return got;
    }
    entry_ = got;
    state_ = State::kFilled;
    close = evicted_;
  }
  // Evicted while it compiled.
  if (close) CloseExec();
  return got;
}

void CompileCache::Slot::Evict() {
  bool close = false;
  {
    absl::MutexLock lock(&mu_);
    if (evicted_) return;
    evicted_ = true;
    close = state_ == State::kFilled;
  }
  if (close) CloseExec();
}

void CompileCache::Slot::CloseExec() {
  // A failure to close is of no consequence to anybody here.
  if (entry_.exec != nullptr) (void)entry_.exec->Close();
}

std::pair<CompileCache::SlotPtr, std::vector<CompileCache::SlotPtr>> CompileCache::Get(const Key& k) {
  absl::MutexLock lock(&mu_);
  std::vector<SlotPtr> evicted;
  if (auto it = index_.find(k); it != index_.end()) {
    order_.splice(order_.begin(), order_, it->second);
    return {it->second->second, std::move(evicted)};
  }
  order_.emplace_front(k, std::make_shared<Slot>());
  index_.emplace(k, order_.begin());
  while (order_.size() > capacity_) {
    evicted.push_back(order_.back().second);
    index_.erase(order_.back().first);
    order_.pop_back();
  }
  return {order_.front().second, std::move(evicted)};
}

std::vector<CompileCache::SlotPtr> CompileCache::Purge() {
  absl::MutexLock lock(&mu_);
  std::vector<SlotPtr> out;
  for (auto& [k, s] : order_) out.push_back(std::move(s));
  order_.clear();
  index_.clear();
  return out;
}

void CompileCache::EvictAll(const std::vector<SlotPtr>& slots) {
  for (const auto& s : slots) s->Evict();
}

}  // namespace tessaro::engine
