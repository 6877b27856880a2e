#pragma once

// What the client-library generators' tests share: a schema read from a
// hand-written built-in source standing in for the prelude, connectors read
// from one file of operations, a collector that records what a generator
// writes, the test base that loads a fixture schema per test, a scratch
// folder, the syntax check of written files, and a line-by-line matcher of
// generated text.
//
//   class SwiftgenTest : public sdkgentest::FixtureTest {
//    protected:
//     SwiftgenTest() : FixtureTest(swiftgentest::LoadFixtureSchema, "movie-connector") {}
//   };
//   TEST_F(SwiftgenTest, X) {
//     sdkmodel::ConnectorInfo info = Parse("query Q { ... }");
//     sdkgentest::Generated out = Files(sdkgentest::Generate<Generator>(info, {.Package = "Movies"}));
//   }

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/cli/config/config.h"
#include "lib/base/result.h"
#include "lib/graphql/schema.h"
#include "sdkgen/model/model.h"

namespace tessaro::sdkgentest {

// What the fixtures' built-in sources hold besides the native scalars, the
// directives the parser reads and the built-in enum OrderDirection.
struct BuiltInExtras {
  bool Vector = false;            // scalar Vector
  bool SearchQueryFormat = false; // enum Search_QueryFormat { QUERY PLAIN }
};

// The text of a built-in source with `extras`.
std::string BuiltIn(BuiltInExtras extras = {});

// `built_in` read as the built-in source "prelude.gql" and `schema` as
// "schema.gql".
base::Result<std::unique_ptr<graphql::Schema>> LoadSchema(std::string_view built_in, std::string_view schema);

// The model of `files` as connector `id` of service "svc" (specification
// version v1) at location "here".
base::Result<sdkmodel::ConnectorInfo> ParseConnectorFiles(const graphql::Schema& schema, const std::string& id,
                                                          source::Sources files);
// The same of one file "ops.gql" holding `ops`.
base::Result<sdkmodel::ConnectorInfo> ParseConnector(const graphql::Schema& schema, const std::string& id,
                                                     const std::string& ops);

// The fixture every platform is judged on: one schema with every built-in
// scalar the libraries map, user and built-in enums, tables keyed by one
// field, by several and through another table, nested and self-containing
// inputs; and one connector over it with queries and mutations, with and
// without variables, required, defaulted and optional ones, lists, aliases,
// nested selections, keys answered and taken, and a hidden field. No
// variable is of an input type: the Kotlin library refuses those.
base::Result<std::unique_ptr<graphql::Schema>> LoadSharedSchema();
extern const char kSharedConnector[];

// What one generator run handed to its sink.
struct Generated {
  bool opened = false;                       // it opened the sink
  std::string suffix;                        // the subfolder it opened
  std::vector<std::string> dirs;             // MkdirAll, in call order
  std::vector<std::string> order;            // WriteFile paths, in call order
  std::map<std::string, std::string> files;  // path → content
};

// Records what a generator writes.
class Recorder : public sdkmodel::Sink {
 public:
  explicit Recorder(Generated& out) : out_(out) {}
  base::Error Open(std::string subfolder) override {
    out_.opened = true;
    out_.suffix = std::move(subfolder);
    return base::Error();
  }
  void MkdirAll(std::string folder) override { out_.dirs.push_back(std::move(folder)); }
  void WriteFile(std::string path, std::string content) override {
    out_.order.push_back(path);
    out_.files[std::move(path)] = std::move(content);
  }

