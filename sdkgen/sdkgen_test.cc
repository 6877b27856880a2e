#include "sdkgen/sdkgen.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "core/cel/env/env.h"
#include "core/plan/step/graph/init/init.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "sdkgen/toolgen/toolgen.h"

namespace tessaro::sdkgen {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr char kSchema[] = R"(
enum Kind { FEATURE SHORT }
enum Mood { HAPPY SAD }
type Movie @table { title: String! genre: String kind: Kind mood: Mood }
type Review @table(key: ["movie", "userId"]) { movie: Movie! userId: String! rating: Int }
)";
constexpr char kOps[] = R"(
query ListMovies($genre: String) { movies(where: {genre: {eq: $genre}}) { id title } }
mutation AddReview($movieId: UUID!, $rating: Int) {
  review_insert(data: {movieId: $movieId, userId: "u", rating: $rating})
}
)";

// A stand-in generator: records its calls, writes one file, and fails where
// its script says so.
struct Script {
  std::string suffix;
  bool fail_prepare = false;
  bool fail_generate = false;
  std::string file = "index.ts";  // empty: a single-file output
};

class FakeGenerator final : public sdkmodel::CodeGenerator {
 public:
  FakeGenerator(std::string key, const Script& script, std::vector<std::string>* calls)
      : key_(std::move(key)), script_(script), calls_(calls) {}

  base::Error Generate(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig& config,
                       sdkmodel::Sink& sink) override {
    calls_->push_back(key_ + " prepare " + info.ID);
    if (script_.fail_prepare) return base::New("bad options");
    BASE_RETURN_IF_ERROR(sink.Open(script_.suffix));
    calls_->push_back(key_ + " generate " + info.ID + " " + std::to_string(info.Operations.size()));
    sink.WriteFile(script_.file, config.OutputDir());
    if (script_.fail_generate) return base::New("template broke");
    return base::Error();
  }

 private:
  std::string key_;
  Script script_;
  std::vector<std::string>* calls_;
};

class SdkgenTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    celenv::Init();
    stepgraphinit::Init();
  }

  SdkgenTest() {
    cfg_.Path = "/p";
    cfg_.SpecVersion = "v1";
    cfg_.ServiceID = "movies";
    cfg_.Location = "local";
    cfg_.MainSchemaFiles = source::Sources{{"schema.gql", kSchema}};
  }

  config::Connector& AddConnector(std::string id, std::optional<config::GenerateConfig> generate) {
    config::Connector& c = cfg_.Connectors.emplace_back();
    c.ConnectorID = id;
    c.Source = id;
    c.Generate = std::move(generate);
    c.Files = source::Sources{{"ops.gql", kOps}};
    return c;
  }

  // The program's platforms with stand-in generators for `keys` and none for
  // the others.
  Platforms Fakes(std::vector<std::string> keys = {"javascriptSdk", "kotlinSdk", "swiftSdk", "dartSdk", "llmTools"}) {
    Platforms platforms = ProgramPlatforms();
    for (Platform& p : platforms) {
      const std::string key(p.Key);
      p.Make = nullptr;
      if (std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
      p.Make = [this, key] { return std::make_unique<FakeGenerator>(key, scripts_[key], &calls_); };
    }
    return platforms;
  }

  std::string Generate(const Platforms& platforms) {
    base::Error err = GenerateSDK(nullptr, root_, cfg_, platforms);
    return err ? err.Message() : "";
  }

  std::vector<std::string> Nodes() const {
    std::vector<std::string> out;
    for (const auto& child : root_.children()) out.push_back(child->name() + " -> " + child->output_path());
    return out;
  }

  config::Config cfg_;
  collector::Collector root_;
  std::map<std::string, Script> scripts_;
  std::vector<std::string> calls_;
};

config::SDKOptions Out(std::string dir) { return config::SDKOptions{.OutputDir = std::move(dir), .Package = "p"}; }

