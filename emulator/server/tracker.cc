/*
 * Collects diagnostics and issues and delivers them to subscribers' mailboxes once reports have
 * paused for a quiet period. A report stores its data and moves deadline_ under the tracker's
 * lock, then schedules a timer after releasing it. Earlier timers are not cancelled: each still
 * reaches OnTimer, which returns while deadline_ lies ahead, so only the timer of the last report
 * delivers. After that deadline_ is InfiniteFuture, which marks the tracker as idle until the next
 * report, or for issues the next subscription.
 */
#include "emulator/server/tracker.h"

#include <any>
#include <queue>
#include <thread>

namespace tessaro::server {

namespace {

// The real clock with one thread that wakes every target at its deadline.
class ThreadTimers final : public Timers {
 public:
  ThreadTimers() {
    // The detached thread uses this object without owning it, so the object must never be
    // destroyed. The members are initialised before this body runs, so Run() finds them ready.
    std::thread([this] { Run(); }).detach();
  }

  absl::Time Now() override { return absl::Now(); }

  void Schedule(absl::Time when, std::weak_ptr<TimerTarget> target) override {
    absl::MutexLock lock(&mu_);
    // No explicit notify is needed: absl::Mutex re-evaluates the condition Run() waits on when
    // this lock is released.
    queue_.push(Entry{when, next_++, std::move(target)});
  }

