/*
 * Tests the SQL nodes against an in-memory database whose behaviour is scripted. FakeDB holds one
 * Answer and a Log: preparing copies the answer into a FakeStmt, querying copies it into FakeRows,
 * and FakeTx makes a second statement whose log entries read "in tx" instead of "on db". The tests
 * run nodes made by Prepare, BatchField and Transaction, or call Explain, and compare values,
 * error texts and the order of the logged calls. Since a statement takes its copy when it is
 * prepared, the answer must be set before that.
 */
#include "core/execution/graph/sql/sql.h"

#include <gtest/gtest.h>

#include "core/engineapi/env/env.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/ev/ev.h"
#include "core/execution/graph/env/env.h"
#include "lib/base/value_json.h"
#include "lib/pg/pg.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::graphsql {
namespace {

// What a fake statement answers: rows of one or more cells, or a failure;
// optionally a failure reported after the rows.
struct Answer {
  // A single column, the shape a query expects: one JSON cell in one row.
  std::vector<std::string> columns = {"json"};
  std::vector<std::vector<std::optional<std::string>>> rows;
  // Fails the query call itself, so no FakeRows is made and rows and late play no part.
  base::Error err;
  base::Error late;
};

// A cursor over its own copy of an Answer. Next() must have returned true before RawColumn() is
// called, because the current row is indexed without a bounds check and cur_ is out of range
// before the first row and after the last.
class FakeRows final : public engineenv::Rows {
 public:
  explicit FakeRows(Answer a) : a_(std::move(a)) {}
  // cur_ starts at the largest size_t, so the first increment wraps to 0, the first row. Two rows
  // give true, true, false; no rows give 0 < 0, false at once.
  bool Next() override { return ++cur_ < a_.rows.size(); }
  // The late error shows only while no row is current. A reader that took the first row and never
  // asked again past the end would miss it.
  base::Error Err() override { return cur_ >= a_.rows.size() ? a_.late : base::Error(); }
  base::Result<std::vector<std::string>> Columns() override { return a_.columns; }
  base::Result<std::optional<std::string>> RawColumn(int i) override { return a_.rows[cur_][i]; }
  base::Error Close() override {
    closed = true;
    return base::Error();
  }
  bool closed = false;

 private:
  Answer a_;
  size_t cur_ = static_cast<size_t>(-1);
};

// Records what runs where.
struct Log {
  // Shared by the database, its statements and its transaction, so entries from different objects
  // keep the order in which the calls were made.
  std::vector<std::string> calls;
  // One entry for each query on a prepared statement; FakeDB::QueryContext adds none. The size
  // therefore counts statement runs.
  std::vector<engineenv::Args> args;
};

class FakeStmt final : public engineenv::Stmt {
 public:
  // Public so that FakeTx::StmtContext can copy it into the statement it makes.
  Answer answer_;

  FakeStmt(Log* log, std::string where, Answer answer) : answer_(std::move(answer)), log_(log), where_(std::move(where)) {}
  base::Result<std::unique_ptr<engineenv::Rows>> QueryContext(const request::Context&,
                                                              const engineenv::Args& args) override {
    // Logged before the error is returned, so a failed query still counts as sent.
    log_->calls.push_back("query " + where_);
    log_->args.push_back(args);
    if (answer_.err) return answer_.err;
    return std::unique_ptr<engineenv::Rows>(std::make_unique<FakeRows>(answer_));
  }
  base::Result<engineenv::ExecResult> ExecContext(const request::Context&, const engineenv::Args&) override {
    return engineenv::ExecResult{};
  }
  base::Error Close() override {
    log_->calls.push_back("close " + where_);
    return base::Error();
  }

