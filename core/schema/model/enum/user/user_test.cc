/*
 * Checks user enums without a database: their names and SQL text, the coercion of raw values, the
 * reports on reserved value names, and the inputs generated for templates. Most tests share the
 * enum Color from the fixture and build a second definition where the exact message or name
 * matters. The input test goes the whole way, from a filled template through the parser to filter
 * nodes, and gathers the reports in a collector that is compared once at the end.
 */
#include "core/schema/model/enum/user/user.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/operation/node/filter/filter.h"
#include "core/operation/node/value/sql.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/template/servervalue/servervalue.h"
#include "core/schema/model/template/templatetest/templatetest.h"
#include "core/schema/tree/label/pertype.h"
#include "lib/graphql/parser.h"

namespace tessaro::userenum {
namespace {

using template_::Raw;
using M = Raw::Map;
using L = Raw::List;

class UserEnumTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { literal::Init(); }

  DefinitionPtr color_ = Definition::Make("Color", {"RED", "GREEN", "BLUE"}, ev::Position{3, 6, "schema.gql"});
  templatetest::Collector c_;
};

TEST_F(UserEnumTest, Names) {
  EXPECT_EQ(color_->String(), "enum Color { RED, GREEN, BLUE }");
  EXPECT_EQ(Definition::Make("Empty", {})->String(), "enum Empty {}");
  // The cases cover the word breaks: in SQLQuery and ABc the last capital of a run opens the next
  // word, giving sql_query and a_bc; the digit in Version2Type opens none. Outer blanks vanish,
  // and the two underscores in My-Enum__X become one.
  const std::vector<std::pair<std::string, std::string>> names = {
      {"OrderStatus", "order_status"},    {"SQLQuery", "sql_query"},
      {"Version2Type", "version2type"},   {"  Color ", "color"},
      {"My-Enum__X", "my_enum_x"},        {"ABc", "a_bc"},
      {"already_snake", "already_snake"},
  };
  for (const auto& [name, want] : names) EXPECT_EQ(DBName(name), want) << name;
  EXPECT_EQ(Definition::Make("OrderStatus", {})->ToSQLDataType().String(), "\"order_status\"");
  auto active = std::make_shared<const Value>(Definition::Make("OrderStatus", {"ACTIVE"}), "ACTIVE");
  EXPECT_EQ(active->ToSQL(*engineenv::DefaultEnv()).String(), "'ACTIVE'::\"public\".\"order_status\"");
  // The same value object gives another schema with another environment, so the schema is chosen
  // when the SQL is made and not when the value is built.
  engineenv::Builder b;
  b.SchemaName = "app";
  EXPECT_EQ(active->ToSQL(*b.Build()).String(), "'ACTIVE'::\"app\".\"order_status\"");
  EXPECT_EQ(color_->SupportedAggregates(), std::vector<label::GenFieldKind>{label::GenFieldKind::kFieldCount});
}

TEST_F(UserEnumTest, Values) {
  auto [green, err] = color_->Coerce(Raw("GREEN"));
  ASSERT_FALSE(err);
  EXPECT_EQ(green->text(), "GREEN");
  // The value shares ownership of the very definition that coerced it, so this compares pointers,
  // not contents.
  EXPECT_EQ(green->DataType(), color_);
  EXPECT_EQ(green->Run({})->string_value(), "GREEN");

  auto two = Definition::Make("Color", {"RED", "GREEN"});
  auto [lower, lower_err] = two->Coerce(Raw("green"));
  EXPECT_EQ(lower_err.Message(),
            "unable to resolve Color: user defined enum Color is attempting to set an unsupported value `green`.\n"
            "Supported values (case sensitive) are:\n[RED GREEN]");
  // A failed coercion gives both an error and a value with an empty text, so a caller has to look
  // at the error; a null pointer stands for null input only.
  ASSERT_NE(lower, nullptr);
  EXPECT_EQ(lower->text(), "");
  auto [number, number_err] = two->Coerce(Raw(1));
  EXPECT_EQ(number_err.Message(), "Color expect enum string, got int64 1");
  EXPECT_EQ(number->text(), "");
  auto [none, none_err] = two->Coerce(Raw());
  EXPECT_EQ(none, nullptr);
  EXPECT_FALSE(none_err);

  // Resolving a variable follows the same rules as Coerce: a known text comes back unchanged, null
  // stays null without an error, and an unknown text fails.
  EXPECT_EQ(color_->ResolveVar({}, base::Value("GREEN"))->string_value(), "GREEN");
  EXPECT_TRUE(color_->ResolveVar({}, base::Value())->is_null());
  EXPECT_FALSE(color_->ResolveVar({}, base::Value("PURPLE")).ok());
  EXPECT_EQ(color_->ParseCELResult(::cel::Value::String("RED"))->string_value(), "RED");
  EXPECT_EQ(color_->ParseCELResult(::cel::Value::Int(1)).error().Message(), "Color expect enum string, got int64 1");

  // The index counts from 0 in declaration order, so BLUE, the third value, is 2. An unknown text
  // and a value that is no text both give -1, with no error to tell them apart.
  EXPECT_EQ(color_->Index(base::Value("BLUE")), 2);
  EXPECT_EQ(color_->Index(base::Value("RED")), 0);
  EXPECT_EQ(color_->Index(base::Value("PURPLE")), -1);
  EXPECT_EQ(color_->Index(base::Value(3)), -1);

  // The formatter checks texts against the enum, so red fails by its case alone. A value of
  // another type gets the formatter's own message instead of the one from Coerce.
  value::SQLFormatterFunc format = color_->SQLFormatter();
  EXPECT_EQ(format(base::Value("RED"))->string_value(), "RED");
  EXPECT_TRUE(format(base::Value())->is_null());
  EXPECT_THAT(format(base::Value("red")).error().Message(), testing::StartsWith("unable to resolve Color"));
  EXPECT_EQ(format(base::Value(true)).error().Message(), "tried to format bool true as a user enum");
}

TEST_F(UserEnumTest, ParseValuesKeepsReservedNames) {
  base::Result<graphql::SchemaDocument> doc =
      graphql::ParseSchema(graphql::NewSource("schema.gql", "enum E {\n  _A\n  B_\n  OK\n  _\n}\n"));
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  // The diagnostics as built, before final formatting folds the model
  // location into the message.
  std::vector<std::shared_ptr<graphql::GQLError>> reports;
  // Each report arrives as a list of options; applying them to an empty error gives an object
  // whose fields can be checked one by one.
  ev::Reporter r = [&](std::vector<ev::ErrorOption> options) {
    auto err = std::make_shared<graphql::GQLError>();
    for (const ev::ErrorOption& o : options) o(*err);
    reports.push_back(err);
  };
  // Reported names stay in the result, so the list has all four values in source order.
  EXPECT_EQ(ParseValues(r, *doc->definitions.at(0)), (std::vector<std::string>{"_A", "B_", "OK", "_"}));
  // Four values give three reports: OK is fine, and the lone underscore, which both starts and
  // ends with the reserved character, is reported for its prefix only.
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0]->message, "enum values cannot start with the reserved prefix `_`");
  EXPECT_EQ(reports[1]->message, "enum values cannot end with the reserved suffix `_`");
  EXPECT_EQ(reports[2]->message, "enum values cannot start with the reserved prefix `_`");
  auto location = ev::ModelLocationExt.Get(*reports[1]);
  ASSERT_TRUE(location && *location);
  EXPECT_EQ((*location)->Field, "B_");
  ASSERT_EQ(reports[1]->locations.size(), 1u);
  EXPECT_EQ(reports[1]->locations[0].line, 3);
  EXPECT_EQ(reports[1]->locations[0].column, 3);
}

