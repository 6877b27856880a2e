// Every client library of the shared fixture, and of the project of hostile
// names (tests/sdkgen/hostile), judged by the tools of its language. One row
// per platform: the options it is generated with and the check it must pass;
// a platform without a row fails the first test, so a new platform comes
// with its check.
//
// Shared fixture: Kotlin, Swift and Dart files are parsed with their
// tree-sitter grammars (tests/syntax/check.mjs), each run beside a broken
// file the grammar must refuse; JavaScript packages go through
// tests/jsgen/check.mjs (JSON, `node --check`, the TypeScript compiler over
// declarations and code, and loading both module forms).
//
// Hostile names: the project is generated as `generate` does it, every
// platform of every connector. JavaScript goes through the same package
// check, Kotlin through the compiler (tests/kotlingen/compile.mjs), Swift and
// Dart through the identifier check of tests/syntax/names.mjs (tree-sitter
// accepts a name declared twice or a reserved word): every declared name an
// identifier of the language, not reserved where it stands, unique in its
// scope.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "core/cel/env/env.h"
#include "core/plan/step/graph/init/init.h"
#include "emulator/collector/collector.h"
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
  // The folder of the platform's libraries in the hostile project
  // (generated/<connector>/<folder>).
  std::string folder;
  // For the identifier check: a text whose names it must refuse, with the
  // finding it must print.
  std::string misnamed;
  std::string misnamed_finding;
};

void PrintTo(const LanguageCheck& check, std::ostream* os) { *os << check.platform; }

