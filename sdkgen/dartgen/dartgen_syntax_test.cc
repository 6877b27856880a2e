// The generated Dart libraries, written to disk and parsed with the Dart
// grammar (tests/syntax/check.mjs): any syntax error or missing token fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sdkgen/dartgen/dartgen.h"
#include "sdkgen/dartgen/dartgen_fixture.h"
#include "tests/testutil/syntax_check.h"

namespace tessaro::dartgen {
namespace {

namespace fs = std::filesystem;

TEST(DartgenSyntaxE2eTest, FixtureLibrariesParse) {
  const std::string missing = testutil::SyntaxCheckUnavailable(TESSARO_SOURCE_DIR, "dart");
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string tmpl = (fs::temp_directory_path() / "dartgen-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{dir};

  auto schema = dartgentest::LoadFixtureSchema();
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  std::vector<std::string> files;
  struct Case {
    std::string id;
    const char* ops;
  };
  for (const Case& c : std::vector<Case>{
           // Every kind of field and variable, a hidden response, a type inside itself.
           {"full", dartgentest::kFullConnector},
           // No operations: a connector class without methods.
           {"empty", "query Old @retired { movies { id } }"},
       }) {
    auto info = dartgentest::ParseConnector(**schema, c.id, c.ops);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    auto out = dartgentest::Generate(*info);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    for (const auto& [path, content] : out->files) {
      const fs::path file = dir / c.id / path;
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << content;
      if (path.ends_with(".dart")) files.push_back(file.string());
    }
  }
  // One broken file among them shows that the check does catch errors (and
  // saves a second start of the grammar).
  const fs::path broken = dir / "broken.dart";
  std::ofstream(broken) << "class A {\n  A({});\n}\n";
  files.push_back(broken.string());
  testutil::RunResult r = testutil::CheckSyntax(TESSARO_SOURCE_DIR, "dart", files);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("7 passed, 1 failed")) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith(broken.string() + ":"));
}

}  // namespace
}  // namespace tessaro::dartgen
