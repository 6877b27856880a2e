// Every client library of the shared fixture, judged by the tools of its
// language. One row per platform: the options it is generated with and the
// check it must pass; a platform without a row fails the first test, so a
// new platform comes with its check.
//
// Kotlin, Swift and Dart files are parsed with their tree-sitter grammars
// (tests/syntax/check.mjs), each run beside a broken file the grammar must
// refuse; JavaScript packages go through tests/jsgen/check.mjs (JSON,
// `node --check`, the TypeScript compiler over declarations and code, and
// loading both module forms).

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <vector>

#include "sdkgen/sdkgen.h"
#include "sdkgen/sdkgentest/sdkgentest.h"
#include "tests/testutil/subprocess.h"
#include "tests/testutil/syntax_check.h"

namespace tessaro::sdkgen {
namespace {

namespace fs = std::filesystem;

struct LanguageCheck {
  std::string platform;
  config::SDKOptions options;
  // The tree-sitter language, the extension of the files it reads and a text
  // it must refuse; no language: the JavaScript package check.
  std::string language;
  std::string ext;
  std::string broken;
};

void PrintTo(const LanguageCheck& check, std::ostream* os) { *os << check.platform; }

const std::vector<LanguageCheck>& Checks() {
  static const auto* checks = new std::vector<LanguageCheck>{
      {.platform = "javascriptSdk",
       .options = {.OutputDir = "../js", .Package = "@fixture/shared", .React = true, .Quillon = true}},
      {.platform = "kotlinSdk",
       .options = {.Package = "com.example.shared"},
       .language = "kotlin",
       .ext = ".kt",
       .broken = "package a\n\npublic data class X(\n  val y: Int\n {\n}\n"},
      {.platform = "swiftSdk",
       .options = {.Package = "Shared"},
       .language = "swift",
       .ext = ".swift",
       .broken = "public struct A {\n  public var x: Int =\n}\n"},
      {.platform = "dartSdk",
       .options = {.Package = "shared_sdk"},
       .language = "dart",
       .ext = ".dart",
       .broken = "class A {\n  A({});\n}\n"},
  };
  return *checks;
}

// Tool descriptions are JSON, whose shape the end-to-end tests validate
// against JSON Schema; every other platform is a language of its own.
TEST(LanguageChecksTest, EveryClientPlatformHasACheck) {
  for (const Platform& p : ProgramPlatforms()) {
    if (p.Key == "llmTools") continue;
    EXPECT_TRUE(std::any_of(Checks().begin(), Checks().end(),
                            [&](const LanguageCheck& c) { return c.platform == p.Key; }))
        << p.Key << " has no language check";
  }
}

class LanguageCheckE2eTest : public ::testing::TestWithParam<LanguageCheck> {};

// The files the platform's generator writes for the shared connector.
base::Result<sdkgentest::Generated> GenerateShared(const LanguageCheck& check) {
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<graphql::Schema> schema, sdkgentest::LoadSharedSchema());
  BASE_ASSIGN_OR_RETURN(sdkmodel::ConnectorInfo info,
                        sdkgentest::ParseConnector(*schema, "shared", sdkgentest::kSharedConnector));
  const Platforms& platforms = ProgramPlatforms();
  auto platform = std::find_if(platforms.begin(), platforms.end(),
                               [&](const Platform& p) { return p.Key == check.platform; });
  if (platform == platforms.end() || !platform->Make) return base::Errorf("no generator for %s", check.platform);
  sdkgentest::Generated out;
  sdkgentest::Recorder recorder(out);
  BASE_RETURN_IF_ERROR(platform->Make()->Generate(info, {.SDKOptions = check.options}, recorder));
  return out;
}

TEST_P(LanguageCheckE2eTest, SharedFixtureChecks) {
  const LanguageCheck& check = GetParam();
  if (check.language.empty()) {
    if (std::string(NODE_PROGRAM).empty() || !fs::exists(NODE_PROGRAM)) GTEST_SKIP() << "node is not installed";
    if (std::string(TIMEOUT_PROGRAM).empty()) GTEST_SKIP() << "timeout(1) is not installed";
    if (!fs::exists(fs::path(TESSARO_SOURCE_DIR) / "tests/node_modules/typescript/package.json")) {
      GTEST_SKIP() << "tests/node_modules has no TypeScript (scripts/bootstrap installs it)";
    }
  } else if (std::string missing = testutil::SyntaxCheckUnavailable(TESSARO_SOURCE_DIR, check.language);
             !missing.empty()) {
    GTEST_SKIP() << missing;
  }
  base::Result<sdkgentest::Generated> out = GenerateShared(check);
  ASSERT_TRUE(out.ok()) << out.error().Message();
  sdkgentest::ScratchDir scratch(check.platform);
  ASSERT_FALSE(scratch.path().empty());
  const fs::path root = scratch.path() / out->suffix;
  std::vector<std::string> files = sdkgentest::WriteFiles(root, out->files, check.ext);

  if (check.language.empty()) {
    testutil::RunResult r = testutil::Run({TIMEOUT_PROGRAM, "-k", "10", "600", NODE_PROGRAM,
                                           std::string(TESSARO_SOURCE_DIR) + "/tests/jsgen/check.mjs", root.string()});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return;
  }
  ASSERT_FALSE(files.empty());
  const int passed = static_cast<int>(files.size());
  EXPECT_TRUE(sdkgentest::OnlyBrokenFileFails(TESSARO_SOURCE_DIR, check.language, std::move(files),
                                              scratch.path() / ("broken" + check.ext), check.broken, passed));
}

INSTANTIATE_TEST_SUITE_P(Platforms, LanguageCheckE2eTest, ::testing::ValuesIn(Checks()),
                         [](const ::testing::TestParamInfo<LanguageCheck>& info) { return info.param.platform; });

}  // namespace
}  // namespace tessaro::sdkgen
