#pragma once

// The built-in scalars (String, Int, Boolean, Float, UUID, Int64, Date,
// Timestamp, Any, Vector) and their behaviour registry.
//
// A Scalar is only a name: everything that differs between scalars (the
// coercion of raw values, the argument variants, the SQL column type, the
// parameter formatting, the output conversion, the aggregates, the zero
// value) is one Behavior record per name in a process-wide registry, filled
// once at start-up by the literal package (scalar/literal) and read without
// locks afterwards. Every operation of a Scalar looks its record up, so a
// Scalar serves, with no code of its own per scalar, as
//   * a data type of the operation tree (CEL type, CEL results, request
//     variables, SQL type, parameter formatting, output SQL),
//   * a template parameter: the input types generated for it (`Int_Filter`,
//     `Int_Expr`, `Int_Update`, …) and their parse functions,
//   * a template that always declares the scalar itself.
// A scalar without a record is a broken invariant: the schema tree admits only
// registered column scalars as data types.
//
// WithSize is a scalar column with a declared size (a vector's dimension): it
// answers as its scalar except for its SQL type, variable resolution (the size
// is checked) and the inputs filled for it (literals are checked).

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/operation/node/value/builtin.h"
#include "core/operation/node/value/value.h"
#include "core/schema/model/template/input/input.h"
#include "core/schema/model/template/raw.h"
#include "core/schema/model/template/template.h"
#include "core/schema/tree/label/label.h"
#include "core/schema/tree/label/pertype.h"
#include "lib/graphql/source.h"

