/*
 * Scalar doubles for tests, each configured by its fields rather than by subclassing. Make fills
 * in name, SQL type, kind and CEL type, and the accessor functions each hand out one shared
 * constant instance. The kind drives both ParseCELResult and ResolveVar, while sql_type alone
 * decides what ToSQLDataType renders. WithVariables supplies the context from which variable nodes
 * read their values.
 */
#include "core/operation/node/value/valuetest/valuetest.h"

#include "core/cel/util/errors.h"
#include "core/execution/graph/request/request.h"

namespace tessaro::valuetest {

// Switches on this scalar's kind, then checks that the CEL value has the matching type. A mismatch
// breaks out of the switch to the shared error at the end.
base::Result<base::Value> FakeScalar::ParseCELResult(const ::cel::Value& v) const {
  // Null is accepted before the kind is looked at, so even a kind without a CEL counterpart takes
  // it.
  if (v.is_null()) return base::Value();
  switch (kind) {
    case base::Value::Kind::kString:
      if (v.is_string()) return base::Value(v.string_value());
      break;
    case base::Value::Kind::kInt:
      if (v.is_int()) {
        // CEL integers are 64-bit, so the range is checked before the narrowing cast: 2147483647
        // passes, while 2147483648 is an error instead of a changed number.
        if (v.int_value() < INT32_MIN || v.int_value() > INT32_MAX) {
          return base::Error(std::make_shared<value::CoerceError>(
              base::Sprintf("Int cannot represent non 32-bit signed integer value: %d", v.int_value())));
        }
        return base::Value::Int(static_cast<int32_t>(v.int_value()));
      }
      break;
    case base::Value::Kind::kInt64:
      if (v.is_int()) return base::Value::Int64(v.int_value());
      break;
    case base::Value::Kind::kFloat:
      if (v.is_double()) return base::Value(v.double_value());
      // A CEL integer widens to a double, so 3 becomes 3.0. The reverse does not hold: the integer
      // kinds reject a double.
      if (v.is_int()) return base::Value(static_cast<double>(v.int_value()));
      break;
    case base::Value::Kind::kBool:
      if (v.is_bool()) return base::Value(v.bool_value());
      break;
    case base::Value::Kind::kTimestamp:
      if (v.is_timestamp()) return base::Value(base::Timestamp{v.timestamp_value(), 0});
      break;
    // These kinds have no conversion here, so a non-null result for them ends in the type error.
    case base::Value::Kind::kNull:
    case base::Value::Kind::kBytes:
    case base::Value::Kind::kDate:
    case base::Value::Kind::kUUID:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kEnum:
    case base::Value::Kind::kList:
    case base::Value::Kind::kObject:
    case base::Value::Kind::kVector:
    case base::Value::Kind::kRemove:
    case base::Value::Kind::kNumber:
      break;
  }
  return celutil::WrongResultTypeError::New(std::nullopt, {});
}

// Compares kinds exactly and converts nothing: an Int64 value given to the Int scalar is an error,
// even when it would fit.
base::Result<base::Value> FakeScalar::ResolveVar(const request::Context&, const base::Value& v) const {
  if (v.is_null() || v.kind() == kind) return v;
  return base::Errorf("is invalid %s: %v", name, v);
}

// The test on output is needed because calling an empty std::function throws.
plansql::PlannedSQL FakeScalar::OutputSQL(const plansql::PlannedSQL& expr, std::string_view) const {
  return output ? output(expr) : expr;
}

plansql::PlannedSQL FakeScalar::ToSQLDataType() const {
  // The fixed names below are the only SQL types of these doubles.
  if (sql_type == "text") return plansql::Format("text");
  if (sql_type == "integer") return plansql::Format("integer");
  if (sql_type == "float8") return plansql::Format("float8");
  if (sql_type == "boolean") return plansql::Format("boolean");
  if (sql_type == "bigint") return plansql::Format("bigint");
  if (sql_type == "timestamptz") return plansql::Format("timestamptz");
  // Reached for an empty sql_type, as NoSQL has, and for a name not listed above. A new double
  // with another SQL type needs its own branch.
  return {};
}

namespace {

// Leaves formatter and output empty; Int64 is the one accessor that sets them afterwards.
std::shared_ptr<const FakeScalar> Make(std::string name, std::string sql_type, base::Value::Kind kind,
                                       std::optional<::cel::Type> cel_type = std::nullopt) {
  auto s = std::make_shared<FakeScalar>();
  s->name = std::move(name);
  s->sql_type = std::move(sql_type);
  s->kind = kind;
  s->cel_type = std::move(cel_type);
  return s;
}

}  // namespace

// The function-local static gives one instance per process, so tests can compare data types by
// pointer. The other accessors rely on the same pattern.
std::shared_ptr<const FakeScalar> String() {
  static const auto s = Make("String", "text", base::Value::Kind::kString, ::cel::Type::String());
  return s;
}
std::shared_ptr<const FakeScalar> Int() {
  static const auto s = Make("Int", "integer", base::Value::Kind::kInt, ::cel::Type::Int());
  return s;
}
std::shared_ptr<const FakeScalar> Float() {
  static const auto s = Make("Float", "float8", base::Value::Kind::kFloat, ::cel::Type::Double());
  return s;
}
std::shared_ptr<const FakeScalar> Boolean() {
  static const auto s = Make("Boolean", "boolean", base::Value::Kind::kBool, ::cel::Type::Bool());
  return s;
}
std::shared_ptr<const FakeScalar> Int64() {
  static const auto s = [] {
    // Make returns a pointer to const, so its result is copied into a mutable object, completed,
    // and only then shared as const.
    auto s = std::make_shared<FakeScalar>(*Make("Int64", "bigint", base::Value::Kind::kInt64, ::cel::Type::Int()));
    s->formatter = [](const base::Value& v) -> base::Result<base::Value> {
      if (v.is_null()) return v;
      if (!v.is_int64()) return base::Errorf("not an Int64: %v", v);
      // Formats the number as decimal text, so 42 becomes "42".
      return base::Value(std::to_string(v.int64_value()));
    };
    s->output = [](const plansql::PlannedSQL& e) { return plansql::Format("($0)::text", e); };
    return std::shared_ptr<const FakeScalar>(s);
  }();
  return s;
}
std::shared_ptr<const FakeScalar> Timestamp() {
  static const auto s = Make("Timestamp", "timestamptz", base::Value::Kind::kTimestamp, ::cel::Type::Timestamp());
  return s;
}
std::shared_ptr<const FakeScalar> NoSQL() {
  static const auto s = Make("NoSQL", "", base::Value::Kind::kString);
  return s;
}

// Wraps the variables in a request, the request in graph data, and the data in a fresh context,
// which is the chain Variable::Run follows back.
request::Context WithVariables(base::Object vars) {
  auto req = std::make_shared<request::Request>();
  req->Variables = std::move(vars);
  auto data = std::make_shared<graphrequest::Data>();
  data->Request = req;
  return graphrequest::WithData(request::Context(), data);
}

}  // namespace tessaro::valuetest
