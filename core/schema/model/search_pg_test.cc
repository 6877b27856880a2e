// The search column's expression against a real server: PostgreSQL prints the
// generated column back as exactly our text for ordinary names (so migration
// finds nothing to change), and unusual names give a working column without
// changing what the statement does.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/schema/model/search.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::model {
namespace {

class SearchColumnPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_ = testutil::ScratchDB::Create();
    if (!scratch_) GTEST_SKIP() << "no PostgreSQL server";
  }
  void Exec(const std::string& sql) {
    base::Result<pg::Rows> rows = scratch_->pool()->Exec(sql);
    ASSERT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
  }
  std::string Generated(const std::string& table, const std::string& column) {
    base::Result<pg::Rows> rows = scratch_->pool()->Exec(
        "SELECT pg_get_expr(d.adbin, d.adrelid) FROM pg_attrdef d JOIN pg_attribute a "
        "ON a.attrelid = d.adrelid AND a.attnum = d.adnum WHERE d.adrelid = $1::regclass AND a.attname = $2",
        {pg::Text(table), pg::Text(column)});
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    if (!rows.ok() || rows->size() != 1) return "";
    return std::string(rows->Get(0, 0));
  }
  std::unique_ptr<testutil::ScratchDB> scratch_;
};

TEST_F(SearchColumnPgTest, OrdinaryNamesReadBackAsOurText) {
  Exec("CREATE TABLE posts (title text, body text, \"user\" text)");
  const std::vector<std::vector<std::string>> lists = {{"title"}, {"title", "body"}, {"body", "user", "title"}};
  for (const auto& columns : lists) {
    std::string expr = SearchColumnExpression(columns, "english");
    std::string name = SearchColumnName("posts", columns, "english");
    Exec("ALTER TABLE posts ADD COLUMN " + name + " tsvector GENERATED ALWAYS AS (" + expr + ") STORED");
    EXPECT_EQ(Generated("posts", name), expr);
  }
}

TEST_F(SearchColumnPgTest, UnusualNamesWorkWithoutInjection) {
  Exec("CREATE TABLE docs (\"Body\"\"x\" text, keep int)");
  Exec("CREATE TEXT SEARCH CONFIGURATION \"it's\" (COPY = english)");
  std::string expr = SearchColumnExpression({"Body\"x"}, "it's");
  Exec("ALTER TABLE docs ADD COLUMN s tsvector GENERATED ALWAYS AS (" + expr + ") STORED");
  Exec("INSERT INTO docs VALUES ('running dogs', 1)");
  base::Result<pg::Rows> rows = scratch_->pool()->Exec("SELECT s::text FROM docs");
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  EXPECT_EQ(rows->Get(0, 0), "'dog':2 'run':1");

  // A language that tries to end the literal stays one (unknown) configuration
  // name: the statement fails and nothing else runs.
  expr = SearchColumnExpression({"keep"}, "english'::regconfig, ''))) STORED; DROP TABLE docs; --");
  base::Result<pg::Rows> bad =
      scratch_->pool()->Exec("ALTER TABLE docs ADD COLUMN t tsvector GENERATED ALWAYS AS (" + expr + ") STORED");
  EXPECT_FALSE(bad.ok());
  EXPECT_TRUE(scratch_->pool()->Exec("SELECT keep FROM docs").ok());
}

}  // namespace
}  // namespace tessaro::model