 private:
  Log* log_;
  std::string where_;
};

// One instance serves every BeginTx of its FakeDB, so an error set on it also applies to later
// transactions.
class FakeTx final : public engineenv::Tx {
 public:
  explicit FakeTx(Log* log) : log_(log) {}
  base::Error Commit() override {
    log_->calls.push_back("commit");
    return commit_err;
  }
  base::Error Rollback() override {
    log_->calls.push_back("rollback");
    return rollback_err;
  }
  base::Result<std::shared_ptr<engineenv::Stmt>> StmtContext(const request::Context&,
                                                             const std::shared_ptr<engineenv::Stmt>& s) override {
    // The label "in tx" is what lets a test tell this statement from the one on the database. The
    // cast requires that s is a FakeStmt, which holds for statements from FakeDB::PrepareContext.
    return std::shared_ptr<engineenv::Stmt>(
        std::make_shared<FakeStmt>(log_, "in tx", static_cast<FakeStmt&>(*s).answer_));
  }
  base::Result<engineenv::ExecResult> ExecContext(const request::Context&, std::string_view,
                                                  const engineenv::Args&) override {
    return engineenv::ExecResult{};
  }
  base::Result<std::unique_ptr<engineenv::Rows>> QueryContext(const request::Context&, std::string_view,
                                                              const engineenv::Args&) override {
    // An error rather than empty rows, so a node that sent its SQL as text inside a transaction
    // would fail its test.
    return base::New("unused");
  }
  base::Error commit_err, rollback_err;

 private:
  Log* log_;
};

class FakeDB final : public engineenv::DB {
 public:
  base::Result<std::shared_ptr<engineenv::Tx>> BeginTx(const request::Context&, const engineenv::TxOptions&) override {
    // Logged first, so "begin" appears even when the transaction cannot start.
    log.calls.push_back("begin");
    if (begin_err) return begin_err;
    return tx;
  }
  base::Error Close() override { return base::Error(); }
  base::Result<engineenv::ExecResult> ExecContext(const request::Context&, std::string_view,
                                                  const engineenv::Args&) override {
    return engineenv::ExecResult{};
  }
  base::Error PingContext(const request::Context&) override { return base::Error(); }
  base::Result<std::shared_ptr<engineenv::Stmt>> PrepareContext(const request::Context&,
                                                                std::string_view query) override {
    log.calls.push_back("prepare " + std::string(query));
    if (prepare_err) return prepare_err;
    // The statement keeps a pointer to log, so a query must not be run or closed after its FakeDB
    // is gone.
    return std::shared_ptr<engineenv::Stmt>(std::make_shared<FakeStmt>(&log, "on db", answer));
  }
  base::Result<std::unique_ptr<engineenv::Rows>> QueryContext(const request::Context&, std::string_view query,
                                                              const engineenv::Args&) override {
    // The path Explain takes. The entry holds the SQL itself, where a prepared statement logs only
    // its place.
    log.calls.push_back("query " + std::string(query));
    if (answer.err) return answer.err;
    return std::unique_ptr<engineenv::Rows>(std::make_unique<FakeRows>(answer));
  }
  engineenv::DBStats Stats() override { return {}; }

  Log log;
  Answer answer;
  base::Error prepare_err, begin_err;
  // Made together with the database so that a test can set commit_err or rollback_err before a
  // transaction begins.
  std::shared_ptr<FakeTx> tx = std::make_shared<FakeTx>(&log);
};

graph::NodePtr Lit(base::Value v) { return std::make_shared<graph::Literal>(std::move(v)); }
// A node that yields err and no value; it stands in for a parameter or a batch that fails.
graph::NodePtr Fail(base::Error err) {
  return std::make_shared<graph::Func>([err](const request::Context&) -> graph::RunResult { return err; });
}

// A context whose environment sets the debug-details flag to `on` and has `db`.
request::Context WithEnv(bool on, std::shared_ptr<engineenv::DB> db = nullptr) {
  engineenv::Builder b;
  b.Previews = preview::Flags{{std::string(preview::kGqlErrorDebugDetails), on}};
  // Stays null when no db is given; Transaction then reports that the service has no database.
  b.DB = std::move(db);
  return graphenv::With({}, b.Build());
}

// Dereferences the result unchecked, so it suits only a FakeDB without prepare_err. The fixed text
// "SELECT x" comes back in the expected messages and log entries.
std::shared_ptr<const Query> MustPrepare(FakeDB& db, graph::NodeList params = {}) {
  return *Prepare({}, db, "SELECT x", std::move(params));
}

// A server error as the client reports it.
base::Error ServerError(std::string sqlstate, std::string message, std::string constraint = "") {
  auto e = std::make_shared<pg::Error>();
  e->sqlstate = std::move(sqlstate);
  e->message = std::move(message);
  e->constraint = std::move(constraint);
  return base::Error(std::move(e));
}

TEST(SQLQueryTest, BindsParametersAndDecodesTheRow) {
  FakeDB db;
  db.answer.rows = {{R"({"a":[1,"x",true,null],"b":2.5})"}};
  // Parameters are bound by position. A node that fails with ErrMissing and a null node both
  // become null instead of stopping the query, which gives [7 <nil> <nil> s].
  auto q = MustPrepare(db, {Lit(base::Value(int32_t{7})), Fail(graph::ErrMissing()), nullptr, Lit(base::Value("s"))});
  auto stats = std::make_shared<stats::ExecutionStats>();
  graph::RunResult r = q->Run(request::Context().WithStats(stats));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*base::ToJSON(*r), R"({"a":[1,"x",true,null],"b":2.5})");
  // Numbers in the decoded row are floats, even the 1 written without a fraction.
  EXPECT_TRUE(r->object()->Find("a")->list()->at(0).is_float());
  EXPECT_EQ(base::Sprintf("%v", db.log.args.at(0)), "[7 <nil> <nil> s]");
  EXPECT_TRUE(stats->contains("postgresql"));

