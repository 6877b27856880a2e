/*
 * Checks base::Value and the text forms built on it: sharing and equality, Go-style formatting,
 * times, dates and UUIDs, JSON, exact numbers, large objects and the protobuf form. Each test
 * builds its own values, passes them through a parser, formatter or conversion and compares the
 * result with literal text or numbers, so a change in output spelling shows up as a failure. Where
 * many inputs share one check, a table runs through a loop and the input is named in the failure
 * output. No state passes between tests, so their order does not matter.
 */
#include "lib/base/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/base/format.h"
#include "lib/base/number.h"
#include "lib/base/value_json.h"

namespace base {
namespace {

TEST(ValueTest, ReferenceSemanticsAndClone) {
  Value list = Value::NewList();
  // Copying a Value that holds a list shares the list, so the push through `alias` is seen through
  // `list`.
  Value alias = list;
  alias.list()->push_back(Value(1));
  EXPECT_EQ(list.list()->size(), 1u);
  // Clone gives the copy a list of its own: it grows to two entries while `list` stays at one.
  Value copy = list.Clone();
  copy.list()->push_back(Value(2));
  EXPECT_EQ(list.list()->size(), 1u);
  EXPECT_FALSE(DeepEqual(list, copy));
}

TEST(ValueTest, DeepEqual) {
  Value a(Object{{"x", Value(1)}, {"y", Value(List{Value("s"), Value()})}});
  Value b(Object{{"y", Value(List{Value("s"), Value()})}, {"x", Value(1)}});
  EXPECT_TRUE(DeepEqual(a, b)) << "objects compare as maps";
  EXPECT_FALSE(DeepEqual(Value(1), Value(int64_t{1}))) << "Int and Int64 are different kinds";
  // NaN differs from itself, as in IEEE comparison, so DeepEqual is not reflexive for values that
  // hold one.
  EXPECT_FALSE(DeepEqual(Value(std::nan("")), Value(std::nan(""))));
  EXPECT_FALSE(DeepEqual(Value("a"), Value::Bytes("a")));
}

TEST(ValueTest, GoFormatting) {
  Value obj(Object{{"b", Value(2)}, {"a", Value(List{Value(1.5), Value("x"), Value()})}});
  // Keys print sorted, as Go prints maps: `b` was set first but `a` comes out first.
  EXPECT_EQ(Sprintf("%v", obj), "map[a:[1.5 x <nil>] b:2]");
  EXPECT_EQ(Sprintf("%T %T %T", obj, Value(1), Value(3e9)), "map[string]interface {} int32 float64");
  EXPECT_EQ(Sprintf("%v %d %q", Value(3e9), Value(int64_t{42}), Value("hi")), "3e+09 42 \"hi\"");
  // A verb that does not fit the value yields Go's inline error text, with the type and the value,
  // in place of a failure.
  EXPECT_EQ(Sprintf("%d", Value("x")), "%!d(string=x)");
  Timestamp ts = *ParseRFC3339("2024-02-29T23:59:58.5+01:30");
  // An offset without a zone name is printed twice, the second time where the name would stand; a
  // zero offset written as Z prints the name UTC.
  EXPECT_EQ(Sprintf("%v", Value(ts)), "2024-02-29 23:59:58.5 +0130 +0130");
  EXPECT_EQ(Sprintf("%v", Value(*ParseRFC3339("2024-01-02T03:04:05Z"))), "2024-01-02 03:04:05 +0000 UTC");
  EXPECT_EQ(Sprintf("%v %T", Value(Date{2024, 3, 1}), Value(Date{2024, 3, 1})), "2024-03-01 civil.Date");
}

TEST(ValueTest, TimesAndDates) {
  struct Case {
    std::string in;
    std::string nano;  // empty: parse error
  };
  // Lower-case t and z are accepted, digits past the ninth of a fraction are dropped, and trailing
  // zeros go (.100 becomes .1). Refused are a day the month lacks, a missing zone, an offset
  // without its colon, and hour 24.
  for (const Case& c : std::vector<Case>{
           {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05Z"},
           {"2024-01-02t03:04:05.123456789123z", "2024-01-02T03:04:05.123456789Z"},
           {"2024-01-02T03:04:05.100-07:00", "2024-01-02T03:04:05.1-07:00"},
           {"2024-02-30T00:00:00Z", ""},
           {"2024-01-02T03:04:05", ""},
           {"2024-01-02T03:04:05+0100", ""},
           {"2024-01-02T24:00:00Z", ""},
       }) {
    auto ts = ParseRFC3339(c.in);
    if (c.nano.empty()) {
      EXPECT_FALSE(ts.ok()) << c.in;
    } else {
      ASSERT_TRUE(ts.ok()) << c.in << ": " << ts.error().Message();
      EXPECT_EQ(ts->RFC3339Nano(), c.nano);
    }
  }
  // The microsecond form pads to six digits, where the nanosecond form trims zeros.
  EXPECT_EQ(ParseRFC3339("2024-01-02T03:04:05.5Z")->RFC3339Micro(), "2024-01-02T03:04:05.500000Z");
  EXPECT_TRUE(ParseDate("2024-02-29").ok());
  EXPECT_FALSE(ParseDate("2023-02-29").ok());
  EXPECT_FALSE(ParseDate("2023-2-01").ok());
  // The extra parentheses keep the macro from splitting its arguments at the commas in the braces.
  // The year is not padded to four digits.
  EXPECT_EQ((Date{-44, 3, 15}).String(), "-44-03-15");
}

TEST(ValueTest, UUIDForms) {
  const std::string canonical = "0123abcd-4567-89ef-0123-456789abcdef";
  // Upper case without dashes, braces and the urn prefix all read as the same UUID, and output is
  // lower case whatever the input was.
  for (const std::string& in : {canonical, std::string("0123ABCD456789EF0123456789ABCDEF"),
                                "{" + canonical + "}", "urn:uuid:" + canonical}) {
    auto u = UUID::Parse(in);
    ASSERT_TRUE(u.ok()) << in;
    EXPECT_EQ(u->String(), canonical);
    EXPECT_EQ(u->Hex(), "0123abcd456789ef0123456789abcdef");
  }
  EXPECT_EQ(UUID::Parse("0123abcd-4567-89ef-0123-456789abcdeg").error().Message(),
            "invalid uuid: '0123abcd-4567-89ef-0123-456789abcdeg'");
  EXPECT_FALSE(UUID::Parse("0123abcd+4567-89ef-0123-456789abcdef").ok());
}

TEST(ValueJSONTest, RoundTripAndNumbers) {
  const std::string text = R"({"b":[1,2.5,-0,1e300,"s\u00e9\ud83d\ude00",true,null],"a":{"k":"\"\\\n\t<>&"}})";
  auto v = ParseJSON(text);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  EXPECT_TRUE(v->object()->Find("b")->list()->at(0).is_float());
  EXPECT_EQ(*ToJSON(*v), R"({"b":[1,2.5,-0,1e+300,"sé😀",true,null],"a":{"k":"\"\\\n\t<>&"}})");
  EXPECT_EQ(*ToJSON(*v, {.sort_keys = true, .escape_html = true}),
            R"({"a":{"k":"\"\\\n\t\u003c\u003e\u0026"},"b":[1,2.5,-0,1e+300,"sé😀",true,null]})");

  // 3000000000 is past the 32-bit maximum of 2147483647, so it becomes Int64; 1.0 is not an
  // integer literal, and twenty nines exceed 64 bits, so both become Float.
  auto ints = ParseJSON("[1, 3000000000, 1.0, 99999999999999999999]", {.numbers = JSONParseOptions::Numbers::kInt});
  ASSERT_TRUE(ints.ok());
  const List& l = *ints->list();
  EXPECT_TRUE(l[0].is_int());
  EXPECT_TRUE(l[1].is_int64());
  EXPECT_TRUE(l[2].is_float());
  EXPECT_TRUE(l[3].is_float());

  // Both edges of the plain form: 1e20 is still written in full and 1e21 is not; 1e-6 is plain and
  // 1e-7 is not.
  EXPECT_EQ(JSONNumber(1e21), "1e+21");
  EXPECT_EQ(JSONNumber(1e20), "100000000000000000000");
  EXPECT_EQ(JSONNumber(0.000001), "0.000001");
  EXPECT_EQ(JSONNumber(0.0000001), "1e-7");
  EXPECT_FALSE(ToJSON(Value(std::nan(""))).ok());
}

