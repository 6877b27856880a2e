#include "core/engineapi/env/pgdb/pgdb.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "core/engineapi/request/cancel.h"
#include "tests/testutil/pg_cluster.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::pgdb {
namespace {

using engineenv::Args;

// All rows of `rows` as text ("NULL" for SQL NULL), cells joined by "|".
std::vector<std::string> Read(engineenv::Rows& rows) {
  std::vector<std::string> out;
  size_t columns = rows.Columns()->size();
  while (rows.Next()) {
    std::string line;
    for (size_t i = 0; i < columns; ++i) {
      std::optional<std::string> cell = *rows.RawColumn(static_cast<int>(i));
      line += (i ? "|" : "") + cell.value_or("NULL");
    }
    out.push_back(line);
  }
  EXPECT_TRUE(rows.Err().is_nil());
  EXPECT_TRUE(rows.Close().is_nil());
  return out;
}

TEST(PgDBPgTest, StatementsTransactionsAndRawColumns) {
  auto scratch = testutil::ScratchDB::Create();
  if (!scratch) return;
  std::shared_ptr<engineenv::DB> db = New(scratch->pool());
  request::Context ctx;
  ASSERT_TRUE(db->PingContext(ctx).is_nil());
  ASSERT_TRUE(db->ExecContext(ctx, "CREATE TABLE t (id int PRIMARY KEY, doc json, tags text[])", {}).ok());

  auto insert = db->PrepareContext(ctx, "INSERT INTO t VALUES ($1, $2, $3)");
  ASSERT_TRUE(insert.ok()) << insert.error().Message();
  base::Value doc(base::Object{{"b", base::Value(1.5)}, {"a", base::Value("x")}});
  auto ins = (*insert)->ExecContext(ctx, {base::Value(int32_t{1}), doc, base::Value(base::List{base::Value("a")})});
  ASSERT_TRUE(ins.ok()) << ins.error().Message();
  EXPECT_EQ(ins->rows_affected, 1);

  // Columns come back as the server's bytes; SQL NULL as no bytes.
  auto select = db->PrepareContext(ctx, "SELECT id, doc, tags, NULL::text AS n FROM t WHERE id >= $1 ORDER BY id");
  ASSERT_TRUE(select.ok());
  auto rows = (*select)->QueryContext(ctx, {base::Value(int32_t{0})});
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(*(*rows)->Columns(), (std::vector<std::string>{"id", "doc", "tags", "n"}));
  EXPECT_EQ(Read(**rows), (std::vector<std::string>{R"(1|{"b":1.5,"a":"x"}|{a}|NULL)"}));

  // A statement bound to a transaction runs on its connection: it sees the
  // transaction's rows, which a rollback discards.
  auto tx = db->BeginTx(ctx, {});
  ASSERT_TRUE(tx.ok());
  auto bound_insert = (*tx)->StmtContext(ctx, *insert);
  auto bound_select = (*tx)->StmtContext(ctx, *select);
  ASSERT_TRUE(bound_insert.ok() && bound_select.ok());
  ASSERT_TRUE((*bound_insert)->ExecContext(ctx, {base::Value(int32_t{2}), base::Value(), base::Value()}).ok());
  EXPECT_EQ(Read(**(*bound_select)->QueryContext(ctx, {base::Value(int32_t{2})})),
            (std::vector<std::string>{"2|NULL|NULL|NULL"}));
  EXPECT_EQ(Read(**(*select)->QueryContext(ctx, {base::Value(int32_t{2})})), std::vector<std::string>{});
  ASSERT_TRUE((*tx)->Rollback().is_nil());
  EXPECT_FALSE((*bound_select)->QueryContext(ctx, {base::Value(int32_t{2})}).ok());
  EXPECT_EQ(Read(**db->QueryContext(ctx, "SELECT count(*) FROM t", {})), (std::vector<std::string>{"1"}));

  // Committed work stays.
  auto committed = db->BeginTx(ctx, {});
  ASSERT_TRUE((*committed)->ExecContext(ctx, "INSERT INTO t (id) VALUES ($1)", {base::Value(int32_t{3})}).ok());
  ASSERT_TRUE((*committed)->Commit().is_nil());
  EXPECT_EQ(Read(**db->QueryContext(ctx, "SELECT count(*) FROM t", {})), (std::vector<std::string>{"2"}));
}

// A request's statement stops at the statement time-out; a schema change's
// may run longer (up to the migration time-out) but waits for a lock no
// longer than the statement time-out.
TEST(PgDBPgTest, SchemaChangesRunLongButWaitForLocksBriefly) {
  auto scratch = testutil::ScratchDB::Create();
  if (!scratch) return;
  std::shared_ptr<engineenv::DB> db =
      New(scratch->pool(), Timeouts{.statement = absl::Milliseconds(300), .migration = absl::Seconds(20)});
  const request::Context in_request;
  const request::Context migration = request::ForSchemaChange(request::Context());

  auto slow = db->ExecContext(in_request, "SELECT pg_sleep(0.6)", {});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().Message(), "pq: statement time-out of 300ms exceeded");
  auto long_step = db->ExecContext(migration, "SELECT pg_sleep(0.6)", {});
  EXPECT_TRUE(long_step.ok()) << long_step.error().Message();

