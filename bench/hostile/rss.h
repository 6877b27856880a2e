#pragma once

// The resident memory of a server under a benchmark, read from /proc.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The server's resident memory now, in KiB.
long RssKiB(const std::string& pid) {
  std::ifstream status("/proc/" + pid + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// The server's resident memory sampled every 10 ms, in KiB, from its
// making until Stop.
class PeakRss {
 public:
  explicit PeakRss(const std::string& pid) : pid_(pid), before_(RssKiB(pid)), peak_(before_) {
    sample_ = std::thread([this] {
      while (!stop_.load()) {
        peak_ = std::max(peak_.load(), RssKiB(pid_));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
  }
  ~PeakRss() { Stop(); }
  void Stop() {
    if (!stop_.exchange(true)) sample_.join();
  }
  long before() const { return before_; }
  long peak() const { return peak_.load(); }

 private:
  const std::string pid_;
  const long before_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::thread sample_;
};

}  // namespace
