/*
 * Exercises the loading of a project's configuration by writing small projects to temporary
 * folders, loading them and comparing the resulting fields, source keys, logged warnings and exact
 * error texts. TempProject owns the files on disk, while Keys, ErrorOf and Q turn results and
 * paths into strings that can be compared directly. The load tests go from finding tessaro.yaml,
 * through its validation, to the collection of .gql files and connectors, including links, pipes
 * and unreadable folders. The later tests need no folder: they decode connector text in memory,
 * build a generate block for one platform and bind SDK options to command-line flags.
 */
#include "emulator/cli/config/config.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>

#include "core/schema/prelude/prelude.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/graphql/parser.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::config {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A project on disk in a fresh temporary folder, removed afterwards.
class TempProject {
 public:
  using Files = std::initializer_list<std::pair<std::string, std::string>>;
  // Names Files explicitly so that the call picks the list constructor below. A project without
  // files is still a real, empty folder.
  TempProject() : TempProject(Files{}) {}
  explicit TempProject(Files files) {
    std::string pattern = (fs::temp_directory_path() / "tessaro-config-XXXXXX").string();
    // mkdtemp replaces the six X characters in the buffer it is given, so the pattern has to be a
    // writable string and not a literal. It creates the folder with access for the owner alone,
    // which the unreadable-folder test has to widen.
    char* made = mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    // Canonical, so that expected paths compare equal to what Load reports.
    root_ = fs::canonical(made).string();
    for (const auto& [name, text] : files) Write(name, text);
  }
  // Gives the owner full rights back before deleting, because a test may have taken them away and
  // a folder that cannot be listed cannot be emptied. The root comes first, since the walk starts
  // by opening it. A subfolder's rights are restored in the loop body, before increment descends
  // into it. Errors go to ec, so nothing is thrown from the destructor.
  ~TempProject() {
    std::error_code ec;
    fs::permissions(root_, fs::perms::owner_all, fs::perm_options::add, ec);
    for (auto it = fs::recursive_directory_iterator(root_, ec); it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      // fs::permissions follows links, so changing a link here would alter its target, which may
      // belong to another project or be missing.
      if (!it->is_symlink()) fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::remove_all(root_, ec);
  }

  // A copy would hold the same root_, and the first of the two to be destroyed would delete the
  // folder under the other.
  TempProject(const TempProject&) = delete;
  TempProject& operator=(const TempProject&) = delete;

  // Creates missing parent folders, so a test can list "a/b/c.gql" without preparing a/b. An
  // existing file is truncated, which lets a test replace its tessaro.yaml between two loads.
  void Write(const std::string& name, const std::string& text) {
    fs::path p = fs::path(root_) / name;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  // Joins as plain text and does not normalise, so the result can be placed in an expected message
  // character by character. Without a name it is the root with no trailing slash.
  std::string Path(const std::string& name = "") const { return name.empty() ? root_ : root_ + "/" + name; }

 private:
  std::string root_;
};

// Sorted, so that expectations do not depend on the order of the container. A set that is absent
// gives a marker entry, which keeps it distinct from a set that is present but empty.
std::vector<std::string> Keys(const std::optional<source::Sources>& files) {
  if (!files) return {"<absent>"};
  return source::SortedKeys(*files);
}

// Turns success into a text of its own, so a load that unexpectedly works shows up as an ordinary
// string mismatch and error() is not called on a good result.
std::string ErrorOf(const base::Result<Config>& result) {
  return result.ok() ? "<no error>" : result.error().Message();
}

// Passes validation and ends with a newline, so a test can append another top-level key such as
// connectorDirs. It names the folder "schema", so a project that should load must have that
// folder, if only through an empty file in it.
constexpr char kMinimal[] = "serviceId: s\nlocation: here\nschema:\n  source: schema\n";

TEST(LoadTest, FindsTheProjectUpwardAndCollectsSources) {
  TempProject project({
      {"tessaro.yaml",
       "specVersion: v1\nserviceId: svc\nlocation: here\n"
       "schema:\n  source: schema\n  datasource:\n    postgresql:\n      database: db\n"
       "      quenta: {instanceId: inst}\n      schemaValidation: STRICT\n"
       "connectorDirs: [b, ./a]\nunknownKey: ignored\n"},
      {"top.gql", "not collected: outside every source folder"},
      {"schema/schema.gql", "type A"},
      {"schema/nested/deep/more.gql", "type B"},
      {"schema/x.gql.bak", "decoy"},
      {"schema/Y.GQL", "decoy"},
      {"schema/.gql", "a file named only by its extension"},
      {"schema/notes.txt", "decoy"},
      {"a/connector.yaml", "connectorId: alpha\nauthMode: PUBLIC\n"},
      {"a/queries.gql", "query Q { _service { sdl } }"},
      {"b/connector.yaml", "connectorId: beta\n"},
      {"b/sub/mutations.gql", "mutation M { query { _service { sdl } } }"},
  });
  // Starts two levels below tessaro.yaml, so the load has to climb from schema/nested through
  // schema to the root.
  auto cfg = LoadWithPreviews(project.Path("schema/nested"), nullptr);
  // The streamed message is evaluated only when the check fails, so error() is not reached on a
  // successful result. ASSERT stops the test here, before the lines below read a config that does
  // not exist.
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->Path, project.Path());
  EXPECT_EQ(cfg->SpecVersion, "v1");
  EXPECT_EQ(cfg->ServiceID, "svc");
  EXPECT_EQ(cfg->Schema->Datasource->Postgresql->Quenta->InstanceID, "inst");
  EXPECT_EQ(cfg->SchemaValidationMode(), engineenv::SchemaValidationMode::STRICT);
  EXPECT_THAT(Keys(cfg->MainSchemaFiles),
              ElementsAre("schema/.gql", "schema/nested/deep/more.gql", "schema/schema.gql"));
  EXPECT_EQ(cfg->MainSchemaFiles->at("schema/schema.gql"), "type A");

  ASSERT_EQ(cfg->Connectors.size(), 2u);
  // Connectors keep the order of connectorDirs, here b before ./a, so an index into Connectors
  // follows the file and not the alphabet.
  EXPECT_EQ(cfg->Connectors[0].Source, "b");
  EXPECT_EQ(cfg->Connectors[0].ConnectorID, "beta");
  EXPECT_THAT(Keys(cfg->Connectors[0].Files), ElementsAre("b/sub/mutations.gql"));
  EXPECT_EQ(cfg->Connectors[1].Source, "./a") << "kept as written";
  EXPECT_EQ(cfg->Connectors[1].AuthMode, "PUBLIC");
  // Source keeps the "./" but the keys do not: "./a" yields "a/queries.gql".
  EXPECT_THAT(Keys(cfg->Connectors[1].Files), ElementsAre("a/queries.gql"));

  source::Service service = cfg->Sources();
  EXPECT_THAT(Keys(service.Schema), ElementsAre("schema/.gql", "schema/nested/deep/more.gql", "schema/schema.gql"));
  // The ids come back as alpha, beta although the connectors were listed the other way round, so
  // positions here do not match positions in Connectors.
  EXPECT_THAT(service.ConnectorIDs(), ElementsAre("alpha", "beta"));

  // Pulled sources replace the collected ones; a connector the service does
  // not know loses its set.
  service.Schema = source::Sources{{"pulled.gql", "type P"}};
  service.Connectors.erase("alpha");
  // Connectors are matched by id. After alpha is erased, entry 0 (beta) keeps its files and entry
  // 1 (alpha) ends up with no set at all, not with an empty one.
  cfg->UpdateSources(service);
  EXPECT_THAT(Keys(cfg->MainSchemaFiles), ElementsAre("pulled.gql"));
  EXPECT_THAT(Keys(cfg->Connectors[0].Files), ElementsAre("b/sub/mutations.gql"));
  EXPECT_THAT(Keys(cfg->Connectors[1].Files), ElementsAre("<absent>"));
}

// The schema block must be present, but its source may be left out. The project folder itself is
// then walked with its subfolders, and the keys carry no folder prefix.
TEST(LoadTest, SchemaSourceDefaultsToTheProjectFolder) {
  TempProject project({{"tessaro.yaml", "serviceId: s\nlocation: here\nschema: {}\n"}, {"s.gql", "type A"}, {"sub/t.gql", "type B"}});
  auto cfg = LoadWithPreviews(project.Path(), nullptr);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_THAT(Keys(cfg->MainSchemaFiles), ElementsAre("s.gql", "sub/t.gql"));
  EXPECT_EQ(cfg->SchemaValidationMode(), engineenv::SchemaValidationMode::UNSET);
  EXPECT_TRUE(cfg->Connectors.empty());
}

TEST(LoadTest, FoldersAreJoinedToTheProjectFolder) {
  // Absolute names stay below the project folder too.
  TempProject project({{"tessaro.yaml", "serviceId: s\nlocation: here\nschema: {source: /s/}\nconnectorDirs: [/c]\n"},
                       {"s/a.gql", "type A"},
                       {"c/connector.yaml", "connectorId: c\n"},
                       {"c/q.gql", "query Q { _service { sdl } }"}});
  auto cfg = LoadWithPreviews(project.Path("c"), nullptr);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_THAT(Keys(cfg->MainSchemaFiles), ElementsAre("s/a.gql"));
  // As with "./a", the written form survives in Source while the keys are relative: "/c" gives
  // "c/q.gql", and "/s/" gives "s/a.gql" without a doubled or leading slash.
  EXPECT_EQ(cfg->Connectors.at(0).Source, "/c");
  EXPECT_THAT(Keys(cfg->Connectors.at(0).Files), ElementsAre("c/q.gql"));
}

// Load takes its flags from the environment, where the other tests pass them to LoadWithPreviews.
// The project sets both schema and schemas on purpose, so it fails either way and the message
// tells which flags were in force: "exactly one of" when webhooks is on, by name or through "*",
// and "unsupported field" when it is off.
TEST(LoadTest, ReadsTheProcessPreviewFlags) {
  TempProject project({{"tessaro.yaml", "serviceId: s\nlocation: l\nschema: {}\nschemas: [{}]\n"}});
  const char* saved = std::getenv("TESSARO_PREVIEW");
  // Copied into a string because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  std::optional<std::string> old = saved ? std::optional<std::string>(saved) : std::nullopt;
  const std::pair<const char*, const char*> cases[] = {
      {"webhooks", "exactly one of schema or schemas"},
      {"*", "exactly one of schema or schemas"},
      {"", "unsupported field schemas"},
  };
  for (const auto& [value, want] : cases) {
    setenv("TESSARO_PREVIEW", value, 1);
    EXPECT_THAT(ErrorOf(Load(project.Path())), HasSubstr(want)) << value;
  }
  // An unset variable is unset again rather than set to an empty text, so later tests in the same
  // process see the environment as it was.
  if (old) {
    setenv("TESSARO_PREVIEW", old->c_str(), 1);
  } else {
    unsetenv("TESSARO_PREVIEW");
  }
}

// Reads the example from the source tree, so edits to examples/movies must keep the values checked
// here. TESSARO_SOURCE_DIR has to be a string literal, as it is joined to the path by literal
// concatenation.
TEST(LoadTest, ExampleProjectLoads) {
  auto cfg = LoadWithPreviews(TESSARO_SOURCE_DIR "/examples/movies", nullptr);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->SchemaValidationMode(), engineenv::SchemaValidationMode::COMPATIBLE);
  EXPECT_FALSE(cfg->MainSchemaFiles->empty());
  ASSERT_EQ(cfg->Connectors.size(), 1u);
  EXPECT_EQ(cfg->Connectors[0].ConnectorID, "catalogue");
  EXPECT_FALSE(cfg->Connectors[0].Files->empty());
  ASSERT_TRUE(cfg->Connectors[0].Generate.has_value());
  ASSERT_TRUE(cfg->Connectors[0].Generate->LlmTools.has_value());
  // The output path is kept as written in connector.yaml and is not resolved against the
  // connector's folder.
  EXPECT_EQ(cfg->Connectors[0].Generate->LlmTools->OutputFile, "../generated/tools/catalogue.json");

