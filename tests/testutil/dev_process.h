#pragma once

// A real `tessaro dev` process for end-to-end tests: started on
// -listen 127.0.0.1:0 with -alsologtostderr, its port read from the
// listening line, its standard error collected for the test to wait on, and
// killed when the object goes.
//
//   testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project});
//   ASSERT_TRUE(dev.Started()) << dev.Log();
//   ... http://127.0.0.1:<dev.port()> ...
//   EXPECT_TRUE(dev.WaitForLog("Finished reloading", 2));

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

class DevProcess {
 public:
  // Runs `binary [global_flags...] dev -listen 127.0.0.1:0 [dev_flags...]`
  // (-alsologtostderr is added to the global flags) in `dir` (when not
  // empty) and waits up to `timeout` for the listening line.
  DevProcess(const std::string& binary, const std::vector<std::string>& dev_flags,
             const std::vector<std::string>& global_flags = {},
             const std::map<std::string, std::string>& env = {}, const std::string& dir = "",
             std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~DevProcess();
  DevProcess(const DevProcess&) = delete;
  DevProcess& operator=(const DevProcess&) = delete;

  // Whether the listening line came.
  bool Started() const { return !port_.empty(); }
  const std::string& port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + port_; }

  // Standard error so far.
  std::string Log() const;
  // Waits until standard error holds `text` at least `count` times (counted
  // from its start); false on time-out or when the process ended first.
  bool WaitForLog(const std::string& text, int count = 1,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // How often `text` occurs in standard error so far.
  int CountLog(const std::string& text) const;
  // Waits for the process to end by itself; its exit status (128+signal
  // when killed), or -1 on time-out.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Whether the process still runs (it has not ended by itself).
  bool Running();

  // The process's CPU time so far (user and system), its resident memory and
  // its thread count, from /proc; -1 when unreadable.
  double CpuSeconds() const;
  long RssKiB() const;
  int Threads() const;

 private:
  void ReadLoop(int fd);

  pid_t pid_ = -1;
  std::string port_;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string err_;
  bool eof_ = false;
  int status_ = -1;
};

// Copies a folder tree (files and folders only) to a new temporary folder and
// returns its path; "" on failure. The caller removes it.
std::string CopyToTempDir(const std::string& from);

// Every entry below `root` by its relative path: a file's contents, a link as
// "-> target" (not followed), a folder as its path ending in "/" with no
// text. Two snapshots are equal when nothing below `root` changed.
std::map<std::string, std::string> Snapshot(const std::string& root);

}  // namespace testutil
