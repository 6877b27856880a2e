// `tessaro generate` and `tessaro sdk` as users run them, on copies of the
// example project.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>

#include "tests/testutil/dev_process.h"
#include "tests/testutil/subprocess.h"
#include "tests/testutil/syntax_check.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;

std::string Read(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void Write(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

class GenerateE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    project_ = testutil::CopyToTempDir(std::string(TESSARO_SOURCE_DIR) + "/examples/movies");
    ASSERT_FALSE(project_.empty());
    fs::remove_all(project_ / "generated");
  }
  void TearDown() override { fs::remove_all(project_); }

  // The program with a bound on its run time.
  testutil::RunResult Tessaro(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), {"/usr/bin/timeout", "120", TESSARO_BIN, "-logtostderr"});
    return testutil::Run(args, env);
  }

  fs::path Tools() const { return project_ / "generated/tools/catalogue.json"; }

  fs::path project_;
};

TEST_F(GenerateE2eTest, ToolDescriptionsOfTheExample) {
  testutil::RunResult r = Tessaro({"generate", "-config_dir", project_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.err, HasSubstr("Generated all sources. Writing them to disk..."));
  const std::string golden = Read(fs::path(TESSARO_SOURCE_DIR) / "tests/sdkgen/testdata/catalogue_tools.json");
  ASSERT_FALSE(golden.empty());
  // The file ends without a line break; the golden copy has one.
  EXPECT_EQ(Read(Tools()) + "\n", golden);

  const std::string node = NODE_PROGRAM;
  const fs::path ajv = fs::path(TESSARO_SOURCE_DIR) / "tests/node_modules/ajv";
  if (node.empty() || node.ends_with("NOTFOUND") || !fs::exists(ajv)) {
    GTEST_SKIP() << "node or the npm JSON Schema validator is missing (run scripts/bootstrap)";
  }
  testutil::RunResult check = testutil::Run(
      {"/usr/bin/timeout", "60", node, std::string(TESSARO_SOURCE_DIR) + "/tests/sdkgen/check_tools.mjs", Tools().string()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("15 passed, 0 failed"));
}

TEST_F(GenerateE2eTest, SecondRunRewritesAndKeepsForeignFiles) {
  ASSERT_EQ(Tessaro({"generate", "-config_dir", project_.string()}).status, 0);
  Write(project_ / "generated/tools/notes.txt", "mine");
  // Drop one operation and regenerate from inside the project.
  std::string ops = Read(project_ / "connector/mutations.gql");
  const size_t at = ops.find("mutation MarkReviewHelpful");
  ASSERT_NE(at, std::string::npos);
  ops.erase(at, ops.find("\n}\n", at) + 3 - at);
  Write(project_ / "connector/mutations.gql", ops);
  testutil::RunResult r = testutil::Run({"/usr/bin/timeout", "120", TESSARO_BIN, "sdk", "generate", "-config_dir", "."}, {},
                                        (project_ / "connector").string());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(Read(Tools()), Not(HasSubstr("MarkReviewHelpful")));
  EXPECT_THAT(Read(Tools()), HasSubstr("\"name\": \"AddMovie\""));
  EXPECT_EQ(Read(project_ / "generated/tools/notes.txt"), "mine");
}

TEST_F(GenerateE2eTest, FailuresWriteNothing) {
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {{"generate", "-config_dir", project_.string(), "-connector_id", "nope"}, 1,
            "Failed to generate SDKs:\nconnector \"nope\" is not found"},
           {{"sdk", "generate"}, 1, "Failed to generate SDKs:\nrequired flag --config_dir was not specified"},
           {{"sdk", "generate", "-config_dir", project_.string(), "-platform", "Kotlin"}, 1,
            "unsupported platform: Kotlin. Please choose one of javascript, dart, kotlin or swift"},
           {{"sdk", "generate", "-bogus"}, 2, "flag provided but not defined: -bogus"},
           {{"sdk"}, 2, "Usage: sdk <flags> <subcommand> <subcommand args>\n\nSubcommands:\n"},
       }) {
    testutil::RunResult r = Tessaro(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.message)) << r.err;
    EXPECT_FALSE(fs::exists(project_ / "generated")) << r.err;
  }
  testutil::RunResult listing = Tessaro({"sdk", "commands"});
  EXPECT_EQ(listing.status, 0);
  EXPECT_EQ(listing.out, "help\ncommands\nflags\ngenerate\nconnector\npull\n");
}

