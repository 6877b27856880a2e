#pragma once

// The selection tree of a compiled operation: the fields selected at each
// level and where each field's value comes from.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ev/ev.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/value/value.h"
#include "lib/graphql/error.h"

namespace tessaro::dmap {
class DMap;
}  // namespace tessaro::dmap

namespace tessaro::gql {

class SelectionSet;

// Where a field's value (or a condition's subject) comes from: a column, a
// relation, a mutation, an aggregate, ...
class FieldSource {
 public:
  virtual ~FieldSource() = default;
  // The selection set the source carries (the nested fields to select); null
  // for a leaf.
  virtual std::shared_ptr<SelectionSet> Nested() const = 0;
};

using FieldSourcePtr = std::shared_ptr<const FieldSource>;

// What a level of the selection yields.
enum Mode : int {
  // One object or null.
  ModeSingle = 0,
  // A list of objects (an empty list when there are no rows).
  ModeList = 1,
  // The number of affected rows (many-row mutations).
  ModeCount = 2,
};

// One selected field.
struct FieldSelect {
  // The response key: the alias, or the field name when no alias was written.
  std::string Alias;
  // The field's name in the schema.
  std::string Name;
  // Where the value comes from; never null.
  FieldSourcePtr Source;
  std::optional<ev::Position> Position;
  bool NonNull = false;
  // The value's type when the field is a leaf (scalar, enum, list of them).
  value::DataTypePtr LeafDataType;
  // The directives written on the field.
  std::shared_ptr<const dmap::DMap> DMap;
  // The field's response checks, run after the data is fetched.
  graph::NodePtr PostCheck;
  // The field's value is removed from the response.
  bool Redact = false;

  // LeafDataType when set; otherwise the type of the source's nested
  // selection; otherwise none.
  value::DataTypePtr DataType() const;
};

// The response-shape entry of one field: name = alias, the field's type,
// NonNull, Retired when it carries @retired, Redacted.
value::ObjectEntry EntryOf(const FieldSelect& field);

// The fields selected at one level. Made with std::make_shared (Nested hands
// out the set itself).
class SelectionSet final : public FieldSource, public std::enable_shared_from_this<SelectionSet> {
 public:
  std::vector<std::shared_ptr<FieldSelect>> Fields;
  // The GraphQL object type of this level.
  std::string TypeName;
  gql::Mode Mode = ModeSingle;

  void Add(std::shared_ptr<FieldSelect> field) { Fields.push_back(std::move(field)); }
  std::shared_ptr<SelectionSet> Nested() const override;
  // An object type with one entry per field (name = alias, the field's type,
  // NonNull, Retired when it carries @retired, Redacted); in ModeList a list
  // of that object.
  value::DataTypePtr DataType() const;
};

// Whether a directive map carries @retired. The directive-map package answers
// it; it installs its answer at start-up. Without one no field is retired.
using RetiredTest = std::function<bool(const dmap::DMap&)>;
void SetRetiredTest(RetiredTest test);

// A response path of aliases from the root.
struct PathPattern : std::vector<std::string> {
  using std::vector<std::string>::vector;

  // The path as a GraphQL error path: one name element per alias.
  graphql::Path Path() const;
  // The aliases joined by ".".
  std::string String() const;
};

}  // namespace tessaro::gql
