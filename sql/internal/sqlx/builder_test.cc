/*
 * Checks the exact text the builder produces, chiefly how spaces, commas, quotes and line breaks
 * meet between calls. The fixture supplies a table that belongs to schema "public" and a column
 * with only a name. Several tests read String() midway and continue writing, which relies on
 * reading leaving the buffer alone.
 */
#include "sql/internal/sqlx/builder.h"

#include "gtest/gtest.h"

namespace tessaro::sqlx {
namespace {

class BuilderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pub = a.New<sqlschema::Schema>("public");
    users = a.New<sqlschema::Table>("users");
    // Joining the schema is what gives the table its "public" prefix in the expectations below.
    pub->AddTables({users});
    id = a.New<sqlschema::Column>("id");
  }
  sqlschema::Arena a;
  sqlschema::Schema* pub;
  sqlschema::Table* users;
  sqlschema::Column* id;
};

TEST_F(BuilderTest, PhrasesAndQualifiedNames) {
  Builder b = Builder::Postgres();
  b.P("CREATE TABLE").Table(users);
  EXPECT_EQ(b.String(), R"(CREATE TABLE "public"."users")");
  // The empty phrase adds no extra space, and each Comma replaces the space left by the token
  // before it.
  b.Wrap([&](Builder& b) { b.P("a", "", "b").Comma().Ident("c").Comma().Int64(-3); });
  EXPECT_EQ(b.String(), R"(CREATE TABLE "public"."users" (a b, "c", -3))");

  Builder c = Builder::Postgres();
  c.TableColumn(users, id).TableResource(users, a.New<sqlschema::Index>("i"));
  EXPECT_EQ(c.String(), R"("public"."users"."id" "public"."users"."i")");
}

TEST_F(BuilderTest, QualifierOverride) {
  // An empty string is a present override and suppresses the prefix, unlike passing nothing.
  Builder unqualified = Builder::Postgres(std::string(""));
  unqualified.Table(users);
  EXPECT_EQ(unqualified.String(), R"("users")");
  Builder other = Builder::Postgres(std::string("other"));
  other.Table(users);
  EXPECT_EQ(other.String(), R"("other"."users")");
  // A clone qualifies by the objects' own schemas again.
  Builder clone = other.Clone();
  clone.P("AND").Table(users);
  EXPECT_EQ(clone.String(), R"("other"."users" AND "public"."users")");
  // A table without a schema is unqualified.
  Builder bare = Builder::Postgres();
  bare.Table(a.New<sqlschema::Table>("t"));
  EXPECT_EQ(bare.String(), R"("t")");
}

TEST_F(BuilderTest, IdentDoublesClosingQuote) {
  Builder b = Builder::Postgres();
  // An empty name writes nothing at all, not a pair of quotes, so the calls on both sides leave no
  // trace.
  b.Ident("").Ident(R"(a"b)").Ident("");
  EXPECT_EQ(b.String(), R"("a""b")");
}

TEST_F(BuilderTest, EmptyForms) {
  Builder b;
  // Comma needs earlier text and NL needs an indent unit; with neither, the buffer stays empty.
  b.Comma().NL();
  EXPECT_EQ(b.String(), "");
  b.P("f").Wrap([](Builder&) {});
  EXPECT_EQ(b.String(), "f ()");
  Builder q;
  // Quote adds only the outer quotes. The writer must supply inner ones already doubled, as it
  // does here.
  q.P("IS").Quote("", [](Builder& b) { b.WriteString("it''s"); });
  EXPECT_EQ(q.String(), "IS 'it''s'");
}

TEST_F(BuilderTest, MapAndErrors) {
  std::vector<std::string> items{"a", "b", "c"};
  Builder b;
  b.MapComma(items, [](const std::string& s, Builder& b) { b.P(s); });
  EXPECT_EQ(b.String(), "a, b, c");
  Builder e;
  base::Error err = e.MapCommaErr(items, [](const std::string& s, Builder& b) -> base::Error {
    if (s == "b") return base::New("bad b");
    b.P(s);
    return {};
  });
  EXPECT_EQ(err.Message(), "bad b");
  // The comma is written before the writer runs for "b", so it remains after the failure.
  EXPECT_EQ(e.String(), "a,");
  Builder w;
  err = w.WrapErr([](Builder& b) -> base::Error {
    b.P("x");
    return base::New("fail");
  });
  EXPECT_EQ(err.Message(), "fail");
  // The closing parenthesis replaces the space after x although the writer returned an error.
  EXPECT_EQ(w.String(), "(x)");
}

TEST_F(BuilderTest, IndentedStatement) {
  Builder b = Builder::Postgres(std::nullopt, "  ");
  std::vector<std::string> cols{"a int", "b int"};
  b.P("CREATE TABLE").Table(users).WrapIndent([&](Builder& b) {
    b.MapIndent(cols, [](const std::string& c, Builder& b) { b.P(c); });
    // Still at the inner level, so an item added by hand after MapIndent lines up with the mapped
    // ones. WrapIndent steps back out before the final parenthesis.
    b.Comma().NL().P("PRIMARY KEY (a)");
  });
  EXPECT_EQ(b.String(), "CREATE TABLE \"public\".\"users\" (\n  a int,\n  b int,\n  PRIMARY KEY (a)\n)");
}

TEST_F(BuilderTest, FuncCall) {
  auto* f = a.New<sqlschema::Func>("fn");
  pub->AddFuncs({f});
  Builder b;
  b.P("SELECT").FuncCall(f, {"1", "'x'"});
  EXPECT_EQ(b.String(), R"(SELECT "public"."fn"(1, 'x'))");
}

}  // namespace
}  // namespace tessaro::sqlx
