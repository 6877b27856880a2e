/*
 * Compiles short CEL texts in the base environment, extended by three variables, and checks which
 * are accepted for a wanted type and how refusals are built. Compile gives either a checked
 * expression or a celutil::CompileError, whose Inner tells a result type mismatch from printed
 * issues. One test also decodes the checked expression again. The tests share no state, since each
 * compilation extends the base environment anew through Env().
 */
#include "core/cel/compile/compile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cel/env/env.h"
#include "core/cel/util/errors.h"
#include "lib/cel/issues.h"
#include "lib/cel/serialize.h"

namespace tessaro::compile {
namespace {

using ::testing::HasSubstr;
using ::cel::Type;

// The nullable `name` makes Accepts unwrap a type before it compares kinds. The dotted
// `request.time` is declared as one variable, so no variable `request` is needed.
std::shared_ptr<const ::cel::Env> Env() {
  auto env = ::cel::EnvBuilder(celenv::Base())
                 .AddVariable("request.time", Type::Timestamp())
                 .AddVariable("claims", Type::Map(Type::String(), Type::Dyn()))
                 .AddVariable("name", Type::Nullable(Type::String()))
                 .Build();
  EXPECT_TRUE(env.ok());
  return *env;
}

TEST(CompileTest, ResultTypes) {
  struct Case {
    const char* text;
    Type want;
  };
  // `name` for a timestamp needs two steps of Accepts: the nullable string is unwrapped to string,
  // which a wanted timestamp then takes. `2` passes for a double as an int, while `[1.0]` gets
  // through by assignability.
  for (const Case& c : {
           Case{"request.time", Type::Timestamp()},
           Case{"'2024-01-01T00:00:00Z'", Type::Timestamp()},
           Case{"2", Type::Double()},
           Case{"2.5", Type::Double()},
           Case{"name", Type::String()},
           Case{"name", Type::Timestamp()},
           Case{"[1.0]", Type::List(Type::Double())},
           Case{"uuidV4()", Type::String()},
           Case{"1 == 1", Type::Bool()},
           // dyn serves every type; ParseCELResult decides at evaluation.
           Case{"claims.email", Type::Int()},
           Case{"claims.email", Type::List(Type::Double())},
           Case{"claims.email", Type::Any()},
       }) {
    auto r = Compile(Env(), c.text, c.want);
    EXPECT_TRUE(r.ok()) << c.text << " for " << c.want.ToString() << ": " << r.error().Message();
  }

  auto r = Compile(Env(), "1 + 1", Type::String());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(),
            "invalid expression (\"1 + 1\"): result is unexpected type (got int; want a type compatible with string)");
  const auto* ce = base::As<celutil::CompileError>(r.error());
  ASSERT_NE(ce, nullptr);
  const auto* wrong = base::As<celutil::WrongResultTypeError>(ce->Inner);
  ASSERT_NE(wrong, nullptr);
  EXPECT_EQ(wrong->Got, Type::Int());
  // Want is a variant: Compile stores the wanted CEL type in it, whereas evaluation stores a
  // printable data type.
  EXPECT_EQ(std::get<Type>(wrong->Want), Type::String());
  // The allowances hold in one direction: an int serves a wanted double but 2.5 does not serve an
  // int, and a string serves a wanted timestamp but request.time does not serve a string.
  for (const auto& [text, want] : std::vector<std::pair<const char*, Type>>{
           {"2.5", Type::Int()}, {"'x'", Type::Bool()}, {"request.time", Type::String()}}) {
    EXPECT_FALSE(Compile(Env(), text, want).ok()) << text;
  }
}

TEST(CompileTest, TheCheckedExpressionEvaluatesWithoutItsText) {
  auto r = Compile(Env(), "size('abc') + 1", Type::Int());
  ASSERT_TRUE(r.ok());
  auto ast = ::cel::FromProto(*r);
  ASSERT_TRUE(ast.ok());
  // The encoded form keeps the tree and its types but not the text, so nothing that runs a decoded
  // expression can rely on `source`.
  EXPECT_TRUE(ast->source.empty());
  EXPECT_EQ(ast->result_type(), Type::Int());
}

// The limits and literal validators of the base environment are compile
// errors whose inner error is the printed issues.
TEST(CompileTest, LimitsAndValidators) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += "(";
    s += "1";
    for (int i = 0; i < depth; ++i) s += ")";
    return s;
  };
  struct Case {
    std::string text;
    const char* issue;  // nullptr: compiles
  };
  // The quotes and the comparison add 8 characters to the letters: 99998 letters make 100006, over
  // the limit of 100000, and 99990 make 99998, under it. Likewise 200 and 300 parentheses lie on
  // either side of the recursion limit of 250.
  const std::vector<Case> cases = {
      {"1 +", "Syntax error"},
      {"x == 1", "undeclared reference to 'x'"},
      {"duration('1h30m') > duration('0s')", nullptr},
      {"duration('an hour') > duration('0s')", "duration"},
      {"timestamp('2024-01-01T00:00:00Z') > timestamp(0)", nullptr},
      {"timestamp('yesterday') > timestamp(0)", "timestamp"},
      {"'abc'.matches('^a')", nullptr},
      {"'abc'.matches('(')", "invalid matches argument: missing )"},
      {"matches('abc', '[')", "invalid matches argument: missing ]"},
      {"[1].all(a, [2].all(b, a < b))", nullptr},
      {"[1].all(a, [2].all(b, [3].all(c, a < b && b < c)))", "nesting limit (2)"},
      {"[[[1]]].map(x, x.exists(y, y.exists_one(z, z == 1)))", "nesting limit"},
      {"'" + std::string(99998, 'a') + "' != ''", "size"},
      {"'" + std::string(99990, 'a') + "' != ''", nullptr},
      {nested(200), nullptr},
      {nested(300), "recursion"},
  };
  for (const Case& c : cases) {
    // Cut to 60 characters, so that a failing size case does not print its 100,000 letters.
    std::string label = c.text.substr(0, 60);
    // Wanting dyn keeps the result type from deciding, so a refusal comes from the environment's
    // own checks.
    auto r = Compile(Env(), c.text, Type::Dyn());
    if (c.issue == nullptr) {
      EXPECT_TRUE(r.ok()) << label << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.ok()) << label;
    const auto* ce = base::As<celutil::CompileError>(r.error());
    ASSERT_NE(ce, nullptr) << label;
    EXPECT_EQ(ce->Expression, c.text);
    ASSERT_NE(base::As<::cel::IssuesError>(ce->Inner), nullptr) << label;
    EXPECT_THAT(ce->Inner.Message(), HasSubstr("ERROR: <input>:")) << label;
    EXPECT_THAT(ce->Inner.Message(), HasSubstr(c.issue)) << label;
  }
}

}  // namespace
}  // namespace tessaro::compile
