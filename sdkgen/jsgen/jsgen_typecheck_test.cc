// The generated packages, written to disk and checked by tests/jsgen/check.mjs:
// JSON parses, `node --check`, the TypeScript 5 compiler over the
// declarations and (checkJs) the JavaScript, a consumer file, a CommonJS and
// an ES module load with stub client-library modules; and an app compiled
// with `tsc --strict` running against `tessaro dev`.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>

#include "lib/http/test_client.h"
#include "sdkgen/jsgen/jsgen_fixture.h"
#include "sdkgen/sdkgentest/sdkgentest.h"
#include "tests/testutil/dev_process.h"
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
    scratch_ = std::make_unique<sdkgentest::ScratchDir>("jsgen");
    ASSERT_FALSE(scratch_->path().empty());
    dir_ = scratch_->path().string();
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
    sdkgentest::WriteFiles(root, out->files, "");
    return root.string();
  }

  // The check script with a time limit, then its arguments.
  std::vector<std::string> Check() const {
    return {TIMEOUT_PROGRAM, "-k", "10", "600", NODE_PROGRAM, std::string(TESSARO_SOURCE_DIR) + "/tests/jsgen/check.mjs"};
  }

  std::unique_ptr<sdkgentest::ScratchDir> scratch_;
  std::string dir_;
};

