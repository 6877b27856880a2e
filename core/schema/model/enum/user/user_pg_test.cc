/*
 * Runs the SQL built for user enums against a live PostgreSQL server, to show that the server
 * takes it. The fixture opens a scratch database, and Exec turns planned SQL into text and runs it
 * there. For three enum names the test creates the type, then a table with a column of it, then
 * writes and reads values, so each step rests on the one before.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/operation/node/value/sql.h"
#include "core/schema/model/enum/user/user.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::userenum {
namespace {

// The types exist under their PostgreSQL names, and the SQL forms of values
// and columns are what the server takes.
class UserEnumPgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { literal::Init(); }
  // Skipping here also keeps the test body from running, which is why Exec can use scratch_
  // without a null check.
  void SetUp() override {
    scratch_ = testutil::ScratchDB::Create();
    if (!scratch_) GTEST_SKIP() << "no PostgreSQL server";
  }
  // No parameters are passed, so the statement must carry its values inline; a failed BuildStatic
  // is returned before anything reaches the server.
  base::Result<pg::Rows> Exec(const plansql::PlannedSQL& sql) {
    BASE_ASSIGN_OR_RETURN(std::string text, sql.BuildStatic());
    return scratch_->pool()->Exec(text);
  }
  std::unique_ptr<testutil::ScratchDB> scratch_;
};

TEST_F(UserEnumPgTest, TypesValuesAndColumns) {
  const engineenv::Env& env = *engineenv::DefaultEnv();
  for (const char* name : {"OrderStatus", "SQLQuery", "Version2Type"}) {
    DefinitionPtr def = Definition::Make(name, {"ACTIVE", "it's"});
    ASSERT_TRUE(Exec(plansql::Format("CREATE TYPE $0 AS ENUM ('ACTIVE', 'it''s')",
                                     plansql::Identifiers({env.SchemaName, def->DBName()})))
                    .ok());
    // The schema is spelled out here but came from the environment above, so a count of 1 also
    // shows that the default schema is public.
    base::Result<pg::Rows> found = scratch_->pool()->Exec(
        "SELECT count(*) FROM pg_type t JOIN pg_namespace n ON n.oid = t.typnamespace WHERE n.nspname = 'public' "
        "AND t.typname = $1 AND t.typtype = 'e'",
        {pg::Text(def->DBName())});
    ASSERT_TRUE(found.ok()) << found.error().Message();
    EXPECT_EQ(found->Get(0, 0), "1") << def->DBName();

    // A column of the type, a value cast inline and a value bound through
    // the formatter.
    ASSERT_TRUE(Exec(plansql::Format("CREATE TABLE $0 (c $1)", plansql::Identifiers({"t_" + def->DBName()}),
                                     def->ToSQLDataType()))
                    .ok());
    auto quoted = std::make_shared<const Value>(def, "it's");
    base::Result<pg::Rows> inserted =
        Exec(plansql::Format("INSERT INTO $0 VALUES ($1) RETURNING c::text",
                             plansql::Identifiers({"t_" + def->DBName()}), quoted->ToSQL(env)));
    ASSERT_TRUE(inserted.ok()) << inserted.error().Message();
    EXPECT_EQ(inserted->Get(0, 0), "it's");
    base::Result<base::Value> param = value::FormatSQLParam(def, base::Value("ACTIVE"));
    ASSERT_TRUE(param.ok());
    base::Result<pg::Rows> selected = scratch_->pool()->Exec("SELECT $1::" + def->ToSQLDataType().String() + "::text",
                                                             {pg::Text(param->string_value())});
    ASSERT_TRUE(selected.ok()) << selected.error().Message();
    EXPECT_EQ(selected->Get(0, 0), "ACTIVE");
  }
  // The server refuses what the enum refuses.
  auto pink = std::make_shared<const Value>(Definition::Make("OrderStatus", {}), "PINK");
  // ToSQL does not validate, so PINK is rendered although the definition has no values. The type
  // order_status exists since the loop's first round, which leaves the unknown label as the reason
  // for the refusal.
  EXPECT_FALSE(Exec(plansql::Format("SELECT $0", pink->ToSQL(env))).ok());
}

}  // namespace
}  // namespace tessaro::userenum
