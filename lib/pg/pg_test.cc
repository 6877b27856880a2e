#include "lib/pg/pg.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>
#include <thread>

#include "tests/testutil/pg_cluster.h"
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

// A transaction's BEGIN travels with its first statement: the options of
// the BEGIN hold for it, a failure of it leaves the transaction to roll back
// and the connection clean for the next caller, and a statement prepared on
// the way is known to the connection afterwards.
TEST(PoolPgTest, TransactionsBeginWithTheirFirstStatement) {
  auto db = testutil::ScratchDB::Create();
  if (!db) return;
  auto pool = db->pool();
  pool->SetMaxOpenConns(1);  // every step below on one connection
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (id int PRIMARY KEY)").ok());
  ASSERT_TRUE(pool->Exec("INSERT INTO t VALUES (1)").ok());
  auto insert = *pool->Prepare("INSERT INTO t VALUES ($1)");
  const std::string pid(pool->Exec("SELECT pg_backend_pid()")->Get(0, 0));

  struct Case {
    std::string name;
    TxOptions options;
    std::string first;  // the first statement, run as text
    Params params;
    bool fails;
    std::string want;  // its answer, or the failure's SQLSTATE
  } cases[] = {
      {"isolation", {.isolation = TxOptions::Isolation::kSerializable}, "SHOW transaction_isolation", {}, false,
       "serializable"},
      {"read only", {.read_only = true}, "SELECT current_setting('transaction_read_only') || $1", {Text("!")}, false,
       "on!"},
      {"read-only write", {.read_only = true}, "INSERT INTO t VALUES (2)", {}, true, "25006"},
      {"duplicate key", {}, "INSERT INTO t VALUES ($1)", {Int(1)}, true, "23505"},
      {"division by zero", {}, "SELECT 1 / $1::int", {Int(0)}, true, "22012"},
      {"unknown table", {}, "SELECT * FROM missing", {}, true, "42P01"},
  };
  for (const Case& c : cases) {
    auto tx = pool->Begin(c.options);
    ASSERT_TRUE(tx.ok()) << c.name << ": " << tx.error().Message();
    auto r = (*tx)->Exec(c.first, c.params);
    if (c.fails) {
      ASSERT_FALSE(r.ok()) << c.name;
      EXPECT_EQ(SQLState(r.error()), c.want) << c.name << ": " << r.error().Message();
      // The transaction is aborted: later statements fail until it ends.
      EXPECT_EQ(SQLState((*tx)->ExecStmt(*insert, {Int(3)}).error()), "25P02") << c.name;
      EXPECT_TRUE((*tx)->Rollback().is_nil()) << c.name;
    } else {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->Get(0, 0), c.want) << c.name;
      EXPECT_TRUE((*tx)->Commit().is_nil()) << c.name;
    }
    // The connection is out of the transaction and serves the next caller.
    auto next = pool->Exec("SELECT pg_backend_pid()::text");
    ASSERT_TRUE(next.ok()) << c.name << ": " << next.error().Message();
    EXPECT_EQ(next->Get(0, 0), pid) << c.name;
    EXPECT_EQ(SQLState(pool->Exec("SAVEPOINT s").error()), "25P01") << c.name << ": left inside a transaction";
  }
  EXPECT_EQ(pool->Exec("SELECT string_agg(id::text, ',') FROM t")->Get(0, 0), "1");

  // A transaction that runs nothing never reaches the server; a commit of
  // it succeeds.
  EXPECT_TRUE((*pool->Begin())->Commit().is_nil());
  EXPECT_TRUE((*pool->Begin())->Rollback().is_nil());

  // A statement first run inside a transaction on a connection that lacks it
  // is prepared on the way, kept for later runs, and dropped once closed.
  pool->SetMaxIdleConns(0);
  pool->SetMaxIdleConns(1);
  {
    auto tx = *pool->Begin();
    auto r = tx->ExecStmt(*insert, {Int(4)});
    ASSERT_TRUE(r.ok()) << r.error().Message();
    ASSERT_TRUE(tx->ExecStmt(*insert, {Int(5)}).ok());
    EXPECT_EQ(SQLState(tx->ExecStmt(*insert, {Int(4)}).error()), "23505");
    EXPECT_TRUE(tx->Rollback().is_nil());
  }
  {
    auto tx = *pool->Begin();
    ASSERT_TRUE(tx->ExecStmt(*insert, {Int(6)}).ok());
    ASSERT_TRUE(tx->Commit().is_nil());
  }
  EXPECT_EQ(pool->Exec("SELECT string_agg(id::text, ',' ORDER BY id) FROM t")->Get(0, 0), "1,6");
  auto held = pool->Exec("SELECT count(*) FROM pg_prepared_statements WHERE name = $1", {Text(insert->name())});
  EXPECT_EQ(held->Get(0, 0), "1");
  insert->Close();
  auto left = pool->Exec("SELECT count(*) FROM pg_prepared_statements WHERE name = $1", {Text(insert->name())});
  EXPECT_EQ(left->Get(0, 0), "0");
  EXPECT_EQ(pool->Stats().open, 1);

  // A preparation that fails on the way fails the run alone: the connection
  // serves the next statement.
  ASSERT_TRUE(pool->Exec("CREATE TABLE gone (id int)").ok());
  auto count = *pool->Prepare("SELECT count(*) FROM gone WHERE id = $1");
  ASSERT_TRUE(pool->Exec("DROP TABLE gone").ok());
  pool->SetMaxIdleConns(0);
  pool->SetMaxIdleConns(1);
  auto failed = count->Exec({Int(1)});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(SQLState(failed.error()), "42P01") << failed.error().Message();
  EXPECT_EQ(pool->Stats().idle, 1) << "the connection was kept";
  auto after = pool->Exec("SELECT 7");
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(after->Get(0, 0), "7");
}

// The server ends the connection while a transaction's first statement
// runs: the caller gets the failure, nothing of the transaction stays, and
// the pool serves the next transaction on a fresh connection.
TEST(PoolPgTest, AConnectionLostInATransactionsFirstStatement) {
  auto db = testutil::ScratchDB::Create();
  if (!db) return;
  auto pool = db->pool();
  ASSERT_TRUE(pool->Exec("CREATE TABLE t (id int)").ok());
  auto admin = Pool::Open(db->conninfo());
  ASSERT_TRUE(admin.ok());
  const std::string pid(pool->Exec("SELECT pg_backend_pid()")->Get(0, 0));
  auto tx = pool->Begin();
  ASSERT_TRUE(tx.ok());
  std::thread kill([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)(*admin)->Exec("SELECT pg_terminate_backend($1)", {Text(pid)});
  });
  auto r = (*tx)->Exec("INSERT INTO t SELECT 1 FROM pg_sleep(10)", {}, Interrupt{.timeout = absl::Seconds(20)});
  kill.join();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("terminating connection"), std::string::npos) << r.error().Message();
  EXPECT_TRUE((*tx)->Commit()) << "a commit after the loss fails";
  EXPECT_EQ(pool->Stats().open, 0) << "the lost connection was discarded";

  auto again = *pool->Begin();
  ASSERT_TRUE(again->Exec("INSERT INTO t VALUES (2)").ok());
  ASSERT_TRUE(again->Commit().is_nil());
  EXPECT_EQ(pool->Exec("SELECT string_agg(id::text, ',') FROM t")->Get(0, 0), "2");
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

