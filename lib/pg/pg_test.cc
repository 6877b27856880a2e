#include "lib/pg/pg.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>

#include "tests/testutil/pg_scratch.h"

namespace pg {
namespace {

TEST(PoolPgTest, ExecPrepareAndErrors) {
  auto db = testutil::ScratchDB::Create();
  if (!db) return;
  auto pool = db->pool();
  ASSERT_TRUE(pool->Ping().is_nil());
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (id int PRIMARY KEY, name text, tags text[])").ok());

  // Hostile texts survive as parameters, alone and inside arrays.
  std::vector<std::optional<std::string>> tags = {"a'b", "c\"d", "e\\f", "NULL", std::nullopt, "{,}", " x ", "é😀"};
  auto ins = pool->Exec("INSERT INTO t VALUES ($1, $2, $3::text[])", {Int(1), Text("it's \\ \"x\""), ArrayLiteral(tags)});
  ASSERT_TRUE(ins.ok()) << ins.error().Message();
  EXPECT_EQ(ins->rows_affected(), 1);
  auto sel = pool->Exec("SELECT name, tags, array_length(tags, 1) FROM t WHERE id = $1", {Int(1)});
  ASSERT_TRUE(sel.ok());
  EXPECT_EQ(sel->Get(0, 0), "it's \\ \"x\"");
  EXPECT_EQ(*ParseArrayLiteral(sel->Get(0, 1)), tags);
  EXPECT_EQ(*sel->Int64(0, 2), 8);

  // Unique violation: SQLSTATE, constraint and the server's text.
  auto dup = pool->Exec("INSERT INTO t (id) VALUES (1)");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(SQLState(dup.error()), "23505");
  EXPECT_EQ(base::As<Error>(dup.error())->constraint, "t_pkey");
  EXPECT_EQ(dup.error().Message(), "pq: duplicate key value violates unique constraint \"t_pkey\"");

  // One statement per call: a second statement is refused, not run.
  auto two = pool->Exec("SELECT 1; DROP TABLE t", {Int(1)});
  EXPECT_FALSE(two.ok());
  EXPECT_TRUE(pool->Exec("SELECT count(*) FROM t").ok());

  // A missing bind parameter is reported by SQLSTATE 42P02.
  auto missing = pool->Exec("SELECT $1::int + $2::int", {Int(1)});
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), "pq: bind message supplies 1 parameters, but prepared statement \"\" requires 2");
  auto explain = pool->Exec("EXPLAIN SELECT * FROM t WHERE id = $1");
  ASSERT_FALSE(explain.ok());
  EXPECT_EQ(SQLState(explain.error()), "42P02");
  EXPECT_EQ(explain.error().Message(), "pq: there is no parameter $1");

  // Statements are prepared per connection and survive concurrent use.
  auto stmt = pool->Prepare("SELECT $1::int * 2");
  ASSERT_TRUE(stmt.ok());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      for (int j = 0; j < 20; ++j) {
        auto r = (*stmt)->Exec({Int(i)});
        if (r.ok() && r->Get(0, 0) == std::to_string(2 * i)) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 160);
  EXPECT_GE(pool->Stats().open, 1);
  EXPECT_FALSE(pool->Prepare("SELEC 1").ok());

  // Closed statements are refused and dropped from the server on reuse.
  (*stmt)->Close();
  EXPECT_EQ((*stmt)->Exec({Int(1)}).error(), ErrStmtClosed());
  auto left = pool->Exec("SELECT count(*) FROM pg_prepared_statements WHERE name = $1", {Text((*stmt)->name())});
  EXPECT_EQ(left->Get(0, 0), "0");
}

