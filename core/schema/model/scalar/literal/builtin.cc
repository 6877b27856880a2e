// The behaviour records of the ten built-in scalars and their registration.

#include <mutex>

#include "core/execution/graph/time/time.h"
#include "core/operation/node/value/sql.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/enum/user/user.h"
#include "core/schema/model/scalar/coerce/coerce.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/literal/variants.h"
#include "core/schema/model/template/servervalue/servervalue.h"
#include "core/schema/model/template/transform/transform.h"
#include "lib/base/strings.h"
#include "lib/base/value_json.h"

namespace tessaro::literal {

namespace {

// ---- coercers: the coercion of each scalar, wrapped as its literal ----

// The plain value of a raw literal; a variable is no literal.
base::Result<base::Value> Plain(const template_::Raw& raw) {
  if (std::optional<base::Value> v = raw.Literal()) return *v;
  // Reached when the raw value holds no literal. The message carries both the value and its type,
  // with the value clipped first.
  return base::Error(std::make_shared<coerce::Error>(
      base::Sprintf("unexpected value: %s with type: %T", base::ClipForMessage(base::Sprintf("%v", raw)), raw)));
}

// Builds the coercer of a scalar in three steps: take the plain value, convert it with the given
// function, wrap the outcome in the literal class L. A failure in either of the first two returns
// its error unchanged and makes no literal.
template <class L, class F>
scalar::CoercerFunc Coercer(F to) {
  // The conversion is captured by copy because the returned function outlives this call.
  return [to](const template_::Raw& raw) -> base::Result<value::ValuePtr> {
    BASE_ASSIGN_OR_RETURN(base::Value v, Plain(raw));
    BASE_ASSIGN_OR_RETURN(auto held, to(v));
    return value::ValuePtr(std::make_shared<L>(std::move(held)));
  };
}

// ---- SQL formatters ----

base::Result<base::Value> sqlFormatDate(const base::Value& v) {
  // The kind is tested before date_value() is read; a value of another kind becomes an error that
  // names its type.
  if (!v.is_date()) return base::Errorf("tried to format %T %v as a date", v, v);
  return base::Value(DateText(v.date_value()));
}

base::Result<base::Value> sqlFormatTimestamp(const base::Value& v) {
  if (!v.is_timestamp()) return base::Errorf("tried to format %T %v as a timestamp", v, v);
  // The same text form as TimestampKind::Response, so a formatted SQL argument and a response
  // agree.
  return base::Value(v.timestamp_value().RFC3339Micro());
}

// Takes whatever has a JSON form, since an Any column is jsonb. The encoder's own error is
// replaced by one that names the type.
base::Result<base::Value> sqlFormatAny(const base::Value& v) {
  base::Result<std::string> json = base::ToJSON(v);
  if (!json.ok()) return base::Errorf("unsupported type %T for sqlFormatAny", v);
  return base::Value(std::move(json).value());
}

// Normalizes through ToVector first, so its error comes back for input that is no vector; the
// values 1 and 0.5 give the text [1,0.5].
base::Result<base::Value> sqlFormatVector(const base::Value& v) {
  BASE_ASSIGN_OR_RETURN(std::vector<double> vec, coerce::ToVector(v));
  return base::Value(VectorText(vec));
}

// ---- output hooks ----

plansql::PlannedSQL sqlOutputUUID(const plansql::PlannedSQL& expr, std::string_view) {
  // Drops the hyphens in the database: 123e4567-e89b-12d3-a456-426614174000 leaves as
  // 123e4567e89b12d3a456426614174000.
  return plansql::Format("REPLACE(CAST(($0) AS text), '-', '')", expr);
}

// Sends the number as text, as Int64Kind::Response does for literals, so both ways to a response
// give a string.
plansql::PlannedSQL sqlOutputInt64(const plansql::PlannedSQL& expr, std::string_view) {
  return plansql::Format("CAST(($0) AS text)", expr);
}

// The error travels inside the planned SQL because output hooks have no error return. The
// supported type is read from the registered record, so the message follows the table.
plansql::PlannedSQL OnlyType(std::string_view scalar, std::string_view declared) {
  return plansql::FromError(base::Errorf("only SQL type %s is supported for output, got %s",
                                         scalar::behavior(scalar).SQLDataType.String(), declared));
}

plansql::PlannedSQL sqlOutputTimestamp(const plansql::PlannedSQL& expr, std::string_view sql_type) {
  // Needs the exact type: on a timestamp without time zone, AT TIME ZONE converts in the opposite
  // direction and the text would depend on the session's zone.
  if (sql_type != scalar::behavior("Timestamp").SQLDataType.String()) return OnlyType("Timestamp", sql_type);
  // Shifts to UTC before printing, which makes the literal Z true: 2024-01-02 03:04:05+02 becomes
  // 2024-01-02T01:04:05.000000Z. The parentheses keep a compound expression together as the
  // operand of AT TIME ZONE.
  return plansql::Format("to_char(($0) AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')", expr);
}

plansql::PlannedSQL sqlOutputVector(const plansql::PlannedSQL& expr, std::string_view sql_type) {
  // A prefix test, because a declared vector type may carry its dimension: vector(768) passes as
  // well as plain vector.
  if (!sql_type.starts_with(scalar::behavior("Vector").SQLDataType.String())) return OnlyType("Vector", sql_type);
  return plansql::Format("CAST(($0) AS real[])", expr);
}

// ---- zero values ----

value::SQLValuePtr Today(bool date_only) {
  // A computed node rather than a fixed date: the table is built once per process, and a literal
  // would stay at that moment for as long as the process runs.
  auto now = std::make_shared<graphtime::Computed>();
  now->IsDateOnly = date_only;
  return std::make_shared<value::Of>(std::move(now), date_only ? scalar::Date() : scalar::Timestamp());
}

// ---- the table ----

using label::GenFieldKind;
// For scalars that offer neither an ordering aggregate nor a sum: String, Boolean, UUID, Any and
// Vector.
const std::vector<GenFieldKind> kCountOnly = {GenFieldKind::kFieldCount};
const std::vector<GenFieldKind> kNumeric = {GenFieldKind::kFieldCount, GenFieldKind::kMax, GenFieldKind::kMin,
                                            GenFieldKind::kSum, GenFieldKind::kAvg};
// For Date and Timestamp, which have a largest and a smallest value but no sum in PostgreSQL.
const std::vector<GenFieldKind> kOrdered = {GenFieldKind::kFieldCount, GenFieldKind::kMax, GenFieldKind::kMin};

// The variant parsers of one scalar: the kind and the parser's name.
std::map<template_::VariantKey, template_::ParseArgsFunc> Variants(
    std::initializer_list<std::pair<template_::VariantTypePtr, std::string_view>> entries) {
  std::map<template_::VariantKey, template_::ParseArgsFunc> out;
  // Entries are stored under the kind's key, not its pointer, so a second entry of the same kind
  // would replace the first. The parser's name is resolved here, while the table is built.
  for (const auto& [kind, parser] : entries) out[kind->Key()] = VariantParser(parser);
  return out;
}

// Builds one record per scalar; the shared variant kinds are made once and reused. A field left
// out keeps its default, which is how UUID, Any and Vector come to have no zero value. The update
// variant is given only to the number and time scalars.
std::vector<scalar::Behavior> Table() {
  auto expr = servervalue::ExprServerValue();
  auto update = transform::UpdateTransform();
  auto list_update = transform::ListUpdateTransform();
  std::vector<scalar::Behavior> t;
  t.push_back({
      .Scalar = "String",
      .Coercer = Coercer<String>(coerce::ToString),
      .VariantParsers = Variants({{expr, "parseStringExpr"}, {list_update, "parseStringListUpdate"}}),
      .ZeroValue = std::make_shared<String>(""),
      .SQLDataType = plansql::Format("text"),
      .SupportedAggregates = kCountOnly,
  });
  t.push_back({
      .Scalar = "Int",
      .Coercer = Coercer<Int>([](const base::Value& v) -> base::Result<int64_t> {
        // The coercion yields 32 bits and the literal stores 64. Widening here is what lets
        // IntKind::Plain narrow the value again without loss.
        BASE_ASSIGN_OR_RETURN(int32_t i, coerce::ToInt(v));
        return int64_t{i};
      }),
      .VariantParsers =
          Variants({{expr, "parseIntExpr"}, {update, "parseIntUpdate"}, {list_update, "parseIntListUpdate"}}),
      .ZeroValue = std::make_shared<Int>(0),
      .SQLDataType = plansql::Format("integer"),
      .SupportedAggregates = kNumeric,
  });
  t.push_back({
      .Scalar = "Boolean",
      .Coercer = Coercer<Boolean>(coerce::ToBoolean),
      .VariantParsers = Variants({{expr, "parseBooleanExpr"}, {list_update, "parseBooleanListUpdate"}}),
      .ZeroValue = std::make_shared<Boolean>(false),
      .SQLDataType = plansql::Format("boolean"),
      .SupportedAggregates = kCountOnly,
  });
  t.push_back({
      .Scalar = "Float",
      .Coercer = Coercer<Float>(coerce::ToFloat),
      .VariantParsers =
          Variants({{expr, "parseFloatExpr"}, {update, "parseFloatUpdate"}, {list_update, "parseFloatListUpdate"}}),
      .ZeroValue = std::make_shared<Float>(0),
      .SQLDataType = plansql::Format("double precision"),
      .SupportedAggregates = kNumeric,
  });
  t.push_back({
      .Scalar = "UUID",
      .Coercer = Coercer<UUID>(coerce::ToUUID),
      .VariantParsers = Variants({{expr, "parseUUIDExpr"}, {list_update, "parseUUIDListUpdate"}}),
      .SQLDataType = plansql::Format("uuid"),
      .OutputSQL = sqlOutputUUID,
      .SupportedAggregates = kCountOnly,
  });
  t.push_back({
      .Scalar = "Int64",
      .Coercer = Coercer<Int64>(coerce::ToInt64),
      .VariantParsers =
          Variants({{expr, "parseInt64Expr"}, {update, "parseInt64Update"}, {list_update, "parseInt64ListUpdate"}}),
      .ZeroValue = std::make_shared<Int64>(0),
      .SQLDataType = plansql::Format("bigint"),
      .OutputSQL = sqlOutputInt64,
      .SupportedAggregates = kNumeric,
  });
  t.push_back({
      .Scalar = "Date",
      .Coercer = Coercer<Date>(coerce::ToDate),
      .VariantParsers = Variants({{expr, "parseDateExpr"},
                                  {servervalue::RelativeDateServerValue(), "parseDateRelative"},
                                  {update, "parseDateUpdate"},
                                  {list_update, "parseDateListUpdate"}}),
      .ZeroValue = Today(true),
      .SQLDataType = plansql::Format("date"),
      .SQLFormatter = sqlFormatDate,
      .SupportedAggregates = kOrdered,
  });
  t.push_back({
      .Scalar = "Timestamp",
      .Coercer = Coercer<Timestamp>(coerce::ToTimestamp),
      .VariantParsers = Variants({{expr, "parseTimestampExpr"},
                                  {servervalue::RelativeTimeServerValue(), "parseTimestampRelative"},
                                  {update, "parseTimestampUpdate"},
                                  {list_update, "parseTimestampListUpdate"}}),
      .ZeroValue = Today(false),
      .SQLDataType = plansql::Format("timestamptz"),
      .SQLFormatter = sqlFormatTimestamp,
      .OutputSQL = sqlOutputTimestamp,
      .SupportedAggregates = kOrdered,
  });
  // Uses CoerceAny directly: the Coercer wrapper turns away a value that is no literal and builds
  // a single class, while Any accepts nodes and picks the class by the kind of the value.
  t.push_back({
      .Scalar = "Any",
      .Coercer = CoerceAny,
      .VariantParsers = Variants({{expr, "parseAnyExpr"}, {list_update, "parseAnyListUpdate"}}),
      .SQLDataType = plansql::Format("jsonb"),
      .SQLFormatter = sqlFormatAny,
      // PostgreSQL has no max or min over jsonb.
      .SupportedAggregates = kCountOnly,
  });
  // The only scalar here without the expression and list-update variants; its one variant computes
  // the vector from a text.
  t.push_back({
      .Scalar = "Vector",
      .Coercer = Coercer<Vector>(coerce::ToVector),
      .VariantParsers = Variants({{servervalue::EmbedServerValue(), "parseVectorEmbed"}}),
      .SQLDataType = plansql::Format("vector"),
      .SQLFormatter = sqlFormatVector,
      .OutputSQL = sqlOutputVector,
      .SupportedAggregates = kCountOnly,
  });
  return t;
}

}  // namespace

// Registers the scalars, the enums and the sized-type factory. It may be called repeatedly and
// from several threads: the first call does the work, and concurrent callers wait until it is
// complete. It must come before code that looks up a behaviour record, such as the output hooks
// above.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] {
    // The temporary table lives until the loop ends, so its records can be moved out one by one.
    for (scalar::Behavior& b : Table()) scalar::Register(std::move(b));
    enum_::Register();
    userenum::Register();
    value::RegisterWithSizeFactory([](std::shared_ptr<const value::Scalar> s, int size) {
      auto plain = std::dynamic_pointer_cast<const scalar::Scalar>(s);
      // A type that is not a scalar::Scalar is replaced by the scalar of the same name; the null
      // test comes before Name() is called.
      if (plain == nullptr) plain = scalar::Scalar::Named(s == nullptr ? "" : s->Name());
      return std::make_shared<const scalar::WithSize>(std::move(plain), size);
    });
  });
}

}  // namespace tessaro::literal
