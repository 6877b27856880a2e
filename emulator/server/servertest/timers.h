#pragma once

// Test clock for the trackers: time moves only when the test says, and due
// deadlines fire on the test's thread.

#include <algorithm>
#include <memory>
#include <vector>

#include "emulator/server/tracker.h"

namespace tessaro::servertest {

class ManualTimers final : public server::Timers {
 public:
  absl::Time Now() override { return now_; }
  void Schedule(absl::Time when, std::weak_ptr<server::TimerTarget> target) override {
    entries_.push_back({when, std::move(target)});
  }
  void Advance(absl::Duration d) {
    now_ += d;
    std::stable_sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.when < b.when; });
    std::vector<Entry> due, later;
    for (auto& e : entries_) (e.when <= now_ ? due : later).push_back(std::move(e));
    entries_ = std::move(later);
    for (auto& e : due) {
      if (auto t = e.target.lock()) t->OnTimer(now_);
    }
  }

 private:
  struct Entry {
    absl::Time when;
    std::weak_ptr<server::TimerTarget> target;
  };
  absl::Time now_ = absl::UnixEpoch();
  std::vector<Entry> entries_;
};

}  // namespace tessaro::servertest
