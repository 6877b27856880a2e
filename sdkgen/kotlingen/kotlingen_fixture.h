#pragma once

// A small service and connectors for the Kotlin generator's tests: the unit
// tests read the generated text, the syntax and compile checks write it to
// disk.

#include <memory>

#include "lib/base/result.h"
#include "lib/graphql/schema.h"
#include "sdkgen/kotlingen/kotlingen.h"
#include "sdkgen/sdkgentest/sdkgentest.h"

namespace tessaro::kotlingentest {

// Queries and mutations with no, required and optional variables; every
// supported scalar; enums in variables only (Mood), in variables and
// responses (Genre) and in a key (ShelfKind); aliases, lists and nested
// selections; mutations returning a key and an Int; the Kotlin keywords in
// and object as field, variable and enum value names.
extern const char kFullConnector[];
// One enum, used only in a variable: no EnumValue files.
extern const char kVariablesEnumOnly[];

// The schema the connectors are read against (each table's key scalar named
// "<T>_Key" as the driver leaves it).
base::Result<std::unique_ptr<graphql::Schema>> LoadFixtureSchema();

using sdkgentest::Generated;
using sdkgentest::ParseConnector;

// One run of a new generator.
inline base::Result<Generated> Generate(const sdkmodel::ConnectorInfo& info, const config::SDKOptions& options) {
  return sdkgentest::Generate<kotlingen::Generator>(info, options);
}

}  // namespace tessaro::kotlingentest