  // Its schema loads on the prelude of an emulated service.
  auto env = engineenv::Builder().InEmulator(nullptr).Build();
  auto schema = prelude::LoadSchema(*env, *cfg->MainSchemaFiles);
  ASSERT_TRUE(schema.ok()) << schema.error().Message();
  for (const auto& [file, text] : *cfg->MainSchemaFiles) EXPECT_FALSE(text.empty()) << file;
  const graphql::Definition* movie = (*schema)->FindType("Movie");
  ASSERT_NE(movie, nullptr);
  // Tells a type declared by the example from one supplied by the prelude, since both are found
  // through the same lookup.
  EXPECT_FALSE(movie->built_in);
  // The connector's operations are at least well-formed documents.
  for (const auto& [file, text] : *cfg->Connectors[0].Files) {
    // The operations are parsed without the schema, so a query for a field that does not exist
    // would still pass here.
    auto doc = graphql::ParseQuery(graphql::NewSource(file, text));
    EXPECT_TRUE(doc.ok()) << doc.error().Message();
  }
}

// What %#q prints for `path`.
std::string Q(const std::string& path) { return base::Sprintf("%#q", path); }

TEST(LoadTest, ProjectFileErrors) {
  TempProject empty;
  // The message names the folder where the search began, not the last one tried. Since the search
  // climbs, the expectation also relies on there being no tessaro.yaml in a parent of the
  // temporary folder.
  EXPECT_EQ(ErrorOf(LoadWithPreviews(empty.Path(), nullptr)), "could not find tessaro.yaml in " + Q(empty.Path()));

  // A folder called tessaro.yaml ends the search, and reading it fails.
  TempProject folder;
  fs::create_directories(folder.Path("tessaro.yaml"));
  EXPECT_EQ(ErrorOf(LoadWithPreviews(folder.Path(), nullptr)), "could not read tessaro.yaml at " +
                                                                   Q(folder.Path("tessaro.yaml")) + ": read " +
                                                                   folder.Path("tessaro.yaml") + ": is a directory");

  TempProject bad({{"tessaro.yaml", "location: [a, b]\n"}});
  EXPECT_EQ(ErrorOf(LoadWithPreviews(bad.Path(), nullptr)),
            "could not unmarshal tessaro.yaml at " + Q(bad.Path("tessaro.yaml")) +
                ": line 1: cannot decode a list into a string for location");

  TempProject syntax({{"tessaro.yaml", "serviceId: s\nlocation: here\n  schema: [\n"}});
  // Checks the text up to the line number and leaves the rest open, because what follows describes
  // the syntax problem in the YAML reader's own words.
  EXPECT_THAT(ErrorOf(LoadWithPreviews(syntax.Path(), nullptr)),
              HasSubstr("could not unmarshal tessaro.yaml at " + Q(syntax.Path("tessaro.yaml")) + ": line "));

  // Nesting deeper than the reader allows says so.
  TempProject deep({{"tessaro.yaml", "location: " + std::string(2000, '[') + std::string(2000, ']') + "\n"}});
  // MatchesRegex must match the whole message. The column and the limit are left as patterns, so
  // the limit can change as long as 2000 nested lists still exceed it.
  EXPECT_THAT(ErrorOf(LoadWithPreviews(deep.Path(), nullptr)),
              ::testing::MatchesRegex("could not unmarshal tessaro.yaml at .*: line 1, column [0-9]+: nested deeper "
                                      "than [0-9]+ levels"));

  // A path that needs quoting is double-quoted.
  TempProject odd;
  fs::create_directories(odd.Path("a`b"));
  // The double quotes are written out instead of being produced by Q, so this case pins the
  // quoting itself. The backquote in the folder name is what calls for it.
  EXPECT_EQ(ErrorOf(LoadWithPreviews(odd.Path("a`b"), nullptr)),
            "could not find tessaro.yaml in \"" + odd.Path("a`b") + "\"");
}

