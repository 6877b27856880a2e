/*
 * Takes plans through the steps a test needs against a scratch Postgres database: open it with the
 * fixture schema migrated, then run a plan or just evaluate its statements' parameters. RunPlan
 * and BindStatements both decode the plan through the default node registry and run nodes in the
 * context that ExecutionContext builds. They differ in the memorized list put into that context:
 * RunPlan prepares the SQL templates first, while BindStatements passes the decoded entries
 * unchanged.
 */
#include "tests/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include "core/cel/env/env.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/engineapi/request/request.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/mem/mem.h"
#include "core/execution/graph/request/request.h"
#include "core/execution/graph/sql/sql.h"
#include "core/plan/sql/sql.h"
#include "core/plan/step/graph/graph.h"
#include "core/operation/optest/optest.h"
#include "core/plan/step/graph/init/init.h"
#include "core/schema/migrate/migrate.h"
#include "sql/postgres/driver.h"

namespace tessaro::pipelinetest {

// Can return a partly filled fixture, so callers must check it: without a scratch database nothing
// else is set, and without a schema model `handle` stays null. A failed migration is recorded as a
// test failure, but the fixture still comes back with its handle.
FixtureDB OpenFixtureDB(bool with_vector) {
  celenv::Init();
  stepgraphinit::Init();
  FixtureDB f;
  f.scratch = testutil::ScratchDB::Create();
  if (f.scratch == nullptr) return f;

  engineenv::Builder b;
  b.DB = pgdb::New(f.scratch->pool());
  b.SchemaName = "public";
  b.Previews.Set(std::string(preview::kResolver), true);
  b.Previews.Set(std::string(preview::kFullTextSearch), true);
  f.env = b.Build();
  f.schema = compiler::Parse(f.env, operation::optest::FixtureSchema(with_vector));
  EXPECT_FALSE(f.schema->HasErrors()) << f.schema->Error();
  if (f.schema->Model == nullptr) return f;

  f.handle = std::make_shared<postgres::PoolDB>(f.scratch->pool());
  base::Error err = Migrate(f.handle.get(), *f.schema->Model);
  EXPECT_FALSE(err) << err.Message();
  return f;
}

base::Error Migrate(postgres::PoolDB* handle, const model::Model& model) {
  // The migration's own road: desired schema, live schema, DDL, applied.
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<sqlmigrate::Driver> driver, postgres::Open(handle));
  // The migrator takes a shared_ptr, so ownership of the driver moves out of the unique_ptr here
  // and `driver` is null afterwards.
  migrate::Migrator m(std::shared_ptr<sqlmigrate::Driver>(std::move(driver)));
  migrate::Context ctx;
  BASE_ASSIGN_OR_RETURN(std::shared_ptr<migrate::Plan> plan, m.Plan(ctx, model));
  return plan->Apply(ctx);
}

namespace {

// The context plans run in: the request with `variables`, the environment,
// the execution phase (as the executor runs them after its checks) and the
// memorised statements.
request::Context ExecutionContext(const request::Context& ctx, const std::shared_ptr<const engineenv::Env>& env,
                                  base::Object variables, std::shared_ptr<graph::NodeList> prepared) {
  // Built from the inside out: the variables go into the request, the request into the data, and
  // the context is then wrapped with data, environment, phase and memorized state in turn.
  auto req = std::make_shared<request::Request>();
  req->Variables = std::move(variables);
  auto data = std::make_shared<graphrequest::Data>();
  data->Request = std::move(req);
  return graphmem::NewState(
      graphenv::WithPhase(graphenv::With(graphrequest::WithData(ctx, data), env), graphenv::Execution),
      std::move(prepared));
}

}  // namespace

// Decodes the memorized nodes and the root, prepares the SQL templates, then runs the root. A
// failure to decode or prepare is returned before the root runs.
graph::RunResult RunPlan(const std::shared_ptr<const engineenv::Env>& env, const step::OperationPlan& plan,
                         base::Object variables) {
  const stepgraph::Registry& nodes = stepgraph::Default();
  request::Context ctx;
  BASE_ASSIGN_OR_RETURN(graph::NodeList memorized, nodes.ListFromProto(ctx, plan.memorized()));
  BASE_ASSIGN_OR_RETURN(graph::NodePtr root, nodes.FromProto(ctx, &plan.root()));
  auto prepared = std::make_shared<graph::NodeList>();
  // Each entry adds exactly one element, prepared or as it was, so `prepared` keeps the length and
  // order of `memorized` and positions in the list still agree.
  for (const graph::NodePtr& entry : memorized) {
    const auto* tmpl = dynamic_cast<const plansql::Template*>(entry.get());
    if (tmpl == nullptr || env->DB() == nullptr) {
      prepared->push_back(entry);
      continue;
    }
    BASE_ASSIGN_OR_RETURN(std::shared_ptr<const graphsql::Query> q,
                          graphsql::Prepare(ctx, *env->DB(), *tmpl));
    prepared->push_back(std::move(q));
  }
  return root->Run(ExecutionContext(ctx, env, std::move(variables), std::move(prepared)));
}

// Evaluates the parameters of the memorized SQL templates without executing the statements. Other
// memorized nodes are skipped, so the result can be shorter than the plan's list.
base::Result<std::vector<BoundStatement>> BindStatements(const std::shared_ptr<const engineenv::Env>& env,
                                                         const step::OperationPlan& plan, base::Object variables) {
  request::Context ctx;
  BASE_ASSIGN_OR_RETURN(graph::NodeList memorized, stepgraph::Default().ListFromProto(ctx, plan.memorized()));
  // The state gets its own copy of the list, because the loop below still walks `memorized`.
  request::Context run = ExecutionContext(ctx, env, std::move(variables), std::make_shared<graph::NodeList>(memorized));
  std::vector<BoundStatement> out;
  for (const graph::NodePtr& entry : memorized) {
    const auto* tmpl = dynamic_cast<const plansql::Template*>(entry.get());
    if (tmpl == nullptr) continue;
    BoundStatement s{.sql = tmpl->SQL};
    for (const graph::NodePtr& p : tmpl->Params) {
      // A null parameter node is treated like one whose value is missing. Both still take a slot,
      // so with three parameters and the second missing, the third stays at index 2.
      graph::RunResult r = p != nullptr ? p->Run(run) : graph::RunResult(graph::ErrMissing());
      if (!r.ok() && r.error() == graph::ErrMissing()) {
        s.params.emplace_back();  // a missing value binds SQL NULL
        continue;
      }
      // Any other error ends the whole call, and the statements bound so far are dropped.
      if (!r.ok()) return r.error();
      BASE_ASSIGN_OR_RETURN(pg::Param param, pg::ValueParam(*r));
      s.params.push_back(std::move(param));
    }
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace tessaro::pipelinetest
