/*
 * Pins down the built-in enums from raw input to SQL, including the exact wording of their errors.
 * Table-driven cases cover coercion and SQL text for the kinds, and further tests take single
 * enums through running, CEL results, variables and the template parser. Values built directly
 * skip validation, which lets the SQL test feed in texts that Coerce would refuse. The template
 * test collects reports in a vector, so both their order and their count matter.
 */
#include "core/schema/model/enum/enum.h"

#include <gtest/gtest.h>

namespace tessaro::enum_ {
namespace {

// Folds the three outcomes of Coerce into one string so that a table row can hold any of them: an
// error, no value, or the value's type and text. The type shows that each enum builds its own
// kind.
std::string CoerceText(const EnumPtr& e, const base::Value& raw) {
  base::Result<EnumValuePtr> v = e->Coerce(raw);
  if (!v.ok()) return "error: " + v.error().Message();
  if (*v == nullptr) return "none";
  return base::Sprintf("%T %v", **v, **v);
}

TEST(EnumTest, Coerce) {
  struct Case {
    EnumPtr e;
    base::Value raw;
    std::string want;
  };
  // The rows cover accepted words, unknown words, a wrong letter case, a non-string and null. DAY
  // is the telling one: Date_Interval refuses it and Timestamp_Interval takes it.
  const std::vector<Case> cases = {
      {OrderDirectionEnum(), base::Value("DESC"), "enum.Direction DESC"},
      {OrderDirectionEnum(), base::Value("UP"), "error: OrderDirection expect ASC or DESC, got UP"},
      {OrderDirectionEnum(), base::Value("asc"), "error: OrderDirection expect ASC or DESC, got asc"},
      {OrderDirectionEnum(), base::Value::Int(1), "error: OrderDirection expect enum string, got int32 1"},
      {OrderDirectionEnum(), base::Value(), "none"},
      {DateIntervalEnum(), base::Value("WEEK"), "enum.DateInterval WEEK"},
      {DateIntervalEnum(), base::Value("DAY"),
       "error: Date_Interval got DAY as Date_Interval, expect WEEK, MONTH or YEAR"},
      {TimestampIntervalEnum(), base::Value("DAY"), "enum.TimestampInterval DAY"},
      {TimestampIntervalEnum(), base::Value("FORTNIGHT"),
       "error: Timestamp_Interval got FORTNIGHT as Timestamp_Interval, expect SECOND, MINUTE, HOUR, DAY, WEEK, MONTH "
       "or YEAR"},
      {QueryFormatEnum(), base::Value("QUERY_FORMAT_UNDEFINED"), "enum.QueryFormat QUERY_FORMAT_UNDEFINED"},
      {QueryFormatEnum(), base::Value("FUZZY"),
       "error: Search_QueryFormat expected QUERY_FORMAT_UNDEFINED, QUERY, PLAIN, PHRASE or ADVANCED, got FUZZY"},
      {VectorSimilarityMethodEnum(), base::Value("COSINE"), "enum.VectorSimilarityMethod COSINE"},
      {VectorSimilarityMethodEnum(), base::Value("DOT"),
       "error: VectorSimilarityMethod expected L2, COSINE or INNER_PRODUCT, got DOT"},
  };
  // The enum's name and the expected text are added to a failure, since the loop gives every row
  // the same source line.
  for (const Case& c : cases) EXPECT_EQ(CoerceText(c.e, c.raw), c.want) << c.e->Name() << " " << c.want;
}

TEST(EnumTest, ToSQL) {
  struct Case {
    EnumValuePtr v;
    std::string sql;  // empty: no SQL of its own
    std::string err;
  };
  // QUERY_FORMAT_UNDEFINED and FUZZY both fail, but with different messages: the first is a known
  // value without a function, the second is no value at all. The interval rows leave both strings
  // empty and so expect the empty fragment.
  const std::vector<Case> cases = {
      {std::make_shared<Direction>("ASC"), "ASC", ""},
      {std::make_shared<Direction>("DESC"), "DESC", ""},
      {std::make_shared<Direction>("UP"), "", "expect ASC or DESC, got UP"},
      {std::make_shared<QueryFormat>("QUERY"), "websearch_to_tsquery", ""},
      {std::make_shared<QueryFormat>("PLAIN"), "plainto_tsquery", ""},
      {std::make_shared<QueryFormat>("PHRASE"), "phraseto_tsquery", ""},
      {std::make_shared<QueryFormat>("ADVANCED"), "to_tsquery", ""},
      {std::make_shared<QueryFormat>("QUERY_FORMAT_UNDEFINED"), "", "QueryFormatUndefined is not a valid QueryFormat"},
      {std::make_shared<QueryFormat>("FUZZY"), "", "expected QUERY, PLAIN, PHRASE or ADVANCED got FUZZY"},
      {std::make_shared<VectorSimilarityMethod>("L2"), "<->", ""},
      {std::make_shared<VectorSimilarityMethod>("COSINE"), "<=>", ""},
      {std::make_shared<VectorSimilarityMethod>("INNER_PRODUCT"), "<#>", ""},
      {std::make_shared<VectorSimilarityMethod>("DOT"), "", "expected L2, COSINE or INNER_PRODUCT got DOT"},
      {std::make_shared<DateInterval>("WEEK"), "", ""},
      {std::make_shared<TimestampInterval>("DAY"), "", ""},
  };
  const engineenv::Env& env = *engineenv::DefaultEnv();
  for (const Case& c : cases) {
    plansql::PlannedSQL sql = c.v->ToSQL(env);
    // The error is tested first because error rows leave `sql` empty too; in the other order they
    // would be checked as empty fragments.
    if (!c.err.empty()) {
      EXPECT_EQ(sql.AsError().Message(), c.err);
    } else if (c.sql.empty()) {
      EXPECT_TRUE(sql.IsEmpty()) << sql.String();
    } else {
      EXPECT_EQ(sql.String(), c.sql);
    }
  }
}

TEST(EnumTest, ValuesRunToTheirText) {
  auto v = DateIntervalEnum()->Build("MONTH");
  graph::RunResult r = v->Run(request::Context());
  ASSERT_TRUE(r.ok());
  // The value runs to an EnumText that carries its kind, not to a bare string, so the kind is part
  // of what is compared.
  EXPECT_TRUE(base::DeepEqual(*r, base::Value(base::EnumText{value::kDateIntervalKind, "MONTH"})));
  // Compares pointers: the value's data type has to be the shared constant itself, not an equal
  // copy.
  EXPECT_EQ(v->DataType(), DateIntervalEnum());
  // The same text as a Timestamp_Interval.
  TimestampInterval t = AsTimestampInterval(static_cast<const DateInterval&>(*v));
  EXPECT_EQ(t.String(), "MONTH");
  // An error converts to true, so false here means that MONTH is valid as a Timestamp_Interval.
  EXPECT_FALSE(t.Validate());
  EXPECT_EQ(base::Sprintf("%#v", t), "\"MONTH\"");
}

TEST(EnumTest, DataType) {
  const EnumPtr& e = OrderDirectionEnum();
  ASSERT_TRUE(e->CELType().has_value());
  EXPECT_EQ(*e->CELType(), ::cel::Type::String());
  // CEL has no enum type of its own here, so the enum is declared as a string and the result is
  // checked and turned into the enum's value afterwards.
  base::Result<base::Value> got = e->ParseCELResult(::cel::Value::String("ASC"));
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(base::DeepEqual(*got, base::Value(base::EnumText{value::kDirectionKind, "ASC"})));
  // A CEL integer becomes an int64 host value, hence "int64 3", whereas base::Value::Int in the
  // Coerce cases prints as int32.
  EXPECT_EQ(e->ParseCELResult(::cel::Value::Int(3)).error().Message(),
            "OrderDirection expect enum string, got int64 3");
  // Null is passed on as null without an error; this layer does not decide whether a null is
  // allowed.
  EXPECT_TRUE(e->ResolveVar(request::Context(), base::Value())->is_null());
  EXPECT_EQ(e->ResolveVar(request::Context(), base::Value("asc")).error().Message(),
            "OrderDirection expect ASC or DESC, got asc");
  EXPECT_EQ(base::Sprintf("%v %T", *e, *e), "OrderDirection *enum.Enum");
}

TEST(EnumTest, BuiltinEnums) {
  std::vector<std::string> names;
  for (const auto& [name, e] : BuiltinEnums()) {
    names.push_back(name);
    EXPECT_EQ(e->Name(), name);
  }
  // The map iterates in sorted key order, so the expected list is alphabetical and not in the
  // order in which the enums are entered.
  EXPECT_EQ(names, (std::vector<std::string>{"Date_Interval", "OrderDirection", "Search_QueryFormat",
                                             "Timestamp_Interval", "VectorSimilarityMethod"}));
  // The key is the GraphQL name, Search_QueryFormat, and not the C++ one.
  EXPECT_FALSE(BuiltinEnums().contains("QueryFormat"));
}

TEST(EnumTest, Template) {
  std::vector<std::string> reports;
  // Builds each error at once and keeps only its message, so the checks below compare the full
  // text with its path prefix.
  ev::Reporter r = [&](std::vector<ev::ErrorOption> options) {
    reports.push_back(ev::BuildError(std::move(options))->message);
  };
  // Whatever the parameter: the enum itself, nullable, at its prelude
  // definition.
  template_::DefPtr def = template_::NonNull::Make(VectorSimilarityMethodEnum())->FillTemplate(nullptr);
  ASSERT_NE(def, nullptr);
  // The exclamation mark comes from the NonNull wrapper; the enum's own definition is a plain
  // named type.
  EXPECT_EQ(def->Type.String(), "VectorSimilarityMethod!");
  EXPECT_TRUE(def->Type.position.IsValid());
  EXPECT_TRUE(def->Variants.empty());

  template_::ParseArgsInfo info;
  // The enum's parser is reached through the wrapper, and the any must hold exactly a
  // value::ValuePtr for the cast below to succeed.
  std::any got = template_::VariableOrParseD(info, r, *def, template_::Raw("L2"));
  auto* v = std::any_cast<value::ValuePtr>(&got);
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(base::Sprintf("%T %v", **v, **v), "enum.VectorSimilarityMethod L2");
  // A wrong type and an unknown word each leave the any empty and add one report, in this order.
  got = template_::VariableOrParseD(info, r, *def, template_::Raw(int64_t{2}));
  EXPECT_FALSE(got.has_value());
  got = template_::VariableOrParseD(info, r, *def, template_::Raw("DOT"));
  EXPECT_FALSE(got.has_value());
  EXPECT_EQ(reports, (std::vector<std::string>{
                         "(: VectorSimilarityMethod!): VectorSimilarityMethod expect enum string, got int64 2",
                         "(: VectorSimilarityMethod!): VectorSimilarityMethod expected L2, COSINE or INNER_PRODUCT, "
                         "got DOT"}));

  // A list keeps the parsed values as they are.
  reports.clear();
  template_::DefPtr list = template_::ListOf::Make(OrderDirectionEnum())->FillTemplate(nullptr);
  EXPECT_EQ(list->Type.String(), "[OrderDirection!]");
  got = template_::VariableOrParseD(info, r, *list,
                                    template_::Raw(template_::Raw::List{template_::Raw("ASC"), template_::Raw("UP")}));
  auto* items = std::any_cast<std::vector<std::any>>(&got);
  ASSERT_NE(items, nullptr);
  // The failed element keeps its place as an empty any. ASC stays at index 0 and UP's slot at
  // index 1, so positions match the input and a reader must test each item before using it.
  ASSERT_EQ(items->size(), 2u);
  EXPECT_TRUE(std::any_cast<value::ValuePtr>(&(*items)[0]));
  EXPECT_FALSE((*items)[1].has_value());
  // Only the bad element is reported, with its zero-based index as the path.
  EXPECT_EQ(reports, (std::vector<std::string>{"([1]: OrderDirection): OrderDirection expect ASC or DESC, got UP"}));
}

}  // namespace
}  // namespace tessaro::enum_
