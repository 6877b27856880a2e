/*
 * Checks the coercion functions by printing each result and comparing it with an expected text, so
 * that values and error messages share the same tables. Text does the printing, Case pairs a call
 * with its expected text, and a loop after each table runs the rows. Printing hides some
 * differences, such as that between a float 1 and an int 1, so separate tests look at error
 * classes, the UTC offset and the kinds ToAny produces. The last test applies the same table
 * method to numbers kept as text.
 */
#include "core/schema/model/scalar/coerce/coerce.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "lib/base/number.h"

namespace tessaro::coerce {
namespace {

using base::Value;

// The text of a result: its value printed with %v, or its error.
template <class T>
std::string Text(const base::Result<T>& r) {
  // The prefix keeps a failure apart from a successful value, which matters for ToString, where
  // the value is itself free text.
  if (!r.ok()) return "error: " + r.error().Message();
  // Chosen at compile time, since the RFC3339Nano call would not compile for results such as
  // int32_t or bool. It prints digits below a microsecond, which the timestamp rows depend on.
  if constexpr (std::is_same_v<T, base::Timestamp>) {
    return r->RFC3339Nano();
  } else {
    return base::Sprintf("%v", *r);
  }
}

// Takes the list by value and moves it into the Value, so a row can pass a braced list directly,
// the empty one included.
Value List(base::List items) { return Value(std::move(items)); }

// One row: run makes the call and prints its result, want is the exact text, and name identifies
// the row on failure. Because the call sits in a function, it happens in the loop and not while
// the table is built.
struct Case {
  std::string name;
  std::function<std::string()> run;
  std::string want;
};

// Rows sit on both sides of the limits, where an error of one would show: 2147483647 passes ToInt
// and 2147483648 does not; as doubles, -2^63 passes ToInt64 and 2^63 does not. They also fix the
// order of the checks, with -Inf giving the range message and NaN the non-integer one.
TEST(CoerceTest, Table) {
  // 2^53 is 9007199254740992, and a double holds every integer up to it. The next one,
  // 9007199254740993, rounds back to 2^53, so ToFloat must refuse it. The rows capture this by
  // reference, which is valid because they run inside this function.
  const int64_t two53 = int64_t{1} << 53;
  // Messages are compared whole, including the type names that %T prints, such as string, int32 or
  // <nil>, so a change of wording in the coercion functions has to be repeated here. The two rows
  // with .1234567 seconds differ in their result: a text is cut to .123456, while an existing
  // timestamp keeps all seven digits.
  const Case cases[] = {
      // ToInt: the 32-bit range, exactly.
      {"int from int64 max32", [] { return Text(ToInt(Value(int64_t{2147483647}))); }, "2147483647"},
      {"int from int64 min32", [] { return Text(ToInt(Value(int64_t{-2147483648}))); }, "-2147483648"},
      {"int from int64 over", [] { return Text(ToInt(Value(int64_t{2147483648}))); },
       "error: cannot represent non 32-bit signed integer value: 2147483648"},
      {"int from float max32", [] { return Text(ToInt(Value(2147483647.0))); }, "2147483647"},
      {"int from float 3e9", [] { return Text(ToInt(Value(3000000000.0))); },
       "error: cannot represent non 32-bit signed integer value: 3e+09"},
      {"int from float 2.5", [] { return Text(ToInt(Value(2.5))); }, "error: cannot represent non-integer value: 2.5"},
      {"int from NaN", [] { return Text(ToInt(Value(std::numeric_limits<double>::quiet_NaN()))); },
       "error: cannot represent non-integer value: NaN"},
      {"int from -inf", [] { return Text(ToInt(Value(-std::numeric_limits<double>::infinity()))); },
       "error: cannot represent non 32-bit signed integer value: -Inf"},
      {"int from text", [] { return Text(ToInt(Value("1"))); }, "error: unexpected value: 1 with type: string"},
      {"int from null", [] { return Text(ToInt(Value())); }, "error: unexpected value: <nil> with type: <nil>"},
      // ToInt64: numbers and decimal texts.
      {"int64 min text", [] { return Text(ToInt64(Value("-9223372036854775808"))); }, "-9223372036854775808"},
      {"int64 max text", [] { return Text(ToInt64(Value("+9223372036854775807"))); }, "9223372036854775807"},
      {"int64 over text", [] { return Text(ToInt64(Value("9223372036854775808"))); },
       "error: cannot represent non 64-bit signed integer value: 9223372036854775808"},
      {"int64 under text", [] { return Text(ToInt64(Value("-9223372036854775809"))); },
       "error: cannot represent non 64-bit signed integer value: -9223372036854775809"},
      {"int64 junk text", [] { return Text(ToInt64(Value("12abc"))); },
       "error: cannot represent non-integer value: \"12abc\""},
      {"int64 empty text", [] { return Text(ToInt64(Value(""))); }, "error: cannot represent non-integer value: \"\""},
      {"int64 sign only", [] { return Text(ToInt64(Value("-"))); }, "error: cannot represent non-integer value: \"-\""},
      {"int64 spaced text", [] { return Text(ToInt64(Value(" 1"))); },
       "error: cannot represent non-integer value: \" 1\""},
      {"int64 from 2^63", [] { return Text(ToInt64(Value(9223372036854775808.0))); },
       "error: cannot represent non 64-bit signed integer value: 9.223372036854776e+18"},
      {"int64 from -2^63", [] { return Text(ToInt64(Value(-9223372036854775808.0))); }, "-9223372036854775808"},
      {"int64 from 1.5", [] { return Text(ToInt64(Value(1.5))); }, "error: cannot represent non-integer value: 1.5"},
      {"int64 from int", [] { return Text(ToInt64(Value(int32_t{-4}))); }, "-4"},
      // ToFloat: integers only when a double holds them.
      {"float of 2^53", [&] { return Text(ToFloat(Value(two53))); }, "9.007199254740992e+15"},
      {"float of 2^53+1", [&] { return Text(ToFloat(Value(two53 + 1))); },
       "error: out of range int64: 9007199254740993"},
      {"float of max int64", [] { return Text(ToFloat(Value(std::numeric_limits<int64_t>::max()))); },
       "error: out of range int64: 9223372036854775807"},
      {"float of min int64", [] { return Text(ToFloat(Value(std::numeric_limits<int64_t>::min()))); },
       "-9.223372036854776e+18"},
      {"float of int", [] { return Text(ToFloat(Value(int32_t{3}))); }, "3"},
      {"float of bool", [] { return Text(ToFloat(Value(true))); }, "error: unexpected value: true with type: bool"},
      // ToString, ToBoolean.
      {"string", [] { return Text(ToString(Value("x"))); }, "x"},
      {"string of int", [] { return Text(ToString(Value(int32_t{1}))); },
       "error: unexpected value: 1 with type: int32"},
      {"boolean", [] { return Text(ToBoolean(Value(false))); }, "false"},
      {"boolean of text", [] { return Text(ToBoolean(Value("true"))); },
       "error: unexpected value: true with type: string"},
      // ToDate.
      {"date text", [] { return Text(ToDate(Value("2024-02-29"))); }, "2024-02-29"},
      {"date of timestamp text", [] { return Text(ToDate(Value("2024-03-01T23:30:00-05:00"))); }, "2024-03-01"},
      {"date short text", [] { return Text(ToDate(Value("2024-3-1"))); },
       "error: string \"2024-3-1\" is not in YYYY-MM-DD format"},
      {"date of Feb 30", [] { return Text(ToDate(Value("2024-02-30"))); },
       "error: string \"2024-02-30\" is not in YYYY-MM-DD format"},
      {"date of timestamp", [] { return Text(ToDate(Value(*base::ParseRFC3339("2024-03-01T23:30:00-05:00")))); },
       "2024-03-01"},
      {"date of int", [] { return Text(ToDate(Value(int64_t{1}))); }, "error: unexpected value: 1 with type: int64"},
      // ToTimestamp: microseconds, UTC.
      {"timestamp text", [] { return Text(ToTimestamp(Value("2024-03-01T12:00:00.1234567+01:00"))); },
       "2024-03-01T11:00:00.123456Z"},
      {"timestamp before 1970", [] { return Text(ToTimestamp(Value("1969-12-31T23:59:59.9999999Z"))); },
       "1969-12-31T23:59:59.999999Z"},
      {"timestamp keeps precision",
       [] { return Text(ToTimestamp(Value(*base::ParseRFC3339("2024-03-01T12:00:00.1234567+01:00")))); },
       "2024-03-01T11:00:00.1234567Z"},
      {"timestamp of date text", [] { return Text(ToTimestamp(Value("2024-03-01"))); },
       "error: cannot parse \"2024-03-01\" as an RFC 3339 timestamp"},
      // ToUUID: four text forms; a bad text is a plain error.
      {"uuid hex", [] { return Text(ToUUID(Value("0123456789ABCDEF0123456789abcdef"))); },
       "01234567-89ab-cdef-0123-456789abcdef"},
      {"uuid dashed", [] { return Text(ToUUID(Value("01234567-89ab-cdef-0123-456789abcdef"))); },
       "01234567-89ab-cdef-0123-456789abcdef"},
      {"uuid braced", [] { return Text(ToUUID(Value("{01234567-89ab-cdef-0123-456789abcdef}"))); },
       "01234567-89ab-cdef-0123-456789abcdef"},
      {"uuid urn", [] { return Text(ToUUID(Value("Urn:UUID:01234567-89ab-cdef-0123-456789abcdef"))); },
       "01234567-89ab-cdef-0123-456789abcdef"},
      {"uuid 35", [] { return Text(ToUUID(Value("01234567-89ab-cdef-0123-456789abcde"))); },
       "error: invalid uuid: '01234567-89ab-cdef-0123-456789abcde'"},
      {"uuid misplaced dash", [] { return Text(ToUUID(Value("0123456-789ab-cdef-0123-456789abcdef"))); },
       "error: invalid uuid: '0123456-789ab-cdef-0123-456789abcdef'"},
      {"uuid of int", [] { return Text(ToUUID(Value(int32_t{1}))); }, "error: unexpected value: 1 with type: int32"},
      // ToVector.
      {"vector of numbers",
       [] {
         // The int goes through ToFloat and prints as 1, just as it would unconverted.
         return Text(ToVector(List({Value(int32_t{1}), Value(2.5)})));
       },
       "[1 2.5]"},
      {"vector with text",
       [] {
         // The first two elements convert, then the text fails and its own error comes back, with
         // no partial vector.
         return Text(ToVector(List({Value(int32_t{1}), Value(2.5), Value("x")})));
       },
       "error: unexpected value: x with type: string"},
      {"vector empty", [] { return Text(ToVector(List({}))); }, "[]"},
      {"vector of vector", [] { return Text(ToVector(Value::Vector({0.5}))); }, "[0.5]"},
      {"vector of null", [] { return Text(ToVector(Value())); }, "error: unexpected value: <nil> with type: <nil>"},
      // ToAny: JSON-compatible values, numbers as floats.
      {"any list",
       [] {
         // This output would look the same if the 1 had stayed an int; AnyMakesNumbersFloats
         // checks the kind itself.
         return Text(ToAny(List({Value(int32_t{1}), Value(true)})));
       },
       "[1 true]"},
      {"any object",
       [] {
         // Keys go in as b, a and are expected as a, b. The null under a must stay as a value and
         // not be dropped.
         return Text(ToAny(Value(base::Object{{"b", Value(int64_t{2})}, {"a", Value()}})));
       },
       "map[a:<nil> b:2]"},
      {"any date",
       [] {
         // ToAny does not turn a date into text, so it is refused and the message names its type.
         return Text(ToAny(Value(base::Date{2024, 1, 2})));
       },
       "error: unexpected value: 2024-01-02 with type: civil.Date"},
  };
  // EXPECT_EQ does not stop the test, so one run reports all failing rows by name.
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
}

// The tables compare message text alone and would not notice an error of the wrong class, so the
// class is checked here.
TEST(CoerceTest, ErrorKinds) {
  // Evaluation recognises coercion failures by their class; the UUID text
  // failure is a plain error.
  base::Error range = ToInt(Value(3000000000.0)).error();
  ASSERT_NE(base::As<Error>(range), nullptr);
  EXPECT_EQ(base::Sprintf("%T", range), "*coerce.Error");
  // One character matches none of the accepted lengths, so ToUUID goes straight to its plain
  // error.
  EXPECT_EQ(base::As<Error>(ToUUID(Value("x")).error()), nullptr);
  // Fails if ToTimestamp passes on a parser error that lacks the coercion class.
  EXPECT_NE(base::As<Error>(ToTimestamp(Value("x")).error()), nullptr);
}

TEST(CoerceTest, UUIDFormsAreEqual) {
  base::UUID want = *ToUUID(Value("01234567-89ab-cdef-0123-456789abcdef"));
  // These texts have 32, 38 and 45 characters, the lengths ToUUID handles besides the 36 of the
  // reference. The upper-case hex digits in the braced one must not change the value.
  for (const char* text : {"0123456789abcdef0123456789abcdef", "{01234567-89AB-CDEF-0123-456789ABCDEF}",
                           "urn:uuid:01234567-89ab-cdef-0123-456789abcdef"}) {
    EXPECT_EQ(*ToUUID(Value(text)), want) << text;
  }
  // A Value that already holds a UUID is returned as it is, without passing through text.
  EXPECT_EQ(*ToUUID(Value(want)), want);
}

TEST(CoerceTest, TimestampResultIsUTC) {
  // 12:00 at +02:00 is 10:00 in UTC. The input is parsed first, so this covers the branch for an
  // existing timestamp, not the one for text.
  base::Timestamp t = *ToTimestamp(Value(*base::ParseRFC3339("2024-03-01T12:00:00+02:00")));
  // Checks the field itself, since the same instant could also be stored with another offset.
  EXPECT_EQ(t.offset_seconds, 0);
  EXPECT_EQ(t.RFC3339Nano(), "2024-03-01T10:00:00Z");
}

TEST(CoerceTest, AnyMakesNumbersFloats) {
  // The int32 sits in an object inside the list, so the conversion has to recurse two levels to
  // reach it.
  base::Value any = *ToAny(List({Value(int64_t{1}), Value("x"), Value(base::Object{{"k", Value(int32_t{2})}})}));
  // ASSERT ends the test on failure, because the lines below dereference and index the list.
  ASSERT_TRUE(any.is_list());
  EXPECT_TRUE((*any.list())[0].is_float());
  EXPECT_TRUE((*any.list())[1].is_string());
  EXPECT_TRUE((*any.list())[2].object()->Find("k")->is_float());
}

// Numbers that no double holds, as requests and the database give them:
// integers are checked on their exact decimal, Float takes the nearest double,
// Any keeps the text.
TEST(CoerceTest, NumbersKeptAsText) {
  // Wraps the digits as written, with no conversion, so exponents and long fractions reach the
  // functions intact.
  auto n = [](const char* text) { return Value(base::NumberText{text}); };
  // The rows separate the outcomes of the exact check. 9223372036854775807.5 is cut to the largest
  // int64 but, having a fraction, is out of range. 9007199254740993.5 lies within the range and is
  // non-integer, and so is -0.00000000000000000001, whose integer part is zero. 9007199254740993e0
  // has an exponent but no fraction and passes. For ToFloat, 1e-400 becomes 0 and is accepted,
  // while 1e400 is refused.
  const Case cases[] = {
      {"int64 2^53+1", [&] { return Text(ToInt64(n("9007199254740993"))); }, "9007199254740993"},
      {"int64 max", [&] { return Text(ToInt64(n("9223372036854775807"))); }, "9223372036854775807"},
      {"int64 min", [&] { return Text(ToInt64(n("-9223372036854775808"))); }, "-9223372036854775808"},
      {"int64 exponent", [&] { return Text(ToInt64(n("9007199254740993e0"))); }, "9007199254740993"},
      {"int64 2^63", [&] { return Text(ToInt64(n("9223372036854775808"))); },
       "error: cannot represent non 64-bit signed integer value: 9223372036854775808"},
      {"int64 below min", [&] { return Text(ToInt64(n("-9223372036854775809"))); },
       "error: cannot represent non 64-bit signed integer value: -9223372036854775809"},
      {"int64 max and a fraction", [&] { return Text(ToInt64(n("9223372036854775807.5"))); },
       "error: cannot represent non 64-bit signed integer value: 9223372036854775807.5"},
      {"int64 fraction", [&] { return Text(ToInt64(n("9007199254740993.5"))); },
       "error: cannot represent non-integer value: 9007199254740993.5"},
      {"int64 tiny fraction", [&] { return Text(ToInt64(n("1.00000000000000000001"))); },
       "error: cannot represent non-integer value: 1.00000000000000000001"},
      {"int64 1e300", [&] { return Text(ToInt64(n("1e300"))); },
       "error: cannot represent non 64-bit signed integer value: 1e300"},
      {"int big", [&] { return Text(ToInt(n("9007199254740993"))); },
       "error: cannot represent non 32-bit signed integer value: 9007199254740993"},
      {"int fraction", [&] { return Text(ToInt(n("-0.00000000000000000001"))); },
       "error: cannot represent non-integer value: -0.00000000000000000001"},
      {"int max and a fraction", [&] { return Text(ToInt(n("2147483647.00000000000000000001"))); },
       "error: cannot represent non 32-bit signed integer value: 2147483647.00000000000000000001"},
      {"float", [&] { return Text(ToFloat(n("9007199254740993"))); }, "9.007199254740992e+15"},
      {"float tiny", [&] { return Text(ToFloat(n("1e-400"))); }, "0"},
      {"float beyond range", [&] { return Text(ToFloat(n("1e400"))); },
       "error: out of range json.Number: 1e400"},
      {"vector", [&] { return Text(ToVector(List({n("0.10000000000000000001")}))); }, "[0.1]"},
      {"any", [&] { return Text(ToAny(List({n("9007199254740993")}))); }, "[9007199254740993]"},
      {"string", [&] { return Text(ToString(n("1e400"))); }, "error: unexpected value: 1e400 with type: json.Number"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.run(), c.want) << c.name;
  // Printing cannot tell a number from a string with the same characters, so the kind is checked.
  // The input is one that ToFloat refuses, which shows that ToAny does not send it there.
  EXPECT_TRUE((*ToAny(n("1e400"))).is_number());
}

}  // namespace
}  // namespace tessaro::coerce
