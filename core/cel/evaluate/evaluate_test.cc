/*
 * Runs expression texts through compilation, planning, evaluation and conversion, and checks the
 * value or the kind and text of the error that comes out. The fixture binds one variable to a
 * string and another to a failing callback, and a test can also name variables to be treated as
 * unknown. Expressions are compiled for dyn, which leaves type mismatches to the conversion at run
 * time, where these tests want them.
 */
#include "core/cel/evaluate/evaluate.h"

#include <gtest/gtest.h>

#include "core/cel/compile/compile.h"
#include "core/cel/env/env.h"
#include "core/cel/util/errors.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/value/builtin.h"
#include "core/operation/node/value/valuetest/valuetest.h"

namespace tessaro::evaluate {
namespace {

// The same environment must serve compilation and planning, so the fixture builds it once per test
// and passes it to both.
std::shared_ptr<const ::cel::Env> Env() {
  auto env = ::cel::EnvBuilder(celenv::Base())
                 .AddVariable("auth.uid", ::cel::Type::String())
                 .AddVariable("owner", ::cel::Type::String())
                 .Build();
  EXPECT_TRUE(env.ok());
  return *env;
}

class EvaluateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    act_.Bind("auth.uid", ::cel::Value::String("u1"));
    // Bound lazily, so the error arises when an expression reads `owner` and the other expressions
    // are not disturbed. The %w keeps graph::ErrMissing in the chain, where base::Is can find it.
    act_.BindLazy("owner", [] { return ::cel::Value::Error(base::Errorf("$owner %w", graph::ErrMissing())); });
  }

  // `unknown` holds patterns for variables whose bound values are to be hidden. With no patterns
  // the wrapped activation behaves like act_ itself.
  base::Result<base::Value> Eval(std::string_view text, const value::DataType& type,
                                 std::vector<::cel::AttributePattern> unknown = {}) {
    // With the real type wanted here, 'x' for Int would already fail to compile and never reach
    // ParseResult.
    BASE_ASSIGN_OR_RETURN(tessaro::cel::CheckedExpr compiled, compile::Compile(env_, text, ::cel::Type::Dyn()));
    ::cel::PartialActivation act(act_, std::move(unknown));
    return Evaluate(env_, compiled, type, act);
  }

  std::shared_ptr<const ::cel::Env> env_ = Env();
  ::cel::MapActivation act_;
};

// `non_null` shows as the exclamation mark in a printed object type, as in {b: String!}.
value::ObjectEntry Entry(std::string name, value::DataTypePtr type, bool non_null = false) {
  return {.Name = std::move(name), .Type = std::move(type), .NonNull = non_null};
}

TEST_F(EvaluateTest, Results) {
  base::Result<base::Value> two = Eval("1 + 1", *valuetest::Int());
  ASSERT_TRUE(two.ok()) << two.error().Message();
  EXPECT_TRUE(base::DeepEqual(*two, base::Value::Int(2)));
  // The entry is non-null, and the value for it comes from the variable bound in SetUp.
  base::Result<base::Value> obj = Eval("{'b': auth.uid}", value::Object({Entry("b", valuetest::String(), true)}));
  ASSERT_TRUE(obj.ok()) << obj.error().Message();
  EXPECT_TRUE(base::DeepEqual(*obj, base::Value(base::Object{{"b", base::Value("u1")}})));
  // Null is no value, whatever the type would say.
  for (const value::DataType* t : std::initializer_list<const value::DataType*>{
           valuetest::Int().get(), valuetest::NoSQL().get()}) {
    base::Result<base::Value> r = Eval("null", *t);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->is_null());
  }
}