TEST_F(SdkgenTest, RunsEveryConfiguredGeneratorInOrder) {
  AddConnector("b", config::GenerateConfig{.JavascriptSdk = {Out("../web/src/sdk")},
                                           .KotlinSdk = {Out("")},
                                           .SwiftSdk = {Out("/abs/swift")},
                                           .DartSdk = {Out("dart"), Out("dart2")},
                                           .LlmTools = config::LLMToolsOptions{"tools.json"}});
  // Without a generate block a connector is not even parsed.
  AddConnector("none", std::nullopt).Files = source::Sources{{"bad.gql", "query {"}};
  scripts_["kotlinSdk"].suffix = "com/example";
  EXPECT_EQ(Generate(Fakes()), "");
  EXPECT_THAT(calls_, ElementsAre("javascriptSdk prepare b", "javascriptSdk generate b 2", "kotlinSdk prepare b",
                                  "kotlinSdk generate b 2", "swiftSdk prepare b", "swiftSdk generate b 2",
                                  "dartSdk prepare b", "dartSdk generate b 2", "dartSdk prepare b",
                                  "dartSdk generate b 2", "llmTools prepare b", "llmTools generate b 2"));
  EXPECT_THAT(Nodes(), ElementsAre("connector \"b\" javascriptSdk -> /p/web/src/sdk",
                                   "connector \"b\" kotlinSdk -> /p/b/com/example",
                                   "connector \"b\" swiftSdk -> /abs/swift", "connector \"b\" dartSdk -> /p/b/dart",
                                   "connector \"b\" dartSdk -> /p/b/dart2", "connector \"b\" llmTools -> /p/b/tools.json"));
}

TEST_F(SdkgenTest, FolderChecks) {
  AddConnector("a", config::GenerateConfig{.JavascriptSdk = {Out(""), Out("."), Out("./"), Out(".."), Out("../..")},
                                           .KotlinSdk = {Out("same")},
                                           .SwiftSdk = {Out("same/inner")},
                                           .DartSdk = {Out("x")}});
  AddConnector("b", config::GenerateConfig{.JavascriptSdk = {Out("../a/same")},
                                           .DartSdk = {Out("../a/x-y"), Out("../a/x/deep")}});
  const std::string err = Generate(Fakes());
  std::vector<std::string> lines;
  for (std::string_view l : base::Split(err, "\n")) lines.emplace_back(l);
  EXPECT_THAT(lines, ElementsAre("[connector \"a\" javascriptSdk]: outputDir should be a separate directory, but got \"\"",
                                 "[connector \"a\" javascriptSdk]: outputDir should be a separate directory, but got \".\"",
                                 "[connector \"a\" javascriptSdk]: outputDir should be a separate directory, but got \"./\"",
                                 "[connector \"a\" javascriptSdk]: outputDir should be a separate directory, but got \"..\"",
                                 "[connector \"a\" javascriptSdk]: outputDir should be a separate directory, but got "
                                 "\"../..\"",
                                 "outputDir must be distinct, but found \"/p/a/same\" in multiple places: connector "
                                 "\"a\" kotlinSdk, connector \"b\" javascriptSdk",
                                 // Named by the first of the folder's records.
                                 "outputDir must be disjoint, but found \"/p/a/same\" [connector \"a\" kotlinSdk] is "
                                 "a parent folder of \"/p/a/same/inner\" [connector \"a\" swiftSdk]",
                                 // Not neighbours once sorted ("x-y" sorts between them), still found.
                                 "outputDir must be disjoint, but found \"/p/a/x\" [connector \"a\" dartSdk] is a parent "
                                 "folder of \"/p/a/x/deep\" [connector \"b\" dartSdk]"));
  // Refused and clashing runs leave no node: the caller writes the rest, and
  // two runs sharing a folder would delete each other's files.
  EXPECT_THAT(Nodes(), ElementsAre("connector \"b\" dartSdk -> /p/a/x-y"));
}

