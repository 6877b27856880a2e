#include "lib/cel/parser.h"

#include <gtest/gtest.h>

namespace cel {
namespace {

TEST(ParserTest, Smoke) {
  auto ast = Parse("a.b + 1");
  ASSERT_TRUE(ast.ok()) << ast.error().Message();
  EXPECT_EQ(ToDebugString(*ast->root), "_+_(a.b, 1)");
}

}  // namespace
}  // namespace cel
