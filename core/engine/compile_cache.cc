#include "core/engine/compile_cache.h"

namespace tessaro::engine {

const CompiledRequest& CompileCache::Slot::Fill(const std::function<CompiledRequest()>& compile) {
  bool close = false;
  std::call_once(once_, [&] {
    entry_ = compile();
    std::lock_guard<std::mutex> lock(mu_);
    filled_ = true;
    close = evicted_;
  });
  // Evicted while it compiled.
  if (close) CloseExec();
  return entry_;
}

void CompileCache::Slot::Evict() {
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (evicted_) return;
    evicted_ = true;
    close = filled_;
  }
  if (close) CloseExec();
}

void CompileCache::Slot::CloseExec() {
  // A failure to close is of no consequence to anybody here.
  if (entry_.exec != nullptr) (void)entry_.exec->Close();
}

std::pair<CompileCache::SlotPtr, std::vector<CompileCache::SlotPtr>> CompileCache::Get(const Key& k) {
  std::lock_guard<std::mutex> lock(mu_);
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
  std::lock_guard<std::mutex> lock(mu_);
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
