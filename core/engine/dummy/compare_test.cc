/*
 * Checks in-memory ordering at three levels: the comparison of two values under a data type, whole
 * sorts driven by order nodes, and the bare merge sort. The first two run under a context whose
 * problem reports are collected, so a case can assert both the sign or row order it gets and the
 * text reported along the way. Sort cases feed JSON rows through one helper that returns the
 * resulting ids as text, which makes stability and null placement visible in a single string.
 * Errors that stop a sort come back separately from reports, which let it continue.
 */
#include <gtest/gtest.h>

#include <random>

#include "core/engine/dummy/dummytest.h"
#include "core/schema/model/enum/user/user.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/operation/node/node.h"
#include "core/operation/node/search/search.h"
#include "core/plan/step/graph/init/steptest/steptest.h"

namespace tessaro::dummy {
namespace {

using namespace test;

// The parse result is dereferenced unchecked, so the text must be a valid RFC 3339 time.
base::Value TS(std::string_view text) { return base::Value(*base::ParseRFC3339(text)); }
base::Value U(std::string_view text) { return base::Value(*base::UUID::Parse(text)); }

TEST(InMemoryCompareTest, ByDataType) {
  const double nan = std::nan("");
  // Declaration order gives the ranks: SMALL is 0 and LARGE is 2. A text outside the list, such as
  // HUGE, ranks -1 and so sorts ahead of them.
  auto size = userenum::Definition::Make("Size", {"SMALL", "MEDIUM", "LARGE"});
  // `want` is the sign for a against b. Where the two kinds differ but both are integers, digits
  // decide: 2147483647 and 4294967296 both have ten, so the leading 2 against 4 gives -1.
  struct Case {
    std::string name;
    value::DataTypePtr type;
    base::Value a, b;
    int want;
  } cases[] = {
      {"bytes: upper case first", valuetest::String(), base::Value("B"), base::Value("a"), -1},
      {"prefix first", valuetest::String(), base::Value("a"), base::Value("ab"), -1},
      {"no collation", valuetest::String(), base::Value("é"), base::Value("z"), 1},
      {"Int", valuetest::Int(), base::Value(2), base::Value(10), -1},
      {"Int64", valuetest::Int64(), base::Value(int64_t{1} << 40), base::Value(int64_t{-1}), 1},
      {"Float", valuetest::Float(), base::Value(1.5), base::Value(1.5), 0},
      {"NaN before every number", valuetest::Float(), base::Value(nan), base::Value(-HUGE_VAL), -1},
      {"two NaNs", valuetest::Float(), base::Value(nan), base::Value(nan), 0},
      {"Boolean", valuetest::Boolean(), base::Value(true), base::Value(false), 1},
      {"Date", Date(), base::Value(base::Date{2024, 2, 29}), base::Value(base::Date{2024, 3, 1}), -1},
      {"Timestamp by instant", valuetest::Timestamp(), TS("2024-01-01T01:00:00+01:00"), TS("2024-01-01T00:00:00Z"), 0},
      {"Timestamp within one microsecond", valuetest::Timestamp(), TS("2024-01-01T00:00:00.0000001Z"),
       TS("2024-01-01T00:00:00.0000009Z"), 0},
      {"Timestamp", valuetest::Timestamp(), TS("0001-01-01T00:00:00Z"), TS("2024-01-01T00:00:00.000001Z"), -1},
      {"UUID by bytes", UUID(), U("00000000-0000-0000-0000-0000000000ff"), U("10000000-0000-0000-0000-000000000000"), -1},
      {"enum by declaration", size, base::Value("SMALL"), base::Value("LARGE"), -1},
      {"unknown enum value first", size, base::Value("HUGE"), base::Value("SMALL"), -1},
      {"null after values", valuetest::Int(), base::Value(), base::Value(1), 1},
      {"Int against a total wider than Int", valuetest::Int(), base::Value(2147483647), base::Value(int64_t{1} << 32),
       -1},
      {"value before null", valuetest::Int(), base::Value(1), base::Value(), -1},
      {"two nulls", valuetest::Int(), base::Value(), base::Value(), 0},
  };
  for (const Case& c : cases) {
    Reported r;
    EXPECT_EQ(CompareByDataType(r.ctx, c.type, c.a, c.b), c.want) << c.name;
    // Swapping the sides must negate the sign, nulls and NaN included; a comparator that broke
    // this would make the sort depend on input order.
    EXPECT_EQ(CompareByDataType(r.ctx, c.type, c.b, c.a), -c.want) << c.name;
    EXPECT_TRUE(r.reports->empty()) << c.name;
  }
}

TEST(InMemoryCompareTest, ProblemsAreReportedAndTheComparisonGoesOn) {
  Reported r;
  // The side that fails the cast decides the sign: a bad left value gives 1, a bad right value -1.
  // The text must not be all digits, because decimal text counts as an integer here and would
  // compare without a report.
  EXPECT_EQ(CompareByDataType(r.ctx, valuetest::Int(), base::Value("x"), base::Value(1)), 1);
  EXPECT_EQ(CompareByDataType(r.ctx, valuetest::Int(), base::Value(1), base::Value(true)), -1);
  EXPECT_EQ(CompareByDataType(r.ctx, Any(), base::Value("a"), base::Value("b")), 0);
  // With no type the unsupported comparator is chosen before nulls are looked at, so the result is
  // 0 and not the 1 that a null on the left otherwise gives.
  EXPECT_EQ(CompareByDataType(r.ctx, nullptr, base::Value(), base::Value(1)), 0);
  EXPECT_EQ(*r.reports, (std::vector<std::string>{
                            "during compare: failed to cast x to int32: should be int32 got string x",
                            "during compare: failed to cast true to int32: should be int32 got bool true",
                            "couldn't compare string a vs string b because data type Any is unsupported",
                            "couldn't compare <nil> <nil> vs int32 1 because data type <nil> is unsupported",
                        }));
}

// Rows as {"id": n, "k": ...}; the ids in their order after the sort.
std::string Sorted(const request::Context& ctx, const std::vector<order::Order>& orders,
                   const std::vector<std::string_view>& rows, base::Error* err = nullptr) {
  std::vector<store::Row> list;
  for (std::string_view j : rows) list.push_back(Row(j));
  // Sorts in place. Order keys are built before any row moves, so after an error the ids still
  // come out in input order.
  base::Error e = SortRowsByOrder(ctx, orders, list);
  if (err != nullptr) *err = e;
  std::string out;
  for (const store::Row& row : list) out += base::Sprintf("%v ", store::FieldOf(row, "id"));
  return out;
}

order::Order By(gql::FieldSourcePtr field, value::ValuePtr dir) { return order::Order{std::move(field), {}, std::move(dir)}; }
// An enum value, whose text is read directly; a plain string literal is also accepted as a
// direction and goes through a string cast.
value::ValuePtr Dir(std::string_view d) { return Lit(base::Value(base::EnumText{value::kDirectionKind, std::string(d)})); }

TEST(InMemoryCompareTest, SortRowsByOrder) {
  literal::Init();
  auto k = Col("k", valuetest::Int());
  auto s = Col("s", valuetest::String());
  // Row 2 has no k and row 5 has an explicit null; both read as null and tie on that key.
  const std::vector<std::string_view> rows = {R"({"id":1,"k":2,"s":"b"})", R"({"id":2,"s":"a"})", R"({"id":3,"k":1,"s":"b"})",
                     R"({"id":4,"k":2,"s":"a"})", R"({"id":5,"k":null,"s":"c"})"};
  Reported r;
  // k=1 puts 3 first, 1 and 4 tie on 2 and keep their input order, and the nulls 2 and 5 come
  // last.
  EXPECT_EQ(Sorted(r.ctx, {By(k, Dir("ASC"))}, rows), "3 1 4 2 5 ");
  // DESC negates the comparison, so nulls move to the front, while tied rows still keep input
  // order: 1 stays before 4.
  EXPECT_EQ(Sorted(r.ctx, {By(k, Dir("DESC"))}, rows), "2 5 1 4 3 ");
  // The second key settles both ties: a before c among the nulls (2, 5), and a before b among the
  // rows with k=2 (4, 1).
  EXPECT_EQ(Sorted(r.ctx, {By(k, Dir("DESC")), By(s, Dir("ASC"))}, rows), "2 5 4 1 3 ");
  // A key whose direction the request left out is dropped; the others sort.
  EXPECT_EQ(Sorted(r.ctx, {By(k, Missing()), By(s, Dir("DESC"))}, rows), "5 1 3 2 4 ");
  EXPECT_EQ(Sorted(r.ctx, {}, rows), "1 2 3 4 5 ");
  EXPECT_TRUE(r.reports->empty());

  base::Error err;
  EXPECT_EQ(Sorted(r.ctx, {By(k, Lit(base::Value("UP")))}, rows, &err), "1 2 3 4 5 ");
  EXPECT_EQ(err.Message(), "invalid direction UP: expect ASC or DESC, got UP");
  auto rank = std::make_shared<search::FullTextSearch>(Lit(base::Value("q")), "search", "english", nullptr);
  // The first key is valid, yet nothing is sorted, since one unsupported key fails the whole
  // sequence before merging starts.
  EXPECT_EQ(Sorted(r.ctx, {By(k, Dir("ASC")), By(rank, Dir("ASC"))}, rows, &err), "1 2 3 4 5 ");
  EXPECT_EQ(err.Message(), "unsupported order by field type *search.FullTextSearch");
  (void)Sorted(r.ctx, {By(k, Lit(base::Value()))}, rows, &err);
  // A direction that is present but null is an error, unlike a missing one, which merely drops its
  // key.
  EXPECT_EQ(err.Message(), "is null");
}

TEST(InMemoryCompareTest, KeysOfOtherKindsAndFailingFields) {
  literal::Init();
  Reported r;
  // An unordered type keeps the order and reports every comparison.
  EXPECT_EQ(Sorted(r.ctx, {By(Col("a", Any()), Dir("ASC"))}, {R"({"id":1,"a":"y"})", R"({"id":2,"a":"x"})"}), "1 2 ");
  // The merge passes the right-hand row first, hence x from row 2 is named before y from row 1.
  EXPECT_EQ(*r.reports, std::vector<std::string>{
                            "couldn't compare string x vs string y because data type Any is unsupported"});

  // A key through an embedded object that fails is reported per comparison.
  r.reports->clear();
  auto embed = std::make_shared<node::Embed>();
  embed->Column = Col("info", valuetest::NoSQL());
  order::Order o{Col("name", valuetest::String()), {embed}, Dir("ASC")};
  EXPECT_EQ(Sorted(r.ctx, {o}, {R"({"id":1,"info":{"name":"b"}})", R"({"id":2,"info":"x"})"}), "1 2 ");
  // Row 2 is evaluated first and fails, which ends that comparison as a tie without reading row 1,
  // so two rows yield one report and keep their order.
  ASSERT_EQ(r.reports->size(), 1u);
  EXPECT_EQ((*r.reports)[0],
            "during sort orderByField: failed to eval field &node.Embed{TypeName:} on map[id:2 info:x]: expect "
            "embedded field to have a single object, but got string x");
}

TEST(InMemoryCompareTest, VectorKeyPutsTheMostSimilarFirst) {
  literal::Init();
  auto method = std::make_shared<value::SQLLiteral>(
      std::make_shared<graph::Literal>(base::Value(base::EnumText{value::kVectorSimilarityMethodKind, "L2"})),
      plansql::PlannedSQL(), nullptr);
  auto vs = std::make_shared<operator_::VectorSimilarity>(Col("v", valuetest::NoSQL()), method,
                                                          Lit(JSON("[1.0, 1.0]")));
  Reported r;
  // Distances from [1, 1] are 0 for row 3, 1 for row 2 and about 5.66 for row 1, so ascending
  // order puts the nearest first.
  EXPECT_EQ(Sorted(r.ctx, {By(vs, Dir("ASC"))},
                   {R"({"id":1,"v":[5.0,5.0]})", R"({"id":2,"v":[1.0,2.0]})", R"({"id":3,"v":[1.0,1.0]})"}),
            "3 2 1 ");
  EXPECT_TRUE(r.reports->empty());
}

TEST(InMemoryCompareTest, MergeSortSurvivesInconsistentComparisons) {
  std::vector<store::Row> rows;
  // 257 is one more than a power of two, so the last row has no partner run until the final pass,
  // at width 256, merges it with all the others.
  for (int i = 0; i < 257; ++i) rows.push_back(Row(base::Sprintf(R"({"id":%d})", i)));
  std::mt19937 rng(7);
  // The cast comes before the subtraction because the generator is unsigned: 0 - 1 would wrap
  // instead of giving -1. The fixed seed repeats the same answers on each run.
  MergeSort(rows, [&rng](const store::Row&, const store::Row&) { return static_cast<int>(rng() % 3) - 1; });
  std::vector<int> ids;
  for (const store::Row& r : rows) ids.push_back(store::FieldOf(r, "id").int_value());
  std::sort(ids.begin(), ids.end());
  // Ids 0 to 256 each appearing once shows that no row was lost or duplicated, whatever order the
  // random answers produced.
  for (int i = 0; i < 257; ++i) ASSERT_EQ(ids[i], i);

  // Stable under a consistent comparison.
  MergeSort(rows, [](const store::Row&, const store::Row&) { return 0; });
  // When each pair ties, the merge drains the left run before the right, so another sort must
  // leave this copy equal to `rows`.
  std::vector<store::Row> again = rows;
  MergeSort(again, [](const store::Row&, const store::Row&) { return 0; });
  EXPECT_EQ(again, rows);
}

}  // namespace
}  // namespace tessaro::dummy