// A thread gets back the connection it returned last, not merely the one
// returned last, so concurrent callers keep their own server processes.
TEST(PoolPgTest, AThreadGetsBackItsOwnConnection) {
  auto db = testutil::ScratchDB::Create();
  if (!db) return;
  std::shared_ptr<Pool> pool = *Pool::Open(db->conninfo());
  auto pid = [&] { return std::string(pool->Exec("SELECT pg_backend_pid()::text")->Get(0, 0)); };
  auto mine = *pool->Dedicated();
  auto other = *pool->Dedicated();
  const std::string my_pid(mine->Exec("SELECT pg_backend_pid()::text")->Get(0, 0));
  const std::string other_pid(other->Exec("SELECT pg_backend_pid()::text")->Get(0, 0));
  ASSERT_NE(my_pid, other_pid);
  mine.reset();
  // Another thread returns its connection after this one's: the last idle.
  std::string seen_there;
  std::thread([&] {
    other.reset();
    seen_there = pid();
  }).join();
  EXPECT_EQ(seen_there, other_pid);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pid(), my_pid);
  // A thread whose connection is gone takes the one returned last.
  std::thread([&] { EXPECT_EQ(pid(), my_pid); }).join();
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
  EXPECT_TRUE(Unavailable(err));
  EXPECT_FALSE(InDoubt(err)) << "nothing was sent";
  EXPECT_FALSE(Pool::Open("host=x bogus_key=1").ok());
  // A statement the server refuses is neither.
  base::Error refused = db->pool()->Exec("SELECT FROM no_such_table").error();
  EXPECT_EQ(SQLState(refused), "42P01");
  EXPECT_FALSE(Unavailable(refused));
  EXPECT_FALSE(InDoubt(refused));
}

// A refused connection is read by the layout of libpq's report, whatever
// language the server (lc_messages) and libpq speak: the last host's code
// and primary message, without the lines after it.
TEST(ConnectionFailureTest, ReadByLayoutInAnyLanguage) {
  const struct {
    std::string report;
    std::string sqlstate;
    std::string message;
    bool slots;
  } cases[] = {
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  53300: sorry, too many clients already\n"
       "LOCATION:  InitProcess, proc.c:357\n",
       "53300", "sorry, too many clients already", true},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  53300: zu viele Verbindungen von Rolle "
       "»app«\nLOCATION:  InitializeSessionUserId, miscinit.c:842\n",
       "53300", "zu viele Verbindungen von Rolle »app«", true},
      {"подключиться к серверу \"127.0.0.1\", порту 5432 не удалось: ВАЖНО:  53300: оставшиеся слоты подключений "
       "зарезервированы для подключений суперпользователя\nПОЛОЖЕНИЕ:  InitPostgres, postinit.c:869\n",
       "53300", "оставшиеся слоты подключений зарезервированы для подключений суперпользователя", true},
      {"サーバー \"127.0.0.1\"、ポート 5432 への接続に失敗しました: 致命的エラー:  53200: メモリ不足です\n", "53200",
       "メモリ不足です", true},
      {"la connexion au serveur sur « 127.0.0.1 », port 5432 a échoué : FATAL:  3D000: la base de données « app » "
       "n'existe pas\n",
       "3D000", "la base de données « app » n'existe pas", false},
      // Two hosts: the last one's answer.
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on that "
       "host and accepting TCP/IP connections?\nconnection to server at \"127.0.0.1\", port 5432 failed: FATAL:  "
       "57P03: the database system is starting up\n",
       "57P03", "the database system is starting up", false},
      // libpq's own failures carry no code: its text, as one line.
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused\n\tIs the server running on that "
       "host and accepting TCP/IP connections?\n",
       "",
       "connection to server at \"127.0.0.1\", port 1 failed: Connection refused Is the server running on that host "
       "and accepting TCP/IP connections?",
       false},
      {"", "", "unknown error", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.report);
    base::Error err = ConnectionFailure(c.report, "app");
    const auto* e = base::As<Error>(err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->sqlstate, c.sqlstate);
    EXPECT_EQ(err.Message(), "pq: " + c.message);
    EXPECT_TRUE(e->connection_failed);
    EXPECT_EQ(e->database, "app");
    EXPECT_TRUE(Unavailable(err));
    EXPECT_EQ(RefusedForSlots(err), c.slots);
  }
  // A statement's class-53 error is no refusal of a connection.
  auto disk_full = std::make_shared<Error>();
  disk_full->sqlstate = "53100";
  EXPECT_FALSE(RefusedForSlots(base::Error(disk_full)));
}

// The ceiling leaves others a quarter of what is free, at least two slots,
// under the tightest limit; never below one.
TEST(ServerSlotsTest, CeilingLeavesOthersAMargin) {
  const struct {
    ServerSlots slots;
    int free, ceiling;
  } cases[] = {
      {{.max_connections = 200, .reserved = 3, .others = 1}, 196, 147},
      {{.max_connections = 40, .reserved = 3}, 37, 28},
      {{.max_connections = 100, .reserved = 3, .others = 2, .role_limit = 3}, 3, 1},
      {{.max_connections = 100, .reserved = 3, .role_limit = 10, .role_others = 2}, 8, 6},
      {{.max_connections = 100, .reserved = 3, .database_limit = 12, .database_others = 4}, 8, 6},
      {{.max_connections = 100, .reserved = 3, .others = 90, .role_limit = 50}, 7, 5},
      {{.max_connections = 10, .reserved = 3, .others = 9}, 0, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.slots.Free(), c.free) << c.slots.max_connections << "/" << c.slots.role_limit;
    EXPECT_EQ(c.slots.Ceiling(), c.ceiling) << c.slots.max_connections << "/" << c.slots.role_limit;
  }
}

