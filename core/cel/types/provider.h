#pragma once

// The CEL struct types of the system's object data types.
//
// Expressions read the request, the variables, `this` and the response as
// typed objects (request.auth.uid, vars.filter.limit). Object data types are
// no protobuf messages, so this provider registers each as a named struct
// type whose fields have the entries' CEL types, and reads those fields at run
// time from the string-keyed maps that carry the values. Names are dotted
// paths below "qtx.": qtx.request, qtx.request.auth, qtx.request.variables,
// and "[]" appended per list level for list elements (qtx.response.posts[]).
//
// A provider belongs to one environment: it is filled while that environment
// is declared and read-only afterwards. Every name it does not know goes to
// the provider of the environment it extends.

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/operation/node/value/value.h"
#include "lib/cel/type_provider.h"
#include "lib/cel/types.h"

namespace tessaro::celtypes {

class QtxTypeProvider final : public ::cel::TypeProvider {
 public:
  explicit QtxTypeProvider(std::shared_ptr<const ::cel::TypeProvider> base) : baseProvider(std::move(base)) {}

  // The CEL type of `data_type` registered under `name`: a list gives
  // list(element registered under name + "[]"); an object registers a struct
  // type `name` (replacing an earlier one) whose fields are registered under
  // name + "." + field and are nullable unless non-null, and gives that struct
  // type; any other type gives its own CEL type (dyn when it has none).
  ::cel::Type FillTypesMap(const std::string& name, const value::DataType& data_type);

  std::optional<::cel::Type> FindStructType(std::string_view name) const override;
  std::optional<std::vector<std::string>> FindStructFieldNames(std::string_view name) const override;
  // A registered field reads its value from a map (null and other values
  // are errors); has() tests whether the map holds the key.
  std::optional<::cel::FieldType> FindStructFieldType(std::string_view struct_name,
                                                    std::string_view field) const override;
  // Construction of the registered types is refused ("cannot instantiate
  // type '<name>'"), as for every host type.

 private:
  using Shape = std::map<std::string, ::cel::Type, std::less<>>;
  const Shape* Find(std::string_view name) const;

  const std::shared_ptr<const ::cel::TypeProvider> baseProvider;
  std::map<std::string, Shape, std::less<>> dataTypes;
};

}  // namespace tessaro::celtypes
