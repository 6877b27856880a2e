#pragma once

// Keeping a long-running command in step with the project on disk.
//
// DirWatch watches a folder tree with inotify (one registration per folder)
// and calls its callback
//   - 100 ms after the last change to a ".gql" or ".yaml" file (a burst of
//     changes gives one call), on the debouncer's timer thread;
//   - every 10 seconds regardless, on the loop's thread;
// and registers the tree's folders again every 120 seconds, which picks up
// folders created since. Folders named "tessaro", "tessaro-generated",
// "node_modules", "exportedData" or beginning with "." are not watched at any
// depth below the root; the root itself is always watched, so "." works.
// Links to folders are never followed, so nothing outside the project is
// watched. The callback can run on both threads at once: callers that need
// more than that add their own lock (ConfigDir does).
//
// Nothing ends the loop but Stop; failures are logged at error level and the
// loop goes on (without inotify it still calls back on the 10-second tick).

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <glog/logging.h>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "lib/base/error.h"
#include "lib/base/format.h"
#include "lib/base/result.h"

namespace tessaro::watch {

struct Timing {
  std::chrono::milliseconds debounce{100};
  std::chrono::milliseconds reload{10'000};
  std::chrono::milliseconds reregister{120'000};
};

// The walk's signal to leave out a folder and everything below it.
const base::Error& ErrSkipDir();

// The folder filter of the watchers' walks, called for every entry below the
// root: the walk's error when there is one, an error for a missing entry,
// ErrSkipDir() for a folder to skip, and nothing otherwise (files are never
// skipped).
base::Error SkipFolders(const std::filesystem::directory_entry* entry, const base::Error& walk_error);
// Whether a folder of that name is left out.
bool IsSkippedFolder(std::string_view name);

// Runs the callback once `delay` has passed without another Call, on a timer
// thread of its own. Destruction drops a pending call and waits for a running
// one.
class Debouncer {
 public:
  explicit Debouncer(std::chrono::milliseconds delay);
  ~Debouncer();
  Debouncer(const Debouncer&) = delete;
  Debouncer& operator=(const Debouncer&) = delete;

  // Replaces any call still pending.
  void Call(std::function<void()> fn);

 private:
  void Loop();

  const std::chrono::milliseconds delay_;
  absl::Mutex mu_;
  absl::CondVar cv_;
  std::function<void()> pending_ ABSL_GUARDED_BY(mu_);
  std::chrono::steady_clock::time_point due_ ABSL_GUARDED_BY(mu_);
  bool stop_ ABSL_GUARDED_BY(mu_) = false;
  std::thread thread_;
};

class DirWatch {
 public:
  DirWatch(std::string folder, std::function<void()> callback, Timing timing = {});
  ~DirWatch();
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // The loop, on the caller's thread, until Stop. Returns only after the
  // debouncer has stopped, so no callback runs once it has returned.
  void Run();
  // Makes Run return soon: within one callback run on either thread. Safe
  // from any thread, also before Run.
  void Stop();

 private:
  void WatchAllDir();
  base::Error Register(const std::string& path);
  void ReadEvents(Debouncer& debouncer);

  const std::string folder_;
  const std::function<void()> callback_;
  const Timing timing_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  std::map<int, std::string> watched_;  // watch descriptor -> folder; loop thread only
};

// Watches `folder` until the process ends.
[[noreturn]] void Dir(std::string_view folder, std::function<void()> callback);

template <class Config>
using LoadConfigFunc = std::function<base::Result<Config>(std::string_view folder)>;

// Whether an unchanged configuration is handed over again all the same (the
// dev command's retry after a failed migration); empty: never.
template <class Config>
using AgainFunc = std::function<bool(const Config&)>;

// The DirWatch callback of ConfigDir: loads the configuration and hands it to
// `callback` only when it differs (operator==, all the way down) from the one
// handed over last, or when `again` says so; a configuration that fails to
// load is logged and keeps the last one. Comparison, store and callback run
// under one lock.
template <class Config>
std::function<void()> ConfigDirCallback(LoadConfigFunc<Config> load, std::string folder,
                                        std::function<void(const Config&)> callback, AgainFunc<Config> again = {}) {
  struct State {
    absl::Mutex mu;
    std::optional<Config> last ABSL_GUARDED_BY(mu);
  };
  auto state = std::make_shared<State>();
  return [state, load = std::move(load), folder = std::move(folder), callback = std::move(callback),
          again = std::move(again)] {
    base::Result<Config> cfg = load(folder);
    if (!cfg.ok()) {
      LOG(ERROR) << base::Sprintf("Failed to load config from %q: %v", folder, cfg.error());
      return;
    }
    absl::MutexLock lock(&state->mu);
    if (state->last.has_value() && *state->last == *cfg && !(again && again(*cfg))) return;
    state->last = std::move(*cfg);
    callback(*state->last);
  };
}

// Watches the project folder until the process ends, calling back with each
// changed configuration (and, while `again` says so, with unchanged ones).
template <class Config>
[[noreturn]] void ConfigDir(LoadConfigFunc<Config> load, std::string folder,
                            std::function<void(const Config&)> callback, AgainFunc<Config> again = {}) {
  auto cb = ConfigDirCallback<Config>(std::move(load), folder, std::move(callback), std::move(again));
  Dir(folder, std::move(cb));
}

}  // namespace tessaro::watch
