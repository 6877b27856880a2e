// The dev command's flags and its reload over a recording stand-in for the
// emulator server.

#include "emulator/cli/dev/dev.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/cel/env/env.h"
#include "core/plan/step/graph/init/init.h"
#include "lib/base/format.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::dev {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class RecordingEmulator final : public Emulator {
 public:
  std::vector<std::string> calls;
  ev::ErrorsAndWarnings load_result;
  base::Error configure_error;
  base::Result<std::map<std::string, std::string>> extensions = std::map<std::string, std::string>{};
  base::Result<std::string> dump = std::string("mutation @transaction { }\n");

  void SetLocalServiceID(const std::string& id) override { calls.push_back("SetLocalServiceID " + id); }
  void SetLocalSchemaValidationMode(engineenv::SchemaValidationMode mode) override {
    calls.push_back("SetLocalSchemaValidationMode " + std::string(engineenv::Name(mode)));
  }
  std::string PreludeGQL(const std::string& id) override { return "# prelude of " + id + "\n"; }
  ev::ErrorsAndWarnings LoadSources(const std::string& id, const source::Service& sources) override {
    calls.push_back("LoadSources " + id + " " + sources.Describe());
    return load_result;
  }
  base::Result<std::map<std::string, std::string>> SchemaExtensions(const std::string& id) override {
    calls.push_back("SchemaExtensions " + id);
    return extensions;
  }
  base::Error Configure(const std::string& id, const server::Settings& settings) override {
    calls.push_back(base::Sprintf("Configure %s %+v", id, settings));
    return configure_error;
  }
  base::Error MaybeUpdateSchemaValidation(const std::string& id, engineenv::SchemaValidationMode mode) override {
    calls.push_back("MaybeUpdateSchemaValidation " + id + " " + std::string(engineenv::Name(mode)));
    return base::Error();
  }
  base::Result<std::string> DataDump(const std::string& id) override {
    calls.push_back("DataDump " + id);
    return dump;
  }
  void ReportReload(const std::string& id) override { calls.push_back("ReportReload " + id); }
  bool MigrationFailed(const std::string&) override { return migration_failed; }
  bool migration_failed = false;
};

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class ReloadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/dev_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    cfg_.Path = dir_;
    cfg_.ServiceID = "movies";
    cfg_.Schema = config::Schema{.Source = "schema",
                                 .Datasource = config::Datasource{.Postgresql = config::Postgresql{
                                                                      .SchemaValidation = "STRICT"}}};
    cfg_.MainSchemaFiles = source::Sources{{"schema/a.gql", "type A @table { x: Int }"}};
    config::Connector c;
    c.ConnectorID = "cat";
    c.Source = "connector";
    c.Files = source::Sources{{"connector/q.gql", "query Q { as { x } }"}};
    cfg_.Connectors.push_back(c);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::vector<std::string> Reload(const config::Config& cfg) {
    testutil::LogCapture logs;
    dev_.loadServer(server_, cfg);
    std::vector<std::string> out;
    for (const auto& l : logs.lines()) out.push_back(std::string(l.severity == google::GLOG_ERROR ? "E " : "I ") + l.message);
    return out;
  }

  fs::path dir_;
  config::Config cfg_;
  Config dev_;
  RecordingEmulator server_;
};

TEST(DevFlagsTest, FlagTableAndDefaults) {
  Config c;
  c.Listen = "x";
  c.RPCRetryCount = 7;
  base::FlagSet f("dev", base::FlagSet::ErrorHandling::kContinueOnError);
  c.SetFlags(f);
  EXPECT_EQ(c.Listen, "127.0.0.1:3628");
  EXPECT_EQ(c.RPCRetryCount, 30);
  std::ostringstream out;
  f.SetOutput(&out);
  f.PrintDefaults();
  EXPECT_EQ(out.str(),
            "  -config_dir string\n"
            "    \t[optional] config directory with tessaro.yaml to watch\n"
            // The flag listing names a back-quoted word of the usage as the
            // value and prints it unquoted.
            "  -enable_output_data_dump .tessaro/data/dump.gql\n"
            "    \tEnable writing the data dump to .tessaro/data/dump.gql folder\n"
            "  -enable_output_generated_sdk\n"
            "    \tEnable writing the generated SDK to configured output folders\n"
            "  -enable_output_schema_extensions .tessaro/schema\n"
            "    \tEnable writing the generated schema extensions to .tessaro/schema folder\n"
            "  -listen string\n"
            "    \t[required] comma-separated list of host:port to listen on (default \"127.0.0.1:3628\")\n"
            "  -local_connection_string string\n"
            "    \t[optional] Local Postgres connection string\n"
            "  -local_max_open_connections int\n"
            "    \t[optional] most connections dev opens to the local Postgres database; 0 reads a ceiling from the "
            "server\n"
            "  -resolvers_emulator string\n"
            "    \tHTTP host:port for resolver's emulator\n"
            "  -rpc_retry_count int\n"
            "    \tRPC retry count (default 30)\n");
}

