/*
 * Gives mutation tests a StatementPlanner and short builders for the nodes it plans. A test
 * describes a row with Row, wraps it in Payload, adds changes with Set and fields with Select,
 * then passes the node and a StandIn to PlanRoot. PlanRoot calls back into the planner, which
 * stores the CTEs it is handed, and Statement must come afterwards to join them with the
 * read-back.
 */
#pragma once

// A small root-statement planner for the mutation tests: tables in schema
// "public", columns as bare identifiers, clause tails handed in by the test,
// and SET lists of plain values and number increments. The real forms come
// from the statement planner; these are enough to run every statement shape.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/value/sql.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "core/plan/mutation/mutation.h"
#include "lib/base/error.h"

namespace tessaro::planmutation::testing {

// One StandIn serves one statement, because with_ only grows. Copies share the environment but
// collect CTEs of their own.
class StandIn final : public StatementPlanner {
 public:
  StandIn() : env_(engineenv::Builder().Build()) {}

  // The clause tail PlanClauses returns.
  std::function<plansql::PlannedSQL(const node::Clauses&)> clauses = [](const node::Clauses&) {
    // With an empty tail an update or delete covers the whole table.
    return plansql::PlannedSQL();
  };

  const engineenv::Env& Env() const override { return *env_; }
  // Order counts: an entry in a plain WITH can refer only to those before it, so a lookup has to
  // be added ahead of the mutation that reads it.
  void AddWith(plansql::PlannedSQL cte) override { with_.push_back(std::move(cte)); }
  plansql::PlannedSQL TableInSchema(const erm::Table& t) override { return plansql::Identifiers({"public", t.Name}); }
  plansql::PlannedSQL TableID(const erm::Table& t) override { return plansql::Identifiers({t.Name}); }
  plansql::PlannedSQL FormatColumn(const erm::Column& c) override { return plansql::Identifiers({c.Column}); }
  plansql::PlannedSQL PlanClauses(const erm::Table&, const node::Clauses& c) override { return clauses(c); }
  plansql::PlannedSQL PlanTableUpdate(const erm::Table* table, const data::TableUpdate& updates) override {
    std::vector<plansql::PlannedSQL> sets;
    for (const auto& u : updates) {
      // A given table qualifies the column. ON CONFLICT DO UPDATE needs that, as a bare name could
      // mean the stored row or excluded.
      plansql::PlannedSQL current = table ? plansql::Identifiers({table->Name, u->Column->Column})
                                          : plansql::Identifiers({u->Column->Column});
      // A null Set means starting from the stored value. Each transform then wraps the result so
      // far, so increments of 2 and 3 give "n" + 2 + 3.
      plansql::PlannedSQL v = u->Update->Set ? value::ToSQL(*env_, u->Update->Set) : current;
      for (const data::TransformPtr& t : u->Update->Transforms) v = PlanTransform(*u->Column, v, t);
      sets.push_back(plansql::Format("$0= $1", plansql::Identifiers({u->Column->Column}), v));
    }
    return plansql::Join(sets, ", ");
  }
  plansql::PlannedSQL PlanTransform(const erm::Column&, plansql::PlannedSQL current,
                                    const data::TransformPtr& t) override {
    if (auto* inc = dynamic_cast<const data::Inc*>(t.get())) {
      return plansql::Format("$0 + $1", current, value::ToSQL(*env_, inc->Val));
    }
    return plansql::FromError(base::New("the stand-in planner knows only increments"));
  }

  // The root statement: "WITH <ctes> <read-back>".
  plansql::PlannedSQL Statement(const plansql::PlannedSQL& read) const {
    // WITH followed by no entry is not valid SQL.
    if (with_.empty()) return read;
    return plansql::Format("WITH $0 $1", plansql::Join(with_, ", "), read);
  }

 private:
  std::shared_ptr<engineenv::Env> env_;
  std::vector<plansql::PlannedSQL> with_;
};

inline erm::ColumnPtr Col(std::string name, value::SQLDataTypePtr type = valuetest::String()) {
  return erm::Column::Make(name, name, "", std::move(type));
}

// A bound parameter holding `v`.
inline value::ValuePtr Param(base::Value v, value::DataTypePtr type = valuetest::String()) {
  // The type is not derived from v, so a number needs valuetest::Int() passed along.
  return std::make_shared<value::Of>(std::make_shared<graph::Literal>(std::move(v)), std::move(type));
}

// Inline SQL (a database default).
inline value::ValuePtr Raw(std::string_view sql, value::DataTypePtr type = valuetest::String()) {
  // The text has to be SQL already, quotes included: 'Up' and not Up.
  return std::make_shared<value::SQLLiteral>(nullptr, plansql::SchemaSQL(sql), std::move(type));
}

// Keyed by column name; the order of the columns comes from Payload.
inline std::shared_ptr<const valueliteral::Object> Row(std::map<std::string, value::ValuePtr> fields) {
  return std::make_shared<valueliteral::Object>(std::move(fields));
}

inline std::shared_ptr<const data::Data> Payload(std::vector<erm::ColumnPtr> cols, value::ValuePtr val,
                                                 data::TableUpdate updates = {}) {
  return std::make_shared<data::Data>(std::make_shared<data::ColumnSet>(data::ColumnSet{std::move(cols), std::move(val)}),
                                      std::move(updates));
}

// A null set makes the transforms start from the current value, or from the row's value in an
// insert.
inline std::shared_ptr<const data::ColumnUpdate> Set(erm::ColumnPtr col, value::ValuePtr set,
                                                     std::vector<data::TransformPtr> ts = {}) {
  return std::make_shared<data::ColumnUpdate>(std::move(col), std::make_shared<data::Update>(std::move(set), std::move(ts)));
}

// Selects the columns under their own names.
template <class Source>
void Select(Source& source, const std::vector<erm::ColumnPtr>& cols, gql::Mode mode) {
  // The alias set below becomes the JSON key. Fields are appended, so a second call on the same
  // node adds to the first.
  source.SelectionSet->Mode = mode;
  for (const erm::ColumnPtr& c : cols) {
    auto f = std::make_shared<gql::FieldSelect>();
    f->Alias = c->Name;
    f->Name = c->Name;
    f->Source = c;
    source.Add(f);
  }
}

}  // namespace tessaro::planmutation::testing