  // A failing parameter is returned as it is, and nothing runs.
  base::Error boom = base::New("boom");
  EXPECT_EQ(MustPrepare(db, {Fail(boom)})->Run({}).error(), boom);
  // Still the one entry of the first run: the second query was prepared but its statement never
  // ran.
  EXPECT_EQ(db.log.args.size(), 1u);
}

// No row and a JSON null both give null without an error, while a second row or a second column is
// an error. A failure reported after the rows wins over a row already read: the row {} followed by
// a late error gives the error.
TEST(SQLQueryTest, ResultShapes) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want;  // JSON of the value, or the error's text
  };
  // Texts are compared in full. In the collect errors "Params" follows the statement directly; in
  // the query errors it starts a new line.
  std::vector<Case> cases = {
      {"no row", {}, "null"},
      {"json null", {.rows = {{"null"}}}, "null"},
      {"two rows", {.rows = {{"1"}, {"2"}}},
       "SQL query cannot collect json row: expected 1 row, got more than 1\nSELECT xParams: [1]"},
      {"two columns", {.columns = {"a", "b"}, .rows = {{"1", "2"}}},
       "SQL query cannot collect json row: expected 1 column, got 2\nSELECT xParams: [1]"},
      {"late failure after the row", {.rows = {{"{}"}}, .late = base::New("pq: division by zero")},
       "SQL query error: pq: division by zero\nSELECT x\nParams: [1]"},
      {"late failure without a row", {.late = base::New("pq: division by zero")},
       "SQL query error: pq: division by zero\nSELECT x\nParams: [1]"},
  };
  for (Case& c : cases) {
    FakeDB db;
    db.answer = c.answer;
    graph::RunResult r = MustPrepare(db, {Lit(base::Value(int32_t{1}))})->Run(WithEnv(false));
    EXPECT_EQ(r.ok() ? *base::ToJSON(*r) : r.error().Message(), c.want) << c.name;
  }

  // The JSON parser's own wording is not pinned: only the text before and after it is checked,
  // with the raw cell repeated near the end.
  FakeDB db;
  db.answer.rows = {{"{bad"}};
  std::string got = MustPrepare(db)->Run({}).error().Message();
  EXPECT_TRUE(got.starts_with("SQL query cannot collect json row: cannot unmarshal json row into *interface {}: "))
      << got;
  EXPECT_TRUE(got.ends_with("\nRaw bytes: {bad\nSELECT xParams: []")) << got;
}

