#pragma once

// A small service and connectors for the Kotlin generator's tests: the unit
// tests read the generated text, the syntax and compile checks write it to
// disk.

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "emulator/cli/config/config.h"
#include "lib/base/result.h"
#include "lib/graphql/schema.h"
#include "sdkgen/model/model.h"

namespace tessaro::kotlingentest {

// Queries and mutations with no, required and optional variables; every
// supported scalar; enums in variables only (Mood), in variables and
// responses (Genre) and in a key (ShelfKind); aliases, lists and nested
// selections; mutations returning a key and an Int; the Kotlin keywords in
// and object as field, variable and enum value names.
extern const char kFullConnector[];
// One enum, used only in a variable: no EnumValue files.
extern const char kVariablesEnumOnly[];

// The schema the connectors are read against (a hand-written built-in source
// standing in for the prelude, each table's key scalar named "<T>_Key" as the
// driver leaves it).
base::Result<std::unique_ptr<graphql::Schema>> LoadFixtureSchema();

// The model of `ops` as connector `id` of service "svc" at location "here".
base::Result<sdkmodel::ConnectorInfo> ParseConnector(const graphql::Schema& schema, const std::string& id,
                                                     const std::string& ops);

// What one generator run handed to its collector.
struct Generated {
  std::string suffix;                         // Prepare's output-folder suffix
  std::vector<std::string> order;             // WriteFile paths, in call order
  std::map<std::string, std::string> files;   // path → content
};

// Prepare, SetCollector and GenerateCode of a new generator.
base::Result<Generated> Generate(sdkmodel::ConnectorInfo& info, const config::SDKOptions& options);

}  // namespace tessaro::kotlingentest
