/*
 * Calls a callback whenever .gql or .yaml files below a folder change, and on a fixed period
 * besides. DirWatch::Run is the loop: it registers the folders with inotify, waits in poll for
 * events, the stop signal or the next tick, and registers again from time to time to pick up new
 * folders. Events go through the Debouncer, which runs the callback on its own thread once things
 * are quiet, while ticks call it directly from the loop. A callback can therefore run on two
 * threads at once and has to allow for that.
 */
#include "emulator/cli/watch/watch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "absl/time/time.h"
#include "lib/base/exit.h"

namespace tessaro::watch {
namespace fs = std::filesystem;
namespace {

using Clock = std::chrono::steady_clock;

// inotify registrations for what the loop reacts to: any change of an entry
// of the folder, and the folder itself going away.
constexpr uint32_t kEvents =
    IN_MOVED_TO | IN_MOVED_FROM | IN_CREATE | IN_ATTRIB | IN_MODIFY | IN_MOVE_SELF | IN_DELETE | IN_DELETE_SELF;

// The system's text of an errno value, worded as the standard library's
// error names ("no such file or directory").
std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // The cast matters because tolower is undefined for negative char values.
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

bool Counts(std::string_view path) {
  // Without a slash rfind gives npos, and adding 1 wraps to 0, so the whole path is taken as the
  // name. Only the last suffix counts: "a.yaml.bak" is ignored, "a.b.gql" is not.
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view ext = name.substr(dot);
  return ext == ".gql" || ext == ".yaml";
}

// Go's ticker: the next tick one period on, skipping ticks missed while the
// loop was busy.
Clock::time_point NextTick(Clock::time_point due, std::chrono::milliseconds period, Clock::time_point now) {
  // With a period of 10 s and a tick due at 10, now = 12 gives 20. At now = 35 the tick at 20 is
  // already past, so the next one is at 45 instead of several in a row.
  due += period;
  if (due <= now) due = now + period;
  return due;
}

}  // namespace

// A marker that walkers recognise with base::Is and answer by leaving the folder out; it is not a
// failure.
const base::Error& ErrSkipDir() {
  static const base::Error err = base::New("skip this directory");
  return err;
}

bool IsSkippedFolder(std::string_view name) {
  return name == "tessaro" || name == "tessaro-generated" || name == "node_modules" || name == "exportedData" ||
         name.starts_with(".");
}

base::Error SkipFolders(const fs::directory_entry* entry, const base::Error& walk_error) {
  // An error from the walk wins over the skip rules. An empty result means only that the entry is
  // not skipped; it may still be a file or a link, so callers check that before descending.
  if (walk_error) return walk_error;
  if (entry == nullptr) return base::New("missing directory entry");
  std::error_code ec;
  // The entry itself, not what a link points at: links are never entered.
  if (!entry->is_directory(ec) || entry->is_symlink(ec)) return {};
  if (IsSkippedFolder(entry->path().filename().string())) return ErrSkipDir();
  return {};
}

// ---- Debouncer ---------------------------------------------------------------

Debouncer::Debouncer(std::chrono::milliseconds delay) : delay_(delay), thread_([this] { Loop(); }) {}

// A call still waiting is dropped, while one already running is finished first, because join waits
// for it. The lock is released before the join since Loop needs it to see stop_. The callback must
// not destroy its own Debouncer, as the thread would join itself.
Debouncer::~Debouncer() {
  {
    absl::MutexLock lock(&mu_);
    stop_ = true;
    pending_ = nullptr;
  }
  cv_.SignalAll();
  thread_.join();
}

void Debouncer::Call(std::function<void()> fn) {
  {
    absl::MutexLock lock(&mu_);
    // Each call replaces the waiting one and restarts the delay. With a delay of 100 ms, calls at
    // 0, 50 and 90 ms lead to one run at about 190 ms.
    pending_ = std::move(fn);
    due_ = Clock::now() + delay_;
  }
  cv_.SignalAll();
}

void Debouncer::Loop() {
  mu_.Lock();
  while (!stop_) {
    if (!pending_) {
      cv_.Wait(&mu_);
      continue;
    }
    // After each wake-up all conditions are checked again, because a newer Call may have moved
    // due_ and condition variables can wake without a signal.
    if (Clock::time_point now = Clock::now(); now < due_) {
      cv_.WaitWithTimeout(&mu_, absl::FromChrono(due_ - now));
      continue;
    }
    std::function<void()> fn = std::move(pending_);
    // A moved-from std::function is in an unspecified state, so it is cleared explicitly;
    // otherwise the loop might take it for another waiting call.
    pending_ = nullptr;
    // Unlocked while the callback runs, so Call does not block behind it and a change arriving
    // meanwhile is queued for another run.
    mu_.Unlock();
    fn();
    mu_.Lock();
  }
  mu_.Unlock();
}

// ---- DirWatch -----------------------------------------------------------------

DirWatch::DirWatch(std::string folder, std::function<void()> callback, Timing timing)
    : folder_(std::move(folder)), callback_(std::move(callback)), timing_(timing) {
  stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

DirWatch::~DirWatch() {
  if (stop_fd_ >= 0) close(stop_fd_);
  if (inotify_fd_ >= 0) close(inotify_fd_);
}

void DirWatch::Stop() {
  // Run polls this descriptor but does not read it, so the signal stays set: a Stop that comes
  // before Run still ends the loop at its first poll.
  uint64_t one = 1;
  if (stop_fd_ >= 0) (void)!write(stop_fd_, &one, sizeof one);
}

base::Error DirWatch::Register(const std::string& path) {
  // The root may be given as a link; below it, links are not walked into, and
  // IN_DONT_FOLLOW makes sure a folder replaced by a link meanwhile is not
  // followed either.
  uint32_t mask = kEvents | IN_ONLYDIR | (path == folder_ ? 0 : IN_DONT_FOLLOW);
  int wd = inotify_add_watch(inotify_fd_, path.c_str(), mask);
  if (wd < 0) {
    return base::Errorf("cannot add path %q to watcher: %w", path, base::New(ErrnoText(errno)));
  }
  // inotify returns the same descriptor for a folder that is already watched, so registering again
  // just refreshes its path here.
  watched_[wd] = path;
  return {};
}

void DirWatch::WatchAllDir() {
  if (inotify_fd_ < 0) return;
  // Depth first, folders before their contents, entries in name order; the
  // skip rules apply below the root only.
  std::function<base::Error(const std::string&)> walk = [&](const std::string& dir) -> base::Error {
    if (base::Error err = Register(dir)) return err;
    std::error_code ec;
    std::vector<fs::directory_entry> entries;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
    if (ec) {
      fs::directory_entry self(dir, ec);
      base::Error err = SkipFolders(&self, base::Errorf("open %s: %s", dir, ErrnoText(ec.value())));
      if (err && !base::Is(err, ErrSkipDir())) return err;
      return {};
    }
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
    for (const fs::directory_entry& entry : entries) {
      base::Error err = SkipFolders(&entry, {});
      if (base::Is(err, ErrSkipDir())) continue;
      if (err) return err;
      std::error_code sec;
      // Files need no registration of their own, since a watched folder reports changes to its
      // entries.
      if (entry.is_symlink(sec) || !entry.is_directory(sec)) continue;
      if (base::Error werr = walk(entry.path().string())) return werr;
    }
    return {};
  };
  base::Error err;
  std::error_code ec;
  if (!fs::is_directory(folder_, ec)) {
    err = SkipFolders(nullptr, base::Errorf("lstat %s: %s", folder_, ErrnoText(ec ? ec.value() : ENOTDIR)));
  } else {
    err = walk(folder_);
  }
  // The walk stops at the first error, but folders registered up to then stay watched, and the
  // next round tries again.
  if (err) LOG(ERROR) << base::Sprintf("watchAllDir unable to walk dir %#q: %v", folder_, err);
}

void DirWatch::ReadEvents(Debouncer& debouncer) {
  // Aligned for the casts below; one read can deliver many records of different lengths.
  alignas(inotify_event) char buf[16 * 1024];
  while (true) {
    ssize_t n = read(inotify_fd_, buf, sizeof buf);
    if (n <= 0) {
      // The descriptor is non-blocking, so EAGAIN just means that the queue is drained. After
      // EINTR, poll reports whatever is left.
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        LOG(ERROR) << base::Sprintf("Received an error while watching config directory %#q: %v", folder_,
                                    ErrnoText(errno));
      }
      return;
    }
    for (char* p = buf; p < buf + n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(p);
      // `len` counts the name with its zero padding, so this lands on the next record. It is 0 for
      // events about the watched folder itself.
      p += sizeof(inotify_event) + ev->len;
      // An overflow record belongs to no folder, so it is handled before the lookup. Changes lost
      // this way are covered by the next periodic reload.
      if (ev->mask & IN_Q_OVERFLOW) {
        LOG(ERROR) << base::Sprintf("Received an error while watching config directory %#q: %v", folder_,
                                    "fsnotify: queue or buffer overflow");
        continue;
      }
      auto it = watched_.find(ev->wd);
      // Events may still be queued for a registration that has already been erased.
      if (it == watched_.end()) continue;
      std::string path = it->second;
      if (ev->len > 0) path += "/" + std::string(ev->name);
      // The kernel dropped the registration (folder removed or unmounted).
      if (ev->mask & IN_IGNORED) {
        watched_.erase(it);
        continue;
      }
      if (Counts(path)) debouncer.Call(callback_);
    }
  }
}

void DirWatch::Run() {
  if (inotify_fd_ < 0) {
    inotify_fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) {
      LOG(ERROR) << base::Sprintf("Unable to create watch files in dir %#q: %v\nIt still reloads every 10s though.",
                                  folder_, ErrnoText(errno));
    }
  }
  // Local to Run, so leaving the loop drops a waiting callback and joins its thread before Run
  // returns.
  Debouncer debouncer(timing_.debounce);
  WatchAllDir();
  Clock::time_point next_reload = Clock::now() + timing_.reload;
  Clock::time_point next_reregister = Clock::now() + timing_.reregister;
  while (true) {
    // poll ignores negative descriptors, so without inotify the loop goes on with the stop signal
    // and the ticks.
    pollfd fds[2] = {{stop_fd_, POLLIN, 0}, {inotify_fd_, POLLIN, 0}};
    Clock::time_point now = Clock::now();
    // Rounded up so that a remaining 0.4 ms becomes 1 and not 0, which would spin until the tick
    // is due. The clamp turns an overdue tick into 0, since a negative timeout would wait forever.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(std::min(next_reload, next_reregister) - now);
    int ready = poll(fds, 2, static_cast<int>(std::clamp<int64_t>(wait.count(), 0, 60'000)));
    if (ready < 0 && errno != EINTR) {
      LOG(ERROR) << base::Sprintf("Received an error while watching config directory %#q: %v", folder_,
                                  ErrnoText(errno));
    }
    if (ready > 0 && (fds[0].revents & POLLIN)) break;
    if (ready > 0 && (fds[1].revents & POLLIN)) ReadEvents(debouncer);
    now = Clock::now();
    // When both are due, registration goes first and the reload follows in the next round, whose
    // wait is then 0.
    if (now >= next_reregister) {
      WatchAllDir();
      next_reregister = NextTick(next_reregister, timing_.reregister, now);
    } else if (now >= next_reload) {
      callback_();
      // The clock is read again because the callback may have taken longer than a whole period.
      next_reload = NextTick(next_reload, timing_.reload, Clock::now());
    }
  }
}

void Dir(std::string_view folder, std::function<void()> callback) {
  DirWatch watch(std::string(folder), std::move(callback));
  watch.Run();
  // `watch` is local and nothing else can call Stop on it, so Run is not expected to return.
  base::BrokenInvariant("the watch loop of %s ended", folder);
}

}  // namespace tessaro::watch