// Each failure is run twice through one prepared query. With debug details off, the message holds
// the database's text, the statement and the parameters. With them on, the message is short, that
// long text moves into the debug-details extension, and the gRPC code is set where there is one.
TEST(SQLQueryTest, ExecutionFailures) {
  struct Case {
    const char* name;
    base::Error err;
    std::string message;
    // The code expected with debug details on; nullopt means that none is set.
    std::optional<grpc::StatusCode> code;
    bool keeps_cause;
  };
  // The client's own failures: a server that is down, a statement stopped
  // after it went out.
  auto down = std::make_shared<pg::Error>();
  down->message = "connection to server at \"127.0.0.1\", port 1 failed: Connection refused";
  down->connection_failed = true;
  // The deadline error is wrapped in the in-doubt error, and the case still expects
  // DEADLINE_EXCEEDED.
  const base::Error stopped(std::make_shared<pg::InDoubtError>(pg::ErrDeadlineExceeded()));
  // The German texts show that a violation is recognised by SQLSTATE and named from the constraint
  // field, t_pkey for example, whatever language the server speaks. Without a SQLSTATE the English
  // text decides, and u_name is taken from its quotes.
  std::vector<Case> cases = {
      {"unique by SQLSTATE", ServerError("23505", "doppelter Schlüssel", "t_pkey"),
       "violates SQL unique constraint: t_pkey", grpc::StatusCode::ALREADY_EXISTS, true},
      {"foreign key by SQLSTATE", ServerError("23503", "Fremdschlüssel", "t_ref_fkey"),
       "violates SQL foreign key constraint: t_ref_fkey", grpc::StatusCode::FAILED_PRECONDITION, true},
      {"unique by text", base::New("pq: duplicate key value violates unique constraint \"u_name\""),
       "violates SQL unique constraint: u_name", grpc::StatusCode::ALREADY_EXISTS, true},
      {"anything else", ServerError("22012", "division by zero"), "SQL execution failed", std::nullopt, true},
      {"the server's own time-out", ServerError("57014", "canceling statement due to statement timeout"),
       "SQL execution failed", grpc::StatusCode::DEADLINE_EXCEEDED, true},
      {"the database is down", base::Error(down), "SQL execution failed", grpc::StatusCode::UNAVAILABLE, true},
      {"stopped by the deadline", stopped, "SQL execution failed", grpc::StatusCode::DEADLINE_EXCEEDED, true},
      {"the caller left", pg::ErrCanceled(), "SQL execution failed", grpc::StatusCode::CANCELLED, true},
  };
  for (const Case& c : cases) {
    FakeDB db;
    db.answer.err = c.err;
    auto q = MustPrepare(db, {Lit(base::Value("it's"))});

    graph::RunResult off = q->Run(WithEnv(false));
    EXPECT_EQ(off.error().Message(), "SQL query error: " + c.err.Message() + "\nSELECT x\nParams: [it's]") << c.name;
    // Without debug details the code comes with the result (WithDatabaseCodes).
    ev::ErrorList plain = WithDatabaseCodes(ev::FinalErrors(off.error()));
    ASSERT_EQ(plain.size(), 1u) << c.name;
    // Constraint violations get their codes from the debug-details form only.
    const bool constraint = c.code == grpc::StatusCode::ALREADY_EXISTS || c.code == grpc::StatusCode::FAILED_PRECONDITION;
    EXPECT_EQ(exts::Code.Get(*plain[0]), constraint ? std::nullopt : c.code) << c.name;

    ev::ErrorList errs = ev::FinalErrors(q->Run(WithEnv(true)).error());
    ASSERT_EQ(errs.size(), 1u) << c.name;
    EXPECT_EQ(errs[0]->message, c.message) << c.name;
    EXPECT_EQ(exts::Code.Get(*errs[0]), c.code) << c.name;
    EXPECT_EQ(exts::DebugDetails.Get(*errs[0]),
              "SQL query error: " + c.err.Message() + "\nSELECT x\nParams: [it's]")
        << c.name;
    // The database's error must still be found by base::Is after the message has been replaced, so
    // that callers can go on testing for it.
    EXPECT_EQ(base::Is(graphql::ListAsError(errs), c.err), c.keeps_cause) << c.name;
  }
}

// A failed prepare gives a PrepareError that keeps the parameters and wraps the database's error,
// so a caller can examine both.
TEST(SQLQueryTest, PrepareAndClose) {
  FakeDB db;
  db.prepare_err = base::New("pq: syntax error at or near \"SELEC\"");
  base::Result<std::shared_ptr<const Query>> q = Prepare({}, db, "SELEC 1", {Lit(base::Value(1))});
  ASSERT_FALSE(q.ok());
  EXPECT_EQ(q.error().Message(), "cannot prepare SQL statement:\nSELEC 1\nSQL Error: pq: syntax error at or near \"SELEC\"");
  const PrepareError* pe = base::As<PrepareError>(q.error());
  ASSERT_NE(pe, nullptr);
  EXPECT_EQ(pe->Tmp.Params.size(), 1u);
  EXPECT_TRUE(base::Is(q.error(), db.prepare_err));

  FakeDB ok;
  EXPECT_TRUE(MustPrepare(ok)->Close().is_nil());
  // Exactly one close is expected, although the query has also been destroyed by the time the
  // calls are compared.
  EXPECT_EQ(ok.log.calls, (std::vector<std::string>{"prepare SELECT x", "close on db"}));
}

