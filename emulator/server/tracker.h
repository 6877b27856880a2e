#pragma once

// The compile-error and issue trackers of one service state, which feed the
// control API's two streams.
//
// The error tracker keeps the last list each stage of a load reported
// (schema, connectors, change check) and gives every subscriber the
// diagnostics below its path: at once on subscribing, and again after each
// quiet period (kQuietPeriod without a report), so that the reports of one
// reload arrive as one snapshot. The issue tracker queues issues and, after a
// quiet period, hands everything pending to the current subscribers as one
// batch; with nobody subscribed, issues wait (at most kMaxPendingIssues, the
// oldest dropped) for the first subscriber.
//
//   auto sub = tracker->Subscribe(path);
//   sub->SetWake(wake);                         // called as lists arrive
//   ... while (auto list = sub->TryTake()) Send(*list);   // on each wake-up
//   sub->Close();
//
// Every subscriber has a mailbox of its own, so reporting never waits for a
// subscriber: a stream that does not read keeps only the latest snapshot
// (errors) or the issues delivered to it (at most kMaxPendingIssues), and a
// load or request that reports is never held up by a slow client. A closed
// mailbox is dropped at the next delivery.
//
// The trackers own no thread. Their quiet periods run on Timers, one thread
// for the whole process by default, which holds the trackers only weakly: a
// tracker ends with the service state that owns it, and service ids that
// requests make up leave nothing running behind.

#include <array>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "emulator/server/api/emulator/emulator_service.pb.h"
#include "lib/graphql/error.h"

namespace tessaro::server {

namespace apiemulator = ::halvorn::corvane::tessaro::emulator;

// How long a tracker waits after the last report (or subscription, for
// issues) before it delivers.
inline constexpr absl::Duration kQuietPeriod = absl::Milliseconds(100);
// The most issues kept for subscribers, pending or waiting in one mailbox.
inline constexpr size_t kMaxPendingIssues = 1000;

// Something woken by Timers.
class TimerTarget {
 public:
  virtual ~TimerTarget() = default;
  virtual void OnTimer(absl::Time now) = 0;
};

// A clock with deadlines.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual absl::Time Now() = 0;
  // Calls target->OnTimer(now) once `when` has come, unless the target is gone
  // by then. Never calls it from inside Schedule.
  virtual void Schedule(absl::Time when, std::weak_ptr<TimerTarget> target) = 0;

  // The real clock with one thread for the whole process.
  static Timers& Default();
};

// One subscriber's mailbox. The tracker puts lists in; the subscriber takes
// them out. Thread-safe.
template <class T>
class Mailbox {
 public:
  // Replaces whatever waits.
  void Replace(std::vector<T> items) {
    std::function<void()> wake;
    {
      absl::MutexLock lock(&mu_);
      slot_ = std::move(items);
      wake = wake_;
    }
    if (wake) wake();
  }
  // Adds to what waits, keeping the last `cap` items.
  void Append(const std::vector<T>& items, size_t cap) {
    std::function<void()> wake;
    {
      absl::MutexLock lock(&mu_);
      if (!slot_) slot_.emplace();
      slot_->insert(slot_->end(), items.begin(), items.end());
      if (slot_->size() > cap) slot_->erase(slot_->begin(), slot_->end() - static_cast<ptrdiff_t>(cap));
      wake = wake_;
    }
    if (wake) wake();
  }
  // `wake` is called (on the reporting thread) each time something is put
  // in: a subscriber that waits for events rather than on a thread.
  void SetWake(std::function<void()> wake) {
    absl::MutexLock lock(&mu_);
    wake_ = std::move(wake);
  }
  // Takes what waits, without waiting; nothing when nothing does or once
  // closed.
  std::optional<std::vector<T>> TryTake() { return Take(absl::InfinitePast()); }
  // Takes what waits, waiting for it until `deadline`; nothing on time-out or
  // once closed.
  std::optional<std::vector<T>> Take(absl::Time deadline) {
    absl::MutexLock lock(&mu_);
    auto ready = [this]() ABSL_SHARED_LOCKS_REQUIRED(mu_) { return closed_ || slot_.has_value(); };
    mu_.AwaitWithDeadline(absl::Condition(&ready), deadline);
    if (closed_ || !slot_) return std::nullopt;
    std::optional<std::vector<T>> out = std::move(slot_);
    slot_.reset();
    return out;
  }
  // The subscriber has gone; what waits is dropped and nothing more arrives.
  void Close() {
    absl::MutexLock lock(&mu_);
    closed_ = true;
    slot_.reset();
    wake_ = nullptr;
  }
  bool closed() const {
    absl::MutexLock lock(&mu_);
    return closed_;
  }