// The top-level checks stop at the first failure, in a fixed order: location, serviceId, then the
// schema fields. The second row lacks both location and serviceId, yet reports location alone.
// Checks on the entries of schemas are collected instead, as the last row shows with three lines
// for two entries.
TEST(LoadTest, Validation) {
  preview::Flags webhooks = {{"webhooks", true}};
  preview::Flags webhooks_off = {{"webhooks", false}};
  struct Case {
    std::string yaml;
    // Null behaves like webhooks set to false: with both schema and schemas present, either one
    // gives "unsupported field schemas".
    const preview::Flags* flags;
    std::string want;  // with {file} for the quoted path; empty: no error
  };
  // Empty values mostly count as missing: an empty schemas list still gives "schema is required",
  // and an empty timeout or schemaValidation is accepted. An entry without an id stands for the
  // main schema, so {} clashes with {id: main}, and the message quotes the id of the later entry
  // as written. Durations need a known unit: 1m30s passes, while '10' and 1d are refused.
  const Case cases[] = {
      // location comes first, also for an empty file.
      {"", nullptr, "location is required in tessaro.yaml at {file}"},
      {"schemas: [{id: x}]\n", &webhooks, "location is required in tessaro.yaml at {file}"},
      // A missing or misspelt serviceId is refused before the schemas are read.
      {"location: l\nschema: {}\n", nullptr, "serviceId is required in tessaro.yaml at {file}"},
      {"serviceID: s\nlocation: l\nschema: {}\n", nullptr, "serviceId is required in tessaro.yaml at {file}"},
      {"serviceId: ''\nlocation: l\n", &webhooks, "serviceId is required in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\n", nullptr, "schema is required in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\nschemas: []\n", nullptr, "schema is required in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\nschema: {}\nschemas: [{}]\n", nullptr, "unsupported field schemas in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\nschema: {}\nschemas: [{}]\n", &webhooks_off,
       "unsupported field schemas in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\nschema: {}\nschemas: [{}]\n", &webhooks,
       "exactly one of schema or schemas is required in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\n", &webhooks, "exactly one of schema or schemas is required in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\nschema: {}\nschemas: [{}]\n", preview::AllOn().get(),
       "exactly one of schema or schemas is required in tessaro.yaml at {file}"},
      // The main schema's id matters only with a datasource.
      {"serviceId: s\nlocation: l\nschema: {id: other}\n", nullptr, ""},
      {"serviceId: s\nlocation: l\nschema: {id: other, datasource: {}}\n", nullptr,
       "schema ID must be `main` if present in schema field in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\nschema: {id: main, datasource: {httpGraphql: {uri: u}}}\n", nullptr,
       "unsupported field httpGraphql in the main schema in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\nschema: {datasource: {postgresql: {schemaValidation: strict}}}\n", nullptr,
       "schemaValidation must be either STRICT or COMPATIBLE if present in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\nschema: {datasource: {postgresql: {schemaValidation: ''}}}\n", nullptr, ""},
      {"serviceId: s\nlocation: l\nschema: {datasource: {postgresql: {schemaValidation: COMPATIBLE}}}\n", nullptr, ""},
      // Several schemas, with the flag set explicitly.
      {"serviceId: s\nlocation: l\nschemas:\n- {}\n- {id: aux, datasource: {httpGraphql: {uri: u, timeout: 1m30s}}}\n", &webhooks,
       ""},
      {"serviceId: s\nlocation: l\nschemas: [{id: aux, datasource: {postgresql: {}}}]\n", &webhooks,
       "unsupported field postgresql in an auxiliary schema in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\nschemas: [{id: aux, datasource: {httpGraphql: {timeout: 10s}}}]\n", &webhooks,
       "uri is required in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\nschemas: [{id: aux, datasource: {httpGraphql: {uri: u, timeout: ''}}}]\n", &webhooks, ""},
      {"serviceId: s\nlocation: l\nschemas: [{id: aux, datasource: {httpGraphql: {uri: u, timeout: '10'}}}]\n", &webhooks,
       "timeout must be a valid duration string (10s, 1m, etc.) in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\nschemas: [{id: aux, datasource: {httpGraphql: {uri: u, timeout: 1d}}}]\n", &webhooks,
       "timeout must be a valid duration string (10s, 1m, etc.) in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\nschemas: [{}, {}]\n", &webhooks, "schema ID \"\" is not unique in tessaro.yaml at {file}"},
      {"serviceId: s\nlocation: l\nschemas: [{}, {id: main}]\n", &webhooks,
       "schema ID \"main\" is not unique in tessaro.yaml at {file}"},
      // Every failing entry is reported, one per line.
      {"serviceId: s\nlocation: l\nschemas:\n- {id: a, datasource: {postgresql: {}}}\n- {id: a, datasource: {httpGraphql: {}}}\n",
       &webhooks,
       "unsupported field postgresql in an auxiliary schema in tessaro.yaml at {file}\n"
       "uri is required in tessaro.yaml at {file}\n"
       "schema ID \"a\" is not unique in tessaro.yaml at {file}"},
  };
  for (const Case& c : cases) {
    // The good rows name no source, so they collect from the project folder and need no schema
    // folder to exist.
    TempProject project({{"tessaro.yaml", c.yaml}});
    // The path differs for each temporary project, so the placeholder can be filled in only once
    // the project has been made.
    std::string want = base::ReplaceAll(c.want, "{file}", Q(project.Path("tessaro.yaml")));
    auto cfg = LoadWithPreviews(project.Path(), c.flags);
    EXPECT_EQ(ErrorOf(cfg), want.empty() ? "<no error>" : want) << c.yaml;
  }
}

