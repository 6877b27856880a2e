#pragma once

// Raw argument values, as the operation compiler hands them to the parsers of
// input types: null, a boolean, an integer, a float, a text (enum values by
// name), a list, a map from text to raw value, or, for a $variable, the
// variable's typed value node; and, from plain data, a number kept as its
// text (base::NumberText) where a double would change it. Lists and maps are shared and immutable: a
// Raw is cheap to copy.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/operation/node/value/value.h"
#include "lib/base/format.h"
#include "lib/base/value.h"

namespace tessaro::template_ {

class Raw {
 public:
  enum class Kind : uint8_t { kNull, kBool, kInt, kFloat, kString, kList, kMap, kNode, kNumber };
  using List = std::vector<Raw>;
  // Sorted by key, so every walk over a raw object has one order.
  using Map = std::map<std::string, Raw, std::less<>>;

  Raw() = default;  // null
  Raw(std::nullptr_t) {}
  explicit Raw(bool v) : v_(v) {}
  explicit Raw(int v) : v_(static_cast<int64_t>(v)) {}
  explicit Raw(int64_t v) : v_(v) {}
  explicit Raw(double v) : v_(v) {}
  explicit Raw(std::string v) : v_(std::move(v)) {}
  explicit Raw(const char* v) : v_(std::string(v)) {}
  explicit Raw(List v) : v_(std::make_shared<const List>(std::move(v))) {}
  explicit Raw(Map v) : v_(std::make_shared<const Map>(std::move(v))) {}
  explicit Raw(base::NumberText v) : v_(std::move(v)) {}
  // A variable's (or any typed) value node; a null node is the null raw value.
  explicit Raw(value::ValuePtr node);

  // Plain data as a raw value: Int and Int64 become integers, numbers kept as
  // text stay so, enum texts texts, vectors lists of floats, objects maps; timestamps, dates and UUIDs
  // become their texts as JSON carries them; durations and the removal marker
  // become null.
  static Raw FromValue(const base::Value& v);

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_float() const { return kind() == Kind::kFloat; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_map() const { return kind() == Kind::kMap; }
  bool is_node() const { return kind() == Kind::kNode; }
  bool is_number() const { return kind() == Kind::kNumber; }

  // Accessors; one of the wrong kind is a broken invariant.
  bool bool_value() const;
  int64_t int_value() const;
  double float_value() const;
  const std::string& string_value() const;
  const List& list() const;
  const Map& map() const;
  const value::ValuePtr& node() const;
  const base::NumberText& number() const;

  // The plain value of a literal (integers as Int64, lists and maps
  // converted); nothing when a node is anywhere inside.
  std::optional<base::Value> Literal() const;

  // Go's name of the native kind for %T: "<nil>", "bool", "int64", "float64",
  // "string", "[]interface {}", "map[string]interface {}", "json.Number", or
  // the node's.
  std::string TypeName() const;

 private:
  std::variant<std::monostate, bool, int64_t, double, std::string, std::shared_ptr<const List>,
               std::shared_ptr<const Map>, value::ValuePtr, base::NumberText>
      v_;
};

// %v as Go prints the native value: "<nil>", "[1 x]", "map[a:1 b:true]", a
// node as it prints itself.
void GoFormat(base::Printer& p, const Raw& v, const base::FormatSpec& spec);
inline std::string GoTypeName(const Raw& v) { return v.TypeName(); }

}  // namespace tessaro::template_