const std::vector<LanguageCheck>& Checks() {
  static const auto* checks = new std::vector<LanguageCheck>{
      {.platform = "javascriptSdk",
       .options = {.OutputDir = "../js", .Package = "@fixture/shared", .React = true, .Quillon = true},
       .folder = "javascript"},
      {.platform = "kotlinSdk",
       .options = {.Package = "com.example.shared"},
       .language = "kotlin",
       .ext = ".kt",
       .broken = "package a\n\npublic data class X(\n  val y: Int\n {\n}\n",
       .folder = "kotlin"},
      {.platform = "swiftSdk",
       .options = {.Package = "Shared"},
       .language = "swift",
       .ext = ".swift",
       .broken = "public struct A {\n  public var x: Int =\n}\n",
       .folder = "swift",
       .misnamed = "public struct A: Identifiable {\n  public var id: Int?\n  public var id: Self { self }\n}\n",
       .misnamed_finding = ":3:14: property id is declared twice in its scope"},
      {.platform = "dartSdk",
       .options = {.Package = "shared_sdk"},
       .language = "dart",
       .ext = ".dart",
       .broken = "class A {\n  A({});\n}\n",
       .folder = "dart",
       .misnamed = "enum Kind {\n  values,\n}\n",
       .misnamed_finding = ":2:3: enum value values is a member of its enum"},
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

// ---- the project of hostile names ----

fs::path HostileProject() { return fs::path(TESSARO_SOURCE_DIR) / "tests/sdkgen/hostile"; }

// Every output of the hostile project, by output folder, generated once.
const base::Result<std::map<std::string, source::Sources>>& HostileOutputs() {
  static const auto* outputs = [] {
    celenv::Init();
    stepgraphinit::Init();
    auto* out = new base::Result<std::map<std::string, source::Sources>>(base::New("not generated"));
    base::Result<config::Config> cfg = config::Load(HostileProject().string());
    if (!cfg.ok()) {
      *out = cfg.error();
      return out;
    }
    collector::Collector root;
    if (base::Error err = GenerateSDK(nullptr, root, *cfg)) {
      *out = err;
      return out;
    }
    *out = root.GeneratedOutputs();
    return out;
  }();
  return *outputs;
}

// The platform's libraries of the hostile project written under `dir`, one
// folder per connector: the folders, and the files ending in `ext` of each.
std::vector<std::pair<fs::path, std::vector<std::string>>> WriteHostile(const LanguageCheck& check,
                                                                        const fs::path& dir) {
  std::vector<std::pair<fs::path, std::vector<std::string>>> out;
  for (const auto& [path, files] : *HostileOutputs()) {
    const fs::path rel = fs::path(path).lexically_relative(HostileProject() / "generated");
    auto part = rel.begin();
    if (part == rel.end() || std::next(part) == rel.end() || *std::next(part) != check.folder) continue;
    const fs::path folder = dir / rel;
    out.emplace_back(folder, sdkgentest::WriteFiles(folder, files, check.ext));
  }
  return out;
}

// What the renames keep: a renamed name reads and writes what the server
// does (the JSON key, the enum value's text, the operation's name).
TEST(HostileNamesTest, RenamedNamesKeepWhatTheServerWrites) {
  ASSERT_TRUE(HostileOutputs().ok()) << HostileOutputs().error().Message();
  struct Case {
    const char* folder;  // under generated/c
    const char* file;
    std::vector<const char*> lines;
  } cases[] = {
      {"javascript", "index.cjs.js",
       {"executeQuery_Ref.operationName = 'ExecuteQuery';", "exports.executeQuery_ = function executeQuery_(dc) {"}},
      {"kotlin/com/example/hostile/c", "CConnectorEnums.kt",
       {"`init`,", "@kotlinx.serialization.SerialName(\"name\") name_,",
        "com.example.hostile.c.EnumValueSerializer<Kind>(entries, mapOf(Kind.name_ to \"name\", "
        "Kind.ordinal_ to \"ordinal\", Kind.entries_ to \"entries\"))"}},
      {"kotlin/com/example/hostile/c", "MembersQuery.kt", {"val companion: Companion_"}},
      {"swift/HostileC", "Sources/COperations.swift",
       {"case .rawValue_: return \"rawValue\"", "case \"Type\": self = .Type_", "case id_ = \"id\"",
        "public struct EncoderString: Decodable, Sendable {"}},
      {"dart", "c.dart",
       {"default_('default'),", "return const Known(Kind.values_);",
        "return e is Known<Kind> ? e.value.serialName : e.stringValue;"}},
      {"dart", "members.dart", {"hashCode_ = nativeFromJson<String>(json['hashCode']),"}},
      {"dart", "movies_of_kind.dart",
       {"Optional<Kind> _kind = Optional.optional((data) => Kind.values.firstWhere((e) => e.serialName == data), "
        "(Kind e) => e.serialName);"}},
  };
  for (const Case& c : cases) {
    const std::string folder = (HostileProject() / "generated/c" / c.folder).string();
    auto library = HostileOutputs()->find(folder);
    ASSERT_NE(library, HostileOutputs()->end()) << folder;
    auto file = library->second.find(c.file);
    ASSERT_NE(file, library->second.end()) << c.file;
    for (const char* line : c.lines) EXPECT_TRUE(sdkgentest::HasBlock(file->second, line)) << c.file;
  }
}

class HostileNamesE2eTest : public ::testing::TestWithParam<LanguageCheck> {};

TEST_P(HostileNamesE2eTest, LibrariesLoadCompileOrPassTheIdentifierCheck) {
  const LanguageCheck& check = GetParam();
  if (std::string(NODE_PROGRAM).empty() || !fs::exists(NODE_PROGRAM)) GTEST_SKIP() << "node is not installed";
  if (std::string(TIMEOUT_PROGRAM).empty()) GTEST_SKIP() << "timeout(1) is not installed";
  ASSERT_TRUE(HostileOutputs().ok()) << HostileOutputs().error().Message();
  sdkgentest::ScratchDir scratch("hostile-" + check.platform);
  ASSERT_FALSE(scratch.path().empty());
  const auto libraries = WriteHostile(check, scratch.path());
  // The connector of hostile names and the four whose ids are no
  // identifiers.
  ASSERT_EQ(libraries.size(), 5u);
  const std::string src = TESSARO_SOURCE_DIR;
  auto node = [&](std::vector<std::string> args) {
    args.insert(args.begin(), {TIMEOUT_PROGRAM, "-k", "10", "900", NODE_PROGRAM});
    return testutil::Run(args);
  };

  if (check.language.empty()) {
    if (!fs::exists(fs::path(src) / "tests/node_modules/typescript/package.json")) {
      GTEST_SKIP() << "tests/node_modules has no TypeScript (scripts/bootstrap installs it)";
    }
    std::vector<std::string> args = {src + "/tests/jsgen/check.mjs"};
    for (const auto& [folder, files] : libraries) args.push_back(folder.string());
    testutil::RunResult r = node(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  } else if (check.language == "kotlin") {
    std::vector<std::string> args = {src + "/tests/kotlingen/compile.mjs"};
    for (const auto& [folder, files] : libraries) args.push_back(folder.string());
    testutil::RunResult r = node(args);
    if (r.status == 77) GTEST_SKIP() << r.out;
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  } else {
    if (std::string missing = testutil::SyntaxCheckUnavailable(src, check.language); !missing.empty()) {
      GTEST_SKIP() << missing;
    }
    // Each library is a module of its own; one more holds names the check
    // must refuse, so a check that finds nothing fails too.
    std::vector<std::vector<std::string>> modules;
    for (const auto& [folder, files] : libraries) {
      ASSERT_FALSE(files.empty()) << folder;
      modules.push_back(files);
    }
    const fs::path misnamed = scratch.path() / ("misnamed" + check.ext);
    std::ofstream(misnamed) << check.misnamed;
    modules.push_back({misnamed.string()});
    testutil::RunResult r = testutil::CheckNames(src, check.language, modules);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    size_t count = 1;
    for (const auto& [folder, files] : libraries) count += files.size();
    EXPECT_EQ(r.out, misnamed.string() + check.misnamed_finding + "\n" + std::to_string(count) + " files, 1 findings\n")
        << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Platforms, HostileNamesE2eTest, ::testing::ValuesIn(Checks()),
                         [](const ::testing::TestParamInfo<LanguageCheck>& info) { return info.param.platform; });

INSTANTIATE_TEST_SUITE_P(Platforms, LanguageCheckE2eTest, ::testing::ValuesIn(Checks()),
                         [](const ::testing::TestParamInfo<LanguageCheck>& info) { return info.param.platform; });

}  // namespace
}  // namespace tessaro::sdkgen