// The entry without an id supplies MainSchemaFiles, and the other is stored in AuxSchemaFiles
// under its id, so files from the two folders do not mix.
TEST(LoadTest, SeveralSchemasCollectTheirOwnFiles) {
  TempProject project({
      {"tessaro.yaml",
       "serviceId: s\nlocation: l\nschemas:\n- {source: main}\n- {id: ext, source: ext, datasource: {httpGraphql: {uri: u}}}\n"},
      {"main/a.gql", "type A"},
      {"ext/b.gql", "type B"},
  });
  preview::Flags webhooks = {{"webhooks", true}};
  auto cfg = LoadWithPreviews(project.Path(), &webhooks);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_THAT(Keys(cfg->MainSchemaFiles), ElementsAre("main/a.gql"));
  // Asserted first because at() throws for a missing key, which would end the test with an
  // exception instead of a clear failure.
  ASSERT_EQ(cfg->AuxSchemaFiles.count("ext"), 1u);
  EXPECT_THAT(source::SortedKeys(cfg->AuxSchemaFiles.at("ext")), ElementsAre("ext/b.gql"));
  // Only the main schema's postgresql block carries a validation mode, and this main entry has no
  // datasource.
  EXPECT_EQ(cfg->SchemaValidationMode(), engineenv::SchemaValidationMode::UNSET);
}