// An output set onto a file the run did not generate (the project's own, a
// user's, a folder where a file goes, a first run into a folder holding the
// user's package.json and README.md) is refused by name, and the whole
// project is as it was, byte for byte.
TEST_F(GenerateE2eTest, OutputsOntoFilesItDidNotGenerateChangeNothing) {
  Write(project_ / "app/settings.json", "{\"theme\": \"dark\"}\n");
  Write(project_ / "web/package.json", "{\"name\": \"web\", \"private\": true}\n");
  Write(project_ / "web/README.md", "# My app\n");
  fs::create_directory_symlink(project_ / "schema", project_ / "linked");
  const std::string single = "  llmTools:\n    outputFile: ";
  struct Case {
    std::string block;  // the generate block's entry
    std::string error;
  };
  const std::vector<Case> cases = {
      {single + "../schema/movies.gql", "is the project's own file \"schema/movies.gql\", which it loads"},
      {single + "./../connector/../schema/reviews.gql", "is the project's own file \"schema/reviews.gql\""},
      {single + "../linked/movies.gql", "is the project's own file \"schema/movies.gql\""},
      {single + "../tessaro.yaml", "is the project's own file \"tessaro.yaml\""},
      {single + "connector.yaml", "is the project's own file \"connector/connector.yaml\""},
      {single + "queries.gql", "is the project's own file \"connector/queries.gql\""},
      {single + "../app/settings.json", "/app/settings.json\" was not generated here, and this run would write over it"},
      {single + "../schema", "/schema\" is a folder: the output file must name a file, not a folder"},
      {"  javascriptSdk:\n    outputDir: ../web\n    package: web-sdk\n",
       "file \"README.md\" is in the way: the folder has no list of the files generated into it"},
      {"  dartSdk:\n    outputDir: ../web\n    package: web_sdk\n", "file \"README.md\" is in the way"},
      {"  javascriptSdk:\n    outputDir: ../schema\n    package: web-sdk\n", "unexpected file \"movies.gql\""},
      {"  dartSdk:\n    outputDir: ../linked\n    package: web_sdk\n", "unexpected file \"movies.gql\""},
      {"  javascriptSdk:\n    outputDir: " + project_.string() + "\n    package: web-sdk\n", "unexpected file"},
      {"  swiftSdk:\n    outputDir: ../tessaro.yaml\n    package: Web\n",
       "/tessaro.yaml\" is a file: the output folder must name a folder"},
      {"  dartSdk:\n    outputDir: ../tessaro.yaml\n    package: web_sdk\n",
       "/tessaro.yaml\" is a file: the output folder must name a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.block);
    Write(project_ / "connector/connector.yaml", "connectorId: catalogue\ngenerate:\n" + c.block + "\n");
    const std::map<std::string, std::string> before = testutil::Snapshot(project_);
    testutil::RunResult r = Tessaro({"generate", "-config_dir", project_.string()});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_THAT(r.err, HasSubstr(c.error));
    EXPECT_THAT(r.err, Not(HasSubstr("Writing them to disk")));
    EXPECT_EQ(testutil::Snapshot(project_), before);
  }
}

// One folder is one folder however its path is spelled, no output is a file
// the project would load as its source, and a link that leads nowhere is
// named for what it is: each spelling is refused with its message and the
// project is as it was, byte for byte.
TEST_F(GenerateE2eTest, OutputSpellingsAreJudgedWhereTheyLead) {
  const std::string js = "  javascriptSdk:\n    outputDir: ";
  const std::string dart = "  dartSdk:\n    outputDir: ";
  const std::string tools = "  llmTools:\n    outputFile: ";
  auto link = [](const std::string& target, const std::string& at) {
    return [=](const fs::path& p) {
      fs::create_directories((p / at).parent_path());
      fs::create_symlink(target, p / at);
    };
  };
  auto folder_and_link = [&](const std::string& folder, const std::string& target, const std::string& at) {
    return [=](const fs::path& p) {
      fs::create_directories(p / folder);
      link(target, at)(p);
    };
  };
  struct Case {
    const char* name;
    std::function<void(const fs::path& project)> arrange;
    std::string block;
    std::string error;  // P stands for the project folder
  };
  const std::vector<Case> cases = {
      {"one folder as written twice", [](const fs::path&) {},
       js + "../generated/js\n    package: a-sdk\n" + dart + "../generated/js\n    package: b_sdk\n",
       "outputDir must be distinct, but found \"P/generated/js\" in multiple places: connector \"catalogue\" "
       "javascriptSdk, connector \"catalogue\" dartSdk\n"},
      {"one folder through ..", [](const fs::path&) {},
       js + "../generated/js\n    package: a-sdk\n" + dart + "../schema/../generated/./js/\n    package: b_sdk\n",
       "outputDir must be distinct, but found \"P/generated/js\" in multiple places"},
      {"one folder through a symbolic link", folder_and_link("generated/js", "generated/js", "linkjs"),
       "  javascriptSdk:\n    - outputDir: ../generated/js\n      package: a-sdk\n"
       "    - outputDir: ../linkjs\n      package: b-sdk\n",
       "outputDir must be distinct, but found \"P/generated/js\" in multiple places: connector \"catalogue\" "
       "javascriptSdk, connector \"catalogue\" javascriptSdk as \"P/linkjs\" (one folder on disk: "
       "\"P/generated/js\")"},
      {"a parent folder through a symbolic link", folder_and_link("generated", "generated", "gen"),
       js + "../generated/js\n    package: a-sdk\n" + tools + "../gen/js/tools.json\n",
       "outputDir must be disjoint, but found \"P/generated/js\" [connector \"catalogue\" javascriptSdk] is a "
       "parent folder of \"P/gen/js/tools.json\" [connector \"catalogue\" llmTools] (on disk: \"P/generated/js\" "
       "holds \"P/generated/js/tools.json\")"},
      {"a link to a missing folder", link("generated/js", "linkjs"), js + "../linkjs\n    package: a-sdk\n",
       "[connector \"catalogue\" javascriptSdk]: outputDir \"P/linkjs\" cannot be written: \"P/linkjs\" is a link "
       "to \"P/generated/js\", which does not exist; create what the link leads to"},
      {"a link to a missing folder above the output", link("generated/js", "linkjs"),
       dart + "../linkjs/dart\n    package: b_sdk\n",
       "outputDir \"P/linkjs/dart\" cannot be written: \"P/linkjs\" is a link to \"P/generated/js\", which does not "
       "exist"},
      {"a link to a missing file above a tools file", link("nothing.json", "generated/dangling"),
       tools + "../generated/dangling/tools.json\n",
       "outputFile \"P/generated/dangling/tools.json\" cannot be written: \"P/generated/dangling\" is a link"},
      {"a tools file onto a link to a missing file", link("nothing.json", "generated/tools.json"),
       tools + "../generated/tools.json\n",
       "\"P/generated/tools.json\" is a link to \"P/generated/nothing.json\": the output file would replace the "
       "link"},
      {"a link onto the schema", link("schema/movies.gql", "tools.json"), tools + "../tools.json\n",
       "\"P/tools.json\" is a link to the project's own file \"schema/movies.gql\", which it loads"},
      {"a file in the schema folder", [](const fs::path&) {}, tools + "../schema/tools.gql\n",
       "[connector \"catalogue\" llmTools]: \"P/schema/tools.gql\" would become a source of the project: the "
       "project loads every .gql file in the schema folder \"schema\" as schema"},
      {"a file in a new folder of the connector folder", [](const fs::path&) {}, tools + "generated/tools.gql\n",
       "\"P/connector/generated/tools.gql\" would become a source of the project: the project loads every .gql "
       "file in the folder \"connector\" of connector \"catalogue\" as operations"},
      {"a file in the schema folder through a link", link("schema", "linked"), tools + "../linked/more/tools.gql\n",
       "\"P/linked/more/tools.gql\" would become a source of the project"},
  };
  const std::string example = std::string(TESSARO_SOURCE_DIR) + "/examples/movies";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = testutil::CopyToTempDir(example);
    ASSERT_FALSE(dir.empty());
    fs::remove_all(dir / "generated");
    c.arrange(dir);
    Write(dir / "connector/connector.yaml", "connectorId: catalogue\ngenerate:\n" + c.block);
    const std::map<std::string, std::string> before = testutil::Snapshot(dir);
    testutil::RunResult r = Tessaro({"generate", "-config_dir", dir.string()});
    EXPECT_EQ(r.status, 1) << r.err;
    std::string want = c.error;
    for (size_t at; (at = want.find("\"P/")) != std::string::npos;) want.replace(at + 1, 1, dir.string());
    EXPECT_THAT(r.err, HasSubstr(want));
    EXPECT_THAT(r.err, Not(HasSubstr("Writing them to disk")));
    EXPECT_EQ(testutil::Snapshot(dir), before);
    fs::remove_all(dir);
  }
}

