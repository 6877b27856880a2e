#pragma once

// Data-changing root fields of mutations as PostgreSQL statements. Each
// insert, upsert, update or delete becomes one data-modifying statement that
// returns every affected row as one JSON object (column j), placed in the CTE
// "<alias>_temp" of the root statement, and a read-back over that CTE shaped
// by the field's selection: one object, a list, or the number of rows.
// Updates and deletes with an order, an offset or a limit pick their rows in
// "<alias>_lookup" first and match them by primary key; a multi-row upsert runs
// one statement per row ("<alias>_0", …) combined with UNION ALL.
//
// Table names, column output forms, clause tails and SET lists belong to the
// root statement's planner; it lends them through StatementPlanner.

#include <string>

#include "core/engineapi/env/env.h"
#include "core/operation/node/data/data.h"
#include "core/operation/node/gql/gql.h"
#include "core/operation/node/node.h"
#include "core/plan/planner/planner.h"
#include "core/plan/sql/sql.h"
#include "core/schema/migrate/erm/erm.h"

namespace tessaro::planmutation {

// What mutation planning needs of the root statement's planner.
class StatementPlanner {
 public:
  virtual ~StatementPlanner() = default;

  // The environment values are planned in.
  virtual const engineenv::Env& Env() const = 0;
  // Appends one CTE ("name AS (statement)") to the root statement's WITH list;
  // the root statement puts them in front of the read-back in this order.
  virtual void AddWith(plansql::PlannedSQL cte) = 0;
  // The table in its schema ("public"."movie", or the view's SQL).
  virtual plansql::PlannedSQL TableInSchema(const erm::Table& table) = 0;
  // The identifier a statement over the table refers to it by ("movie").
  virtual plansql::PlannedSQL TableID(const erm::Table& table) = 0;
  // The output form of an unqualified column (what RETURNING reports).
  virtual plansql::PlannedSQL FormatColumn(const erm::Column& column) = 0;
  // The clause tail of a SELECT over the table (" WHERE …", " ORDER BY …",
  // " LIMIT …", …, each with a leading blank); empty without clauses.
  virtual plansql::PlannedSQL PlanClauses(const erm::Table& table, const node::Clauses& clauses) = 0;
  // The SET assignments of `updates`; with a table, current values are read
  // qualified by it (ON CONFLICT DO UPDATE).
  virtual plansql::PlannedSQL PlanTableUpdate(const erm::Table* table, const data::TableUpdate& updates) = 0;
  // `current`, a value written to `column`, with `transform` applied.
  virtual plansql::PlannedSQL PlanTransform(const erm::Column& column, plansql::PlannedSQL current,
                                            const data::TransformPtr& transform) = 0;
};

// The read planner of the root statement lent to mutation planning: its
// tables in the schema, response forms of columns, clause tails, SET lists and
// transforms, and the root statement's WITH list.
class ReadPlanner final : public StatementPlanner {
 public:
  explicit ReadPlanner(plan::SQLPlanner& state) : state_(state), p_(state) {}

  const engineenv::Env& Env() const override { return p_.env(); }
  void AddWith(plansql::PlannedSQL cte) override { state_.WithClauses.push_back(std::move(cte)); }
  plansql::PlannedSQL TableInSchema(const erm::Table& table) override { return p_.TableInSchema(table); }
  plansql::PlannedSQL TableID(const erm::Table& table) override;
  plansql::PlannedSQL FormatColumn(const erm::Column& column) override { return p_.FormatColumn(plan::TableID{}, column); }
  plansql::PlannedSQL PlanClauses(const erm::Table& table, const node::Clauses& clauses) override {
    return p_.PlanClauses(plan::TableID{}, p_.TableIDOf(table), clauses);
  }
  plansql::PlannedSQL PlanTableUpdate(const erm::Table* table, const data::TableUpdate& updates) override {
    return p_.PlanTableUpdate(updates, table ? p_.TableIDOf(*table).name : std::string(), true);
  }
  plansql::PlannedSQL PlanTransform(const erm::Column& column, plansql::PlannedSQL current,
                                    const data::TransformPtr& transform) override;

 private:
  plan::SQLPlanner& state_;
  plan::ReadPlanner p_;
};

// The whole statement of a mutation root field over a fresh root statement:
// "WITH <ctes> <read-back>".
plansql::PlannedSQL PlanStatement(const engineenv::Env& env, const std::string& alias, const gql::FieldSource& source);

// The mutation branch of the root statement: plans the data-modifying
// statement of the root field `alias`, appends it as "<alias>_temp" and
// returns the read-back by the selection's mode. A failed statement gives a
// fragment carrying "MutationSQL failed: %v".
plansql::PlannedSQL PlanRoot(StatementPlanner& p, const std::string& alias, const gql::FieldSource& source);

// The data-modifying statement of one root field (CTEs it needs are appended).
plansql::PlannedSQL PlanMutation(StatementPlanner& p, const std::string& alias, const gql::FieldSource& source);

// The WHERE tail of an update or delete: the clause tail itself, or, with an
// order, offset or limit, a lookup CTE matched by primary key.
plansql::PlannedSQL LookupClausesIfNecessary(StatementPlanner& p, const std::string& alias, const erm::Table& table,
                                             const node::Clauses& clauses);

// "jsonb_build_object('alias', column, …) AS j" over the selected columns.
plansql::PlannedSQL PlanReturning(StatementPlanner& p, const gql::SelectionSet* selection);

// The VALUES rows of a payload: "(v,v),(v,v)".
plansql::PlannedSQL PlanData(StatementPlanner& p, const data::Data& payload);

// The mutation entry of plan::StatementPlanners: PlanRoot over the root
// statement's read planner.
plansql::PlannedSQL PlanMutationStatement(plan::SQLPlanner& state, const gql::FieldSelect& field);

}  // namespace tessaro::planmutation