// Two connectors' Kotlin libraries in one package each compile alone; an
// application using both compiles only if they declare no class alike. Both
// are refused, naming each other, the classes and the package; a connector's
// own two libraries, libraries of other classes or of another package pass.
TEST_F(SdkgenTest, KotlinLibrariesOfOnePackageDeclareNoClassTwice) {
  auto kotlin = [](std::string dir, std::string package) {
    return config::SDKOptions{.OutputDir = std::move(dir), .Package = std::move(package)};
  };
  AddConnector("a", config::GenerateConfig{.KotlinSdk = {kotlin("kt", "com.example"), kotlin("kt2", "com.example")}});
  AddConnector("b", config::GenerateConfig{.KotlinSdk = {kotlin("kt", "com.example")}});
  AddConnector("c", config::GenerateConfig{.KotlinSdk = {kotlin("kt", "com.example")}}).Files =
      source::Sources{{"ops.gql", "query Other { movies { id } }"}};
  AddConnector("d", config::GenerateConfig{.KotlinSdk = {kotlin("kt", "com.other")}});
  const std::string err = Generate(ProgramPlatforms());
  std::vector<std::string> lines;
  for (std::string_view l : base::Split(err, "\n")) lines.emplace_back(l);
  const std::string rest =
      " both declare AddReviewMutation, AddReviewMutationImpl, AddReviewMutationKt, ListMoviesQuery, "
      "ListMoviesQueryImpl and 2 more in the Kotlin package com.example, so an application cannot use both "
      "libraries: give each connector a package of its own";
  // Said once for the two libraries of "a".
  EXPECT_THAT(lines, ElementsAre("[connector \"a\" kotlinSdk] and [connector \"b\" kotlinSdk]" + rest));
  EXPECT_THAT(Nodes(), ElementsAre("connector \"c\" kotlinSdk -> /p/c/kt/com/example",
                                   "connector \"d\" kotlinSdk -> /p/d/kt/com/other"));
}

// Two connectors' Kotlin libraries of one package, each with an enum of its
// own, compile together: the helpers every such library declares alike
// (EnumValue and its serializer) are written by the first connector's
// libraries only. Each library keeps its own enums.
TEST_F(SdkgenTest, KotlinLibrariesOfOnePackageShareTheEnumHelpers) {
  auto kotlin = [](std::string dir) {
    return config::SDKOptions{.OutputDir = std::move(dir), .Package = "com.example"};
  };
  AddConnector("a", config::GenerateConfig{.KotlinSdk = {kotlin("kt"), kotlin("kt2")}}).Files =
      source::Sources{{"ops.gql", "query Kinds { movies { kind } }"}};
  AddConnector("b", config::GenerateConfig{.KotlinSdk = {kotlin("kt")}}).Files =
      source::Sources{{"ops.gql", "query Moods { movies { mood } }"}};
  AddConnector("c", config::GenerateConfig{.KotlinSdk = {kotlin("kt")}}).Files =
      source::Sources{{"ops.gql", "query Titles { movies { title } }"}};
  EXPECT_EQ(Generate(ProgramPlatforms()), "");
  std::vector<std::string> files;
  for (const auto& child : root_.children()) {
    for (const auto& [path, _] : child->files()) {
      if (path.starts_with("EnumValue") || path.ends_with("Enums.kt")) files.push_back(child->name() + " " + path);
    }
  }
  const std::vector<std::string> a = {"connector \"a\" kotlinSdk AConnectorEnums.kt",
                                      "connector \"a\" kotlinSdk EnumValue.kt",
                                      "connector \"a\" kotlinSdk EnumValueSerializer.kt"};
  EXPECT_THAT(files, ElementsAre(a[0], a[1], a[2], a[0], a[1], a[2],
                                 "connector \"b\" kotlinSdk BConnectorEnums.kt",
                                 "connector \"c\" kotlinSdk CConnectorEnums.kt"));
}