// A role with a small connection limit refuses the pool's extra attempts
// (SQLSTATE 53300, the same refusal as a full server's): a burst several
// times larger waits for the pool's connections to come back and fails
// nothing; a caller whose deadline passes meanwhile is told the refusal; a
// pool that holds no connection is told it at once.
TEST(PoolPgTest, ARefusalForSlotsIsWaitedOut) {
  constexpr int kLimit = 3;
  auto role = testutil::ScratchRole::Create(kLimit);
  if (!role) GTEST_SKIP() << "no PostgreSQL server configured";
  auto db = testutil::ScratchDB::Create();
  ASSERT_NE(db, nullptr);
  const std::string conninfo = role->As(db->conninfo());
  auto opened = Pool::Open(conninfo);
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<Pool> pool = *opened;

  auto slots = ReadServerSlots(*pool);
  ASSERT_TRUE(slots.ok()) << slots.error().Message();
  EXPECT_EQ(slots->role_limit, kLimit);
  EXPECT_EQ(slots->role_others, 0) << "the reading session is not counted";
  EXPECT_GT(slots->max_connections, kLimit);
  EXPECT_EQ(slots->Ceiling(), 1);
  auto admin_slots = ReadServerSlots(*db->pool());
  ASSERT_TRUE(admin_slots.ok());
  EXPECT_EQ(admin_slots->role_limit, -1) << "a superuser is not bound by a role's limit";

  // The burst, with and without deadlines.
  for (const bool deadline : {true, false}) {
    SCOPED_TRACE(deadline ? "with a deadline" : "without one");
    std::vector<std::string> failures;
    std::mutex mu;
    std::vector<std::thread> callers;
    for (int i = 0; i < 4 * kLimit; ++i) {
      callers.emplace_back([&] {
        Interrupt in;
        if (deadline) in.deadline = absl::Now() + absl::Seconds(60);
        auto r = pool->Exec("SELECT pg_sleep(0.2)", {}, in);
        std::lock_guard<std::mutex> lock(mu);
        if (!r.ok()) failures.push_back(r.error().Message());
      });
    }
    for (std::thread& t : callers) t.join();
    EXPECT_THAT(failures, ::testing::IsEmpty());
    EXPECT_EQ(pool->Stats().health, PoolHealth::kUp);
  }
  EXPECT_GT(pool->Stats().refused_for_slots, 0) << "the burst never met the limit";

  // Every slot held: a caller's deadline passes while it waits, and it is
  // told why; a returned connection goes to the caller that waits on.
  std::vector<std::unique_ptr<Tx>> held;  // transactions that ran nothing yet
  while (static_cast<int>(held.size()) < kLimit) {
    auto tx = pool->Begin({}, Interrupt{.deadline = absl::Now() + absl::Seconds(20)});
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    held.push_back(std::move(tx).value());
  }
  base::Error late = pool->Ping(Interrupt{.deadline = absl::Now() + absl::Milliseconds(500)});
  ASSERT_NE(base::As<NoSlotError>(late), nullptr) << late.Message();
  EXPECT_EQ(base::CodeOf(late), 4);
  EXPECT_TRUE(base::Is(late, ErrDeadlineExceeded()));
  EXPECT_TRUE(RefusedForSlots(late));
  EXPECT_THAT(late.Message(), ::testing::StartsWith("context deadline exceeded: no connection came free and the "
                                                    "server has no slot for another: pq: "));
  std::thread patient([&] {
    EXPECT_TRUE(pool->Ping(Interrupt{.deadline = absl::Now() + absl::Seconds(60)}).is_nil());
  });
  // Another pool of the role holds nothing that could come back: it is told
  // the refusal of its attempt at once.
  auto other = Pool::Open(conninfo);
  ASSERT_TRUE(other.ok());
  const absl::Time asked = absl::Now();
  base::Error refused = (*other)->Ping(Interrupt{.deadline = absl::Now() + absl::Seconds(30)});
  EXPECT_LT(absl::Now() - asked, absl::Seconds(10));
  EXPECT_EQ(SQLState(refused), "53300") << refused.Message();
  EXPECT_TRUE(RefusedForSlots(refused));
  EXPECT_TRUE(Unavailable(refused));
  // Another role connects meanwhile.
  EXPECT_TRUE(db->pool()->Ping().is_nil());
  held.pop_back();
  patient.join();
}

// A cluster of the test's own with a few slots (3 of them reserved), and
// roles that are not superusers: "dev", owner of the database "app", and
// "other" and "third".
class SmallServer {
 public:
  static std::unique_ptr<SmallServer> Start(int max_connections) {
    auto cluster = testutil::Cluster::Start({.settings = "-c max_connections=" + std::to_string(max_connections)});
    if (!cluster) return nullptr;
    auto admin = Pool::Open(cluster->conninfo());
    if (!admin.ok()) return nullptr;
    for (const char* sql : {"CREATE ROLE dev LOGIN", "CREATE ROLE other LOGIN", "CREATE ROLE third LOGIN",
                            "CREATE DATABASE app OWNER dev"}) {
      if (auto r = (*admin)->Exec(sql); !r.ok()) {
        ADD_FAILURE() << sql << ": " << r.error().Message();
        return nullptr;
      }
    }
    (void)(*admin)->Close();
    std::unique_ptr<SmallServer> out(new SmallServer());
    out->cluster = std::move(cluster);
    return out;
  }
  std::string As(const std::string& role, const std::string& db = "app") const {
    return cluster->conninfo() + " user=" + role + " dbname=" + db;
  }
  // `n` sessions of `role`, held until dropped.
  std::vector<std::unique_ptr<Conn>> Hold(const std::string& role, int n) const {
    std::vector<std::unique_ptr<Conn>> out;
    for (int i = 0; i < n; ++i) {
      auto c = Conn::Open(As(role, "postgres"));
      EXPECT_TRUE(c.ok()) << c.error().Message();
      if (c.ok()) out.push_back(std::move(c).value());
    }
    return out;
  }

  std::unique_ptr<testutil::Cluster> cluster;

 private:
  SmallServer() = default;
};

// Whether `done` holds within `within` (a ceiling, polled).
bool Within(absl::Duration within, const std::function<bool()>& done) {
  for (const absl::Time end = absl::Now() + within; absl::Now() < end;) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// What a pool following the server's slots was told, in order.
struct Told {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(int, const std::string&)> Listener() {
    return [this](int ceiling, const std::string& why) {
      std::lock_guard<std::mutex> lock(mu);
      lines.push_back(std::to_string(ceiling) + ": " + why);
    };
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mu);
    return lines.empty() ? "" : lines.back();
  }
};

// `n` callers at once, each running `sql` with a generous deadline; the
// failures' messages.
std::vector<std::string> Burst(Pool& pool, int n, const std::string& sql) {
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([&] {
      auto r = pool.Exec(sql, {}, Interrupt{.deadline = absl::Now() + absl::Seconds(60)});
      std::lock_guard<std::mutex> lock(mu);
      if (!r.ok()) failures.push_back(r.error().Message());
    });
  }
  for (std::thread& t : callers) t.join();
  return failures;
}