TEST_F(ReloadTest, FirstLoadThenEqualConfigurationDoesNothing) {
  EXPECT_THAT(Reload(cfg_), ElementsAre("I Reloading schema and connectors...", "I Finished reloading"));
  EXPECT_THAT(server_.calls,
              ElementsAre("SetLocalServiceID movies", "LoadSources movies " + cfg_.Sources().Describe(),
                          "SetLocalSchemaValidationMode STRICT", "MaybeUpdateSchemaValidation movies STRICT",
                          "ReportReload movies"));
  server_.calls.clear();
  EXPECT_THAT(Reload(cfg_), IsEmpty());
  EXPECT_THAT(server_.calls, IsEmpty());
  // Nothing enabled: nothing written into the project.
  EXPECT_FALSE(fs::exists(dir_ / ".tessaro"));
}

TEST_F(ReloadTest, FailedMigrationMakesAnEqualConfigurationReload) {
  Reload(cfg_);
  server_.migration_failed = true;
  server_.calls.clear();
  EXPECT_THAT(Reload(cfg_), ElementsAre("I Reloading schema and connectors...", "I Finished reloading"));
  EXPECT_THAT(server_.calls, ::testing::Contains(HasSubstr("LoadSources movies")));
  EXPECT_THAT(server_.calls, ::testing::Not(::testing::Contains("ReportReload movies")));
  server_.migration_failed = false;
  server_.calls.clear();
  EXPECT_THAT(Reload(cfg_), IsEmpty());
  EXPECT_THAT(server_.calls, IsEmpty());
}

TEST_F(ReloadTest, ConnectorEditReloadsWithoutNoticeSchemaEditWithOne) {
  Reload(cfg_);
  server_.calls.clear();
  config::Config edited = cfg_;
  edited.Connectors[0].Files = source::Sources{{"connector/q.gql", "query Q2 { as { x } }"}};
  Reload(edited);
  EXPECT_THAT(server_.calls, ::testing::Not(::testing::Contains("ReportReload movies")));
  EXPECT_THAT(server_.calls, ::testing::Contains(HasSubstr("LoadSources movies")));

  server_.calls.clear();
  config::Config schema_edit = edited;
  schema_edit.MainSchemaFiles = source::Sources{{"schema/a.gql", "type A @table { x: Int y: Int }"}};
  Reload(schema_edit);
  // The notice comes last, after the outputs.
  EXPECT_EQ(server_.calls.back(), "ReportReload movies");
}

TEST_F(ReloadTest, SourceErrorsStopBeforeTheDatabaseButStillWriteAndNotify) {
  auto err = std::make_shared<graphql::GQLError>("unknown type Foo");
  err->locations.push_back({3, 5});
  err->MutableExtensions()["file"] = std::string("schema/a.gql");
  server_.load_result.Errors.push_back(err);
  dev_.EnableOutputSchemaExtensions = true;
  dev_.EnableOutputDataDump = true;
  dev_.LocalConnectionString = "postgres://u:secret@127.0.0.1/db";
  server_.extensions = base::Errorf("no schema found for service %q. No service has a schema.", "movies");

  std::vector<std::string> logs = Reload(cfg_);
  EXPECT_THAT(logs, ElementsAre("I Reloading schema and connectors...",
                                "E Could not generate extensions: no schema found for service \"movies\". No "
                                "service has a schema.",
                                "E Could not load sources: \nErrors: schema/a.gql:3:5: unknown type Foo",
                                HasSubstr("schema extensions wrote into"), "I Finished reloading"));
  EXPECT_THAT(server_.calls, ElementsAre("SetLocalServiceID movies", HasSubstr("LoadSources"),
                                         "SchemaExtensions movies", "ReportReload movies"));
  EXPECT_EQ(ReadFile(dir_ / ".tessaro/schema/prelude.gql"), "# prelude of movies\n");
  EXPECT_FALSE(fs::exists(dir_ / ".tessaro/data"));
}

