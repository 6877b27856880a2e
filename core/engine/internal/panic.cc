/*
 * Turns the exception being handled into an error result and a log entry. The constructor copies
 * the thrown text, so AsResult and Log no longer depend on the exception.
 */
#include "core/engine/internal/panic.h"

#include <execinfo.h>
#include <glog/logging.h>

#include <cstdlib>
#include <exception>

#include "lib/base/format.h"

namespace tessaro::engine::internal {

namespace {

constexpr char kBackendBug[] = "Encountered an unexpected backend bug. Please report it to Corvane support!";

// What was thrown, inside a catch block.
std::string ThrownValue() {
  // Rethrows the current exception to sort it by type; with none being handled, `throw;` would end
  // the process.
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string CallStack() {
  void* frames[64];
  // Taken when Log runs, after unwinding to the handler, so the frames show where the exception
  // was caught; at most 64 are kept.
  int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names != nullptr ? names[i] : "?";
    out += '\n';
  }
  // The names share one allocation, so a single free releases them; null is fine here.
  std::free(names);
  return out;
}

}  // namespace

CaughtPanic::CaughtPanic(std::string_view where) : where_(where), value_(ThrownValue()) {}

result::Result CaughtPanic::AsResult() const {
  return result::InternalError().WithDetails(base::Errorf("%s panicked: %v", where_, value_), kBackendBug);
}

void CaughtPanic::Log() const {
  LOG(ERROR) << base::Sprintf("%s panic is caught: %v\n\nStack trace:\n%s", where_, value_, CallStack());
}

}  // namespace tessaro::engine::internal
