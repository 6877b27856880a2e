#pragma once

// The operation planner: one compiled operation into its plan (the
// statements it runs, the root step graph, the plan's metadata).
//
// The SQL of a root field comes from the statement planners (SELECT and
// mutation statements), which work on the state of one root statement,
// SQLPlanner, and are reached through StatementPlanners.

#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/ev/ev.h"
#include "core/operation/node/gql/gql.h"
#include "core/operation/node/node.h"
#include "core/engineapi/request/context.h"
#include "core/operation/operation.h"
#include "core/plan/sql/sql.h"
#include "core/plan/step/plan.pb.h"
#include "lib/graphql/error.h"

namespace tessaro::engineenv {
class Env;
}  // namespace tessaro::engineenv

namespace tessaro::plan {

class SQLPlanner;

// The values an operation guarantees present and not null whenever its
// statements run: its required variables (the request is refused without
// them) and every value a pre-check refuses to run without (key lookups).
// SQL comparing with them needs neither a null case nor an optional-variable
// branch, so that PostgreSQL's generic plans can use indexes.
class NonNullValues {
 public:
  NonNullValues() = default;
  explicit NonNullValues(const operation::Operation& op);

  bool Has(const graph::NodePtr& value) const;

 private:
  void AddChecked(const graph::NodePtr& check);

  std::set<std::string> variables_;
  std::set<const graph::Node*> nodes_;
};

// The statement planners behind the root fields. Each returns a fragment
// that carries its own errors; the empty fragment means "nothing to run".
struct StatementPlanners {
  // The SELECT of a root field whose source is a Select: no parent table,
  // the table under its own name.
  std::function<plansql::PlannedSQL(SQLPlanner&, const gql::FieldSelect&, const node::Select&)> Select;
  // The statement of a root field whose source is an Insert, Upsert, Update
  // or Delete, its read-back included.
  std::function<plansql::PlannedSQL(SQLPlanner&, const gql::FieldSelect&)> Mutation;
};

// The program's statement planners, defined in core/plan/statements (they
// build on this package). A planner left empty, as tests may leave one,
// fails a root field that needs it with "no SELECT planner" / "no mutation
// planner".
const StatementPlanners& Statements();

// The state of one root statement: everything planned for that statement
// shares it, so all its common table expressions end up in one WITH list.
class SQLPlanner {
 public:
  SQLPlanner(const engineenv::Env* env, const StatementPlanners* statements, const NonNullValues* non_null = nullptr)
      : env_(env), statements_(statements), non_null_(non_null) {}
  SQLPlanner(const SQLPlanner&) = delete;
  SQLPlanner& operator=(const SQLPlanner&) = delete;

  // The service's environment (its schema name, ...); may be null in tests.
  const engineenv::Env* Env() const { return env_; }
  const StatementPlanners& Statements() const { return *statements_; }
  // The operation's values that are never missing nor null when the
  // statement runs; null when nothing is known.
  const NonNullValues* NonNull() const { return non_null_; }

  // The common table expressions, each a complete "$0 AS ($1)" item, in the
  // order added.
  std::vector<plansql::PlannedSQL> WithClauses;
  // Raw SQL text of a view table -> its CTE name ("_view%d").
  std::map<std::string, std::string> RawSQLViews;

  // The SQL of one root field, by the kind of its source. Diagnostics of a
  // nested plain selection are reported through `r` with the field's alias
  // first in their path.
  plansql::PlannedSQL PlanSQLRoot(const ev::Reporter& r, const gql::FieldSelect& field);

 private:
  const engineenv::Env* env_;
  const StatementPlanners* statements_;
  const NonNullValues* non_null_;
};

// One statement for one root field, or one statement for a list of root
// fields ("SELECT json_build_object('a', (…), …)"), with the WITH list in
// front. Empty when there is nothing to run; failures are reported.
plansql::PlannedSQL PlanRootSQL(const engineenv::Env* env, const StatementPlanners& statements,
                                const ev::Reporter& r, const gql::FieldSelect& field,
                                const NonNullValues* non_null = nullptr);
plansql::PlannedSQL PlanRootSQLBatch(const engineenv::Env* env, const StatementPlanners& statements,
                                     const ev::Reporter& r,
                                     const std::vector<std::shared_ptr<gql::FieldSelect>>& fields,
                                     const NonNullValues* non_null = nullptr);

// Plans the operations of one connector. Holds nothing but the service's
// environment and the statement planners, so one Planner serves every
// operation.
class Planner {
 public:
  Planner(const engineenv::Env* env, StatementPlanners statements)
      : env_(env), statements_(std::move(statements)) {}

  // The plan of `op` and the diagnostics of planning it. The plan is always
  // returned; with any diagnostic it must not be used. Every node and data
  // type is written through the process-wide registries.
  std::pair<step::OperationPlan, graphql::ErrorList> PlanOperation(const request::Context& ctx,
                                                                   const operation::Operation& op) const;

 private:
  const engineenv::Env* env_;
  StatementPlanners statements_;
};

}  // namespace tessaro::plan
