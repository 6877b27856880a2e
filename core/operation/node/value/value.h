#pragma once

// The type system of the operation tree.
//
// A data type (DataType) says, for every value an operation handles, how a
// CEL expression sees it, how a CEL result becomes a plain value again, and
// how an incoming value (a request variable, an input-object field, or, in
// the "Format" phase, response data read from the database) is checked and
// completed. A data type that maps to a PostgreSQL column type (SQLDataType)
// also says how the type is written in SQL, how a value of it is bound as a
// parameter and how a column of it is converted for the JSON response.
//
// A value (Value) is an execution-graph node that knows its data type; one
// that can write itself as SQL is an SQLValue (see sql.h). The built-in
// scalars and enums implement these interfaces in the layer above (see
// builtin.h for what this layer knows of them).
//
// Data types are built while an operation compiles and are read-only
// afterwards, shared by every request.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/engineapi/request/context.h"
#include "core/ev/ev.h"
#include "core/execution/graph/graph.h"
#include "core/plan/sql/sql.h"
#include "lib/base/result.h"
#include "lib/base/value.h"
#include "lib/cel/types.h"
#include "lib/cel/value.h"

namespace tessaro::value {

class DataType : public graph::Printable {
 public:
  // The CEL type of values of this type; nothing for none (objects and lists:
  // the CEL type provider builds their types from the entries).
  virtual std::optional<::cel::Type> CELType() const = 0;
  // Turns a CEL result into a plain value of this type. The CEL value is its
  // own native form: its kind tells int, uint, double, string, bytes, bool,
  // timestamp, duration, list or map apart, and the elements of lists and maps
  // are CEL values again. A CEL null gives null. Mismatches are reported as
  // celutil::WrongResultTypeError or celutil::ComplexTypeError (or the
  // scalar layer's CoerceError).
  virtual base::Result<base::Value> ParseCELResult(const ::cel::Value& v) const = 0;
  // Checks and completes an incoming value; null resolves to null. In the
  // "Format" phase the value is response data and the result its response
  // form.
  virtual base::Result<base::Value> ResolveVar(const request::Context& ctx, const base::Value& v) const = 0;
  // The printed form.
  virtual std::string String() const = 0;

  // %v prints String(); %#v the kind name around the quoted String().
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

using DataTypePtr = std::shared_ptr<const DataType>;

// Turns a plain value of a type into the value bound as a parameter.
using SQLFormatterFunc = std::function<base::Result<base::Value>(const base::Value&)>;

class SQLDataType : public DataType {
 public:
  // The SQL that converts `expr`, an expression of this type whose declared
  // SQL type is `sql_type`, into its form in the JSON response; `expr`
  // unchanged when no conversion is needed.
  virtual plansql::PlannedSQL OutputSQL(const plansql::PlannedSQL& expr, std::string_view sql_type) const = 0;
  // The function that turns a plain value into a bind parameter; empty for
  // none.
  virtual SQLFormatterFunc SQLFormatter() const = 0;
  // The type as SQL; the empty fragment when it has no SQL form.
  virtual plansql::PlannedSQL ToSQLDataType() const = 0;
};

using SQLDataTypePtr = std::shared_ptr<const SQLDataType>;

class HasDataType {
 public:
  virtual ~HasDataType() = default;
  // The data type; null for none.
  virtual DataTypePtr DataType() const = 0;
};

// A typed node. One that depends on a variable the request did not give ends
// with graph::ErrMissing(), which is not a null result.
class Value : public graph::Node, public HasDataType {};

using ValuePtr = std::shared_ptr<const Value>;

// A value with an SQL form of its own (see sql.h for how values reach SQL).
class SQLValue : public Value {
 public:
  // The value written as SQL; the empty fragment when it has no SQL form of
  // its own.
  virtual plansql::PlannedSQL ToSQL(const engineenv::Env& env) const = 0;
};

using SQLValuePtr = std::shared_ptr<const SQLValue>;

// One field of an object type.
struct ObjectEntry {
  // The field or variable name (for response shapes: the alias).
  std::string Name;
  DataTypePtr Type;
  // Where the field or variable is declared.
  std::optional<ev::Position> Position;
  // The field must be present and not null.
  bool NonNull = false;
  // Computes the value when the input gives none.
  graph::NodePtr DefaultValue;
  // Response shapes: the field is retired, or its value is redacted.
  bool Retired = false;
  bool Redacted = false;
};

// An object type: its entries in declaration order (unless sorted). Lookups
// take the first entry of a name.
class Object final : public DataType {
 public:
  static constexpr std::string_view kGoTypeName = "value.Object";
  Object() = default;
  explicit Object(std::vector<ObjectEntry> entries) : Entries(std::move(entries)) {}

  std::vector<ObjectEntry> Entries;

  // The type of the first entry named `name`.
  std::optional<DataTypePtr> ForField(std::string_view name) const;
  // The entries without those named `name`.
  Object Remove(std::string_view name) const;
  // Each entry of `other` in order replaces the entries of its name and moves
  // to the end.
  Object Merge(const Object& other) const;
  // Orders the entries by name (byte order), in place, while building.
  void Sort();
  // Resolves `input` against the entries: each given value through its
  // entry's type, defaults for the rest, non-null checks outside the "Format"
  // phase, and unexpected keys. Every problem is reported, as one GraphQL
  // error list with paths.
  base::Result<base::Value> ResolveMap(const request::Context& ctx, const base::Object& input) const;

  std::optional<::cel::Type> CELType() const override { return std::nullopt; }
  // A CEL map with a string key per entry it sets; non-null entries must be
  // present (a present null passes).
  base::Result<base::Value> ParseCELResult(const ::cel::Value& v) const override;
  base::Result<base::Value> ResolveVar(const request::Context& ctx, const base::Value& v) const override;
  // "{a: String!, b: Int= 5}"
  std::string String() const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// A list type.
class List final : public SQLDataType {
 public:
  static constexpr std::string_view kGoTypeName = "*value.List";
  explicit List(DataTypePtr elem, bool elem_non_null = false) : Elem(std::move(elem)), ElemNonNull(elem_non_null) {}

  DataTypePtr Elem;
  // The elements must not be null (a variable declared [T!]): outside the
  // "Format" phase, ResolveVar refuses a null element as a non-null object
  // entry refuses a null.
  bool ElemNonNull = false;

  std::optional<::cel::Type> CELType() const override { return std::nullopt; }
  // A CEL list whose elements each convert to a value (null elements are
  // refused). An element's own error is not passed on: the evaluator reports
  // the result's type and this type instead.
  base::Result<base::Value> ParseCELResult(const ::cel::Value& v) const override;
  base::Result<base::Value> ResolveVar(const request::Context& ctx, const base::Value& v) const override;
  // The element's SQL type followed by "[]"; the empty fragment when the
  // element has no SQL type.
  plansql::PlannedSQL ToSQLDataType() const override;
  // Always a function: a list becomes a PostgreSQL array parameter of its
  // elements, each formatted by the element type.
  SQLFormatterFunc SQLFormatter() const override;
  // The element conversion applied to every element of the array, or `expr`
  // unchanged when elements need none.
  plansql::PlannedSQL OutputSQL(const plansql::PlannedSQL& expr, std::string_view sql_type) const override;
  // "list of %s"
  std::string String() const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

}  // namespace tessaro::value
