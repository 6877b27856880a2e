/*
 * Checks the type-name grammar against a real server: each sample must pass IsTypeName and then
 * survive a cast sent through a scratch database. Without a server the test is skipped rather than
 * failed.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/schema/model/model.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::model {
namespace {

// Every built-in type text the grammar accepts is one the server reads as a
// type.
TEST(TypeNamePgTest, AcceptedTypesCastOnTheServer) {
  auto scratch = testutil::ScratchDB::Create();
  if (!scratch) GTEST_SKIP() << "no PostgreSQL server";
  for (const char* type :
       {"text", "varchar(36)", "character varying(36)", "numeric(10, 2)", "numeric(10,2)", "double precision",
        "timestamp with time zone", "timestamp(3) with time zone", "timestamptz", "integer[]", "int[][]", "int[3]",
        "\"char\"", "bit varying(8)", "pg_catalog.int8", "\"pg_catalog\".\"text\"", "jsonb", "uuid", "interval"}) {
    ASSERT_TRUE(IsTypeName(type)) << type;
    // Casting NULL makes the server resolve the type name without needing a valid value for it.
    base::Result<pg::Rows> rows = scratch->pool()->Exec(std::string("SELECT NULL::") + type);
    EXPECT_TRUE(rows.ok()) << type << ": " << (rows.ok() ? "" : rows.error().Message());
  }
}

}  // namespace
}  // namespace tessaro::model