TEST(LoadTest, ConnectorErrors) {
  // Two folders, so that a message must name the right one: c is listed first and is valid on its
  // own, and the failures below are reported against d.
  std::string with_dirs = std::string(kMinimal) + "connectorDirs: [c, d]\n";
  {
    TempProject project({{"tessaro.yaml", with_dirs}, {"schema/s.gql", ""}, {"c/connector.yaml", "connectorId: c\n"}});
    // Folder d does not exist at all, and this is reported as its connector.yaml being missing,
    // not as a missing folder.
    EXPECT_EQ(ErrorOf(LoadWithPreviews(project.Path(), nullptr)),
              "could not read connector.yaml at " + Q(project.Path("d/connector.yaml")) + ": open " +
                  project.Path("d/connector.yaml") + ": no such file or directory");
  }
  {
    TempProject project({{"tessaro.yaml", with_dirs},
                         {"schema/s.gql", ""},
                         {"c/connector.yaml", "connectorId: c\n"},
                         {"d/connector.yaml", "connectorId: {x: 1}\n"}});
    EXPECT_EQ(ErrorOf(LoadWithPreviews(project.Path(), nullptr)),
              "could not unmarshal connector.yaml at " + Q(project.Path("d/connector.yaml")) +
                  ": line 1: cannot decode a mapping into a string for connectorId");
  }
  {
    // Two connectors with one id: the second would hide the first.
    TempProject project({{"tessaro.yaml", with_dirs},
                         {"schema/s.gql", ""},
                         {"c/connector.yaml", "connectorId: same\n"},
                         {"d/connector.yaml", "connectorId: same\n"}});
    EXPECT_EQ(ErrorOf(LoadWithPreviews(project.Path(), nullptr)),
              "connectorId \"same\" of connector.yaml at " + Q(project.Path("d/connector.yaml")) +
                  " is already used by connector.yaml at " + Q(project.Path("c/connector.yaml")));
  }
  {
    // An id is a segment of the connector's URL: one with "/" no call reaches.
    TempProject project({{"tessaro.yaml", std::string(kMinimal) + "connectorDirs: [c]\n"},
                         {"schema/s.gql", ""},
                         {"c/connector.yaml", "connectorId: a/b\n"}});
    EXPECT_EQ(ErrorOf(LoadWithPreviews(project.Path(), nullptr)),
              "connectorId \"a/b\" of connector.yaml at " + Q(project.Path("c/connector.yaml")) +
                  " cannot be a segment of the connector's URL (…/connectors/ID:executeQuery), so no call could "
                  "reach it: it must hold no \"/\"");
  }
  {
    // An empty connector.yaml is a connector without an id.
    TempProject project({{"tessaro.yaml", std::string(kMinimal) + "connectorDirs: [c]\n"},
                         {"schema/s.gql", ""},
                         {"c/connector.yaml", ""}});
    auto cfg = LoadWithPreviews(project.Path(), nullptr);
    ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
    EXPECT_EQ(cfg->Connectors.at(0).ConnectorID, "");
    EXPECT_FALSE(cfg->Connectors.at(0).Generate.has_value());
    // The connector without an id still appears among the sources, under the empty id.
    EXPECT_THAT(cfg->Sources().ConnectorIDs(), ElementsAre(""));
  }
}

