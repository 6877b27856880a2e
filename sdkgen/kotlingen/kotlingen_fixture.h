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

// The JVM's limits (jvm_limits.h), at each and one past. A table Row of
// strings s0…s249, non-null floats d0…d69 and non-null int64s l0…l69 (Kotlin
// Double and Long, two parameter slots each), an enum of 4,094 values
// (AtLimit, whose first value `name` the enum renames) and one of 4,095
// (PastLimit), and a mutation row_add(s0…s249: String) returning the key.
base::Result<std::unique_ptr<graphql::Schema>> LoadLimitsSchema();
// "s0 s1 …": the first `strings` string fields of Row, then `floats` d…
// fields and `longs` l… fields.
std::string RowFields(int strings, int floats = 0, int longs = 0);
// mutation AddRow($s0: String!, …) with `required` non-null and then
// `optional` nullable variables, each passed to row_add.
std::string AddRow(int required, int optional);
// Queries Q0, Q1, … selecting Row's id, `n` of them.
std::string Queries(int n);
// Each class at its limit: Strings selects 245 strings (255 slots), Wide 61
// floats, 62 int64s and 3 strings (255 slots), AddRow has 243 required
// variables and one optional (execute$default 255 slots), Kinds selects the
// enum of 4,094 values; with queries to 101 operations (the connector's
// operations in two groups).
std::string AtLimitConnector();

using sdkgentest::Generated;
using sdkgentest::ParseConnector;

// One run of a new generator.
inline base::Result<Generated> Generate(const sdkmodel::ConnectorInfo& info, const config::SDKOptions& options) {
  return sdkgentest::Generate<kotlingen::Generator>(info, options);
}

}  // namespace tessaro::kotlingentest
