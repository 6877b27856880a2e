#pragma once

// Support of the pipeline tests: the movie fixture (tests/fixture/movies)
// compiled by the compile driver for a scratch database, its tables created
// from the model's desired schema through the migration.
//
//   pipelinetest::FixtureDB f = pipelinetest::OpenFixtureDB();
//   if (f.scratch == nullptr) GTEST_SKIP();
//   compiler::Connector c = f.schema->PlanConnector(ctx, sources);

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/execution/graph/graph.h"
#include "core/plan/step/plan.pb.h"
#include "lib/base/value.h"
#include "core/schema/compiler.h"
#include "sql/postgres/pool.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::pipelinetest {

struct FixtureDB {
  // Null when no server is configured (the test is skipped).
  std::unique_ptr<testutil::ScratchDB> scratch;
  // The service's environment: the scratch database, schema "public", the
  // resolver and full-text-search previews.
  std::shared_ptr<const engineenv::Env> env;
  std::shared_ptr<compiler::Schema> schema;
  // The migration driver's connection to the scratch database.
  std::shared_ptr<postgres::PoolDB> handle;
};

// The fixture (without the vector table unless `with_vector`) compiled and
// migrated into a fresh scratch database; failures are test failures.
FixtureDB OpenFixtureDB(bool with_vector = false);

// Creates the tables of `model` in the database of `handle` through the
// migration.
base::Error Migrate(postgres::PoolDB* handle, const model::Model& model);

// Runs a plan as the executor does: its memorised statements prepared on
// `env`'s database, its root read back and run with the request `variables`
// (a key left out is an absent variable, a null entry a null one). The
// result is the response and, as its error, the errors recorded; a plan that
// does not read back or a statement that does not prepare is the error.
graph::RunResult RunPlan(const std::shared_ptr<const engineenv::Env>& env, const step::OperationPlan& plan,
                         base::Object variables);

// A statement of a plan and its parameters as they would be bound for one
// request, in text form (none: NULL), to replay it by hand.
struct BoundStatement {
  std::string sql;
  std::vector<std::optional<std::string>> params;
};
// The plan's statements in order, their parameters run for the request
// `variables` as RunPlan runs them.
base::Result<std::vector<BoundStatement>> BindStatements(const std::shared_ptr<const engineenv::Env>& env,
                                                         const step::OperationPlan& plan, base::Object variables);

}  // namespace tessaro::pipelinetest
