/*
 * Checks, with no database, how raw input becomes literal nodes and how these turn into SQL text,
 * bound parameters and run results. Most tests are tables that compare exact strings; "%T %v"
 * prints a Go-style type name before the value, so a right value of the wrong type fails too. The
 * same node is run in a plain context and in one of the "Format" phase, since the two may give
 * different types. The later tests look up scalars by name for their coercers, SQL formatters and
 * output conversions, which works only after Init has registered them.
 */
#include "core/schema/model/scalar/literal/literal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "core/execution/graph/env/env.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/value/sql.h"
#include "core/operation/node/variable/variable.h"
#include "core/schema/model/template/servervalue/servervalue.h"
#include "lib/base/value_json.h"

namespace tessaro::literal {
namespace {

class LiteralTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
  const engineenv::Env& env() const { return *engineenv::DefaultEnv(); }
};

// The first argument fixes the instant and the offset only how it is written: 1709200800000000 is
// 10:00 UTC on 2024-02-29 and, with 2 * 3600, reads 12:00+02:00.
base::Timestamp At(int64_t unix_micros, int offset_seconds) {
  return base::Timestamp{absl::FromUnixMicros(unix_micros), offset_seconds};
}

// Dereferences the parse result unchecked, so the text must be a valid UUID; upper case and
// missing hyphens are accepted, as the SQL test shows.
base::UUID MustUUID(std::string_view text) { return *base::UUID::Parse(text); }

TEST_F(LiteralTest, SQL) {
  struct Case {
    value::ValuePtr v;
    std::string sql;
  };
  // The smallest Int64 needs its parentheses: in PostgreSQL "::" binds tighter than the minus
  // sign, so without them 9223372036854775808 would be cast first, which is one more than bigint
  // holds. The Float cases 1e21 and -2.5e-7 pin the notation without an exponent, and the UUID
  // case shows that compact upper-case input is written in canonical lower case.
  const std::vector<Case> cases = {
      {std::make_shared<String>("it's"), "'it''s'"},
      {std::make_shared<Int>(-3), "-3"},
      {std::make_shared<Int64>(9007199254740993), "9007199254740993::bigint"},
      {std::make_shared<Int64>(std::numeric_limits<int64_t>::min()), "(-9223372036854775808)::bigint"},
      {std::make_shared<Float>(0.1), "0.1::double precision"},
      {std::make_shared<Float>(1e21), "1000000000000000000000::double precision"},
      {std::make_shared<Float>(-2.5e-7), "-0.00000025::double precision"},
      {std::make_shared<Boolean>(true), "true"},
      {std::make_shared<Boolean>(false), "false"},
      {std::make_shared<Date>(base::Date{2024, 2, 29}), "date '2024-02-29'"},
      {std::make_shared<Timestamp>(At(1709200800123456, 2 * 3600)), "timestamptz '2024-02-29T12:00:00.123456+02:00'"},
      {std::make_shared<UUID>(MustUUID("0190A5A87D477C6A8000000000000001")),
       "'0190a5a8-7d47-7c6a-8000-000000000001'::uuid"},
  };
  for (const Case& c : cases) EXPECT_EQ(value::ToSQL(env(), c.v).String(), c.sql) << c.sql;

  // No SQL of its own: bound, formatted as vector text and cast.
  auto vec = std::make_shared<Vector>(std::vector<double>{1, 2});
  // Goes through value::ToSQL and not the node's own ToSQL, which for a Vector returns an empty
  // fragment; the free function is what binds the parameter.
  plansql::PlannedSQL sql = value::ToSQL(env(), vec);
  EXPECT_EQ(sql.String(), " $1 ::vector");
  base::Result<plansql::Template> built = sql.Build();
  ASSERT_TRUE(built.ok());
  // The bound parameter is itself a node. Running it applies the Vector formatter, so what would
  // be sent is the text "[1,2]" and not a list of numbers.
  graph::RunResult param = built->Params.at(0)->Run({});
  ASSERT_TRUE(param.ok()) << param.error().Message();
  EXPECT_EQ(param->string_value(), "[1,2]");

  // A non-finite number carries an error to the build.
  EXPECT_FALSE(value::ToSQL(env(), std::make_shared<Float>(std::numeric_limits<double>::infinity())).Build().ok());
  // Calls the member directly, so the error is seen to arise in the literal's own SQL and not in
  // the wrapper around it.
  EXPECT_THAT(std::make_shared<Float>(std::numeric_limits<double>::infinity())->ToSQL(env()).AsError().Message(),
              testing::HasSubstr("cannot be converted to a PlannedSQL"));
  // The explicit length 3 matters: built from the bare character pointer, the string would end at
  // the NUL and hold just "a". PostgreSQL text cannot hold a NUL character.
  EXPECT_THAT(std::make_shared<String>(std::string("a\0b", 3))->ToSQL(env()).AsError().Message(),
              testing::HasSubstr("must not contain NUL"));
}

TEST_F(LiteralTest, Run) {
  request::Context plain;
  // WithPhase returns a new context and the test goes on using `plain` for the other phase.
  request::Context format = graphenv::WithPhase(plain, graphenv::Format);
  struct Case {
    value::ValuePtr v;
    std::string run;     // "%T %v"
    std::string format;  // the same in the "Format" phase
  };
  // Dates show the difference in padding: year -1 prints as "-1-01-02" when run plainly but as
  // "-0001-01-02" in the "Format" phase, where the year is padded to five characters, sign
  // included. Year 33 becomes "0033" in both. An empty Vector runs to null in both phases, not to
  // an empty list.
  const std::vector<Case> cases = {
      {std::make_shared<String>("x"), "string x", "string x"},
      {std::make_shared<Int>(5), "int32 5", "float64 5"},
      {std::make_shared<Int64>(5), "int64 5", "string 5"},
      {std::make_shared<Float>(0.5), "float64 0.5", "float64 0.5"},
      {std::make_shared<Boolean>(true), "bool true", "bool true"},
      {std::make_shared<Date>(base::Date{2024, 2, 29}), "civil.Date 2024-02-29", "string 2024-02-29"},
      {std::make_shared<Date>(base::Date{-1, 1, 2}), "civil.Date -1-01-02", "string -0001-01-02"},
      {std::make_shared<Date>(base::Date{10000, 1, 2}), "civil.Date 10000-01-02", "string 10000-01-02"},
      {std::make_shared<Date>(base::Date{33, 1, 2}), "civil.Date 0033-01-02", "string 0033-01-02"},
      {std::make_shared<Timestamp>(At(1709200800000000, 2 * 3600)), "time.Time 2024-02-29 12:00:00 +0200 +0200",
       "string 2024-02-29T12:00:00.000000+02:00"},
      {std::make_shared<UUID>(MustUUID("0190a5a8-7d47-7c6a-8000-000000000001")),
       "uuid.UUID 0190a5a8-7d47-7c6a-8000-000000000001", "string 0190a5a87d477c6a8000000000000001"},
      {std::make_shared<Vector>(std::vector<double>{1, 2.5}), "[]interface {} [1 2.5]", "[]interface {} [1 2.5]"},
      {std::make_shared<Vector>(std::vector<double>{}), "<nil> <nil>", "<nil> <nil>"},
  };
  for (const Case& c : cases) {
    graph::RunResult r = c.v->Run(plain);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(base::Sprintf("%T %v", *r, *r), c.run);
    r = c.v->Run(format);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(base::Sprintf("%T %v", *r, *r), c.format);
  }
  auto uuid = std::make_shared<UUID>(MustUUID("0190a5a8-7d47-7c6a-8000-000000000001"));
  // Printing the node gives the 32 hex digits, while printing its plain run result, as in the
  // table above, keeps the hyphens.
  EXPECT_EQ(base::Sprintf("%v %T", *uuid, *uuid), "0190a5a87d477c6a8000000000000001 literal.UUID");
  EXPECT_EQ(std::make_shared<Vector>(std::vector<double>{1, 2, 3})->Size(), 3);
  EXPECT_EQ(std::make_shared<Int>(5)->DataType(), scalar::Int());

  base::Result<std::vector<double>> vec = RunAsVector(plain, std::make_shared<Vector>(std::vector<double>{1.5, 2}));
  ASSERT_TRUE(vec.ok());
  EXPECT_EQ(*vec, (std::vector<double>{1.5, 2}));
  // A String runs without error, so this message comes from the conversion to a vector, which
  // wants a list.
  EXPECT_EQ(RunAsVector(plain, std::make_shared<String>("x")).error().Message(),
            "should be []interface {} got string x");
}

TEST_F(LiteralTest, Coercers) {
  struct Case {
    std::string scalar;
    template_::Raw raw;
    std::string want;  // "%T %v" of the node or "error: …"
  };
  // Several inputs differ in type from the literal they give: the largest Int64 arrives as text,
  // which spares it any rounding, a Float accepts the integer 2, and a UUID may stand in braces.
  // The last case pins the message for text that is no Int.
  const std::vector<Case> cases = {
      {"String", template_::Raw("x"), "literal.String x"},
      {"Int", template_::Raw(int64_t{7}), "literal.Int 7"},
      {"Int64", template_::Raw("9223372036854775807"), "literal.Int64 9223372036854775807"},
      {"Float", template_::Raw(int64_t{2}), "literal.Float 2"},
      {"Boolean", template_::Raw(true), "literal.Boolean true"},
      {"UUID", template_::Raw("{0190a5a8-7d47-7c6a-8000-000000000001}"),
       "literal.UUID 0190a5a87d477c6a8000000000000001"},
      {"Date", template_::Raw("2024-02-29"), "literal.Date 2024-02-29"},
      {"Timestamp", template_::Raw("2024-02-29T12:00:00Z"), "literal.Timestamp 2024-02-29 12:00:00 +0000 UTC"},
      {"Vector", template_::Raw(template_::Raw::List{template_::Raw(int64_t{1}), template_::Raw(0.5)}),
       "literal.Vector [1 0.5]"},
      {"Int", template_::Raw("x"), "error: unexpected value: x with type: string"},
  };
  for (const Case& c : cases) {
    base::Result<value::ValuePtr> got = scalar::Scalar::Named(c.scalar)->Coerce(c.raw);
    // A coercion error is folded into the compared string, so a case that fails unexpectedly shows
    // its message in the test output.
    EXPECT_EQ(got.ok() ? base::Sprintf("%T %v", **got, **got) : "error: " + got.error().Message(), c.want);
  }
}

TEST_F(LiteralTest, CoerceAny) {
  // {a: [1, "x", null]}: an object literal of a list literal of a Float, a
  // String and a null literal, the whole typed Any.
  template_::Raw raw(template_::Raw::Map{
      {"a", template_::Raw(template_::Raw::List{template_::Raw(int64_t{1}), template_::Raw("x"), template_::Raw()})}});
  base::Result<value::ValuePtr> got = CoerceAny(raw);
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ((*got)->DataType(), scalar::Any());
  // These casts are to references, so a node of another kind throws std::bad_cast and fails the
  // test at that point instead of yielding a null pointer. The order follows the nesting: the
  // wrapper that types the whole as Any, then the object, then its list.
  const auto& of = dynamic_cast<const value::Of&>(**got);
  const auto& object = dynamic_cast<const valueliteral::Object&>(*of.Node);
  const auto& list = dynamic_cast<const valueliteral::List&>(*object.Fields.at("a"));
  EXPECT_EQ(list.Type, scalar::Any());
  ASSERT_EQ(list.Elements.size(), 3u);
  EXPECT_EQ(base::Sprintf("%T %v", *list.Elements[0], *list.Elements[0]), "literal.Float 1");
  EXPECT_EQ(base::Sprintf("%T %v", *list.Elements[1], *list.Elements[1]), "literal.String x");
  EXPECT_EQ(list.Elements[2]->DataType(), scalar::Any());
  // Running the tree must undo the wrapping: the result is the plain map with its list, and the
  // null literal runs to null.
  graph::RunResult r = (*got)->Run({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(base::Sprintf("%v", *r), "map[a:[1 x <nil>]]");

  // A variable stays itself; a number is a Float already typed... as Float,
  // so it is wrapped; null is a null literal typed Any.
  auto var = std::make_shared<variable::Variable>("v", scalar::Any());
  // Compares the pointers, so the very same variable node must come back, neither copied nor
  // wrapped.
  EXPECT_EQ(*CoerceAny(template_::Raw(value::ValuePtr(var))), var);
  base::Result<value::ValuePtr> num = CoerceAny(template_::Raw(int64_t{3}));
  EXPECT_EQ((*num)->DataType(), scalar::Any());
  EXPECT_EQ(base::Sprintf("%T", **num), "*value.Of");
  EXPECT_TRUE((*CoerceAny(template_::Raw()))->Run({})->is_null());
  // Bound as JSON text and cast to jsonb.
  EXPECT_EQ(value::ToSQL(env(), *num).String(), " $1 ::jsonb");

  // Numbers that no double holds keep their digits, in lists too.
  base::Result<value::ValuePtr> big = CoerceAny(template_::Raw(template_::Raw::List{
      template_::Raw(int64_t{9007199254740993}), template_::Raw(base::NumberText{"1e400"})}));
  // As doubles, 9007199254740993 would become 9007199254740992 and 1e400 would overflow to
  // infinity, since the largest double is about 1.8e308. The JSON text below proves that both keep
  // their digits.
  ASSERT_TRUE(big.ok()) << big.error().Message();
  graph::RunResult digits = (*big)->Run({});
  ASSERT_TRUE(digits.ok());
  EXPECT_EQ(*base::ToJSON(*digits), "[9007199254740993,1e400]");
}

TEST_F(LiteralTest, FormattersAndOutputHooks) {
  // Applies the scalar's SQL formatter, the step that turns a value into what is bound as a
  // parameter. A scalar may have none, as Int does; the empty function must be caught before the
  // call and shows as "none".
  auto format = [](const char* name, base::Value v) {
    value::SQLFormatterFunc f = scalar::Scalar::Named(name)->SQLFormatter();
    if (!f) return std::string("none");
    base::Result<base::Value> got = f(v);
    return got.ok() ? base::Sprintf("%v", *got) : "error: " + got.error().Message();
  };
  EXPECT_EQ(format("Date", base::Value(base::Date{2024, 2, 29})), "2024-02-29");
  EXPECT_EQ(format("Date", base::Value("x")), "error: tried to format string x as a date");
  // The text keeps the value's own offset and does not move to UTC: 10:00:00.000001 UTC at five
  // hours behind is written as 05:00:00.000001-05:00.
  EXPECT_EQ(format("Timestamp", base::Value(At(1709200800000001, -5 * 3600))), "2024-02-29T05:00:00.000001-05:00");
  EXPECT_EQ(format("Timestamp", base::Value::Int(1)), "error: tried to format int32 1 as a timestamp");
  EXPECT_EQ(format("Any", base::Value(base::Object{{"a", base::Value(base::List{base::Value::Float(1)})}})),
            "{\"a\":[1]}");
  EXPECT_EQ(format("Any", base::Value()), "<nil>");  // null stays null
  // The list mixes floats with an int64; the integer is written without a decimal point.
  EXPECT_EQ(format("Vector",
                   base::Value(base::List{base::Value::Float(1.1), base::Value::Int64(2), base::Value::Float(3.3)})),
            "[1.1,2,3.3]");
  EXPECT_EQ(format("Int", base::Value::Int(1)), "none");
  EXPECT_EQ(VectorText({1e-7, -0.5}), "[0.0000001,-0.5]");
  EXPECT_EQ(VectorText({}), "[]");

  plansql::PlannedSQL col = plansql::Identifiers({"t", "c"});
  // The conversion is chosen by the scalar and the declared SQL type of the column together. A
  // refused type gives a fragment that carries an error, so AsError is asked before the text is
  // used.
  auto output = [&](const char* name, std::string_view declared) {
    plansql::PlannedSQL sql = scalar::Scalar::Named(name)->OutputSQL(col, declared);
    base::Error err = sql.AsError();
    return err ? "error: " + err.Message() : sql.String();
  };
  // Removing the hyphens makes a selected UUID match the 32 hex digits that a UUID literal gives
  // in the "Format" phase.
  EXPECT_EQ(output("UUID", "uuid"), "REPLACE(CAST((\"t\".\"c\") AS text), '-', '')");
  // As text, a bigint beyond 2^53 survives JSON readers that hold numbers as doubles.
  EXPECT_EQ(output("Int64", "bigint"), "CAST((\"t\".\"c\") AS text)");
  // The "Z" is a fixed character in the pattern and is true only because the value is first moved
  // to UTC. A plain timestamp has no zone to convert from, and the next check shows it refused.
  EXPECT_EQ(output("Timestamp", "timestamptz"),
            "to_char((\"t\".\"c\") AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.US\"Z\"')");
  EXPECT_EQ(output("Timestamp", "timestamp"),
            "error: only SQL type timestamptz is supported for output, got timestamp");
  // The size in the declared type does not hinder the match: "vector(3)" counts as a vector.
  EXPECT_EQ(output("Vector", "vector(3)"), "CAST((\"t\".\"c\") AS real[])");
  EXPECT_EQ(output("Vector", "real[]"), "error: only SQL type vector is supported for output, got real[]");
  EXPECT_EQ(output("Int", "integer"), "\"t\".\"c\"");
}

// Filling the template with Int must give a variant whose parser works. Feeding it an integer,
// where it expects a string, proves that the parser is called: it returns an empty value and
// reports exactly one error, under the name Int_Expr.
TEST_F(LiteralTest, VariantParsersAreBound) {
  std::vector<std::string> reports;
  ev::Reporter r = [&](std::vector<ev::ErrorOption> options) {
    reports.push_back(ev::BuildError(std::move(options))->message);
  };
  template_::DefPtr def = template_::Variants::Make({servervalue::ExprServerValue()})->FillTemplate(scalar::Int());
  ASSERT_EQ(def->Variants.size(), 1u);
  std::any got = template_::VariableOrParseD({}, r, *def->Variants[0].Def, template_::Raw(int64_t{5}));
  EXPECT_FALSE(got.has_value());
  EXPECT_THAT(reports, testing::ElementsAre("(: Int_Expr): Int_Expr expect string, but is int64 5"));
}

}  // namespace
}  // namespace tessaro::literal
