// The generated Dart libraries, written to disk and parsed with the Dart
// grammar (tests/syntax/check.mjs): any syntax error or missing token fails.

#include <gtest/gtest.h>

#include <filesystem>

#include "sdkgen/dartgen/dartgen_fixture.h"
#include "sdkgen/sdkgentest/sdkgentest.h"
#include "tests/testutil/syntax_check.h"

namespace tessaro::dartgen {
namespace {

namespace fs = std::filesystem;

TEST(DartgenSyntaxE2eTest, FixtureLibrariesParse) {
  const std::string missing = testutil::SyntaxCheckUnavailable(TESSARO_SOURCE_DIR, "dart");
  if (!missing.empty()) GTEST_SKIP() << missing;
  sdkgentest::ScratchDir scratch("dartgen");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path& dir = scratch.path();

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
    for (std::string& file : sdkgentest::WriteFiles(dir / c.id, out->files, ".dart")) files.push_back(std::move(file));
  }
  // One broken file among them shows that the check does catch errors.
  EXPECT_TRUE(sdkgentest::OnlyBrokenFileFails(TESSARO_SOURCE_DIR, "dart", files, dir / "broken.dart",
                                              "class A {\n  A({});\n}\n", 7));
}

}  // namespace
}  // namespace tessaro::dartgen
