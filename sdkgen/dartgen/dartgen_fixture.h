#pragma once

// A small service and connectors for the Dart generator's tests: the unit
// tests read the generated text, the syntax check parses it from disk.

#include <memory>
#include <string>

#include "lib/base/result.h"
#include "lib/graphql/schema.h"
#include "sdkgen/dartgen/dartgen.h"
#include "sdkgen/sdkgentest/sdkgentest.h"

namespace tessaro::dartgentest {

// Queries and mutations with required, optional, defaulted and no
// variables; user and built-in enums, used and unused; key types, aliases,
// lists, Any, Timestamp, Date and fields named _id and in; an input type
// that contains itself and reaches another one twice under one name; an operation whose only field is hidden.
extern const char kFullConnector[];

// The schema the connectors are read against (each table's key scalar named
// "<T>_Key" as the driver leaves it).
base::Result<std::unique_ptr<graphql::Schema>> LoadFixtureSchema();

using sdkgentest::Generated;
using sdkgentest::ParseConnector;

// One run of a new generator with the package `package`.
inline base::Result<Generated> Generate(const sdkmodel::ConnectorInfo& info,
                                        const std::string& package = "movies_sdk") {
  return sdkgentest::Generate<dartgen::Generator>(info, config::SDKOptions{.OutputDir = "dart", .Package = package});
}

}  // namespace tessaro::dartgentest