TEST_F(ReloadTest, ConnectionStringConfiguresAndFailuresAreLogged) {
  dev_.LocalConnectionString = "postgres://u:secret@127.0.0.1/db";
  server_.configure_error = base::New("cannot connect");
  std::vector<std::string> logs = Reload(cfg_);
  EXPECT_THAT(logs, ::testing::Contains("E could not configure service: cannot connect"));
  EXPECT_THAT(server_.calls, ::testing::Contains(AllOf(HasSubstr("Configure movies"), HasSubstr("UseDummy:false"),
                                                       HasSubstr("SchemaValidationMode:STRICT"))));
  EXPECT_THAT(server_.calls, ::testing::Not(::testing::Contains(HasSubstr("MaybeUpdateSchemaValidation"))));
}

TEST_F(ReloadTest, OutputsAreWrittenAndStalePartsRemoved) {
  dev_.EnableOutputSchemaExtensions = true;
  dev_.EnableOutputDataDump = true;
  server_.extensions = std::map<std::string, std::string>{{"implicit", "extend type A { id: UUID! }\n"},
                                                          {"query", "extend type Query { a: A }\n"}};
  Reload(cfg_);
  EXPECT_EQ(ReadFile(dir_ / ".tessaro/schema/main/implicit.gql"), "extend type A { id: UUID! }\n");
  EXPECT_EQ(ReadFile(dir_ / ".tessaro/schema/main/query.gql"), "extend type Query { a: A }\n");
  EXPECT_EQ(ReadFile(dir_ / ".tessaro/data/dump.gql"), "mutation @transaction { }\n");

  // The data dump makes an equal configuration reload again; the part that
  // became empty loses its file.
  server_.extensions = std::map<std::string, std::string>{{"query", "extend type Query { a: A }\n"}};
  server_.dump = std::string("mutation @transaction { a_insert(data: {x: 1}) }\n");
  server_.calls.clear();
  Reload(cfg_);
  EXPECT_THAT(server_.calls, ::testing::Contains("DataDump movies"));
  EXPECT_THAT(server_.calls, ::testing::Not(::testing::Contains("ReportReload movies")));
  EXPECT_FALSE(fs::exists(dir_ / ".tessaro/schema/main/implicit.gql"));
  EXPECT_EQ(ReadFile(dir_ / ".tessaro/data/dump.gql"), "mutation @transaction { a_insert(data: {x: 1}) }\n");

  // A failed dump keeps the file that is there.
  server_.dump = base::New("database is gone");
  std::vector<std::string> logs = Reload(cfg_);
  EXPECT_THAT(logs, ::testing::Contains("E Could not dump data: database is gone"));
  EXPECT_EQ(ReadFile(dir_ / ".tessaro/data/dump.gql"), "mutation @transaction { a_insert(data: {x: 1}) }\n");
}

// Client libraries and tool descriptions come with every reload; a failing
// generator is logged and what was generated is still written.
TEST_F(ReloadTest, GeneratedLibrariesAreWrittenEvenAfterErrors) {
  celenv::Init();
  stepgraphinit::Init();
  dev_.EnableOutputGenSDK = true;
  cfg_.Connectors[0].Generate = config::GenerateConfig{
      .SwiftSdk = {config::SDKOptions{.OutputDir = "../swift"}},  // no package: the entry fails
      .LlmTools = config::LLMToolsOptions{.OutputFile = "../gen/tools.json"}};
  std::vector<std::string> logs = Reload(cfg_);
  EXPECT_THAT(logs, ::testing::Contains(HasSubstr("E Errors generating SDK: [connector \"cat\" swiftSdk]: Swift SDK "
                                                  "package must be specified in the config, consider: CatConnector")));
  EXPECT_THAT(ReadFile(dir_ / "gen/tools.json"), HasSubstr("\"name\": \"Q\""));
}

}  // namespace
}  // namespace tessaro::dev
