/*
 * Defines how literals of the built-in scalars appear as plan values, in responses, in SQL and in
 * print, and how values of Any are built. The kinds are stateless sets of the same five functions
 * over one C++ type, so a generic literal can use them interchangeably. Vectors have their own
 * code because they run as lists and are sent as text. CoerceAny picks a literal by the kind of
 * the raw value, goes down through lists and maps, and gives the outermost result the type Any.
 */
#include "core/schema/model/scalar/literal/literal.h"

#include <charconv>

#include "absl/strings/str_format.h"
#include "core/execution/graph/as.h"
#include "core/execution/graph/env/env.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/value/sql.h"
#include "core/schema/model/scalar/coerce/coerce.h"
#include "lib/base/number.h"

namespace tessaro::literal {

bool InFormatPhase(const request::Context& ctx) { return graphenv::GetPhase(ctx) == graphenv::Format; }

// ---- the kinds ----

const scalar::ScalarPtr& StringKind::Type() { return scalar::String(); }
base::Value StringKind::Plain(const std::string& v) { return base::Value(v); }
base::Value StringKind::Response(const std::string& v) { return base::Value(v); }
plansql::PlannedSQL StringKind::ToSQL(const std::string& v) { return plansql::StringLiteral(v); }
base::Value StringKind::Print(const std::string& v) { return base::Value(v); }

const scalar::ScalarPtr& IntKind::Type() { return scalar::Int(); }
// The narrowing loses nothing for a coerced literal, since the Int coercer starts from an int32_t.
// A literal built in code must keep to that range too.
base::Value IntKind::Plain(const int64_t& v) { return base::Value::Int(static_cast<int32_t>(v)); }
// A double holds every 32-bit integer exactly, so the response number equals the stored one.
base::Value IntKind::Response(const int64_t& v) { return base::Value::Float(static_cast<double>(v)); }
plansql::PlannedSQL IntKind::ToSQL(const int64_t& v) { return plansql::Int64Literal(v); }
base::Value IntKind::Print(const int64_t& v) { return base::Value::Int64(v); }

const scalar::ScalarPtr& Int64Kind::Type() { return scalar::Int64(); }
base::Value Int64Kind::Plain(const int64_t& v) { return base::Value::Int64(v); }
// Text, because JSON readers that use doubles lose integers beyond 2^53: 9007199254740993 would
// arrive as 9007199254740992.
base::Value Int64Kind::Response(const int64_t& v) { return base::Value(std::to_string(v)); }
plansql::PlannedSQL Int64Kind::ToSQL(const int64_t& v) {
  // The cast binds tighter than the sign: -9223372036854775808::bigint would
  // cast the positive number first, which is out of range.
  if (v < 0) return plansql::Format("($0)::bigint", plansql::Int64Literal(v));
  // Without a sign there is nothing to protect, so 5 becomes 5::bigint with no parentheses.
  return plansql::Format("$0::bigint", plansql::Int64Literal(v));
}
base::Value Int64Kind::Print(const int64_t& v) { return base::Value::Int64(v); }

const scalar::ScalarPtr& FloatKind::Type() { return scalar::Float(); }
base::Value FloatKind::Plain(const double& v) { return base::Value::Float(v); }
base::Value FloatKind::Response(const double& v) { return base::Value::Float(v); }
plansql::PlannedSQL FloatKind::ToSQL(const double& v) {
  // PostgreSQL reads a bare decimal constant as numeric, hence the cast. A minus sign applied
  // after the cast does no harm here, because the range of a double is symmetric.
  return plansql::Format("$0::double precision", plansql::Float64Literal(v, -1));
}
base::Value FloatKind::Print(const double& v) { return base::Value::Float(v); }

const scalar::ScalarPtr& BooleanKind::Type() { return scalar::Boolean(); }
base::Value BooleanKind::Plain(const bool& v) { return base::Value(v); }
base::Value BooleanKind::Response(const bool& v) { return base::Value(v); }
plansql::PlannedSQL BooleanKind::ToSQL(const bool& v) { return v ? plansql::Format("true") : plansql::Format("false"); }
base::Value BooleanKind::Print(const bool& v) { return base::Value(v); }

const scalar::ScalarPtr& DateKind::Type() { return scalar::Date(); }
base::Value DateKind::Plain(const base::Date& v) { return base::Value(v); }
base::Value DateKind::Response(const base::Date& v) { return base::Value(DateText(v)); }
plansql::PlannedSQL DateKind::ToSQL(const base::Date& v) { return plansql::DateLiteral(v); }
base::Value DateKind::Print(const base::Date& v) { return base::Value(v); }

const scalar::ScalarPtr& TimestampKind::Type() { return scalar::Timestamp(); }
base::Value TimestampKind::Plain(const base::Timestamp& v) { return base::Value(v); }
base::Value TimestampKind::Response(const base::Timestamp& v) { return base::Value(v.RFC3339Micro()); }
plansql::PlannedSQL TimestampKind::ToSQL(const base::Timestamp& v) { return plansql::TimestampLiteral(v); }
base::Value TimestampKind::Print(const base::Timestamp& v) { return base::Value(v); }

const scalar::ScalarPtr& UUIDKind::Type() { return scalar::UUID(); }
base::Value UUIDKind::Plain(const base::UUID& v) { return base::Value(v); }
base::Value UUIDKind::Response(const base::UUID& v) { return base::Value(v.Hex()); }
plansql::PlannedSQL UUIDKind::ToSQL(const base::UUID& v) {
  // The cast is needed because the value is sent as a string constant; without it, the type would
  // be left to the context.
  return plansql::Format("$0::uuid", plansql::StringLiteral(v.String()));
}
base::Value UUIDKind::Print(const base::UUID& v) { return base::Value(v.Hex()); }

// Writes year-month-day with at least four digits for the year; a longer year keeps all its
// digits. DateKind::Response and the SQL formatter of Date both use it, so the two agree.
std::string DateText(const base::Date& d) {
  std::string year =
      d.year < 0 ? absl::StrFormat("-%04d", -static_cast<int64_t>(d.year)) : absl::StrFormat("%04d", d.year);
  return absl::StrFormat("%s-%02d-%02d", year, d.month, d.day);
}

// ---- Vector ----

graph::RunResult Vector::Run(const request::Context&) const {
  // An empty vector runs as null, not as an empty list, while Format below still prints it as an
  // empty list.
  if (v_.empty()) return base::Value();
  base::List out;
  out.reserve(v_.size());
  for (double d : v_) out.push_back(base::Value::Float(d));
  return base::Value(std::move(out));
}

void Vector::Format(base::Printer& p, const base::FormatSpec& spec) const {
  base::List out;
  for (double d : v_) out.push_back(base::Value::Float(d));
  p.Write(base::Sprintf(spec.sharp ? "%#v" : "%v", base::Value(std::move(out))));
}

// Runs a node and reads its result as a vector, whether it arrives as a stored vector or as a
// list. A result that is neither fails with the error of the list cast.
base::Result<std::vector<double>> RunAsVector(const request::Context& ctx, const graph::NodePtr& node) {
  BASE_ASSIGN_OR_RETURN(base::Value v, graph::As<base::Value>(ctx, node));
  // Vectors read from storage come as vectors, others as lists.
  if (!v.is_vector()) {
    // The cast serves as a check only: its list is dropped, and ToVector reads the original value.
    base::Result<graph::ListRef> list = graph::Cast<graph::ListRef>(v);
    if (!list.ok()) return list.error();
  }
  return coerce::ToVector(v);
}

// Writes the bracketed text form without spaces: 1 and 0.1 give [1,0.1], and an empty vector gives
// [].
std::string VectorText(const std::vector<double>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out += ",";
    char buf[64];
    // Narrowing to float first yields the shortest digits that restore the float, so 0.1 stays
    // 0.1. Fixed notation rules out exponents, and the buffer has room for the largest float, 39
    // digits and a sign. to_chars adds no terminator, so the append goes by r.ptr.
    std::to_chars_result r = std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v[i]), std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  return out + "]";
}