  ASSERT_TRUE(db->ExecContext(migration, "CREATE TABLE locked (id int)", {}).ok());
  auto holder = pg::Pool::Open(scratch->conninfo());
  ASSERT_TRUE(holder.ok());
  auto tx = (*holder)->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec("LOCK TABLE locked IN ACCESS EXCLUSIVE MODE").ok());
  const absl::Time start = absl::Now();
  auto blocked = db->ExecContext(migration, "ALTER TABLE locked ADD COLUMN name text", {});
  EXPECT_LT(absl::Now() - start, absl::Seconds(10));
  ASSERT_FALSE(blocked.ok());
  const auto* timeout = base::As<pg::TimeoutError>(blocked.error());
  ASSERT_NE(timeout, nullptr) << blocked.error().Message();
  EXPECT_EQ(timeout->kind, pg::TimeoutError::Kind::kLock);
  EXPECT_EQ(timeout->after, absl::Milliseconds(300));
  ASSERT_TRUE((*tx)->Rollback().is_nil());
  auto after = db->ExecContext(migration, "ALTER TABLE locked ADD COLUMN name text", {});
  EXPECT_TRUE(after.ok()) << after.error().Message();
}

TEST(PgDBPgTest, Refusals) {
  auto scratch = testutil::ScratchDB::Create();
  if (!scratch) return;
  std::shared_ptr<engineenv::DB> db = New(scratch->pool());
  request::Context ctx;

  // libpq would cut a text at a NUL character; such a value is refused.
  auto nul = db->QueryContext(ctx, "SELECT $1::text", {base::Value(std::string("a\0b", 3))});
  ASSERT_FALSE(nul.ok());
  EXPECT_EQ(nul.error().Message(), "parameter \"a\\x00b\" must not contain NUL (\\x00) characters");

  auto prepared = db->PrepareContext(ctx, "SELEC 1");
  ASSERT_FALSE(prepared.ok());
  EXPECT_EQ(prepared.error().Message(), "pq: syntax error at or near \"SELEC\"");

  auto stmt = db->PrepareContext(ctx, "SELECT 1");
  ASSERT_TRUE(stmt.ok());
  ASSERT_TRUE((*stmt)->Close().is_nil());
  EXPECT_EQ((*stmt)->QueryContext(ctx, {}).error().Message(), "sql: statement is closed");

  class Foreign final : public engineenv::Stmt {
   public:
    base::Result<std::unique_ptr<engineenv::Rows>> QueryContext(const request::Context&, const Args&) override {
      return base::New("unused");
    }
    base::Result<engineenv::ExecResult> ExecContext(const request::Context&, const Args&) override {
      return base::New("unused");
    }
    base::Error Close() override { return base::Error(); }
  };
  auto tx = db->BeginTx(ctx, {.isolation = engineenv::TxOptions::Isolation::kSerializable, .read_only = true});
  ASSERT_TRUE(tx.ok());
  EXPECT_EQ((*tx)->StmtContext(ctx, std::make_shared<Foreign>()).error().Message(),
            "sql: statement was not prepared on this database");
  EXPECT_EQ(Read(**(*tx)->QueryContext(ctx, "SHOW transaction_isolation", {})), (std::vector<std::string>{"serializable"}));
  ASSERT_TRUE((*tx)->Commit().is_nil());
  EXPECT_EQ((*tx)->Commit().Message(), "sql: transaction has already been committed or rolled back");
}