// A field is read again by itself only when the SQLSTATE points to a failure in evaluating the
// statement, which another field of the batch may have caused. A cancelled statement, a lost
// connection or an error without a SQLSTATE gives no such reason, and the batch's error stands.
TEST(SQLBatchFieldTest, ReadsAloneOnlyAfterAFieldsOwnFailure) {
  struct Case {
    const char* name;
    base::Error batch_err;  // none: the batch answers
    bool in_tx;
    bool alone_runs;
  };
  std::vector<Case> cases = {
      {"batch answers", {}, false, false},
      {"negative limit", ServerError("2201W", "LIMIT must not be negative"), false, true},
      {"division by zero", ServerError("22012", "division by zero"), false, true},
      {"subquery with two rows", ServerError("21000", "more than one row returned by a subquery"), false, true},
      {"raised by a function", ServerError("P0001", "nope"), false, true},
      {"statement cancelled", ServerError("57014", "canceling statement due to statement timeout"), false, false},
      {"connection lost", ServerError("08006", "connection failure"), false, false},
      {"no SQLSTATE", base::New("conn closed"), false, false},
      {"inside a transaction", ServerError("22012", "division by zero"), true, false},
  };
  for (const Case& c : cases) {
    // A count rather than a flag, so that running the node twice fails the check too.
    int alone_runs = 0;
    // Wrapped with the query error prefix, so BatchField has to look through the wrapper to find
    // the SQLSTATE.
    graph::NodePtr batch = c.batch_err ? Fail(base::Errorf("SQL query error: %w", c.batch_err)) : Lit(base::Value("b"));
    auto alone = std::make_shared<graph::Func>([&alone_runs](const request::Context&) -> graph::RunResult {
      ++alone_runs;
      return base::Value("a");
    });
    auto db = std::make_shared<FakeDB>();
    db->answer.rows = {{"1"}};
    graph::RunResult r;
    if (c.in_tx) {
      // BatchField must run with the context that Transaction passes in, its only sign here that a
      // transaction is open. PostgreSQL refuses further statements in a transaction after an error
      // until it is rolled back, so reading the field alone could not succeed there.
      auto in_tx = std::make_shared<graph::Func>([&](const request::Context& ctx) { return BatchField(batch, alone).Run(ctx); });
      r = Transaction(in_tx).Run(WithEnv(false, db));
    } else {
      r = BatchField(batch, alone).Run({});
    }
    EXPECT_EQ(alone_runs, c.alone_runs ? 1 : 0) << c.name;
    if (c.alone_runs) {
      EXPECT_EQ(r->string_value(), "a") << c.name;
    } else if (c.batch_err) {
      // The batch's own error comes back, in the transaction case through Transaction as well.
      EXPECT_TRUE(base::Is(r.error(), c.batch_err)) << c.name;
    } else {
      EXPECT_EQ(r->string_value(), "b") << c.name;
    }
  }
}

