// The generated Swift packages, written to disk and parsed with the Swift
// grammar (tests/syntax/check.mjs): any syntax error or missing token fails.

#include <gtest/gtest.h>

#include <filesystem>

#include "sdkgen/sdkgentest/sdkgentest.h"
#include "sdkgen/swiftgen/swiftgen.h"
#include "sdkgen/swiftgen/swiftgen_fixture.h"
#include "tests/testutil/syntax_check.h"

namespace tessaro::swiftgen {
namespace {

namespace fs = std::filesystem;

TEST(SwiftgenSyntaxE2eTest, FixturePackagesParse) {
  // A non-empty result is the reason the check cannot run here; the test is then skipped with that
  // reason instead of failing.
  const std::string missing = testutil::SyntaxCheckUnavailable(TESSARO_SOURCE_DIR, "swift");
  if (!missing.empty()) GTEST_SKIP() << missing;
  sdkgentest::ScratchDir scratch("swiftgen");
  ASSERT_FALSE(scratch.path().empty());
  const fs::path& dir = scratch.path();

  auto schema = swiftgentest::LoadFixtureSchema();
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  // Collects the paths from all cases, so that the grammar check after the loop runs once over the
  // lot.
  std::vector<std::string> files;
  struct Case {
    std::string name;
    const char* ops;
    config::SDKOptions options;
  };
  // The first two cases share a connector and differ in options, which covers both publisher
  // styles and a local SDK path. The third has no operations left, so it covers files with empty
  // sections.
  for (const Case& c : std::vector<Case>{
           {"full", swiftgentest::kFullConnector, {.Package = "Full"}},
           {"object", swiftgentest::kFullConnector,
            {.Package = "Object", .CoreSdkPackageLocation = "../sdk", .ObservablePublisher = "observableObject"}},
           {"empty", swiftgentest::kNoOperations, {.Package = "Empty"}},
           {"nesting", swiftgentest::kNestingAndKeywords, {.Package = "Nesting"}},
       }) {
    auto info = swiftgentest::ParseConnector(**schema, c.name, c.ops);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    auto out = swiftgentest::Generate<Generator>(*info, c.options);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    // Each package goes into a folder named after its case; otherwise the Package.swift of one
    // case would overwrite that of the one before.
    for (std::string& file : sdkgentest::WriteFiles(dir / c.name, out->files, ".swift")) files.push_back(std::move(file));
  }
  // One broken file among them shows that the check does catch errors.
  EXPECT_TRUE(sdkgentest::OnlyBrokenFileFails(TESSARO_SOURCE_DIR, "swift", files, dir / "broken.swift",
                                              "public struct A {\n  public var x: Int =\n}\n", 16));
}

// The identifier check of tests/syntax/names.mjs over a package whose
// project names what the generated code declares and names itself: every
// reference must resolve to the declaration the generator meant.
TEST(SwiftgenSyntaxE2eTest, NamesResolveInTheirScopes) {
  const std::string missing = testutil::SyntaxCheckUnavailable(TESSARO_SOURCE_DIR, "swift");
  if (!missing.empty()) GTEST_SKIP() << missing;
  sdkgentest::ScratchDir scratch("swiftgen-names");
  ASSERT_FALSE(scratch.path().empty());
  // One inner list per package, unlike the flat list of the syntax test, because the same type
  // names, such as MovieKey, are declared in more than one package.
  std::vector<std::vector<std::string>> modules;
  struct Case {
    std::string name;
    // A function pointer lets a row choose its schema; the schema is loaded anew in the loop and
    // lives until the row's files are written.
    base::Result<std::unique_ptr<graphql::Schema>> (*load)();
    const char* ops;
  };
  for (const Case& c : std::vector<Case>{
           {"hostile", swiftgentest::LoadHostileSchema, swiftgentest::kHostileConnector},
           {"full", swiftgentest::LoadFixtureSchema, swiftgentest::kFullConnector},
           {"nesting", swiftgentest::LoadFixtureSchema, swiftgentest::kNestingAndKeywords},
       }) {
    auto schema = c.load();
    ASSERT_TRUE(schema.ok()) << schema.error().Message();
    auto info = swiftgentest::ParseConnector(**schema, c.name, c.ops);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    // The package name can be the same for all rows, since the output folder comes from the case
    // name.
    auto out = swiftgentest::Generate<Generator>(*info, {.Package = "Names"});
    ASSERT_TRUE(out.ok()) << out.error().Message();
    modules.push_back(sdkgentest::WriteFiles(scratch.path() / c.name, out->files, ".swift"));
  }
  testutil::RunResult r = testutil::CheckNames(TESSARO_SOURCE_DIR, "swift", modules);
  // The output of the checker is printed on failure, as the status alone would not tell which name
  // failed to resolve.
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace tessaro::swiftgen
