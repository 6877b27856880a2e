/*
 * Checks the rules that decide whether an index part's operator class can be left out: first the
 * class table, then IndexOpClass::DefaultFor on small indexes, and last the class's text form and
 * its parameter parser. In the fixture, Part builds a one-column index and DefaultFor asks about
 * the part it returns, turning an error into a test failure. Cases that expect an error, or that
 * need an expression instead of a column, build or call things directly. No database is needed.
 */
#include "gtest/gtest.h"
#include "sql/postgres/internal/convert.h"
#include "sql/postgres/internal/postgresop/postgresop.h"
#include "sql/postgres/types.h"

namespace tessaro::postgres {
namespace {

using namespace internal;  // the rules and conversions under test

// The exact counts tie the test to the table, so adding or removing a class means updating them
// here as well.
TEST(OperatorClassTableTest, Shape) {
  int defaults = 0;
  for (const postgresop::Class& c : postgresop::Classes()) defaults += c.Default ? 1 : 0;
  EXPECT_EQ(postgresop::Classes().size(), 194u);
  EXPECT_EQ(defaults, 128);
  EXPECT_TRUE(postgresop::HasClass("gin_trgm_ops"));
  EXPECT_TRUE(postgresop::HasClass("varchar_ops"));
  EXPECT_FALSE(postgresop::HasClass("vector_l2_ops"));
  EXPECT_TRUE(postgresop::IsDefault("int4_ops", "HASH", "integer"));
  EXPECT_FALSE(postgresop::IsDefault("varchar_ops", "BTREE", "text"));
  EXPECT_TRUE(postgresop::IsDefault("spgist_geometry_ops_2d", "SPGIST", "geometry"));
}

class DefaultForTest : public ::testing::Test {
 protected:
  // A single-part index on a column of the given type, with an optional method.
  std::pair<sqlschema::Index*, sqlschema::IndexPart*> Part(const std::string& type, const std::string& method = "") {
    auto* c = a.New<sqlschema::Column>("c")->SetType(*postgres::ParseType(a, type));
    auto* idx = a.New<sqlschema::Index>("i")->AddColumns({c});
    // Without a method no IndexType is attached, and the absent attribute means BTREE.
    // Part("integer") is therefore judged as a BTREE index.
    if (!method.empty()) idx->AddAttrs({a.New<IndexType>(method)});
    return {idx, idx->Parts[0]};
  }
  bool DefaultFor(const IndexOpClass& oc, std::pair<sqlschema::Index*, sqlschema::IndexPart*> p) {
    auto r = oc.DefaultFor(p.first, p.second);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && *r;
  }
  // Owns the columns, indexes and types that the tests build, so the raw pointers returned by Part
  // hold as long as the fixture does.
  Arena a;
};

TEST_F(DefaultForTest, Cases) {
  EXPECT_TRUE(DefaultFor(IndexOpClass("int4_ops"), Part("integer")));
  // Inspection stores the method in lower case.
  EXPECT_TRUE(DefaultFor(IndexOpClass("int4_ops"), Part("int", "hash")));
  EXPECT_FALSE(DefaultFor(IndexOpClass("varchar_ops"), Part("varchar(10)")));
  // The same class and column type pass above with no method and with hash, so the method alone
  // changes the answer.
  EXPECT_FALSE(DefaultFor(IndexOpClass("int4_ops"), Part("integer", "gin")));
  EXPECT_TRUE(DefaultFor(IndexOpClass("array_ops"), Part("text[]", "GIN")));
  EXPECT_TRUE(DefaultFor(IndexOpClass("jsonb_ops"), Part("jsonb", "gin")));
  // The catalogue's spelling of modified and time types is recognised too.
  EXPECT_TRUE(DefaultFor(IndexOpClass("timestamptz_ops"), Part("timestamptz(3)")));
  EXPECT_TRUE(DefaultFor(IndexOpClass("bpchar_ops"), Part("character(10)")));
  EXPECT_TRUE(DefaultFor(IndexOpClass("numeric_ops"), Part("numeric(10,2)")));

  // The column starts as an integer and has its type replaced afterwards, so DefaultFor sees the
  // enum.
  auto enum_part = Part("integer");
  enum_part.second->C->Type->Type = a.New<sqlschema::EnumType>("e", std::vector<std::string>{"a"});
  EXPECT_TRUE(DefaultFor(IndexOpClass("enum_ops"), enum_part));

  // A class marked default without parameters is the default whatever the part.
  EXPECT_TRUE(DefaultFor(IndexOpClass("anything", true), Part("text")));
  // Name, mark and column type would all give true; the single parameter is what makes it false.
  IndexOpClass with_params("int4_ops", true);
  with_params.Params.push_back({"siglen", "32"});
  EXPECT_FALSE(DefaultFor(with_params, Part("integer")));

  auto* expr_index = a.New<sqlschema::Index>("e")->AddExprs({a.New<sqlschema::RawExpr>("lower(c)")});
  EXPECT_FALSE(*IndexOpClass("text_ops").DefaultFor(expr_index, expr_index->Parts[0]));

  // Calls the method directly because the fixture's DefaultFor would report the expected error as
  // a failure.
  auto bad = Part("integer");
  bad.second->C->Type->Type = a.New<sqlschema::UnsupportedType>("x");
  EXPECT_EQ(IndexOpClass("x_ops").DefaultFor(bad.first, bad.second).error().Message(),
            "postgres: format operator-class type *schema.UnsupportedType: postgres: unsupported type: \"x\"");
}

TEST(IndexOpClassTest, TextFormRoundTrips) {
  IndexOpClass c("gist_trgm_ops");
  c.Params.push_back({"siglen", "32"});
  EXPECT_EQ(c.String(), "gist_trgm_ops(siglen=32)");
  IndexOpClass back;
  // An Error converts to true when it holds a failure, so ASSERT_FALSE means that the text was
  // read.
  ASSERT_FALSE(back.UnmarshalText(c.String()));
  EXPECT_TRUE(back.Equal(c));
  IndexOpClass plain;
  ASSERT_FALSE(plain.UnmarshalText("text_pattern_ops"));
  EXPECT_EQ(plain.String(), "text_pattern_ops");
  EXPECT_FALSE(plain.Equal(c));

  IndexOpClass two("x");
  two.Params = {{"a", "1"}, {"b", "2"}};
  EXPECT_EQ(two.String(), "x(a=1, b=2)");
}

TEST(IndexOpClassTest, ParseParams) {
  IndexOpClass c("x");
  // Pieces without exactly one key and one value are skipped, not rejected: "broken" has no value
  // and "a=b=c" splits in three, which leaves two parameters. The blank after each comma is not
  // part of the key.
  ASSERT_FALSE(c.parseParams("{siglen=32, broken, a=b=c, k=v}"));
  ASSERT_EQ(c.Params.size(), 2u);
  EXPECT_EQ(c.Params[0], (IndexOpClass::Param{"siglen", "32"}));
  EXPECT_EQ(c.Params[1], (IndexOpClass::Param{"k", "v"}));
  EXPECT_FALSE(c.parseParams(""));
  EXPECT_EQ(c.parseParams("siglen=32").Message(),
            "postgres: unexpected operator class parameters format: \"siglen=32\"");
  IndexOpClass named;
  // The name is kept even though the parameters fail to parse.
  EXPECT_TRUE(named.UnmarshalText("name(broken"));
  EXPECT_EQ(named.Name, "name");
}

}  // namespace
}  // namespace tessaro::postgres
