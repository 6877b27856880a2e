/*
 * Checks literal conversion from GraphQL text onwards: the text goes through the parser, and the
 * result is compared as formatted text that shows both value and type. Literal and Plain do this
 * for single values, with errors compared as whole messages, position included. The argument test
 * parses a schema and a query and brings the two together in ArgumentValues.
 */
#include "lib/graphql/literal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/graphql/parser.h"

namespace graphql {
namespace {

using ::testing::ElementsAre;

std::unique_ptr<Value> Literal(const std::string& text) {
  auto v = ParseValue(NewSource("v", text));
  EXPECT_TRUE(v.ok()) << text;
  // The failed parse is already reported; a null literal keeps the caller's dereference valid.
  return v.ok() ? std::move(*v) : Value::NewNull();
}

// The %v form of the plain data, or "absent", or the error.
std::string Plain(const std::string& text, const base::Object* vars = nullptr) {
  auto r = LiteralToValue(*Literal(text), vars);
  if (!r.ok()) return "error: " + r.error().Message();
  return *r ? base::Sprintf("%v %T", **r, **r) : "absent";
}

TEST(LiteralTest, PlainData) {
  EXPECT_EQ(Plain("-12"), "-12 int64");
  EXPECT_EQ(Plain("9223372036854775807"), "9223372036854775807 int64");
  EXPECT_EQ(Plain("9223372036854775808"),
            "error: v:1:1: cannot read 9223372036854775808 as a 64-bit integer: value out of range");
  EXPECT_EQ(Plain("1.5e3"), "1500 float64");
  // A number too small for a double becomes 0, while one too large, such as 1e999, is an error.
  EXPECT_EQ(Plain("1e-400"), "0 float64");
  // The position is that of the failing element, which starts at column 5, not that of the list.
  EXPECT_EQ(Plain("[1, 1e999]"), "error: v:1:5: cannot read 1e999 as a 64-bit float: value out of range");
  EXPECT_EQ(Plain("\"s\""), "s string");
  EXPECT_EQ(Plain("\"\"\"b\"\"\""), "b string");
  EXPECT_EQ(Plain("ENUM"), "ENUM string");
  EXPECT_EQ(Plain("true"), "true bool");
  EXPECT_EQ(Plain("null"), "<nil> <nil>");
  EXPECT_EQ(Plain("{b: 1, a: [x, null]}"), "map[a:[x <nil>] b:1] map[string]interface {}");
  // A variable counts as absent unless a value is given for it.
  EXPECT_EQ(Plain("$v"), "absent");
  EXPECT_EQ(Plain("{a: $v, b: [$v]}"), "map[b:[<nil>]] map[string]interface {}");
  base::Object vars{{"v", base::Value(int64_t{7})}};
  EXPECT_EQ(Plain("{a: $v, b: [$v, $w]}", &vars), "map[a:7 b:[7 <nil>]] map[string]interface {}");
}

TEST(LiteralTest, ArgumentValuesApplyDefaults) {
  auto doc = ParseSchema(NewSource("s", "directive @d(a: Int = 1, b: String, c: [Int] = [2], d: Int) on FIELD"));
  ASSERT_TRUE(doc.ok());
  const ArgumentDefinitionList& defs = doc->directives[0]->arguments;
  // The arguments are written as d, c, b and a is left out, so both ways to a default are covered:
  // not written, and a variable without a value.
  auto query = ParseQuery(NewSource("q", "{ f @d(d: 4, c: $v, b: \"x\") }"));
  ASSERT_TRUE(query.ok());
  const ArgumentList& args = query->operations[0]->selection_set[0]->directives[0].arguments;
  auto values = ArgumentValues(defs, args);
  ASSERT_TRUE(values.ok());
  // Definition order; the variable falls back to the default.
  EXPECT_EQ(base::Sprintf("%v", values->SortedKeys()), "[a b c d]");
  EXPECT_THAT(values->entries(), ::testing::SizeIs(4));
  EXPECT_EQ(values->entries()[0].first, "a");
  EXPECT_EQ(base::Sprintf("%v %v %v %v", *values->Find("a"), *values->Find("b"), *values->Find("c"),
                          *values->Find("d")),
            "1 x [2] 4");
}

}  // namespace
}  // namespace graphql
