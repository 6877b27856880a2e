#pragma once

// The prelude's five built-in enums, which steer generated operations rather
// than describe user data: OrderDirection, Timestamp_Interval,
// Date_Interval, Search_QueryFormat and VectorSimilarityMethod.
//
// Each is one Enum (a data type of the operation tree and an input-type
// template) and one value kind: a text that runs to itself
// (base::EnumText), validates against the kind's values and, for the three
// kinds that end up in SQL, writes its SQL text. Values are compared exactly:
// "asc" is not a Direction.
//
// The enums are constants; BuiltinEnums() maps their GraphQL names to them.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/operation/node/value/builtin.h"
#include "core/operation/node/value/value.h"
#include "core/schema/model/template/raw.h"
#include "core/schema/model/template/template.h"
#include "lib/base/result.h"

namespace tessaro::enum_ {

class Enum;
using EnumPtr = std::shared_ptr<const Enum>;
using EnumValuePtr = std::shared_ptr<const value::EnumValue>;

// A value of a built-in enum: its text, unchecked until Validate. K tells
// the kinds apart: its name (printed by %T, also the kind of the
// base::EnumText a value runs to), its enum, its values and its SQL text.
template <class K>
class Text final : public value::EnumValue {
 public:
  static constexpr std::string_view kGoTypeName = K::kGoTypeName;
  explicit Text(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }

  value::DataTypePtr DataType() const override { return K::Type(); }
  // The value itself, without failing.
  graph::RunResult Run(const request::Context&) const override {
    return base::Value(base::EnumText{kGoTypeName, text_});
  }
  base::Error Validate() const override { return K::Validate(text_); }
  // A fragment of one fixed text, or carrying the error for a text without
  // SQL form; the empty fragment for the kinds that have none.
  plansql::PlannedSQL ToSQL(const engineenv::Env&) const override { return K::ToSQL(text_); }
  std::string_view TypeName() const override { return kGoTypeName; }
  // %v the text, %#v the quoted text.
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;

 private:
  std::string text_;
};

#define TESSARO_ENUM_KIND(NAME, GO_TYPE_NAME)                     \
  struct NAME {                                                   \
    static constexpr std::string_view kGoTypeName = GO_TYPE_NAME; \
    static const EnumPtr& Type();                                 \
    static base::Error Validate(std::string_view text);           \
    static plansql::PlannedSQL ToSQL(std::string_view text);      \
  };
TESSARO_ENUM_KIND(DirectionKind, value::kDirectionKind)
TESSARO_ENUM_KIND(DateIntervalKind, value::kDateIntervalKind)
TESSARO_ENUM_KIND(TimestampIntervalKind, value::kTimestampIntervalKind)
TESSARO_ENUM_KIND(QueryFormatKind, value::kQueryFormatKind)
TESSARO_ENUM_KIND(VectorSimilarityMethodKind, value::kVectorSimilarityMethodKind)
#undef TESSARO_ENUM_KIND

// OrderDirection: ASC, DESC (SQL: the words).
using Direction = Text<DirectionKind>;
// Date_Interval: WEEK, MONTH, YEAR (no SQL form).
using DateInterval = Text<DateIntervalKind>;
// Timestamp_Interval: SECOND, MINUTE, HOUR, DAY, WEEK, MONTH, YEAR (no SQL
// form).
using TimestampInterval = Text<TimestampIntervalKind>;
// Search_QueryFormat: QUERY, PLAIN, PHRASE, ADVANCED (SQL: the text-search
// function that parses the query text); QUERY_FORMAT_UNDEFINED validates but
// has no SQL form.
using QueryFormat = Text<QueryFormatKind>;
// VectorSimilarityMethod: L2, COSINE, INNER_PRODUCT (SQL: the distance
// operator).
using VectorSimilarityMethod = Text<VectorSimilarityMethodKind>;

// The same text as a Timestamp_Interval.
TimestampInterval AsTimestampInterval(const DateInterval& d);

// A built-in enum: a data type whose CEL type is string (not an SQL data
// type), and an input-type template that declares the enum whatever the
// parameter.
class Enum final : public value::Enum, public template_::Type, public std::enable_shared_from_this<Enum> {
 public:
  static constexpr std::string_view kGoTypeName = "*enum.Enum";
  using BuildFunc = EnumValuePtr (*)(std::string_view text);
  Enum(std::string name, BuildFunc build) : name_(std::move(name)), build_(build) {}

  const std::string& Name() const override { return name_; }
  // The text as the enum's value kind, unchecked.
  EnumValuePtr Build(std::string_view text) const override { return build_(text); }

  // A raw value as a checked value: null gives none and no error; a text
  // that is not a value gives "<name> <validation error>"; anything else
  // "<name> expect enum string, got %T %v".
  base::Result<EnumValuePtr> Coerce(const base::Value& raw) const;
  base::Result<EnumValuePtr> Coerce(const template_::Raw& raw) const;

  // ---- value::DataType ----
  std::optional<::cel::Type> CELType() const override;
  // A CEL string through Coerce; the result is what the value runs to.
  base::Result<base::Value> ParseCELResult(const ::cel::Value& v) const override;
  // Coerce; the result is what the value runs to (null for null).
  base::Result<base::Value> ResolveVar(const request::Context& ctx, const base::Value& v) const override;

  // ---- templates ----
  // The enum's own nullable type at its prelude definition, parsed by
  // ParseArgs, whatever the parameter.
  template_::DefPtr FillTemplate(const template_::ParamPtr& p) const override;
  // The parsed values as they are.
  listbuilder::ListBuilderPtr ListBuilder(const template_::ParamPtr& p) const override;
  // Coerce; a failure is reported and gives nothing.
  std::any ParseArgs(const template_::ParseArgsInfo& info, const ev::Reporter& r, const template_::Raw& v) const;

  std::string_view TypeName() const override { return kGoTypeName; }

 private:
  std::string name_;
  BuildFunc build_;
};

// The five enums.
const EnumPtr& OrderDirectionEnum();
const EnumPtr& DateIntervalEnum();
const EnumPtr& TimestampIntervalEnum();
const EnumPtr& QueryFormatEnum();
const EnumPtr& VectorSimilarityMethodEnum();

// The five enums by GraphQL name ("OrderDirection", "Date_Interval",
// "Timestamp_Interval", "Search_QueryFormat", "VectorSimilarityMethod").
const std::map<std::string, EnumPtr, std::less<>>& BuiltinEnums();

// Enters the five into the value layer's table of built-in enums, which
// plans are decoded through. Start-up only, once.
void Register();

// ---- implementation ----

void FormatText(base::Printer& p, const base::FormatSpec& spec, std::string_view type_name, const std::string& text);

template <class K>
void Text<K>::Format(base::Printer& p, const base::FormatSpec& spec) const {
  FormatText(p, spec, kGoTypeName, text_);
}

}  // namespace tessaro::enum_
