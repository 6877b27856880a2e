/*
 * Checks when the trackers deliver, what each subscriber receives and what is dropped. Most timing
 * tests step a ManualTimers clock, so they can look just before and exactly at the end of a quiet
 * period. One test uses the process-wide real timers instead, to cover delivery across threads and
 * the lifetime of trackers with deadlines outstanding. Mailboxes are read through Poll, which
 * empties them, so each check sees only what arrived since the previous one.
 */
#include "emulator/server/tracker.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "emulator/server/servertest/timers.h"

namespace tessaro::server {
namespace {

using Issue = apiemulator::EmulatorIssue;

using servertest::ManualTimers;

// Without a file the extension is left unset, which gives the diagnostic the empty file name that
// only the empty path matches.
graphql::GQLErrorPtr Diag(std::string message, std::string file = "") {
  auto e = std::make_shared<graphql::GQLError>(std::move(message));
  if (!file.empty()) e->MutableExtensions()["file"] = std::move(file);
  return e;
}

// No list and an empty list both give an empty vector, so checks on whether anything arrived use
// has_value() instead.
std::vector<std::string> Messages(const std::optional<graphql::ErrorList>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& e : *list) out.push_back(e->message);
  }
  return out;
}

// Whatever waits in a mailbox now.
template <class T>
std::optional<std::vector<T>> Poll(Mailbox<T>& box) {
  // A deadline in the past makes Take return at once, with nothing if the mailbox is empty.
  return box.Take(absl::InfinitePast());
}

std::vector<std::string> IssueMessages(const std::optional<std::vector<Issue>>& list) {
  std::vector<std::string> out;
  if (list) {
    for (const auto& i : *list) out.push_back(i.message());
  }
  return out;
}

TEST(ErrorTrackerTest, SnapshotsByPathAfterTheQuietPeriod) {
  ManualTimers timers;
  auto tracker = ErrorTracker::New(timers);
  auto all = tracker->Subscribe("");
  auto folder = tracker->Subscribe("connector/a/");
  auto nothing = tracker->Subscribe("schema/none.gql");
  // The first snapshot is there at once, also when empty.
  EXPECT_EQ(Messages(Poll(*all)), std::vector<std::string>{});
  EXPECT_TRUE(Poll(*folder).has_value());
  EXPECT_EQ(Messages(Poll(*nothing)), std::vector<std::string>{});

  // One reload reports three times within the quiet period: one snapshot,
  // one quiet period after the last report.
  tracker->Report(GQLErrSource::kEvolutionErrs, {Diag("evolution", "connector/a/q.gql")});
  timers.Advance(absl::Milliseconds(60));
  tracker->Report(GQLErrSource::kConnectorErrs,
                  {Diag("connector a", "connector/a/q.gql"), Diag("connector b", "connector/b/q.gql")});
  timers.Advance(absl::Milliseconds(60));
  tracker->Report(GQLErrSource::kSchemaErrs, {Diag("no file")});
  timers.Advance(absl::Milliseconds(99));
  EXPECT_FALSE(Poll(*all).has_value());
  timers.Advance(absl::Milliseconds(1));
  EXPECT_EQ(Messages(Poll(*all)), (std::vector<std::string>{"no file", "connector a", "connector b", "evolution"}));
  // "no file" is missing here because an empty file name does not start with "connector/a/".
  EXPECT_EQ(Messages(Poll(*folder)), (std::vector<std::string>{"connector a", "evolution"}));
  // Unchanged diagnostics are sent again after every quiet period.
  EXPECT_EQ(Messages(Poll(*nothing)), std::vector<std::string>{});

  // A report replaces the whole list of its source only.
  tracker->Report(GQLErrSource::kConnectorErrs, {});
  timers.Advance(kQuietPeriod);
  EXPECT_EQ(Messages(Poll(*all)), (std::vector<std::string>{"no file", "evolution"}));
  // Fetch reads the stored lists directly, without a subscription or a quiet period.
  EXPECT_EQ(Messages(tracker->Fetch("connector/")), std::vector<std::string>{"evolution"});
  EXPECT_EQ(Messages(tracker->Fetch("x")), std::vector<std::string>{});
}

