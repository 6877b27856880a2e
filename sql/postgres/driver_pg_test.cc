// The driver's extras against a real server: advisory locks, snapshots and
// clean checks, dev-database normalisation, and the handle's read-only and
// single-statement guarantees.

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sql/internal/sqlx/attrs.h"
#include "sql/internal/sqlx/sqlx.h"
#include "sql/postgres/internal/convert.h"
#include "sql/postgres/testing_pg.h"

namespace tessaro::postgres {
namespace {

using namespace internal;  // type conversions of the checks

using namespace sqlschema;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// pg() narrows the fixture's driver to the concrete Driver, because Lock, Snapshot, CheckClean and
// NormalizeSchema are called on that class here. The cast gives null for another driver class and
// the tests use the result unchecked, so the fixture has to open a plain PostgreSQL driver.
class DriverPgTest : public pgtest::MigrationFixture {
 protected:
  Driver* pg() { return dynamic_cast<Driver*>(driver_.get()); }
};

// PostgreSQL lets one session take the same advisory lock repeatedly, so the second Lock can fail
// only because the driver holds each lock on a connection of its own. The unlock functions return
// an error value, which makes EXPECT_FALSE the check for success.
TEST_F(DriverPgTest, AdvisoryLockIsHeldPerSession) {
  auto unlock = pg()->Lock(ctx_, "migrate", absl::Seconds(1));
  ASSERT_TRUE(unlock.ok()) << unlock.error().Message();
  // The short timeout bounds the wait: the lock is still held, so this call has to give up after
  // about 100 ms.
  auto second = pg()->Lock(ctx_, "migrate", absl::Milliseconds(100));
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().Message(), "sql/schema: lock is held by other session");
  // Another name is another lock.
  auto other = pg()->Lock(ctx_, "other", absl::Milliseconds(100));
  ASSERT_TRUE(other.ok()) << other.error().Message();
  EXPECT_FALSE((*other)());
  EXPECT_FALSE((*unlock)());
  // Taking the name again after the unlock shows that the lock was really released.
  auto again = pg()->Lock(ctx_, "migrate", absl::Milliseconds(100));
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_FALSE((*again)());
}

// The first Snapshot is taken while the database is clean, and its restore function is kept
// through all the later changes. The second one must refuse, since a snapshot is granted only on a
// clean database.
TEST_F(DriverPgTest, SnapshotRestoresAndCleanChecks) {
  auto restore = pg()->Snapshot(ctx_);
  ASSERT_TRUE(restore.ok()) << restore.error().Message();
  Exec({"CREATE SCHEMA other", "CREATE TABLE other.t (id int)", "CREATE TABLE public.revisions (id int)"});
  auto snap = pg()->Snapshot(ctx_);
  ASSERT_FALSE(snap.ok());
  EXPECT_EQ(snap.error().Message(), "sql/migrate: connected database is not clean: found schema \"other\"");
  ASSERT_NE(base::As<sqlmigrate::NotCleanError>(snap.error()), nullptr);
  EXPECT_NE(base::As<sqlmigrate::NotCleanError>(snap.error())->State, nullptr);

  EXPECT_THAT(pg()->CheckClean(ctx_, nullptr).Message(), HasSubstr("found schema \"other\""));
  Exec({"DROP SCHEMA other CASCADE"});
  // With "other" gone, public is reported instead, because it still holds the revisions table.
  EXPECT_EQ(pg()->CheckClean(ctx_, nullptr).Message(),
            "sql/migrate: connected database is not clean: found schema \"public\"");
  // Naming that table as the revisions table excuses it, so the same database now counts as clean.
  sqlmigrate::TableIdent rev{"revisions", "public"};
  EXPECT_FALSE(pg()->CheckClean(ctx_, &rev));

  // Restoring drops every schema, public too, and creates an empty public.
  Exec({"CREATE SCHEMA other", "CREATE TABLE other.t (id int)"});
  ASSERT_FALSE((*restore)(ctx_));
  auto after = driver_->InspectRealm(ctx_, nullptr);
  ASSERT_TRUE(after.ok());
  ASSERT_EQ((*after)->Schemas.size(), 1u);
  EXPECT_EQ((*after)->Schemas[0]->Name, "public");
  EXPECT_TRUE((*after)->Schemas[0]->Tables.empty());
  // The same restore works again.
  Exec({"CREATE TABLE public.x (id int)"});
  // The restore function is not used up by its first call; it must work for repeated rounds on one
  // database.
  ASSERT_FALSE((*restore)(ctx_));
  EXPECT_FALSE(pg()->CheckClean(ctx_, nullptr));
}

// The desired schema is written in a person's notation, and the result must carry the server's:
// int4 comes back as integer, and the unnamed primary key gets the name t_pkey.
TEST_F(DriverPgTest, NormalizeSchemaReportsServerNotation) {
  Arena a;
  Schema* app = a.New<Schema>("app");
  a.New<Realm>()->AddSchemas({app});
  auto* e = a.New<EnumType>("mood", std::vector<std::string>{"a", "b"});
  app->AddObjects({e});
  Column* id = a.New<Column>("id")->SetType(*postgres::ParseType(a, "int4"))->SetNull(false);
  Column* name = a.New<Column>("name")->SetType(*postgres::ParseType(a, "varchar(255)"))->SetNull(true);
  name->SetDefault(a.New<RawExpr>("'x'"));
  Column* m = a.New<Column>("m")->SetType(e)->SetNull(true);
  Table* t = a.New<Table>("t")->AddColumns({id, name, m});
  t->SetPrimaryKey(a.New<Index>("", true)->AddColumns({id}));
  app->AddTables({t});

  Owned<Schema> got;
  base::Error err = pg()->NormalizeSchema(ctx_, app, &got);
  ASSERT_FALSE(err) << err.Message();
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->Name, "app");
  // The input is changed by the call: app is left renamed to public, while the returned schema
  // bears the original name. A caller that still needs the name must take it from the result.
  EXPECT_EQ(app->Name, "public");
  EXPECT_EQ(e->Schema, app);
  Table* nt = got->Table("t");
  ASSERT_NE(nt, nullptr);
  EXPECT_EQ(*FormatType(nt->Column("id")->Type->Type), "integer");
  EXPECT_EQ(nt->Column("name")->Type->Raw, "character varying");
  // The default went in as a RawExpr and comes back as a Literal, without the cast the server adds
  // to it.
  EXPECT_EQ(dynamic_cast<Literal*>(nt->Column("name")->Default)->V, "'x'");
  EXPECT_EQ(nt->PrimaryKey->Name, "t_pkey");
  EXPECT_NE(dynamic_cast<EnumType*>(nt->Column("m")->Type->Type), nullptr);
  // The scratch database is as it was.
  EXPECT_FALSE(pg()->CheckClean(ctx_, nullptr));
}

