/*
 * Pins the exact message texts of the error kinds, the lookup of wrapped errors by base::Is, and
 * the trails that DependsOnUID accepts.
 */
#include "core/cel/util/errors.h"

#include <gtest/gtest.h>

namespace tessaro::celutil {
namespace {

TEST(CELErrorsTest, MessagesAndCauses) {
  base::Error inner = base::New("boom");
  EXPECT_EQ(WrongResultTypeError::New(::cel::Type::Int(), ::cel::Type::String()).Message(),
            "result is unexpected type (got int; want a type compatible with string)");
  // With neither type known, both places print <nil>; the empty braces make a Wanted that holds
  // std::monostate.
  EXPECT_EQ(WrongResultTypeError::New(std::nullopt, {}).Message(),
            "result is unexpected type (got <nil>; want a type compatible with <nil>)");
  EXPECT_EQ(ComplexTypeError::New(::cel::Type::Struct("qtx.x"), "object key must be a string").Message(),
            "failed to resolve complex type-- object key must be a string (expected object to match qtx.x)");
  base::Error runtime = RuntimeError::New(inner);
  EXPECT_EQ(runtime.Message(), "error during expression evaluation: boom");
  // Is finds inner because RuntimeError lists it in Causes; the matching message text alone would
  // not be enough.
  EXPECT_TRUE(base::Is(runtime, inner));
  base::Error compile = CompileError::New(inner, "1 +");
  EXPECT_EQ(compile.Message(), "invalid expression (\"1 +\"): boom");
  EXPECT_TRUE(base::Is(compile, inner));
  EXPECT_EQ(base::Sprintf("%T", compile), "celutil.CompileError");
  EXPECT_EQ(UnknownError::New(::cel::Value::Unknown(3, {"auth.uid", {}})).Message(),
            "unknown result due to auth.uid (expr 3)");
}

TEST(CELErrorsTest, DependsOnUID) {
  auto s = [](const char* q) { return ::cel::Qualifier::String(q); };
  struct Case {
    ::cel::AttributeTrail trail;
    bool want;
  };
  // The accepted trails either name the uid in the variable itself or have it as first qualifier.
  // The rejected ones stop at auth, select another field, start at request, or have no variable
  // name.
  const Case cases[] = {
      {{"auth.uid", {}}, true},
      {{"request.auth.uid", {}}, true},
      {{"auth", {s("uid")}}, true},
      {{"request.auth", {s("uid"), s("x")}}, true},
      {{"auth", {}}, false},
      {{"request.auth", {s("token")}}, false},
      {{"request", {s("auth"), s("uid")}}, false},
      {{"", {s("uuidV4")}}, false},
  };
  for (const Case& c : cases) {
    UnknownError u(::cel::Value::Unknown(1, c.trail));
    EXPECT_EQ(u.DependsOnUID(), c.want) << c.trail.ToString();
  }
  // Any trail of any id counts.
  UnknownError several(::cel::Value::Unknown({{1, {{"request.time", {}}}}, {4, {{"vars.x", {}}, {"auth.uid", {}}}}}));
  // The match is the second trail of id 4, after request.time and vars.x have failed to match, so
  // the search has to go through all entries and their trails.
  EXPECT_TRUE(several.DependsOnUID());
}

}  // namespace
}  // namespace tessaro::celutil