// Numbers read exactly: the ones a double holds as written are Floats, the
// others keep their text, which JSON and %v write back digit for digit and
// which compare by the decimal they denote.
TEST(ValueJSONTest, ExactNumbers) {
  struct Case {
    const char* text;
    bool kept;  // a NumberText, not a Float
  };
  // The value decides, not the spelling: 1.50 is a Float although its zero is lost, while
  // 90071992547409930e-1 denotes 2^53 + 1 and is kept. The last two overflow and underflow a
  // double.
  const Case cases[] = {
      {"0", false}, {"-0", false}, {"0.1", false}, {"1.50", false}, {"1e3", false}, {"-2.5e-3", false},
      {"9007199254740991", false},   // 2^53 - 1
      {"-9007199254740991", false},  //
      {"9007199254740992", true},    // 2^53, the double of 2^53 + 1 too
      {"9007199254740993", true},    //
      {"9007199254740991.0", false}, {"90071992547409930e-1", true}, {"5e-324", false},
      {"1e16", true},  // an integer past 2^53, even when a double holds it
      {"9223372036854775807", true}, {"123456789012345678901234567890", true},
      {"0.10000000000000000001", true}, {"1e300", true}, {"1e400", true}, {"1e-400", true},
  };
  for (const Case& c : cases) {
    Value v = NumberValue(c.text);
    EXPECT_EQ(v.is_number(), c.kept) << c.text;
    if (c.kept) {
      EXPECT_EQ(*ToJSON(v), c.text);
      EXPECT_EQ(Sprintf("%v %#v %T", v, v, v), Sprintf("%s %s json.Number", c.text, c.text));
    } else {
      EXPECT_TRUE(v.is_float()) << c.text;
    }
  }
  // -0.0 == 0.0 holds, so only the sign bit can show that the minus survived.
  EXPECT_TRUE(std::signbit(NumberValue("-0").float_value()));

  auto doc = ParseJSON(R"({"a":[9007199254740993,0.5,1e400]})", {.numbers = JSONParseOptions::Numbers::kExact});
  ASSERT_TRUE(doc.ok()) << doc.error().Message();
  EXPECT_EQ(*ToJSON(*doc), R"({"a":[9007199254740993,0.5,1e400]})");
  EXPECT_TRUE(DeepEqual(NumberValue("1e17"), NumberValue("100000000000000000.0")));
  EXPECT_FALSE(DeepEqual(NumberValue("9007199254740993"), NumberValue("9007199254740995")));
  EXPECT_EQ(NumberValue("1e400").number().ToDouble(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(NumberValue("-1e-400").number().ToDouble(), 0.0);
  // A protobuf number is a double: 2^53 + 1 lies halfway between two of them and rounds to the
  // even one, 2^53.
  EXPECT_EQ(ToProtoValue(NumberValue("9007199254740993"))->number_value(), 9007199254740992.0);
  EXPECT_FALSE(ToProtoValue(NumberValue("1e400")).ok());

  EXPECT_EQ(ParseDecimal("-12.3400e2")->Canonical(), "-1234");
  EXPECT_EQ(ParseDecimal("0.000")->Canonical(), "0");
  // The 64-bit range is lopsided: 2^63 fits with a minus sign and not without it.
  EXPECT_EQ(ParseDecimal("-9223372036854775808")->ToInt64(), std::numeric_limits<int64_t>::min());
  EXPECT_EQ(ParseDecimal("9223372036854775808")->ToInt64(), std::nullopt);
  EXPECT_EQ(ParseDecimal("1.5")->ToInt64(), std::nullopt);
  EXPECT_EQ(ParseDecimal("25e-1e"), std::nullopt);
  EXPECT_EQ(ParseDecimal("012"), std::nullopt);
}

// A Float and a number kept as text are one number when they denote it (a
// Float denotes its shortest decimal, the text JSON and jsonb hold): they
// compare, key and deep-compare alike, in order with every other number.
TEST(ValueJSONTest, NumbersOfBothFormsCompareByValue) {
  // Goes around NumberValue, which would turn text such as 0.1 into a Float, so that one number
  // can be tested in both forms. The text must be valid, since the result is dereferenced
  // unchecked.
  auto text = [](const char* t) { return Value(*ParseNumberText(t)); };
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value a, b;
    int order;
  };
  // The double 0.1 equals the text 0.1 and sorts below its own full binary expansion, because its
  // shortest decimal is what counts. Text is not rounded to a double first: 1e-400 is above zero
  // and 1e400 below infinity. NaN sorts before even -1e400.
  const Case cases[] = {
      {Value(9007199254740994.0), text("9007199254740994"), 0},
      {Value(9007199254740994.0), text("9.007199254740994e15"), 0},
      {Value(9007199254740992.0), text("9007199254740993"), -1},  // one double, two numbers
      {text("9007199254740993"), Value(9007199254740994.0), -1},
      {Value(0.1), text("0.1"), 0},
      {Value(0.1), text("0.1000000000000000055511151231257827021181583404541015625"), -1},
      {Value(1000.0), text("1e3"), 0},
      {Value(-0.0), text("0"), 0},
      {Value(0.0), text("1e-400"), -1},
      {Value(-0.0), text("-1e-400"), 1},
      {Value(inf), text("1e400"), 1},
      {Value(-inf), text("-1e400"), -1},
      {Value(std::nan("")), text("-1e400"), -1},
      {text("1e400"), text("1e401"), -1},
      {text("-12.5"), text("-125e-1"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Sprintf("%v %v", c.a, c.b));
    EXPECT_EQ(CompareNumbers(c.a, c.b), c.order);
    // Swapping the operands must exactly negate the result, and keys must match just when the
    // order is 0; otherwise sorting and lookup by key would disagree.
    EXPECT_EQ(CompareNumbers(c.b, c.a), -c.order);
    EXPECT_EQ(DeepEqual(c.a, c.b), c.order == 0);
    EXPECT_EQ(NumberKey(c.a) == NumberKey(c.b), c.order == 0);
  }
  // Every producer reads a number of unknown type by one rule.
  EXPECT_TRUE(NumberValue(int64_t{9007199254740994}).is_number());
  EXPECT_TRUE(NumberValue(int64_t{-9007199254740991}).is_float());
  EXPECT_EQ(ParseNumberText("1.e3"), std::nullopt);
  EXPECT_FALSE(DeepEqual(text("1"), Value(1))) << "Int is no JSON number";
}

TEST(ValueJSONTest, BadInputIsAnError) {
  // The last two inputs fail for the text after a complete document. The lone surrogate in the
  // final one is not the reason, as the end of this test shows.
  for (const char* bad : {"", "{", "[1,]", "{\"a\" 1}", "01", "1.", "\"\\x\"", "\"a\nb\"", "nul", "[1] 2",
                          "\"\\ud800\"x"}) {
    EXPECT_FALSE(ParseJSON(bad).ok()) << bad;
  }
  std::string deep(5000, '[');
  EXPECT_FALSE(ParseJSON(deep).ok());
  // The depth limit counts arrays and objects: 1,000 pass, 1,001 do not.
  auto nested = [](int n) { return std::string(n, '[') + "1" + std::string(n, ']'); };
  EXPECT_TRUE(ParseJSON(nested(1000)).ok());
  // The message is checked too, so that a failure for some other reason does not pass as the depth
  // limit.
  auto too_deep = ParseJSON(nested(1001));
  ASSERT_FALSE(too_deep.ok());
  EXPECT_NE(too_deep.error().Message().find("nesting too deep"), std::string::npos);
  EXPECT_FALSE(ParseJSON(nested(3), {.max_depth = 2}).ok());
  EXPECT_TRUE(ParseJSON(nested(2), {.max_depth = 2}).ok());
  // A lone surrogate becomes U+FFFD rather than failing.
  EXPECT_EQ(ParseJSON("\"\\ud800\"")->string_value(), "\xEF\xBF\xBD");
}

// Large objects are indexed; order, the last value of a repeated key at the
// place of its first appearance, removal and copies behave as for small ones.
TEST(ValueJSONTest, ObjectsWithManyKeys) {
  constexpr int kKeys = 80000;
  std::string text = "{";
  // 7919 shares no factor with 80000, so the product modulo kKeys reaches each key once, in
  // scattered order: k0, k7919, k15838. The value is the position, and the largest product, about
  // 634 million, fits an int.
  for (int i = 0; i < kKeys; ++i) text += Sprintf("\"k%d\":%d,", (i * 7919) % kKeys, i);
  // Repeats k5, which must replace the value without adding an entry; it also closes the object
  // after the trailing comma.
  text += "\"k5\":-1}";
  auto v = ParseJSON(text);
  ASSERT_TRUE(v.ok()) << v.error().Message();
  Object& obj = *v->object();
  ASSERT_EQ(obj.size(), size_t{kKeys});
  EXPECT_EQ(obj.entries()[0].first, "k0");
  EXPECT_EQ(obj.entries()[1].first, Sprintf("k%d", 7919));
  EXPECT_EQ(obj.Find("k5")->float_value(), -1);
  EXPECT_EQ(obj.Find(Sprintf("k%d", 7919 * 3 % kKeys))->float_value(), 3);
  EXPECT_EQ(obj.Find("k80000"), nullptr);

  // The copy is taken before the changes below, so it must still hold k0 with its old value 0
  // afterwards.
  Object copy = obj;
  EXPECT_TRUE(obj.Remove("k0"));
  EXPECT_FALSE(obj.Remove("k0"));
  EXPECT_EQ(obj.Find("k0"), nullptr);
  // Removing the first entry shifts those behind it, and lookup must still find them.
  EXPECT_EQ(obj.Find(Sprintf("k%d", 7919))->float_value(), 1);
  // A key set again after removal goes to the end, not back to its old place.
  obj.Set("k0", Value("back"));
  EXPECT_EQ(obj.entries().back().first, "k0");
  EXPECT_EQ(copy.Find("k0")->float_value(), 0);
  // Sorting moves entries, so the lookup after it checks that keys still lead to the right values.
  obj.SortByKey();
  EXPECT_EQ(obj.entries()[0].first, "k0");
  EXPECT_EQ(obj.Find("k0")->string_value(), "back");
  Object moved = std::move(copy);
  EXPECT_EQ(moved.size(), size_t{kKeys});
  EXPECT_EQ(moved.Find("k5")->float_value(), -1);
  obj.Clear();
  EXPECT_EQ(obj.Find("k1"), nullptr);
}

TEST(ValueJSONTest, ProtoValue) {
  Value v(Object{{"n", Value(int64_t{5})}, {"l", Value(List{Value(true), Value()})}});
  auto pv = ToProtoValue(v);
  ASSERT_TRUE(pv.ok());
  Value back = FromProtoValue(*pv);
  EXPECT_EQ(Sprintf("%v", back), "map[l:[true <nil>] n:5]");
  // The Int64 5 comes back as a Float: the protobuf form has one number kind, so a round trip
  // loses the integer kind.
  EXPECT_TRUE(back.object()->Find("n")->is_float());
}

}  // namespace
}  // namespace base
