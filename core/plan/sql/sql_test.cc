/*
 * Pins down the exact text, parameters and errors that come out of SQL fragments. The literal
 * helpers, Param, Count, Format and Join return fragments that carry their errors with them, so a
 * failure shows only when AsError, String or a build call looks at the result. Build and MustBuild
 * turn a fragment into a Template with numbered parameters, while BuildStatic returns bare text
 * and refuses parameters.
 */
#include "core/plan/sql/sql.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessaro::plansql {
namespace {

// Each call allocates a new node and Params is compared by pointer, so the tests check which node
// landed in a slot, not merely its number.
graph::NodePtr Lit(int32_t v) { return std::make_shared<graph::Literal>(base::Value(v)); }

TEST(PlannedSQLTest, FormatNumbersParametersInTextOrder) {
  graph::NodePtr n = Lit(1);
  base::Result<Template> t = Format("$0 = $0", Param(n)).Build();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // A parameter is written with a space on each side, hence the double spaces. One node used twice
  // takes two slots.
  EXPECT_EQ(t->SQL, " $1  =  $2 ");
  ASSERT_EQ(t->Params.size(), 2u);
  EXPECT_EQ(t->Params[0], n);
  EXPECT_EQ(t->Params[1], n);

  graph::NodePtr m = Lit(2);
  // Numbers follow the text, not the argument order: `$1` comes first, so m takes slot 1 and n
  // slot 2. A placeholder has one digit, so `$12` is argument 1 followed by a plain 2, and `$$`
  // writes one dollar sign.
  t = Format("f($1, $0) || $$x || $12", Param(n), Param(m)).Build();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->SQL, "f( $1 ,  $2 ) || $x ||  $3 2");
  EXPECT_EQ(t->Params, (graph::NodeList{m, n, m}));
}

TEST(PlannedSQLTest, CountSlots) {
  graph::NodePtr a = Lit(1), n = Lit(20), m = Lit(5), b = Lit(3);
  // Text that looks like a parameter stays as written; the parameters after
  // a count are numbered without it in the counted text.
  Template t = Format("SELECT $0, $1 FROM (SELECT 1 LIMIT $2) x LIMIT $3 OFFSET $4", Param(a),
                      StringLiteral(" $3 "), Count(Param(m)), Count(Format("$0::integer", Param(n))), Param(b))
                   .MustBuild();
  EXPECT_EQ(t.SQL, "SELECT  $1 , ' $3 ' FROM (SELECT 1 LIMIT  $2 ) x LIMIT  $3 ::integer OFFSET  $4 ");
  EXPECT_EQ(t.Params, (graph::NodeList{a, m, n, b}));
  // Counts holds zero-based indexes into Params: 1 and 2 are m and n.
  EXPECT_EQ(t.Counts, (std::vector<int64_t>{1, 2}));
  // The values line up with Counts, so 5 replaces m and 20 replaces n. With those two slots gone,
  // b moves from $4 to $2.
  EXPECT_EQ(t.CountedText(std::vector<int64_t>{5, 20}),
            "SELECT  $1 , ' $3 ' FROM (SELECT 1 LIMIT  5 ) x LIMIT  20 ::integer OFFSET  $2 ");
  // Only a fragment with exactly one parameter is a count.
  for (const PlannedSQL& f : {Count(Int64Literal(5)), Count(SQLNull()), Count(Format("$0 + $1", Param(a), Param(b)))}) {
    Template plain = f.MustBuild();
    EXPECT_TRUE(plain.Counts.empty()) << plain.SQL;
    EXPECT_TRUE(plain.CountedSQL.empty()) << plain.SQL;
  }
}

TEST(PlannedSQLTest, FormatErrors) {
  PlannedSQL a = StringLiteral("a");
  struct Case {
    PlannedSQL got;
    const char* want;
  };
  // Ten arguments is also the reach of a one-digit placeholder, `$0` to `$9`. An argument that no
  // placeholder names is an error too, so it cannot vanish unnoticed.
  std::vector<Case> cases = {
      {Format("x $", a), "invalid format x $: ends with $"},
      {Format("$0 $a", a), "invalid format $0 $a: placeholder could not be parsed: $a"},
      {Format("$0", a, a), "invalid format $0: missing a placeholder for argument 1"},
      {Format("$2", a), "invalid format $2: only 1 arguments were provided but format string has placeholder $2"},
      {Format("$0", a, a, a, a, a, a, a, a, a, a, a),
       "invalid format $0: at most 10 arguments are supported, 11 were provided"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.got.AsError().Message(), c.want);
    EXPECT_EQ(c.got.String(), std::string("Error: ") + c.want);
  }
  // A format error drops what the arguments carried.
  PlannedSQL bad = StringLiteral(std::string("a\0b", 3));
  EXPECT_EQ(Format("$1", bad).AsError().Message(),
            "invalid format $1: only 1 arguments were provided but format string has placeholder $1");
  // Otherwise the arguments' errors travel along.
  EXPECT_EQ(Format("x($0)", bad).String(), "SQL: x(); Error: str \"a\\x00b\" must not contain NUL (\\x00) characters");
}