TEST_F(UserEnumTest, Inputs) {
  // Server value expressions and ordering have no input for an enum, and a null definition is how
  // a template says so.
  EXPECT_EQ(servervalue::ExprServerValue()->FillTemplate(color_), nullptr);
  EXPECT_EQ(label::pertype::Order()->FillTemplate(color_), nullptr);
  template_::DefPtr self = template_::Self()->FillTemplate(color_);
  ASSERT_NE(self, nullptr);
  EXPECT_EQ(self->Type.String(), "Color");
  EXPECT_EQ(self->Type.position.line, 3);
  template_::DefPtr filter = label::pertype::Filter()->FillTemplate(color_);
  template_::DefPtr list_filter = label::pertype::ListFilter()->FillTemplate(color_);
  ASSERT_NE(filter, nullptr);
  ASSERT_NE(list_filter, nullptr);
  EXPECT_EQ(filter->Type.String(), "Color_Filter");
  EXPECT_EQ(list_filter->Type.String(), "Color_ListFilter");

  // Parses an input object as a caller would. An empty result becomes a null filter, so the cast
  // runs only on a value that is there; reports pile up in c_ across the calls.
  auto parse = [&](const template_::DefPtr& def, M input) -> filter::FilterPtr {
    std::any v = template_::VariableOrParseD({}, c_.Reporter(), *def, Raw(std::move(input)));
    return v.has_value() ? std::any_cast<filter::FilterPtr>(v) : nullptr;
  };
  // Values of the enum, in and out of lists.
  filter::FilterPtr f = parse(filter, {{"eq", Raw("RED")}, {"nin", Raw(L{Raw("BLUE")})}});
  // Two operators in one input object are joined by And. The eq filter is found at index 1,
  // although the input names it first.
  const auto* both = dynamic_cast<const filter::And*>(f.get());
  ASSERT_NE(both, nullptr);
  ASSERT_EQ(both->Filters.size(), 2u);
  const auto* eq = dynamic_cast<const filter::Cmp*>(both->Filters[1].get());
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(eq->Val->TypeName(), "*userenum.Value");
  EXPECT_EQ(value::ToSQL(*engineenv::DefaultEnv(), eq->Val).String(), "'RED'::\"public\".\"color\"");
  // A list filter takes a single enum value for includes, not a list.
  EXPECT_NE(dynamic_cast<const filter::Includes*>(parse(list_filter, {{"includes", Raw("RED")}}).get()), nullptr);
  // No expressions, no other enums' values, no counting of lists.
  EXPECT_EQ(parse(filter, {{"eq_expr", Raw("x")}}), nullptr);
  // The result is dropped on purpose: a bad value still yields an empty Value, so what counts here
  // is the report checked below.
  parse(filter, {{"eq", Raw("PINK")}});
  EXPECT_EQ(parse(list_filter, {{"count", Raw(M{{"gt", Raw(0)}})}, {"exist", Raw(M{})}}), nullptr);
  // The matcher compares number and order too, so a second report for one mistake would fail the
  // test. Each message opens with the input key and the type being parsed there.
  EXPECT_THAT(c_.Messages(),
              testing::ElementsAre("(: Color_Filter): unknown key eq_expr",
                                   testing::StartsWith("(eq: Color): unable to resolve Color: user defined enum Color "
                                                       "is attempting to set an unsupported value `PINK`."),
                                   "(count: Color_ListFilter): `count` is not supported for enum list filters; use "
                                   "includes, excludes, includesAll or excludesAll",
                                   "(exist: Color_ListFilter): `exist` is not supported for enum list filters; use "
                                   "includes, excludes, includesAll or excludesAll"));
}

}  // namespace
}  // namespace tessaro::userenum
