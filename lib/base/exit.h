#pragma once

// Ending the process. Start-up and serving failures use Fatal (exit status 1);
// broken internal invariants use BrokenInvariant (a backtrace, exit status 2).
// glog's LOG(FATAL) aborts with another status, so it is never used directly.

#include <string>
#include <string_view>

#include "lib/base/format.h"

namespace base {

// Logs `message` at fatal severity and ends the process with status 1.
[[noreturn]] void FatalMessage(std::string_view message);
// Logs `message` with a backtrace of the calling thread and ends the process
// with status 2.
[[noreturn]] void BrokenInvariantMessage(std::string_view message);

template <class... Args>
[[noreturn]] void Fatal(std::string_view format, const Args&... args) {
  FatalMessage(Sprintf(format, args...));
}

template <class... Args>
[[noreturn]] void BrokenInvariant(std::string_view format, const Args&... args) {
  BrokenInvariantMessage(Sprintf(format, args...));
}

}  // namespace base
