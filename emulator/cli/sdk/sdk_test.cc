/*
 * Checks how the command-line overrides of `sdk generate` change a loaded project, and that the
 * top-level `generate` command narrows to one connector. Each test gets a fresh project on disk,
 * parses real flag strings into a command and inspects the configuration that loadConfig returns,
 * without generating anything. Error texts are compared too, since users see them.
 */
#include "emulator/cli/sdk/sdk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "emulator/cli/generate/generate.h"

namespace tessaro::sdk {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// A project with three connectors: a (JavaScript twice, Kotlin, tools),
// b (Dart) and c (no generate block).
class LoadConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/sdk_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Put("tessaro.yaml", "specVersion: v1\nserviceId: s\nlocation: l\nschema:\n  source: schema\n"
                        "connectorDirs: [a, b, c]\n");
    Put("schema/s.gql", "type T @table { x: Int }");
    // The JavaScript block is a list and the Kotlin block a single mapping; both forms end up as
    // lists in the loaded configuration.
    Put("a/connector.yaml",
        "connectorId: a\ngenerate:\n  javascriptSdk:\n    - outputDir: js1\n    - outputDir: js2\n"
        "  kotlinSdk:\n    outputDir: kt\n  llmTools:\n    outputFile: tools.json\n");
    Put("b/connector.yaml", "connectorId: b\ngenerate:\n  dartSdk:\n    outputDir: dart\n");
    Put("c/connector.yaml", "connectorId: c\n");
  }
  void TearDown() override { fs::remove_all(dir_); }
  void Put(const fs::path& rel, const std::string& text) {
    fs::create_directories((dir_ / rel).parent_path());
    std::ofstream(dir_ / rel) << text;
  }

  // loadConfig of `sdk generate` with these flags.
  base::Result<config::Config> Load(const std::vector<std::string>& args) {
    GenerateSubCmd cmd;
    base::FlagSet f("generate", base::FlagSet::ErrorHandling::kContinueOnError);
    cmd.SetFlags(f);
    // Parse returns an error that tests true on failure, so false means the flags were accepted.
    EXPECT_FALSE(f.Parse(args));
    return cmd.loadConfig(dir_.string());
  }

  fs::path dir_;
};

std::vector<std::string> Ids(const config::Config& cfg) {
  std::vector<std::string> out;
  for (const auto& c : cfg.Connectors) out.push_back(c.ConnectorID);
  return out;
}

TEST_F(LoadConfigTest, ConnectorPlatformAndOutputOverrides) {
  base::Result<config::Config> all = Load({});
  ASSERT_TRUE(all.ok()) << all.error().Message();
  EXPECT_THAT(Ids(*all), ElementsAre("a", "b", "c"));

  // In list order; twice listed, twice selected.
  base::Result<config::Config> picked = Load({"-connector_id", "b,a,b"});
  ASSERT_TRUE(picked.ok());
  EXPECT_THAT(Ids(*picked), ElementsAre("b", "a", "b"));

  // One platform: its list only; tools and other platforms dropped; a
  // connector without a block gets an empty one.
  base::Result<config::Config> kotlin = Load({"-platform", "kotlin"});
  ASSERT_TRUE(kotlin.ok());
  EXPECT_EQ(kotlin->Connectors[0].Generate->KotlinSdk.size(), 1u);
  EXPECT_TRUE(kotlin->Connectors[0].Generate->JavascriptSdk.empty());
  EXPECT_FALSE(kotlin->Connectors[0].Generate->LlmTools.has_value());
  // b configured only Dart, so choosing Kotlin leaves it a block with nothing to generate.
  EXPECT_TRUE(kotlin->Connectors[1].Generate->DartSdk.empty());
  ASSERT_TRUE(kotlin->Connectors[2].Generate.has_value());

  // Every library of every platform gets the folder; tools keep theirs.
  base::Result<config::Config> out = Load({"-output_dir", "../out"});
  ASSERT_TRUE(out.ok());
  const config::GenerateConfig& a = *out->Connectors[0].Generate;
  // The folder is stored exactly as typed; loading does not join it to the connector's folder.
  EXPECT_EQ(a.JavascriptSdk[0].OutputDir, "../out");
  EXPECT_EQ(a.JavascriptSdk[1].OutputDir, "../out");
  EXPECT_EQ(a.KotlinSdk[0].OutputDir, "../out");
  EXPECT_EQ(a.LlmTools->OutputFile, "tools.json");
  // Unlike -platform, -output_dir does not create a block for a connector that has none.
  EXPECT_FALSE(out->Connectors[2].Generate.has_value());

  struct Case {
    std::vector<std::string> args;
    const char* error;
  };
  // The list is split at commas without trimming, so the second id keeps its blank, and platform
  // names are case-sensitive.
  for (const Case& c : std::vector<Case>{
           {{"-connector_id", "a, b"}, "connector \" b\" is not found"},
           {{"-platform", "Kotlin"}, "unsupported platform: Kotlin. Please choose one of javascript, dart, kotlin or "
                                     "swift"},
       }) {
    base::Result<config::Config> r = Load(c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), c.error);
  }
}

TEST_F(LoadConfigTest, TopLevelGenerateKeepsOneConnector) {
  auto load = [&](const std::string& id, const std::string& folder) {
    // The other command takes its folder straight through loadConfig as well, so no generation
    // runs here.
    generate::Cmd cmd;
    base::FlagSet f("generate", base::FlagSet::ErrorHandling::kContinueOnError);
    cmd.SetFlags(f);
    EXPECT_FALSE(f.Parse({"-connector_id", id}));
    return cmd.loadConfig(folder);
  };
  base::Result<config::Config> cfg = load("b", dir_.string());
  ASSERT_TRUE(cfg.ok());
  EXPECT_THAT(Ids(*cfg), ElementsAre("b"));
  EXPECT_EQ(load("x", dir_.string()).error().Message(), "connector \"x\" is not found");
  // Loading fails before any connector is looked up. Just the start of the message is compared,
  // because the rest is the loader's own text.
  EXPECT_THAT(load("", "/nonexistent-sdk-test").error().Message(),
              ::testing::StartsWith("could not load config from \"/nonexistent-sdk-test\": "));
}

}  // namespace
}  // namespace tessaro::sdk
