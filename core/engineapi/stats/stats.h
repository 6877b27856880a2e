#pragma once

// The named timers of one request.

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "absl/time/time.h"

namespace tessaro::stats {

// The time spent in one SQL statement.
inline constexpr std::string_view kPostgreSQL = "postgresql";

struct ExecutionStat {
  absl::Duration Duration;
};

// Timer name to its last measurement. One request writes it from one thread.
using ExecutionStats = std::map<std::string, ExecutionStat, std::less<>>;

// Stops one timer.
using StopFn = std::function<void()>;

// Starts the timer `name` of `stats`: the entry is set to zero now and to the
// time elapsed when the returned function is called (starting it again
// replaces the entry, so it holds the last measurement). Without stats
// (null) the returned function does nothing.
StopFn Start(ExecutionStats* stats, std::string_view name);

}  // namespace tessaro::stats
