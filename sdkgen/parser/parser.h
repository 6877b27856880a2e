#pragma once

// The connector parser: one connector's .gql sources, read against the
// service's GraphQL schema, become the client-library model (ConnectorInfo)
// that every generator reads.
//
// Every schema type gets a TypeInfo with its kind; every table (a type with
// @table) gets a synthesized key type "<table>_Key" holding its key fields
// (the `key` argument's fields, else `id`), where a key field that refers to
// another table is replaced by that table's key fields under camel-cased
// names (author → authorId, two tables deep postAuthorId). Each operation's
// variables and selection set become fields; each selection of a composite
// type gets a Partial type of its own, named after the type (and ".alias"
// when aliased), that knows whether all key fields were selected under their
// own names. Operations, variables, fields and fragment uses marked @redact or
// @retired stay out of client libraries.
//
// The schema is the driver's: compiled, with every "…_KeyOutput" scalar
// renamed to "…_Key" so that a table's key scalar carries its key type's
// name. Failures are errors with the texts client-library users see; enum
// types no library supports and aliased key fields are logged and left out.

#include <string_view>

#include "emulator/cli/config/config.h"
#include "lib/base/result.h"
#include "lib/graphql/ast.h"
#include "lib/graphql/schema.h"
#include "sdkgen/model/model.h"

namespace tessaro::sdkparser {

// Loads the connector's sources into one validated query document against
// `schema` and builds its model with the project's specVersion and
// serviceId. Loading errors come back as the GraphQL error list; a connector
// without sources fails with "no query found in connector".
base::Result<sdkmodel::ConnectorInfo> GenerateConnectorInfo(const config::Config& project,
                                                            const config::Connector& connector,
                                                            const graphql::Schema& schema, std::string_view location);

// The model of a validated document. No partial model on failure.
base::Result<sdkmodel::ConnectorInfo> NewConnectorInfo(std::string_view spec_version, std::string_view service_id,
                                                       std::string_view location, std::string_view connector_id,
                                                       const graphql::Schema& schema,
                                                       const graphql::QueryDocument& document);

}  // namespace tessaro::sdkparser
