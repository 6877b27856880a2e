#include <gmock/gmock.h>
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

TEST(PgArrayTest, ValueParams) {
  using base::Value;
  struct Case {
    Value in;
    Param want;
  };
  base::Timestamp ts{.time = absl::FromUnixNanos(1706695200123456789), .offset_seconds = 3600};
  std::vector<Case> cases = {
      {Value(), std::nullopt},
      {Value(true), "true"},
      {Value(int32_t{-3}), "-3"},
      {Value(int64_t{9007199254740993}), "9007199254740993"},
      {Value(0.1), "0.1"},
      {Value("it's \\ \"q\""), "it's \\ \"q\""},
      {Value(base::EnumText{"enum.Direction", "ASC"}), "ASC"},
      {Value::Bytes(std::string("\x00\xff", 2)), "\\x00ff"},
      {Value(ts), "2024-01-31T11:00:00.123456789+01:00"},
      {Value(base::Date{2024, 2, 29}), "2024-02-29"},
      {Value(base::List{Value("a,b"), Value(), Value("NULL"), Value(base::List{Value(int32_t{1})})}),
       "{\"a,b\",NULL,\"NULL\",\"{\\\"1\\\"}\"}"},
      {Value::Vector({1, 0.5}), "[1,0.5]"},
      {Value(base::Object{{"k", Value(int32_t{1})}}), "{\"k\":1}"},
  };
  for (const Case& c : cases) {
    base::Result<Param> got = ValueParam(c.in);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want) << base::Sprintf("%v", c.in);
  }
  EXPECT_EQ(ValueParam(Value(std::string("a\0b", 3))).error().Message(),
            "parameter \"a\\x00b\" must not contain NUL (\\x00) characters");
  EXPECT_FALSE(ValueParam(Value(base::List{Value(std::string("\0", 1))})).ok());
  EXPECT_EQ(ValueParam(Value::Remove()).error().Message(), "cannot bind jq.removeMarker <remove> as a SQL parameter");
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
           {"host=h\tpassword=secret user=u", "host=h\tpassword=xxxxx user=u"},
           {"host=h\npassword=secret\nuser=u", "host=h\npassword=xxxxx\nuser=u"},
           {"host=h sslpassword=secret sslkey=/k", "host=h sslpassword=xxxxx sslkey=/k"},
           {"password=a\\ secret user=u", "password=xxxxx user=u"},
           {"password='a\\' secret' user=u", "password=xxxxx user=u"},
           {"host=h password", "host=h password xxxxx"},
           {"host=h password 'secret'", "host=h password xxxxx"},
           {"postgres://u:pa/ss@h/db", "postgres://u:xxxxx@h/db"},
           {"postgres://u:pa?ss@h/db", "postgres://u:xxxxx@h/db"},
           {"postgresql://u:p@ss@h:5432/db", "postgresql://u:xxxxx@h:5432/db"},
           {"postgres://u@h/db?sslpassword=secret&Password=s2", "postgres://u@h/db?sslpassword=xxxxx&Password=xxxxx"},
           {"postgres://h/db?pass%77ord=secret", "postgres://h/db?pass%77ord=xxxxx"},
           {"postgres://h/db?password=se@cret", "postgres://h/db?password=xxxxx"},
           {"postgres://h:5432/db?sslmode=disable", "postgres://h:5432/db?sslmode=disable"},
           // An '@' in a query value is no end of a user part.
           {"postgres://h:5432/db?application_name=a@b&password=p@w",
            "postgres://h:5432/db?application_name=a@b&password=xxxxx"},
           {"postgres://u:pw@h:5432?bogus=1", "postgres://u:xxxxx@h:5432?bogus=1"},
           {"postgres://u@h:5432?password=pw&bogus=1", "postgres://u@h:5432?password=xxxxx&bogus=1"},
       }) {
    EXPECT_EQ(MaskPassword(c.in), c.out) << c.in;
  }
}

// libpq's parse errors quote the text they could not read: the secrets in it
// are masked, names of options stay readable.
TEST(PgConnStringTest, ParseErrorsAreMasked) {
  for (const char* conninfo : {"postgres://u:s3%zzcret@h/db", "host=h password='s3cret", "host=h s3cret",
                               "postgres://u:s3cret@[h/db", "postgres://h/db?password=s3cret=x",
                               "postgres://h/db?password=s3%zzcret", "postgres://u:s3cret@h?bogus=1"}) {
    auto pool = Pool::Open(conninfo);
    ASSERT_FALSE(pool.ok()) << conninfo;
    EXPECT_EQ(pool.error().Message().find("s3"), std::string::npos) << pool.error().Message();
    EXPECT_NE(pool.error().Message().find("pq: "), std::string::npos) << pool.error().Message();
    auto kv = URLToKeyValue(conninfo);
    if (!kv.ok()) {
      EXPECT_EQ(kv.error().Message().find("s3"), std::string::npos) << kv.error().Message();
    }
  }
  struct Case {
    const char* conninfo;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"host=h bogus_key=1 password=pw", "pq: invalid connection option \"bogus_key\""},
           {"host=h dbname", "pq: missing \"=\" after \"dbname\" in connection info string"},
           {"postgres://u:pw@127.0.0.1:5432?bogus=1", "pq: invalid URI query parameter: \"bogus\""},
           {"postgresql://127.0.0.1?password=pw&bogus=1", "pq: invalid URI query parameter: \"bogus\""},
           {"postgres://u:pw@127.0.0.1/db?bogus=1", "pq: invalid URI query parameter: \"bogus\""},
           {"postgres://u:pw@[::1/db",
            "pq: end of string reached when looking for matching \"]\" in IPv6 host address in URI: "
            "\"postgres://u:xxxxx@[::1/db\""},
       }) {
    auto pool = Pool::Open(c.conninfo);
    ASSERT_FALSE(pool.ok()) << c.conninfo;
    EXPECT_EQ(pool.error().Message(), c.message) << c.conninfo;
  }
  constexpr char kWithNUL[] = "host=h\0 password=x";
  EXPECT_THAT(Pool::Open(std::string(kWithNUL, sizeof kWithNUL - 1)).error().Message(),
              ::testing::HasSubstr("must not contain NUL"));
}

}  // namespace
}  // namespace pg
