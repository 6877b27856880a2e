// Forced migration on a scratch PostgreSQL 15 database: the fixture into an
// empty database and again, the STRICT and COMPATIBLE modes, a failing step,
// and a default the server stores in another form.

#include "core/schema/migrate/force/force.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/schema/migrate/migratetest.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::force {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Runs Migrate against a scratch PostgreSQL database and checks the result from the catalogs, from
// the next plan and from the error texts. A test turns schema text into a model for the schema
// "svc" with Load, migrates it, and then asks Tables, Columns, Indexes or PlanNow what the
// database holds. PlanNow builds a new handle and driver on each call, so an empty second plan
// means the live schema matches the model, not that a driver remembered something. The helpers
// rely on SetUp having filled scratch_ and db_.
class ForceMigratePgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testutil::ScratchDB::Create();
    // GTEST_SKIP returns from SetUp and keeps the test body from running, so the helpers use
    // scratch_ without checking it.
    if (!scratch_) GTEST_SKIP() << "no PostgreSQL server";
    db_ = pgdb::New(scratch_->pool());
  }

  // The database, the schema name and the mode travel inside the model's environment. Migrate gets
  // nothing but a context and the model, so this is the place to choose the mode.
  model::modeltest::Normalized Load(const source::Sources& files,
                                    engineenv::SchemaValidationMode mode = engineenv::SchemaValidationMode::UNSET) {
    return migrate::migratetest::Load(files, migrate::migratetest::Env(db_, "svc", mode));
  }
  model::modeltest::Normalized Load(const std::string& text,
                                    engineenv::SchemaValidationMode mode = engineenv::SchemaValidationMode::UNSET) {
    return Load(source::Sources{{"schema.gql", text}}, mode);
  }

  // The plan a new migrator makes now.
  std::shared_ptr<migrate::Plan> PlanNow(const model::Model& m) {
    // The driver is given a raw pointer to the handle, so the handle has to live as long as the
    // driver is used. This assignment destroys the previous handle: a plan from an earlier call
    // can still be read afterwards, but must not be applied.
    handle_ = NewHandle(db_);
    driver_ = migrate::migratetest::Driver(handle_.get());
    migrate::Migrator migrator(driver_);
    base::Result<std::shared_ptr<migrate::Plan>> plan = migrator.Plan(migrate::Context::Background(), m);
    // The fatal ASSERT macros work only in functions returning void, so a failure is recorded here
    // and null returned; callers stop on it with ASSERT_NE.
    EXPECT_TRUE(plan.ok()) << plan.error().Message();
    return plan.ok() ? *plan : nullptr;
  }
  void ExpectMigrates(const model::Model& m) {
    base::Error err = Migrate(migrate::Context::Background(), m);
    EXPECT_FALSE(err) << err.Message();
  }
  // Returns the first column of each row. A failed statement also gives an empty list, but by then
  // the test is marked as failed, so an IsEmpty check on it cannot hide the error.
  std::vector<std::string> Query(const std::string& sql) {
    base::Result<pg::Rows> rows = scratch_->pool()->Exec(sql);
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
    std::vector<std::string> out;
    if (!rows.ok()) return out;
    for (size_t r = 0; r < rows->size(); ++r) out.emplace_back(rows->Get(r, 0));
    return out;
  }
  std::vector<std::string> Tables() {
    return Query("SELECT table_name FROM information_schema.tables WHERE table_schema = 'svc' ORDER BY 1");
  }
  // name:YES/NO per column of the table.
  std::vector<std::string> Columns(const std::string& table) {
    return Query("SELECT column_name || ':' || is_nullable FROM information_schema.columns WHERE table_schema = "
                 "'svc' AND table_name = '" + table + "' ORDER BY 1");
  }
  // PostgreSQL names the index of an unnamed primary key after the table with "_pkey" at the end,
  // such as a_pkey. Those are filtered out, so an empty list means no index besides the key's.
  std::vector<std::string> Indexes(const std::string& table) {
    return Query("SELECT indexname FROM pg_indexes WHERE schemaname = 'svc' AND tablename = '" + table +
                 "' AND indexname NOT LIKE '%pkey' ORDER BY 1");
  }

  std::unique_ptr<testutil::ScratchDB> scratch_;
  std::shared_ptr<engineenv::DB> db_;
  std::unique_ptr<sqlschema::ExecQuerier> handle_;
  std::shared_ptr<sqlmigrate::Driver> driver_;
};

