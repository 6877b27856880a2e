/*
 * Tests the number readers and CheckValue under the directive argument rules. The fixture loads a
 * small schema whose directive @x has arguments of built-in scalar, custom scalar, enum, input
 * object and list types. Check parses a literal, gives it the type of the named argument and turns
 * each problem into one string, so the tests compare complete lists and an extra or missing report
 * fails them. The parsed value stays in value_, where a test can look at what the check wrote.
 */
#include "lib/graphql/coercion.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/graphql/parser.h"
#include "lib/graphql/schema.h"

namespace graphql {
namespace {

using ::testing::ElementsAre;

TEST(CoercionTest, NumberLiterals) {
  int64_t i = 0;
  double d = 0;
  EXPECT_TRUE(ReadIntLiteral("-9223372036854775808", &i));
  EXPECT_EQ(i, INT64_MIN);
  // One past the largest 64-bit value; the same digits with a minus fit.
  EXPECT_FALSE(ReadIntLiteral("9223372036854775808", &i));
  EXPECT_TRUE(ReadFloatLiteral("1.5e3", &d));
  EXPECT_EQ(d, 1500);
  EXPECT_TRUE(ReadFloatLiteral("1e-400", &d));
  EXPECT_EQ(d, 0);
  // Negative, so that minus infinity is shown to be refused too.
  EXPECT_FALSE(ReadFloatLiteral("-1e400", &d));
}

// Directive arguments checked as schema elements need: the type and
// definition set on the value, built-in scalars and enums checked, custom
// scalars not, object field values not, list elements with their indexes.
class DirectiveArgumentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const SourcePtr sources[] = {
        StandardSource(),
        NewSource("s",
                  "scalar Any\n"
                  "enum IndexType { BTREE GIN HASH }\n"
                  "input Point { x: Int! y: Int! label: String z: Int! = 0 }\n"
                  "directive @x(id: ID, i: Int, f: Float, s: String, ss: [String], b: Boolean, t: IndexType,\n"
                  "  keys: [String!], p: Point, any: Any!, lists: [[Int]]) on FIELD_DEFINITION\n"),
    };
    auto schema = LoadSchema(sources);
    // A fatal failure in SetUp keeps the test body from running, so no test sees a null schema_.
    ASSERT_TRUE(schema.ok()) << schema.error().Message();
    schema_ = std::move(*schema);
  }

  // The problems of the literal as a value of the named argument of @x, each
  // as "message @line:col [indexes]".
  std::vector<std::string> Check(const std::string& arg, const std::string& literal) {
    auto parsed = ParseValue(NewSource("v", literal));
    EXPECT_TRUE(parsed.ok()) << literal;
    // ASSERT macros need a function returning void, so this leaves by hand; the entry also makes
    // the caller's comparison fail.
    if (!parsed.ok()) return {"unparsable"};
    value_ = std::move(*parsed);
    // The name must be an argument of @x, as the lookup is dereferenced at once. The definition is
    // left for CheckValue to find.
    value_->expected_type = &schema_->FindDirective("x")->FindArgument(arg)->type;
    std::vector<std::string> out;
    CheckValue(*schema_, *value_, CoercionRules::kDirectiveArguments, [&](const ValueProblem& p) {
      std::string s = p.message + " @" + std::to_string(p.position.line) + ":" + std::to_string(p.position.column);
      for (int i : p.indexes) s += " [" + std::to_string(i) + "]";
      out.push_back(s);
    });
    return out;
  }

  // Declared before value_ and so destroyed after it, since the value points to types and
  // definitions in the schema.
  std::unique_ptr<Schema> schema_;
  std::unique_ptr<Value> value_;
};