// A failing folder does not stop the others from being tried. The messages are joined with
// newlines, the schema folder first and then the connectors in the order of connectorDirs. Folder
// c adds no line: having no .gql files is not an error.
TEST(LoadTest, SourceErrorsOfEveryFolderAreJoined) {
  TempProject project({{"tessaro.yaml", std::string(kMinimal) + "connectorDirs: [c, d, e]\n"},
                       {"schema", "a file, not a folder"},
                       {"c/connector.yaml", "connectorId: c\n"},
                       {"d/connector.yaml", "connectorId: d\n"},
                       {"d/sub/a.gql", ""},
                       {"e/connector.yaml", "connectorId: e\n"}});
  // A .gql link to a folder, and a named pipe that must not hang the load.
  fs::create_directory_symlink(project.Path("d/sub"), project.Path("d/sub/b.gql"));
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // the loader has to notice the file type rather than just open and read.
  ASSERT_EQ(mkfifo(project.Path("e/pipe.gql").c_str(), 0644), 0);

  auto cfg = LoadWithPreviews(project.Path(), nullptr);
  const std::string d = project.Path("d"), e = project.Path("e");
  // The linked folder is an error only because its name ends in .gql, which makes it count as a
  // source file. The messages name both the connector folder being collected and the file that
  // failed.
  EXPECT_EQ(ErrorOf(cfg), "source path is not a directory: " + Q(project.Path("schema")) + "\n" +
                              "could not read directory " + Q(d) + ": could not read GQL file " + Q(d + "/sub/b.gql") +
                              ": read " + d + "/sub/b.gql: is a directory\n" + "could not read directory " + Q(e) +
                              ": could not read GQL file " + Q(e + "/pipe.gql") + ": read " + e +
                              "/pipe.gql: not a regular file");

  TempProject missing({{"tessaro.yaml", kMinimal}});
  // A missing source folder fails at stat and is worded differently from one that exists but is a
  // plain file, as in the case above.
  EXPECT_EQ(ErrorOf(LoadWithPreviews(missing.Path(), nullptr)),
            "could not get info about source path " + Q(missing.Path("schema")) + ": stat " + missing.Path("schema") +
                ": no such file or directory");
}

// A link to a file is judged by its target: one that leads outside is skipped with a warning and
// the load still succeeds, while one that stays inside is read.
TEST(LoadTest, LinksOutOfTheProjectAreNotFollowed) {
  TempProject outside({{"secret.gql", "type Secret"}});
  TempProject project({{"tessaro.yaml", kMinimal}, {"schema/a.gql", "type A"}, {"shared/b.gql", "type B"}});
  fs::create_symlink(outside.Path("secret.gql"), project.Path("schema/secret.gql"));
  fs::create_symlink(project.Path("shared/b.gql"), project.Path("schema/b.gql"));
  // A linked folder is not walked, inside the project or not.
  fs::create_directory_symlink(project.Path("shared"), project.Path("schema/shared"));
  // Must exist before the load, so that the warnings given during it are captured.
  testutil::LogCapture logs;
  auto cfg = LoadWithPreviews(project.Path(), nullptr);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  // The linked file is listed under the link's own path, schema/b.gql, not under shared/b.gql.
  // Nothing appears for schema/shared.
  EXPECT_THAT(Keys(cfg->MainSchemaFiles), ElementsAre("schema/a.gql", "schema/b.gql"));
  EXPECT_EQ(cfg->MainSchemaFiles->at("schema/b.gql"), "type B");
  // Exactly one warning is expected, so passing over the linked folder is silent.
  EXPECT_THAT(logs.messages(google::GLOG_WARNING),
              ElementsAre("Skipped " + Q(project.Path("schema/secret.gql")) +
                          " while collecting GQL files: it links outside the project folder " + Q(project.Path())));
}