// Outputs are compared where they lead on disk: one folder through a link is
// one folder, a parent reached through a link is a parent (also when it
// sorts after its child), a link that leads nowhere is refused naming it,
// and no output may be a file the project would load as its own source.
TEST_F(SdkgenTest, OutputsAreComparedWhereTheyLeadOnDisk) {
  char tmpl[] = "/tmp/sdkgen_test_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const fs::path t = fs::canonical(tmpl);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{t};
  for (const char* dir : {"gen/js", "gen/other", "schema", "a", "b", "c"}) fs::create_directories(t / dir);
  fs::create_directory_symlink(t / "gen/js", t / "linkjs");
  fs::create_directory_symlink("gen", t / "linkgen");
  fs::create_directory_symlink(t / "missing", t / "dangling");
  cfg_.Path = t.string();
  cfg_.Schema = config::Schema{.Source = "schema"};
  AddConnector("a", config::GenerateConfig{.JavascriptSdk = {Out("../gen/js")},
                                           .KotlinSdk = {Out("../schema/kt")},
                                           .SwiftSdk = {Out("../dangling/swift")},
                                           .DartSdk = {Out("../gen/other/deep")},
                                           .LlmTools = config::LLMToolsOptions{"../schema/sub/tools.gql"}});
  AddConnector("b", config::GenerateConfig{.JavascriptSdk = {Out("../linkjs")},
                                           .DartSdk = {Out("../linkgen/other")},
                                           .LlmTools = config::LLMToolsOptions{"sub/x.gql"}});
  // What the project does not load is fine there.
  AddConnector("c", config::GenerateConfig{.JavascriptSdk = {Out("../gen/c")},
                                           .LlmTools = config::LLMToolsOptions{"../schema/tools.json"}});
  scripts_["kotlinSdk"].file = "q.gql";
  scripts_["llmTools"].file = "";
  const std::string err = Generate(Fakes());
  const std::string d = t.string();
  for (const std::string& want : {
           "outputDir must be distinct, but found \"" + d + "/gen/js\" in multiple places: connector \"a\" "
           "javascriptSdk, connector \"b\" javascriptSdk as \"" + d + "/linkjs\" (one folder on disk: \"" + d +
           "/gen/js\")",
           "outputDir must be disjoint, but found \"" + d + "/linkgen/other\" [connector \"b\" dartSdk] is a parent "
           "folder of \"" + d + "/gen/other/deep\" [connector \"a\" dartSdk] (on disk: \"" + d + "/gen/other\" holds \"" +
           d + "/gen/other/deep\")",
           "[connector \"a\" swiftSdk]: outputDir \"" + d + "/dangling/swift\" cannot be written: \"" + d +
           "/dangling\" is a link to \"" + d + "/missing\", which does not exist; create what the link leads to, or "
           "set outputDir to a folder without a broken link in its path",
           "[connector \"a\" kotlinSdk]: \"" + d + "/schema/kt/q.gql\" would become a source of the project: the "
           "project loads every .gql file in the schema folder \"schema\" as schema, so the next load would read "
           "it; set outputDir outside the project's schema and connector folders\n",
           "[connector \"a\" llmTools]: \"" + d + "/schema/sub/tools.gql\" would become a source of the project: "
           "the project loads every .gql file in the schema folder \"schema\" as schema, so the next load would "
           "read it; set outputFile outside the project's schema and connector folders, or to a name not ending "
           "in .gql",
           "[connector \"b\" llmTools]: \"" + d + "/b/sub/x.gql\" would become a source of the project: the "
           "project loads every .gql file in the folder \"b\" of connector \"b\" as operations",
       }) {
    EXPECT_THAT(err, HasSubstr(want));
  }
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 5) << err;
  EXPECT_THAT(Nodes(), ElementsAre("connector \"c\" javascriptSdk -> " + d + "/gen/c",
                                   "connector \"c\" llmTools -> " + d + "/schema/tools.json"));
}