// A role that is not a superuser sees no backend_type of other roles'
// sessions (nor of the server's own processes): they count all the same.
// Ten sessions of another role held on a server of 20 slots: the pool of
// the database's owner stays below what they leave, and while a burst waits
// at its ceiling a third role still connects.
TEST(ServerSlotsPgTest, OtherRolesSessionsCountWhateverTheRoleSees) {
  auto server = SmallServer::Start(20);
  if (!server) GTEST_SKIP() << "no cluster of the test's own";
  auto others = server->Hold("other", 10);
  ASSERT_EQ(others.size(), 10u);
  auto opened = Pool::Open(server->As("dev"));
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<Pool> pool = *opened;
  Told told;
  auto slots = pool->FollowServerSlots(told.Listener());
  ASSERT_TRUE(slots.ok()) << slots.error().Message();
  EXPECT_EQ(slots->max_connections, 20);
  EXPECT_EQ(slots->reserved, 3);
  // A background worker attached to a database counts while it runs.
  EXPECT_GE(slots->others, 10);
  EXPECT_LE(slots->others, 13);
  EXPECT_LE(slots->Ceiling(), 5);
  EXPECT_EQ(pool->Stats().max_open, slots->Ceiling());
  EXPECT_THAT(told.Last(), ::testing::HasSubstr("the server has 20 slots, 3 reserved, "));

  std::vector<std::string> failures;
  std::thread burst([&] { failures = Burst(*pool, 60, "SELECT pg_sleep(0.3)"); });
  EXPECT_TRUE(Within(absl::Seconds(30), [&] { return pool->Stats().in_use >= pool->Stats().max_open; }));
  auto third = Conn::Open(server->As("third", "postgres"));
  EXPECT_TRUE(third.ok()) << third.error().Message();
  burst.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
}

// The ceiling follows the server: read while another role held 14 of its
// 17 slots, it grows once they left and callers wait at it; the server
// restarted with fewer slots, the first connection made after reads them
// and no more are kept.
TEST(ServerSlotsPgTest, TheCeilingFollowsTheServer) {
  auto server = SmallServer::Start(20);
  if (!server) GTEST_SKIP() << "no cluster of the test's own";
  auto others = server->Hold("other", 14);
  auto opened = Pool::Open(server->As("dev"));
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<Pool> pool = *opened;
  Told told;
  ASSERT_TRUE(pool->FollowServerSlots(told.Listener()).ok());
  ASSERT_EQ(pool->Stats().max_open, 1);

  others.clear();
  // Callers wait at the ceiling: a connection beyond it reads the slots
  // again, within a moment (kSlotsRecheck).
  for (int i = 0; i < 30 && pool->Stats().max_open != 13; ++i) {
    EXPECT_THAT(Burst(*pool, 16, "SELECT pg_sleep(0.1)"), ::testing::IsEmpty());
  }
  EXPECT_EQ(pool->Stats().max_open, 13) << told.Last();
  EXPECT_THAT(told.Last(), ::testing::HasSubstr("13: the server has 20 slots, 3 reserved, 0 held by other sessions"));
  EXPECT_THAT(Burst(*pool, 8, "SELECT pg_sleep(0.2)"), ::testing::IsEmpty());
  EXPECT_GT(pool->Stats().open, 1);

  ASSERT_EQ(server->cluster->Restart("-c max_connections=8"), "");
  EXPECT_TRUE(pool->Ping(Interrupt{.deadline = absl::Now() + absl::Seconds(30)}).is_nil());
  EXPECT_EQ(pool->Stats().max_open, 3) << told.Last();
  EXPECT_THAT(told.Last(), ::testing::HasSubstr("3: the server has 8 slots"));
  EXPECT_THAT(Burst(*pool, 8, "SELECT pg_sleep(0.1)"), ::testing::IsEmpty());
  EXPECT_LE(pool->Stats().open, 3);
}

// Sessions of others fill the server after the ceiling was read: the
// pool's attempt below its ceiling is refused, which shows the room the
// server has for it (the connections it holds); the ceiling leaves others
// their margin of those, the connections past it close as they come back,
// and a third role connects again.
TEST(ServerSlotsPgTest, ARefusalBelowTheCeilingLowersIt) {
  auto server = SmallServer::Start(12);
  if (!server) GTEST_SKIP() << "no cluster of the test's own";
  auto opened = Pool::Open(server->As("dev"));
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<Pool> pool = *opened;
  Told told;
  ASSERT_TRUE(pool->FollowServerSlots(told.Listener()).ok());
  ASSERT_EQ(pool->Stats().max_open, 7);  // 9 free, 2 left to others
  {
    std::vector<std::unique_ptr<Tx>> five;  // five connections, idle once done
    for (int i = 0; i < 5; ++i) {
      auto tx = pool->Begin({}, Interrupt{.deadline = absl::Now() + absl::Seconds(30)});
      ASSERT_TRUE(tx.ok()) << tx.error().Message();
      ASSERT_TRUE((*tx)->Exec("SELECT 1").ok());
      five.push_back(std::move(tx).value());
    }
  }
  ASSERT_EQ(pool->Stats().open, 5);
  auto others = server->Hold("other", 4);  // the server is full: 5 + 4 of 9
  ASSERT_FALSE(Conn::Open(server->As("third", "postgres")).ok());

  EXPECT_THAT(Burst(*pool, 8, "SELECT pg_sleep(0.2)"), ::testing::IsEmpty());
  EXPECT_EQ(pool->Stats().max_open, 3);
  EXPECT_THAT(told.Last(), ::testing::HasSubstr("3: the server refused another connection while the pool held 5"));
  EXPECT_LE(pool->Stats().open, 3);
  auto third = Conn::Open(server->As("third", "postgres"));
  EXPECT_TRUE(third.ok()) << third.error().Message();
}

