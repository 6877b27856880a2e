// A plan written and read back the way the planner and the executor use the
// registries, run against a real server: three root fields read one
// memoised statement, and a redaction removes one field of the response.

#include <gtest/gtest.h>

#include <atomic>

#include "core/engineapi/env/env.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/execution/graph/env/env.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "core/plan/step/graph/graph.h"
#include "core/plan/step/graph/init/steptest/steptest.h"
#include "core/plan/step/graph/kinds.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"
#include "lib/base/value_json.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::stepgraph {
namespace {

class PlanPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testutil::ScratchDB::Create();
    // GTEST_SKIP also returns from SetUp, so the pool of a null scratch_ is never touched, and the
    // test body does not run.
    if (!scratch_) GTEST_SKIP() << "no PostgreSQL server";
    db_ = pgdb::New(scratch_->pool());
  }

  // Members are destroyed in reverse order, so db_, built on the pool of this scratch database, is
  // released before it. Keep this order of declaration.
  std::unique_ptr<testutil::ScratchDB> scratch_;
  std::shared_ptr<engineenv::DB> db_;
  steptest::Registries regs_;
};

TEST_F(PlanPgTest, MemoisedStatementRunsOnceAndRedactionApplies) {
  const Registry& nodes = regs_.nodes;
  const stepdatatype::Registry& types = regs_.types;

  // ---- the graph, as the planner builds it ----
  auto x = std::make_shared<value::Of>(std::make_shared<variable::Variable>("x", scalar::Int()), scalar::Int());
  // All three fields below hold this same node. That sharing is what the test follows through
  // writing, reading and running: one stored entry, one execution.
  auto statement = std::make_shared<graphmem::Memorized>(
      std::make_shared<plansql::Template>(
          "SELECT json_build_object('a', json_build_object('id', 1, 'secret', 'hidden'), 'b', $1::int, 'c', 'z')",
          graph::NodeList{x}),
      0);
  graph::NodeList steps;
  for (const char* key : {"a", "b", "c"}) {
    // The key serves both as the name in the response and as the column read from the statement's
    // JSON object.
    steps.push_back(std::make_shared<graphstep::At>(key, graph::Field::Make(statement, key)));
  }
  // The pattern names the member "secret" inside "a"; its neighbour "id" has to survive.
  steps.push_back(std::make_shared<jq::Redact>(std::vector<gql::PathPattern>{{"a", "secret"}}));
  auto root = std::make_shared<graphstep::Root>(steps, false);
  value::ObjectEntry var;
  var.Name = "x";
  var.Type = scalar::Int();
  var.NonNull = true;

  // ---- writing the plan ----
  step::OperationPlan plan;
  plan.set_operation_type(step::QUERY);
  base::Result<NodeMessages> checks = nodes.ListToProto({}, {});
  ASSERT_TRUE(checks.ok());
  *plan.mutable_checks() = std::move(*checks);
  // ToProto reports memoised statements through this context, so the collector is filled only once
  // the root has been written. Its list must be moved into the plan after that call, not before.
  auto [wctx, collector] = WithMemorizedCollector({});
  base::Result<std::unique_ptr<step::Node>> root_msg = nodes.ToProto(wctx, root);
  ASSERT_TRUE(root_msg.ok()) << root_msg.error().Message();
  // The plan takes ownership of the released message; release() keeps the unique_ptr from deleting
  // it as well.
  plan.set_allocated_root(root_msg->release());
  *plan.mutable_memorized() = std::move(collector->Memorized);
  base::Result<step::Object> vars = types.ObjectToProto({}, {var});
  ASSERT_TRUE(vars.ok());
  *plan.mutable_variable_definitions() = std::move(*vars);

  // Three fields refer to the statement, yet it is stored once, and the tree holds just an index
  // to it.
  ASSERT_EQ(plan.memorized_size(), 1);
  EXPECT_TRUE(plan.memorized(0).has_sql());
  ASSERT_EQ(plan.root().root().nodes_size(), 4);
  for (int i = 0; i < 3; ++i) {
    const step::At& at = plan.root().root().nodes(i).at();
    // 'a' + i walks through the keys in order: i = 1 gives "b".
    EXPECT_EQ(at.path(), std::string(1, 'a' + i));
    EXPECT_EQ(at.node().field().field(), at.path());
    EXPECT_TRUE(at.node().field().node().has_memorized());
    EXPECT_EQ(at.node().field().node().memorized().index(), 0);
  }
  // The redaction has no message of its own in the tree; it is written as a generic node that
  // carries its registered name.
  EXPECT_EQ(plan.root().root().nodes(3).generic().registered_type(), "jq.Redact");

  // ---- reading it, as the executor does ----
  request::Context ctx;
  base::Result<std::vector<value::ObjectEntry>> defs = types.ObjectFromProto(ctx, &plan.variable_definitions());
  ASSERT_TRUE(defs.ok());
  ASSERT_EQ(defs->size(), 1u);
  EXPECT_TRUE(defs->at(0).NonNull);
  // The memoised entries are decoded apart from the root, whose references are only positions in
  // this list.
  base::Result<graph::NodeList> memorized = nodes.ListFromProto(ctx, plan.memorized());
  ASSERT_TRUE(memorized.ok()) << memorized.error().Message();
  base::Result<graph::NodePtr> decoded = nodes.FromProto(ctx, &plan.root());
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();

  // Each entry is prepared once; the count shows how often requests run it.
  auto runs = std::make_shared<std::atomic<int>>(0);
  auto prepared = std::make_shared<graph::NodeList>();
  for (const graph::NodePtr& entry : *memorized) {
    // The entry must come back as a plain template, since that is what Prepare takes; the null
    // check guards the dereference below.
    auto tmpl = std::dynamic_pointer_cast<const plansql::Template>(entry);
    ASSERT_NE(tmpl, nullptr);
    base::Result<std::shared_ptr<const graphsql::Query>> q = graphsql::Prepare(ctx, *db_, *tmpl);
    ASSERT_TRUE(q.ok()) << q.error().Message();
    // The lambda owns shares of the query and the counter, as it runs long after this loop step
    // has ended. Entries are pushed in the order of the plan, so that index 0 in the tree still
    // finds its statement.
    prepared->push_back(std::make_shared<graph::Func>([q = *q, runs](const request::Context& c) {
      ++*runs;
      return q->Run(c);
    }));
  }

  base::Object request_vars;
  request_vars.Set("x", base::Value::Int(7));
  engineenv::Builder b;
  b.DB = db_;
  // The context is layered: variables first, then the environment with the database, then the memo
  // state holding the prepared entries. The run needs all three.
  request::Context run_ctx =
      graphmem::NewState(graphenv::With(valuetest::WithVariables(request_vars), b.Build()), std::move(prepared));
  graph::RunResult r = (*decoded)->Run(run_ctx);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // Sorted keys make the text comparable. The 7 is the request's x passed through $1, and "secret"
  // is gone from "a".
  EXPECT_EQ(*base::ToJSON(*r, {.sort_keys = true}), R"({"a":{"id":1},"b":7,"c":"z"})");
  // Three fields read the statement, so without memoisation the count would be 3.
  EXPECT_EQ(runs->load(), 1);
}

}  // namespace
}  // namespace tessaro::stepgraph
