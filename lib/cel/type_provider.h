#pragma once

// Struct types that expressions can name, select fields of and construct.
//
// The language leaves struct types to the host: an environment holds one
// provider, and an extended environment may replace it with one that knows
// further types and asks its predecessor about every other name (chaining).
// The checker resolves a struct type name used as an identifier to type(T),
// a field selection to the field's type, and a construction T{f: v} to T.
//
// Reading and testing fields of values at run time goes through FieldType; the
// value of a type name and the construction of values join this interface with
// the interpreter.

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cel/types.h"

namespace cel {

// The interpreter's value type.
class Value;

struct FieldType {
  Type type;
  // Run-time access to the field on a value of the struct type: whether it is
  // set (has(x.f)), and its value or an error value (x.f). Either may be
  // empty; the value is then read as a map keyed by field name.
  std::function<bool(const Value&)> is_set;
  std::function<Value(const Value&)> get_from;
};

class TypeProvider {
 public:
  virtual ~TypeProvider() = default;

  // The type of values built by Name{...}, or nothing when the name is no
  // such type. For providers of the host's own types this is Type::Struct;
  // the standard provider also answers for well-known protobuf types, whose
  // values are CEL values of other kinds (google.protobuf.Int64Value is
  // nullable(int), google.protobuf.Timestamp is timestamp).
  virtual std::optional<Type> FindStructType(std::string_view name) const = 0;
  // The field names of a struct type, in no particular order; nothing for an
  // unknown type.
  virtual std::optional<std::vector<std::string>> FindStructFieldNames(std::string_view name) const = 0;
  // A field of a struct type; nothing when the type or the field is unknown.
  virtual std::optional<FieldType> FindStructFieldType(std::string_view struct_name,
                                                       std::string_view field) const = 0;
  // The value of Name{field: value, ...} for a struct type of this provider
  // (the well-known protobuf types are built by the interpreter itself). The
  // host's struct types are read-only by default: the error value
  // "cannot instantiate type 'Name'".
  virtual Value NewValue(std::string_view name, std::span<const std::pair<std::string, Value>> fields) const;
};

// The provider of root environments. It knows the well-known protobuf types
// that expressions may build by name: the wrappers (google.protobuf.BoolValue,
// BytesValue, DoubleValue, FloatValue, Int32Value, Int64Value, StringValue,
// UInt32Value, UInt64Value; field "value"), google.protobuf.Timestamp and
// Duration (fields "seconds" and "nanos"), and the JSON types
// google.protobuf.Value, Struct and ListValue.
std::shared_ptr<const TypeProvider> StandardTypeProvider();

}  // namespace cel
