// The generated Swift packages, written to disk and parsed with the Swift
// grammar (tests/syntax/check.mjs): any syntax error or missing token fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "sdkgen/swiftgen/swiftgen.h"
#include "sdkgen/swiftgen/swiftgen_fixture.h"
#include "tests/testutil/syntax_check.h"

namespace tessaro::swiftgen {
namespace {

namespace fs = std::filesystem;

TEST(SwiftgenSyntaxE2eTest, FixturePackagesParse) {
  const std::string missing = testutil::SyntaxCheckUnavailable(TESSARO_SOURCE_DIR, "swift");
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::string tmpl = (fs::temp_directory_path() / "swiftgen-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{dir};

  auto schema = swiftgentest::LoadFixtureSchema();
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  std::vector<std::string> files;
  struct Case {
    std::string name;
    const char* ops;
    config::SDKOptions options;
  };
  for (const Case& c : std::vector<Case>{
           {"full", swiftgentest::kFullConnector, {.Package = "Full"}},
           {"object", swiftgentest::kFullConnector,
            {.Package = "Object", .CoreSdkPackageLocation = "../sdk", .ObservablePublisher = "observableObject"}},
           {"empty", swiftgentest::kNoOperations, {.Package = "Empty"}},
       }) {
    auto info = swiftgentest::ParseConnector(**schema, c.name, c.ops);
    ASSERT_TRUE(info.ok()) << info.error().Message();
    auto out = swiftgentest::Generate<Generator>(*info, c.options);
    ASSERT_TRUE(out.ok()) << out.error().Message();
    for (const auto& [path, content] : out->files) {
      const fs::path file = dir / c.name / path;
      fs::create_directories(file.parent_path());
      std::ofstream(file, std::ios::binary) << content;
      if (path.ends_with(".swift")) files.push_back(file.string());
    }
  }
  // One broken file among them shows that the check does catch errors (and
  // saves a second start of the grammar, which takes seconds).
  const fs::path broken = dir / "broken.swift";
  std::ofstream(broken) << "public struct A {\n  public var x: Int =\n}\n";
  files.push_back(broken.string());
  testutil::RunResult r = testutil::CheckSyntax(TESSARO_SOURCE_DIR, "swift", files);
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::HasSubstr("12 passed, 1 failed")) << r.out << r.err;
  EXPECT_THAT(r.out, ::testing::StartsWith(broken.string() + ":"));
}

}  // namespace
}  // namespace tessaro::swiftgen
