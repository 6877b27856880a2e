#pragma once

// How a value of the operation tree reaches SQL: written inline as SQL text
// when it has an SQL form of its own, otherwise bound as a parameter that a
// graph node computes at run time, cast to the type's SQL type and converted
// by the type's formatter for the database driver.

#include <memory>
#include <string>
#include <string_view>

#include "core/operation/node/value/value.h"

namespace tessaro::value {

// "cannot run SQL expression in the engine": a value that exists only as SQL
// text was run in the process. Compile-time dry runs test it by identity.
const base::Error& ErrCannotRunSQL();

// The SQL of any value: null for no value; the value's own fragment when it
// is an SQLValue with a non-empty one; otherwise a bind parameter computed by
// the value itself (ToSQLParam with its data type).
plansql::PlannedSQL ToSQL(const engineenv::Env& env, const ValuePtr& value);

// A bind parameter computed by `node` for a value of `type`: the node wrapped
// in a FormatParam when the type has a formatter, and cast ("$0::$1") when the
// type has an SQL type.
plansql::PlannedSQL ToSQLParam(graph::NodePtr node, const DataTypePtr& type);

// The value converted by the type's SQL formatter; unchanged without one.
base::Result<base::Value> FormatSQLParam(const DataTypePtr& type, const base::Value& v);

// Gives any node a data type; it runs as its node and binds it as a parameter.
class Of final : public SQLValue {
 public:
  static constexpr std::string_view kGoTypeName = "*value.Of";
  Of(graph::NodePtr node, DataTypePtr type) : Node(std::move(node)), Type(std::move(type)) {}

  const graph::NodePtr Node;
  const DataTypePtr Type;

  DataTypePtr DataType() const override { return Type; }
  graph::RunResult Run(const request::Context& ctx) const override;
  plansql::PlannedSQL ToSQL(const engineenv::Env& env) const override;
  // "%v (%v)": the node and the type.
  std::string String() const;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// A value written inline as SQL text (Raw). Node, when known, computes the
// same value in the process; without it the value runs to ErrCannotRunSQL.
class SQLLiteral final : public SQLValue {
 public:
  static constexpr std::string_view kGoTypeName = "*value.SQLLiteral";
  SQLLiteral(graph::NodePtr node, plansql::PlannedSQL raw, DataTypePtr type)
      : Node(std::move(node)), Raw(std::move(raw)), Type(std::move(type)) {}

  const graph::NodePtr Node;
  const plansql::PlannedSQL Raw;
  const DataTypePtr Type;

  DataTypePtr DataType() const override { return Type; }
  graph::RunResult Run(const request::Context& ctx) const override;
  plansql::PlannedSQL ToSQL(const engineenv::Env&) const override { return Raw; }
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// Produces one bind-parameter value: Node's result through Type's formatter.
class FormatParam final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*value.FormatParam";
  FormatParam(graph::NodePtr node, DataTypePtr type) : Node(std::move(node)), Type(std::move(type)) {}

  const graph::NodePtr Node;
  const DataTypePtr Type;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// The explicit null of inputs and payloads: no data type, runs to null, SQL
// null. Use the shared instance Null().
class NullValue final : public SQLValue {
 public:
  static constexpr std::string_view kGoTypeName = "value.nullValue";

  DataTypePtr DataType() const override { return nullptr; }
  graph::RunResult Run(const request::Context&) const override { return nullptr; }
  plansql::PlannedSQL ToSQL(const engineenv::Env&) const override { return plansql::SQLNull(); }
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

const std::shared_ptr<const NullValue>& Null();

}  // namespace tessaro::value
