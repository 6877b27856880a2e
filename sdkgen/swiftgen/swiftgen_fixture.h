#pragma once

// A small service and connectors for the Swift generator's tests: the unit
// tests read the generated text, the syntax check writes it to disk and
// parses it with the Swift grammar.

#include <memory>

#include "lib/base/result.h"
#include "lib/graphql/schema.h"
#include "sdkgen/sdkgentest/sdkgentest.h"

namespace tessaro::swiftgentest {

// Queries and mutations with required, optional, defaulted and no
// variables; user and built-in enums (directly, in lists and nested); an
// alias; lists; key types with a field named id, without one, and with a
// nullable key field; a key-typed variable; an Any variable; an input type
// that contains itself; a field named _id.
extern const char kFullConnector[];
// A table selected inside a selection of itself, aliased selections of one
// table whose names camel-case alike, and Swift keywords as variable and field
// names.
extern const char kNestingAndKeywords[];
// Every operation retired: a connector without operations.
extern const char kNoOperations[];

// Names a project may choose that the generated code declares or names
// itself: types named Protocol, CodingKeys and MovieKey (a key type's name
// too), enums named Type, RawValue and OperationName, enum values named
// stringValue, String and like their enum, fields named CodecHelper and like
// a key type, a variable named like its operation's class, and an optional
// variable beside one named like its wrapper's storage (_title).
extern const char kHostileConnector[];

// The schema the connectors are read against (each table's key scalar named
// "<T>_Key" as the driver leaves it).
base::Result<std::unique_ptr<graphql::Schema>> LoadFixtureSchema();
// The schema of kHostileConnector.
base::Result<std::unique_ptr<graphql::Schema>> LoadHostileSchema();

using sdkgentest::Generate;
using sdkgentest::Generated;
using sdkgentest::HasBlock;
using sdkgentest::ParseConnector;

}  // namespace tessaro::swiftgentest
