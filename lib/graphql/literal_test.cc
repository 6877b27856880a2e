#include "lib/graphql/literal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/graphql/parser.h"
#include "lib/graphql/schema.h"

namespace graphql {
namespace {

using ::testing::ElementsAre;

std::unique_ptr<Value> Literal(const std::string& text) {
  auto v = ParseValue(NewSource("v", text));
  EXPECT_TRUE(v.ok()) << text;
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
  EXPECT_EQ(Plain("1e-400"), "0 float64");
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
    ASSERT_TRUE(schema.ok()) << schema.error().Message();
    schema_ = std::move(*schema);
  }

  // The problems of the literal as a value of the named argument of @x, each
  // as "message @line:col [indexes]".
  std::vector<std::string> Check(const std::string& arg, const std::string& literal) {
    value_ = Literal(literal);
    value_->expected_type = &schema_->FindDirective("x")->FindArgument(arg)->type;
    std::vector<std::string> out;
    CheckValue(*schema_, *value_, CoercionRules::kDirectiveArguments, [&](const ValueProblem& p) {
      std::string s = p.message + " @" + std::to_string(p.position.line) + ":" + std::to_string(p.position.column);
      for (int i : p.indexes) s += " [" + std::to_string(i) + "]";
      out.push_back(s);
    });
    return out;
  }

  std::unique_ptr<Schema> schema_;
  std::unique_ptr<Value> value_;
};

TEST_F(DirectiveArgumentTest, Scalars) {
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
  EXPECT_THAT(Check("f", "1e999"), ElementsAre("Float cannot represent non numeric value: 1e999 @1:1"));
  EXPECT_THAT(Check("s", "5"), ElementsAre("String cannot represent a non string value: 5 @1:1"));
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
  EXPECT_THAT(Check("t", "1"), ElementsAre("Enum \"IndexType\" cannot represent non-enum value: 1. @1:1"));
}

TEST_F(DirectiveArgumentTest, ListsAndObjects) {
  EXPECT_THAT(Check("keys", "[\"a\", 1]"), ElementsAre("String cannot represent a non string value: 1 @1:7 [1]"));
  EXPECT_THAT(Check("keys", "[null]"), ElementsAre("Expected value of type \"String!\", found null. @1:2 [0]"));
  EXPECT_THAT(Check("ss", "\"x\""), ElementsAre());
  EXPECT_THAT(Check("ss", "1"), ElementsAre("String cannot represent a non string value: 1 @1:1"));
  EXPECT_THAT(Check("keys", "1"), ElementsAre("Expected value of type \"[String!]\", found 1. @1:1"));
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
  EXPECT_EQ(inner.children[0].value->definition, schema_->FindType("Int"));
}

}  // namespace
}  // namespace graphql