TEST(ErrorTrackerTest, SlowAndGoneSubscribersHoldNothingUp) {
  ManualTimers timers;
  auto tracker = ErrorTracker::New(timers);
  auto slow = tracker->Subscribe("");
  auto gone = tracker->Subscribe("");
  // Watches the mailbox without owning it, to see when the tracker lets go of it.
  std::weak_ptr<ErrorSubscription> gone_weak = gone;
  gone->Close();  // before taking its first snapshot
  // Gives up the test's own reference, leaving the tracker's as the last. Close() only marks the
  // mailbox; the tracker releases it at the next delivery.
  gone.reset();
  for (int i = 0; i < 5; ++i) {
    tracker->Report(GQLErrSource::kSchemaErrs, {Diag("round " + std::to_string(i))});
    timers.Advance(kQuietPeriod);
  }
  // The slow subscriber finds only the latest snapshot; the one that went
  // away is no longer kept.
  EXPECT_EQ(Messages(Poll(*slow)), std::vector<std::string>{"round 4"});
  // The first Poll took the only snapshot: the five rounds replaced one another and did not queue
  // up.
  EXPECT_FALSE(Poll(*slow).has_value());
  EXPECT_TRUE(gone_weak.expired());
}

TEST(IssueTrackerTest, PendingIssuesGoToTheFirstSubscriberOnce) {
  ManualTimers timers;
  auto tracker = IssueTracker::New(timers);
  tracker->Report(Issue::SQL_CONNECTION, Issue::ALERT, "cannot connect");
  tracker->Report(Issue::SQL_MIGRATION, Issue::ALERT, "cannot migrate");
  timers.Advance(kQuietPeriod);  // nobody listens: the issues stay

  // Subscribing at 100 ms starts a new quiet period, so the two waiting issues arrive at 200 ms
  // and not at once.
  auto first = tracker->Subscribe();
  timers.Advance(absl::Milliseconds(99));
  EXPECT_FALSE(Poll(*first).has_value());
  timers.Advance(absl::Milliseconds(1));
  auto batch = Poll(*first);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].kind(), Issue::SQL_CONNECTION);
  EXPECT_EQ((*batch)[0].severity(), Issue::ALERT);
  EXPECT_EQ((*batch)[1].message(), "cannot migrate");

  auto second = tracker->Subscribe();
  timers.Advance(kQuietPeriod);
  // The delivery to the first subscriber cleared the pending queue, so a later subscriber does not
  // see those issues again.
  EXPECT_FALSE(Poll(*second).has_value());

  // New issues go to both, as one batch after the quiet period.
  tracker->Report(Issue::FILE_RELOAD, Issue::NOTICE, "Finished reloading schema for service s.");
  tracker->Report(Issue::SORBEL_AI, Issue::ALERT, "embedding failed");
  timers.Advance(kQuietPeriod);
  EXPECT_EQ(IssueMessages(Poll(*first)),
            (std::vector<std::string>{"Finished reloading schema for service s.", "embedding failed"}));
  EXPECT_EQ(IssueMessages(Poll(*second)),
            (std::vector<std::string>{"Finished reloading schema for service s.", "embedding failed"}));
}

