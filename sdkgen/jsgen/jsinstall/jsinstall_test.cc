/*
 * Drives the install step end to end in a temporary folder made for each test. Fake managers
 * record their calls in one shared log file, so a test checks which command ran, where it ran, or
 * that none ran. Install builds the step and runs it synchronously, and Calls then reads the log
 * back. Messages go through a LogCapture, which has to exist before the step runs. The lock file
 * choice and the package.json check are also called directly.
 */
#include "sdkgen/jsgen/jsinstall/jsinstall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/testutil/log_capture.h"

namespace tessaro::jsinstall {
namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Fake npm, pnpm and yarn first on PATH: each appends its name, arguments
// and working folder to calls.log and exits with $FAKE_STATUS (0 unless set).
// The real registry is never reached.
class JsInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp rewrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/jsinstall_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "project/app");
    fs::create_directories(dir_ / "project/gen/js");
    for (const char* tool : {"npm", "pnpm", "yarn"}) {
      fs::path script = dir_ / "bin" / tool;
      // The temporary stream closes at the end of this statement, so the script is complete before
      // it is made executable. `$0`, `$*` and `pwd` expand when the script runs, which lets one
      // text serve all three tools.
      std::ofstream(script) << "#!/bin/sh\necho \"$(basename \"$0\") $* @ $(pwd)\" >> " << (dir_ / "calls.log").string()
                            << "\nexit ${FAKE_STATUS:-0}\n";
      fs::permissions(script, fs::perms::owner_all);
    }
    // The old PATH stays behind the fake folder because the scripts themselves need `basename`
    // from it.
    const char* path = std::getenv("PATH");
    saved_path_ = path ? path : "";
    setenv("PATH", ((dir_ / "bin").string() + ":" + saved_path_).c_str(), 1);
  }
  // The environment belongs to the whole process, so without this a later test in the same binary
  // would inherit the changed PATH or exit status.
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    unsetenv("FAKE_STATUS");
    fs::remove_all(dir_);
  }

  void Put(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }
  // A log that was never written reads as an empty string, which is how the tests assert that no
  // manager ran.
  std::string Calls() {
    std::ifstream in(dir_ / "calls.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string App() const { return (dir_ / "project/app").string(); }

  // The step of a library at project/gen/js for the application at
  // project/app, configured from the connector folder project/conn.
  void Install(std::string package_json_dir = "../app") {
    // SetUp doesn't create project/conn; its path only serves as the base for the relative
    // folders.
    config::SDKOptions options{.OutputDir = "../gen/js", .Package = "@m/catalogue", .PackageJSONDir = package_json_dir};
    collector::PostStep step = InstallPackage(options, (dir_ / "project/conn").string());
    EXPECT_FALSE(step((dir_ / "project/gen/js").string()));
  }

  fs::path dir_;
  std::string saved_path_;
};

TEST_F(JsInstallTest, LockFileChoosesTheManager) {
  struct Case {
    std::vector<const char*> lock_files;
    const char* call;
  };
  for (const Case& c : std::vector<Case>{
           {{}, "npm install --ignore-scripts file:../gen/js"},
           {{"package-lock.json"}, "npm install --ignore-scripts file:../gen/js"},
           {{"pnpm-lock.yaml", "package-lock.json"}, "pnpm link ../gen/js"},
           {{"yarn.lock", "package-lock.json"}, "yarn add link:../gen/js"},
       }) {
    // The scripts append and lock files would pile up, so each case starts without the app folder
    // and the log. Put creates the folder again.
    fs::remove_all(dir_ / "project/app");
    fs::remove(dir_ / "calls.log");
    Put("project/app/package.json", R"({"name": "web", "dependencies": {"react": "^18"}})");
    for (const char* f : c.lock_files) Put(fs::path("project/app") / f, "lock");
    Install();
    // Comparing the whole log also proves that exactly one command ran.
    EXPECT_EQ(Calls(), std::string(c.call) + " @ " + App() + "\n") << c.call;
  }
}

TEST_F(JsInstallTest, LockFileLinkingOutOfTheAppIsNotRead) {
  Put("project/app/package.json", "{}");
  Put("elsewhere/yarn.lock", "lock");
  // yarn.lock comes first in the order, so reading this link would choose yarn. The pnpm link
  // below resolves to a file inside the app and therefore counts.
  fs::create_symlink(dir_ / "elsewhere/yarn.lock", dir_ / "project/app/yarn.lock");
  Put("project/app/locks/pnpm.yaml", "lock");
  fs::create_symlink("locks/pnpm.yaml", dir_ / "project/app/pnpm-lock.yaml");
  EXPECT_EQ(getPackageManager(App()).Name, "pnpm");
  fs::remove(dir_ / "project/app/pnpm-lock.yaml");
  PackageManagerInfo npm = getPackageManager(App());
  EXPECT_EQ(npm.Name, "npm");
  EXPECT_EQ(npm.lockfiledata, "");
}

TEST_F(JsInstallTest, AlreadyLinkedPackagesAreNotInstalledAgain) {
  struct Case {
    const char* manifest;
    bool installs;
  };
  // A devDependencies link suffices in the third case, where dependencies names the package too,
  // but not when it stands alone. A manifest that doesn't parse, or is null, leads to no
  // installation.
  for (const Case& c : std::vector<Case>{
           {R"({"dependencies": {"@m/catalogue": "link:../gen/js"}})", false},
           {R"({"dependencies": {"@m/catalogue": "file:../gen/js"}})", false},
           {R"({"dependencies": {"@m/catalogue": "^1.0.0"}, "devDependencies": {"@m/catalogue": "file:../gen/js"}})",
            false},
           {R"({"devDependencies": {"@m/catalogue": "file:../gen/js"}})", true},
           {R"({"dependencies": {"@m/catalogue": "file:../other"}})", true},
           {"not json", false},
           {"null", false},
       }) {
    Put("project/app/package.json", c.manifest);
    EXPECT_EQ(shouldInstallPackage("@m/catalogue", App(), "../gen/js"), c.installs) << c.manifest;
  }
  testutil::LogCapture logs;
  Put("project/app/package.json", R"({"dependencies": {"@m/catalogue": "link:../gen/js"}})");
  Install();
  EXPECT_EQ(Calls(), "");
  EXPECT_THAT(logs.messages(google::GLOG_INFO),
              Contains("Package @m/catalogue is already installed. Skipping installation"));
}

TEST_F(JsInstallTest, SkipsAndFailuresOnlyLog) {
  testutil::LogCapture logs;
  Install("");
  Install();  // no package.json in the app folder
  EXPECT_EQ(Calls(), "");
  EXPECT_THAT(logs.messages(google::GLOG_INFO),
              Contains("generate.javascriptSdk.packageJsonDir is not specified, skipping automatic installation of "
                       "JS package"));
  EXPECT_THAT(logs.messages(google::GLOG_INFO),
              Contains("Unable to find package.json. Skipping automatic installation of @m/catalogue"));

  // An absolute packageJsonDir is used as it stands; a failing manager is
  // logged and the step still succeeds.
  Put("project/app/package.json", "{}");
  setenv("FAKE_STATUS", "3", 1);
  Install(App());
  EXPECT_THAT(Calls(), HasSubstr("npm install --ignore-scripts file:../gen/js @ " + App()));
  // The log shows the path found through PATH, while calls.log shows only the script's base name.
  EXPECT_THAT(logs.messages(google::GLOG_INFO),
              Contains("Running command: " + (dir_ / "bin/npm").string() + " install --ignore-scripts file:../gen/js"));
  EXPECT_THAT(logs.messages(google::GLOG_ERROR), Contains(HasSubstr("Failed to install package: exit status 3")));

  // No manager on PATH at all.
  setenv("PATH", "/nonexistent", 1);
  // The lookup fails before anything starts, and Install still expects the step to return no
  // error.
  Install();
  EXPECT_THAT(logs.messages(google::GLOG_ERROR),
              Contains(HasSubstr("Failed to install package: exec: \"npm\": executable file not found in $PATH")));
}

}  // namespace
}  // namespace tessaro::jsinstall