using engineenv::MissingObject;
using engineenv::MissingSchemaError;

// The objects a failure names as missing from the database; none when it is
// no MissingSchemaError.
std::vector<MissingObject> MissingIn(const base::Error& err) {
  const auto* m = base::As<MissingSchemaError>(err);
  return m == nullptr ? std::vector<MissingObject>{} : m->objects;
}

// Tables and columns of the schema dropped by hand are recognised by the
// server's code and the catalogue: a statement prepared before the drop, one
// prepared after it, and one in a transaction are each told what is missing
// (the objects the statement mentions); what the schema does not declare is
// the server's own failure. Restored, the statement prepared before serves
// again, and so does a transaction. The pool has a ceiling of one
// connection: the look in the catalogue after a transaction's statement
// failed never waits for the connection the transaction holds.
void CheckDrift(const std::string& conninfo) {
  auto opened = pg::Pool::Open(conninfo);
  ASSERT_TRUE(opened.ok());
  std::shared_ptr<pg::Pool> pool = *opened;
  pool->SetMaxOpenConns(1);
  auto declared = std::make_shared<DeclaredSchema>("service \"movies\"");
  std::shared_ptr<engineenv::DB> db = New(pool, {}, declared);
  request::Context ctx;
  for (const char* ddl : {"CREATE TABLE movie (id int PRIMARY KEY, title text, genre text)",
                          "CREATE TABLE actor (id int PRIMARY KEY, name text)"}) {
    ASSERT_TRUE(db->ExecContext(ctx, ddl, {}).ok()) << ddl;
  }
  declared->Set({{.schema = "public", .name = "movie", .columns = {"id", "title", "genre"}},
                 {.schema = "public", .name = "actor", .columns = {"id", "name"}}});
  const std::string genres = R"(SELECT "genre" FROM "public"."movie" WHERE "id" = $1)";
  const std::string names = R"(SELECT "name" FROM "public"."actor")";
  auto before = db->PrepareContext(ctx, genres);
  ASSERT_TRUE(before.ok()) << before.error().Message();
  ASSERT_TRUE((*before)->QueryContext(ctx, {base::Value(int32_t{1})}).ok());

  ASSERT_TRUE(db->ExecContext(ctx, "ALTER TABLE movie DROP COLUMN genre", {}).ok());
  ASSERT_TRUE(db->ExecContext(ctx, "DROP TABLE actor", {}).ok());
  const MissingObject genre{"public", "movie", "genre"}, actor{"public", "actor", ""};
  const struct {
    std::string name;
    std::function<base::Error()> run;
    std::vector<MissingObject> missing;
  } cases[] = {
      // First, so that the look in the catalogue runs beside the transaction.
      {"in a transaction",
       [&] {
         auto tx = db->BeginTx(ctx, {});
         if (!tx.ok()) return tx.error();
         return (*tx)->ExecContext(ctx, R"(UPDATE "public"."movie" SET "genre" = 'x')", {}).error();
       },
       {genre}},
      {"prepared before the drop", [&] { return (*before)->QueryContext(ctx, {base::Value(int32_t{1})}).error(); },
       {genre}},
      {"prepared after it", [&] { return db->PrepareContext(ctx, genres).error(); }, {genre}},
      {"a dropped table", [&] { return db->QueryContext(ctx, names, {}).error(); }, {actor}},
      {"both", [&] { return db->QueryContext(ctx, R"(SELECT "genre", "name" FROM "movie", "actor")", {}).error(); },
       {genre, actor}},
      {"a column not declared",
       [&] { return db->ExecContext(ctx, R"(INSERT INTO "public"."movie" ("nope") VALUES (1))", {}).error(); }, {}},
      {"a table not declared", [&] { return db->QueryContext(ctx, "SELECT FROM no_such_table", {}).error(); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = c.run();
    ASSERT_TRUE(err);
    EXPECT_EQ(MissingIn(err), c.missing) << err.Message();
    if (c.missing.empty()) {
      EXPECT_NE(pg::SQLState(err), "") << "the server's own error";
      continue;
    }
    EXPECT_EQ(base::CodeOf(err), 14);
    EXPECT_NE(pg::SQLState(err), "") << "the server's error is the cause";
  }
  EXPECT_EQ(MissingSchemaError({genre}, base::Error()).Message(),
            R"(the column "genre" of the table "public.movie" that the schema declares is missing from the database; )"
            "the server migrates the schema again at its next reload");
  EXPECT_EQ(MissingSchemaError({genre, actor}, base::Error()).Message(),
            R"(the column "genre" of the table "public.movie" and the table "public.actor" that the schema declares )"
            "are missing from the database; the server migrates the schema again at its next reload");
  EXPECT_TRUE(declared->missing());

  // Restored as a migration would: the statement prepared before serves.
  ASSERT_TRUE(db->ExecContext(ctx, "ALTER TABLE movie ADD COLUMN genre text", {}).ok());
  ASSERT_TRUE(db->ExecContext(ctx, "CREATE TABLE actor (id int PRIMARY KEY, name text)", {}).ok());
  declared->Set({{.schema = "public", .name = "movie", .columns = {"id", "title", "genre"}},
                 {.schema = "public", .name = "actor", .columns = {"id", "name"}}});
  EXPECT_FALSE(declared->missing());
  auto served = (*before)->QueryContext(ctx, {base::Value(int32_t{1})});
  EXPECT_TRUE(served.ok()) << served.error().Message();
  EXPECT_TRUE(db->QueryContext(ctx, names, {}).ok());
  auto tx = db->BeginTx(ctx, {});
  ASSERT_TRUE(tx.ok()) << tx.error().Message();
  auto updated = (*tx)->ExecContext(ctx, R"(UPDATE "public"."movie" SET "genre" = 'x')", {});
  EXPECT_TRUE(updated.ok()) << updated.error().Message();
  EXPECT_TRUE((*tx)->Commit().is_nil());
  (void)db->Close();
}

TEST(PgDBPgTest, MissingTablesAndColumnsAreFoundInTheCatalogue) {
  auto scratch = testutil::ScratchDB::Create();
  if (!scratch) GTEST_SKIP() << "no PostgreSQL server configured";
  CheckDrift(scratch->conninfo());
}

// A statement that fails while it runs, on a column no table has (a
// trigger's query), after the trigger took a sequence value: sent once,
// whichever way it runs, so each failure takes one value. The schema's
// objects are all there, so the failure is the server's own.
TEST(PgDBPgTest, AStatementThatMayHaveRunIsNotSentAgain) {
  auto scratch = testutil::ScratchDB::Create();
  if (!scratch) GTEST_SKIP() << "no PostgreSQL server configured";
  auto declared = std::make_shared<DeclaredSchema>("service \"movies\"");
  std::shared_ptr<engineenv::DB> db = New(scratch->pool(), {}, declared);
  request::Context ctx;
  for (const char* sql :
       {"CREATE TABLE movie (id int PRIMARY KEY)", "CREATE SEQUENCE taken",
        "CREATE FUNCTION take() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM nextval('taken'); "
        "PERFORM nope FROM movie; RETURN NEW; END $$",
        "CREATE TRIGGER take BEFORE INSERT ON movie FOR EACH ROW EXECUTE FUNCTION take()"}) {
    ASSERT_TRUE(db->ExecContext(ctx, sql, {}).ok()) << sql;
  }
  declared->Set({{.schema = "public", .name = "movie", .columns = {"id"}}});
  const std::string insert = R"(INSERT INTO "public"."movie" ("id") VALUES ($1))";
  auto prepared = db->PrepareContext(ctx, insert);
  ASSERT_TRUE(prepared.ok()) << prepared.error().Message();
  const Args one = {base::Value(int32_t{1})};
  const std::function<base::Error()> runs[] = {
      [&] { return db->ExecContext(ctx, insert, one).error(); },
      [&] { return db->QueryContext(ctx, insert, one).error(); },
      [&] { return (*prepared)->ExecContext(ctx, one).error(); },
  };
  for (const auto& run : runs) {
    base::Error err = run();
    EXPECT_EQ(pg::SQLState(err), "42703") << err.Message();
    EXPECT_TRUE(MissingIn(err).empty());
  }
  EXPECT_EQ(Read(**db->QueryContext(ctx, "SELECT last_value FROM taken", {})), (std::vector<std::string>{"3"}));
  EXPECT_FALSE(declared->missing());
}

// A server that speaks German (lc_messages): drift is recognised all the
// same, and so is a refusal for lack of slots, which a burst waits out.
TEST(PgDBPgTest, AServerInAnotherLanguage) {
  auto cluster = testutil::Cluster::Start({.settings = "-c max_connections=6", .lc_messages = "de_DE.UTF-8"});
  if (!cluster) GTEST_SKIP() << "no cluster of the test's own";
  auto opened = pg::Pool::Open(cluster->conninfo());
  ASSERT_TRUE(opened.ok());
  auto german = (*opened)->Exec("SELECT FROM no_such_table");
  ASSERT_FALSE(german.ok());
  ASSERT_THAT(german.error().Message(), ::testing::HasSubstr("existiert nicht")) << "the server speaks German";
  CheckDrift(cluster->conninfo());

  // Every slot taken (the superuser may use all six): the refusal's code
  // reaches the pool, which waits for its own connections.
  std::shared_ptr<engineenv::DB> db = New(*opened);
  request::Context ctx;
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> callers;
  for (int i = 0; i < 24; ++i) {
    callers.emplace_back([&] {
      auto r = db->ExecContext(ctx, "SELECT pg_sleep(0.2)", {});
      std::lock_guard<std::mutex> lock(mu);
      if (!r.ok()) failures.push_back(r.error().Message());
    });
  }
  for (std::thread& t : callers) t.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  const pg::PoolStats stats = (*opened)->Stats();
  EXPECT_GT(stats.refused_for_slots, 0) << "the burst never met the server's limit";
  // Held by transactions that ran nothing yet, each taken within a bound.
  std::vector<std::unique_ptr<pg::Tx>> held;
  for (int i = 0; i < 6; ++i) {
    auto tx = (*opened)->Begin({}, pg::Interrupt{.deadline = absl::Now() + absl::Seconds(20)});
    ASSERT_TRUE(tx.ok()) << tx.error().Message();
    held.push_back(std::move(tx).value());
  }
  auto refused = pg::Conn::Open(cluster->conninfo());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(pg::SQLState(refused.error()), "53300");
  EXPECT_TRUE(pg::RefusedForSlots(refused.error()));
  EXPECT_THAT(refused.error().Message(), ::testing::HasSubstr("zu viele Verbindungen"));
}

}  // namespace
}  // namespace tessaro::pgdb