// A run of some connectors (-connector_id) keeps its outputs apart from the
// others' as a run of every connector does: a second connector whose Kotlin
// and JavaScript libraries go into the example's folders, or whose Kotlin
// library goes inside the example's, is refused by the run of either with
// the whole run's message, and every library generated before stays as it
// was, byte for byte.
TEST_F(GenerateE2eTest, ARunOfOneConnectorKeepsApartFromTheOthersOutputs) {
  ASSERT_EQ(Tessaro({"generate", "-config_dir", project_.string()}).status, 0);
  Write(project_ / "tessaro.yaml", Read(project_ / "tessaro.yaml") + "  - shelf\n");
  Write(project_ / "shelf/shelf.gql", "query Shelved @auth(level: PUBLIC) { movies { title } }\n");
  const std::string kotlin = "  kotlinSdk:\n    outputDir: ../generated/kotlin";
  const std::string catalogue = project_.string() + "/generated/kotlin/com/example/movies/catalogue";
  struct Case {
    const char* name;
    std::string block;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"one folder", kotlin + "\n    package: com.example.movies.catalogue\n  javascriptSdk:\n    outputDir: "
                         "../generated/javascript\n    package: shelf-sdk\n",
       "outputDir must be distinct, but found \"" + project_.string() +
           "/generated/javascript\" in multiple places: connector \"catalogue\" javascriptSdk, connector \"shelf\" "
           "javascriptSdk\noutputDir must be distinct, but found \"" + catalogue +
           "\" in multiple places: connector \"catalogue\" kotlinSdk, connector \"shelf\" kotlinSdk"},
      {"one inside the other", kotlin + "/com/example/movies/catalogue/more\n    package: com.example.more\n",
       "outputDir must be disjoint, but found \"" + catalogue + "\" [connector \"catalogue\" kotlinSdk] is a parent "
           "folder of \"" + catalogue + "/more/com/example/more\" [connector \"shelf\" kotlinSdk]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write(project_ / "shelf/connector.yaml", "connectorId: shelf\ngenerate:\n" + c.block);
    const std::map<std::string, std::string> before = testutil::Snapshot(project_);
    for (const std::vector<std::string>& run : std::vector<std::vector<std::string>>{
             {"generate"},
             {"generate", "-connector_id", "catalogue"},
             {"generate", "-connector_id", "shelf"},
             {"sdk", "generate", "-connector_id", "shelf"}}) {
      std::string label;
      for (const std::string& a : run) label += a + " ";
      std::vector<std::string> args = run;
      args.insert(args.end(), {"-config_dir", project_.string()});
      testutil::RunResult r = Tessaro(args);
      EXPECT_EQ(r.status, 1) << label << r.err;
      EXPECT_THAT(r.err, HasSubstr("Failed to generate SDKs:\n" + c.error + "\n")) << label;
      EXPECT_THAT(r.err, Not(HasSubstr("Writing them to disk"))) << label;
      EXPECT_TRUE(testutil::Snapshot(project_) == before) << label << "changed the project";
    }
  }
}