TEST(PoolPgTest, TransactionsAndLimits) {
  auto db = testutil::ScratchDB::Create();
  if (!db) return;
  auto pool = db->pool();
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (id int PRIMARY KEY)").ok());
  auto stmt = *pool->Prepare("INSERT INTO t VALUES ($1)");

  {
    auto tx = *pool->Begin();
    ASSERT_TRUE(tx->ExecStmt(*stmt, {Int(1)}).ok());
    EXPECT_EQ(SQLState(tx->ExecStmt(*stmt, {Int(1)}).error()), "23505");
    // The transaction is aborted after the failure; it is rolled back.
    EXPECT_FALSE(tx->Exec("SELECT 1").ok());
    EXPECT_TRUE(tx->Rollback().is_nil());
    EXPECT_EQ(tx->Commit(), ErrTxDone());
  }
  EXPECT_EQ(pool->Exec("SELECT count(*) FROM t")->Get(0, 0), "0");
  {
    auto tx = *pool->Begin();
    ASSERT_TRUE(tx->ExecStmt(*stmt, {Int(2)}).ok());
    ASSERT_TRUE(tx->Commit().is_nil());
  }
  {
    auto tx = *pool->Begin();
    ASSERT_TRUE(tx->ExecStmt(*stmt, {Int(3)}).ok());
    // dropped unfinished: rolled back
  }
  EXPECT_EQ(pool->Exec("SELECT string_agg(id::text, ',') FROM t")->Get(0, 0), "2");

  auto ro = *pool->Begin({.read_only = true});
  EXPECT_EQ(SQLState(ro->Exec("INSERT INTO t VALUES (9)").error()), "25006");
  (void)ro->Rollback();

  // With one connection allowed, a waiting caller gets it when it is returned.
  pool->SetMaxOpenConns(1);
  auto held = *pool->Dedicated();
  std::thread waiter([&] { EXPECT_TRUE(pool->Exec("SELECT 1").ok()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(pool->Stats().in_use, 1);
  held.reset();
  waiter.join();
  EXPECT_EQ(pool->Stats().wait_count, 1);

  ASSERT_TRUE(pool->Close().is_nil());
  EXPECT_EQ(pool->Exec("SELECT 1").error(), ErrClosed());
}

// Connections returned to the pool stay open up to the idle limit, so a
// steady concurrent load reuses its connections (and their prepared
// statements) instead of closing and reopening them.
TEST(PoolPgTest, IdleConnectionsAreKeptUpToTheLimit) {
  auto db = testutil::ScratchDB::Create();
  if (!db) return;
  auto opened = Pool::Open(db->conninfo());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  std::shared_ptr<Pool> pool = *opened;
  EXPECT_EQ(pool->Stats().max_idle, kDefaultMaxIdle);
  auto backend = [](auto& conn) { return std::string(conn->Exec("SELECT pg_backend_pid()")->Get(0, 0)); };

  // Eight connections in use at once are all kept when returned.
  std::set<std::string> pids;
  {
    std::vector<std::unique_ptr<DedicatedConn>> held;
    for (int i = 0; i < 8; ++i) {
      held.push_back(*pool->Dedicated());
      pids.insert(backend(held.back()));
    }
  }
  PoolStats s = pool->Stats();
  EXPECT_EQ(s.open, 8);
  EXPECT_EQ(s.idle, 8);
  EXPECT_EQ(s.max_idle_closed, 0);

  // A load of eight threads runs on those same connections.
  auto stmt = *pool->Prepare("SELECT pg_backend_pid()::text");
  std::mutex mu;
  std::set<std::string> used;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        auto r = stmt->Exec({});
        ASSERT_TRUE(r.ok()) << r.error().Message();
        std::lock_guard<std::mutex> lock(mu);
        used.insert(std::string(r->Get(0, 0)));
      }
    });
  }
  for (auto& t : threads) t.join();
  for (const std::string& pid : used) EXPECT_TRUE(pids.contains(pid)) << "new connection " << pid;
  EXPECT_EQ(pool->Stats().open, 8);
  EXPECT_EQ(pool->Stats().max_idle_closed, 0);

  // Lowering the limit closes the idle connections beyond it, and returns
  // beyond it close the connection.
  pool->SetMaxIdleConns(2);
  s = pool->Stats();
  EXPECT_EQ(s.max_idle, 2);
  EXPECT_EQ(s.open, 2);
  EXPECT_EQ(s.idle, 2);
  EXPECT_EQ(s.max_idle_closed, 6);
  {
    std::vector<std::unique_ptr<DedicatedConn>> held;
    for (int i = 0; i < 4; ++i) held.push_back(*pool->Dedicated());
  }
  s = pool->Stats();
  EXPECT_EQ(s.open, 2);
  EXPECT_EQ(s.max_idle_closed, 8);

  // The idle limit never exceeds max_open; zero keeps none.
  pool->SetMaxIdleConns(10);
  pool->SetMaxOpenConns(3);
  EXPECT_EQ(pool->Stats().max_idle, 3);
  pool->SetMaxIdleConns(0);
  EXPECT_EQ(pool->Stats().open, 0);
  EXPECT_TRUE(pool->Exec("SELECT 1").ok());
  s = pool->Stats();
  EXPECT_EQ(s.open, 0);
  EXPECT_EQ(s.idle, 0);
  ASSERT_TRUE(pool->Close().is_nil());
}

// libpq would cut a text at a NUL character ("nul\0in" arriving as "nul"):
// statements and parameters holding one are refused before they are sent.
TEST(PoolPgTest, NULIsRefusedNotCut) {
  auto db = testutil::ScratchDB::Create();
  if (!db) return;
  auto pool = db->pool();
  const std::string nul("nul\0in", 6);
  auto stmt = pool->Prepare("SELECT $1::text");
  ASSERT_TRUE(stmt.ok()) << stmt.error().Message();
  auto tx = pool->Begin({});
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  std::vector<std::pair<std::string, base::Result<Rows>>> runs;
  runs.emplace_back("text", pool->Exec("SELECT $1::text", {Text(nul)}));
  runs.emplace_back("second param", pool->Exec("SELECT $1::int, $2::text", {Int(1), Param(nul)}));
  runs.emplace_back("array", pool->Exec("SELECT $1::text[]", {ArrayLiteral({nul})}));
  runs.emplace_back("prepared", (*stmt)->Exec({Text(nul)}));
  runs.emplace_back("statement", pool->Exec("SELECT 1 " + std::string("\0; DROP TABLE x", 15)));
  runs.emplace_back("in a transaction", (*tx)->Exec("SELECT $1::text", {Text(nul)}));
  for (const auto& [what, run] : runs) {
    ASSERT_FALSE(run.ok()) << what << " gave " << run->Get(0, 0);
    EXPECT_NE(run.error().Message().find("must not contain NUL (\\x00) characters"), std::string::npos)
        << what << ": " << run.error().Message();
  }
  EXPECT_NE(runs[1].second.error().Message().find("parameter $2"), std::string::npos);
  EXPECT_TRUE((*tx)->Rollback().is_nil());
  auto ok = pool->Exec("SELECT $1::text", {Text("no nul")});
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Get(0, 0), "no nul");
}

TEST(PoolPgTest, ConnectionFailures) {
  auto db = testutil::ScratchDB::Create();
  if (!db) return;
  auto pool = Pool::Open(db->conninfo() + "_nope");
  ASSERT_TRUE(pool.ok());
  base::Error err = (*pool)->Ping();
  ASSERT_TRUE(err);
  EXPECT_NE(err.Message().find("pq: database \""), std::string::npos) << err.Message();
  EXPECT_NE(err.Message().find("\" does not exist"), std::string::npos) << err.Message();
  EXPECT_FALSE(Pool::Open("host=x bogus_key=1").ok());
}

}  // namespace
}  // namespace pg
