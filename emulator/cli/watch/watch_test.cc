// The watchers on real temporary folders: which changes call back and when,
// the folders left out, links, the ticks, the configuration comparison, and
// stopping.

#include "emulator/cli/watch/watch.h"

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <vector>

#include "emulator/cli/config/config.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/threads.h"

namespace tessaro::watch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

void WriteFile(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Counts the callback's runs and when they happened.
class Calls {
 public:
  void Record() {
    std::lock_guard<std::mutex> lock(mu_);
    times_.push_back(Clock::now());
    cv_.notify_all();
  }
  // Waits until at least `n` calls arrived (or `limit` passed).
  size_t WaitFor(size_t n, std::chrono::milliseconds limit = 5s) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, limit, [&] { return times_.size() >= n; });
    return times_.size();
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_.size();
  }
  Clock::time_point last() {
    std::lock_guard<std::mutex> lock(mu_);
    return times_.back();
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    times_.clear();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Clock::time_point> times_;
};

class WatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessaro-watch-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    WriteFile(root_ / "schema/a.gql", "type A @table { x: Int }\n");
  }
  void TearDown() override {
    StopWatch();
    fs::remove_all(root_);
  }

  // Starts watching `folder` (the project folder by default) on a thread.
  void StartWatch(Timing timing = {.debounce = 100ms, .reload = 1h, .reregister = 1h}, std::string folder = "") {
    watch_ = std::make_unique<DirWatch>(folder.empty() ? root_.string() : folder, [this] { calls_.Record(); },
                                        timing);
    thread_ = std::thread([this] { watch_->Run(); });
    // Ticks would mix with the probe's calls; tests of ticks need no folders.
    if (timing.reload < 1h || !fs::exists(folder.empty() ? root_ : fs::path(folder))) return;
    // Run registers the folders before it waits: saves a probe until one is
    // reported, lets the calls settle, and counts none of them.
    const fs::path probe = root_ / "schema/probe.gql";
    bool seen = false;
    for (int i = 0; i < 100 && !seen; ++i) {
      WriteFile(probe, std::to_string(i));
      seen = calls_.WaitFor(1, 300ms) >= 1;
    }
    ASSERT_TRUE(seen) << "the watch reported no save";
    fs::remove(probe);
    SettleAndClear();
  }
  // Lets the calls settle (none for 400 ms) and counts none of them.
  void SettleAndClear() {
    size_t settled = 0;
    ASSERT_TRUE(testutil::WaitUntil([&] {
      const size_t now = calls_.WaitFor(settled + 1, 400ms);
      if (now == settled) return true;
      settled = now;
      return false;
    })) << "the watch keeps calling back";
    calls_.Clear();
  }
  void StopWatch() {
    if (!watch_) return;
    watch_->Stop();
    thread_.join();
    watch_.reset();
  }
  // No call within the debounce delay and a good margin.
  void ExpectQuiet(size_t calls) {
    std::this_thread::sleep_for(400ms);
    EXPECT_EQ(calls_.count(), calls);
  }

  fs::path root_;
  Calls calls_;
  std::unique_ptr<DirWatch> watch_;
  std::thread thread_;
};

TEST_F(WatchTest, GQLEditCallsBackAfterTheDebounce) {
  StartWatch();
  Clock::time_point saved = Clock::now();
  WriteFile(root_ / "schema/a.gql", "type A @table { y: Int }\n");
  ASSERT_EQ(calls_.WaitFor(1), 1u);
  EXPECT_GE(calls_.last() - saved, 100ms);
  ExpectQuiet(1);
}

TEST_F(WatchTest, BurstOfEditsGivesOneCall) {
  StartWatch();
  Clock::time_point start = Clock::now();
  Clock::time_point last_save;
  for (int i = 0; i < 3; ++i) {
    if (i > 0) std::this_thread::sleep_for(15ms);
    // Taken before the write: its event may arrive before WriteFile returns.
    last_save = Clock::now();
    WriteFile(root_ / "schema/a.gql", "type A @table { x" + std::to_string(i) + ": Int }\n");
  }
  // The burst ends with a call a debounce delay after its last save.
  ASSERT_TRUE(testutil::WaitUntil([&] { return calls_.count() > 0 && calls_.last() - last_save >= 100ms; }, 5s))
      << "calls: " << calls_.count();
  ExpectQuiet(calls_.count());
  // On a loaded machine the saves may drift apart by more than the delay;
  // then a call per save is right.
  EXPECT_LE(calls_.count(), 3u);
  if (last_save - start < 100ms) {
    EXPECT_EQ(calls_.count(), 1u);
  }
}

