#include "core/engineapi/env/pgdb/pgdb.h"

#include <gtest/gtest.h>

#include "core/engineapi/request/cancel.h"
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

}  // namespace
}  // namespace tessaro::pgdb