// The steps share one database and one transaction, and an error once set stays set. The
// successful commit therefore has to come first, and begin_err last, because no later transaction
// on this database could start.
TEST(SQLTransactionTest, CommitsOrRollsBack) {
  auto db = std::make_shared<FakeDB>();
  db->answer.rows = {{"1"}};
  auto q = MustPrepare(*db);

  // Statements inside run on the transaction.
  graph::RunResult ok = Transaction(q).Run(WithEnv(false, db));
  EXPECT_EQ(ok->float_value(), 1);
  EXPECT_EQ(db->log.calls, (std::vector<std::string>{"prepare SELECT x", "begin", "query in tx", "commit"}));

  // A failing node: rolled back, its value and error returned together.
  db->log.calls.clear();
  base::Error boom = base::New("boom");
  auto both = std::make_shared<graph::Func>([boom](const request::Context&) {
    return graph::RunResult(base::Value("partial"), boom);
  });
  // A failed rollback is only logged; the caller still gets boom, the error that led to it.
  db->tx->rollback_err = base::New("conn lost");
  testutil::LogCapture logs;
  graph::RunResult failed = Transaction(both).Run(WithEnv(false, db));
  EXPECT_EQ(failed.error(), boom);
  EXPECT_EQ(failed->string_value(), "partial");
  EXPECT_EQ(db->log.calls, (std::vector<std::string>{"begin", "rollback"}));
  EXPECT_EQ(logs.messages(google::GLOG_ERROR), (std::vector<std::string>{"failed to rollback transaction: conn lost"}));

  db->tx->commit_err = base::New("serialization failure");
  graph::RunResult commit = Transaction(q).Run(WithEnv(false, db));
  EXPECT_EQ(commit.error().Message(), "cannot commit transaction: serialization failure");
  // The query did produce 1, but nothing was committed, so the value is dropped and only the error
  // is returned.
  EXPECT_TRUE(commit->is_null());

  db->begin_err = base::New("too many connections");
  EXPECT_EQ(Transaction(q).Run(WithEnv(false, db)).error().Message(), "cannot create transaction: too many connections");
  EXPECT_EQ(Transaction(q).Run(WithEnv(false)).error().Message(),
            "cannot create transaction: the service has no database");
}

// Explain sends its text straight to the database without preparing it, as the single log entry
// shows, and decodes the JSON cell into a list of results.
TEST(SQLExplainTest, Results) {
  FakeDB db;
  db.answer.rows = {{R"([{"Plan":{"Node Type":"Seq Scan","Parallel Aware":false,"Async Capable":false,
    "Relation Name":"t","Alias":"t","Startup Cost":0.00,"Total Cost":35.50,"Plan Rows":2550,"Plan Width":4}}])"}};
  base::Result<std::vector<ExplainResult>> r = Explain({}, db, " SELECT * FROM t", {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->size(), 1u);
  const Plan& p = *r->at(0).Plan;
  EXPECT_EQ(p.NodeType, "Seq Scan");
  EXPECT_EQ(p.RelationName, "t");
  EXPECT_EQ(p.TotalCost, 35.5);
  EXPECT_EQ(p.PlanRows, 2550);
  EXPECT_EQ(p.PlanWidth, 4);
  // The statement was passed with a leading space, yet a single space separates it from the
  // EXPLAIN prefix.
  EXPECT_EQ(db.log.calls, (std::vector<std::string>{"query EXPLAIN (FORMAT JSON) SELECT * FROM t"}));

  struct Case {
    Answer answer;
    // The error's text, or empty when Explain succeeds with an empty list.
    std::string want;
  };
  // An undefined parameter (42P02) counts as success with no results, as a statement with
  // placeholders cannot be explained without values for them. Another database error is reported
  // with the statement, an empty JSON array is an error of its own, and a value of the wrong type
  // is reported with its field name and the raw bytes.
  std::vector<Case> cases = {
      {{.err = ServerError("42P02", "there is no parameter $1")}, ""},
      {{.err = ServerError("42601", "syntax error")}, "cannot explain SQL statement \"q\": pq: syntax error"},
      {{.rows = {{"[]"}}}, "no explain result found"},
      {{.rows = {{R"([{"Plan":{"Plan Rows":"many"}}])"}}},
       "cannot collect json as explain result: cannot unmarshal json row into *[]graphsql.ExplainResult: "
       "\"Plan Rows\": should be int64 got string many\nRaw bytes: [{\"Plan\":{\"Plan Rows\":\"many\"}}]"},
  };
  for (const Case& c : cases) {
    FakeDB db;
    db.answer = c.answer;
    base::Result<std::vector<ExplainResult>> got = Explain({}, db, "q", {});
    // A list with entries becomes "results", which no case expects, so an unwanted success fails
    // the comparison.
    EXPECT_EQ(got.ok() ? (got->empty() ? "" : "results") : got.error().Message(), c.want);
  }
}

}  // namespace
}  // namespace tessaro::graphsql
