#pragma once

// A small service and connectors for the JavaScript generator's tests: the
// unit tests read the generated text, the type check writes it to disk and
// runs the TypeScript compiler over it.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/cli/config/config.h"
#include "lib/base/result.h"
#include "lib/graphql/schema.h"
#include "sdkgen/model/model.h"

namespace tessaro::jsgentest {

// Queries and mutations with required, optional and no variables; enums
// reached directly, through a nested selection and through input objects
// (one of which contains itself); aliases, lists, key types, and an
// operation whose only field is hidden.
extern const char kFullConnector[];
// Mutations only.
extern const char kMutationsOnly[];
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
  std::vector<std::string> dirs;              // MkdirAll, in call order
  std::vector<std::string> order;             // WriteFile paths, in call order
  std::map<std::string, std::string> files;   // path → content
};

// Prepare, SetCollector and GenerateCode of a new generator.
base::Result<Generated> Generate(sdkmodel::ConnectorInfo& info, const config::SDKOptions& options);

}  // namespace tessaro::jsgentest