TEST_F(SdkgenTest, FailuresAreCollectedAndSiblingsStillRun) {
  AddConnector("a", config::GenerateConfig{.JavascriptSdk = {Out("js")},
                                           .KotlinSdk = {Out("kt")},
                                           .SwiftSdk = {Out("swift")},
                                           .DartSdk = {Out("dart")}});
  config::Connector& broken = AddConnector("b", config::GenerateConfig{.DartSdk = {Out("dart")}});
  broken.Files = source::Sources{{"ops.gql", "query Q { nope }"}};
  AddConnector("c", config::GenerateConfig{.LlmTools = config::LLMToolsOptions{"tools.json"}});
  AddConnector("d", config::GenerateConfig{.DartSdk = {Out("dart")}}).Files = source::Sources{};
  scripts_["javascriptSdk"].fail_generate = true;
  scripts_["kotlinSdk"].fail_prepare = true;
  std::string err = Generate(Fakes({"javascriptSdk", "kotlinSdk", "dartSdk"}));
  EXPECT_THAT(err, HasSubstr("[connector \"a\" javascriptSdk]: failed to generate sources:\ntemplate broke\n"));
  EXPECT_THAT(err, HasSubstr("[connector \"a\" kotlinSdk]: bad options\n"));
  EXPECT_THAT(err, HasSubstr("[connector \"a\" swiftSdk]: cannot generate swiftSdk: this program has no Swift "
                             "generator yet\n"));
  EXPECT_THAT(err, HasSubstr("[connector \"b\"]: invalid Tessaro Connector ops.gql:1:11: Cannot query field \"nope\""));
  EXPECT_THAT(err, HasSubstr("[connector \"c\" llmTools]: cannot generate llmTools: this program has no "
                             "tool-description generator yet"));
  EXPECT_THAT(err, HasSubstr("[connector \"d\"]: invalid Tessaro Connector no query found in connector"));
  // A failed run leaves no node, so half a library never reaches the disk
  // (nor deletes the files it did not get to); the sibling generated.
  EXPECT_THAT(Nodes(), ElementsAre("connector \"a\" dartSdk -> /p/a/dart"));
  EXPECT_EQ(root_.children()[0]->files().at("index.ts"), "dart");
}

// What the server would refuse to compile gets no library: its calls would
// only fail at run time. The error is the compiler's, as the build reports
// it; the other connectors still generate.
TEST_F(SdkgenTest, OperationsTheCompilerRefusesGetNoLibrary) {
  AddConnector("a", config::GenerateConfig{.DartSdk = {Out("dart")}}).Files =
      source::Sources{{"ops.gql", "query Q($this: String) { movies(where: {genre: {eq: $this}}) { id } }"}};
  AddConnector("b", config::GenerateConfig{.DartSdk = {Out("dart")}}).Files =
      source::Sources{{"ops.gql", "query Q { movies { __typename id } }"}};
  AddConnector("c", config::GenerateConfig{.DartSdk = {Out("dart")}});
  const std::string err = Generate(Fakes());
  EXPECT_THAT(err, HasSubstr("[connector \"a\"]: invalid Tessaro Connector ops.gql:1:1: query.Q On $this: cannot use "
                             "reserved identifier `this` as variable name"));
  EXPECT_THAT(err, HasSubstr("[connector \"b\"]: invalid Tessaro Connector ops.gql:1:20: query.Q.movies.__typename "
                             "unrecognized object field Movie.__typename"));
  EXPECT_THAT(calls_, ElementsAre("dartSdk prepare c", "dartSdk generate c 2"));
  EXPECT_THAT(Nodes(), ElementsAre("connector \"c\" dartSdk -> /p/c/dart"));
}

