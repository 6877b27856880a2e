#pragma once

// The process-wide logging flags and their hand-over to glog.
//
// The flags stand before the command name: log_dir, log_link, logbuflevel, v,
// vmodule, log_backtrace_at, logtostderr, alsologtostderr, stderrthreshold.
// By default lines go to log files in the temporary folder and ERROR and above
// also to standard error.

#include "lib/base/flag.h"

namespace base {

struct LoggingFlags {
  std::string log_dir;
  std::string log_link;
  int logbuflevel = 0;
  int v = 0;
  std::string vmodule;
  std::string log_backtrace_at;
  bool logtostderr = false;
  bool alsologtostderr = false;
  int stderrthreshold = 2;
};

// Declares the logging flags on `fs`, bound to `flags`.
void DeclareLoggingFlags(FlagSet& fs, LoggingFlags* flags);
// Applies `flags` to glog and starts it; `argv0` names the log files.
void InitLogging(const char* argv0, const LoggingFlags& flags);

}  // namespace base