TEST(IssueTrackerTest, IssuesOutliveSubscribersThatLeftAndAreCapped) {
  ManualTimers timers;
  auto tracker = IssueTracker::New(timers);
  auto left = tracker->Subscribe();
  // The closed mailbox is still registered while the issues come in. Delivery has to drop it
  // before deciding whether anyone listens, or the issues would be lost with it.
  left->Close();
  // Reports "0" to "1004" with room for 1000, so "0" to "4" fall out and "5" becomes the oldest.
  for (size_t i = 0; i < kMaxPendingIssues + 5; ++i) {
    tracker->Report(Issue::SORBEL_AI, Issue::ALERT, std::to_string(i));
  }
  timers.Advance(kQuietPeriod);
  auto next = tracker->Subscribe();
  timers.Advance(kQuietPeriod);
  auto batch = IssueMessages(Poll(*next));
  ASSERT_EQ(batch.size(), kMaxPendingIssues);
  EXPECT_EQ(batch.front(), "5");  // the oldest were dropped
  EXPECT_EQ(batch.back(), std::to_string(kMaxPendingIssues + 4));

  // A subscriber that never reads keeps at most the cap, the latest issues.
  for (size_t i = 0; i < 3; ++i) {
    for (size_t j = 0; j < kMaxPendingIssues / 2; ++j) tracker->Report(Issue::SORBEL_AI, Issue::ALERT, "r" + std::to_string(i));
    timers.Advance(kQuietPeriod);
  }
  batch = IssueMessages(Poll(*next));
  ASSERT_EQ(batch.size(), kMaxPendingIssues);
  EXPECT_EQ(batch.front(), "r1");
}

// Linux lists one entry per thread of the process in this directory; the names starting with a dot
// are not threads. Returns 0 if the directory cannot be opened.
int ThreadCount() {
  int n = 0;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

TEST(TrackerTest, RealTimersDeliverAndKeepNoTrackerAlive) {
  auto errors = ErrorTracker::New();
  auto issues = IssueTracker::New();
  auto err_sub = errors->Subscribe("");
  auto issue_sub = issues->Subscribe();
  // Takes the empty first snapshot, so that the Take below waits for the reported one.
  ASSERT_TRUE(Poll(*err_sub).has_value());
  errors->Report(GQLErrSource::kSchemaErrs, {Diag("bad")});
  issues->Report(Issue::SQL_CONNECTION, Issue::ALERT, "down");
  // Only an upper bound for a slow machine: Take returns as soon as something arrives.
  absl::Time deadline = absl::Now() + absl::Seconds(30);
  EXPECT_EQ(Messages(err_sub->Take(deadline)), std::vector<std::string>{"bad"});
  EXPECT_EQ(IssueMessages(issue_sub->Take(deadline)), std::vector<std::string>{"down"});

  // Trackers of many short-lived states, dropped with deadlines still
  // scheduled: no thread per tracker, and none of them kept alive.
  int before = ThreadCount();
  std::vector<std::weak_ptr<TimerTarget>> dropped;
  for (int i = 0; i < 200; ++i) {
    auto e = ErrorTracker::New();
    auto s = IssueTracker::New();
    // Leaves a deadline about 100 ms ahead, while the tracker loses its last owner at the end of
    // this iteration. If timers held it strongly, its weak pointer would not have expired yet.
    e->Report(GQLErrSource::kSchemaErrs, {});
    s->Report(Issue::SORBEL_AI, Issue::ALERT, "x");
    dropped.push_back(e);
    dropped.push_back(s);
  }
  EXPECT_EQ(ThreadCount(), before);
  EXPECT_TRUE(std::all_of(dropped.begin(), dropped.end(), [](const auto& w) { return w.expired(); }));
}

TEST(TrackerTest, NamesAndPaths) {
  EXPECT_EQ(Name(GQLErrSource::kSchemaErrs), "schemaErrs");
  EXPECT_EQ(Name(GQLErrSource::kConnectorErrs), "connectorErrs");
  EXPECT_EQ(Name(GQLErrSource::kEvolutionErrs), "evolutionErrs");
  EXPECT_TRUE(MatchFilePath("a/b.gql", ""));
  EXPECT_TRUE(MatchFilePath("a/b.gql", "a/"));
  EXPECT_TRUE(MatchFilePath("a/b.gql", "a/b.gql"));
  // "b" occurs in the name but not at its start, so this is a prefix test and not a search.
  EXPECT_FALSE(MatchFilePath("a/b.gql", "b"));
  EXPECT_FALSE(MatchFilePath("", "a"));
}

}  // namespace
}  // namespace tessaro::server
