#pragma once

// A small service and connectors for the Dart generator's tests: the unit
// tests read the generated text, the syntax check parses it from disk.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/cli/config/config.h"
#include "lib/base/result.h"
#include "lib/graphql/schema.h"
#include "sdkgen/model/model.h"

namespace tessaro::dartgentest {

// Queries and mutations with required, optional, defaulted and no
// variables; user and built-in enums, used and unused; key types, aliases,
// lists, Any, Timestamp, Date and fields named _id and in; an input type
// that contains itself and reaches another one twice under one name; an operation whose only field is hidden.
extern const char kFullConnector[];

// The schema the connectors are read against (a hand-written built-in source
// standing in for the prelude, each table's key scalar named "<T>_Key" as the
// driver leaves it).
base::Result<std::unique_ptr<graphql::Schema>> LoadFixtureSchema();

// The model of `ops` as connector `id` of service "svc" at location "here".
base::Result<sdkmodel::ConnectorInfo> ParseConnector(const graphql::Schema& schema, const std::string& id,
                                                     const std::string& ops);

// What one generator run handed to its collector.
struct Generated {
  std::vector<std::string> order;             // WriteFile paths, in call order
  std::map<std::string, std::string> files;   // path → content
};

// Prepare, SetCollector and GenerateCode of a new generator with the package
// `package`.
base::Result<Generated> Generate(sdkmodel::ConnectorInfo& info, const std::string& package = "movies_sdk");

}  // namespace tessaro::dartgentest
