/*
 * Drives column updates and vector distances through their public entry points and compares the
 * printed row, value or error text. Most update cases build a function with ToUpdateFunc and apply
 * it to a small row, which keeps errors raised while building apart from those raised on a row.
 * The calendar cases add month ends, leap days and the limits of the year range, and call AddTime
 * directly for offsets and fractions. The distance cases place the stored vector in the context's
 * row, as ComputeVectorDistance expects.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/dummy/dummytest.h"
#include "core/schema/model/scalar/literal/literal.h"

namespace tessaro::dummy {
namespace {

using namespace test;

// Serves both as the type of the list column and as the type of the operands, since ListTransform
// refuses an operand whose declared type is not a list.
const auto kIntList = std::make_shared<value::List>(scalar::Int());

// Columns of the real scalars, whose zero values transforms start from.
class InMemoryTransformTest : public ::testing::Test {
 protected:
  // Runs before each test of this fixture, because ToColUpdateFunc asks for the zero values of
  // these scalar types while building.
  void SetUp() override { literal::Init(); }
};

// `set` may be null, which means the column has transforms only. The result is itself usable as a
// transform, and the nested update cases pass it that way.
std::shared_ptr<const data::ColumnUpdate> Upd(erm::ColumnPtr col, value::ValuePtr set,
                                              std::vector<data::TransformPtr> transforms = {}) {
  return std::make_shared<data::ColumnUpdate>(std::move(col),
                                              std::make_shared<data::Update>(std::move(set), std::move(transforms)));
}
template <class T>
data::TransformPtr Tr(value::ValuePtr v) {
  return std::make_shared<T>(std::move(v));
}
// The same duration can be typed as Date or Timestamp. Arithmetic chooses its branch by this
// declared type, so the flag must match the column under test.
value::ValuePtr Dur(base::CalendarDuration d, bool date_only) {
  return Lit(base::Value(d), date_only ? value::DataTypePtr(Date()) : valuetest::Timestamp());
}

// The row after the updates, or the build or application error.
std::string Apply(const data::TableUpdate& updates, std::string_view row) {
  // The prefix of the returned text tells when an error came up: "build:" before any row was seen,
  // "apply:" while changing one. The cases rely on it to show that operands are checked early and
  // current values late.
  Reported r;
  base::Result<store::UpdateFunc> fn = ToUpdateFunc(r.ctx, "T", updates);
  if (!fn.ok()) return "build: " + fn.error().Message();
  base::Result<store::Row> out = (*fn)(Row(row));
  if (!out.ok()) return "apply: " + out.error().Message();
  return Text(base::Value(*out));
}

// Expected rows show the whole row, so a case also proves that untouched keys stay and that an
// absent key is written as null. In the set then inc case, 5 replaces the stored 1 before 1 is
// added, giving 6.
TEST_F(InMemoryTransformTest, Transforms) {
  const auto n = Col("n", scalar::Int());
  const auto big = Col("big", scalar::Int64());
  const auto id = Col("id", scalar::UUID());
  const auto f = Col("f", valuetest::Float());
  const auto l = Col("l", kIntList);
  const auto s = Col("s", valuetest::String());
  struct Case {
    std::string name;
    data::TableUpdate updates;
    std::string row, want;
  } cases[] = {
      {"set", {Upd(n, Lit(base::Value(5)))}, R"({"n":1})", R"({"n":5})"},
      {"set from a missing variable keeps the value", {Upd(n, Missing()), Upd(s, Missing())}, R"({"n":1})",
       R"({"n":1,"s":null})"},
      {"inc of null starts at zero", {Upd(n, nullptr, {Tr<data::Inc>(Lit(base::Value(1), valuetest::Int()))})}, "{}",
       R"({"n":1})"},
      {"set then inc", {Upd(n, Lit(base::Value(5)), {Tr<data::Inc>(Lit(base::Value(1), valuetest::Int()))})},
       R"({"n":1})", R"({"n":6})"},
      {"Int stays 32-bit", {Upd(n, nullptr, {Tr<data::Inc>(Lit(base::Value(1), valuetest::Int()))})},
       R"({"n":2147483647})", "apply: integer out of range: 2147483647 + 1"},
      {"a type without zero value",
       {Upd(id, nullptr, {Tr<data::Dec>(Lit(base::Value(int64_t{1}), valuetest::Int64()))})},
       "{}", "apply: transform cannot cast existing value: is null"},
      {"Float", {Upd(f, nullptr, {Tr<data::Dec>(Lit(base::Value(0.5), valuetest::Float()))})}, R"({"f":2.0})",
       R"({"f":1.5})"},
      {"append to null", {Upd(l, nullptr, {Tr<data::Append>(Lit(JSON("[1,1]"), kIntList))})}, "{}", R"({"l":[1,1]})"},
      {"prepend", {Upd(l, nullptr, {Tr<data::Prepend>(Lit(JSON("[0]"), kIntList))})}, R"({"l":[1]})", R"({"l":[0,1]})"},
      {"append then remove", {Upd(l, nullptr, {Tr<data::Append>(Lit(JSON("[1]"), kIntList)), Tr<data::Remove>(Lit(JSON("[1]"), kIntList))})},
       R"({"l":[2,1]})", R"({"l":[2]})"},
      {"add", {Upd(l, nullptr, {Tr<data::Add>(Lit(JSON("[2,2,3]"), kIntList))})}, R"({"l":[1,2]})", R"({"l":[1,2,3]})"},
      {"remove every occurrence", {Upd(l, nullptr, {Tr<data::Remove>(Lit(JSON("[2]"), kIntList))})}, R"({"l":[2,1,2]})",
       R"({"l":[1]})"},
      {"remove all", {Upd(l, nullptr, {Tr<data::Remove>(Lit(JSON("[1,2]"), kIntList))})}, R"({"l":[2,1]})", R"({"l":[]})"},
      {"operand missing", {Upd(n, nullptr, {Tr<data::Inc>(Missing(valuetest::Int()))})}, "{}", "build: is missing"},
      {"operand null", {Upd(n, nullptr, {Tr<data::Inc>(Lit(base::Value(), valuetest::Int()))})}, "{}", "build: is null"},
      {"operand of another kind", {Upd(n, nullptr, {Tr<data::Inc>(Lit(base::Value(int64_t{1}), valuetest::Int()))})},
       "{}", "build: should be int32 got int64 1"},
      {"current of another kind", {Upd(n, nullptr, {Tr<data::Inc>(Lit(base::Value(1), valuetest::Int()))})},
       R"({"n":"x"})", "apply: transform cannot cast existing value: should be int32 got string x"},
      {"unexpected data type", {Upd(s, nullptr, {Tr<data::Inc>(Lit(base::Value("x"), valuetest::String()))})}, "{}",
       "build: unexpected data type *value.Of x (String)"},
      {"list transform of a scalar", {Upd(l, nullptr, {Tr<data::Append>(Lit(base::Value(1), valuetest::Int()))})},
       "{}", "build: unexpected data type *value.Of 1 (Int)"},
      {"nested update",
       {std::make_shared<data::ColumnUpdate>(
           Col("o", valuetest::NoSQL()), std::make_shared<data::Update>(nullptr, std::vector<data::TransformPtr>{Upd(n, Lit(base::Value(3)))}))},
       R"({"o":{"m":1}})", R"({"o":{"m":1,"n":3}})"},
      {"nested update of a non-object",
       {std::make_shared<data::ColumnUpdate>(
           Col("o", valuetest::NoSQL()), std::make_shared<data::Update>(nullptr, std::vector<data::TransformPtr>{Upd(n, Lit(base::Value(3)))}))},
       R"({"o":"x"})", "apply: *data.ColumnUpdate expect map[string]any: should be map[string]interface {} got string x"},
  };
  // The case name is added to the failure text, since all cases share this one line.
  for (const Case& c : cases) EXPECT_EQ(Apply(c.updates, c.row), c.want) << c.name;

  // Int64 wraps nowhere either.
  store::Row row = std::make_shared<base::Object>(base::Object{{"big", base::Value(INT64_MAX)}});
  Reported r;
  // Both sides must be 64-bit here: the row above holds INT64_MAX and the operand is an int64_t,
  // so the casts pass and the addition itself is what fails.
  base::Result<store::UpdateFunc> inc =
      ToUpdateFunc(r.ctx, "T", {Upd(big, nullptr, {Tr<data::Inc>(Lit(base::Value(int64_t{1}), valuetest::Int64()))})});
  EXPECT_EQ((*inc)(row).error().Message(), "bigint out of range: 9223372036854775807 + 1");
}

// A set value is run once during the build and again for every row. The counter makes these runs
// visible.
TEST(InMemoryUpdateTest, ServerValuesAreComputedPerRow) {
  int next = 0;
  auto counter = std::make_shared<value::Of>(
      std::make_shared<graph::Func>([&next](const request::Context&) -> graph::RunResult { return base::Value(++next); }),
      valuetest::Int());
  Reported r;
  base::Result<store::UpdateFunc> fn = ToUpdateFunc(r.ctx, "T", {Upd(Col("id", valuetest::Int()), counter)});
  ASSERT_TRUE(fn.ok());
  // The build already took 1, so the first row gets 2 and the next one 3. A value remembered from
  // the build would print 1 both times.
  EXPECT_EQ(Text(base::Value(*(*fn)(Row("{}")))), R"({"id":2})");
  EXPECT_EQ(Text(base::Value(*(*fn)(Row("{}")))), R"({"id":3})");
}

// Month steps fall back to the last day of a shorter month, while a year step from February 29
// runs on to March 1. Subtracting follows the same rule: March 31 less one month is February 28.
TEST(InMemoryUpdateTest, Calendar) {
  struct Case {
    base::Date from;
    base::CalendarDuration by;
    bool dec;
    // A year of 0 marks a case that must be refused; it lies outside the allowed years, so it
    // can't be mistaken for a real expected date.
    base::Date want;
  } cases[] = {
      {{2023, 1, 31}, {.months = 1}, false, {2023, 2, 28}},
      {{2024, 1, 31}, {.months = 1}, false, {2024, 2, 29}},
      {{2023, 3, 31}, {.months = 1}, true, {2023, 2, 28}},
      {{2024, 2, 29}, {.years = 1}, false, {2025, 3, 1}},
      {{2024, 12, 31}, {.days = 1}, false, {2025, 1, 1}},
      // Dates that could be stored but never written out are refused.
      {{1, 1, 1}, {.days = 1}, true, {0, 0, 0}},
      {{9999, 12, 31}, {.days = 1}, false, {0, 0, 0}},
      // A step of 2^32 years must not wrap back into the years.
      {{2024, 1, 1}, {.years = int64_t{1} << 32}, false, {0, 0, 0}},
  };
  const auto d = Col("d", Date());
  for (const Case& c : cases) {
    data::TransformPtr t = c.dec ? Tr<data::Dec>(Dur(c.by, true)) : Tr<data::Inc>(Dur(c.by, true));
    Reported r;
    base::Result<store::UpdateFunc> fn = ToUpdateFunc(r.ctx, "T", {Upd(d, nullptr, {t})});
    // Building must succeed even for the refused cases, because the range depends on the row's
    // date and is checked only when the step runs.
    ASSERT_TRUE(fn.ok()) << fn.error().Message();
    // The row is built from a Date value, since the step casts the current value to base::Date.
    store::Row row = std::make_shared<base::Object>(base::Object{{"d", base::Value(c.from)}});
    base::Result<store::Row> out = (*fn)(row);
    if (c.want.year == 0) {
      EXPECT_THAT(out.ok() ? "no error" : out.error().Message(),
                  ::testing::HasSubstr("date out of range in field \"d\": a Date must lie within the years 0001 to 9999"))
          << c.from.String();
    } else {
      ASSERT_TRUE(out.ok()) << out.error().Message();
      EXPECT_EQ(store::FieldOf(*out, "d").date_value(), c.want) << c.from.String();
    }
  }
  const auto ts = Col("ts", valuetest::Timestamp());
  Reported r;
  // One year before June of year 1 falls in year 0, so the step must fail, and with the Timestamp
  // wording instead of the Date one.
  base::Result<store::UpdateFunc> fn =
      ToUpdateFunc(r.ctx, "T", {Upd(ts, nullptr, {Tr<data::Dec>(Dur({.years = 1}, false))})});
  ASSERT_TRUE(fn.ok()) << fn.error().Message();
  base::Result<store::Row> out =
      (*fn)(std::make_shared<base::Object>(base::Object{{"ts", base::Value(*base::ParseRFC3339("0001-06-01T00:00:00Z"))}}));
  EXPECT_THAT(out.ok() ? "no error" : out.error().Message(),
              ::testing::HasSubstr(
                  "timestamp out of range in field \"ts\": a Timestamp must lie within the years 0001 to 9999 (UTC)"));

  // A timestamp moves its calendar date in its own zone, then by the clock span.
  base::Timestamp t = *base::ParseRFC3339("2024-03-30T23:30:00.5+02:00");
  // One day takes March 30 to March 31 at 23:30:00.5 in the +02:00 offset; the two hours then pass
  // midnight into April 1 at 01:30:00.5.
  base::Timestamp moved = AddTime(t, 0, 0, 1, int64_t{2} * 3600 * 1000000000);
  EXPECT_EQ(moved.RFC3339Nano(), "2024-04-01T01:30:00.5+02:00");
  // Shows that months go before days: March 30 becomes April 30, then May 1. The other order would
  // go through March 31 and end on April 30.
  EXPECT_EQ(AddTime(t, 0, 1, 1, 0).RFC3339Nano(), "2024-05-01T23:30:00.5+02:00");
}

TEST(InMemoryUpdateTest, VectorDistances) {
  // Wraps the name as an enum value, so these cases read the method through its enum text and not
  // through the plain string branch.
  auto method = [](std::string_view m) {
    return std::make_shared<value::SQLLiteral>(
        std::make_shared<graph::Literal>(base::Value(base::EnumText{value::kVectorSimilarityMethodKind, std::string(m)})),
        plansql::PlannedSQL(), nullptr);
  };
  const auto v = Col("v", valuetest::NoSQL());
  // Expected values by hand: the L2 case is the root of 9 + 16, COSINE of two vectors at a right
  // angle is 1 - 0, and INNER_PRODUCT is -(3 + 8). The HAMMING case uses equal lengths so that it
  // gets past the length check to the method.
  struct Case {
    std::string method, stored, compare, want;
  } cases[] = {
      {"L2", "[0,0]", "[3.0,4.0]", "5"},
      {"COSINE", "[1.0,0]", "[0,1.0]", "1"},
      {"INNER_PRODUCT", "[1,2]", "[3,4]", "-11"},
      {"COSINE", "[0,0]", "[1,1]", "error: cosine similarity doesn't support operations over a zero vector"},
      {"L2", "[1,2]", "[1,2,3]", "error: vector similarity: vector [1 2] and compare vector [1 2 3] have different lengths"},
      {"HAMMING", "[1]", "[1]", R"(error: unsupported similarity method "HAMMING")"},
      {"L2", "null", "[1]", "error: unexpected value: <nil> with type: <nil>"},
      {"L2", R"(["a"])", "[1]", "error: unexpected value: a with type: string"},
  };
  for (const Case& c : cases) {
    Reported r;
    operator_::VectorSimilarity vs(v, method(c.method), Lit(JSON(c.compare)));
    // Only the stored vector comes from the row; the compare vector is a literal in the operator.
    base::Result<base::Value> got =
        ComputeVectorDistance(WithRow(r.ctx, Row(base::Sprintf(R"({"v":%s})", c.stored))), vs);
    // Results and errors are compared as text, with "error: " in front of the latter, so one
    // column of the table covers both.
    EXPECT_EQ(got.ok() ? base::Sprintf("%v", *got) : "error: " + got.error().Message(), c.want)
        << c.method << " " << c.stored;
  }
}

}  // namespace
}  // namespace tessaro::dummy