// The files under `root`, relative and sorted.
std::vector<std::string> FilesUnder(const fs::path& root) {
  std::vector<std::string> out;
  if (!fs::is_directory(root)) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.push_back(fs::relative(e.path(), root).string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The files of a generated package, with the list of them that its folder
// keeps.
std::vector<std::string> PackageFiles(bool react, bool quillon) {
  std::vector<std::string> out = {".tessaro-generated", "README.md",  "esm/index.esm.js", "esm/package.json",
                                  "index.cjs.js",       "index.d.ts", "package.json"};
  for (const auto& [on, folder] : {std::pair{react, "react"}, std::pair{quillon, "quillon"}}) {
    if (!on) continue;
    for (const char* f : {"README.md", "esm/index.esm.js", "esm/package.json", "index.cjs.js", "index.d.ts",
                          "package.json"}) {
      out.push_back(std::string(folder) + "/" + f);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(JsgenTypeCheckE2eTest, FixturePackagesTypeCheckAndLoad) {
  const std::string src = TESSARO_SOURCE_DIR;
  std::vector<std::string> argv = Check();
  argv.push_back("--consumer");
  argv.push_back(src + "/tests/jsgen/consumers/full.ts");
  argv.push_back(Write("full", jsgentest::kFullConnector, true, true));
  argv.push_back(Write("plain", jsgentest::kFullConnector, false, false));
  argv.push_back(Write("mutations", jsgentest::kMutationsOnly, true, true));
  argv.push_back(Write("empty", jsgentest::kNoOperations, true, true));
  testutil::RunResult r = testutil::Run(argv);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

// The example project through the program: `sdk generate -platform
// javascript` and `generate` write its package (18 files with React and
// Quillon, 12 and 6 without them), `dev -enable_output_generated_sdk` writes
// it too, and every package checks.
TEST_F(JsgenTypeCheckE2eTest, ExampleProjectPackages) {
  const std::string src = TESSARO_SOURCE_DIR;
  const fs::path project = testutil::CopyToTempDir(src + "/examples/movies");
  ASSERT_FALSE(project.empty());
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{project};
  const auto tessaro = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {TIMEOUT_PROGRAM, "-k", "10", "120", TESSARO_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    return testutil::Run(argv);
  };

  testutil::RunResult sdk = tessaro(
      {"sdk", "generate", "-config_dir", project.string(), "-platform", "javascript", "-output_dir", "../web/src/sdk"});
  ASSERT_EQ(sdk.status, 0) << sdk.out << sdk.err;
  EXPECT_EQ(FilesUnder(project / "web/src/sdk"), PackageFiles(true, true));

  // One entry per combination of the bindings.
  std::ofstream(project / "connector/connector.yaml") << R"(connectorId: catalogue
generate:
  javascriptSdk:
    - outputDir: ../generated/javascript
      package: "@movies/catalogue"
      react: true
      quillon: true
    - outputDir: ../generated/react-only
      package: "@movies/react-only"
      react: true
    - outputDir: ../generated/plain
      package: "@movies/plain"
)";
  testutil::RunResult gen = tessaro({"generate", "-config_dir", project.string()});
  ASSERT_EQ(gen.status, 0) << gen.out << gen.err;
  EXPECT_EQ(FilesUnder(project / "generated/javascript"), PackageFiles(true, true));
  EXPECT_EQ(FilesUnder(project / "generated/react-only"), PackageFiles(true, false));
  EXPECT_EQ(FilesUnder(project / "generated/plain"), PackageFiles(false, false));

  std::vector<std::string> argv = Check();
  for (const std::string& s : std::vector<std::string>{"--consumer", src + "/tests/jsgen/consumers/movies.ts",
                               (project / "generated/javascript").string(), (project / "generated/react-only").string(),
                               (project / "generated/plain").string(), (project / "web/src/sdk").string()}) {
    argv.push_back(s);
  }
  testutil::RunResult r = testutil::Run(argv);
  EXPECT_EQ(r.status, 0) << r.out << r.err;

  // The dev server writes the package on its first load.
  fs::remove_all(project / "generated");
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.string(), "-enable_output_generated_sdk"});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  EXPECT_TRUE(dev.WaitForLog("javascriptSdk wrote into", 3, std::chrono::seconds(60))) << dev.Log();
  EXPECT_EQ(FilesUnder(project / "generated/javascript"), PackageFiles(true, true));
}

// An app over the generated package of tests/jsgen/app/project, compiled
// with `tsc --strict` (its @ts-expect-error lines make it handle null
// answers) and run with node against `tessaro dev` through a stand-in of the
// client runtime: the answers come through as the types describe them.
TEST_F(JsgenTypeCheckE2eTest, StrictAppRunsAgainstTheDevServer) {
  const fs::path src = TESSARO_SOURCE_DIR;
  const fs::path project = testutil::CopyToTempDir((src / "tests/jsgen/app/project").string());
  ASSERT_FALSE(project.empty());
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{project};
  testutil::RunResult gen =
      testutil::Run({TIMEOUT_PROGRAM, "-k", "10", "120", TESSARO_BIN, "generate", "-config_dir", project.string()});
  ASSERT_EQ(gen.status, 0) << gen.out << gen.err;

  const fs::path app = project / "app";
  fs::create_directories(app / "node_modules/corvane");
  fs::copy_file(src / "tests/jsgen/tessaro.js", app / "node_modules/corvane/tessaro.js");
  fs::copy_file(src / "tests/jsgen/app/app.ts", app / "app.ts");
  std::ofstream(app / "tsconfig.json") << R"({"compilerOptions": {"strict": true, "module": "commonjs",
    "moduleResolution": "node10", "target": "es2020", "lib": ["es2020", "dom"], "outDir": "out"},
    "files": ["app.ts", ")" << (src / "tests/jsgen/modules.d.ts").string() << R"("]})";
  testutil::RunResult tsc = testutil::Run({TIMEOUT_PROGRAM, "-k", "10", "300", NODE_PROGRAM,
                                           (src / "tests/node_modules/typescript/bin/tsc").string(), "-p",
                                           (app / "tsconfig.json").string()});
  ASSERT_EQ(tsc.status, 0) << tsc.out << tsc.err;

  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.string()});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  http::testing::Reply memory =
      http::testing::Fetch(dev.port(), "POST", "/emulator/configure", R"({"useDummy":true})",
                           {{"Content-Type", "application/json"}});
  ASSERT_EQ(memory.status, 200) << memory.body;
  testutil::RunResult run = testutil::Run({TIMEOUT_PROGRAM, "-k", "10", "120", NODE_PROGRAM, (app / "out/app.js").string()},
                                          {{"TESSARO_URL", dev.BaseURL()}});
  ASSERT_EQ(run.status, 0) << run.out << run.err << dev.Log();
  EXPECT_EQ(run.out,
            R"({"first":{"title":"Arrival","genre":"SCIFI","views":"9007199254740993","released":"2016-09-01",)"
            R"("sequelOf":"none"},"third":{"title":"Rest","sequelOf":"Return","sequelOfSequelOf":"Arrival"},)"
            R"("missing":"null","list":["Arrival<-none:SCIFI","Rest<-Return:none","Return<-Arrival:none"],)"
            R"("nothing":null})"
            "\n");
}

}  // namespace
}  // namespace tessaro::jsgen
