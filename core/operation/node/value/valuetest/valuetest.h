#pragma once

// Small stand-ins for the built-in scalars of the scalar layer, enough to
// exercise data types, SQL rendering and resolution in tests. They are never
// registered: the process-wide tables hold the real scalars
// (literal::Init), which every test shares.

#include <functional>
#include <memory>
#include <string>

#include "core/operation/node/value/builtin.h"

namespace tessaro::valuetest {

// A scalar with a fixed SQL type, an optional formatter and output conversion,
// and a resolution that accepts values of one kind.
class FakeScalar final : public value::Scalar {
 public:
  static constexpr std::string_view kGoTypeName = "scalar.Scalar";

  std::string name;
  // Empty: no SQL form.
  std::string sql_type;
  base::Value::Kind kind = base::Value::Kind::kString;
  value::SQLFormatterFunc formatter;
  // Applied to the expression by OutputSQL; empty: no conversion.
  std::function<plansql::PlannedSQL(const plansql::PlannedSQL&)> output;

  const std::string& Name() const override { return name; }
  // Empty: no CEL type.
  std::optional<::cel::Type> cel_type;

  std::optional<::cel::Type> CELType() const override { return cel_type; }
  // A CEL value of the kind's counterpart (string, int, double, bool,
  // timestamp) converts; anything else is a WrongResultTypeError.
  base::Result<base::Value> ParseCELResult(const ::cel::Value& v) const override;
  // Null stays null; a value of `kind` passes; anything else is
  // "is invalid <name>: <value>".
  base::Result<base::Value> ResolveVar(const request::Context&, const base::Value& v) const override;
  plansql::PlannedSQL OutputSQL(const plansql::PlannedSQL& expr, std::string_view) const override;
  value::SQLFormatterFunc SQLFormatter() const override { return formatter; }
  plansql::PlannedSQL ToSQLDataType() const override;
  std::string_view TypeName() const override { return kGoTypeName; }
};

// String (text), Int (integer), Float (float8), Boolean (boolean), Int64
// (bigint, formatted as text, output as text), Timestamp (timestamptz), and
// NoSQL (no SQL type).
std::shared_ptr<const FakeScalar> String();
std::shared_ptr<const FakeScalar> Int();
std::shared_ptr<const FakeScalar> Float();
std::shared_ptr<const FakeScalar> Boolean();
std::shared_ptr<const FakeScalar> Int64();
std::shared_ptr<const FakeScalar> Timestamp();
std::shared_ptr<const FakeScalar> NoSQL();

// A request context whose request holds `vars`.
request::Context WithVariables(base::Object vars);

}  // namespace tessaro::valuetest