TEST_F(ForceMigratePgTest, FixtureIntoAnEmptyDatabaseAndAgain) {
  auto n = Load({{"fixture.gql", migrate::migratetest::TestData("fixture.gql")}});
  ASSERT_NE(n.model, nullptr);
  std::shared_ptr<migrate::Plan> first = PlanNow(*n.model);
  ASSERT_NE(first, nullptr);
  // Fatal, because the next checks read the first three entries by position.
  ASSERT_GE(first->DDL->Changes.size(), 3u);
  EXPECT_EQ(first->DDL->Name, "svc_plan");
  EXPECT_EQ(first->DDL->Changes[0]->Cmd, "CREATE SCHEMA \"svc\"");
  EXPECT_EQ(first->DDL->Changes[1]->Cmd, "CREATE EXTENSION IF NOT EXISTS \"uuid-ossp\"");
  EXPECT_THAT(first->DDL->Changes[2]->Cmd, StartsWith("CREATE TYPE"));

  {
    testutil::LogCapture logs;
    // The statement listing is expected at verbosity 1. ElementsAre with one matcher also demands
    // that the whole plan arrives as a single info message.
    testutil::ScopedVerbosity v(1);
    ExpectMigrates(*n.model);
    EXPECT_THAT(logs.messages(google::GLOG_INFO), ElementsAre(StartsWith("Running migration SQL:\nStep 1: CREATE "
                                                                         "SCHEMA \"svc\"\n")));
  }
  // Names sort by their bytes, so the capital in "Tags" puts it before the lower-case ones.
  EXPECT_THAT(Tables(), ElementsAre("Tags", "coupon", "customer", "invoice", "product", "product_tag"));

  // Again: nothing planned, executed or logged.
  std::shared_ptr<migrate::Plan> again = PlanNow(*n.model);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->IsEmpty()) << again->String();
  {
    testutil::LogCapture logs;
    testutil::ScopedVerbosity v(1);
    ExpectMigrates(*n.model);
    EXPECT_THAT(logs.lines(), IsEmpty());
  }

  // Every foreign key's columns lead an index.
  std::vector<std::string> unindexed = Query(R"sql(
SELECT c.conname FROM pg_constraint c JOIN pg_namespace ns ON ns.oid = c.connamespace
WHERE ns.nspname = 'svc' AND c.contype = 'f' AND NOT EXISTS (
  SELECT 1 FROM pg_index i WHERE i.indrelid = c.conrelid
  AND (i.indkey::int2[])[0:array_length(c.conkey, 1) - 1] = c.conkey)
ORDER BY 1)sql");
  // indkey counts from 0, so for a key of n columns the slice [0:n-1] is the index's first n
  // columns. A key on columns {2,3} is served by an index on {2,3,5}, but not by one on {3,2} or
  // {5,2,3}.
  EXPECT_THAT(unindexed, IsEmpty());
  // The count keeps the check above from passing merely because no foreign key was created.
  EXPECT_THAT(Query("SELECT count(*)::text FROM pg_constraint c JOIN pg_namespace ns ON ns.oid = c.connamespace "
                    "WHERE ns.nspname = 'svc' AND c.contype = 'f'"),
              ElementsAre("5"));
}

// Type A holds one column for each way a drop can go: req is NOT NULL without a default, dflt is
// NOT NULL with one, opt is nullable, and tag carries an index.
const char* kBefore = R"gql(
type A @table(key: "n") {
  n: Int!
  req: Int!
  opt: String
  dflt: Int! @default(value: 1)
  tag: String @index
}
type B @table(key: "x") { x: Int! }
)gql";

// Against the text above, A keeps only its key and gains a column, B is gone and C is new.
const char* kAfter = R"gql(
type A @table(key: "n") {
  n: Int!
  added: String
}
type C @table(key: "y") { y: Int! }
)gql";

TEST_F(ForceMigratePgTest, CompatibleKeepsTablesAndColumns) {
  auto before = Load(kBefore);
  ASSERT_NE(before.model, nullptr);
  ExpectMigrates(*before.model);
  auto after = Load(kAfter, engineenv::SchemaValidationMode::COMPATIBLE);
  ASSERT_NE(after.model, nullptr);
  ExpectMigrates(*after.model);
  EXPECT_THAT(Tables(), ElementsAre("a", "b", "c"));
  // The NOT NULL column without a default became nullable; the others stay.
  EXPECT_THAT(Columns("a"), ElementsAre("added:YES", "dflt:NO", "n:NO", "opt:YES", "req:YES", "tag:YES"));
  // Dropping an index is not held back in this mode, so the index on tag goes although the column
  // stays.
  EXPECT_THAT(Indexes("a"), IsEmpty());
  // The differ still meets table b and the extra columns, and the filter removes those drops
  // again. Since req is nullable by now, its drop no longer turns into a column change either.
  std::shared_ptr<migrate::Plan> again = PlanNow(*after.model);
  ASSERT_NE(again, nullptr);
  EXPECT_TRUE(again->IsEmpty()) << again->String();
}

