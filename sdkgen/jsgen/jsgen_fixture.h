#pragma once

// A small service and connectors for the JavaScript generator's tests: the
// unit tests read the generated text, the type check writes it to disk and
// runs the TypeScript compiler over it.

#include <memory>

#include "lib/base/result.h"
#include "lib/graphql/schema.h"
#include "sdkgen/jsgen/jsgen.h"
#include "sdkgen/sdkgentest/sdkgentest.h"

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

// The schema the connectors are read against (each table's key scalar named
// "<T>_Key" as the driver leaves it).
base::Result<std::unique_ptr<graphql::Schema>> LoadFixtureSchema();

using sdkgentest::Generated;
using sdkgentest::ParseConnector;

// One run of a new generator.
inline base::Result<Generated> Generate(const sdkmodel::ConnectorInfo& info, const config::SDKOptions& options) {
  return sdkgentest::Generate<jsgen::Generator>(info, options);
}

}  // namespace tessaro::jsgentest
