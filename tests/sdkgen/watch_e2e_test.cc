// `generate -watch` and `sdk generate -watch` left running on a copy of the
// example project, as a user leaves them: each edit is followed by the
// libraries a one-shot `generate` writes for the project as it then stands,
// a schema broken meanwhile writes nothing and is reported, and with
// WATCH_APP_DIR a new application file's operations are collected into the
// connector and generated.
//
// Every wait is for what the test itself caused (a file's contents, a log
// line), with a ceiling far above an idle run: an edit made before the
// watcher has registered its folders is only seen at its 10-second tick.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/testutil/dev_process.h"
#include "tests/testutil/subprocess.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr auto kCeiling = std::chrono::seconds(180);
constexpr char kFailed[] = "Failed to generate SDKs:";

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

void Append(const fs::path& p, const std::string& text) { Write(p, Read(p) + text); }

// Polls `done` until it holds or the ceiling passes.
bool Eventually(const std::function<bool()>& done) {
  for (auto end = std::chrono::steady_clock::now() + kCeiling; std::chrono::steady_clock::now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return done();
}

// Every entry below `dir` (none when it is missing).
std::map<std::string, std::string> Outputs(const fs::path& dir) {
  return fs::exists(dir) ? testutil::Snapshot(dir.string()) : std::map<std::string, std::string>{};
}

// The names of the entries that differ between two snapshots, for messages.
std::string Differing(const std::map<std::string, std::string>& a, const std::map<std::string, std::string>& b) {
  std::string out;
  for (const auto& [path, text] : a) {
    auto it = b.find(path);
    if (it == b.end() || it->second != text) out += " " + path;
  }
  for (const auto& [path, text] : b) {
    if (!a.contains(path)) out += " " + path;
  }
  return out;
}

std::string Query(const std::string& name) {
  return "\nquery " + name + " @auth(level: PUBLIC) { movies { id title } }\n";
}

class WatchE2eTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (const fs::path& p : made_) fs::remove_all(p);
  }

  // A copy of the example project without its generated files.
  fs::path Project() {
    const fs::path p = testutil::CopyToTempDir(std::string(TESSARO_SOURCE_DIR) + "/examples/movies");
    EXPECT_FALSE(p.empty());
    made_.push_back(p);
    fs::remove_all(p / "generated");
    return p;
  }

  // What a one-shot `generate` writes for `project` as it stands.
  std::map<std::string, std::string> Generated(const fs::path& project) {
    fs::remove_all(project / "generated");
    testutil::RunResult r = testutil::Run(
        {"/usr/bin/timeout", "300", TESSARO_BIN, "-logtostderr", "generate", "-config_dir", project.string()});
    EXPECT_EQ(r.status, 0) << r.err;
    return Outputs(project / "generated");
  }

  std::vector<fs::path> made_;
};

