#pragma once

// A small service and connectors for the Swift and Dart generators' tests:
// the unit tests read the generated text, the syntax checks write it to
// disk and parse it with the languages' grammars.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/cli/config/config.h"
#include "lib/base/result.h"
#include "lib/graphql/schema.h"
#include "sdkgen/model/model.h"

namespace tessaro::swiftgentest {

// Queries and mutations with required, optional, defaulted and no
// variables; user and built-in enums (directly, in lists and nested); an
// alias; lists; key types with a field named id, without one, and with a
// nullable key field; a key-typed variable; an Any variable; an input type
// that contains itself; a field named _id.
extern const char kFullConnector[];
// Every operation retired: a connector without operations.
extern const char kNoOperations[];

// The schema the connectors are read against (a hand-written built-in source
// standing in for the prelude, each table's key scalar named "<T>_Key" as the
// driver leaves it).
base::Result<std::unique_ptr<graphql::Schema>> LoadFixtureSchema();

// The model of `ops` as connector `id` of service "svc" at location "here".
base::Result<sdkmodel::ConnectorInfo> ParseConnector(const graphql::Schema& schema, const std::string& id,
                                                     const std::string& ops);

// What one generator run handed to its collector.
struct Generated {
  std::vector<std::string> dirs;             // MkdirAll, in call order
  std::vector<std::string> order;            // WriteFile paths, in call order
  std::map<std::string, std::string> files;  // path → content
};

// Records what a generator writes.
class Recorder : public sdkmodel::Collector {
 public:
  explicit Recorder(Generated& out) : out_(out) {}
  void MkdirAll(std::string folder) override { out_.dirs.push_back(std::move(folder)); }
  void WriteFile(std::string path, std::string content) override {
    out_.order.push_back(path);
    out_.files[std::move(path)] = std::move(content);
  }

 private:
  Generated& out_;
};

// Prepare, SetCollector and GenerateCode of a new generator G; the folder
// suffix Prepare names goes to `suffix` when given.
template <class G>
base::Result<Generated> Generate(sdkmodel::ConnectorInfo& info, const config::SDKOptions& options,
                                 std::string* suffix = nullptr) {
  Generated out;
  Recorder recorder(out);
  G g;
  sdkmodel::GeneratorConfig config{.SDKOptions = options};
  BASE_ASSIGN_OR_RETURN(sdkmodel::PrepareResult prepared, g.Prepare(info, config));
  if (suffix != nullptr) *suffix = prepared.OutputDirSuffix;
  g.SetCollector(&recorder);
  BASE_RETURN_IF_ERROR(g.GenerateCode(info, config));
  return out;
}

// The lines of `block`, each stripped of the blanks around it and empty ones
// left out, appear one after the other in `text` (read the same way): the
// generated text is pinned line by line while its indentation and blank
// lines stay free.
::testing::AssertionResult HasBlock(std::string_view text, std::string_view block);

}  // namespace tessaro::swiftgentest
