#include "lib/base/exit.h"

#include <execinfo.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <glog/logging.h>

#include "lib/base/result.h"

namespace base {

namespace {

void WriteBacktrace() {
  void* frames[128];
  int n = backtrace(frames, 128);
  static const char kHeader[] = "goroutine 1 [running]:\n";
  (void)!write(STDERR_FILENO, kHeader, sizeof(kHeader) - 1);
  backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

void LogAndFlush(google::LogSeverity severity, std::string_view message) {
  if (google::IsGoogleLoggingInitialized()) {
    // LOG(FATAL) would abort with its own status, so fatal lines are written
    // at ERROR severity, which also reaches standard error by default.
    google::LogMessage("", 0, severity).stream() << message;
    google::FlushLogFiles(google::GLOG_INFO);
  } else {
    std::cerr << message << std::endl;
  }
}

}  // namespace

void FatalMessage(std::string_view message) {
  LogAndFlush(google::GLOG_ERROR, message);
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(1);
}

void BrokenInvariantMessage(std::string_view message) {
  LogAndFlush(google::GLOG_ERROR, message);
  std::fflush(stdout);
  WriteBacktrace();
  std::fflush(stderr);
  _exit(2);
}

void BrokenInvariantResult() { BrokenInvariantMessage("base::Result: value of an error result, or error of a value"); }

}  // namespace base