// After a folder's list was deleted, the generator's own files of an
// earlier run are not told from the user's: the run stops naming what is
// missing and what to do, and writes nothing.
TEST_F(GenerateE2eTest, AFolderWhoseListWasDeletedIsJudgedWithoutIt) {
  Write(project_ / "connector/connector.yaml",
        "connectorId: catalogue\ngenerate:\n  dartSdk:\n    outputDir: ../generated/dart\n    package: movies\n");
  ASSERT_EQ(Tessaro({"generate", "-config_dir", project_.string()}).status, 0);
  fs::remove(project_ / "generated/dart/.tessaro-generated");
  // One operation less: the README the run writes differs from the one there.
  std::string ops = Read(project_ / "connector/mutations.gql");
  const size_t at = ops.find("mutation MarkReviewHelpful");
  ASSERT_NE(at, std::string::npos);
  ops.erase(at, ops.find("\n}\n", at) + 3 - at);
  Write(project_ / "connector/mutations.gql", ops);
  const std::map<std::string, std::string> before = testutil::Snapshot(project_);
  testutil::RunResult r = Tessaro({"generate", "-config_dir", project_.string()});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_THAT(r.err, HasSubstr("file \"README.md\" is in the way: the folder has no list of the files generated into "
                               "it (.tessaro-generated), so nothing tells whether it was generated here"));
  EXPECT_THAT(r.err, HasSubstr("Delete it if an earlier generation left it; if it is yours, move or rename it."));
  EXPECT_EQ(testutil::Snapshot(project_), before);
}

// A name in each position a user controls, at the longest `generate` takes
// and one past it. The limit is found by trying (a binary search over the
// name's length), not assumed: past it the run is refused with an error
// naming the limit and every refused run leaves the project byte for byte
// as it was, also over the libraries a run at the limit wrote; at the limit
// the libraries are written and the Kotlin ones compile (class files on
// disk, so their names meet the same limit).
TEST_F(GenerateE2eTest, LongNamesAtTheLimitAndOnePast) {
  const std::string example = std::string(TESSARO_SOURCE_DIR) + "/examples/movies";
  const std::string auth = "@auth(level: PUBLIC, insecureReason: \"test\")";
  const std::string all_platforms =
      "  javascriptSdk:\n    outputDir: ../generated/javascript\n    package: long-names\n"
      "  kotlinSdk:\n    outputDir: ../generated/kotlin\n    package: com.example.long\n"
      "  swiftSdk:\n    outputDir: ../generated/swift\n    package: Long\n"
      "  dartSdk:\n    outputDir: ../generated/dart\n    package: long_names\n";
  struct Position {
    std::string name;
    // The project files for a name; connector.yaml's generate block is
    // `all_platforms` unless given.
    std::function<std::map<std::string, std::string>(const std::string& name)> files;
    std::string refusal;  // what the error past the limit says
  };
  auto with = [&](std::map<std::string, std::string> files, const std::string& id = "catalogue",
                  const std::string& block = "") {
    files["connector/connector.yaml"] =
        "connectorId: " + id + "\ngenerate:\n" + (block.empty() ? all_platforms : block);
    return files;
  };
  const std::string limit = "past the limit of 255 bytes";
  const std::vector<Position> positions = {
      {"operation", [&](const std::string& n) {
         return with({{"connector/long.gql", "query Q" + n + " " + auth + " { movies { id } }\n"}});
       }, limit},
      {"alias", [&](const std::string& n) {
         return with({{"connector/long.gql", "query LongAlias " + auth + " { a" + n + ": movies { id } }\n"}});
       }, limit},
      // The schema holds a reference's constraint name, made of the field's,
      // to PostgreSQL's 63 bytes before any file name counts.
      {"field", [&](const std::string& n) {
         return with({{"schema/long.gql", "type Holder @table { f" + n + ": Movie }\n"},
                      {"connector/long.gql", "query LongField " + auth + " { holders { f" + n + " { id } } }\n"}});
       }, "should be shorter than 64 bytes"},
      {"type", [&](const std::string& n) {
         return with({{"schema/long.gql", "type T" + n + " @table(name: \"long_type\") { title: String }\n"},
                      {"connector/long.gql",
                       "mutation LongTable " + auth + " { t" + n + "_insert(data: {title: \"a\"}) }\n"}});
       }, limit},
      {"enum", [&](const std::string& n) {
         return with({{"schema/long.gql", "enum E" + n + " { ONE TWO }\ntype Holder @table { kind: E" + n + " }\n"},
                      {"connector/long.gql", "query LongEnum " + auth + " { holders { kind } }\n"}});
       }, limit},
      {"connector id", [&](const std::string& n) { return with({}, "c" + n); }, limit},
      {"Kotlin package", [&](const std::string& n) {
         return with({}, "catalogue", "  kotlinSdk:\n    outputDir: ../generated/kotlin\n    package: com.p" + n + "\n");
       }, limit},
      {"Swift package", [&](const std::string& n) {
         return with({}, "catalogue", "  swiftSdk:\n    outputDir: ../generated/swift\n    package: P" + n + "\n");
       }, limit},
      {"JavaScript package", [&](const std::string& n) {
         return with({}, "catalogue",
                     "  javascriptSdk:\n    outputDir: ../generated/javascript\n    package: p" + n + "\n");
       }, "it is longer than 206 characters"},
  };
  std::vector<fs::path> projects;
  std::vector<std::string> kotlin;  // compile.mjs --each groups
  for (const Position& p : positions) {
    SCOPED_TRACE(p.name);
    const fs::path dir = testutil::CopyToTempDir(example);
    ASSERT_FALSE(dir.empty());
    projects.push_back(dir);
    fs::remove_all(dir / "generated");
    // The run for a name of `length` bytes (the position's letter and "x"s);
    // whether it wrote. A refused run must leave everything as it was.
    auto run = [&](size_t length, std::string* err = nullptr) {
      for (const auto& [rel, text] : p.files(std::string(length - 1, 'x'))) Write(dir / rel, text);
      const std::map<std::string, std::string> before = testutil::Snapshot(dir);
      testutil::RunResult r = Tessaro({"generate", "-config_dir", dir.string()});
      if (err != nullptr) *err = r.err;
      if (r.status == 0) return true;
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(testutil::Snapshot(dir), before) << "a refused run at " << length << " bytes changed the project\n" << r.err;
      return false;
    };
    size_t ok = 1, refused = 1024;
    ASSERT_TRUE(run(ok));
    ASSERT_FALSE(run(refused)) << "no limit below " << refused;
    while (refused - ok > 1) {
      const size_t mid = (ok + refused) / 2;
      (run(mid) ? ok : refused) = mid;
    }
    // At the limit, over an earlier library; then one past it, over the
    // library the limit wrote.
    ASSERT_TRUE(run(ok));
    std::string err;
    ASSERT_FALSE(run(ok + 1, &err));
    EXPECT_THAT(err, HasSubstr(p.refusal)) << ok + 1;
    ASSERT_TRUE(run(ok));
    std::cout << p.name << ": at most " << ok << " bytes\n";
    if (fs::exists(dir / "generated/kotlin")) {
      if (!kotlin.empty()) kotlin.push_back("--");
      kotlin.push_back((dir / "generated/kotlin").string());
    }
  }
  const std::string node = NODE_PROGRAM;
  if (!node.empty() && !node.ends_with("NOTFOUND") && !kotlin.empty()) {
    std::vector<std::string> args = {"/usr/bin/timeout", "-k", "10", "1200", node,
                                     std::string(TESSARO_SOURCE_DIR) + "/tests/kotlingen/compile.mjs", "--each"};
    args.insert(args.end(), kotlin.begin(), kotlin.end());
    testutil::RunResult compiled = testutil::Run(args);
    if (compiled.status != 77) {
      EXPECT_EQ(compiled.status, 0) << compiled.out << compiled.err;
    }
  }
  for (const fs::path& dir : projects) fs::remove_all(dir);
}