// connector.yaml follows the rule of the .gql files: a link out of the project
// and out of the connector's folder is not read. Folders written in
// tessaro.yaml are used as written, inside the project or not.
TEST(LoadTest, ConnectorFilesLinkingOutAreRefused) {
  TempProject outside({{"connector.yaml", "connectorId: secret\n"}, {"elsewhere/connector.yaml", "connectorId: far\n"},
                       {"elsewhere/q.gql", "query Q { a }"}});
  TempProject project({{"tessaro.yaml", std::string(kMinimal) + "connectorDirs: [c]\n"},
                       {"schema/s.gql", ""},
                       {"shared/connector.yaml", "connectorId: shared\n"}});
  fs::create_directories(project.Path("c"));
  fs::create_symlink(outside.Path("connector.yaml"), project.Path("c/connector.yaml"));
  // Here the link makes the whole load fail, where a .gql link of the same kind is merely skipped
  // with a warning.
  EXPECT_EQ(ErrorOf(LoadWithPreviews(project.Path(), nullptr)),
            "could not read connector.yaml at " + Q(project.Path("c/connector.yaml")) +
                ": it links outside the project folder " + Q(project.Path()));

  // Removes the link and not its target. It has to go first, because create_symlink fails when the
  // name is taken.
  fs::remove(project.Path("c/connector.yaml"));
  fs::create_symlink(project.Path("shared/connector.yaml"), project.Path("c/connector.yaml"));
  auto inside = LoadWithPreviews(project.Path(), nullptr);
  ASSERT_TRUE(inside.ok()) << inside.error().Message();
  EXPECT_EQ(inside->Connectors.at(0).ConnectorID, "shared");

  // Both projects are made directly in the same temporary folder, so one step up from this project
  // and down into the other's folder name reaches it.
  const std::string far = "../" + fs::path(outside.Path()).filename().string() + "/elsewhere";
  project.Write("tessaro.yaml", std::string(kMinimal) + "connectorDirs: [" + far + "]\n");
  auto written = LoadWithPreviews(project.Path(), nullptr);
  ASSERT_TRUE(written.ok()) << written.error().Message();
  EXPECT_EQ(written->Connectors.at(0).ConnectorID, "far");
  // The keys keep the "../" prefix, so they remain relative to the project folder even for files
  // outside it.
  EXPECT_THAT(Keys(written->Connectors.at(0).Files), ElementsAre(far + "/q.gql"));
}

// Folders that cannot be listed are passed over with a warning. Run in a
// child process that gives up root's right to read everything.
TEST(LoadDeathTest, UnreadableFoldersAreLoggedAndSkipped) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child shares the parent's fixture
  TempProject project({{"tessaro.yaml", kMinimal}, {"schema/a.gql", "type A"}, {"schema/closed/b.gql", "type B"}});
  // Adds read and search rights for other users, since the child may continue under another user
  // id and mkdtemp leaves the root to its owner alone.
  fs::permissions(project.Path(), fs::perms::all & ~fs::perms::others_write & ~fs::perms::group_write);
  fs::permissions(project.Path("schema/closed"), fs::perms::none);
  // The child drops the group before the user, because after giving up the user id it may no
  // longer change the group. Exit code 3 means that this failed, and 1 that the load did. Results
  // are written to stderr, the stream EXPECT_EXIT matches, with keys before warnings. std::exit
  // does not destroy local objects of the test, so the child leaves the folder for the parent to
  // remove.
  EXPECT_EXIT(
      {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::exit(3);
        testutil::LogCapture logs;
        auto cfg = LoadWithPreviews(project.Path(), nullptr);
        if (!cfg.ok()) {
          std::cerr << "error: " << cfg.error().Message();
          std::exit(1);
        }
        for (const std::string& key : Keys(cfg->MainSchemaFiles)) std::cerr << "key " << key << "\n";
        for (const std::string& m : logs.messages(google::GLOG_WARNING)) std::cerr << "warning " << m << "\n";
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      "key schema/a.gql\nwarning Skipped folder " + Q(project.Path("schema/closed")) +
          " while collecting GQL files: open " + project.Path("schema/closed") + ": permission denied\n$");
}

// An SDK block may be a single mapping or a list: javascriptSdk becomes a list of one, kotlinSdk
// keeps its two entries in order, and swiftSdk with no value becomes an empty list.
TEST(DecodeTest, ConnectorGenerateBlocks) {
  auto cfg = ParseConnectorConfig(
      "connectorId: c\n"
      "generate:\n"
      "  javascriptSdk:\n    outputDir: out\n    package: '@x/y'\n    react: true\n"
      "  kotlinSdk:\n  - {outputDir: k1, package: p1}\n  - {outputDir: k2, quillon: yes}\n"
      "  swiftSdk:\n"
      "  llmTools: {outputFile: tools.json}\n");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  const GenerateConfig& gen = *cfg->Generate;
  ASSERT_EQ(gen.JavascriptSdk.size(), 1u);
  EXPECT_EQ(gen.JavascriptSdk[0].Package, "@x/y");
  EXPECT_TRUE(gen.JavascriptSdk[0].React);
  ASSERT_EQ(gen.KotlinSdk.size(), 2u);
  EXPECT_EQ(gen.KotlinSdk[1].OutputDir, "k2");
  EXPECT_TRUE(gen.KotlinSdk[1].Quillon);
  EXPECT_TRUE(gen.SwiftSdk.empty());
  EXPECT_EQ(gen.LlmTools->OutputFile, "tools.json");
  EXPECT_EQ(gen.Get("kotlin"), gen.KotlinSdk);
  EXPECT_EQ(gen.Get("javascript"), gen.JavascriptSdk);
  // An empty list is the answer both for a platform that was not configured (dart) and for a name
  // that is not recognised (Kotlin, as names are matched by case), so a caller cannot tell the two
  // apart by it.
  EXPECT_TRUE(gen.Get("dart").empty());
  EXPECT_TRUE(gen.Get("Kotlin").empty());
}

