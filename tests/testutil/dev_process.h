#pragma once

// Whole programs for end-to-end tests: a program in the background whose
// standard error a test waits on, the `tessaro dev` server among them, and
// the project folders they run on.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testutil {

// A program run in the background for end-to-end tests: its standard error
// collected for the test to wait on, standard output dropped, and the
// program killed when the object goes.
//
//   testutil::Process gen({TESSARO_BIN, "-logtostderr", "generate", "-watch"});
//   ASSERT_TRUE(gen.WaitForLog("Generated all sources", 1, std::chrono::seconds(60))) << gen.Log();
class Process {
 public:
  // Runs `argv` (argv[0] is the program path) in `dir` (when not empty) with
  // the extra environment `env`.
  explicit Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                   const std::string& dir = "");
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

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

 protected:
  // Waits until `done` holds of standard error so far, or it ends, or
  // `timeout` passes; standard error as it is then.
  std::string WaitForErr(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds timeout) const;

 private:
  void ReadLoop(int fd);

  pid_t pid_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::string err_;
  bool eof_ = false;
  int status_ = -1;
};

// A real `tessaro dev` process: started on -listen 127.0.0.1:0 with
// -alsologtostderr, its port read from the listening line.
//
//   testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project});
//   ASSERT_TRUE(dev.Started()) << dev.Log();
//   ... http://127.0.0.1:<dev.port()> ...
//   EXPECT_TRUE(dev.WaitForLog("Finished reloading", 2));
class DevProcess : public Process {
 public:
  // Runs `binary [global_flags...] dev -listen 127.0.0.1:0 [dev_flags...]`
  // (-alsologtostderr is added to the global flags) in `dir` (when not
  // empty) and waits up to `timeout` for the listening line.
  DevProcess(const std::string& binary, const std::vector<std::string>& dev_flags,
             const std::vector<std::string>& global_flags = {},
             const std::map<std::string, std::string>& env = {}, const std::string& dir = "",
             std::chrono::milliseconds timeout = std::chrono::seconds(20));

  // Whether the listening line came.
  bool Started() const { return !port_.empty(); }
  const std::string& port() const { return port_; }
  std::string BaseURL() const { return "http://127.0.0.1:" + port_; }

 private:
  std::string port_;
};

// Copies a folder tree (files and folders only) to a new temporary folder and
// returns its path; "" on failure. The caller removes it.
std::string CopyToTempDir(const std::string& from);

// Every entry below `root` by its relative path: a file's contents, a link as
// "-> target" (not followed), a folder as its path ending in "/" with no
// text. Two snapshots are equal when nothing below `root` changed. A tree a
// running process writes is walked again while an entry vanishes under the
// walk (for a few seconds at most), so the snapshot is of a settled tree.
std::map<std::string, std::string> Snapshot(const std::string& root);

}  // namespace testutil
