#pragma once

// Shared pieces of the in-memory engine's tests: value nodes, columns, rows,
// and a context whose reporter collects the reported messages.

#include <memory>
#include <string>
#include <vector>

#include "core/engine/dummy/internal/internal.h"
#include "core/operation/node/value/sql.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "lib/base/value_json.h"

namespace tessaro::dummy::test {

inline std::shared_ptr<const valuetest::FakeScalar> Scalar(std::string name, base::Value::Kind kind) {
  auto s = std::make_shared<valuetest::FakeScalar>();
  s->name = std::move(name);
  s->sql_type = "text";
  s->kind = kind;
  return s;
}
inline std::shared_ptr<const valuetest::FakeScalar> Date() { return Scalar("Date", base::Value::Kind::kDate); }
inline std::shared_ptr<const valuetest::FakeScalar> UUID() { return Scalar("UUID", base::Value::Kind::kUUID); }
inline std::shared_ptr<const valuetest::FakeScalar> Any() { return Scalar("Any", base::Value::Kind::kString); }

// A node of `type` that runs to `v`.
inline value::ValuePtr Lit(base::Value v, value::DataTypePtr type = nullptr) {
  return std::make_shared<value::Of>(std::make_shared<graph::Literal>(std::move(v)), std::move(type));
}
// A variable the request did not give.
inline value::ValuePtr Missing(value::DataTypePtr type = nullptr) {
  return std::make_shared<value::Of>(
      std::make_shared<graph::Func>([](const request::Context&) -> graph::RunResult { return graph::ErrMissing(); }),
      std::move(type));
}
inline erm::ColumnPtr Col(std::string name, value::SQLDataTypePtr type) {
  return erm::Column::Make(name, name, "", std::move(type));
}

inline base::Value JSON(std::string_view text) {
  return *base::ParseJSON(text, {.numbers = base::JSONParseOptions::Numbers::kInt});
}
inline store::Row Row(std::string_view json) { return JSON(json).object(); }
inline std::string Text(const base::Value& v) { return *base::ToJSON(v, {.sort_keys = true}); }

// A context whose reporter appends each message to `reports`.
struct Reported {
  request::Context ctx;
  std::shared_ptr<std::vector<std::string>> reports = std::make_shared<std::vector<std::string>>();

  Reported() {
    ctx = WithReporter({}, [r = reports](std::vector<ev::ErrorOption> opts) { r->push_back(ev::BuildError(opts)->message); });
  }
};

}  // namespace tessaro::dummy::test