// Both commands: the first generation, an edited query file, a broken
// schema (nothing written, the error reported, the watch going on) and the
// schema mended again.
TEST_F(WatchE2eTest, EditsRegenerateAndABrokenSchemaWritesNothing) {
  for (const std::vector<std::string>& command :
       std::vector<std::vector<std::string>>{{"generate", "-watch"}, {"sdk", "generate", "-watch"}}) {
    const std::string name = command[0] == "sdk" ? "sdk generate -watch" : "generate -watch";
    SCOPED_TRACE(name);
    const fs::path project = Project();
    // The same project, generated once after each step for comparison.
    const fs::path reference = Project();
    std::vector<std::string> argv = {TESSARO_BIN, "-logtostderr"};
    argv.insert(argv.end(), command.begin(), command.end());
    argv.insert(argv.end(), {"-config_dir", project.string()});
    testutil::Process watching(argv);
    const fs::path out = project / "generated";

    std::map<std::string, std::string> want = Generated(reference);
    ASSERT_FALSE(want.empty());
    ASSERT_TRUE(Eventually([&] { return Outputs(out) == want; }))
        << "the first generation differs in" << Differing(Outputs(out), want) << "\n" << watching.Log();

    // A query added: every library and the tool descriptions follow.
    for (const fs::path& p : {project, reference}) Append(p / "connector/queries.gql", Query("WatchedOne"));
    const std::map<std::string, std::string> before_edit = want;
    want = Generated(reference);
    ASSERT_NE(want, before_edit);
    ASSERT_TRUE(Eventually([&] { return Outputs(out) == want; }))
        << "after the edit, the outputs differ in" << Differing(Outputs(out), want) << "\n" << watching.Log();
    EXPECT_THAT(Read(out / "tools/catalogue.json"), HasSubstr("\"name\": \"WatchedOne\""));

    // A broken schema beside another new query: the failure is reported
    // with its file, and not one output changes.
    const std::string schema = Read(project / "schema/movies.gql");
    Append(project / "schema/movies.gql", "\ntype Broken @table {\n");
    Append(project / "connector/queries.gql", Query("WatchedTwo"));
    ASSERT_TRUE(watching.WaitForLog(kFailed, 1, kCeiling)) << watching.Log();
    EXPECT_THAT(watching.Log().substr(watching.Log().find(kFailed)), HasSubstr("movies.gql"));
    EXPECT_EQ(Outputs(out), want) << "written after the failure:" << Differing(Outputs(out), want);
    EXPECT_TRUE(watching.Running()) << watching.Log();

    // Mended: the next generation has the second query.
    Write(project / "schema/movies.gql", schema);
    Append(reference / "connector/queries.gql", Query("WatchedTwo"));
    want = Generated(reference);
    EXPECT_TRUE(Eventually([&] { return Outputs(out) == want; }))
        << "after the fix, the outputs differ in" << Differing(Outputs(out), want) << "\n" << watching.Log();
    EXPECT_EQ(watching.CountLog(kFailed), 1) << watching.Log();
  }
}

// With WATCH_APP_DIR the application's sources are watched too: a new
// TypeScript file's inlined operation is collected into the connector's
// __app__ folder and generated, with the first file's still there.
TEST_F(WatchE2eTest, NewApplicationFilesAreCollectedAndGenerated) {
  const fs::path project = Project();
  Write(project / "connector/connector.yaml",
        "connectorId: catalogue\ngenerate:\n  javascriptSdk:\n    outputDir: ../generated/js\n    package: m\n"
        "    packageJsonDir: ../web\n  llmTools:\n    outputFile: ../generated/tools/catalogue.json\n");
  Write(project / "web/src/pages/home.tsx", "export const q = graphql`" + Query("AppHome") + "`;\n");
  testutil::Process watching({TESSARO_BIN, "-logtostderr", "generate", "-watch", "-config_dir", project.string()},
                             {{"WATCH_APP_DIR", "1"}});
  const fs::path tools = project / "generated/tools/catalogue.json";
  ASSERT_TRUE(Eventually([&] { return Read(tools).find("\"name\": \"AppHome\"") != std::string::npos; }))
      << watching.Log();
  EXPECT_EQ(Read(project / "connector/__app__/src/pages/home.gql"), Query("AppHome"));

  Write(project / "web/src/pages/more/list.ts", "const a = 1;\nconst q = graphql`" + Query("AppList") + "`;\n");
  ASSERT_TRUE(Eventually([&] { return Read(tools).find("\"name\": \"AppList\"") != std::string::npos; }))
      << watching.Log();
  EXPECT_EQ(Read(project / "connector/__app__/src/pages/more/list.gql"), Query("AppList"));
  EXPECT_EQ(Read(project / "connector/__app__/src/pages/home.gql"), Query("AppHome"));
  EXPECT_THAT(Read(tools), HasSubstr("\"name\": \"AppHome\""));
  EXPECT_THAT(Read(project / "generated/js/index.cjs.js"), HasSubstr("AppList"));
  EXPECT_EQ(watching.CountLog(kFailed), 0) << watching.Log();
}

}  // namespace