 private:
  mutable absl::Mutex mu_;
  std::optional<std::vector<T>> slot_ ABSL_GUARDED_BY(mu_);
  bool closed_ ABSL_GUARDED_BY(mu_) = false;
  std::function<void()> wake_ ABSL_GUARDED_BY(mu_);
};

using ErrorSubscription = Mailbox<graphql::GQLErrorPtr>;
using IssueSubscription = Mailbox<apiemulator::EmulatorIssue>;

// The stages of a load that report diagnostics, in the order snapshots list
// them.
enum class GQLErrSource { kSchemaErrs, kConnectorErrs, kEvolutionErrs };
// "schemaErrs", "connectorErrs", "evolutionErrs".
std::string_view Name(GQLErrSource source);

// Whether the diagnostic file `file` is below `path`: a plain prefix test, so
// every file matches the empty path.
bool MatchFilePath(std::string_view file, std::string_view path);

class ErrorTracker final : public TimerTarget, public std::enable_shared_from_this<ErrorTracker> {
 public:
  static std::shared_ptr<ErrorTracker> New(Timers& timers = Timers::Default());

  // Replaces the whole list of `source` (errors shared with the tracker are
  // not changed afterwards) and restarts the quiet period.
  void Report(GQLErrSource source, graphql::ErrorList errors);
  // A new subscriber for the diagnostics below `path`; its first snapshot
  // (possibly empty) waits in its mailbox at once.
  std::shared_ptr<ErrorSubscription> Subscribe(std::string path);
  // The diagnostics below `path`: the sources in order, each list in its
  // order. A diagnostic without a text "file" extension has the empty file
  // name, so only the empty path matches it.
  graphql::ErrorList Fetch(std::string_view path) const;

  void OnTimer(absl::Time now) override;

 private:
  struct Subscriber {
    std::string path;
    std::shared_ptr<ErrorSubscription> mailbox;
  };
  explicit ErrorTracker(Timers& timers) : timers_(timers) {}
  graphql::ErrorList FetchLocked(std::string_view path) const ABSL_SHARED_LOCKS_REQUIRED(mu_);

  Timers& timers_;
  mutable absl::Mutex mu_;
  std::array<graphql::ErrorList, 3> all_errors_ ABSL_GUARDED_BY(mu_);
  std::vector<Subscriber> subscribers_ ABSL_GUARDED_BY(mu_);
  absl::Time deadline_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
};

class IssueTracker final : public TimerTarget, public std::enable_shared_from_this<IssueTracker> {
 public:
  static std::shared_ptr<IssueTracker> New(Timers& timers = Timers::Default());

  // Queues `issue` and restarts the quiet period.
  void Report(apiemulator::EmulatorIssue issue);
  void Report(apiemulator::EmulatorIssue::Kind kind, apiemulator::EmulatorIssue::Severity severity,
              std::string message);
  // A new subscriber; restarts the quiet period, after which it receives the
  // issues still pending.
  std::shared_ptr<IssueSubscription> Subscribe();

  void OnTimer(absl::Time now) override;

 private:
  explicit IssueTracker(Timers& timers) : timers_(timers) {}
  // Moves the deadline one quiet period ahead; the caller schedules it once
  // the lock is released.
  absl::Time RestartLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  Timers& timers_;
  absl::Mutex mu_;
  std::deque<apiemulator::EmulatorIssue> pending_ ABSL_GUARDED_BY(mu_);
  std::vector<std::shared_ptr<IssueSubscription>> subscribers_ ABSL_GUARDED_BY(mu_);
  absl::Time deadline_ ABSL_GUARDED_BY(mu_) = absl::InfiniteFuture();
};

}  // namespace tessaro::server
