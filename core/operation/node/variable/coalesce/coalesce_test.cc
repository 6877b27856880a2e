/*
 * Checks that IfMissing behaves alike when run in the process and when rendered to SQL, and that
 * CanBeMissing classifies node kinds correctly. The SQL tests build a template and then run its
 * parameters against request contexts, so no database is involved. Var, Lit and Failing supply the
 * operands: a variable, a constant, and a value whose run ends in a chosen error.
 */
#include "core/operation/node/variable/coalesce/coalesce.h"

#include <gtest/gtest.h>

#include "core/execution/graph/request/request.h"
#include "core/execution/graph/time/time.h"
#include "core/operation/node/value/literal/literal.h"
#include "core/operation/node/value/sql.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "core/operation/node/variable/variable.h"

namespace tessaro::coalesce {
namespace {

using base::Value;

std::shared_ptr<const variable::Variable> Var(std::string name) {
  return std::make_shared<variable::Variable>(std::move(name), valuetest::String());
}
graph::NodePtr Lit(Value v) { return std::make_shared<graph::Literal>(std::move(v)); }
// Wraps a failing function in Of so that it has a data type and can serve as IfMissing's Value.
value::ValuePtr Failing(base::Error err) {
  return std::make_shared<value::Of>(
      std::make_shared<graph::Func>([err](const request::Context&) -> graph::RunResult { return err; }),
      valuetest::String());
}

TEST(IfMissingTest, Run) {
  IfMissing x(Var("x"), Lit(Value("fallback")));
  // A variable given as null is present, so null comes back and not the fallback.
  graph::RunResult null = x.Run(valuetest::WithVariables({{"x", Value()}}));
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->is_null());
  EXPECT_EQ(x.Run(valuetest::WithVariables({}))->string_value(), "fallback");
  EXPECT_EQ(x.Run(valuetest::WithVariables({{"x", Value("given")}}))->string_value(), "given");
  // The wrapped error differs from ErrMissing() itself, so it must come through unchanged instead
  // of selecting the fallback.
  base::Error wrapped = base::Errorf("x: %w", graph::ErrMissing());
  EXPECT_EQ(IfMissing(Failing(wrapped), Lit(Value("fallback"))).Run(request::Context()).error(), wrapped);
  EXPECT_EQ(base::Sprintf("%v", x), "coalesce($x, fallback)");
  // Compares pointers, which works because valuetest::String() returns the same instance on each
  // call.
  EXPECT_EQ(x.DataType(), valuetest::String());
}

TEST(IfMissingTest, SQL) {
  const engineenv::Env& env = *engineenv::DefaultEnv();
  auto x = Var("x");
  // An SQLLiteral is already a value, so its text 'x' lands directly in the ELSE branch and takes
  // no parameter. That leaves two: presence and the variable.
  auto fallback =
      std::make_shared<value::SQLLiteral>(Lit(Value("x")), plansql::StringLiteral("x"), valuetest::String());
  base::Result<plansql::Template> t = IfMissing(x, fallback).ToSQL(env).Build();
  ASSERT_TRUE(t.ok()) << t.error().Message();
  EXPECT_EQ(t->SQL, "CASE WHEN ( $1 )::boolean THEN ( $2 ::text) ELSE ('x') END");
  ASSERT_EQ(t->Params.size(), 2u);
  // The String double has no formatter, so the variable node itself is the parameter.
  EXPECT_EQ(t->Params[1], x);
  const graph::NodePtr& present = t->Params[0];
  EXPECT_FALSE(present->Run(valuetest::WithVariables({}))->bool_value());
  // Presence is about being given, not about being non-null: an explicit null selects the THEN
  // branch.
  EXPECT_TRUE(present->Run(valuetest::WithVariables({{"x", Value()}}))->bool_value());
  // The variable's own parameter still ends in the missing error; only the presence parameter
  // turns absence into false.
  EXPECT_EQ(x->Run(valuetest::WithVariables({})).error(), graph::ErrMissing());

  // Another failure of the preferred value fails the presence parameter.
  base::Error boom = base::New("boom");
  base::Result<plansql::Template> failing = IfMissing(Failing(boom), fallback).ToSQL(env).Build();
  // Building succeeds because the nodes are not run at that point; the error surfaces when the
  // presence parameter runs.
  ASSERT_TRUE(failing.ok());
  EXPECT_EQ(failing->Params[0]->Run(request::Context()).error(), boom);

  // A fallback that is a plain node binds with the value's type.
  base::Result<plansql::Template> plain = IfMissing(x, Lit(Value("d"))).ToSQL(env).Build();
  ASSERT_TRUE(plain.ok());
  // The bare literal takes the variable's type, hence the ::text cast on $3, where the SQL literal
  // above was inlined.
  EXPECT_EQ(plain->SQL, "CASE WHEN ( $1 )::boolean THEN ( $2 ::text) ELSE ( $3 ::text) END");
  EXPECT_EQ(plain->Params[2]->Run(request::Context())->string_value(), "d");
}

// Runs a table of nodes through CanBeMissing, covering the recursive kinds with both a variable
// and a constant or null beneath them where the answer differs.
TEST(CanBeMissingTest, ByKind) {
  auto x = Var("x");
  // Builds a computed time with only From set, the one field CanBeMissing looks at.
  auto computed = [](value::ValuePtr from) {
    auto c = std::make_shared<graphtime::Computed>();
    c->From = std::move(from);
    return c;
  };
  // Has SQL text but a null node, so the recursion ends at the null guard and answers false.
  value::ValuePtr constant =
      std::make_shared<value::SQLLiteral>(nullptr, plansql::StringLiteral("c"), valuetest::String());
  struct Case {
    const char* name;
    graph::NodePtr node;
    bool want;
  };
  std::vector<Case> cases = {
      {"none", nullptr, false},
      {"variable", x, true},
      {"of a field of a variable", std::make_shared<value::Of>(graph::Field::Make(x, "k"), valuetest::String()), true},
      {"string literal", constant, false},
      {"SQL literal over a variable", std::make_shared<value::SQLLiteral>(x, plansql::Format("v"), nullptr), true},
      {"empty list", std::make_shared<valueliteral::List>(std::vector<value::ValuePtr>{}, valuetest::String()), false},
      {"list of variables",
       std::make_shared<valueliteral::List>(std::vector<value::ValuePtr>{x, Var("y")}, valuetest::String()), true},
      {"list of a variable and a constant",
       std::make_shared<valueliteral::List>(std::vector<value::ValuePtr>{x, constant}, valuetest::String()), false},
      {"fallback", std::make_shared<IfMissing>(x, Lit(Value())), false},
      {"literal", Lit(Value()), false},
      {"computed time from a variable", computed(x), true},
      {"computed time from now", computed(nullptr), false},
  };
  // The case name is streamed into the failure message, since all cases share this one
  // expectation.
  for (const Case& c : cases) EXPECT_EQ(CanBeMissing(c.node), c.want) << c.name;
}

}  // namespace
}  // namespace tessaro::coalesce