TEST_F(DriverPgTest, HandleRunsOneStatementAndReadsOnly) {
  auto* ro = dynamic_cast<ReadOnlyQuerier*>(handle_.get());
  auto rows = ro->QueryReadOnlyContext(ctx_, "SELECT 'a' = 'a'", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  bool equal = false;
  ASSERT_FALSE(sqlx::ScanOne(**rows, &equal));
  EXPECT_TRUE(equal);

  Exec({"CREATE TABLE public.t (id int)", "CREATE SEQUENCE public.s"});
  // nextval advances the sequence, which counts as a write, so a plain SELECT is refused too.
  auto write = ro->QueryReadOnlyContext(ctx_, "SELECT 1 = nextval('s')", {});
  ASSERT_FALSE(write.ok());
  EXPECT_THAT(write.error().Message(), HasSubstr("read-only transaction"));
  // The sleep is far longer than the handle's statement timeout, so the server cancels it.
  auto slow = ro->QueryReadOnlyContext(ctx_, "SELECT pg_sleep(60) IS NULL", {});
  ASSERT_FALSE(slow.ok());
  EXPECT_THAT(slow.error().Message(), HasSubstr("statement timeout"));

  // Even without arguments the text goes to the server as one prepared statement, so the DROP
  // behind the semicolon never runs.
  auto two = driver_->ExecContext(ctx_, "SELECT 1; DROP TABLE t", {});
  ASSERT_FALSE(two.ok());
  EXPECT_THAT(two.error().Message(), HasSubstr("cannot insert multiple commands"));
  auto args = driver_->QueryContext(
      ctx_, "SELECT $1::text, $2::int, $3::text[]",
      {base::Value("it's"), base::Value(int64_t{7}), base::Value(base::List{base::Value("a,\"b\""), base::Value()})});
  ASSERT_TRUE(args.ok()) << args.error().Message();
  std::string text, list;
  int64_t n = 0;
  ASSERT_FALSE(sqlx::ScanOne(**args, &text, &n, &list));
  EXPECT_EQ(text, "it's");
  EXPECT_EQ(n, 7);
  // The element containing a comma and quotes is quoted and escaped, while the null element
  // appears as a bare NULL.
  EXPECT_EQ(list, R"({"a,\"b\"",NULL})");
}

}  // namespace
}  // namespace tessaro::postgres