TEST_F(DirectiveArgumentTest, Scalars) {
  // An empty ElementsAre means that no problem was reported.
  EXPECT_THAT(Check("id", "\"a\""), ElementsAre());
  EXPECT_THAT(Check("id", "12"), ElementsAre());
  EXPECT_THAT(Check("id", "1.5"), ElementsAre("ID cannot represent a non-string and non-integer value: 1.5 @1:1"));
  EXPECT_THAT(Check("i", "\"10\""), ElementsAre("Int cannot represent non-integer value: \"10\" @1:1"));
  // Beyond 32 bits passes here; beyond 64 bits is reported once.
  EXPECT_THAT(Check("i", "4294967296"), ElementsAre());
  EXPECT_THAT(Check("i", "99999999999999999999"),
              ElementsAre("Int cannot represent non 32-bit signed integer value: 99999999999999999999 @1:1"));
  EXPECT_THAT(Check("f", "1"), ElementsAre());
  EXPECT_THAT(Check("f", "true"), ElementsAre("Float cannot represent non numeric value: true @1:1"));
  // The kind suits Float, so only the Readable test can refuse this one.
  EXPECT_THAT(Check("f", "1e999"), ElementsAre("Float cannot represent non numeric value: 1e999 @1:1"));
  EXPECT_THAT(Check("s", "5"), ElementsAre("String cannot represent a non string value: 5 @1:1"));
  // String has no fields, so the object fails by its field name, at column 2 just after the brace.
  EXPECT_THAT(Check("s", "{a: [1, \"x\"]}"),
              ElementsAre("Field \"a\" is not defined by type \"String\". @1:2"));
  EXPECT_THAT(Check("b", "\"true\""), ElementsAre("Boolean cannot represent a non boolean value: \"true\" @1:1"));
  // Custom scalars: only the null rule.
  EXPECT_THAT(Check("any", "{a: [$v, ENUM]}"), ElementsAre());
  EXPECT_THAT(Check("any", "null"), ElementsAre("Expected value of type \"Any!\", found null. @1:1"));
}

TEST_F(DirectiveArgumentTest, EnumsWithSuggestions) {
  EXPECT_THAT(Check("t", "GIN"), ElementsAre());
  EXPECT_THAT(Check("t", "BTRE"), ElementsAre("Value \"BTRE\" does not exist in \"IndexType\" enum. Did you mean the "
                                              "enum value \"BTREE\"? @1:1"));
  EXPECT_THAT(Check("t", "\"BTREE\""),
              ElementsAre("Enum \"IndexType\" cannot represent non-enum value: \"BTREE\". Did you mean the enum "
                          "value \"BTREE\"? @1:1"));
  // A number goes through Mismatch, which offers no suggestion.
  EXPECT_THAT(Check("t", "1"), ElementsAre("Enum \"IndexType\" cannot represent non-enum value: 1. @1:1"));
}

TEST_F(DirectiveArgumentTest, ListsAndObjects) {
  // The 1 stands at column 7, and its index counts from zero.
  EXPECT_THAT(Check("keys", "[\"a\", 1]"), ElementsAre("String cannot represent a non string value: 1 @1:7 [1]"));
  EXPECT_THAT(Check("keys", "[null]"), ElementsAre("Expected value of type \"String!\", found null. @1:2 [0]"));
  EXPECT_THAT(Check("ss", "\"x\""), ElementsAre());
  EXPECT_THAT(Check("ss", "1"), ElementsAre("String cannot represent a non string value: 1 @1:1"));
  // Mismatch names [String] among its String cases but not [String!], hence the other wording than
  // for "ss".
  EXPECT_THAT(Check("keys", "1"), ElementsAre("Expected value of type \"[String!]\", found 1. @1:1"));
  // Indexes run from the outermost list inward.
  EXPECT_THAT(Check("lists", "[[1], [2, \"x\"]]"),
              ElementsAre("Int cannot represent non-integer value: \"x\" @1:11 [1] [1]"));
  EXPECT_THAT(Check("i", "[1]"), ElementsAre("Int cannot represent non-integer value: [1] @1:1"));
  // Required fields without defaults, unknown fields with suggestions; the
  // field values themselves are not checked here.
  EXPECT_THAT(Check("p", "{x: \"not checked\", lable: 1}"),
              ElementsAre("Field \"Point.y\" of required type \"Int!\" was not provided. @1:1",
                          "Field \"lable\" is not defined by type \"Point\". Did you mean \"label\"? @1:20"));
  // Nested values get their expected types as they are checked.
  Check("lists", "[[1]]");
  const Value& inner = *value_->children[0].value;
  EXPECT_EQ(inner.expected_type->String(), "[Int]");
  EXPECT_EQ(inner.children[0].value->expected_type->String(), "Int");
  // Compares pointers: the definition is the schema's own object.
  EXPECT_EQ(inner.children[0].value->definition, schema_->FindType("Int"));
}

}  // namespace
}  // namespace graphql
