/*
 * Decides whether a value enters a statement as SQL text or as a bind parameter, and implements
 * the nodes behind both routes. ToSQL tries the value's own fragment and falls back to ToSQLParam,
 * which may wrap the node in a FormatParam. The driver conversion then happens when the parameter
 * is computed, not while the SQL is being built.
 */
#include "core/operation/node/value/sql.h"

namespace tessaro::value {

const base::Error& ErrCannotRunSQL() {
  // One static instance, so that callers can recognise the error by identity.
  static const base::Error e = base::NewSentinel("cannot run SQL expression in the engine");
  return e;
}

plansql::PlannedSQL ToSQL(const engineenv::Env& env, const ValuePtr& value) {
  if (value == nullptr) return plansql::SQLNull();
  if (const auto* own = dynamic_cast<const SQLValue*>(value.get())) {
    plansql::PlannedSQL sql = own->ToSQL(env);
    // An empty fragment means the value has no SQL form of its own, so it is bound as a parameter
    // instead.
    if (!sql.IsEmpty()) return sql;
  }
  return ToSQLParam(value, value->DataType());
}

plansql::PlannedSQL ToSQLParam(graph::NodePtr node, const DataTypePtr& type) {
  const auto* sql_type = dynamic_cast<const SQLDataType*>(type.get());
  if (sql_type == nullptr) return plansql::Param(std::move(node));
  // Wrapped before the cast is considered, so the formatter applies on both return paths below.
  if (sql_type->SQLFormatter()) node = std::make_shared<FormatParam>(std::move(node), type);
  plansql::PlannedSQL cast = sql_type->ToSQLDataType();
  // Without this check the text would end in "::" with no type after it. With a type, an Int
  // variable renders as " $1 ::integer".
  if (cast.IsEmpty()) return plansql::Param(std::move(node));
  return plansql::Format("$0::$1", plansql::Param(std::move(node)), cast);
}

base::Result<base::Value> FormatSQLParam(const DataTypePtr& type, const base::Value& v) {
  // A null type also fails this cast, and the value passes through unchanged.
  if (const auto* sql_type = dynamic_cast<const SQLDataType*>(type.get())) {
    if (SQLFormatterFunc f = sql_type->SQLFormatter()) return f(v);
  }
  return v;
}

// ---- Of ----

graph::RunResult Of::Run(const request::Context& ctx) const {
  // No node means missing, so a list literal leaves such an element out instead of failing.
  if (Node == nullptr) return graph::ErrMissing();
  return Node->Run(ctx);
}

plansql::PlannedSQL Of::ToSQL(const engineenv::Env&) const { return ToSQLParam(Node, Type); }

std::string Of::String() const { return base::Sprintf("%v (%v)", Node, Type); }

void Of::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatStringer(p, spec, String(), kGoTypeName, {{"Node", Node}, {"Type", Type}});
}

// ---- SQLLiteral ----

graph::RunResult SQLLiteral::Run(const request::Context& ctx) const {
  // The raw SQL text goes into the message to show which expression had no node to run.
  if (Node == nullptr) return base::Errorf("%w: %s", ErrCannotRunSQL(), Raw.String());
  graph::RunResult r = Node->Run(ctx);
  if (!r.ok()) return base::Errorf("%w: %w", ErrCannotRunSQL(), r.error());
  return r;
}

void SQLLiteral::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Node", Node}, {"Raw", Raw}, {"Type", Type}});
}

// ---- FormatParam ----

graph::RunResult FormatParam::Run(const request::Context& ctx) const {
  if (Node == nullptr) return graph::ErrMissing();
  graph::RunResult r = Node->Run(ctx);
  // Passed on unwrapped, so a missing node still compares equal to ErrMissing, and the formatter
  // is not called without a value.
  if (!r.ok()) return r.error();
  return FormatSQLParam(Type, r.value());
}

void FormatParam::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {{"Node", Node}, {"Type", Type}});
}

// ---- null ----

void NullValue::Format(base::Printer& p, const base::FormatSpec& spec) const {
  graph::FormatRecord(p, spec, kGoTypeName, {});
}

const std::shared_ptr<const NullValue>& Null() {
  static const std::shared_ptr<const NullValue> null = std::make_shared<const NullValue>();
  return null;
}

}  // namespace tessaro::value
