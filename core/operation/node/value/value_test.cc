/*
 * Tests object and list types through incoming values, printing, SQL forms and CEL results. Small
 * types are built from the shared test scalars, given values under a chosen phase, and compared
 * with the exact result or the full ordered list of errors. Because several problems can be
 * reported at once, the expected lists also fix which errors appear together and which are
 * suppressed. The CEL tests look at the error's type and fields, since the evaluator builds its
 * own report from them.
 */
#include "core/operation/node/value/value.h"

#include <gtest/gtest.h>

#include "core/cel/util/errors.h"
#include "core/execution/graph/env/env.h"
#include "core/operation/node/value/valuetest/valuetest.h"

namespace tessaro::value {
namespace {

using base::Value;

// "path: message" of each final error, in order.
std::vector<std::string> Final(const base::Error& err) {
  // Flattens the nested error into its single GraphQL errors, so a test can compare count, order,
  // paths and texts in one step.
  std::vector<std::string> out;
  for (const ev::GQLErrorPtr& e : ev::FinalErrors(err)) {
    out.push_back(graphql::PathString(e->path) + ": " + e->message);
  }
  return out;
}

graph::NodePtr Lit(Value v) { return std::make_shared<graph::Literal>(std::move(v)); }

ObjectEntry Entry(std::string name, DataTypePtr type, bool non_null = false, graph::NodePtr def = nullptr) {
  return ObjectEntry{.Name = std::move(name), .Type = std::move(type), .NonNull = non_null, .DefaultValue = def};
}

// The phase travels in the context, so the same type can be tried with and without the non-null
// checks.
request::Context Phase(std::string_view phase) { return graphenv::WithPhase(request::Context(), phase); }

TEST(ObjectTypeTest, ResolveMapReportsEveryProblem) {
  Object vars({Entry("x", valuetest::String(), true)});
  request::Context ctx = Phase(graphenv::Validation);
  struct Case {
    const char* name;
    base::Object input;
    std::vector<std::string> want;
  };
  // In the third row x appears in the hint because it got no value. In the last row x was given
  // but refused, so it is neither called missing nor suggested for y.
  std::vector<Case> cases = {
      {"missing", {}, {"x: (String) is missing"}},
      {"null", {{"x", Value()}}, {"x: (String) is null"}},
      {"unexpected", {{"y", Value(1)}}, {"x: (String) is missing", "y: is not expected (did you mean x?)"}},
      {"unexpected, all given", {{"x", Value("a")}, {"y", Value(1)}}, {"y: is not expected"}},
      {"invalid", {{"x", Value(int32_t{5})}, {"y", Value(1)}}, {"x: is invalid String: 5", "y: is not expected"}},
  };
  for (const Case& c : cases) {
    base::Result<Value> r = vars.ResolveMap(ctx, c.input);
    ASSERT_FALSE(r.ok()) << c.name;
    // Comparing whole lists also catches an extra error, such as a second one for a value already
    // refused.
    EXPECT_EQ(Final(r.error()), c.want) << c.name;
  }
  base::Result<Value> ok = vars.ResolveMap(ctx, {{"x", Value("a")}});
  ASSERT_TRUE(ok.ok());
  EXPECT_TRUE(DeepEqual(*ok, Value(base::Object{{"x", Value("a")}})));
  // The non-null checks do not apply to response data.
  for (const base::Object& input : {base::Object{}, base::Object{{"x", Value()}}}) {
    // An absent x stays absent and a null x stays null: response data comes out just as it went
    // in.
    base::Result<Value> f = vars.ResolveMap(Phase(graphenv::Format), input);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    EXPECT_TRUE(DeepEqual(*f, Value(input)));
  }
  // The shared sentinels stay recognisable.
  base::Result<Value> missing = vars.ResolveMap(ctx, {});
  // The sentinel has to be found through the type text, the path and the error list wrapped around
  // it.
  EXPECT_TRUE(base::Is(missing.error(), graph::ErrMissing()));
}

// A variable declared [String!]: each null element is refused as a null
// non-null entry is, at its place; response data is not checked.
TEST(ListTypeTest, NonNullElements) {
  Object vars({Entry("l", std::make_shared<List>(valuetest::String(), true))});
  // Elements 1 and 2 are both null, so two errors are expected: the check must not stop at the
  // first.
  base::Result<Value> r =
      vars.ResolveMap(Phase(graphenv::Validation), {{"l", Value(base::List{Value("a"), Value(), Value()})}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(Final(r.error()),
            (std::vector<std::string>{"l: ([1]: ...): (String) is null", "l: ([2]: ...): (String) is null"}));
  EXPECT_TRUE(base::Is(r.error(), graph::ErrNull()));
  // The two pairs each lift one condition: a non-null element type in the Format phase, and a
  // nullable one during validation. Either is enough to let the null through.
  for (const auto& [phase, type] : {std::pair{graphenv::Format, std::make_shared<List>(valuetest::String(), true)},
                                    std::pair{graphenv::Validation, std::make_shared<List>(valuetest::String())}}) {
    base::Result<Value> ok = type->ResolveVar(Phase(phase), Value(base::List{Value("a"), Value()}));
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    // The null element is kept in its place and not dropped.
    EXPECT_EQ(ok->list()->size(), 2u);
  }
}

TEST(ObjectTypeTest, DefaultsAndNestedPaths) {
  request::Context ctx = Phase(graphenv::Validation);
  graph::NodePtr boom =
      std::make_shared<graph::Func>([](const request::Context&) -> graph::RunResult { return base::New("boom"); });
  // One entry per outcome: n takes its default, z may default to null, nn may not, and the default
  // of bad fails.
  Object obj({Entry("n", valuetest::Int(), false, Lit(Value(int32_t{7}))),
              Entry("z", valuetest::Int(), false, Lit(Value())), Entry("nn", valuetest::Int(), true, Lit(Value())),
              Entry("bad", valuetest::Int(), false, boom)});
  base::Result<Value> r = obj.ResolveMap(ctx, {});
  ASSERT_FALSE(r.ok());
  // The errors follow the order of the entries, and bad has no extra "is missing" error because it
  // is nullable.
  EXPECT_EQ(Final(r.error()),
            (std::vector<std::string>{"nn: (Int) is null", "bad: default value cannot resolve: boom"}));
  // Values given for nn and bad take precedence, so the failing default is not run; n and z still
  // come from their defaults.
  base::Result<Value> given = obj.ResolveMap(ctx, {{"nn", Value(int32_t{1})}, {"bad", Value(int32_t{2})}});
  ASSERT_TRUE(given.ok());
  EXPECT_TRUE(DeepEqual(
      *given, Value(base::Object{
                  {"n", Value(int32_t{7})}, {"z", Value()}, {"nn", Value(int32_t{1})}, {"bad", Value(int32_t{2})}})));

  // Paths read outermost first; list elements add their index to the
  // argument under validation.
  auto inner = std::make_shared<Object>(std::vector<ObjectEntry>{Entry("x", valuetest::String(), true)});
  Object outer({Entry("o", inner), Entry("l", std::make_shared<List>(valuetest::Int()))});
  base::Result<Value> nested =
      outer.ResolveMap(ctx, {{"o", Value(base::Object{})}, {"l", Value(base::List{Value(int32_t{1}), Value("two")})}});
  ASSERT_FALSE(nested.ok());
  // The empty inner object reports x beneath o. For the list, the index 1 of "two" is part of the
  // message, while the path holds the field name l.
  EXPECT_EQ(Final(nested.error()),
            (std::vector<std::string>{"o.x: (String) is missing", "l: ([1]: ...): is invalid Int: two"}));
  // An object type without entries prints as {}, which is why the message shows empty braces.
  EXPECT_EQ(Object().ResolveVar(ctx, Value(1)).error().Message(),
            "should be input object of {}, but got non-map value: 1");
  EXPECT_TRUE(Object().ResolveVar(ctx, Value())->is_null());
}

TEST(ListTypeTest, ResolveVar) {
  request::Context ctx;
  List ints(valuetest::Int());
  // A lone 5 is accepted where a list is expected and becomes [5].
  base::Result<Value> single = ints.ResolveVar(ctx, Value(int32_t{5}));
  ASSERT_TRUE(single.ok());
  EXPECT_TRUE(DeepEqual(*single, Value(base::List{Value(int32_t{5})})));
  EXPECT_TRUE(ints.ResolveVar(ctx, Value())->is_null());
  // The good element between two bad ones has no effect on the errors. The expected texts start
  // with a colon because the list is resolved without an enclosing object, so the path is empty.
  base::Result<Value> bad = ints.ResolveVar(ctx, Value(base::List{Value("a"), Value(int32_t{1}), Value("b")}));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(Final(bad.error()),
            (std::vector<std::string>{": ([0]: ...): is invalid Int: a", ": ([2]: ...): is invalid Int: b"}));
}

TEST(ObjectTypeTest, EditingAndPrinting) {
  Object ab({Entry("a", valuetest::Int()), Entry("b", valuetest::String(), true)});
  // Replacing a also moves it behind b, so the order is checked as well as the type.
  Object merged = ab.Merge(Object({Entry("a", valuetest::Boolean())}));
  ASSERT_EQ(merged.Entries.size(), 2u);
  EXPECT_EQ(merged.Entries[0].Name, "b");
  EXPECT_EQ(merged.Entries[1].Name, "a");
  // This compares shared pointers: the merged entry must hold the same type object, not an equal
  // one.
  EXPECT_EQ(*merged.ForField("a"), valuetest::Boolean());
  EXPECT_FALSE(merged.ForField("c").has_value());
  EXPECT_EQ(merged.Remove("b").String(), "{a: Boolean}");
  // Sorting works in place and undoes the order that the merge left.
  merged.Sort();
  EXPECT_EQ(merged.String(), "{a: Boolean, b: String!}");

  Object with_default({Entry("n", valuetest::Int(), true, Lit(Value(int32_t{5}))),
                       Entry("m", valuetest::Int(), false, Lit(Value("x")))});
  // The exclamation mark belongs to the type and comes before the default. The String default x on
  // an Int field is printed as it stands, since printing does not check it.
  EXPECT_EQ(with_default.String(), "{n: Int!= 5, m: Int= x}");
  EXPECT_EQ(List(std::make_shared<List>(valuetest::Int())).String(), "list of list of Int");
  // An entry without a position prints an empty string, and an unset default prints as nil.
  EXPECT_EQ(base::Sprintf("%#v", Object({Entry("a", valuetest::Int(), true)})),
            "value.Object{value.ObjectEntry{Name:\"a\", Type:scalar.Scalar(\"Int\"), Position:\"\", NonNull:true, "
            "DefaultValue:<nil>, Retired:false, Redacted:false}}");
}

TEST(ListTypeTest, SQLForms) {
  List ints(valuetest::Int());
  EXPECT_EQ(ints.ToSQLDataType().String(), "integer[]");
  EXPECT_EQ(List(std::make_shared<List>(valuetest::Int())).ToSQLDataType().String(), "integer[][]");
  // An element type with no SQL form and one that is not an SQL type at all both give an empty
  // fragment, not an error.
  EXPECT_TRUE(List(valuetest::NoSQL()).ToSQLDataType().IsEmpty());
  EXPECT_TRUE(List(std::make_shared<Object>()).ToSQLDataType().IsEmpty());

  plansql::PlannedSQL col = plansql::Identifiers({"t", "c"});
  // Integers need no conversion, so the column comes back without any array rebuilding around it.
  EXPECT_EQ(ints.OutputSQL(col, "integer[]").String(), "\"t\".\"c\"");
  graph::NodePtr p = Lit(Value(1));
  // The expression holds a parameter on purpose, to show what happens when the conversion repeats
  // it.
  base::Result<plansql::Template> conv =
      List(valuetest::Int64()).OutputSQL(plansql::Format("f($0)", plansql::Param(p)), "bigint[]").Build();
  ASSERT_TRUE(conv.ok()) << conv.error().Message();
  EXPECT_EQ(conv->SQL,
            "CASE WHEN (f( $1 )) IS NULL THEN NULL ELSE ARRAY(SELECT ((e)::text) FROM UNNEST(f( $2 )) AS e) END");
  // The same node is listed twice because the expression appears in both the null test and the
  // UNNEST, each with its own placeholder.
  EXPECT_EQ(conv->Params, (graph::NodeList{p, p}));
  // A fragment can carry an error in place of SQL; here the declared type lacks the brackets that
  // mark an array.
  EXPECT_EQ(ints.OutputSQL(col, "integer").AsError().Message(),
            "expected sqlType to be an array (ending with '[]'), but got integer");
  EXPECT_EQ(List(std::make_shared<Object>()).OutputSQL(col, "jsonb[]").AsError().Message(),
            "expected Elem to be a SQLDataType, but got value.Object");
}

TEST(ListTypeTest, FormatterEscapesEveryElement) {
  // The list type is a temporary that is gone after this statement, so the function has to keep
  // the element type alive itself.
  SQLFormatterFunc f = List(valuetest::String()).SQLFormatter();
  ASSERT_TRUE(f);
  EXPECT_TRUE(f(Value())->is_null());
  // Covers what could break an array literal: a real null beside the text NULL, the delimiters,
  // backslash and double quote, and outer blanks. The single quote stays single, because this is a
  // parameter value and not SQL text.
  base::Result<Value> arr = f(Value(base::List{Value("it's"), Value(), Value("NULL"), Value("a,b {c}"),
                                               Value("back\\slash \"q\""), Value(" blank "), Value("é")}));
  ASSERT_TRUE(arr.ok()) << arr.error().Message();
  EXPECT_EQ(arr->string_value(), R"({"it's",NULL,"NULL","a,b {c}","back\\slash \"q\""," blank ","é"})");
  EXPECT_EQ(f(Value(int32_t{5})).error().Message(), "expected []any, but is int32 5");

  // Elements go through the element type's formatter; its error is the
  // list's.
  SQLFormatterFunc big = List(valuetest::Int64()).SQLFormatter();
  EXPECT_EQ(big(Value(base::List{Value(int64_t{1}), Value(int64_t{2})}))->string_value(), R"({"1","2"})");
  // The error names x although 1.5 would also be refused: the formatter stops at the first bad
  // element.
  EXPECT_EQ(big(Value(base::List{Value(int64_t{1}), Value("x"), Value(1.5)})).error().Message(), "not an Int64: x");
  // The explicit length is needed to build a string holding one NUL, since a plain C string would
  // end before it.
  EXPECT_EQ(SQLFormatterFunc(List(valuetest::String()).SQLFormatter())(Value(base::List{Value(std::string("\0", 1))}))
                .error()
                .Message(),
            "parameter \"\\x00\" must not contain NUL (\\x00) characters");
}

// CEL values for the conversion tests.
::cel::Value CMap(std::vector<std::pair<::cel::Value, ::cel::Value>> entries) { return ::cel::Value::Map(std::move(entries)); }
::cel::Value CStr(const char* s) { return ::cel::Value::String(s); }

TEST(ObjectTypeTest, ParseCELResult) {
  Object post({Entry("title", valuetest::String(), true), Entry("likes", valuetest::Int())});
  // The keys arrive in a different order from the entries, which makes no difference to the
  // result.
  base::Result<Value> ok = post.ParseCELResult(CMap({{CStr("likes"), ::cel::Value::Int(3)}, {CStr("title"), CStr("t")}}));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(DeepEqual(*ok, Value(base::Object{{"likes", Value::Int(3)}, {"title", Value("t")}})));
  // A present null passes, also for a nullable field.
  base::Result<Value> nulls = post.ParseCELResult(CMap({{CStr("title"), CStr("t")}, {CStr("likes"), ::cel::Value()}}));
  ASSERT_TRUE(nulls.ok()) << nulls.error().Message();

  struct Case {
    ::cel::Value v;
    std::string want;
  };
  // In the last row likes is valid but title is absent, so the failure comes from the required
  // check after the fields have been converted.
  const std::vector<Case> cases = {
      {::cel::Value::List(std::vector<::cel::Value>{}), "only map types may be converted to objects"},
      {CMap({{::cel::Value::Int(1), CStr("x")}}), "object key must be a string"},
      {CMap({{CStr("title"), CStr("t")}, {CStr("extra"), CStr("x")}}), "field \"extra\" not defined on object type"},
      {CMap({{CStr("title"), ::cel::Value::Int(1)}}), "field \"title\" is the wrong type"},
      {CMap({{CStr("likes"), ::cel::Value::Int(1)}}), "field \"title\" is required for this object type"},
  };
  for (const Case& c : cases) {
    base::Result<Value> r = post.ParseCELResult(c.v);
    ASSERT_FALSE(r.ok()) << c.want;
    // The evaluator relies on the error type, so the test looks for it and not just for the text.
    const auto* complex = base::As<celutil::ComplexTypeError>(r.error());
    ASSERT_NE(complex, nullptr) << r.error().Message();
    EXPECT_EQ(complex->Msg, c.want);
    // The wanted type kept in the error must print like the object that refused the value.
    EXPECT_EQ(celutil::WantedString(complex->Want), post.String());
  }
}

TEST(ListTypeTest, ParseCELResult) {
  List ints(valuetest::Int());
  base::Result<Value> ok = ints.ParseCELResult(::cel::Value::List({::cel::Value::Int(1), ::cel::Value::Int(2)}));
  ASSERT_TRUE(ok.ok()) << ok.error().Message();
  EXPECT_TRUE(DeepEqual(*ok, Value(base::List{Value::Int(1), Value::Int(2)})));

  // Null elements in a CEL result are refused even though this list was built without the non-null
  // flag, which governs ResolveVar.
  base::Result<Value> null_elem = ints.ParseCELResult(::cel::Value::List({::cel::Value::Int(1), ::cel::Value()}));
  ASSERT_FALSE(null_elem.ok());
  EXPECT_EQ(null_elem.error().Message(),
            "failed to resolve complex type-- unexpected null as list element (expected object to match list of Int)");
  // A bad element and a non-list both leave the types to the evaluator.
  for (const ::cel::Value& v : {::cel::Value::List({CStr("x")}), CStr("x")}) {
    base::Result<Value> r = ints.ParseCELResult(v);
    ASSERT_FALSE(r.ok());
    const auto* wrong = base::As<celutil::WrongResultTypeError>(r.error());
    ASSERT_NE(wrong, nullptr) << r.error().Message();
    // No actual type and no wanted type are set, so the error says nothing about the element that
    // failed.
    EXPECT_FALSE(wrong->Got.has_value());
    EXPECT_TRUE(std::holds_alternative<std::monostate>(wrong->Want));
  }
}

}  // namespace
}  // namespace tessaro::value
