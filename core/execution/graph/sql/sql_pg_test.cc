// The statement nodes against a real server, together with the response steps
// and memoisation that run them in a plan.

#include <gtest/gtest.h>

#include "core/engineapi/env/env.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/ev/ev.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/mem/mem.h"
#include "core/execution/graph/sql/sql.h"
#include "core/execution/graph/step/step.h"
#include "core/operation/node/value/sql.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "lib/base/value_json.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::graphsql {
namespace {

graph::NodePtr Lit(base::Value v) { return std::make_shared<graph::Literal>(std::move(v)); }

class SQLNodePgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testutil::ScratchDB::Create();
    if (!scratch_) GTEST_SKIP() << "no PostgreSQL server";
    db_ = pgdb::New(scratch_->pool());
  }

  // A context on the scratch database with the debug-details flag set to `on`
  // and a memoisation state over `memorized`.
  request::Context Ctx(bool debug_details, graph::NodeList memorized = {}) const {
    engineenv::Builder b;
    b.DB = db_;
    b.Previews = preview::Flags{{std::string(preview::kGqlErrorDebugDetails), debug_details}};
    request::Context ctx = graphenv::With({}, b.Build());
    return graphmem::NewState(ctx, std::make_shared<const graph::NodeList>(std::move(memorized)));
  }

  std::shared_ptr<const Query> MustPrepare(std::string sql, graph::NodeList params = {}) {
    base::Result<std::shared_ptr<const Query>> q = Prepare({}, *db_, sql, std::move(params));
    EXPECT_TRUE(q.ok()) << q.error().Message();
    return q.ok() ? *q : nullptr;
  }

  void Exec(std::string_view sql) {
    auto r = db_->ExecContext({}, sql, {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  std::string QueryText(std::string_view sql) {
    auto rows = db_->QueryContext({}, sql, {});
    EXPECT_TRUE(rows.ok());
    EXPECT_TRUE((*rows)->Next());
    return (*rows)->RawColumn(0)->value_or("NULL");
  }

  std::unique_ptr<testutil::ScratchDB> scratch_;
  std::shared_ptr<engineenv::DB> db_;
};

TEST_F(SQLNodePgTest, TransactionalRootRollsBackOnAConstraintViolation) {
  Exec("CREATE TABLE t (id int PRIMARY KEY)");
  const std::string insert = "INSERT INTO t (id) VALUES ($1) RETURNING json_build_object('id', id)";
  graph::NodeList statements = {MustPrepare(insert, {Lit(base::Value(1))}), MustPrepare(insert, {Lit(base::Value(1))}),
                                MustPrepare(insert, {Lit(base::Value(2))})};
  graph::NodeList steps;
  for (int i = 0; i < 3; ++i) {
    steps.push_back(std::make_shared<graphstep::At>(std::string(1, 'a' + i), std::make_shared<graphmem::Memorized>(nullptr, i)));
  }
  Transaction root(std::make_shared<graphstep::Root>(steps, true));

  for (bool debug_details : {true, false}) {
    SCOPED_TRACE(debug_details ? "debug details" : "no debug details");
    graph::RunResult r = root.Run(Ctx(debug_details, statements));
    EXPECT_EQ(QueryText("SELECT count(*) FROM t"), "0");
    EXPECT_EQ(*base::ToJSON(r.value()), R"({"a":null,"b":null,"c":null})");
    ev::ErrorList errs = ev::FinalErrors(r.error());
    ASSERT_EQ(errs.size(), 3u);
    EXPECT_EQ(errs[0]->path, graphql::Path{"b"});
    if (debug_details) {
      EXPECT_EQ(errs[0]->message, "violates SQL unique constraint: t_pkey");
      EXPECT_EQ(exts::Code.Get(*errs[0]), grpc::StatusCode::ALREADY_EXISTS);
      EXPECT_TRUE(exts::DebugDetails.Get(*errs[0])->starts_with("SQL query error: pq: duplicate key value violates"));
    } else {
      EXPECT_TRUE(errs[0]->message.starts_with(
          "SQL query error: pq: duplicate key value violates unique constraint \"t_pkey\"\n" + insert + "\nParams: [1]"))
          << errs[0]->message;
      EXPECT_FALSE(exts::Code.Get(*errs[0]).has_value());
    }
    EXPECT_EQ(errs[1]->message, "(rolled back)");
    EXPECT_EQ(errs[1]->path, graphql::Path{"a"});
    EXPECT_EQ(errs[1]->cause, graph::ErrRolledBack());
    EXPECT_EQ(errs[2]->message, "(aborted)");
    EXPECT_EQ(errs[2]->path, graphql::Path{"c"});
  }
}

TEST_F(SQLNodePgTest, ExecutionFailuresWithDebugDetails) {
  Exec("CREATE TABLE p (id int PRIMARY KEY)");
  Exec("CREATE TABLE c (id int PRIMARY KEY, p int REFERENCES p (id))");
  struct Case {
    std::string sql;
    std::string message;
    std::optional<grpc::StatusCode> code;
  };
  std::vector<Case> cases = {
      {"INSERT INTO c VALUES (1, 5) RETURNING 1", "violates SQL foreign key constraint: c_p_fkey",
       grpc::StatusCode::FAILED_PRECONDITION},
      {"SELECT json_build_object('x', 1 / 0)", "SQL execution failed", std::nullopt},
  };
  for (const Case& c : cases) {
    ev::ErrorList errs = ev::FinalErrors(MustPrepare(c.sql)->Run(Ctx(true)).error());
    ASSERT_EQ(errs.size(), 1u) << c.sql;
    EXPECT_EQ(errs[0]->message, c.message);
    EXPECT_EQ(exts::Code.Get(*errs[0]), c.code);
  }
}

TEST_F(SQLNodePgTest, MemoisedStatementRunsOncePerRequest) {
  Exec("CREATE SEQUENCE s");
  graph::NodeList statements = {MustPrepare("SELECT json_build_object('n', nextval('s'), 'm', currval('s'))")};
  auto memo = std::make_shared<graphmem::Memorized>(nullptr, 0);
  graphstep::Root root({std::make_shared<graphstep::At>("n", graph::Field::Make(memo, "n")),
                        std::make_shared<graphstep::At>("m", graph::Field::Make(memo, "m"))},
                       false);
  graph::RunResult r = root.Run(Ctx(false, statements));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*base::ToJSON(*r), R"({"n":1,"m":1})");
  EXPECT_EQ(QueryText("SELECT last_value FROM s"), "1");
  // The next request runs it again.
  ASSERT_TRUE(root.Run(Ctx(false, statements)).ok());
  EXPECT_EQ(QueryText("SELECT last_value FROM s"), "2");
}

TEST_F(SQLNodePgTest, ParametersRoundTrip) {
  std::vector<std::string> hostile = {"it's",  "back\\slash", "\"quoted\"", "NULL", "{braces}", "a,b",
                                      " blank ", "",           "é😀",        "\\\\\"", "}{\"", "\n\t"};
  base::List elems;
  for (const std::string& s : hostile) elems.push_back(base::Value(s));
  elems.push_back(base::Value());
  base::Value list(elems);
  auto type = std::make_shared<value::List>(valuetest::String());
  auto q = MustPrepare("SELECT json_build_object('list', to_json($1::text[]), 'text', $2::text, 'missing', $3::int)",
                       {std::make_shared<value::FormatParam>(Lit(list), type), Lit(base::Value(hostile[1] + hostile[0])),
                        std::make_shared<value::FormatParam>(nullptr, type)});
  graph::RunResult r = q->Run(Ctx(false));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(base::DeepEqual(*r->object()->Find("list"), list)) << base::Sprintf("%v", *r);
  EXPECT_EQ(r->object()->Find("text")->string_value(), hostile[1] + hostile[0]);
  EXPECT_TRUE(r->object()->Find("missing")->is_null());
}

TEST_F(SQLNodePgTest, ResultsAndLateFailures) {
  EXPECT_TRUE(MustPrepare("SELECT '{}'::json WHERE false")->Run(Ctx(false))->is_null());
  EXPECT_EQ(MustPrepare("SELECT 1 FROM generate_series(1, 2)")->Run(Ctx(false)).error().Message(),
            "SQL query cannot collect json row: expected 1 row, got more than 1\n"
            "SELECT 1 FROM generate_series(1, 2)Params: []");
  // The server sends the first row, then fails on the second: the statement
  // fails rather than yielding the first row.
  const std::string late = "SELECT CASE WHEN x = 1 THEN '{}'::json ELSE (1 / (x - 2))::text::json END "
                           "FROM generate_series(1, 2) x";
  EXPECT_EQ(MustPrepare(late)->Run(Ctx(false)).error().Message(),
            "SQL query error: pq: division by zero\n" + late + "\nParams: []");

  base::Result<std::shared_ptr<const Query>> bad = Prepare({}, *db_, "SELEC 1", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "cannot prepare SQL statement:\nSELEC 1\nSQL Error: pq: syntax error at or near \"SELEC\"");
  EXPECT_NE(base::As<PrepareError>(bad.error()), nullptr);
}

TEST_F(SQLNodePgTest, Explain) {
  Exec("CREATE TABLE t (id int)");
  base::Result<std::vector<ExplainResult>> params = Explain({}, *db_, " SELECT * FROM t WHERE id = $1 ", {});
  ASSERT_TRUE(params.ok()) << params.error().Message();
  EXPECT_TRUE(params->empty());

  base::Result<std::vector<ExplainResult>> plain = Explain({}, *db_, " SELECT * FROM t", {});
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(plain->at(0).Plan->NodeType, "Seq Scan");
  EXPECT_EQ(plain->at(0).Plan->RelationName, "t");
  EXPECT_GT(plain->at(0).Plan->TotalCost, 0);

  EXPECT_TRUE(Explain({}, *db_, " SELECT * FROM nope", {}).error().Message().starts_with(
      "cannot explain SQL statement \" SELECT * FROM nope\": pq: relation \"nope\" does not exist"));
}

}  // namespace
}  // namespace tessaro::graphsql
