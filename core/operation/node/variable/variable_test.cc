/*
 * Tests a variable node on its own and as an SQL parameter. The first test separates null, given
 * and missing variables; the second binds an Int64 variable and runs the resulting parameter.
 */
#include "core/operation/node/variable/variable.h"

#include <gtest/gtest.h>

#include "core/execution/graph/request/request.h"
#include "core/operation/node/value/sql.h"
#include "core/operation/node/value/valuetest/valuetest.h"

namespace tessaro::variable {
namespace {

TEST(VariableTest, RunReadsTheRequest) {
  Variable x("x", valuetest::String());
  request::Context ctx = valuetest::WithVariables({{"x", base::Value()}, {"y", base::Value("b")}});
  graph::RunResult null = x.Run(ctx);
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->is_null());
  // A null type does not matter here, because Run reads only Name.
  EXPECT_EQ(Variable("y", nullptr).Run(ctx)->string_value(), "b");
  EXPECT_EQ(Variable("z", nullptr).Run(ctx).error(), graph::ErrMissing());
  // A context without request data counts as holding no variables.
  EXPECT_EQ(x.Run(request::Context()).error(), graph::ErrMissing());
  EXPECT_EQ(base::Sprintf("%v %T", x, x), "$x *variable.Variable");
}

TEST(VariableTest, BindsAsAFormattedCastParameter) {
  auto v = std::make_shared<Variable>("n", valuetest::Int64());
  base::Result<plansql::Template> t = value::ToSQL(*engineenv::DefaultEnv(), v).Build();
  ASSERT_TRUE(t.ok());
  EXPECT_EQ(t->SQL, " $1 ::bigint");
  // The Int64 double has a formatter, so the variable is wrapped in a FormatParam instead of being
  // bound directly.
  auto param = std::dynamic_pointer_cast<const value::FormatParam>(t->Params.at(0));
  ASSERT_NE(param, nullptr);
  EXPECT_EQ(param->Node, v);
  EXPECT_EQ(param->Run(valuetest::WithVariables({{"n", base::Value(int64_t{42})}}))->string_value(), "42");
  // The missing error passes through the formatting parameter unchanged.
  EXPECT_EQ(param->Run(valuetest::WithVariables({})).error(), graph::ErrMissing());
}

}  // namespace
}  // namespace tessaro::variable