// The example's Swift package: `generate` writes it beside the others, `sdk
// generate -platform swift -output_dir` alone, and its sources parse.
TEST_F(GenerateE2eTest, SwiftPackageOfTheExample) {
  const std::vector<std::string> files = {"Package.swift", "README.md", "Sources/CatalogueClient.swift",
                                          "Sources/CatalogueKeys.swift", "Sources/CatalogueOperations.swift"};
  testutil::RunResult r = Tessaro({"generate", "-config_dir", project_.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path package = project_ / "generated/swift/Catalogue";
  for (const std::string& f : files) EXPECT_TRUE(fs::exists(package / f)) << f << "\n" << r.err;
  EXPECT_TRUE(fs::exists(Tools()));
  EXPECT_THAT(Read(package / "Sources/CatalogueClient.swift"),
              HasSubstr("ConnectorConfig(serviceId: \"movies\", location: \"local\", connector: \"catalogue\")"));

  const fs::path out = project_ / "out";
  r = Tessaro({"sdk", "generate", "-config_dir", project_.string(), "-platform", "swift", "-output_dir", out.string()});
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<std::string> written, sources;
  for (const auto& e : fs::recursive_directory_iterator(out)) {
    if (!e.is_regular_file()) continue;
    written.push_back(fs::relative(e.path(), out / "Catalogue").string());
    if (e.path().extension() == ".swift") sources.push_back(e.path().string());
  }
  std::vector<std::string> listed = files;
  listed.push_back(".tessaro-generated");
  EXPECT_THAT(written, ::testing::UnorderedElementsAreArray(listed));

  const std::string missing = testutil::SyntaxCheckUnavailable(TESSARO_SOURCE_DIR, "swift");
  if (!missing.empty()) GTEST_SKIP() << missing;
  testutil::RunResult check = testutil::CheckSyntax(TESSARO_SOURCE_DIR, "swift", sources);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("4 passed, 0 failed"));
}

TEST_F(GenerateE2eTest, DartLibraryOfTheExample) {
  // Beside the example's operations, the schema's generated key input as a
  // variable (filter and order inputs are refused as variables by the
  // compiler, and so by generate).
  Write(project_ / "connector/filters.gql",
        "query FilterMovies($key: Movie_Key) @auth(level: PUBLIC) {\n"
        "  movies { id title }\n  movie(key: $key) { id }\n}\n");
  testutil::RunResult r = Tessaro({"sdk", "generate", "-config_dir", project_.string(), "-platform", "dart"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path dart = project_ / "generated/dart";
  std::vector<std::string> written, sources;
  for (const auto& e : fs::directory_iterator(dart)) {
    written.push_back(e.path().filename().string());
    if (e.path().extension() == ".dart") sources.push_back(e.path().string());
  }
  EXPECT_THAT(written, ::testing::UnorderedElementsAre(
                           ".tessaro-generated", "catalogue.dart", "README.md", "add_review.dart", "update_my_review.dart",
                           "delete_my_review.dart", "mark_review_helpful.dart", "add_movie.dart", "tag_movie.dart",
                           "add_actor.dart", "add_cast_member.dart", "remove_cast_member.dart", "list_movies.dart",
                           "list_movies_by_genre.dart", "search_movies.dart", "get_movie.dart",
                           "list_actor_movies.dart", "my_reviews.dart", "filter_movies.dart"));
  EXPECT_THAT(Read(dart / "catalogue.dart"), HasSubstr("library movies_catalogue;\n"));
  EXPECT_THAT(Read(dart / "get_movie.dart"), HasSubstr("class GetMovieMovieCast {"));
  EXPECT_THAT(Read(dart / "filter_movies.dart"), HasSubstr("class FilterMoviesVariablesKey {"));
  // One platform only: no other library, no tool descriptions.
  EXPECT_FALSE(fs::exists(Tools()));
  EXPECT_FALSE(fs::exists(project_ / "generated/javascript"));

  const std::string missing = testutil::SyntaxCheckUnavailable(TESSARO_SOURCE_DIR, "dart");
  if (!missing.empty()) GTEST_SKIP() << missing;
  testutil::RunResult check = testutil::CheckSyntax(TESSARO_SOURCE_DIR, "dart", sources);
  EXPECT_EQ(check.status, 0) << check.out << check.err;
  EXPECT_THAT(check.out, HasSubstr("17 passed, 0 failed"));
}

// One output that cannot be generated (the tool descriptions take no key-typed
// variable) and one refused folder (a foreign file) fail the command: it says
// why, each once, exits 1 and writes nothing, not even the outputs that
// generated. A variable named with a Dart reserved word is no failure at all
// (it becomes default_), and the tool descriptions see the variable's own
// kind, not what the Dart run made of it.
TEST_F(GenerateE2eTest, OneFailingOutputWritesNothing) {
  ASSERT_EQ(Tessaro({"generate", "-config_dir", project_.string()}).status, 0);
  const std::string tools_before = Read(Tools());
  const std::string dts_before = Read(project_ / "generated/javascript/index.d.ts");
  ASSERT_FALSE(tools_before.empty());
  Write(project_ / "connector/by_key.gql",
        "query MovieByKey($key: Movie_Key!, $default: String) @auth(level: PUBLIC) {\n"
        "  movie(key: $key) { id title }\n  movies(where: {title: {eq: $default}}) { id }\n}\n");
  // A folder with its list keeps a user's file of any extension; one without
  // refuses a foreign one.
  fs::remove_all(project_ / "generated/swift/Catalogue");
  Write(project_ / "generated/swift/Catalogue/notes.txt", "mine");
  testutil::RunResult r = Tessaro({"generate", "-config_dir", project_.string()});
  EXPECT_EQ(r.status, 1) << r.err;
  for (const std::string& message :
       std::vector<std::string>{"[connector \"catalogue\" llmTools]: failed to generate sources:\n"
        "operation MovieByKey: variable $key (Movie_Key): a key has no JSON Schema form, so the llmTools option "
        "cannot describe the operation as a tool; change the variable, or remove llmTools from the connector's "
        "generate block",
        "connector \"catalogue\" swiftSdk failed to traverse the output directory: unexpected file \"notes.txt\"."}) {
    size_t count = 0;
    for (size_t at = r.err.find(message); at != std::string::npos; at = r.err.find(message, at + 1)) ++count;
    EXPECT_EQ(count, 1u) << message << "\n" << r.err;
  }
  EXPECT_THAT(r.err, Not(HasSubstr("Writing them to disk")));
  EXPECT_EQ(Read(Tools()), tools_before);
  EXPECT_EQ(Read(project_ / "generated/javascript/index.d.ts"), dts_before);
  EXPECT_FALSE(fs::exists(project_ / "generated/dart/movie_by_key.dart"));
  EXPECT_FALSE(fs::exists(project_ / "generated/kotlin/com/example/movies/catalogue/MovieByKeyQuery.kt"));
  EXPECT_FALSE(fs::exists(project_ / "generated/swift/Catalogue/Sources"));

  // Without the tool descriptions the Dart library generates.
  r = Tessaro({"sdk", "generate", "-config_dir", project_.string(), "-platform", "dart"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string dart = Read(project_ / "generated/dart/movie_by_key.dart");
  EXPECT_THAT(dart, HasSubstr("_default.value = t;"));
  EXPECT_THAT(dart, HasSubstr("json['default']"));

  const std::string missing = testutil::SyntaxCheckUnavailable(TESSARO_SOURCE_DIR, "dart");
  if (!missing.empty()) GTEST_SKIP() << missing;
  testutil::RunResult check =
      testutil::CheckSyntax(TESSARO_SOURCE_DIR, "dart", {(project_ / "generated/dart/movie_by_key.dart").string()});
  EXPECT_EQ(check.status, 0) << check.out << check.err;
}

// A file of the user's beside each library survives regeneration, twice,
// while the file of an operation that is gone is removed.
TEST_F(GenerateE2eTest, UsersFilesInOutputFoldersSurvive) {
  ASSERT_EQ(Tessaro({"generate", "-config_dir", project_.string()}).status, 0);
  const std::vector<std::string> mine = {"generated/javascript/helpers.ts", "generated/javascript/esm/extra.js",
                                         "generated/swift/Catalogue/Sources/MyExt.swift", "generated/dart/my_ext.dart",
                                         "generated/dart/LICENSE", "generated/javascript/notes.txt",
                                         "generated/kotlin/com/example/movies/catalogue/Helpers.kt"};
  for (const std::string& f : mine) Write(project_ / f, "// mine\n");
  const fs::path dropped = project_ / "generated/dart/mark_review_helpful.dart";
  ASSERT_TRUE(fs::exists(dropped));
  std::string ops = Read(project_ / "connector/mutations.gql");
  const size_t at = ops.find("mutation MarkReviewHelpful");
  ASSERT_NE(at, std::string::npos);
  ops.erase(at, ops.find("\n}\n", at) + 3 - at);
  Write(project_ / "connector/mutations.gql", ops);

  for (const char* command : {"generate", "sdk"}) {
    std::vector<std::string> args = {"generate", "-config_dir", project_.string()};
    if (std::string(command) == "sdk") args.insert(args.begin(), "sdk");
    testutil::RunResult r = Tessaro(args);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& f : mine) {
      EXPECT_EQ(Read(project_ / f), "// mine\n") << f;
      EXPECT_THAT(r.err, HasSubstr(fs::path(f).filename().string() + "\": ")) << f;
    }
    EXPECT_THAT(r.err, HasSubstr("helpers.ts\": this generator did not write it"));
    EXPECT_FALSE(fs::exists(dropped));
  }
}

// Every Kotlin file says that removing its marker line keeps it: such a file
// survives regeneration untouched, as does a hand-written one, while a marked
// file the run no longer generates is deleted.
TEST_F(GenerateE2eTest, KotlinFilesWithoutTheMarkerAreKept) {
  const std::vector<std::string> kotlin = {"sdk", "generate", "-config_dir", project_.string(), "-platform", "kotlin"};
  ASSERT_EQ(Tessaro(kotlin).status, 0);
  const fs::path package = project_ / "generated/kotlin/com/example/movies/catalogue";
  std::string taken = Read(package / "GetMovieQuery.kt");
  const size_t marker = taken.find("// CORVANE_TESSARO_GENERATED_FILE MARKER ");
  ASSERT_NE(marker, std::string::npos);
  taken.erase(marker, taken.find('\n', marker) + 1 - marker);
  taken += "// edited by hand\n";
  Write(package / "GetMovieQuery.kt", taken);
  Write(package / "Helpers.kt", "package com.example.movies.catalogue\n\nfun helper() = 1\n");
  ASSERT_TRUE(fs::exists(package / "MarkReviewHelpfulMutation.kt"));
  std::string ops = Read(project_ / "connector/mutations.gql");
  const size_t at = ops.find("mutation MarkReviewHelpful");
  ASSERT_NE(at, std::string::npos);
  ops.erase(at, ops.find("\n}\n", at) + 3 - at);
  Write(project_ / "connector/mutations.gql", ops);

  for (int run = 0; run < 2; ++run) {
    testutil::RunResult r = Tessaro(kotlin);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Read(package / "GetMovieQuery.kt"), taken) << "run " << run;
    EXPECT_EQ(Read(package / "Helpers.kt"), "package com.example.movies.catalogue\n\nfun helper() = 1\n");
    EXPECT_FALSE(fs::exists(package / "MarkReviewHelpfulMutation.kt"));
    if (run == 0) {
      EXPECT_THAT(r.err, HasSubstr("GetMovieQuery.kt\": its generated-file marker was removed, so it is not rewritten"));
      EXPECT_THAT(r.err, HasSubstr("Helpers.kt\": it has no generated-file marker"));
    }
  }
}

// The Kotlin package of the example: `sdk generate -platform kotlin` writes
// only it, into the package's folders; every file parses with the Kotlin
// grammar and the package compiles against stubs of the client library.
TEST_F(GenerateE2eTest, KotlinPackageOfTheExample) {
  testutil::RunResult r = Tessaro({"sdk", "generate", "-config_dir", project_.string(), "-platform", "kotlin"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path package = project_ / "generated/kotlin/com/example/movies/catalogue";
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(package)) files.push_back(entry.path().filename().string());
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ::testing::IsSupersetOf({"CatalogueConnector.kt", "CatalogueConnectorKeys.kt",
                                              "CatalogueConnectorEnums.kt", "GetMovieQuery.kt",
                                              "AddReviewMutation.kt", "README.md"}));
  EXPECT_EQ(files.size(), 20u);  // 15 operations, the connector, keys, enums, the README and the list
  EXPECT_THAT(Read(package / "AddReviewMutation.kt"),
              HasSubstr("@kotlinx.serialization.SerialName(\"review_insert\") val key: ReviewKey"));
  EXPECT_FALSE(fs::exists(project_ / "generated/javascript"));
  EXPECT_FALSE(fs::exists(Tools()));

  // `generate` writes every library of the generate block.
  fs::remove_all(project_ / "generated");
  ASSERT_EQ(Tessaro({"generate", "-config_dir", project_.string()}).status, 0);
  EXPECT_TRUE(fs::exists(package / "CatalogueConnector.kt"));
  EXPECT_TRUE(fs::exists(project_ / "generated/javascript/index.d.ts"));
  EXPECT_TRUE(fs::exists(Tools()));

  const std::string missing = testutil::SyntaxCheckUnavailable(TESSARO_SOURCE_DIR, "kotlin");
  if (!missing.empty()) GTEST_SKIP() << missing;
  std::vector<std::string> sources;
  for (const std::string& f : files) {
    if (f.ends_with(".kt")) sources.push_back((package / f).string());
  }
  testutil::RunResult parsed = testutil::CheckSyntax(TESSARO_SOURCE_DIR, "kotlin", sources);
  EXPECT_EQ(parsed.status, 0) << parsed.out << parsed.err;
  EXPECT_THAT(parsed.out, HasSubstr("18 passed, 0 failed"));

  const std::string node = NODE_PROGRAM;
  const fs::path src = TESSARO_SOURCE_DIR;
  testutil::RunResult compiled = testutil::Run(
      {"/usr/bin/timeout", "-k", "10", "600", node, (src / "tests/kotlingen/compile.mjs").string(),
       (project_ / "generated/kotlin").string()});
  if (compiled.status == 77) GTEST_SKIP() << compiled.out;
  EXPECT_EQ(compiled.status, 0) << compiled.out << compiled.err;
}

// Two connectors' Kotlin libraries of one package, each with an enum of its
// own, compile together and every class loads: the helpers both would
// declare (EnumValue and its serializer) are in the first connector's
// library alone. While only the second used an enum it had them; once the
// first uses one too, the second's copies go.
TEST_F(GenerateE2eTest, KotlinLibrariesOfOnePackageCompileTogether) {
  Write(project_ / "tessaro.yaml", Read(project_ / "tessaro.yaml") + "  - shelf\n");
  Write(project_ / "schema/shelves.gql",
        "enum Format { FILM SERIES }\nenum Shelving { WALL FLOOR }\n"
        "type Shelf @table { format: Format shelving: Shelving title: String }\n");
  Write(project_ / "shelf/connector.yaml",
        "connectorId: shelf\ngenerate:\n  kotlinSdk:\n    outputDir: ../generated/kotlin-shelf\n"
        "    package: com.example.movies.catalogue\n");
  Write(project_ / "shelf/shelves.gql", "query Shelvings @auth(level: PUBLIC) { shelves { shelving title } }\n");
  const std::vector<std::string> kotlin = {"sdk", "generate", "-config_dir", project_.string(), "-platform", "kotlin"};
  const fs::path catalogue = project_ / "generated/kotlin/com/example/movies/catalogue";
  const fs::path shelf = project_ / "generated/kotlin-shelf/com/example/movies/catalogue";
  testutil::RunResult r = Tessaro(kotlin);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(catalogue / "EnumValue.kt"));
  EXPECT_TRUE(fs::exists(shelf / "EnumValue.kt"));

  Write(project_ / "connector/shelves.gql", "query ShelfFormats @auth(level: PUBLIC) { shelves { format } }\n");
  r = Tessaro(kotlin);
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* helper : {"EnumValue.kt", "EnumValueSerializer.kt"}) {
    EXPECT_TRUE(fs::exists(catalogue / helper)) << helper;
    EXPECT_FALSE(fs::exists(shelf / helper)) << helper;
  }
  EXPECT_THAT(Read(catalogue / "CatalogueConnectorEnums.kt"), HasSubstr("public enum class Format"));
  EXPECT_THAT(Read(shelf / "ShelfConnectorEnums.kt"), HasSubstr("public enum class Shelving"));

  const std::string node = NODE_PROGRAM;
  if (node.empty() || node.ends_with("NOTFOUND")) GTEST_SKIP() << "node is not installed";
  const fs::path src = TESSARO_SOURCE_DIR;
  testutil::RunResult compiled = testutil::Run(
      {"/usr/bin/timeout", "-k", "10", "1200", node, (src / "tests/kotlingen/compile.mjs").string(),
       (project_ / "generated/kotlin").string(), (project_ / "generated/kotlin-shelf").string()});
  if (compiled.status == 77) GTEST_SKIP() << compiled.out;
  EXPECT_EQ(compiled.status, 0) << compiled.out << compiled.err;
}

// With WATCH_APP_DIR set, operations inlined in the application's
// TypeScript become connector files under __app__ before generation.
TEST_F(GenerateE2eTest, AppSourcesAreCollectedIntoTheConnector) {
  Write(project_ / "connector/connector.yaml",
        "connectorId: catalogue\ngenerate:\n  javascriptSdk:\n    outputDir: ../generated/js\n    package: m\n"
        "    packageJsonDir: ../web\n");
  Write(project_ / "web/src/pages/home.tsx",
        "export const q = graphql`\nquery AppMovies @auth(level: PUBLIC) { movies { id } }\n`;\n");
  testutil::RunResult r =
      Tessaro({"sdk", "generate", "-config_dir", project_.string(), "-platform", "kotlin"}, {{"WATCH_APP_DIR", "1"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(Read(project_ / "connector/__app__/src/pages/home.gql"),
            "\nquery AppMovies @auth(level: PUBLIC) { movies { id } }\n");
}

}  // namespace