// An SDK block is tried as a single mapping first and then as a list, and when both fail the
// message holds both reasons. For "- react: maybe" the first attempt fails on meeting a list,
// while the second gets as far as the entry and fails on the value. A quoted 'true' is text and
// not a boolean, unlike the bare yes accepted above.
TEST(DecodeTest, DecodingErrors) {
  const std::pair<std::string, std::string> cases[] = {
      {"generate:\n  dartSdk: just-text\n",
       "failed to unmarshal SDKOptionsList: line 2: cannot decode the value \"just-text\" into an SDKOptions block, "
       "as list: line 2: cannot decode the value \"just-text\" into a list of SDKOptions blocks"},
      {"generate:\n  dartSdk:\n  - react: maybe\n",
       "failed to unmarshal SDKOptionsList: line 3: cannot decode a list into an SDKOptions block, "
       "as list: line 3: cannot decode the value \"maybe\" into a boolean for react"},
      {"generate:\n  dartSdk: {react: 'true'}\n",
       "failed to unmarshal SDKOptionsList: line 2: cannot decode the value \"true\" into a boolean for react, "
       "as list: line 2: cannot decode a mapping into a list of SDKOptions blocks"},
      {"connectorId: a\nconnectorId: b\n", "line 2: mapping key \"connectorId\" already defined at line 1"},
      {"- a\n", "line 1: cannot decode a list into ConnectorConfig"},
      {"generate: [1]\n", "line 1: cannot decode a list into a GenerateConfig block for generate"},
  };
  for (const auto& [yaml, want] : cases) {
    auto cfg = ParseConnectorConfig(yaml);
    EXPECT_EQ(cfg.ok() ? "<no error>" : cfg.error().Message(), want) << yaml;
  }

  // The list error keeps both causes.
  auto list = DecodeSDKOptionsList(YAML::Load("7"));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Causes().size(), 2u);
}

TEST(GenerateConfigTest, NewGenerateConfig) {
  // Must not be empty, since Get also returns an empty list for a platform that is not set, and
  // the count below could not tell them apart.
  SDKOptionsList options = {SDKOptions{.OutputDir = "o"}};
  for (std::string_view platform : {kJavascript, kDart, kKotlin, kSwift}) {
    auto gen = NewGenerateConfig(platform, options);
    ASSERT_TRUE(gen.ok()) << platform;
    EXPECT_EQ(gen->Get(platform), options);
    int holding = 0;
    for (std::string_view other : {kJavascript, kDart, kKotlin, kSwift}) holding += gen->Get(other).empty() ? 0 : 1;
    // A count of one shows that the options went to the requested platform and did not leak into
    // the other three.
    EXPECT_EQ(holding, 1) << platform;
  }
  // A missing platform has a message of its own that names the flag. Other unknown names are
  // quoted back, and "Swift" is among them because case matters.
  EXPECT_EQ(NewGenerateConfig("", options).error().Message(),
            "--platform is required. Please choose one of javascript, dart, kotlin or swift");
  EXPECT_EQ(NewGenerateConfig("ios", options).error().Message(),
            "unsupported platform: ios. Please choose one of javascript, dart, kotlin or swift");
  EXPECT_EQ(NewGenerateConfig("Swift", options).error().Message(),
            "unsupported platform: Swift. Please choose one of javascript, dart, kotlin or swift");
}

TEST(SDKOptionsTest, SetFlags) {
  SDKOptions options{.OutputDir = "old", .Package = "old", .React = true, .SwiftToolsVersion = "5.9"};
  base::FlagSet flags("sdk", base::FlagSet::ErrorHandling::kContinueOnError);
  // The flags write straight into the fields of options, so options has to outlive them; it is
  // declared first for that reason. Binding also resets the bound fields, so values set earlier do
  // not survive even when their flag is not given.
  options.SetFlags(flags);
  EXPECT_EQ(options.OutputDir, "") << "cleared when bound";
  EXPECT_FALSE(options.React);
  EXPECT_EQ(options.SwiftToolsVersion, "5.9") << "not a flag";
  // Covers the forms of a flag: "=value", value as the next argument, and a boolean without a
  // value. "rest" is not taken as the value of -quillon, which would fail as a boolean. A false
  // result from Parse means no error.
  ASSERT_FALSE(flags.Parse({"-output_dir=gen", "-package", "p", "-package_json_dir", "web", "-quillon", "rest"}));
  EXPECT_EQ(options.OutputDir, "gen");
  EXPECT_EQ(options.Package, "p");
  EXPECT_EQ(options.PackageJSONDir, "web");
  EXPECT_TRUE(options.Quillon);
  EXPECT_FALSE(options.React);

  std::ostringstream listing;
  flags.SetOutput(&listing);
  flags.PrintDefaults();
  // The listing is in alphabetical order, and boolean flags show no type after the name, where the
  // others show "string".
  EXPECT_EQ(listing.str(),
            "  -output_dir string\n"
            "    \tIf platform is specified, this configures which directory to write the generate SDKs to.\n"
            "  -package string\n"
            "    \tIf platform is specified, this configures the package name of the generated SDK.\n"
            "  -package_json_dir string\n"
            "    \tIf platform is specified, this configures the package.json directory of the generated SDK.\n"
            "  -quillon\n"
            "    \tIf platform is specified, this configures whether the generated SDK is for Quillon.\n"
            "  -react\n"
            "    \tIf platform is specified, this configures whether the generated SDK is for React.\n");
}

}  // namespace
}  // namespace tessaro::config