namespace tessaro::scalar {

class Scalar;
using ScalarPtr = std::shared_ptr<const Scalar>;

// Turns a raw argument value into a typed literal value node.
using CoercerFunc = std::function<base::Result<value::ValuePtr>(const template_::Raw& raw)>;
// Wraps a column expression so that the database returns the value in its
// response form; `sql_type` is the column's declared type.
using OutputSQLFunc = std::function<plansql::PlannedSQL(const plansql::PlannedSQL& expr, std::string_view sql_type)>;

// Everything that differs between scalars.
struct Behavior {
  // The scalar's name; the registry key.
  std::string Scalar;
  CoercerFunc Coercer;
  // The argument variants the scalar supports, by variant kind, with the
  // parse function of each variant's input.
  std::map<template_::VariantKey, template_::ParseArgsFunc> VariantParsers;
  // Where update transforms start when the column is null; none for some.
  value::SQLValuePtr ZeroValue;
  // The column type; empty for a scalar without column form.
  plansql::PlannedSQL SQLDataType;
  // Turns a run-time value into a bind parameter; empty for none.
  value::SQLFormatterFunc SQLFormatter;
  // Empty for none: the expression is selected unchanged.
  OutputSQLFunc OutputSQL;
  // The per-field aggregates offered for a column (kinds 17 to 21).
  std::vector<label::GenFieldKind> SupportedAggregates;
};

// Adds a record; a second record of one name is a broken invariant
// ("Registered scalar %s behavior twice"). A record with an SQL type also
// enters ColumnScalars (here and in the value layer). Start-up only.
void Register(Behavior b);
// The record of `name`; none is a broken invariant ("scalar %s does not have
// behavior registered").
const Behavior& behavior(std::string_view name);

// The registered scalars that have an SQL type, by name.
const std::map<std::string, ScalarPtr, std::less<>>& ColumnScalars();
// The prelude's other scalars, which schemas may use but which are not column
// types: String_Expr, …, Any_SQL, Vector_Embed_Model, True,
// SchemaCoordinate, ID, Void.
const std::set<std::string, std::less<>>& AuxiliaryScalarNames();

// Parses a scalar's per-type input object (`Int_Filter`) read through `m`,
// with `elem` as the template of its operands.
using PerScalarParseFunc = std::function<std::any(input::Map& m, const template_::TypePtr& elem)>;
// "Filter" → ParseFilterInput, "ListFilter" → ParseListFilterInput.
const std::map<std::string, PerScalarParseFunc, std::less<>>& ScalarPerTypeParsers();

// The parsers of the per-type filter inputs of scalars and user enums.
std::any ParseFilterInput(input::Map& m, const template_::TypePtr& elem);
std::any ParseListFilterInput(input::Map& m, const template_::TypePtr& elem);

class Scalar final : public value::Scalar,
                     public template_::Param,
                     public template_::Type,
                     public std::enable_shared_from_this<Scalar> {
 public:
  static constexpr std::string_view kGoTypeName = "scalar.Scalar";
  // The same scalar is any Scalar of the same name; the built-ins below are
  // shared instances.
  static ScalarPtr Named(std::string name);
  explicit Scalar(std::string name) : name_(std::move(name)) {}

  const std::string& Name() const override { return name_; }
  // Where the prelude defines the scalar (no position for a name the prelude
  // lacks).
  graphql::Position Position() const;

  // The record's coercer.
  base::Result<value::ValuePtr> Coerce(const template_::Raw& raw) const;
  const std::vector<label::GenFieldKind>& SupportedAggregates() const;
  value::SQLValuePtr ZeroValue() const;

  // ---- value::DataType ----
  // By name, without the registry: string, int, double, bool, timestamp,
  // google.protobuf.Any, list(double); none for other names.
  std::optional<::cel::Type> CELType() const override;
  base::Result<base::Value> ParseCELResult(const ::cel::Value& v) const override;
  // Null stays null; otherwise Coerce ("is invalid %s: %w") and the literal's
  // run ("cannot resolve: %w"), so in the "Format" phase the result is the
  // response form. In that phase a Float also reads the texts "NaN",
  // "Infinity" and "-Infinity", the database's JSON for those values.
  base::Result<base::Value> ResolveVar(const request::Context& ctx, const base::Value& v) const override;
  plansql::PlannedSQL OutputSQL(const plansql::PlannedSQL& expr, std::string_view sql_type) const override;
  // The record's formatter applied to non-null values; empty when the record
  // has none.
  value::SQLFormatterFunc SQLFormatter() const override;
  plansql::PlannedSQL ToSQLDataType() const override;

  // ---- templates ----
  // The scalar itself (`Int`), whatever the parameter.
  template_::DefPtr FillTemplate(const template_::ParamPtr& p) const override;
  // A list literal of this scalar.
  listbuilder::ListBuilderPtr ListBuilder(const template_::ParamPtr& p) const override;
  // Self: the scalar; the per-type labels Filter and ListFilter: `Int_Filter`,
  // `Int_ListFilter`; a variant kind the record supports: `Int_Expr`,
  // `Int_Update`, …; anything else: none.
  template_::DefPtr FillTemplateInParam(const template_::ParamBasedType& t) const override;
  // Coerce; a failure is reported and gives nothing.
  std::any ParseArgs(const template_::ParseArgsInfo& info, const ev::Reporter& r, const template_::Raw& v) const;

  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;

 private:
  std::string name_;
};

// The ten built-ins.
const ScalarPtr& String();
const ScalarPtr& Int();
const ScalarPtr& Boolean();
const ScalarPtr& Float();
const ScalarPtr& UUID();
const ScalarPtr& Int64();
const ScalarPtr& Date();
const ScalarPtr& Timestamp();
const ScalarPtr& Any();
const ScalarPtr& Vector();

// A literal that knows its size (a vector).
class LiteralWithSize {
 public:
  virtual ~LiteralWithSize() = default;
  virtual int Size() const = 0;
};

class WithSize final : public value::WithSize,
                       public template_::Param,
                       public template_::Type,
                       public std::enable_shared_from_this<WithSize> {
 public:
  static constexpr std::string_view kGoTypeName = "*scalar.WithSize";
  WithSize(ScalarPtr scalar, int size) : scalar_(std::move(scalar)), size_(size) {}

  std::shared_ptr<const value::Scalar> Scalar() const override { return scalar_; }
  const ScalarPtr& Plain() const { return scalar_; }
  int Size() const override { return size_; }

  // "$0($1)": vector(768).
  plansql::PlannedSQL ToSQLDataType() const override;
  // The scalar's resolution, then the result must be a list of Size
  // elements ("unsupported type: %T for specifying size", "mismatched size of
  // value: %v - input size :%d, expected size: %d").
  base::Result<base::Value> ResolveVar(const request::Context& ctx, const base::Value& v) const override;
  // The scalar's Def, wrapped so that literals of another size are reported
  // ("mismatched size of value: %v - input literal size :%d, expected size:
  // %d") and kept.
  template_::DefPtr FillTemplateInParam(const template_::ParamBasedType& t) const override;

  // As the scalar.
  std::optional<::cel::Type> CELType() const override { return scalar_->CELType(); }
  base::Result<base::Value> ParseCELResult(const ::cel::Value& v) const override { return scalar_->ParseCELResult(v); }
  plansql::PlannedSQL OutputSQL(const plansql::PlannedSQL& expr, std::string_view sql_type) const override {
    return scalar_->OutputSQL(expr, sql_type);
  }
  value::SQLFormatterFunc SQLFormatter() const override { return scalar_->SQLFormatter(); }
  template_::DefPtr FillTemplate(const template_::ParamPtr& p) const override { return scalar_->FillTemplate(p); }
  listbuilder::ListBuilderPtr ListBuilder(const template_::ParamPtr& p) const override {
    return scalar_->ListBuilder(p);
  }

  // "Vector(768)"
  std::string String() const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;

 private:
  ScalarPtr scalar_;
  int size_;
};

}  // namespace tessaro::scalar
