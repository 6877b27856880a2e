/*
 * Checks list and object literals in both of their uses: run in the process against a request
 * context, and rendered to SQL. Three helpers supply the outcomes an element can have, namely a
 * variable that may be absent, an integer that always has a value, and a node that always fails.
 * The cases mix them to show which elements are kept, skipped or reported.
 */
#include "core/operation/node/value/literal/literal.h"

#include <gtest/gtest.h>

#include "core/execution/graph/request/request.h"
#include "core/operation/node/value/sql.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "core/operation/node/variable/variable.h"

namespace tessaro::valueliteral {
namespace {

using base::Value;

// Runs to missing unless the test's context holds this name.
value::ValuePtr Var(std::string name) {
  return std::make_shared<variable::Variable>(std::move(name), valuetest::Int());
}
// Carries both a runnable node and inline SQL text, so the same element serves the Run tests and
// the SQL tests.
value::ValuePtr Int(int32_t v) {
  return std::make_shared<value::SQLLiteral>(std::make_shared<graph::Literal>(Value(v)), plansql::Float64Literal(v, -1),
                                             valuetest::Int());
}
value::ValuePtr Failing(std::string text) {
  return std::make_shared<value::Of>(
      std::make_shared<graph::Func>([text](const request::Context&) -> graph::RunResult { return base::New(text); }),
      valuetest::Int());
}

TEST(ListLiteralTest, RunLeavesOutMissingElements) {
  // Only "null" is defined, and its value is an explicit null. Other variable names are missing in
  // this context.
  request::Context ctx = valuetest::WithVariables({{"null", Value()}});
  struct Case {
    const char* name;
    std::vector<value::ValuePtr> elements;
    Value want;
  };
  std::vector<Case> cases = {
      {"missing and 2", {Var("absent"), Int(2)}, Value(base::List{Value(int32_t{2})})},
      {"empty", {}, Value(base::List{})},
      {"explicit null kept", {Var("null")}, Value(base::List{Value()})},
  };
  for (const Case& c : cases) {
    graph::RunResult r = List(c.elements, valuetest::Int()).Run(ctx);
    ASSERT_TRUE(r.ok()) << c.name;
    EXPECT_TRUE(DeepEqual(*r, c.want)) << c.name << ": " << base::Sprintf("%v", *r);
  }
  // Two missing elements make the list itself missing, while the empty literal above ran to an
  // empty list.
  EXPECT_EQ(List({Var("a"), Var("b")}, valuetest::Int()).Run(ctx).error(), graph::ErrMissing());

  // Every element runs; each failure is reported.
  graph::RunResult failed = List({Failing("one"), Int(1), Var("absent"), Failing("two")}, nullptr).Run(ctx);
  const ev::ErrorList* errs = graphql::AsErrorList(failed.error());
  ASSERT_NE(errs, nullptr);
  // Four elements give two errors: the integer succeeds and the absent variable is skipped without
  // a report.
  ASSERT_EQ(errs->size(), 2u);
  EXPECT_EQ((*errs)[0]->message, "one");
  EXPECT_EQ((*errs)[1]->message, "two");
}

TEST(ListLiteralTest, SQL) {
  const engineenv::Env& env = *engineenv::DefaultEnv();
  EXPECT_EQ(List({}, valuetest::Int()).ToSQL(env).String(), "ARRAY[]::integer[]");
  // This type contributes no SQL name, so nothing stands between the cast and the brackets.
  EXPECT_EQ(List({}, valuetest::NoSQL()).ToSQL(env).String(), "ARRAY[]::[]");
  value::ValuePtr x = Var("x");
  base::Result<plansql::Template> t = List({x, Int(2), value::Null()}, valuetest::Int()).ToSQL(env).Build();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  // The variable becomes the cast parameter $1, while 2 and null are written inline. Params
  // therefore holds x alone.
  EXPECT_EQ(t->SQL, "array_remove(ARRAY [ $1 ::integer,2,null], NULL)");
  EXPECT_EQ(t->Params, graph::NodeList{x});
  EXPECT_EQ(base::Sprintf("%v", List({}, valuetest::Int()).DataType()), "list of Int");
}

TEST(ObjectLiteralTest, RunAndType) {
  request::Context ctx = valuetest::WithVariables({});
  // Covers an absent variable, a real value and a name with no value; only a survives the run.
  Object obj({{"b", Var("absent")}, {"a", Int(1)}, {"c", nullptr}});
  graph::RunResult r = obj.Run(ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(DeepEqual(*r, Value(base::Object{{"a", Value(int32_t{1})}})));
  graph::RunResult none = Object({{"b", Var("absent")}}).Run(ctx);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->object()->empty());
  // The type is derived without a request, so the variable z has an entry whether or not it is
  // supplied later.
  EXPECT_EQ(base::Sprintf("%v", Object({{"z", Var("z")}, {"a", Int(1)}}).DataType()), "{a: Int, z: Int}");

  graph::RunResult failed = Object({{"a", Failing("a failed")}, {"b", Failing("b failed")}}).Run(ctx);
  const ev::ErrorList* errs = graphql::AsErrorList(failed.error());
  ASSERT_NE(errs, nullptr);
  EXPECT_EQ(errs->size(), 2u);

  // ToSQL itself returns a fragment; the error it carries surfaces when the surrounding statement
  // is built.
  base::Result<plansql::Template> sql = plansql::Format("SELECT $0", obj.ToSQL(*engineenv::DefaultEnv())).Build();
  ASSERT_FALSE(sql.ok());
  EXPECT_EQ(sql.error().Message(),
            "SQL: SELECT ; Error: TODO: planValue() support valueliteral.Object: map[a:&{1 1 Int} b:$absent "
            "c:<nil>]");
}

}  // namespace
}  // namespace tessaro::valueliteral
