/*
 * Exercises the extraction of inline GraphQL on plain strings, then whole collections on a
 * temporary folder with an application in `web` and a connector in `conn`. Most checks call
 * collectGraphql directly and compare the files under `conn/__app__`; the last test goes through
 * CollectConnector with a real project. The watch loop is not started, so nothing here waits for
 * events or ticks.
 */
#include "emulator/cli/watch/app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/testutil/log_capture.h"

namespace tessaro::appwatch {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;

TEST(ExtractTest, TaggedLiteralBodiesBackToBack) {
  EXPECT_EQ(extractGraphQLInTS("const a = 1;"), "");
  // The second literal matches although its tag is `mygraphql` and a line break precedes the
  // back-quote. The third does not, because `gql` lacks the word the pattern looks for.
  EXPECT_EQ(extractGraphQLInTS("const q = graphql`query A { a }`;\nconst r = mygraphql  \n`\nquery B { b }\n`;\n"
                               "const s = gql`query C { c }`;"),
            "query A { a }\nquery B { b }\n");
  EXPECT_EQ(extractGraphQLInTS("graphql`query ${name} { x }`"), "query ${name} { x }");
}

class AppWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/appwatch_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Done here and not in the test that sets it, so the variable is cleared even when an
    // assertion ends that test early.
    unsetenv(kWatchAppDir);
    fs::remove_all(dir_);
  }
  void Put(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }
  std::string Get(const fs::path& rel) {
    std::ifstream in(dir_ / rel);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Returned as a temporary and built in place at the caller; the mutex inside makes a Watcher
  // neither copyable nor movable.
  Watcher Make() { return Watcher("w", (dir_ / "web").string(), (dir_ / "conn/__app__").string()); }

  fs::path dir_;
};

TEST_F(AppWatcherTest, CollectsIntoAppFolderAndRemovesStaleOutputs) {
  Put("web/src/pages/home.tsx", "export const q = graphql`query Home { a }`; graphql`query Two { b }`");
  Put("web/src/a.ts", "graphql`query A1 { a }`");
  Put("web/src/a.tsx", "graphql`query A2 { a }`");
  Put("web/src/none.ts", "no literals");
  Put("web/node_modules/lib/x.ts", "graphql`query Hidden { a }`");
  Put("web/.cache/y.ts", "graphql`query Hidden { a }`");
  // No source yields old.gql, so the flush is expected to remove it.
  Put("conn/__app__/old.gql", "query Old { a }");
  Watcher w = Make();
  ASSERT_FALSE(w.collectGraphql());
  EXPECT_EQ(Get("conn/__app__/src/pages/home.gql"), "query Home { a }query Two { b }");
  // a.ts and a.tsx share one output; the later in name order wins.
  EXPECT_EQ(Get("conn/__app__/src/a.gql"), "query A2 { a }");
  EXPECT_FALSE(fs::exists(dir_ / "conn/__app__/src/none.gql"));
  EXPECT_FALSE(fs::exists(dir_ / "conn/__app__/node_modules"));
  EXPECT_FALSE(fs::exists(dir_ / "conn/__app__/old.gql"));

  // No literal anywhere: nothing is written or removed.
  Put("web/src/pages/home.tsx", "");
  Put("web/src/a.ts", "");
  Put("web/src/a.tsx", "");
  // Empty sources add nothing to the collector, and its flush then leaves the earlier outputs
  // alone.
  ASSERT_FALSE(w.collectGraphql());
  EXPECT_EQ(Get("conn/__app__/src/a.gql"), "query A2 { a }");
}

TEST_F(AppWatcherTest, Failures) {
  // The suffix is tested before the kind of entry, so the folder dir.ts is read as a source file
  // and the walk stops with that error.
  Put("web/dir.ts/x.ts", "graphql`query X { a }`");
  base::Error err = Make().collectGraphql();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("collectGraphql failed to walk the app dir `" + (dir_ / "web").string() +
                                       "`: could not read file `" + (dir_ / "web/dir.ts").string() + "`"));
  // Removed so that the next collection gets past the walk and reaches the flush.
  fs::remove_all(dir_ / "web/dir.ts");

  Put("web/a.ts", "graphql`query A { a }`");
  // A file that the collector did not produce makes the flush fail, and it has to survive that.
  Put("conn/__app__/notes.txt", "mine");
  err = Make().collectGraphql();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), HasSubstr("collectGraphql failed to flush collected .gql files: "));
  EXPECT_EQ(Get("conn/__app__/notes.txt"), "mine");

  testutil::LogCapture logs;
  // Without `watch` no thread keeps the object, so a temporary is enough.
  Watcher("w", (dir_ / "missing").string(), (dir_ / "out").string()).start(/*watch=*/false);
  EXPECT_THAT(logs.messages(google::GLOG_ERROR),
              Contains(HasSubstr("App watcher failed to collect GraphQL: collectGraphql failed to walk the app dir")));
}

TEST_F(AppWatcherTest, CollectConnectorNeedsTheVariable) {
  Put("tessaro.yaml", "specVersion: v1\nserviceId: s\nlocation: l\nschema:\n  source: schema\nconnectorDirs: [conn]\n");
  Put("schema/s.gql", "type T @table { a: Int }");
  // Two libraries, but only the first names an application, so one watcher is made.
  Put("conn/connector.yaml",
      "connectorId: c\ngenerate:\n  javascriptSdk:\n    - outputDir: js\n      package: p\n      packageJsonDir: ../web\n"
      "    - outputDir: js2\n      package: q\n");
  Put("web/x.ts", "graphql`query X { a }`");
  CollectConnector(dir_.string(), /*watch=*/false);
  EXPECT_FALSE(fs::exists(dir_ / "conn/__app__"));
  setenv(kWatchAppDir, "1", 1);
  CollectConnector(dir_.string(), /*watch=*/false);
  EXPECT_EQ(Get("conn/__app__/x.gql"), "query X { a }");

  testutil::LogCapture logs;
  // The variable is still set at this point; otherwise the call would return before trying to load
  // the project.
  CollectConnector("/nonexistent-appwatch-project", false);
  EXPECT_THAT(logs.messages(google::GLOG_ERROR), Contains(HasSubstr("App watcher could not load config from \"")));
}

}  // namespace
}  // namespace tessaro::appwatch
