// The generated API end to end: schemas compile into their engine schema
// (goldens of the extension documents, checked by the reference GraphQL
// implementation), and generated fields' arguments parse into Static.

#include "core/schema/model/module/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/schema/model/module/moduletest.h"
#include "core/schema/prelude/prelude.h"
#include "tests/testutil/subprocess.h"

namespace tessaro::module {
namespace {

using ::testing::IsEmpty;
using tree::treetest::Reports;
using tree::treetest::ReadFile;

source::Sources MoviesSources() {
  source::Sources s;
  for (const char* f : {"movies.gql", "reviews.gql"}) {
    s[std::string("schema/") + f] = ReadFile(std::string(TESSARO_MODULE_EXAMPLES "/movies/schema/") + f);
  }
  return s;
}

source::Sources FixtureSources() { return {{"fixture.gql", ReadFile(TESSARO_MODULE_TESTDATA "/fixture.gql")}}; }

// The prelude for `env` and the user's files, with the extension documents
// given, built by the reference implementation.
void ExpectReferenceBuilds(const engineenv::Env& env, const std::vector<std::string>& files) {
  std::string flags;
  for (const auto& s : prelude::Default().Preview()) {
    if (env.Has(s->name)) flags += s->name + ",";
  }
  std::vector<std::string> argv{TESSARO_MODULE_NODE, TESSARO_MODULE_SOURCE "/tests/tree/check_sdl.mjs", "--flags",
                                flags};
  argv.insert(argv.end(), files.begin(), files.end());
  testutil::RunResult run = testutil::Run(argv);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// The whole pipeline on the example project and the fixture: no diagnostics,
// the extension documents as frozen, and the reference implementation builds
// the sources with them on the prelude.
TEST(ModuleTest, PipelineRunsEndToEnd) {
  const bool update = std::getenv("TESSARO_UPDATE_GOLDEN") != nullptr;
  for (const auto& [name, sources] : std::vector<std::pair<std::string, source::Sources>>{
           {"movies", MoviesSources()}, {"fixture", FixtureSources()}}) {
    SCOPED_TRACE(name);
    Reports reports;
    auto env = model::modeltest::Env();
    moduletest::Compiled c = moduletest::Compile(reports, sources, env);
    ASSERT_NE(c.module, nullptr);
    EXPECT_THAT(reports.Texts(), IsEmpty());
    std::map<std::string, std::string> docs = c.tree->Extensions();
    EXPECT_EQ(docs.size(), 5u);

    std::filesystem::path golden = std::filesystem::path(TESSARO_MODULE_TESTDATA) / "golden" / name;
    std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / ("module_" + name);
    std::filesystem::create_directories(dir);
    std::vector<std::string> files;
    for (const auto& [file, text] : sources) {
      std::ofstream(dir / std::filesystem::path(file).filename()) << text;
      files.push_back((dir / std::filesystem::path(file).filename()).string());
    }
    for (const auto& [key, text] : docs) {
      std::filesystem::path path = golden / (key + ".gql");
      if (update) {
        std::filesystem::create_directories(golden);
        std::ofstream(path) << text;
      }
      EXPECT_EQ(text, ReadFile(path.string())) << path;
      files.push_back(path.string());
    }
    if (std::string(TESSARO_MODULE_NODE).empty()) continue;
    ExpectReferenceBuilds(*env, files);
  }
}

}  // namespace
}  // namespace tessaro::module