 private:
  Generated& out_;
};

// One run of a new generator G.
template <class G>
base::Result<Generated> Generate(const sdkmodel::ConnectorInfo& info, const config::SDKOptions& options) {
  Generated out;
  Recorder recorder(out);
  G g;
  BASE_RETURN_IF_ERROR(g.Generate(info, sdkmodel::GeneratorConfig{.SDKOptions = options}, recorder));
  return out;
}

// The subfolder a new generator G opens with `options`, or the error that
// ends its run before it opens the sink: what the options decide, whatever
// the generation after it would do.
template <class G>
base::Result<std::string> OpenedFolder(const sdkmodel::ConnectorInfo& info, const config::SDKOptions& options) {
  Generated out;
  Recorder recorder(out);
  G g;
  base::Error err = g.Generate(info, sdkmodel::GeneratorConfig{.SDKOptions = options}, recorder);
  if (out.opened) return out.suffix;
  if (!err) return base::New("the run ended without opening its sink");
  return err;
}

// One case of a generator's naming: the operations `ops` of connector `id`,
// and lines the file `file` of the run holds.
struct NamingCase {
  const char* ops;
  const char* id;
  const char* file;
  std::vector<const char*> lines;
};

// Runs a new generator G on each case over `schema`, expecting every line.
template <class G>
void ExpectNaming(const graphql::Schema& schema, const std::vector<NamingCase>& cases,
                  const config::SDKOptions& options) {
  for (const NamingCase& c : cases) {
    base::Result<sdkmodel::ConnectorInfo> info = ParseConnector(schema, c.id, c.ops);
    ASSERT_TRUE(info.ok()) << c.ops << ": " << info.error().Message();
    base::Result<Generated> out = Generate<G>(*info, options);
    ASSERT_TRUE(out.ok()) << c.ops << ": " << out.error().Message();
    ASSERT_TRUE(out->files.contains(c.file)) << c.ops << " wrote no " << c.file;
    for (const char* line : c.lines) {
      EXPECT_NE(out->files[c.file].find(line), std::string::npos) << c.ops << "\n" << c.file << " has no\n" << line
                                                                   << "\nin\n" << out->files[c.file];
    }
  }
}

// A generator's unit tests over one fixture schema, loaded for each test.
class FixtureTest : public ::testing::Test {
 protected:
  using Loader = base::Result<std::unique_ptr<graphql::Schema>> (*)();
  // `connector_id` is the connector Parse reads when the test names none.
  FixtureTest(Loader load, std::string connector_id) : load_(load), connector_id_(std::move(connector_id)) {}

  void SetUp() override;

  // The model of `ops` as connector `id`; an empty one, failing the test,
  // when it cannot be read.
  sdkmodel::ConnectorInfo Parse(const std::string& ops) { return Parse(ops, connector_id_); }
  sdkmodel::ConnectorInfo Parse(const std::string& ops, const std::string& id);

  // What a generator run wrote; nothing, failing the test, when it failed.
  static Generated Files(base::Result<Generated> run);

  std::unique_ptr<graphql::Schema> schema_;

 private:
  Loader load_;
  std::string connector_id_;
};

// A fresh folder under the system's temporary folder, removed with all it
// holds when this goes; empty when none could be made (ASSERT on it).
class ScratchDir {
 public:
  explicit ScratchDir(std::string_view prefix);
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `files` (relative path → content) under `folder`, making folders as
// needed; returns the paths of those whose name ends in `ext`.
std::vector<std::string> WriteFiles(const std::filesystem::path& folder, const std::map<std::string, std::string>& files,
                                    std::string_view ext);

// The syntax check of `language` (tests/syntax/check.mjs, in the source tree
// `source_dir`) over `files` and one more, `broken` holding `broken_text`:
// the broken file must fail first and alone, with `passed` files passing.
// One start of the grammar serves both sides: it takes seconds.
::testing::AssertionResult OnlyBrokenFileFails(const std::string& source_dir, const std::string& language,
                                               std::vector<std::string> files, const std::filesystem::path& broken,
                                               std::string_view broken_text, int passed);

// The lines of `block`, each stripped of the blanks around it and empty ones
// left out, appear one after the other in `text` (read the same way): the
// generated text is pinned line by line while its indentation and blank
// lines stay free.
::testing::AssertionResult HasBlock(std::string_view text, std::string_view block);

}  // namespace tessaro::sdkgentest
