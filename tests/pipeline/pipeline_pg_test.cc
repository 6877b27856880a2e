// The fixture's tables exist in the scratch database once migrated.

#include "tests/pipeline/pipeline.h"

#include <gtest/gtest.h>

#include "core/plan/plan.h"
#include "lib/base/value_json.h"

namespace tessaro::pipelinetest {
namespace {

TEST(FixtureDBPgTest, TablesAreCreated) {
  FixtureDB f = OpenFixtureDB();
  if (f.scratch == nullptr) GTEST_SKIP() << "no scratch database";
  ASSERT_NE(f.schema->Loader, nullptr);
  for (const char* table : {"movie", "director", "actor", "movie_actor", "review"}) {
    auto rows = f.handle->QueryContext({}, std::string("SELECT * FROM public.") + table + " LIMIT 0", {});
    EXPECT_TRUE(rows.ok()) << table << ": " << (rows.ok() ? "" : rows.error().Message());
  }
}

}  // namespace
}  // namespace tessaro::pipelinetest

namespace tessaro::pipelinetest {
namespace {

// Statements of the test's own, so that the plan runner is checked apart
// from the real planners: a root Select counts the directors, a mutation
// field inserts a director named by its alias.
plan::StatementPlanners Statements() {
  plan::StatementPlanners s;
  s.Select = [](plan::SQLPlanner&, const gql::FieldSelect&, const node::Select&) {
    return plansql::Format("SELECT count(*) FROM director");
  };
  s.Mutation = [](plan::SQLPlanner&, const gql::FieldSelect& f) {
    return plansql::Format("WITH d AS (INSERT INTO director (name) VALUES ($0) RETURNING name) SELECT to_jsonb(name) FROM d",
                           plansql::StringLiteral(f.Alias == "b2" ? "a" : f.Alias));
  };
  return s;
}

TEST(PlanRunnerPgTest, PlansRunOnTheFixtureDatabase) {
  FixtureDB f = OpenFixtureDB();
  if (f.scratch == nullptr) GTEST_SKIP() << "no scratch database";
  compiler::Connector c = f.schema->PlanConnector({}, {{"c.gql", R"(
query Intro @auth(level: PUBLIC) { __type(name: "Movie") { name } }
query Count @auth(level: PUBLIC) { directors { name } }
mutation Two @auth(level: USER) @transaction {
  a: director_insert(data: { name: "x" })
  b: director_insert(data: { name: "y" })
}
mutation Clash @auth(level: USER) @transaction {
  c: director_insert(data: { name: "x" })
  b2: director_insert(data: { name: "y" })
}
)"}}, Statements());
  ASSERT_TRUE(c.IsEmpty()) << c.Error();
  ASSERT_EQ(c.Plans.size(), 4u);

  auto json = [](const graph::RunResult& r) { return r.ok() ? *base::ToJSON(*r, {.sort_keys = true}) : "<none>"; };
  graph::RunResult intro = RunPlan(f.env, c.Plans.at("Intro"), {});
  EXPECT_TRUE(intro.ok());
  EXPECT_EQ(json(intro), R"({"__type":{"name":"Movie"}})");

  EXPECT_EQ(json(RunPlan(f.env, c.Plans.at("Count"), {})), R"({"directors":0})");
  graph::RunResult two = RunPlan(f.env, c.Plans.at("Two"), {});
  EXPECT_EQ(json(two), R"({"a":"a","b":"b"})") << (two.ok() ? "" : two.error().Message());
  EXPECT_EQ(json(RunPlan(f.env, c.Plans.at("Count"), {})), R"({"directors":2})");

  // The second insert clashes with "a": the first is rolled back with it.
  graph::RunResult clash = RunPlan(f.env, c.Plans.at("Clash"), {});
  EXPECT_FALSE(clash.ok());
  EXPECT_EQ(json(RunPlan(f.env, c.Plans.at("Count"), {})), R"({"directors":2})");
}

}  // namespace
}  // namespace tessaro::pipelinetest
