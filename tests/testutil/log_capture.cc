/*
 * Keeps glog messages in memory for tests. The object registers itself as a sink for its lifetime,
 * and send and lines share one mutex, since logging may come from other threads.
 */
#include "tests/testutil/log_capture.h"

namespace testutil {

LogCapture::LogCapture() { google::AddLogSink(this); }

LogCapture::~LogCapture() { google::RemoveLogSink(this); }

void LogCapture::send(google::LogSeverity severity, const char*, const char*, int, const google::LogMessageTime&,
                      const char* message, size_t message_len) {
  std::lock_guard<std::mutex> lock(mu_);
  // The text is built from its length, as glog doesn't promise a terminating NUL.
  lines_.push_back({severity, std::string(message, message_len)});
}

std::vector<LogCapture::Line> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lines_;
}

std::vector<std::string> LogCapture::messages(google::LogSeverity severity) const {
  std::vector<std::string> out;
  for (const Line& l : lines()) {
    if (l.severity == severity) out.push_back(l.message);
  }
  return out;
}

}  // namespace testutil
