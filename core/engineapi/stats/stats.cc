/*
 * Times named steps by wall clock, from Start until its returned function is called.
 */
#include "core/engineapi/stats/stats.h"

#include <glog/logging.h>

#include "absl/time/clock.h"

namespace tessaro::stats {

StopFn Start(ExecutionStats* stats, std::string_view name) {
  if (stats == nullptr) {
    VLOG(1) << "Failed to track execution stats because the context does not have execution stats.";
    return [] {};
  }
  std::string key(name);
  (*stats)[key] = ExecutionStat{absl::ZeroDuration()};
  absl::Time started = absl::Now();
  // Captures `stats` as a raw pointer, so the map must outlive this function.
  return [stats, key = std::move(key), started] { (*stats)[key].Duration = absl::Now() - started; };
}

}  // namespace tessaro::stats