TEST_F(ForceMigratePgTest, StrictDropsWhatTheModelLacks) {
  // The mode is matched exactly: in lower case it is no mode, which is strict.
  EXPECT_FALSE(engineenv::ParseSchemaValidationMode("compatible").has_value());
  for (engineenv::SchemaValidationMode mode :
       {engineenv::SchemaValidationMode::UNSET, engineenv::SchemaValidationMode::STRICT}) {
    // Both rounds share one scratch database, so the second must clear what the first left. In the
    // first round there is nothing to drop.
    Query("DROP SCHEMA IF EXISTS svc CASCADE");
    auto before = Load(kBefore);
    ASSERT_NE(before.model, nullptr);
    ExpectMigrates(*before.model);
    auto after = Load(kAfter, mode);
    ASSERT_NE(after.model, nullptr);
    // Planning leaves the database as it is; ExpectMigrates below makes and runs a plan of its
    // own.
    std::shared_ptr<migrate::Plan> plan = PlanNow(*after.model);
    ASSERT_NE(plan, nullptr);
    bool destructive = false;
    for (const migrate::SQLSchemaDiff& d : plan->SQLSchemaDiffs()) destructive = destructive || d.Destructive;
    EXPECT_TRUE(destructive);
    {
      testutil::LogCapture logs;
      ExpectMigrates(*after.model);
      // Each step that loses data is announced before it runs.
      EXPECT_THAT(logs.messages(google::GLOG_WARNING), testing::Contains(HasSubstr("DROP TABLE")));
    }
    EXPECT_THAT(Tables(), ElementsAre("a", "c"));
    EXPECT_THAT(Columns("a"), ElementsAre("added:YES", "n:NO"));
    EXPECT_THAT(Indexes("a"), IsEmpty());
  }
}

TEST_F(ForceMigratePgTest, FailingStepNamesItselfAndKeepsEarlierSteps) {
  // No column uses the enum. It puts a statement between the schema and the table, which makes the
  // failing CREATE TABLE step 3.
  auto n = Load(R"gql(
enum Color { RED }
type T @table(key: "n") {
  n: Int!
  v: Int @default(sql: "no_such_function()")
}
)gql");
  ASSERT_NE(n.model, nullptr);
  base::Error err = Migrate(migrate::Context::Background(), *n.model);
  ASSERT_TRUE(err);
  const auto* e = base::As<SQLMigrationError>(err);
  ASSERT_NE(e, nullptr);
  ASSERT_NE(e->Plan, nullptr);
  // The run stopped while applying, before a second plan was made, so the message has no
  // verification part.
  EXPECT_EQ(e->PostApplyVerificationPlan, nullptr);
  // Steps are numbered from 1 in the message, so step 3 is entry 2.
  const sqlmigrate::Change& step3 = *e->Plan->DDL->Changes.at(2);
  EXPECT_EQ(err.Message(), "SQL migration error: failed to apply migration: failed to execute SQL migration\nstep 3 " +
                               step3.Comment +
                               ": pq: function no_such_function() does not exist\nSQL: " + step3.Cmd +
                               "\nOriginal plan:\n" + e->Plan->String());
  EXPECT_THAT(step3.Cmd, StartsWith("CREATE TABLE \"svc\".\"t\""));
  // Steps 1 and 2 (the schema and the enum type) stay applied.
  EXPECT_THAT(Query("SELECT typname::text FROM pg_type t JOIN pg_namespace ns ON ns.oid = t.typnamespace "
                    "WHERE ns.nspname = 'svc' AND t.typtype = 'e'"),
              ElementsAre("color"));
  // The failed CREATE TABLE leaves nothing behind, being one statement that PostgreSQL undoes as a
  // whole.
  EXPECT_THAT(Tables(), IsEmpty());
}

TEST_F(ForceMigratePgTest, CanonicalFormLeavesDiffs) {
  // PostgreSQL gives this default back as random(), without the outer parentheses, so the text in
  // the model and the text in the database differ after every run.
  auto n = Load(R"gql(type T @table(key: "n") { n: Int! r: Float @default(sql: "(random())") })gql");
  ASSERT_NE(n.model, nullptr);
  base::Error err = Migrate(migrate::Context::Background(), *n.model);
  ASSERT_TRUE(err);
  const auto* e = base::As<SQLMigrationError>(err);
  ASSERT_NE(e, nullptr);
  // Here all statements succeeded and the second plan was not empty, so the error carries both
  // plans.
  ASSERT_NE(e->PostApplyVerificationPlan, nullptr);
  EXPECT_EQ(err.Message(),
            "SQL migration error: diffs remaining after force migrate. Generated SQL is stored in PostgreSQL canonical "
            "form; please update any raw SQL expressions in your application schema to match the canonical form based "
            "on inspecting your database schema\nOriginal plan:\n" +
                e->Plan->String() + "\nPost-apply verification plan:\n" + e->PostApplyVerificationPlan->String());
  EXPECT_THAT(e->Plan->String(), StartsWith("Step 1: CREATE SCHEMA \"svc\"\nStep 2: CREATE TABLE"));
  EXPECT_THAT(e->PostApplyVerificationPlan->String(), StartsWith("Step 1: ALTER TABLE \"svc\".\"t\""));
}

TEST_F(ForceMigratePgTest, NoDatabaseOrUnreachable) {
  // Calls the shared loader directly, because the fixture's own Load would pass db_ instead of a
  // null database.
  auto n = migrate::migratetest::Load({{"schema.gql", "type T @table(key: \"n\") { n: Int! }"}},
                                      migrate::migratetest::Env(nullptr, "svc"));
  ASSERT_NE(n.model, nullptr);
  EXPECT_THAT(Migrate(migrate::Context::Background(), *n.model).Message(),
              StartsWith("SQL migration error: failed to create migrator: "));
}

}  // namespace
}  // namespace tessaro::force
