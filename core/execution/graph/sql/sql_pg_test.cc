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

// Fixture whose tests create tables with the same names, such as t, and never drop them, so they
// rely on SetUp giving each test its own scratch database.
class SQLNodePgTest : public ::testing::Test {
 protected:
  // Without a server the skip returns here with db_ still null, and GoogleTest does not run the
  // test body, so the helpers can use db_ unchecked.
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
    // Memorized nodes find their statements by index in this list. The state is new on each call,
    // so one Ctx stands for one request: results are shared within it and computed again under the
    // next.
    return graphmem::NewState(ctx, std::make_shared<const graph::NodeList>(std::move(memorized)));
  }

  // Uses EXPECT because ASSERT needs a function returning void. A refusal is recorded as a test
  // failure and gives null, so statements meant to be refused call Prepare directly.
  std::shared_ptr<const Query> MustPrepare(std::string sql, graph::NodeList params = {}) {
    base::Result<std::shared_ptr<const Query>> q = Prepare({}, *db_, sql, std::move(params));
    EXPECT_TRUE(q.ok()) << q.error().Message();
    return q.ok() ? *q : nullptr;
  }

  // ASSERT leaves only this helper: after a failed statement the calling test still goes on.
  void Exec(std::string_view sql) {
    auto r = db_->ExecContext({}, sql, {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  // First column of the first row as text, with SQL NULL shown as the word NULL. At least one row
  // is expected.
  std::string QueryText(std::string_view sql) {
    auto rows = db_->QueryContext({}, sql, {});
    EXPECT_TRUE(rows.ok());
    EXPECT_TRUE((*rows)->Next());
    return (*rows)->RawColumn(0)->value_or("NULL");
  }

  // Declared before db_, so it is destroyed after it: the fixture lets go of the handle before the
  // pool beneath it.
  std::unique_ptr<testutil::ScratchDB> scratch_;
  std::shared_ptr<engineenv::DB> db_;
};

TEST_F(SQLNodePgTest, TransactionalRootRollsBackOnAConstraintViolation) {
  Exec("CREATE TABLE t (id int PRIMARY KEY)");
  const std::string insert = "INSERT INTO t (id) VALUES ($1) RETURNING json_build_object('id', id)";
  // The ids are 1, 1 and 2. The second insert collides with the first, while the third would
  // succeed by itself, so its error below can only come from the failure before it.
  graph::NodeList statements = {MustPrepare(insert, {Lit(base::Value(1))}), MustPrepare(insert, {Lit(base::Value(1))}),
                                MustPrepare(insert, {Lit(base::Value(2))})};
  graph::NodeList steps;
  for (int i = 0; i < 3; ++i) {
    // Names the steps a, b and c and points step i at statement i of the context's list. The tree
    // holds no statements itself, which lets one root serve both contexts below.
    steps.push_back(std::make_shared<graphstep::At>(std::string(1, 'a' + i), std::make_shared<graphmem::Memorized>(nullptr, i)));
  }
  Transaction root(std::make_shared<graphstep::Root>(steps, true));

  // The second pass depends on the first leaving t empty: had id 1 been committed, step a would
  // fail instead of b.
  for (bool debug_details : {true, false}) {
    SCOPED_TRACE(debug_details ? "debug details" : "no debug details");
    graph::RunResult r = root.Run(Ctx(debug_details, statements));
    EXPECT_EQ(QueryText("SELECT count(*) FROM t"), "0");
    // The value is checked although the run failed, since Transaction hands back its node's value
    // together with the error. Step a is null too, because its inserted row no longer exists.
    EXPECT_EQ(*base::ToJSON(r.value()), R"({"a":null,"b":null,"c":null})");
    ev::ErrorList errs = ev::FinalErrors(r.error());
    ASSERT_EQ(errs.size(), 3u);
    // The error that caused the rollback comes first, ahead of the steps it affected, so the list
    // is not in step order.
    EXPECT_EQ(errs[0]->path, graphql::Path{"b"});
    if (debug_details) {
      EXPECT_EQ(errs[0]->message, "violates SQL unique constraint: t_pkey");
      EXPECT_EQ(exts::Code.Get(*errs[0]), grpc::StatusCode::ALREADY_EXISTS);
      EXPECT_TRUE(exts::DebugDetails.Get(*errs[0])->starts_with("SQL query error: pq: duplicate key value violates"));
    } else {
      // With the flag off the message itself carries the database's text, the SQL and the
      // parameters, and no code is set.
      EXPECT_TRUE(errs[0]->message.starts_with(
          "SQL query error: pq: duplicate key value violates unique constraint \"t_pkey\"\n" + insert + "\nParams: [1]"))
          << errs[0]->message;
      EXPECT_FALSE(exts::Code.Get(*errs[0]).has_value());
    }
    // Step a had succeeded and was undone, which is told apart from step c, which was given up
    // after the failure.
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
  // Both statements pass Prepare, which parses without evaluating, and fail only when run. The
  // first refers to a row 5 that p lacks; c_p_fkey is the name PostgreSQL gives the constraint by
  // default. Division by zero is the statement's own failure, so it has no EndingCode and no code
  // is expected.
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
  // A second run would show in the result: if both fields ran the statement, n would be 1 from the
  // first run and m 2 from the second.
  graph::NodeList statements = {MustPrepare("SELECT json_build_object('n', nextval('s'), 'm', currval('s'))")};
  auto memo = std::make_shared<graphmem::Memorized>(nullptr, 0);
  graphstep::Root root({std::make_shared<graphstep::At>("n", graph::Field::Make(memo, "n")),
                        std::make_shared<graphstep::At>("m", graph::Field::Make(memo, "m"))},
                       false);
  graph::RunResult r = root.Run(Ctx(false, statements));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*base::ToJSON(*r), R"({"n":1,"m":1})");
  // A new sequence reads 1 even before its first nextval, so this rules out a second run, while n
  // above proves there was one.
  EXPECT_EQ(QueryText("SELECT last_value FROM s"), "1");
  // The next request runs it again.
  ASSERT_TRUE(root.Run(Ctx(false, statements)).ok());
  EXPECT_EQ(QueryText("SELECT last_value FROM s"), "2");
}

TEST_F(SQLNodePgTest, ParametersRoundTrip) {
  // Strings that have a meaning in PostgreSQL's array syntax: quotes, backslashes, braces, commas,
  // outer blanks and the bare word NULL. Left unquoted, they would split, vanish or turn into
  // nulls.
  std::vector<std::string> hostile = {"it's",  "back\\slash", "\"quoted\"", "NULL", "{braces}", "a,b",
                                      " blank ", "",           "é😀",        "\\\\\"", "}{\"", "\n\t"};
  base::List elems;
  for (const std::string& s : hostile) elems.push_back(base::Value(s));
  // A real null next to the text "NULL": the two must come back distinct.
  elems.push_back(base::Value());
  base::Value list(elems);
  auto type = std::make_shared<value::List>(valuetest::String());
  // The list travels as one text[] parameter, the text as a plain one without array quoting. The
  // third has no node to compute it and binds SQL NULL, so the cast to int has nothing to parse
  // despite the list type.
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
  // For x = 1 the CASE yields an empty object; for x = 2 it divides by 2 - 2 = 0. The run
  // therefore has to read past the first row before it may answer.
  EXPECT_EQ(MustPrepare(late)->Run(Ctx(false)).error().Message(),
            "SQL query error: pq: division by zero\n" + late + "\nParams: []");

  base::Result<std::shared_ptr<const Query>> bad = Prepare({}, *db_, "SELEC 1", {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(), "cannot prepare SQL statement:\nSELEC 1\nSQL Error: pq: syntax error at or near \"SELEC\"");
  EXPECT_NE(base::As<PrepareError>(bad.error()), nullptr);
}

// The counts written into the text answer as the bound counts do, for the
// first kMaxForms sets of counts; every other run, and null or negative
// counts, runs the parameter form.
TEST_F(SQLNodePgTest, CountsWrittenIntoTheText) {
  scratch_->pool()->SetMaxOpenConns(1);  // pg_prepared_statements shows that one connection's
  Exec("CREATE TABLE t (n int)");
  Exec("INSERT INTO t SELECT generate_series(1, 30)");
  // Shared with the parameter node, which reads it on each run: assigning *count changes the LIMIT
  // of both queries without preparing them again.
  auto count = std::make_shared<graph::RunResult>(base::Value(2));
  auto param = std::make_shared<graph::Func>([count](const request::Context&) { return *count; });
  plansql::Template tmpl =
      plansql::Format("SELECT coalesce(json_agg(n), '[]') FROM (SELECT n FROM t WHERE n > $0 ORDER BY n LIMIT $1 "
                      "OFFSET $2) AS x",
                      plansql::Param(Lit(base::Value(0))),
                      plansql::Count(plansql::Format("$0::integer", plansql::Param(param))),
                      plansql::Param(Lit(base::Value(1))))
          .MustBuild();
  // Counts holds zero-based positions: 1 is the second parameter, written $2 in the statement's
  // text.
  ASSERT_EQ(tmpl.Counts, std::vector<int64_t>{1});
  base::Result<std::shared_ptr<const Query>> counted = Prepare({}, *db_, tmpl);
  ASSERT_TRUE(counted.ok()) << counted.error().Message();
  ASSERT_NE((*counted)->Counted, nullptr);
  // The reference for comparison: prepared from plain text, it knows of no count slots and binds
  // the count on every run.
  std::shared_ptr<const Query> bound = MustPrepare(tmpl.SQL, tmpl.Params);
  // Errors become text as well, so a count that fails must fail with the same message in both
  // queries.
  auto answer = [&](const Query& q) {
    graph::RunResult r = q.Run(Ctx(false));
    return r.ok() ? *base::ToJSON(*r) : "error: " + r.error().Message();
  };
  // Null, missing, negative, large and out-of-range counts come before the
  // forms are all taken.
  std::vector<graph::RunResult> counts = {base::Value(2),
                                          base::Value(2),
                                          base::Value::Int64(0),
                                          base::Value(),
                                          graph::ErrMissing(),
                                          base::Value(-1),
                                          base::Value(CountedForms::kMaxWrittenCount + 1),
                                          base::Value::Int64(int64_t{1} << 31)};
  // 2 and 0 already hold two of the eight forms, so 3 to 8 take the other six and 9, 10 and 11
  // find none left. The 3 added afterwards uses an existing form once the set is full.
  for (int i = 3; i < 12; ++i) counts.emplace_back(base::Value(i));
  counts.emplace_back(base::Value(3));
  for (const graph::RunResult& c : counts) {
    *count = c;
    std::string want = answer(*bound);
    EXPECT_EQ(answer(**counted), want) << base::Sprintf("%v", c.ok() ? *c : base::Value("missing"));
  }
  // The count is still 3 from the last round: of 1 to 30, OFFSET 1 skips the 1 and three rows
  // follow.
  EXPECT_EQ(answer(**counted), "[2,3,4]");
  *count = base::Value(-1);
  EXPECT_NE(answer(**counted).find("LIMIT must not be negative"), std::string::npos);
  // The first eight sets of counts (2, 0, 3 … 8) have their texts; 9 and
  // later ran the parameter form, as did null, missing, -1, 101 and 2^31.
  EXPECT_EQ((*counted)->Counted->size(), CountedForms::kMaxForms);
  // Cuts the word after LIMIT out of each prepared text. The texts differ only there and the
  // written counts have one digit, so sorting by text also sorts by number.
  std::string texts = QueryText(
      "SELECT string_agg(regexp_replace(statement, '.* LIMIT +([^ ]+) .*', '\\1'), ',' ORDER BY statement) FROM "
      "pg_prepared_statements");
  EXPECT_EQ(texts, "$2,$2,0,2,3,4,5,6,7,8");  // both parameter forms, eight counted

  // Inside a transaction a form is used when ready, never prepared there.
  *count = base::Value(4);
  Transaction ready(*counted);
  EXPECT_EQ(*base::ToJSON(*ready.Run(Ctx(false))), "[2,3,4,5]");
  // A new Query starts with no forms of its own; the one that the earlier Query holds for 4 does
  // not serve it.
  base::Result<std::shared_ptr<const Query>> fresh = Prepare({}, *db_, tmpl);
  ASSERT_TRUE(fresh.ok());
  // The transaction holds the pool's only connection, so preparing a form here would wait for a
  // second one that cannot come. The answer has to come from the parameter form, and the form
  // count stays 0.
  Transaction unready(*fresh);
  EXPECT_EQ(*base::ToJSON(*unready.Run(Ctx(false))), "[2,3,4,5]");
  EXPECT_EQ((*fresh)->Counted->size(), 0u);
}

TEST_F(SQLNodePgTest, Explain) {
  Exec("CREATE TABLE t (id int)");
  // A statement with $1 gives an empty list, not an error, even though no value was supplied.
  base::Result<std::vector<ExplainResult>> params = Explain({}, *db_, " SELECT * FROM t WHERE id = $1 ", {});
  ASSERT_TRUE(params.ok()) << params.error().Message();
  EXPECT_TRUE(params->empty());

  base::Result<std::vector<ExplainResult>> plain = Explain({}, *db_, " SELECT * FROM t", {});
  ASSERT_TRUE(plain.ok()) << plain.error().Message();
  ASSERT_EQ(plain->size(), 1u);
  EXPECT_EQ(plain->at(0).Plan->NodeType, "Seq Scan");
  EXPECT_EQ(plain->at(0).Plan->RelationName, "t");
  // Holds for an empty table too: PostgreSQL assumes a few pages for one that was never vacuumed.
  EXPECT_GT(plain->at(0).Plan->TotalCost, 0);

  // The message quotes the statement as passed in, leading blank included.
  EXPECT_TRUE(Explain({}, *db_, " SELECT * FROM nope", {}).error().Message().starts_with(
      "cannot explain SQL statement \" SELECT * FROM nope\": pq: relation \"nope\" does not exist"));
}

}  // namespace
}  // namespace tessaro::graphsql