// ---- Any ----

namespace {

// A number of `Any` as base::NumberValue decides for every number of
// unknown type (a request variable's, a stored jsonb's): a Float, or its text
// when no double holds it alone, so that one number is one value whichever
// way it came.
value::ValuePtr anyNumber(base::Value n) {
  if (n.is_float()) return std::make_shared<Float>(n.float_value());
  // The number is kept in its own form and typed Any directly, so CoerceAny returns it without a
  // second wrapper.
  return std::make_shared<value::Of>(std::make_shared<graph::Literal>(std::move(n)), scalar::Any());
}

// Recurses into itself and not into CoerceAny, so inner elements keep their own types and only the
// outermost value is wrapped. The first element that fails ends the whole coercion with its error.
base::Result<value::ValuePtr> coerceAnyPerType(const template_::Raw& raw) {
  switch (raw.kind()) {
    case template_::Raw::Kind::kNull:
      return value::ValuePtr(
          std::make_shared<value::Of>(std::make_shared<graph::Literal>(base::Value()), scalar::Any()));
    case template_::Raw::Kind::kNode:
      // A node is passed on as it is, with its own data type; CoerceAny adds the type Any around
      // it where needed.
      return raw.node();
    case template_::Raw::Kind::kInt:
      return anyNumber(base::NumberValue(raw.int_value()));
    case template_::Raw::Kind::kFloat: {
      // A raw float goes through the same check as the Float scalar, so a value refused there is
      // refused under Any as well.
      base::Result<double> f = coerce::ToFloat(base::Value::Float(raw.float_value()));
      if (!f.ok()) return f.error();
      return value::ValuePtr(std::make_shared<Float>(*f));
    }
    case template_::Raw::Kind::kNumber:
      return anyNumber(base::Value(raw.number()));
    case template_::Raw::Kind::kString:
      return value::ValuePtr(std::make_shared<String>(raw.string_value()));
    case template_::Raw::Kind::kBool:
      return value::ValuePtr(std::make_shared<Boolean>(raw.bool_value()));
    case template_::Raw::Kind::kList: {
      std::vector<value::ValuePtr> elements;
      for (const template_::Raw& e : raw.list()) {
        // Elements keep their order, and a null among them becomes a null literal instead of being
        // skipped.
        BASE_ASSIGN_OR_RETURN(value::ValuePtr v, coerceAnyPerType(e));
        elements.push_back(std::move(v));
      }
      return value::ValuePtr(std::make_shared<valueliteral::List>(std::move(elements), scalar::Any()));
    }
    case template_::Raw::Kind::kMap: {
      // The ordered map makes the fields come out sorted by key, whatever order they were written
      // in.
      std::map<std::string, value::ValuePtr> fields;
      for (const auto& [key, e] : raw.map()) {
        BASE_ASSIGN_OR_RETURN(value::ValuePtr v, coerceAnyPerType(e));
        fields.emplace(key, std::move(v));
      }
      return value::ValuePtr(std::make_shared<valueliteral::Object>(std::move(fields)));
    }
  }
  // Reached only if the kind matches none of the cases. The switch has no default, so a compiler
  // can warn when a new kind is left out.
  return base::Errorf("unsupported type %T for coerceAnyPerType", raw);
}

}  // namespace

// Makes sure the result has type Any. The integer 5 becomes a Float and is wrapped; a null is
// already typed Any and comes back unchanged.
base::Result<value::ValuePtr> CoerceAny(const template_::Raw& raw) {
  BASE_ASSIGN_OR_RETURN(value::ValuePtr v, coerceAnyPerType(raw));
  if (v != nullptr) {
    value::DataTypePtr type = v->DataType();
    // Both tests are needed: the name alone would also accept a type that merely prints as Any
    // without being a scalar. A null value or a null type skips this and is wrapped below.
    if (type != nullptr && type->String() == "Any" && dynamic_cast<const scalar::Scalar*>(type.get()) != nullptr) {
      return v;
    }
  }
  return value::ValuePtr(std::make_shared<value::Of>(v, scalar::Any()));
}

}  // namespace tessaro::literal