TEST_F(SdkgenTest, SchemaErrorsStopEverything) {
  cfg_.MainSchemaFiles = source::Sources{{"schema.gql", "type Movie @table { title: Strin }"}};
  AddConnector("a", config::GenerateConfig{.DartSdk = {Out("dart")}});
  EXPECT_THAT(Generate(Fakes()), HasSubstr("[schema] invalid Tessaro schema: "));
  EXPECT_THAT(calls_, IsEmpty());
  EXPECT_THAT(root_.children(), IsEmpty());
}

// A stand-in for the tool-description platform that notes the key type the
// second operation answers (the model lives for the call only).
Platforms PeekAtKey(std::vector<std::string>* seen) {
  struct Peek final : sdkmodel::CodeGenerator {
    std::vector<std::string>* seen;
    base::Error Generate(const sdkmodel::ConnectorInfo& info, const sdkmodel::GeneratorConfig&,
                         sdkmodel::Sink& sink) override {
      BASE_RETURN_IF_ERROR(sink.Open(""));
      const sdkmodel::TypeInfo* key = info.Operations.at(1).Response.at(0).TypeInfo;
      seen->push_back(base::Sprintf("%s %v", key->Name, key->Kind));
      for (const auto& f : key->Fields) seen->push_back(f.Name);
      return base::Error();
    }
  };
  Platforms platforms = ProgramPlatforms();
  for (Platform& p : platforms) {
    if (p.Key != "llmTools") continue;
    p.Make = [seen] {
      auto peek = std::make_unique<Peek>();
      peek->seen = seen;
      return peek;
    };
  }
  return platforms;
}

// The model the generators get is built on the compiled schema with the key
// output scalars renamed: a key-returning mutation answers the key type.
TEST_F(SdkgenTest, GeneratorsSeeTheModelOfTheCompiledSchema) {
  AddConnector("a", config::GenerateConfig{.LlmTools = config::LLMToolsOptions{"tools.json"}});
  std::vector<std::string> seen;
  ASSERT_EQ(Generate(PeekAtKey(&seen)), "");
  EXPECT_THAT(seen, ElementsAre("Review_Key TypeKey", "movieId", "userId"));
}

// Every run reads the one model of its connector: the Dart generator, which
// renames and re-kinds the types it crawls, does so on a copy of its own, so
// a later run still sees the model as the parser left it.
TEST_F(SdkgenTest, RunsSeeTheModelAsTheParserLeftIt) {
  AddConnector("a",
               config::GenerateConfig{.DartSdk = {Out("dart")}, .LlmTools = config::LLMToolsOptions{"tools.json"}});
  std::vector<std::string> seen;
  ASSERT_EQ(Generate(PeekAtKey(&seen)), "");
  EXPECT_THAT(seen, ElementsAre("Review_Key TypeKey", "movieId", "userId"));
}

TEST(RenameKeyOutputTest, MutationResultsOnly) {
  graphql::SourcePtr sources[] = {graphql::StandardSource(),
                                  graphql::NewSource("s.gql", R"(
scalar Movie_KeyOutput
input Movie_Key { id: ID }
type Query { keyOf: Movie_KeyOutput }
type Mutation { insert: Movie_KeyOutput! many: [Movie_KeyOutput!]! }
)")};
  auto schema = graphql::LoadSchema(sources);
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  RenameKeyOutputInSchema(**schema);
  graphql::Schema& s = **schema;
  EXPECT_EQ(s.FindType("Movie_KeyOutput"), nullptr);
  EXPECT_EQ(s.FindType("Movie_Key")->kind, graphql::DefinitionKind::kScalar);
  EXPECT_EQ(s.mutation->fields[0]->type.String(), "Movie_Key!");
  EXPECT_EQ(s.mutation->fields[1]->type.String(), "[Movie_Key!]!");
  EXPECT_EQ(s.query->fields[0]->type.String(), "Movie_KeyOutput");
}

}  // namespace
}  // namespace tessaro::sdkgen
