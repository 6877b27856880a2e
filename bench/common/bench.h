#pragma once

// What the benchmarks that compare with the reference tooling share: their
// command line and their way of timing.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace bench {

struct Options {
  double seconds = 2;     // how long each measurement runs at least
  bool reference = true;  // whether the reference tooling runs too
};

// Reads [--seconds N] [--no-reference]; anything else prints the usage and
// exits with status 2.
inline Options ParseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      o.seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--no-reference") == 0) {
      o.reference = false;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--no-reference]\n", argv[0]);
      std::exit(2);
    }
  }
  return o;
}

// The best time of one call of `fn`, in seconds: passes of `batch` calls are
// repeated (at least three, and for at least `min_seconds`), and the fastest
// pass counts.
inline double BestTime(const std::function<void()>& fn, double min_seconds, int batch = 1) {
  using Clock = std::chrono::steady_clock;
  double best = 1e30;
  double total = 0;
  for (int runs = 0; runs < 3 || total < min_seconds; ++runs) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) fn();
    double dt = std::chrono::duration<double>(Clock::now() - t0).count();
    best = std::min(best, dt / batch);
    total += dt;
  }
  return best;
}

}  // namespace bench
