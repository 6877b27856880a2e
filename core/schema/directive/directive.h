#pragma once

// The directives the compiler understands, and the codec between a directive
// as written in GraphQL and its typed argument message.
//
//   * ParseDMap reads the directives of one element (type, field, argument,
//     operation, variable, selection, fragment) into a DMap, reporting
//     problems and counting feature usage.
//   * ToDirectiveList writes a DMap back as directive nodes, so that a
//     normalised schema prints with the directives it was understood to carry.
//   * ToValue and MustValue turn plain data (decoded JSON, built-in enum
//     values) into GraphQL value literals.
//
// The catalogue is fixed: 28 directives, each bound once to its definition
// in the prelude schema. Init() binds it at start-up (it is also bound on
// first use); a directive missing from the prelude ends the process.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/engineapi/metrics/feature/feature.h"
#include "core/ev/ev.h"
#include "core/schema/directive/dmap/dmap.h"
#include "core/schema/directive/proto/proto.h"
#include "google/protobuf/message.h"
#include "lib/base/result.h"
#include "lib/base/value.h"
#include "lib/graphql/ast.h"
#include "lib/graphql/schema.h"

namespace tessaro::directive {

// One catalogue entry.
struct Def {
  // An empty message of the directive's argument type; each parse makes a
  // new message of the same type from it.
  const google::protobuf::Message* Proto = nullptr;
  // The directive's definition in the prelude schema.
  const graphql::DirectiveDefinition* DirectiveDefinition = nullptr;
};

// The catalogue by directive name (without "@"), bound to the prelude schema.
const std::map<std::string, Def, std::less<>>& Defs();
// The entry of a directive, or null for a name outside the catalogue.
const Def* FindDef(std::string_view name);
// Binds the catalogue now, so that a broken prelude fails at start-up.
void Init();

// The directives of one element as messages. Every use must be bound to its
// definition (by the schema loader or the validator); a use that nothing
// bound is read against the catalogue's definition. Problems go to `r`,
// located at the use; each use of a directive whose name does not begin with
// "qtx_" is counted in `consumer` when one is given.
dmap::DMap ParseDMap(const ev::Reporter& r, const graphql::DirectiveList& directives,
                     feature::MetricConsumer* consumer = nullptr);

// The directive nodes that the messages of `dm` stand for, each with
// `location`, sorted by name and then by their arguments (see the .cc).
base::Result<graphql::DirectiveList> ToDirectiveList(const dmap::DMap& dm, graphql::DirectiveLocation location);

// A GraphQL literal of plain data: null, text (an enum literal when
// `type_name` names an enum of `schema`, else a string), booleans, integers,
// floats (an int literal when integral and within 64 bits, negative zero
// excepted, else the shortest
// float literal that reads back exactly), lists, objects (keys in ascending
// order, each value converted for the named type of the field of that name)
// and built-in enum values. The nodes carry no positions.
base::Result<std::unique_ptr<graphql::Value>> ToValue(const graphql::Schema& schema, std::string_view type_name,
                                                      const base::Value& value);
// ToValue against the prelude schema without a type name; a failure is a
// broken invariant (for values built by the program itself).
std::unique_ptr<graphql::Value> MustValue(const base::Value& value);

namespace internal {
// The directive name of a message type: the simple name with its first
// letter lowered, "QTX" + rest giving "qtx_" + rest with its first letter
// lowered (QTXCelExpression → qtx_celExpression, SpecifiedBy → specifiedBy).
std::string protoToDirName(const google::protobuf::Message& message);
// The catalogue bound to `prelude`; a directive that `prelude` does not
// define ends the process (status 1): the prelude is part of the program, so
// no command could work without it.
std::map<std::string, Def, std::less<>> NewCatalogue(const graphql::Schema& prelude);
}  // namespace internal

}  // namespace tessaro::directive