TEST(PlannedSQLTest, Literals) {
  struct Case {
    PlannedSQL got;
    const char* want;
  };
  // String literals double the single quote but leave backslashes and newlines as they are.
  // Precision -1 writes the digits the value needs, without an exponent, while 3 pads 2.5 to
  // 2.500. Timestamps are cut, not rounded, to microseconds: 123456789 ns becomes .123456. The
  // offset shifts the clock time as well: 10:00 UTC at -05:30 reads 04:30.
  std::vector<Case> cases = {
      {StringLiteral("it's"), "'it''s'"},
      {StringLiteral(""), "''"},
      {StringLiteral("a\\'b\nc"), "'a\\''b\nc'"},
      {Identifiers({"public", "my\"table"}), "\"public\".\"my\"\"table\""},
      {Int64Literal(-3), "-3"},
      {Int64Literal(INT64_MIN), "-9223372036854775808"},
      {Float64Literal(2.5, 3), "2.500"},
      {Float64Literal(1.0, -1), "1"},
      {Float64Literal(0.1, -1), "0.1"},
      {Float64Literal(-1e21, -1), "-1000000000000000000000"},
      {Float64Literal(1e-7, -1), "0.0000001"},
      {DateLiteral(base::Date{2024, 1, 31}), "date '2024-01-31'"},
      {TimestampLiteral(base::Timestamp{.time = absl::FromUnixSeconds(1706695200)}),
       "timestamptz '2024-01-31T10:00:00.000000Z'"},
      {TimestampLiteral(
           base::Timestamp{.time = absl::FromUnixNanos(1706695200123456789), .offset_seconds = -(5 * 3600 + 30 * 60)}),
       "timestamptz '2024-01-31T04:30:00.123456-05:30'"},
      {Aggregate("AVG"), "AVG"},
      {SQLTrue(), "true"},
      {SQLFalse(), "false"},
      {SQLNull(), "null"},
      {SQLExcluded(), "excluded"},
      {SQLStar(), "*"},
      {SQLDistinct(), "DISTINCT"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.String(), c.want);
}

TEST(PlannedSQLTest, LiteralErrors) {
  struct Case {
    PlannedSQL got;
    const char* want;
  };
  // The strings with a NUL are built with an explicit length, since construction from a plain C
  // string would stop at the NUL.
  std::vector<Case> cases = {
      {Identifiers({}), "the slice of identifiers must not be empty"},
      {Identifiers({std::string("a\0", 2)}), "identifier \"a\\x00\" must not contain NUL (\\x00) characters"},
      {Float64Literal(1, 16), "16 is not a valid precision for PlannedSQL conversion"},
      {Float64Literal(1, -2), "-2 is not a valid precision for PlannedSQL conversion"},
      {Float64Literal(std::nan(""), 2), "NaN cannot be converted to a PlannedSQL, invalid result: NaN"},
      {Float64Literal(-std::numeric_limits<double>::infinity(), -1),
       "-Inf cannot be converted to a PlannedSQL, invalid result: -Inf"},
      {Aggregate("count"), "invalid aggregate function: count"},
      {SchemaSQL(std::string("now()\0", 6)), "SQL text from the schema must not contain a NUL character"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got.AsError().Message(), c.want);

  // Schema SQL is kept as written.
  EXPECT_EQ(SchemaSQL("now() + interval '1 day'").BuildStatic().value(), "now() + interval '1 day'");

  // The empty name keeps the quoted neighbour and the point.
  PlannedSQL partial = Identifiers({"a", ""});
  EXPECT_FALSE(partial.IsEmpty());
  EXPECT_EQ(partial.String(), "SQL: \"a\".; Error: identifier must not be empty");
  EXPECT_EQ(Identifiers({"", "", "b"}).AsError().Message(),
            "identifier must not be empty\nidentifier must not be empty");
}

TEST(PlannedSQLTest, BuildStaticAndEmptiness) {
  EXPECT_TRUE(PlannedSQL().IsEmpty());
  EXPECT_FALSE(SQLNull().IsEmpty());
  EXPECT_TRUE(PlannedSQL().AsError().is_nil());
  EXPECT_EQ(*Format("SELECT $0", SQLStar()).BuildStatic(), "SELECT *");

  base::Result<std::string> with_param = Format("SELECT $0", Param(Lit(7))).BuildStatic();
  ASSERT_FALSE(with_param.ok());
  const ErrHasParams* e = base::As<ErrHasParams>(with_param.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->SQL, "SELECT  $1 ");
  EXPECT_EQ(with_param.error().Message(), "expected a static SQL with no parameters, but got {SELECT  $1  [7]}");

  // When a fragment has both a parameter and an error of its own, the carried error is reported
  // instead of ErrHasParams.
  base::Result<std::string> carried = Format("SELECT $0, $1", Param(Lit(7)), Aggregate("x")).BuildStatic();
  ASSERT_FALSE(carried.ok());
  EXPECT_EQ(base::As<ErrHasParams>(carried.error()), nullptr);
  EXPECT_EQ(carried.error().Message(), "SQL: SELECT  $1 , ; Error: invalid aggregate function: x");
}

TEST(PlannedSQLTest, JoinAndTemplate) {
  graph::NodePtr a = Lit(1);
  // A failed item adds no text, but its separator stays, hence the trailing comma.
  PlannedSQL list = Join({Param(a), SQLNull(), Aggregate("?")}, ",");
  EXPECT_EQ(list.String(), "SQL:  $1 ,null,; Error: invalid aggregate function: ?");
  EXPECT_EQ(Join({}, ",").IsEmpty(), true);

  Template t = Format("SELECT $0", Param(a)).MustBuild();
  EXPECT_EQ(t.Run(request::Context()).error().Message(),
            "sql.Template does not implement Run(ctx). It should have been prepared");
  EXPECT_EQ(base::Sprintf("%T %+v", t, t), "sql.Template {SQL:SELECT  $1  Params:[1] Counts:[] CountedSQL:[]}");
}

TEST(PlannedSQLDeathTest, MustBuildEndsTheProcessOnErrors) {
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run. The
  // text is a pattern matched against the child's stderr.
  EXPECT_EXIT(Aggregate("x").MustBuild(), testing::ExitedWithCode(2),
              "Failed to build SQL: Error: invalid aggregate function: x");
}

}  // namespace
}  // namespace tessaro::plansql
