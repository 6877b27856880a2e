#include <gtest/gtest.h>

#include "lib/pg/pg.h"

namespace pg {
namespace {

TEST(PgArrayTest, LiteralRoundTrip) {
  std::vector<std::optional<std::string>> elems = {"plain", "", std::nullopt, "NULL", "a,b", "{x}", "q\"uote",
                                                   "back\\slash", " blank ", "é😀"};
  std::string lit = ArrayLiteral(elems);
  EXPECT_EQ(lit, R"({"plain","",NULL,"NULL","a,b","{x}","q\"uote","back\\slash"," blank ","é😀"})");
  auto back = ParseArrayLiteral(lit);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, elems);
  // The server's own output leaves simple elements unquoted.
  EXPECT_EQ(*ParseArrayLiteral("{1,NULL,\"NULL\",abc}"),
            (std::vector<std::optional<std::string>>{"1", std::nullopt, "NULL", "abc"}));
  EXPECT_TRUE(ParseArrayLiteral("{}")->empty());
  for (const char* bad : {"", "{", "1,2", "{\"a}", "{a\\}"}) EXPECT_FALSE(ParseArrayLiteral(bad).ok()) << bad;
}

TEST(PgArrayTest, Quoting) {
  EXPECT_EQ(QuoteIdentifier("a\"b"), "\"a\"\"b\"");
  EXPECT_EQ(QuoteLiteral("it's \\"), "'it''s \\'");
  EXPECT_EQ(*Float(0.1), "0.1");
  EXPECT_EQ(*Float(1e300), "1e+300");
}

TEST(PgConnStringTest, URLAndMasking) {
  auto kv = URLToKeyValue("postgresql://u:p%40ss@localhost:5433/app?sslmode=disable");
  ASSERT_TRUE(kv.ok()) << kv.error().Message();
  EXPECT_NE(kv->find("user='u'"), std::string::npos);
  EXPECT_NE(kv->find("password='p@ss'"), std::string::npos);
  EXPECT_NE(kv->find("dbname='app'"), std::string::npos);
  EXPECT_NE(kv->find("port='5433'"), std::string::npos);
  EXPECT_EQ(*URLToKeyValue("host=x dbname=y"), "host=x dbname=y");
  EXPECT_FALSE(URLToKeyValue("postgres://[::1").ok());

  struct Case {
    const char* in;
    const char* out;
  };
  for (const Case& c : std::vector<Case>{
           {"postgres://u:secret@h/db", "postgres://u:xxxxx@h/db"},
           {"postgres://h/db?user=u&password=secret&sslmode=disable",
            "postgres://h/db?user=u&password=xxxxx&sslmode=disable"},
           {"host=h password=secret user=u", "host=h password=xxxxx user=u"},
           {"host=h password = 'se cr\\'et' user=u", "host=h password=xxxxx user=u"},
           {"host=h user=u", "host=h user=u"},
       }) {
    EXPECT_EQ(MaskPassword(c.in), c.out) << c.in;
  }
}

}  // namespace
}  // namespace pg