 private:
  struct Entry {
    absl::Time when;
    uint64_t seq;  // keeps entries of one deadline in scheduling order
    std::weak_ptr<TimerTarget> target;
    // With std::greater this puts the earliest deadline on top of the queue; of two entries with
    // one deadline, seq 3 comes out before seq 4.
    bool operator>(const Entry& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  void Run() {
    for (;;) {
      std::vector<std::weak_ptr<TimerTarget>> due;
      {
        absl::MutexLock lock(&mu_);
        auto first_changed = [this]() ABSL_SHARED_LOCKS_REQUIRED(mu_) {
          return !queue_.empty() && queue_.top().when <= absl::Now();
        };
        // Wakes for a new entry (it may be earlier) or the first deadline.
        absl::Time wake = queue_.empty() ? absl::InfiniteFuture() : queue_.top().when;
        size_t size = queue_.size();
        // Only this thread pops, so a changed size during the wait means that Schedule() pushed an
        // entry.
        auto woken = [&]() ABSL_SHARED_LOCKS_REQUIRED(mu_) { return queue_.size() != size || first_changed(); };
        mu_.AwaitWithDeadline(absl::Condition(&woken), wake);
        absl::Time now = absl::Now();
        while (!queue_.empty() && queue_.top().when <= now) {
          due.push_back(queue_.top().target);
          queue_.pop();
        }
      }
      absl::Time now = absl::Now();
      // Runs without mu_, so a target may take its own lock or call Schedule() from OnTimer. The
      // locked pointer keeps the target alive for the length of the call.
      for (auto& weak : due) {
        if (auto target = weak.lock()) target->OnTimer(now);
      }
    }
  }

  absl::Mutex mu_;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> queue_ ABSL_GUARDED_BY(mu_);
  uint64_t next_ ABSL_GUARDED_BY(mu_) = 0;
};

const std::string* FileOf(const graphql::GQLError& err) {
  if (!err.extensions) return nullptr;
  auto it = err.extensions->find("file");
  // The pointer form of any_cast gives null for a value that is not a std::string, where the
  // reference form would throw.
  return it == err.extensions->end() ? nullptr : std::any_cast<std::string>(&it->second);
}

}  // namespace

Timers& Timers::Default() {
  // Never destroyed: its thread runs until the process ends.
  static Timers* timers = new ThreadTimers();
  return *timers;
}

std::string_view Name(GQLErrSource source) {
  switch (source) {
    case GQLErrSource::kSchemaErrs:
      return "schemaErrs";
    case GQLErrSource::kConnectorErrs:
      return "connectorErrs";
    case GQLErrSource::kEvolutionErrs:
      return "evolutionErrs";
  }
  return "";
}

// The test is textual: "connector/a" also matches "connector/ab/q.gql", while "connector/a/" keeps
// to that folder.
bool MatchFilePath(std::string_view file, std::string_view path) { return file.starts_with(path); }

// ---- ErrorTracker ----

std::shared_ptr<ErrorTracker> ErrorTracker::New(Timers& timers) {
  // The constructor is private, so make_shared cannot reach it. Shared ownership is required, as
  // weak_from_this() would otherwise give timers an empty pointer.
  return std::shared_ptr<ErrorTracker>(new ErrorTracker(timers));
}

void ErrorTracker::Report(GQLErrSource source, graphql::ErrorList errors) {
  absl::Time deadline;
  {
    absl::MutexLock lock(&mu_);
    all_errors_[static_cast<size_t>(source)] = std::move(errors);
    deadline = deadline_ = timers_.Now() + kQuietPeriod;
  }
  timers_.Schedule(deadline, weak_from_this());
}

std::shared_ptr<ErrorSubscription> ErrorTracker::Subscribe(std::string path) {
  auto mailbox = std::make_shared<ErrorSubscription>();
  absl::MutexLock lock(&mu_);
  // Filling and registering under one lock leaves no gap in which a report could be missed. No
  // wake function is set yet, so this snapshot wakes nobody and the subscriber has to look for it.
  mailbox->Replace(FetchLocked(path));
  subscribers_.push_back(Subscriber{std::move(path), mailbox});
  return mailbox;
}

graphql::ErrorList ErrorTracker::Fetch(std::string_view path) const {
  absl::ReaderMutexLock lock(&mu_);
  return FetchLocked(path);
}

graphql::ErrorList ErrorTracker::FetchLocked(std::string_view path) const {
  graphql::ErrorList out;
  for (const auto& list : all_errors_) {
    for (const auto& err : list) {
      if (!err) continue;
      const std::string* file = FileOf(*err);
      if (MatchFilePath(file ? *file : std::string_view(), path)) out.push_back(err);
    }
  }
  return out;
}

void ErrorTracker::OnTimer(absl::Time now) {
  absl::MutexLock lock(&mu_);
  // With reports at 0 and 60 ms, the timer for 100 ms stops here because deadline_ is 160 ms; the
  // one for 160 ms delivers.
  if (now < deadline_) return;  // an earlier deadline, since moved by a report
  deadline_ = absl::InfiniteFuture();
  std::vector<Subscriber> kept;
  for (auto& sub : subscribers_) {
    if (sub.mailbox->closed()) continue;
    // Replace() calls the subscriber's wake function while mu_ is held, so that function must not
    // call back into this tracker.
    sub.mailbox->Replace(FetchLocked(sub.path));
    kept.push_back(std::move(sub));
  }
  subscribers_ = std::move(kept);
}

// ---- IssueTracker ----

std::shared_ptr<IssueTracker> IssueTracker::New(Timers& timers) {
  return std::shared_ptr<IssueTracker>(new IssueTracker(timers));
}

absl::Time IssueTracker::RestartLocked() { return deadline_ = timers_.Now() + kQuietPeriod; }

void IssueTracker::Report(apiemulator::EmulatorIssue issue) {
  absl::Time deadline;
  {
    absl::MutexLock lock(&mu_);
    pending_.push_back(std::move(issue));
    // Trimming after the push keeps the newest: the 1001st issue pushes out the first.
    if (pending_.size() > kMaxPendingIssues) pending_.pop_front();
    deadline = RestartLocked();
  }
  timers_.Schedule(deadline, weak_from_this());
}

void IssueTracker::Report(apiemulator::EmulatorIssue::Kind kind, apiemulator::EmulatorIssue::Severity severity,
                          std::string message) {
  apiemulator::EmulatorIssue issue;
  issue.set_kind(kind);
  issue.set_severity(severity);
  issue.set_message(std::move(message));
  Report(std::move(issue));
}

std::shared_ptr<IssueSubscription> IssueTracker::Subscribe() {
  auto mailbox = std::make_shared<IssueSubscription>();
  absl::Time deadline;
  {
    absl::MutexLock lock(&mu_);
    subscribers_.push_back(mailbox);
    // Without a restart, issues already pending would wait for the next report, since an idle
    // tracker has no timer to come.
    deadline = RestartLocked();
  }
  timers_.Schedule(deadline, weak_from_this());
  return mailbox;
}

void IssueTracker::OnTimer(absl::Time now) {
  absl::MutexLock lock(&mu_);
  if (now < deadline_) return;
  deadline_ = absl::InfiniteFuture();
  // Subscribers that have gone are dropped first, so that their issues stay
  // pending for the next subscriber instead of going nowhere.
  std::erase_if(subscribers_, [](const auto& sub) { return sub->closed(); });
  // Returning before the clear keeps pending issues when nobody listens.
  if (subscribers_.empty() || pending_.empty()) return;
  std::vector<apiemulator::EmulatorIssue> batch(pending_.begin(), pending_.end());
  for (const auto& sub : subscribers_) sub->Append(batch, kMaxPendingIssues);
  pending_.clear();
}

}  // namespace tessaro::server