TEST_F(WatchTest, OnlyGQLAndYAMLOutsideSkippedFolders) {
  fs::create_directories(root_ / "node_modules/pkg");
  for (const char* dir : {".git", ".tessaro", "tessaro", "tessaro-generated", "exportedData", "schema/node_modules",
                          "schema/deep/.hidden", "schema/deep/exportedData"}) {
    fs::create_directories(root_ / dir);
  }
  StartWatch();
  // Ignored: other extensions anywhere, and anything in a skipped folder.
  for (const char* file : {"schema/a.yml", "schema/b.ts", "schema/c.json", "schema/gql", "schema/a.GQL",
                           "node_modules/pkg/x.gql", ".git/x.yaml", ".tessaro/x.gql", "tessaro/x.gql",
                           "tessaro-generated/x.gql", "exportedData/x.gql", "schema/node_modules/x.gql",
                           "schema/deep/.hidden/x.gql", "schema/deep/exportedData/x.yaml"}) {
    WriteFile(root_ / file, "x");
  }
  ExpectQuiet(0);
  // Counted: .gql and .yaml, at any depth that is not skipped.
  WriteFile(root_ / "schema/deep/b.yaml", "x");
  EXPECT_EQ(calls_.WaitFor(1), 1u);
  ExpectQuiet(1);
}

TEST_F(WatchTest, DeletionsAndRenamesCount) {
  WriteFile(root_ / "schema/sub/b.gql", "x");
  WriteFile(root_ / "schema/c.gql", "x");
  StartWatch();
  fs::remove(root_ / "schema/a.gql");
  EXPECT_EQ(calls_.WaitFor(1), 1u);
  ExpectQuiet(1);
  fs::remove_all(root_ / "schema/sub");
  EXPECT_EQ(calls_.WaitFor(2), 2u);
  ExpectQuiet(2);
  fs::rename(root_ / "schema/c.gql", root_ / "schema/c.txt");
  EXPECT_EQ(calls_.WaitFor(3), 3u);
}

TEST_F(WatchTest, NewFolderIsWatchedAfterReregistration) {
  StartWatch({.debounce = 100ms, .reload = 1h, .reregister = 500ms});
  fs::create_directories(root_ / "schema/new/deeper");
  fs::create_directories(root_ / "schema/new/node_modules");
  // Saved again until a re-registration has taken the new folders in.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    WriteFile(root_ / "schema/new/deeper/x.gql", "x");
    return calls_.WaitFor(1, 300ms) >= 1;
  })) << "a save in the new folder was never reported";
  SettleAndClear();
  // The same pass left node_modules out.
  WriteFile(root_ / "schema/new/node_modules/x.gql", "x");
  ExpectQuiet(0);
}

TEST_F(WatchTest, DotFolderIsWatched) {
  const fs::path before = fs::current_path();
  fs::current_path(root_);
  StartWatch({.debounce = 100ms, .reload = 1h, .reregister = 1h}, ".");
  WriteFile(root_ / "schema/a.gql", "changed");
  EXPECT_EQ(calls_.WaitFor(1), 1u);
  fs::current_path(before);
}

TEST_F(WatchTest, LinksOutOfTheProjectAreNotFollowed) {
  char tmpl[] = "/tmp/tessaro-outside-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path outside = tmpl;
  fs::create_symlink(outside, root_ / "schema/linked");
  StartWatch();
  WriteFile(outside / "x.gql", "x");
  ExpectQuiet(0);
  fs::remove_all(outside);
}

TEST_F(WatchTest, TickCallsBackWithoutChanges) {
  StartWatch({.debounce = 100ms, .reload = 150ms, .reregister = 1h});
  EXPECT_GE(calls_.WaitFor(3), 3u);
}

TEST_F(WatchTest, StopIsPromptAndFinal) {
  StartWatch();
  WriteFile(root_ / "schema/a.gql", "x");  // pending in the debouncer
  StopWatch();
  const size_t after_stop = calls_.count();
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(calls_.count(), after_stop);
}

TEST_F(WatchTest, MissingFolderIsLoggedAndTheTickStillRuns) {
  testutil::LogCapture logs;
  StartWatch({.debounce = 100ms, .reload = 100ms, .reregister = 1h}, (root_ / "nope").string());
  EXPECT_GE(calls_.WaitFor(2), 2u);
  StopWatch();
  auto errors = logs.messages(google::GLOG_ERROR);
  ASSERT_FALSE(errors.empty());
  EXPECT_THAT(errors[0], HasSubstr("watchAllDir unable to walk dir `" + (root_ / "nope").string() + "`: lstat "));
}

