// The generated packages, written to disk and checked by tests/jsgen/check.mjs:
// JSON parses, `node --check`, the TypeScript 5 compiler over the
// declarations and (checkJs) the JavaScript, a consumer file, and a CommonJS
// load with stub client-library modules.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sdkgen/jsgen/jsgen_fixture.h"
#include "tests/testutil/subprocess.h"

namespace tessaro::jsgen {
namespace {

namespace fs = std::filesystem;

class JsgenTypeCheckE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(NODE_PROGRAM).empty() || !fs::exists(NODE_PROGRAM)) GTEST_SKIP() << "node is not installed";
    // The checks run under timeout(1), so a stuck compiler fails the test.
    if (std::string(TIMEOUT_PROGRAM).empty()) GTEST_SKIP() << "timeout(1) is not installed";
    if (!fs::exists(fs::path(TESSARO_SOURCE_DIR) / "tests/node_modules/typescript/package.json")) {
      GTEST_SKIP() << "tests/node_modules has no TypeScript (scripts/bootstrap installs it)";
    }
    std::string tmpl = (fs::temp_directory_path() / "jsgen-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // Writes the package of `ops` into a new folder `name`; returns its path.
  std::string Write(const std::string& name, const char* ops, bool react, bool quillon) {
    auto schema = jsgentest::LoadFixtureSchema();
    EXPECT_TRUE(schema.ok()) << schema.error().Message();
    if (!schema.ok()) return "";
    auto info = jsgentest::ParseConnector(**schema, name, ops);
    EXPECT_TRUE(info.ok()) << info.error().Message();
    if (!info.ok()) return "";
    config::SDKOptions options{
        .OutputDir = "../" + name, .Package = "@fixture/" + name, .React = react, .Quillon = quillon};
    auto out = jsgentest::Generate(*info, options);
    EXPECT_TRUE(out.ok()) << out.error().Message();
    if (!out.ok()) return "";
    fs::path root = fs::path(dir_) / name;
    for (const auto& [path, content] : out->files) {
      fs::create_directories((root / path).parent_path());
      std::ofstream(root / path, std::ios::binary) << content;
    }
    return root.string();
  }

  std::string dir_;
};

TEST_F(JsgenTypeCheckE2eTest, FixturePackagesTypeCheckAndLoad) {
  const std::string src = TESSARO_SOURCE_DIR;
  std::vector<std::string> argv = {TIMEOUT_PROGRAM, "-k", "10", "600", NODE_PROGRAM, src + "/tests/jsgen/check.mjs"};
  argv.push_back("--consumer");
  argv.push_back(src + "/tests/jsgen/consumers/full.ts");
  argv.push_back(Write("full", jsgentest::kFullConnector, true, true));
  argv.push_back(Write("plain", jsgentest::kFullConnector, false, false));
  argv.push_back(Write("mutations", jsgentest::kMutationsOnly, true, true));
  argv.push_back(Write("empty", jsgentest::kNoOperations, true, true));
  testutil::RunResult r = testutil::Run(argv);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace tessaro::jsgen
