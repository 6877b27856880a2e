// The generated packages written to disk and checked with real tools: every
// Kotlin file parses with the tree-sitter Kotlin grammar
// (tests/syntax/check.mjs), and the packages compile with the Kotlin compiler
// against stub declarations of the client library, every class they compile
// into loads on the JVM, and consumers that call them run there
// (tests/kotlingen/compile.mjs). One package has each class at the JVM's
// limits (kotlingen_fixture.h); one past them is refused (kotlingen_test.cc).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "sdkgen/kotlingen/kotlingen_fixture.h"
#include "sdkgen/sdkgentest/sdkgentest.h"
#include "tests/testutil/subprocess.h"
#include "tests/testutil/syntax_check.h"

namespace tessaro::kotlingen {
namespace {

namespace fs = std::filesystem;

class KotlingenCheckE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(NODE_PROGRAM).empty() || !fs::exists(NODE_PROGRAM)) GTEST_SKIP() << "node is not installed";
    // The checks run under timeout(1), so a stuck tool fails the test.
    if (std::string(TIMEOUT_PROGRAM).empty()) GTEST_SKIP() << "timeout(1) is not installed";
    scratch_ = std::make_unique<sdkgentest::ScratchDir>("kotlingen");
    ASSERT_FALSE(scratch_->path().empty());
    dir_ = scratch_->path().string();
    auto schema = kotlingentest::LoadFixtureSchema();
    ASSERT_TRUE(schema.ok()) << schema.error().Message();
    // Every date class, keyword pieces in package names, enums wrapped and
    // not.
    Write(**schema, kotlingentest::kFullConnector, {.Package = "com.example.object"});
    Write(**schema, kotlingentest::kFullConnector,
          {.Package = "com.example.javatime", .KotlinDateClass = "java.time.LocalDate"});
    Write(**schema, kotlingentest::kFullConnector,
          {.Package = "com.example.kotlinxdate", .KotlinDateClass = "kotlinx.datetime.LocalDate"});
    Write(**schema, kotlingentest::kVariablesEnumOnly, {.Package = "com.example.in.plain"});
    auto limits = kotlingentest::LoadLimitsSchema();
    ASSERT_TRUE(limits.ok()) << limits.error().Message();
    Write(**limits, kotlingentest::AtLimitConnector(), {.Package = "com.example.limits"}, "rows");
  }
  void Write(const graphql::Schema& schema, const std::string& ops, config::SDKOptions options,
             const std::string& id = "movies") {
    auto info = kotlingentest::ParseConnector(schema, id, ops);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    auto out = kotlingentest::Generate(*info, options);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    for (std::string& file : sdkgentest::WriteFiles(fs::path(dir_) / out->suffix, out->files, ".kt")) {
      files_.push_back(std::move(file));
    }
  }

  // A hang's bound: one compilation takes one to three minutes on an idle
  // machine and passed five at a load of six times the cores.
  testutil::RunResult Node(std::vector<std::string> args) {
    args.insert(args.begin(), {TIMEOUT_PROGRAM, "-k", "10", "1200", NODE_PROGRAM});
    return testutil::Run(args, {}, "", std::chrono::seconds(1260));
  }

  std::unique_ptr<sdkgentest::ScratchDir> scratch_;
  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(KotlingenCheckE2eTest, EveryFileParses) {
  const std::string missing = testutil::SyntaxCheckUnavailable(TESSARO_SOURCE_DIR, "kotlin");
  if (!missing.empty()) GTEST_SKIP() << missing;
  ASSERT_GE(files_.size(), 40u);
  testutil::RunResult r = testutil::CheckSyntax(TESSARO_SOURCE_DIR, "kotlin", files_);
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // The check itself finds a broken file.
  const std::string broken = dir_ + "/Broken.kt";
  std::ofstream(broken) << "package a\n\npublic data class X(\n  val y: Int\n {\n}\n";
  testutil::RunResult bad = testutil::CheckSyntax(TESSARO_SOURCE_DIR, "kotlin", {broken});
  EXPECT_EQ(bad.status, 1) << bad.out << bad.err;
  EXPECT_NE(bad.out.find("Broken.kt:4:13: missing )"), std::string::npos) << bad.out;
}

TEST_F(KotlingenCheckE2eTest, PackagesCompileAndWork) {
  const std::string src = TESSARO_SOURCE_DIR;
  testutil::RunResult r = Node({src + "/tests/kotlingen/compile.mjs", "--consumer",
                                src + "/tests/kotlingen/consumers/full.kt", "--main", "consumers.FullKt", "--consumer",
                                src + "/tests/kotlingen/consumers/limits.kt", "--main", "consumers.limits.LimitsKt",
                                dir_});
  if (r.status == 77) GTEST_SKIP() << r.out;
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.out, testing::HasSubstr("\nconsumer checks passed"));
  EXPECT_THAT(r.out, testing::HasSubstr("limits consumer checks passed"));
  EXPECT_THAT(r.out, testing::Not(testing::HasSubstr("FAILED")));
}

// The check itself loads what it compiled: a data class the compiler writes
// but the JVM refuses (its copy$default of 256 parameter slots) fails it.
TEST_F(KotlingenCheckE2eTest, LoadingFindsAClassTheJvmRefuses) {
  const fs::path dir = fs::path(dir_) / "refused";
  fs::create_directories(dir);
  std::ofstream wide(dir / "Wide.kt");
  wide << "package refused\n\npublic data class Wide(\n";
  for (int i = 0; i < 246; ++i) wide << "  val s" << i << ": String,\n";
  wide << ")\n";
  wide.close();
  testutil::RunResult r = Node({std::string(TESSARO_SOURCE_DIR) + "/tests/kotlingen/compile.mjs", dir.string()});
  if (r.status == 77) GTEST_SKIP() << r.out;
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, testing::HasSubstr("FAILED refused.Wide: java.lang.ClassFormatError: Too many arguments in "
                                        "method signature"));
  EXPECT_THAT(r.out, testing::HasSubstr("load failed"));
}

}  // namespace
}  // namespace tessaro::kotlingen
