#include "core/operation/node/value/valuetest/valuetest.h"

#include <mutex>

#include "core/execution/graph/request/request.h"

namespace tessaro::valuetest {

base::Result<base::Value> FakeScalar::ParseCELResult(const std::any&) const {
  return base::New("not used in these tests");
}

base::Result<base::Value> FakeScalar::ResolveVar(const request::Context&, const base::Value& v) const {
  if (v.is_null() || v.kind() == kind) return v;
  return base::Errorf("is invalid %s: %v", name, v);
}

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
  return {};
}

namespace {

std::shared_ptr<const FakeScalar> Make(std::string name, std::string sql_type, base::Value::Kind kind) {
  auto s = std::make_shared<FakeScalar>();
  s->name = std::move(name);
  s->sql_type = std::move(sql_type);
  s->kind = kind;
  return s;
}

}  // namespace

std::shared_ptr<const FakeScalar> String() {
  static const auto s = Make("String", "text", base::Value::Kind::kString);
  return s;
}
std::shared_ptr<const FakeScalar> Int() {
  static const auto s = Make("Int", "integer", base::Value::Kind::kInt);
  return s;
}
std::shared_ptr<const FakeScalar> Float() {
  static const auto s = Make("Float", "float8", base::Value::Kind::kFloat);
  return s;
}
std::shared_ptr<const FakeScalar> Boolean() {
  static const auto s = Make("Boolean", "boolean", base::Value::Kind::kBool);
  return s;
}
std::shared_ptr<const FakeScalar> Int64() {
  static const auto s = [] {
    auto s = std::make_shared<FakeScalar>(*Make("Int64", "bigint", base::Value::Kind::kInt64));
    s->formatter = [](const base::Value& v) -> base::Result<base::Value> {
      if (v.is_null()) return v;
      if (!v.is_int64()) return base::Errorf("not an Int64: %v", v);
      return base::Value(std::to_string(v.int64_value()));
    };
    s->output = [](const plansql::PlannedSQL& e) { return plansql::Format("($0)::text", e); };
    return std::shared_ptr<const FakeScalar>(s);
  }();
  return s;
}
std::shared_ptr<const FakeScalar> Timestamp() {
  static const auto s = Make("Timestamp", "timestamptz", base::Value::Kind::kTimestamp);
  return s;
}
std::shared_ptr<const FakeScalar> NoSQL() {
  static const auto s = Make("NoSQL", "", base::Value::Kind::kString);
  return s;
}

void RegisterScalars() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const auto& s : {String(), Int(), Float(), Boolean(), Int64(), Timestamp()}) value::RegisterColumnScalar(s);
  });
}

request::Context WithVariables(base::Object vars) {
  auto req = std::make_shared<request::Request>();
  req->Variables = std::move(vars);
  auto data = std::make_shared<graphrequest::Data>();
  data->Request = req;
  return graphrequest::WithData(request::Context(), data);
}

}  // namespace tessaro::valuetest