TEST(SkipFoldersTest, Rules) {
  EXPECT_EQ(SkipFolders(nullptr, {}).Message(), "missing directory entry");
  base::Error walk = base::New("boom");
  fs::directory_entry here(fs::current_path());
  EXPECT_TRUE(base::Is(SkipFolders(&here, walk), walk));
  EXPECT_FALSE(SkipFolders(&here, {}));
  for (std::string_view name : {"tessaro", "tessaro-generated", "node_modules", "exportedData", ".x", "."}) {
    EXPECT_TRUE(IsSkippedFolder(name)) << name;
  }
  for (std::string_view name : {"Tessaro", "node_module", "schema", "x.", "exporteddata"}) {
    EXPECT_FALSE(IsSkippedFolder(name)) << name;
  }
}

// ConfigDir over the real project loader.
class ConfigDirTest : public WatchTest {
 protected:
  void SetUp() override {
    WatchTest::SetUp();
    WriteFile(root_ / "tessaro.yaml",
              "specVersion: v1\nserviceId: svc\nlocation: local\nschema:\n  source: schema\n"
              "  datasource:\n    postgresql: {}\nconnectorDirs: [conn]\n");
    WriteFile(root_ / "conn/connector.yaml", "connectorId: c\n");
    WriteFile(root_ / "conn/q.gql", "query Q { as { x } }\n");
    callback_ = ConfigDirCallback<config::Config>(config::Load, root_.string(), [this](const config::Config& cfg) {
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back(cfg);
    });
  }
  std::vector<config::Config> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

  std::function<void()> callback_;
  std::mutex mu_;
  std::vector<config::Config> seen_;
};

TEST_F(ConfigDirTest, CallsBackOnlyForChangedConfigurations) {
  callback_();
  callback_();
  ASSERT_EQ(Seen().size(), 1u) << "an unchanged project calls back once";

  // A connector-only edit: a new configuration whose main schema is the same.
  WriteFile(root_ / "conn/q.gql", "query Q { as { x } }\nquery R { as { x } }\n");
  callback_();
  ASSERT_EQ(Seen().size(), 2u);
  EXPECT_EQ(Seen()[1].MainSchemaFiles, Seen()[0].MainSchemaFiles);
  EXPECT_NE(Seen()[1].Connectors, Seen()[0].Connectors);

  // A schema edit changes the main schema files.
  WriteFile(root_ / "schema/a.gql", "type A @table { y: Int }\n");
  callback_();
  ASSERT_EQ(Seen().size(), 3u);
  EXPECT_NE(Seen()[2].MainSchemaFiles, Seen()[1].MainSchemaFiles);
}

TEST(ConfigDirCallbackTest, AgainHandsOverAnUnchangedConfiguration) {
  int calls = 0;
  bool again = false;
  auto callback = ConfigDirCallback<int>(
      [](std::string_view) { return base::Result<int>(7); }, "p", [&](const int&) { ++calls; },
      [&](const int& cfg) { return again && cfg == 7; });
  callback();
  callback();
  EXPECT_EQ(calls, 1);
  again = true;
  callback();
  callback();
  EXPECT_EQ(calls, 3);
}

TEST_F(ConfigDirTest, BrokenConfigurationKeepsTheLastOne) {
  callback_();
  ASSERT_EQ(Seen().size(), 1u);
  const std::string good = "specVersion: v1\nserviceId: svc\nlocation: local\nschema:\n  source: schema\n"
                           "  datasource:\n    postgresql: {}\nconnectorDirs: [conn]\n";
  testutil::LogCapture logs;
  WriteFile(root_ / "tessaro.yaml", "serviceId: [unclosed\n");
  callback_();
  callback_();
  auto errors = logs.messages(google::GLOG_ERROR);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_THAT(errors[0], HasSubstr("Failed to load config from \"" + root_.string() + "\": "));
  WriteFile(root_ / "tessaro.yaml", good);
  callback_();
  EXPECT_EQ(Seen().size(), 1u) << "the restored project equals the last one handed over";
}

TEST_F(ConfigDirTest, WatchedProjectReloadsOnGQLEdits) {
  watch_ = std::make_unique<DirWatch>(root_.string(), callback_, Timing{.debounce = 100ms, .reload = 1h});
  thread_ = std::thread([this] { watch_->Run(); });
  // Saved again until the watch, registering its folders first, reports it.
  ASSERT_TRUE(testutil::WaitUntil([&] {
    WriteFile(root_ / "conn/q.gql", "query Q2 { as { x } }\n");
    std::this_thread::sleep_for(200ms);
    return !Seen().empty();
  })) << "no reload after the save";
  ASSERT_EQ(Seen().size(), 1u);
  EXPECT_EQ(Seen()[0].ServiceID, "svc");
}

}  // namespace
}  // namespace tessaro::watch
