#pragma once

// Captures what glog writes, for tests of log lines.

#include <glog/logging.h>

#include <mutex>
#include <string>
#include <vector>

namespace testutil {

// Collects the messages logged while it lives (from any thread).
class LogCapture : public google::LogSink {
 public:
  struct Line {
    google::LogSeverity severity;
    std::string message;
  };

  LogCapture();
  ~LogCapture() override;
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void send(google::LogSeverity severity, const char* full_filename, const char* base_filename, int line,
            const google::LogMessageTime& time, const char* message, size_t message_len) override;

  std::vector<Line> lines() const;
  // The messages of one severity, in order.
  std::vector<std::string> messages(google::LogSeverity severity) const;

 private:
  mutable std::mutex mu_;
  std::vector<Line> lines_;
};

// Sets the verbosity (-v) for its scope.
class ScopedVerbosity {
 public:
  explicit ScopedVerbosity(int v) : saved_(FLAGS_v) { FLAGS_v = v; }
  ~ScopedVerbosity() { FLAGS_v = saved_; }

 private:
  int saved_;
};

}  // namespace testutil
