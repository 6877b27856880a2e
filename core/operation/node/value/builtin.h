#pragma once

// The built-in scalars, enums and input templates as this layer sees them.
// They are defined in the scalar layer, which builds on this one: it
// implements these interfaces and fills these tables once at start-up, before
// any thread starts; afterwards the tables are read without locks.

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ev/ev.h"
#include "core/operation/node/value/value.h"

namespace tessaro::value {

// A built-in scalar type (String, Int, Boolean, Float, UUID, Int64, Date,
// Timestamp, Any, Vector). It prints as its name.
class Scalar : public SQLDataType {
 public:
  virtual const std::string& Name() const = 0;
  std::string String() const override { return Name(); }
};

// A scalar column type with a declared size (a vector's dimension).
class WithSize : public SQLDataType {
 public:
  virtual std::shared_ptr<const value::Scalar> Scalar() const = 0;
  virtual int Size() const = 0;
};

// Registers a built-in scalar that has an SQL type under its name; a second
// registration of a name is a broken invariant. Start-up only.
void RegisterColumnScalar(std::shared_ptr<const value::Scalar> scalar);
// The table from a GraphQL scalar name to its Scalar.
const std::map<std::string, std::shared_ptr<const value::Scalar>, std::less<>>& ColumnScalars();
// The scalar registered as `name`; a missing one is a broken invariant (the
// scalar layer registers every built-in at start-up).
std::shared_ptr<const value::Scalar> MustColumnScalar(std::string_view name);

// The failure of the scalar coercions: one message, which is its whole text.
class CoerceError final : public base::ErrorBase {
 public:
  explicit CoerceError(std::string message) : message_(std::move(message)) {}
  std::string Message() const override { return message_; }
  std::string_view TypeName() const override { return "*coerce.Error"; }

 private:
  std::string message_;
};

class EnumValue;

// A built-in enum (OrderDirection, VectorSimilarityMethod, Timestamp_Interval,
// Date_Interval, Search_QueryFormat): a data type with its GraphQL name and
// the function that wraps a text as one of its values without checking it.
class Enum : public DataType {
 public:
  virtual const std::string& Name() const = 0;
  virtual std::shared_ptr<const EnumValue> Build(std::string_view text) const = 0;
  std::string String() const override { return Name(); }
};

// Registers a built-in enum under its name; a second registration of a name
// is a broken invariant. Start-up only.
void RegisterBuiltinEnum(std::shared_ptr<const Enum> e);
// The table from a built-in enum's name to its Enum.
const std::map<std::string, std::shared_ptr<const Enum>, std::less<>>& BuiltinEnums();

// A value of a built-in enum. It runs to itself, a base::EnumText whose type
// is one of the kind names below and whose text is the value's name ("ASC",
// "WEEK", …); Validate tells whether the text is one of the kind's values.
// The kinds that stand in SQL (sort direction, query format, similarity
// operator) write their SQL text; the others have none of their own.
class EnumValue : public SQLValue {
 public:
  virtual base::Error Validate() const = 0;
};

// The kinds of built-in enum values (base::EnumText::type).
inline constexpr std::string_view kDirectionKind = "enum.Direction";
inline constexpr std::string_view kTimestampIntervalKind = "enum.TimestampInterval";
inline constexpr std::string_view kDateIntervalKind = "enum.DateInterval";
inline constexpr std::string_view kVectorSimilarityMethodKind = "enum.VectorSimilarityMethod";
inline constexpr std::string_view kQueryFormatKind = "enum.QueryFormat";

// A user-defined enum type: its name, its value names in order and where it
// is defined (none for one rebuilt from a plan).
class UserEnum : public SQLDataType {
 public:
  virtual const std::string& Name() const = 0;
  virtual const std::vector<std::string>& SupportedValues() const = 0;
  virtual const std::optional<ev::Position>& Position() const = 0;
  std::string String() const override { return Name(); }
};

// Rebuilding the scalar layer's sized scalars and user enums from a plan,
// where only their names, size and values are stored. The scalar layer sets
// both factories at start-up; without one, rebuilding fails with an error
// naming what is missing.
using WithSizeFactory =
    std::function<std::shared_ptr<const WithSize>(std::shared_ptr<const value::Scalar> scalar, int size)>;
using UserEnumFactory =
    std::function<std::shared_ptr<const UserEnum>(std::string name, std::vector<std::string> supported_values)>;
void RegisterWithSizeFactory(WithSizeFactory factory);
void RegisterUserEnumFactory(UserEnumFactory factory);
base::Result<std::shared_ptr<const WithSize>> NewWithSize(std::shared_ptr<const value::Scalar> scalar, int size);
// The definition has no position.
base::Result<std::shared_ptr<const UserEnum>> NewUserEnum(std::string name, std::vector<std::string> supported_values);

// A parsed input value that decorates the value parsed before it for the
// same target instead of replacing it (a column update beside the column's
// value). Parsed values travel as std::any; a value node is held as
// std::shared_ptr<const value::Value>.
class DecorativeVariant {
 public:
  virtual ~DecorativeVariant() = default;
  virtual base::Result<std::any> Transform(const std::any& existing) const = 0;
};

}  // namespace tessaro::value