TEST_F(EvaluateTest, ConversionFailuresAreReworded) {
  struct Case {
    const char* text;
    value::DataTypePtr type;
    std::string want;
  };
  // The first two cases take the wrong-type branch of ParseResult, which prints the type of the
  // whole result; the third takes the complex-type branch, which keeps the text of the data type's
  // own error.
  const std::vector<Case> cases = {
      {"'x'", valuetest::Int(),
       "got wrong result type while parsing CEL result: result is unexpected type (got string; want a type "
       "compatible with Int)"},
      {"[1, 'x']", std::make_shared<value::List>(valuetest::Int()),
       "got wrong result type while parsing CEL result: result is unexpected type (got list(dyn); want a type "
       "compatible with list of Int)"},
      {"{'a': 1}", std::make_shared<value::Object>(value::Object({Entry("b", valuetest::String(), true)})),
       "got invalid complex type while parsing CEL result: failed to resolve complex type-- field \"a\" not defined "
       "on object type (expected object to match {b: String!})"},
  };
  for (const Case& c : cases) {
    base::Result<base::Value> r = Eval(c.text, *c.type);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error().Message(), c.want);
    // Only the text is kept.
    EXPECT_EQ(base::As<celutil::WrongResultTypeError>(r.error()), nullptr);
    // %v wrote the inner error into the message as text, so callers cannot find it by its type and
    // have to go by the wording.
    EXPECT_EQ(base::As<celutil::ComplexTypeError>(r.error()), nullptr);
  }
  // A coercion failure is a run-time failure of the expression.
  base::Result<base::Value> big = Eval("3000000000", *valuetest::Int());
  // 3000000000 fits CEL's 64-bit int but lies above 2147483647, the largest signed 32-bit value.
  // The kind is right, so this is no type mismatch but a failed coercion.
  ASSERT_FALSE(big.ok());
  const auto* rt = base::As<celutil::RuntimeError>(big.error());
  ASSERT_NE(rt, nullptr) << big.error().Message();
  EXPECT_NE(base::As<value::CoerceError>(rt->Inner), nullptr);
}

TEST_F(EvaluateTest, RuntimeAndUnknownOutcomes) {
  // The expression passes the checker, because division by zero shows up only when it is
  // evaluated.
  base::Result<base::Value> div = Eval("1 / 0", *valuetest::Int());
  ASSERT_FALSE(div.ok());
  EXPECT_EQ(div.error().Message(), "error during expression evaluation: division by zero");
  EXPECT_NE(base::As<celutil::RuntimeError>(div.error()), nullptr);

  base::Result<base::Value> missing = Eval("owner == 'x'", *valuetest::Boolean());
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(base::As<celutil::RuntimeError>(missing.error()), nullptr);
  // The error from the lazy binding travels through the comparison and the RuntimeError wrapper,
  // so a caller can still tell a missing value from other failures.
  EXPECT_TRUE(base::Is(missing.error(), graph::ErrMissing()));

  // The pattern has no qualifiers, so it covers the whole variable: auth.uid counts as unknown
  // although SetUp bound it to "u1".
  base::Result<base::Value> unknown = Eval("auth.uid == 'x'", *valuetest::Boolean(), {{"auth.uid", {}}});
  ASSERT_FALSE(unknown.ok());
  const auto* u = base::As<celutil::UnknownError>(unknown.error());
  ASSERT_NE(u, nullptr) << unknown.error().Message();
  EXPECT_TRUE(u->DependsOnUID());
  EXPECT_EQ(unknown.error().Message(), "unknown result due to auth.uid (expr 2)");
}

TEST_F(EvaluateTest, ProgramFailures) {
  auto compiled = compile::Compile(env_, "1", ::cel::Type::Int());
  ASSERT_TRUE(compiled.ok());
  // Plan tests the environment before it decodes the message, so a null one gives this error and
  // not the "failed to create" prefix.
  EXPECT_EQ(Evaluate(nullptr, *compiled, *valuetest::Int(), act_).error().Message(),
            "missing CEL environment during evaluation");
  // An empty message describes no tree. Decoding and program creation add the same prefix, so the
  // test does not depend on which of them refuses it.
  base::Result<base::Value> bad = Evaluate(env_, tessaro::cel::CheckedExpr(), *valuetest::Int(), act_);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("failed to create CEL program: ")) << bad.error().Message();
}

}  // namespace
}  // namespace tessaro::evaluate