// `n` callers at once, each reading the table t with a deadline `within`
// away while `holder` keeps it locked; what those told at their deadline
// while they waited for a connection were told (one whose statement was
// stopped behind the lock is in doubt, and left out).
std::vector<base::Error> WaitedBehindALock(Pool& pool, Conn& holder, int n, absl::Duration within) {
  EXPECT_TRUE(holder.Exec("BEGIN").ok());
  EXPECT_TRUE(holder.Exec("LOCK TABLE t IN ACCESS EXCLUSIVE MODE").ok());
  std::vector<base::Error> waited;
  std::mutex mu;
  std::vector<std::thread> callers;
  for (int i = 0; i < n; ++i) {
    callers.emplace_back([&] {
      auto r = pool.Exec("SELECT count(*) FROM t", {}, Interrupt{.deadline = absl::Now() + within});
      EXPECT_FALSE(r.ok()) << "served behind the lock";
      std::lock_guard<std::mutex> lock(mu);
      if (!r.ok() && !InDoubt(r.error())) waited.push_back(r.error());
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_TRUE(holder.Exec("COMMIT").ok());
  return waited;
}

// Sessions of others take the server after the pool read its ceiling, and
// callers meet a table lock: the pool's attempt is refused, which lowers
// the ceiling. Every caller whose deadline passes while it waits for a
// connection is told the server's refusal, in that burst and in the next
// one at the lowered ceiling, where the connection that reads the slots
// again gets in and is closed at once. Once the others left, the ceiling
// rises, connections come to the callers again, and those who still wait at
// it are told their deadline alone. As a superuser and as a role that is
// not one.
TEST(ServerSlotsPgTest, CallersAtALoweredCeilingAreToldTheRefusal) {
  for (const std::string role : {"postgres", "dev"}) {
    SCOPED_TRACE(role);
    auto server = SmallServer::Start(12);
    if (!server) GTEST_SKIP() << "no cluster of the test's own";
    auto holder = Conn::Open(server->As("postgres"));
    ASSERT_TRUE(holder.ok()) << holder.error().Message();
    ASSERT_TRUE((*holder)->Exec("CREATE TABLE t (id int)").ok());
    ASSERT_TRUE((*holder)->Exec("GRANT SELECT ON t TO PUBLIC").ok());
    auto opened = Pool::Open(server->As(role));
    ASSERT_TRUE(opened.ok());
    std::shared_ptr<Pool> pool = *opened;
    ASSERT_TRUE(pool->FollowServerSlots().ok());
    {
      std::vector<std::unique_ptr<Tx>> two;  // two connections, idle once done
      for (int i = 0; i < 2; ++i) {
        auto tx = pool->Begin({}, Interrupt{.deadline = absl::Now() + absl::Seconds(30)});
        ASSERT_TRUE(tx.ok()) << tx.error().Message();
        ASSERT_TRUE((*tx)->Exec("SELECT 1").ok());
        two.push_back(std::move(tx).value());
      }
    }
    ASSERT_GT(pool->Stats().max_open, 2);
    // Another role takes what roles that are not superusers may (9 of 12),
    // superusers the rest.
    auto others = server->Hold("other", 6);
    if (role == "postgres") {
      for (auto& c : server->Hold("postgres", 3)) others.push_back(std::move(c));
    }
    ASSERT_FALSE(Conn::Open(server->As(role)).ok());

    for (const char* round : {"the burst that meets the refusal", "the next one at the lowered ceiling"}) {
      SCOPED_TRACE(round);
      std::vector<base::Error> waited = WaitedBehindALock(*pool, **holder, 12, absl::Seconds(3));
      EXPECT_FALSE(waited.empty());
      for (const base::Error& err : waited) {
        EXPECT_NE(base::As<NoSlotError>(err), nullptr) << err.Message();
        EXPECT_THAT(err.Message(), ::testing::StartsWith("context deadline exceeded: no connection came free and "
                                                         "the server has no slot for another: pq: "));
      }
      EXPECT_EQ(pool->Stats().max_open, 1);
    }

    // The others leave (their sessions are all in the database postgres).
    others.clear();
    ASSERT_TRUE(Within(absl::Seconds(30), [&] {
      auto r = (*holder)->Exec("SELECT count(*) FROM pg_stat_activity WHERE datname = 'postgres'");
      return r.ok() && r->Get(0, 0) == "0";
    }));
    // The slots are read again within a second (kSlotsRecheck) of the
    // callers' coming, seconds before their deadline.
    std::vector<base::Error> waited = WaitedBehindALock(*pool, **holder, 12, absl::Seconds(5));
    EXPECT_GT(pool->Stats().max_open, 1);
    EXPECT_FALSE(waited.empty());
    for (const base::Error& err : waited) {
      EXPECT_EQ(base::As<NoSlotError>(err), nullptr) << err.Message();
      EXPECT_TRUE(base::Is(err, ErrDeadlineExceeded())) << err.Message();
    }
  }
}

// What the server's report shows of when a statement was refused: while
// its own text was read (a position in it, no context), or while it ran (a
// trigger's query, a trigger's own error).
TEST(PoolPgTest, RefusedBeforeRunning) {
  auto db = testutil::ScratchDB::Create();
  if (!db) GTEST_SKIP() << "no PostgreSQL server configured";
  auto pool = db->pool();
  for (const char* sql :
       {"CREATE TABLE t (id int, gone int)", "CREATE TABLE w (id int)",
        "CREATE FUNCTION reads_nothing() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM nope FROM t; "
        "RETURN NEW; END $$",
        "CREATE TRIGGER r BEFORE INSERT ON t FOR EACH ROW EXECUTE FUNCTION reads_nothing()",
        "CREATE FUNCTION raises() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION 'x' USING ERRCODE = "
        "'42P01'; END $$",
        "CREATE TRIGGER r AFTER INSERT ON w FOR EACH ROW EXECUTE FUNCTION raises()"}) {
    ASSERT_TRUE(pool->Exec(sql).ok()) << sql;
  }
  auto prepared = pool->Prepare(R"(SELECT "gone" FROM "t" WHERE "id" = $1)");
  ASSERT_TRUE(prepared.ok());
  ASSERT_TRUE(pool->Exec("ALTER TABLE t DROP COLUMN gone").ok());
  const struct {
    std::string name;
    std::function<base::Error()> run;
    std::string sqlstate;
    bool before;
  } cases[] = {
      {"an unknown column", [&] { return pool->Exec(R"(SELECT "nope" FROM "t" WHERE "id" = $1)", {Int(1)}).error(); },
       "42703", true},
      {"an unknown table", [&] { return pool->Exec("SELECT FROM nope").error(); }, "42P01", true},
      {"prepared before the column went", [&] { return (*prepared)->Exec({Int(1)}).error(); }, "42703", true},
      {"a trigger's query", [&] { return pool->Exec("INSERT INTO t VALUES ($1)", {Int(1)}).error(); }, "42703",
       false},
      {"a trigger's own error", [&] { return pool->Exec("INSERT INTO w VALUES ($1)", {Int(1)}).error(); }, "42P01",
       false},
      {"a time-out",
       [&] { return pool->Exec("SELECT pg_sleep(5)", {}, Interrupt{.timeout = absl::Milliseconds(100)}).error(); },
       "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(SQLState(err), c.sqlstate) << err.Message();
    EXPECT_EQ(RefusedBeforeRunning(err), c.before) << err.Message();
  }
}

// A server that takes the connection and never answers (frozen, or not a
// database at all): the caller's wait ends at its deadline or departure, or
// after the connect time-out, not when libpq's own wait would. The pool's
// attempt itself goes on to the connect time-out (a handshake given up half
// way leaves a dead entry in the server's queue), and then the server is
// known down: while one attempt looks again, callers wait for it a moment
// and are then told the last failure.
TEST(PoolPgTest, ConnectingStopsWithItsCaller) {
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Connections complete in the kernel's queue; nobody ever reads them.
  ASSERT_EQ(listen(listener, 64), 0);
  socklen_t len = sizeof a;
  getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string conninfo =
      "host=127.0.0.1 port=" + std::to_string(ntohs(a.sin_port)) + " dbname=x user=x sslmode=disable";

  std::atomic<bool> gone{false};
  const struct {
    std::string name;
    std::string options;
    Interrupt in;
    std::string message;
  } cases[] = {
      {"deadline", " connect_timeout=2", Interrupt{.deadline = absl::Now() + absl::Milliseconds(300)},
       "context deadline exceeded"},
      {"caller gone", " connect_timeout=2", Interrupt{.cancelled = [&] { return gone.load(); }}, "context canceled"},
      {"connect time-out", " connect_timeout=4", Interrupt{},
       "pq: could not connect within the connect time-out of 4s"},
  };
  const std::string timed_out = "pq: could not connect within the connect time-out of 4s";
  for (const auto& c : cases) {
    gone = false;
    std::thread leave([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      gone = true;
    });
    auto pool = Pool::Open(conninfo + c.options);
    ASSERT_TRUE(pool.ok());
    Interrupt in = c.in;
    if (c.name == "deadline") in.deadline = absl::Now() + absl::Milliseconds(300);
    const absl::Time start = absl::Now();
    base::Error err = (*pool)->Ping(in);
    leave.join();
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.message) << c.name;
    EXPECT_EQ(Unavailable(err), c.name == "connect time-out") << c.name;
    if (c.name != "connect time-out") {
      EXPECT_LT(absl::Now() - start, absl::Seconds(1.5)) << c.name << ": the caller waited for the attempt";
      EXPECT_EQ((*pool)->Stats().connecting, 1) << c.name << ": the attempt goes on";
    }
    // The attempt ends at the connect time-out and gives its slot back.
    for (int i = 0; i < 100 && (*pool)->Stats().open > 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ((*pool)->Stats().open, 0) << c.name;
    if (c.name != "connect time-out") continue;
    // Known down: while one attempt looks again, callers wait for it a
    // moment and are told the last failure, not the attempt's end.
    EXPECT_EQ((*pool)->Stats().health, PoolHealth::kDown);
    std::thread probe([&] { EXPECT_EQ((*pool)->Ping().Message(), timed_out); });
    // Asked once the probe's attempt is under way.
    for (int i = 0; i < 3000 && (*pool)->Stats().connecting == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ((*pool)->Stats().connecting, 1) << "the probe did not begin";
    const absl::Time asked = absl::Now();
    EXPECT_EQ((*pool)->Ping().Message(), timed_out);
    EXPECT_GE(absl::Now() - asked, kProbeWait - absl::Milliseconds(50)) << "the caller did not wait for the attempt";
    EXPECT_EQ((*pool)->Stats().connecting, 1) << "the caller waited for the attempt's end";
    EXPECT_EQ((*pool)->Stats().health, PoolHealth::kProbing);
    probe.join();
  }
  close(listener);
}

// libpq's buffers keep the size of the largest message: a connection that
// sent or received one past the bound is closed when returned, others stay.
TEST(PoolPgTest, ConnectionsWithLargeBuffersAreNotKept) {
  auto db = testutil::ScratchDB::Create();
  if (!db) GTEST_SKIP() << "no PostgreSQL server configured";
  auto pool = db->pool();
  const std::string big(kMaxKeptBufferBytes + 1, 'x');
  const struct {
    std::string name;
    std::string sql;
    Params params;
    bool kept;
  } cases[] = {
      {"small", "SELECT length($1)", {Text("abc")}, true},
      {"large parameter", "SELECT length($1)", {Text(big)}, false},
      {"large result", "SELECT repeat('x', " + std::to_string(kMaxKeptBufferBytes + 1) + ")", {}, false},
  };
  for (const auto& c : cases) {
    const PoolStats before = pool->Stats();
    auto r = pool->Exec(c.sql, c.params);
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
    const PoolStats after = pool->Stats();
    EXPECT_EQ(after.idle, c.kept ? 1 : 0) << c.name;
    EXPECT_EQ(after.large_buffers_closed - before.large_buffers_closed, c.kept ? 0 : 1) << c.name;
  }
  // A prepared statement's parameters count the same.
  auto stmt = pool->Prepare("SELECT length($1)");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE((*stmt)->Exec({Text(big)}).ok());
  EXPECT_EQ(pool->Stats().idle, 0);
}

// A TCP relay to the test server that can stop passing bytes, as a frozen
// or cut-off server would look to its clients.
class Relay {
 public:
  // Relays 127.0.0.1:<port()> to 127.0.0.1:`port`.
  explicit Relay(int port) : target_port_(port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listener_, 16);
    socklen_t len = sizeof a;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    threads_.emplace_back([this] { Accept(); });
  }
  ~Relay() {
    stop_ = true;
    shutdown(listener_, SHUT_RDWR);
    close(listener_);
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    }
    for (std::thread& t : threads_) t.join();
    for (int fd : fds_) close(fd);
  }
  int port() const { return port_; }
  void Freeze(bool frozen) { frozen_ = frozen; }

 private:
  int Dial() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target_port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  void Accept() {
    while (!stop_) {
      int client = accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      int server = Dial();
      std::lock_guard<std::mutex> lock(mu_);
      fds_.push_back(client);
      if (server < 0) continue;
      fds_.push_back(server);
      threads_.emplace_back([this, client, server] { Pump(client, server); });
      threads_.emplace_back([this, client, server] { Pump(server, client); });
    }
  }
  void Pump(int from, int to) {
    char buf[16384];
    while (!stop_) {
      if (frozen_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      pollfd p{from, POLLIN, 0};
      // Bytes that arrive once frozen stay where they are, even when they
      // arrive while this waits.
      if (poll(&p, 1, 10) <= 0 || frozen_) continue;
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0 || send(to, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) {
        shutdown(to, SHUT_RDWR);
        return;
      }
    }
  }

  int target_port_ = 0;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> frozen_{false};
  std::mutex mu_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
};

// Statements that stop early: a deadline, a cancelled caller and the
// time-out each end a statement that waits for a lock, the server cancels it
// (nothing keeps waiting there), and the connection serves again.
TEST(PoolPgTest, StatementsStopWhenTheirCallerStops) {
  auto db = testutil::ScratchDB::Create();
  if (!db) return;
  auto pool = db->pool();
  ASSERT_TRUE(pool->Exec("CREATE TABLE locked (id int)").ok());
  // Prepared before the lock is taken (preparing reads the table too).
  auto stmt = pool->Prepare("SELECT count(*) FROM locked WHERE id = $1");
  ASSERT_TRUE(stmt.ok());
  auto holder = Pool::Open(db->conninfo());
  ASSERT_TRUE(holder.ok());
  auto tx = (*holder)->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec("LOCK TABLE locked IN ACCESS EXCLUSIVE MODE").ok());

  std::atomic<bool> gone{false};
  struct Case {
    std::string name;
    Interrupt in;
    std::string message;
    int code;
  } cases[] = {
      {"deadline", Interrupt{.deadline = absl::Now() + absl::Milliseconds(300)}, "context deadline exceeded", 4},
      {"caller gone", Interrupt{.cancelled = [&] { return gone.load(); }}, "context canceled", 1},
      {"time-out", Interrupt{.timeout = absl::Milliseconds(300)}, "pq: statement time-out of 300ms exceeded", 4},
      {"lock time-out", Interrupt{.lock_timeout = absl::Milliseconds(300)},
       "pq: waited longer than the lock time-out of 300ms for a lock another session holds", 4},
  };
  for (Case& c : cases) {
    if (c.name == "deadline") c.in.deadline = absl::Now() + absl::Milliseconds(300);
    gone = false;
    std::thread leave([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      gone = true;
    });
    // The lock time-out runs on a connection of its own, so that nothing
    // aimed at the connection of the cases before it can reach it.
    std::shared_ptr<Pool> on = pool;
    if (c.in.lock_timeout != absl::InfiniteDuration()) on = *Pool::Open(db->conninfo());
    auto r = on->Exec("SELECT count(*) FROM locked", {}, c.in);
    leave.join();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
    EXPECT_EQ(base::CodeOf(r.error()), c.code) << c.name;
    // A stop leaves the outcome in doubt; the server's own refusal to wait
    // for the lock does not.
    EXPECT_EQ(InDoubt(r.error()), c.in.lock_timeout == absl::InfiniteDuration()) << c.name;
    // The server was asked to cancel it: nobody waits for the lock any more.
    auto waiting = (*holder)->Exec(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()");
    ASSERT_TRUE(waiting.ok());
    EXPECT_EQ(waiting->Get(0, 0), "0") << c.name;
    // The lock time-out was this statement's alone.
    auto setting = on->Exec("SHOW lock_timeout", {}, Interrupt{.timeout = absl::Seconds(5)});
    ASSERT_TRUE(setting.ok()) << c.name << ": " << setting.error().Message();
    EXPECT_EQ(setting->Get(0, 0), "0") << c.name;
  }
  // Transports mark a call gone at its deadline too: past it, the stop is
  // the deadline wherever it is noticed (waiting for the answer, or before a
  // statement of a transaction).
  {
    const absl::Time deadline = absl::Now() + absl::Milliseconds(300);
    const Interrupt in{.deadline = deadline, .cancelled = [deadline] { return absl::Now() >= deadline; }};
    auto r = pool->Exec("SELECT count(*) FROM locked", {}, in);
    EXPECT_EQ(base::CodeOf(r.error()), 4) << r.error().Message();
    auto t = pool->Begin();
    ASSERT_TRUE(t.ok());
    for (int i = 0; i < 2; ++i) {
      auto in_tx = (*t)->Exec("SELECT count(*) FROM locked", {}, in);
      ASSERT_FALSE(in_tx.ok()) << i;
      EXPECT_EQ(in_tx.error().Message(), "context deadline exceeded") << i;
      EXPECT_EQ(base::CodeOf(in_tx.error()), 4) << i;
    }
    (void)(*t)->Rollback();
  }
  // Prepared statements stop the same way.
  auto r = (*stmt)->Exec({Int(1)}, Interrupt{.timeout = absl::Milliseconds(200)});
  EXPECT_EQ(r.error().Message(), "pq: statement time-out of 200ms exceeded");
  r = (*stmt)->Exec({Int(1)}, Interrupt{.lock_timeout = absl::Milliseconds(200)});
  ASSERT_FALSE(r.ok());
  const auto* timeout = base::As<TimeoutError>(r.error());
  ASSERT_NE(timeout, nullptr) << r.error().Message();
  EXPECT_EQ(timeout->kind, TimeoutError::Kind::kLock);
  EXPECT_EQ(SQLState(r.error()), "55P03") << "the server's error stays the cause";
  ASSERT_TRUE((*tx)->Rollback().is_nil());
  auto after = pool->Exec("SELECT count(*) FROM locked");
  ASSERT_TRUE(after.ok()) << after.error().Message();
  EXPECT_EQ(pool->Stats().open, 1);
}

// A server that answers nothing at all, not even the cancellation: the
// statement ends after the grace and its connection is given up.
TEST(PoolPgTest, AFrozenServerCostsTheTimeOutAndTheConnection) {
  auto db = testutil::ScratchDB::Create();
  if (!db) return;
  // The test server listens on 127.0.0.1 (scripts/with-postgres).
  auto port = db->pool()->Exec("SELECT current_setting('port')");
  ASSERT_TRUE(port.ok());
  Relay relay(std::stoi(std::string(port->Get(0, 0))));
  auto pool =
      Pool::Open(db->conninfo() + " host=127.0.0.1 hostaddr=127.0.0.1 port=" + std::to_string(relay.port()));
  ASSERT_TRUE(pool.ok());
  auto warm = (*pool)->Exec("SELECT 1");
  ASSERT_TRUE(warm.ok()) << warm.error().Message();

  relay.Freeze(true);
  absl::Time start = absl::Now();
  auto r = (*pool)->Exec("SELECT 1", {}, Interrupt{.timeout = absl::Milliseconds(200)});
  absl::Duration took = absl::Now() - start;
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "pq: statement time-out of 200ms exceeded");
  EXPECT_TRUE(InDoubt(r.error())) << "the statement may have run";
  EXPECT_LT(took, absl::Seconds(30)) << "bounded by the time-out and the grace";
  EXPECT_EQ((*pool)->Stats().open, 0) << "the connection was given up";
  relay.Freeze(false);
  auto again = (*pool)->Exec("SELECT 1");
  EXPECT_TRUE(again.ok()) << again.error().Message();

  // In a transaction only the COMMIT that got no answer is in doubt: a
  // statement before it commits nothing by itself.
  ASSERT_TRUE((*pool)->Exec("CREATE TABLE doubt (id int)").ok());
  for (bool at_commit : {false, true}) {
    auto tx = (*pool)->Begin({}, Interrupt{.timeout = absl::Milliseconds(200)});
    ASSERT_TRUE(tx.ok());
    if (at_commit) {
      ASSERT_TRUE((*tx)->Exec("INSERT INTO doubt VALUES (1)").ok());
    }
    relay.Freeze(true);
    base::Error err = at_commit ? (*tx)->Commit()
                                : (*tx)->Exec("INSERT INTO doubt VALUES (1)", {},
                                              Interrupt{.timeout = absl::Milliseconds(200)})
                                      .error();
    relay.Freeze(false);
    ASSERT_TRUE(err) << at_commit;
    EXPECT_EQ(InDoubt(err), at_commit) << err.Message();
  }
}

// A frozen server (every process stopped) under many callers with short
// deadlines: callers give up, the pool's attempts do not, so no pile of
// half-made connections waits in the server's queue, and once the server
// is back requests succeed within moments.
TEST(PoolPgTest, AFrozenServerServesAgainSoonAfterItReturns) {
  auto cluster = testutil::Cluster::Start();
  if (!cluster) GTEST_SKIP() << "no cluster of the test's own";
  auto opened = Pool::Open(cluster->conninfo());
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  std::shared_ptr<Pool> pool = *opened;
  ASSERT_TRUE(pool->Ping().is_nil());

  constexpr int kCallers = 64;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> resumed_at{0};  // absl::ToUnixNanos, 0 while frozen
  std::atomic<int64_t> first_success{0};
  std::atomic<int> most_connecting{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&] {
      while (!stop.load()) {
        const absl::Time asked = absl::Now();
        auto r = pool->Exec("SELECT 1", {}, Interrupt{.deadline = asked + absl::Seconds(2)});
        const int connecting = pool->Stats().connecting;
        for (int m = most_connecting.load(); connecting > m && !most_connecting.compare_exchange_weak(m, connecting);) {
        }
        const int64_t back = resumed_at.load();
        int64_t none = 0;
        if (r.ok() && back != 0 && absl::ToUnixNanos(asked) >= back) {
          first_success.compare_exchange_strong(none, absl::ToUnixNanos(absl::Now()));
        }
        if (!r.ok()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
  }
  struct Join {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~Join() {
      stop = true;
      for (auto& t : threads) t.join();
    }
  } join{stop, callers};

  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(cluster->Freeze(true));
  // Long enough for every caller to give up several times.
  std::this_thread::sleep_for(std::chrono::seconds(8));
  ASSERT_TRUE(cluster->Freeze(false));
  const absl::Time back = absl::Now();
  resumed_at = absl::ToUnixNanos(back);
  // Within seconds; the bound only separates a pile-up from a loaded machine.
  while (first_success.load() == 0 && absl::Now() - back < absl::Seconds(20)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_NE(first_success.load(), 0) << "no request succeeded within 20 s of the server's return";
  EXPECT_LE(most_connecting.load(), kMaxConnecting);
  // And it keeps serving every caller.
  stop = true;
  auto r = pool->Exec("SELECT 1", {}, Interrupt{.deadline = absl::Now() + absl::Seconds(10)});
  EXPECT_TRUE(r.ok()) << r.error().Message();
}

// A pool's health follows what its server last showed. After a freeze
// whose attempts failed, a pooled connection that serves again makes the
// pool up, and a burst that needs new connections waits for them instead of
// being told the outage that is over. A server that is down for real is told
// at once, with the reason of now rather than the one of the freeze.
TEST(PoolPgTest, AnOutageThatIsOverIsNotRemembered) {
  auto cluster = testutil::Cluster::Start();
  if (!cluster) GTEST_SKIP() << "no cluster of the test's own";
  const std::string conninfo = cluster->conninfo() + " connect_timeout=2";
  const std::string timed_out = "pq: could not connect within the connect time-out of 2s";
  // `n` callers at once, each holding its connection a moment so that each
  // needs one of its own; their failures.
  auto burst = [](const std::shared_ptr<Pool>& pool, int n) {
    std::vector<std::string> failures;
    std::mutex mu;
    std::vector<std::thread> callers;
    for (int i = 0; i < n; ++i) {
      callers.emplace_back([&] {
        auto r = pool->Exec("SELECT pg_sleep(0.2)", {}, Interrupt{.deadline = absl::Now() + absl::Seconds(30)});
        std::lock_guard<std::mutex> lock(mu);
        if (!r.ok()) failures.push_back(r.error().Message());
      });
    }
    for (std::thread& t : callers) t.join();
    return failures;
  };
  // Frozen: an attempt to connect fails at its time-out, while the pool's
  // only connection is out (so nothing is stuck on it) and the pool is down.
  auto freeze_and_fail = [&](const std::shared_ptr<Pool>& pool) {
    ASSERT_TRUE(cluster->Freeze(true));
    EXPECT_EQ(pool->Ping().Message(), timed_out);
    EXPECT_EQ(pool->Stats().health, PoolHealth::kDown);
    ASSERT_TRUE(cluster->Freeze(false));
  };

  auto opened = Pool::Open(conninfo);
  ASSERT_TRUE(opened.ok()) << opened.error().Message();
  std::shared_ptr<Pool> pool = *opened;
  {
    auto held = pool->Dedicated();
    ASSERT_TRUE(held.ok()) << held.error().Message();
    freeze_and_fail(pool);
  }
  EXPECT_EQ(pool->Stats().health, PoolHealth::kDown) << "a connection that served nothing since tells nothing";
  ASSERT_TRUE(pool->Ping().is_nil());
  EXPECT_EQ(pool->Stats().health, PoolHealth::kUp) << "the pooled connection served";
  EXPECT_THAT(burst(pool, 16), ::testing::IsEmpty());
  EXPECT_GE(pool->Stats().open, 8) << "the burst needed new connections";

  // Down after the freeze, and then stopped: a burst is told at once why the
  // server cannot be reached now.
  opened = Pool::Open(conninfo);
  ASSERT_TRUE(opened.ok());
  pool = *opened;
  freeze_and_fail(pool);
  ASSERT_EQ(cluster->Stop(), "");
  const absl::Time asked = absl::Now();
  std::vector<std::string> failures = burst(pool, 16);
  EXPECT_LT(absl::Now() - asked, absl::Seconds(1.5)) << "a refused connection is known within moments";
  ASSERT_EQ(failures.size(), 16u);
  for (const std::string& f : failures) EXPECT_THAT(f, ::testing::HasSubstr("refused"));
}

// A connection the server ended while it sat idle (a restart, an
// administrator) is not handed out again.
TEST(PoolPgTest, ConnectionsEndedWhileIdleAreDropped) {
  auto db = testutil::ScratchDB::Create();
  if (!db) return;
  auto pool = db->pool();
  auto pid = pool->Exec("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid.ok());
  auto admin = Pool::Open(db->conninfo());
  ASSERT_TRUE(admin.ok());
  ASSERT_TRUE((*admin)->Exec("SELECT pg_terminate_backend($1)", {Text(std::string(pid->Get(0, 0)))}).ok());
  // The server's notice reaches the idle connection's socket.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto r = pool->Exec("SELECT 1");
  EXPECT_TRUE(r.ok()) << r.error().Message();
}

}  // namespace
}  // namespace pg
