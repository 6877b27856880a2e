#pragma once

// User-defined enums: an `enum` of the user's schema, stored as a PostgreSQL
// enum type.
//
// A Definition is at once
//   * a column and variable data type (CEL string; SQL "db_name", the snake
//     case of its name; values bound as their text),
//   * a template parameter: its own input (`Color`) and its filter inputs
//     (`Color_Filter`, `Color_ListFilter`, parsed like the scalars'); it has
//     no variants, so `eq_expr` and the like are unknown keys,
//   * the home of its value kind, Value, whose SQL is a literal cast to the
//     schema-qualified type: 'ACTIVE'::"public"."order_status".
// Values are checked case-sensitively against SupportedValues, whose order is
// the order of the values (Index).
//
// A Definition is built once per enum while the schema tree is built (or by
// the plan decoder, without position) and is immutable afterwards.

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ev/ev.h"
#include "core/operation/node/value/builtin.h"
#include "core/operation/node/value/value.h"
#include "core/schema/model/template/input/input.h"
#include "core/schema/model/template/raw.h"
#include "core/schema/model/template/template.h"
#include "core/schema/tree/label/label.h"
#include "lib/graphql/ast.h"

namespace tessaro::userenum {

class Definition;
class Value;
using DefinitionPtr = std::shared_ptr<const Definition>;
using ValuePtr = std::shared_ptr<const Value>;

class Definition final : public value::UserEnum,
                         public template_::Param,
                         public std::enable_shared_from_this<Definition> {
 public:
  static constexpr std::string_view kGoTypeName = "*userenum.Definition";
  static DefinitionPtr Make(std::string name, std::vector<std::string> supported_values,
                            std::optional<ev::Position> position = std::nullopt);
  Definition(std::string name, std::vector<std::string> supported_values, std::optional<ev::Position> position)
      : name_(std::move(name)), supported_values_(std::move(supported_values)), position_(std::move(position)) {}

  const std::string& Name() const override { return name_; }
  const std::vector<std::string>& SupportedValues() const override { return supported_values_; }
  const std::optional<ev::Position>& Position() const override { return position_; }

  // "enum Color { RED, GREEN }", "enum Color {}".
  std::string String() const override;
  // The PostgreSQL type name (OrderStatus → order_status).
  std::string DBName() const;
  // The field count only.
  std::vector<label::GenFieldKind> SupportedAggregates() const;

  // Null: none, no error. A text: its Value, checked ("unable to resolve %s:
  // %v"). Anything else: "%s expect enum string, got %T %v". A failure still
  // gives a Value, with an empty text.
  std::pair<ValuePtr, base::Error> Coerce(const template_::Raw& raw) const;
  // The value with an empty text.
  ValuePtr InvalidValue() const;
  // The position of the value among SupportedValues; -1 when it does not
  // resolve or is not one of them.
  int Index(const base::Value& raw) const;

  // ---- value::SQLDataType ----
  std::optional<::cel::Type> CELType() const override;
  // Coerce: the value's text; null for null.
  base::Result<base::Value> ParseCELResult(const ::cel::Value& v) const override;
  base::Result<base::Value> ResolveVar(const request::Context& ctx, const base::Value& v) const override;
  // "db_name" quoted, without the schema (columns live beside their type).
  plansql::PlannedSQL ToSQLDataType() const override;
  // Texts are checked and bound as they are; anything else is "tried to
  // format %T %v as a user enum".
  value::SQLFormatterFunc SQLFormatter() const override;
  plansql::PlannedSQL OutputSQL(const plansql::PlannedSQL& expr, std::string_view sql_type) const override;

  // ---- templates ----
  // Self: `Name`; the per-type labels Filter and ListFilter: `Name_Filter`,
  // `Name_ListFilter`; nothing else (no variants).
  template_::DefPtr FillTemplateInParam(const template_::ParamBasedType& t) const override;
  // The enum's own input, whatever the parameter.
  template_::DefPtr FillTemplate(const template_::ParamPtr& p) const;
  listbuilder::ListBuilderPtr ListBuilder(const template_::ParamPtr& p) const;
  // Coerce; a failure is reported, and the (empty) Value still given.
  std::any ParseArgs(const template_::ParseArgsInfo& info, const ev::Reporter& r, const template_::Raw& v) const;

  std::string_view TypeName() const override { return kGoTypeName; }

 private:
  std::string name_;
  std::vector<std::string> supported_values_;
  std::optional<ev::Position> position_;
};

// One value of a user enum. It runs to its text.
class Value final : public value::SQLValue {
 public:
  static constexpr std::string_view kGoTypeName = "*userenum.Value";
  Value(DefinitionPtr definition, std::string text) : definition_(std::move(definition)), text_(std::move(text)) {}

  const DefinitionPtr& definition() const { return definition_; }
  const std::string& text() const { return text_; }

  // "user defined enum %s is attempting to set an unsupported value
  // `%s`.\nSupported values (case sensitive) are:\n%v".
  base::Error Validate() const;

  value::DataTypePtr DataType() const override { return definition_; }
  graph::RunResult Run(const request::Context&) const override { return base::Value(text_); }
  // 'TEXT'::"schema"."db_name" in the environment's schema; not validated.
  plansql::PlannedSQL ToSQL(const engineenv::Env& env) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;

 private:
  DefinitionPtr definition_;
  std::string text_;
};

// The snake case of an enum name as PostgreSQL type names are written:
// OrderStatus → order_status, SQLQuery → sql_query, Version2Type →
// version2type; runs of blanks, '-' and '_' become one '_'.
std::string DBName(std::string_view name);

// The values of an enum definition in declaration order. A value that starts
// or ends with the reserved "_" is reported (at the value, with its name as
// the model location's field) and kept.
std::vector<std::string> ParseValues(const ev::Reporter& r, const graphql::Definition& def);

// Parses a user enum's per-type input object read through `m`, with `elem` as
// the template of its operands.
using PerEnumParseFunc = std::function<std::any(input::Map& m, const template_::TypePtr& elem)>;
// "Filter" → the scalars' filter parser, "ListFilter" → their list filter
// parser (count and exist, which enum lists do not support, are refused).
const std::map<std::string, PerEnumParseFunc, std::less<>>& EnumPerTypeParsers();

// Makes Definition the user-enum kind that plans are decoded into. Start-up
// only (literal::Init calls it).
void Register();

}  // namespace tessaro::userenum
