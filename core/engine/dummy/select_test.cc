/*
 * Builds operation trees by hand, runs them through the in-memory engine and compares the answers
 * with expected JSON or error text. Free functions make the fields, selects, aggregates and
 * filters; the fixture opens one transaction, fills it with a few rows and puts it in ctx_, which
 * the evaluating calls take. Google Test makes a new fixture for each test, but inside a test
 * inserted and deleted rows stay so, and later expectations count on that. Expected objects list
 * their keys in sorted order, not in the order the fields were added.
 */
#include <gtest/gtest.h>

#include "core/engine/dummy/dummytest.h"
#include "core/engine/dummy/store/memory/memory.h"
#include "core/schema/model/scalar/literal/literal.h"

namespace tessaro::dummy {
namespace {

using namespace test;
using filter::FilterPtr;

std::shared_ptr<gql::FieldSelect> F(std::string alias, gql::FieldSourcePtr source) {
  auto f = std::make_shared<gql::FieldSelect>();
  f->Alias = f->Name = std::move(alias);
  f->Source = std::move(source);
  return f;
}
std::shared_ptr<node::Select> Sel(std::string type, gql::Mode mode, std::vector<std::shared_ptr<gql::FieldSelect>> fields) {
  auto s = std::make_shared<node::Select>();
  s->SelectionSet->TypeName = std::move(type);
  s->SelectionSet->Mode = mode;
  for (auto& f : fields) s->Add(std::move(f));
  return s;
}
// A null column means COUNT over rows; with a column, nulls are left out. The tests below rely on
// both: four movies, three ratings.
std::shared_ptr<node::Aggregate> Agg(std::string_view fn, erm::ColumnPtr of = nullptr, bool distinct = false) {
  auto a = std::make_shared<node::Aggregate>();
  a->Function = std::string(fn);
  a->Of = std::move(of);
  a->Distinct = distinct;
  return a;
}
// The source c says what f looks at: a column's value, the related row or rows when c is a nested
// Select, or a group's result when c is an Aggregate.
FilterPtr On(gql::FieldSourcePtr c, FilterPtr f) { return filter::Field::Make(std::move(c), std::move(f)); }
FilterPtr Cmp(std::string_view kind, value::ValuePtr v) { return std::make_shared<filter::Cmp>(std::string(kind), std::move(v)); }
value::ValuePtr Int(int32_t v) { return Lit(base::Value(v), valuetest::Int()); }
value::ValuePtr Str(std::string v) { return Lit(base::Value(v), valuetest::String()); }
value::ValuePtr Dir(std::string_view d) { return Lit(base::Value(base::EnumText{value::kDirectionKind, std::string(d)})); }

// The columns are made from a name and a type but no table, so kId serves movies, studios and
// reviews alike.
const auto kId = Col("id", valuetest::Int());
const auto kTitle = Col("title", valuetest::String());
const auto kRating = Col("rating", valuetest::Int());
const auto kGenre = Col("genre", valuetest::String());
const auto kStudioId = Col("studioId", valuetest::Int());
const auto kName = Col("name", valuetest::String());
const auto kMovieId = Col("movieId", valuetest::Int());
const auto kStars = Col("stars", valuetest::Int());

// Movies with their studio (to one) and reviews (to many), in one open
// transaction of a store.
class InMemorySelectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    literal::Init();
    store::ConstraintsBuilder b;
    b.Table("Studio", "studios", {"id"}).Table("Movie", "movies", {"id"}).Table("Review", "reviews", {"id"});
    b.Table("Empty", "empty", {"id"});
    txn_ = store_.BeginTxn(b.Build());
    insert("Studio", {R"({"id":1,"name":"acme"})", R"({"id":2,"name":"zeta"})"});
    // The rows cover the edge cases: movie 2 has a null rating and no studioId, movies 3 and 4 tie
    // at rating 4, and movies 1 and 4 share studio 1.
    insert("Movie", {R"({"id":1,"title":"b","rating":2,"studioId":1,"genre":"x"})",
                     R"({"id":2,"title":"a","rating":null,"genre":"x"})",
                     R"({"id":3,"title":"c","rating":4,"studioId":2,"genre":"y"})",
                     R"({"id":4,"title":"d","rating":4,"studioId":1,"genre":"y"})"});
    insert("Review", {R"({"id":10,"movieId":1,"stars":5})", R"({"id":11,"movieId":1,"stars":1})",
                      R"({"id":12,"movieId":3,"stars":3})"});
    ctx_ = WithTxn(reported_.ctx, txn_.get());
  }
  void insert(std::string_view table, std::vector<std::string_view> rows) {
    std::vector<store::Row> list;
    for (std::string_view j : rows) list.push_back(Row(j));
    ASSERT_TRUE(txn_->Insert(table, list).ok());
  }
  // The JSON answer, or "error: <path> <message>" of the finished error.
  std::string Eval(const node::Select& s) {
    base::Result<base::Value> v = EvalSelect(ctx_, s);
    if (v.ok()) return Text(*v);
    // Just the first error is shown. An empty path adds no extra space, so an error of a clause
    // has its message straight after "error: ".
    ev::ErrorList errs = ev::FinalErrors(v.error());
    return "error: " + graphql::PathString(errs.at(0)->path) + (errs.at(0)->path.empty() ? "" : " ") + errs.at(0)->message;
  }
  // The movie's studio and reviews, joined on the current (parent) row.
  static std::shared_ptr<node::Select> Studio(std::vector<std::shared_ptr<gql::FieldSelect>> fields) {
    auto s = Sel("Studio", gql::ModeSingle, std::move(fields));
    // The first column belongs to the nested row, the second to the parent: studio.id =
    // movie.studioId. Reviews below goes the other way, review.movieId = movie.id, so a movie can
    // match several rows.
    s->Where = std::make_shared<filter::ColumnEq>(kId, kStudioId);
    return s;
  }
  static std::shared_ptr<node::Select> Reviews(std::vector<std::shared_ptr<gql::FieldSelect>> fields) {
    auto s = Sel("Review", gql::ModeList, std::move(fields));
    s->Where = std::make_shared<filter::ColumnEq>(kMovieId, kId);
    return s;
  }

  // Member order matters: held_ locks store_ while it is constructed, and destruction runs
  // backwards, so the transaction goes before the lock and the lock before the store.
  memory::Store store_;
  // The test's thread holds the store's lock throughout, as an engine's run does.
  store::StoreLockHolder held_{store_.Lock()};
  std::unique_ptr<store::Txn> txn_;
  Reported reported_;
  request::Context ctx_;
};

TEST_F(InMemorySelectTest, ClausesAndModes) {
  EXPECT_EQ(Eval(*Sel("Empty", gql::ModeList, {F("id", kId)})), "[]");
  EXPECT_EQ(Eval(*Sel("Empty", gql::ModeSingle, {F("id", kId)})), "null");
  auto two = Sel("Movie", gql::ModeSingle, {F("id", kId)});
  // Genre x matches movies 1 and 2, and single mode treats the second row as an error instead of
  // picking one.
  two->Where = On(kGenre, Cmp("=", Str("x")));
  EXPECT_EQ(Eval(*two), "error: expect SELECT to return a single row, but got [map[id:1] map[id:2]]");

  auto page = Sel("Movie", gql::ModeList, {F("title", kTitle)});
  // Sorting comes before paging: the titles sort to a, b, c, d, the offset drops a and the limit
  // keeps b and c.
  page->OrderBy = std::vector<order::Order>{{kTitle, {}, Dir("ASC")}};
  page->Offset = Int(1);
  page->Limit = Int(2);
  EXPECT_EQ(Eval(*page), R"([{"title":"b"},{"title":"c"}])");
  page->Offset = Int(10);
  EXPECT_EQ(Eval(*page), "[]");
  // A missing argument acts as if the clause were absent, so the four rows come back, still
  // sorted.
  page->Offset = Missing(valuetest::Int());
  page->Limit = Missing(valuetest::Int());
  EXPECT_EQ(Eval(*page), R"([{"title":"a"},{"title":"b"},{"title":"c"},{"title":"d"}])");
  page->Limit = Int(-1);
  EXPECT_EQ(Eval(*page), "error: LIMIT must not be negative");

  auto genres = Sel("Movie", gql::ModeList, {F("genre", kGenre)});
  // Duplicates are judged on the selected field: the genres x, x, y, y shrink to one row for each
  // value, in order of first appearance.
  genres->Distinct = true;
  EXPECT_EQ(Eval(*genres), R"([{"genre":"x"},{"genre":"y"}])");
  EXPECT_TRUE(reported_.reports->empty());
}

TEST_F(InMemorySelectTest, RelationsReadsFiltersAndKeys) {
  auto movies = Sel("Movie", gql::ModeList,
                    {F("id", kId), F("studio", Studio({F("name", kName)})), F("reviews", Reviews({F("stars", kStars)}))});
  // Movie 1 has both relations filled; movie 2 has neither, so its to-one relation is null and its
  // to-many one an empty list.
  movies->Where = On(kId, std::make_shared<filter::In>(Lit(JSON("[1,2]"))));
  EXPECT_EQ(Eval(*movies),
            R"([{"id":1,"reviews":[{"stars":5},{"stars":1}],"studio":{"name":"acme"}},{"id":2,"reviews":[],"studio":null}])");

  // To one: the related row must exist. To many: count the matching rows.
  auto ids = Sel("Movie", gql::ModeList, {F("id", kId)});
  // IsNull(false) demands that a studio exists, which drops movie 2; the name test drops movie 3,
  // whose studio is zeta. Studio({}) picks no fields, as only its join is needed.
  ids->Where = On(Studio({}), std::make_shared<filter::And>(std::vector<FilterPtr>{
                                  std::make_shared<filter::IsNull>(Lit(base::Value(false))),
                                  std::make_shared<filter::Not>(On(kName, Cmp("=", Str("zeta"))))}));
  EXPECT_EQ(Eval(*ids), R"([{"id":1},{"id":4}])");
  // The inner filter picks the reviews to count, the outer one tests that count. Movie 1 keeps one
  // of its two reviews (5, not 1) and movie 3 its single 3, so both counts are 1.
  ids->Where = On(Reviews({}), std::make_shared<filter::Exist>(std::make_shared<filter::Cmp>(">", Int(0)),
                                                              On(kStars, Cmp(">=", Int(3)))));
  EXPECT_EQ(Eval(*ids), R"([{"id":1},{"id":3}])");

  // Ordering by a to-one relation's field: rows without a related row last,
  // first under DESC; ties keep their order.
  ids->Where = nullptr;
  // The studio names are acme for 1 and 4, zeta for 3 and none for 2. Under DESC movie 1 still
  // precedes 4, so the ascending result cannot simply be reversed.
  ids->OrderBy = std::vector<order::Order>{{kName, {Studio({})}, Dir("ASC")}};
  EXPECT_EQ(Eval(*ids), R"([{"id":1},{"id":4},{"id":3},{"id":2}])");
  ids->OrderBy = std::vector<order::Order>{{kName, {Studio({})}, Dir("DESC")}};
  EXPECT_EQ(Eval(*ids), R"([{"id":2},{"id":3},{"id":1},{"id":4}])");
  EXPECT_TRUE(reported_.reports->empty());
}

TEST_F(InMemorySelectTest, AggregatesFollowSQL) {
  auto all = [](std::string_view table, erm::ColumnPtr c) {
    return Sel(std::string(table), gql::ModeList,
               {F("count", Agg("COUNT")), F("values", Agg("COUNT", c)), F("distinct", Agg("COUNT", c, true)),
                F("sum", Agg("SUM", c)), F("avg", Agg("AVG", c)), F("min", Agg("MIN", c)), F("max", Agg("MAX", c))});
  };
  // Aggregates without a plain field make one group even of no rows: the counts are 0, the others
  // null.
  EXPECT_EQ(Eval(*all("Empty", kRating)),
            R"([{"avg":null,"count":0,"distinct":0,"max":null,"min":null,"sum":null,"values":0}])");
  // The ratings are 2, null, 4, 4: four rows, three values, two distinct ones, sum 10 and average
  // 10/3.
  EXPECT_EQ(Eval(*all("Movie", kRating)),
            R"([{"avg":3.3333333333333335,"count":4,"distinct":2,"max":4,"min":2,"sum":10,"values":3}])");
  auto nulls = all("Movie", kRating);
  nulls->Where = On(kRating, std::make_shared<filter::IsNull>(Lit(base::Value(true))));
  EXPECT_EQ(Eval(*nulls), R"([{"avg":null,"count":1,"distinct":0,"max":null,"min":null,"sum":null,"values":0}])");
  auto two = all("Movie", kRating);
  // Ratings 2 and null: the average is 2/1, not 2/2, because a null is no part of the divisor.
  two->Where = On(kId, std::make_shared<filter::In>(Lit(JSON("[1,2]"))));
  EXPECT_EQ(Eval(*two), R"([{"avg":2,"count":2,"distinct":1,"max":2,"min":2,"sum":2,"values":1}])");

  // Grouped by the other fields, in the order their first rows come; having
  // sees each group.
  auto by_rating = Sel("Movie", gql::ModeList, {F("rating", kRating), F("n", Agg("COUNT"))});
  // Null forms a group of its own and stands second, since movie 2 is the second row.
  EXPECT_EQ(Eval(*by_rating), R"([{"n":1,"rating":2},{"n":1,"rating":null},{"n":2,"rating":4}])");
  by_rating->Having = On(Agg("COUNT"), Cmp(">", Int(1)));
  EXPECT_EQ(Eval(*by_rating), R"([{"n":2,"rating":4}])");
  // With the plain field id beside the COUNT there is one group per id, so no rows mean no groups,
  // unlike the single row above.
  EXPECT_EQ(Eval(*Sel("Empty", gql::ModeList, {F("id", kId), F("n", Agg("COUNT"))})), "[]");

  EXPECT_EQ(Eval(*Sel("Movie", gql::ModeList, {F("s", Agg("SUM", kTitle))})),
            "error: s unexpected data type for sum String");
  EXPECT_EQ(Eval(*Sel("Movie", gql::ModeList, {F("s", Agg("MEDIAN", kRating))})),
            "error: s unhandled aggregate function MEDIAN");
  // A failing field inside a relation names the path from the outermost field.
  EXPECT_EQ(Eval(*Sel("Movie", gql::ModeList, {F("studio", Studio({F("s", Agg("MEDIAN", kRating))}))})),
            "error: studio.s unhandled aggregate function MEDIAN");
  // Sums are exact in a wider type, as the database's: a partial sum may
  // leave Int's range, and a total that leaves it is handed on as the
  // database's bigint, which the response refuses.
  auto sum = Sel("Movie", gql::ModeList, {F("s", Agg("SUM", kRating))});
  // The ratings now add up to 10 + 2147483647 = 2147483657, beyond Int's maximum; the -20 inserted
  // next brings the total to 2147483637, within range again.
  insert("Movie", {R"({"id":5,"rating":2147483647})"});
  EXPECT_EQ(Eval(*sum), R"([{"s":2147483657}])");
  insert("Movie", {R"({"id":6,"rating":-20})"});
  EXPECT_EQ(Eval(*sum), R"([{"s":2147483637}])");
}

TEST_F(InMemorySelectTest, EmbeddedObjectsAndMetadata) {
  auto embed = [](gql::Mode mode) {
    auto e = std::make_shared<node::Embed>();
    e->Column = Col("info", valuetest::NoSQL());
    e->SelectionSet->Mode = mode;
    e->Add(F("name", kName));
    return e;
  };
  auto eval = [&](const std::shared_ptr<node::Embed>& e, std::string_view row) {
    base::Result<base::Value> v = EvalField(ctx_, Row(row), e);
    return v.ok() ? Text(*v) : v.error().Message();
  };
  EXPECT_EQ(eval(embed(gql::ModeSingle), R"({"info":{"name":"n","x":1}})"), R"({"name":"n"})");
  EXPECT_EQ(eval(embed(gql::ModeSingle), "{}"), "null");
  EXPECT_EQ(eval(embed(gql::ModeList), R"({"info":[{"name":"a"},{"name":"b"}]})"), R"([{"name":"a"},{"name":"b"}])");
  // The mode fixes the shape the stored value must have. A single object under list mode is an
  // error and is not wrapped in a list, nor is a list unwrapped under single mode.
  EXPECT_EQ(eval(embed(gql::ModeList), R"({"info":{"name":"a"}})"),
            "expect embedded field to return an array, but got map[string]interface {} map[name:a]");
  EXPECT_EQ(eval(embed(gql::ModeList), R"({"info":[1]})"),
            "expect embedded field to have an array of objects, but got int32 1");
  EXPECT_EQ(eval(embed(gql::ModeSingle), R"({"info":[1]})"),
            "expect embedded field to have a single object, but got []interface {} [1]");

  auto method = std::make_shared<value::SQLLiteral>(
      std::make_shared<graph::Literal>(base::Value(base::EnumText{value::kVectorSimilarityMethodKind, "L2"})),
      plansql::PlannedSQL(), nullptr);
  auto md = std::make_shared<node::Metadata>();
  // The L2 distance from (0,0) to (3,4) is the square root of 9 + 16, which is 5.
  md->Add(F("distance", std::make_shared<operator_::VectorSimilarity>(Col("v", valuetest::NoSQL()), method,
                                                                      Lit(JSON("[3.0,4.0]")))));
  base::Result<base::Value> d = EvalField(ctx_, Row(R"({"v":[0.0,0.0]})"), md);
  ASSERT_TRUE(d.ok()) << d.error().Message();
  EXPECT_EQ(Text(*d), R"({"distance":5})");
  // The distance field is still there and can be computed, yet one unhandled field makes the whole
  // metadata fail.
  md->Add(F("relevance", kName));
  EXPECT_EQ(EvalField(ctx_, Row(R"({"v":[0.0,0.0]})"), md).error().Message(), "unhandled metadata field relevance");
}

TEST_F(InMemorySelectTest, MutationRowsAndResults) {
  auto obj = std::make_shared<value::Object>();
  // Pairs the input value, which fills id and title, with an update that sets rating to 7.
  auto payload = [&](base::Value v, value::DataTypePtr t) {
    return data::Data(std::make_shared<data::ColumnSet>(data::ColumnSet{{kId, kTitle}, Lit(std::move(v), std::move(t))}),
                      {std::make_shared<data::ColumnUpdate>(
                          kRating, std::make_shared<data::Update>(Int(7), std::vector<data::TransformPtr>{}))});
  };
  base::Result<std::vector<store::Row>> rows =
      ToRows(ctx_, payload(JSON(R"([{"id":8,"title":"h"},{"id":9}])"), std::make_shared<value::List>(obj)));
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(Text(base::Value(rows->at(0))), R"({"id":8,"rating":7,"title":"h"})");
  // An object input gives one row and a list one per element, so an empty list gives none and is
  // no error; a type that is neither, or a null value, is refused.
  EXPECT_EQ(ToRows(ctx_, payload(JSON(R"({"id":8})"), obj))->size(), 1u);
  EXPECT_EQ(ToRows(ctx_, payload(JSON("[]"), std::make_shared<value::List>(obj)))->size(), 0u);
  EXPECT_EQ(ToRows(ctx_, payload(base::Value(1), valuetest::Int())).error().Message(),
            R"(unexpected data.Data scalar.Scalar scalar.Scalar("Int"))");
  EXPECT_EQ(ToRows(ctx_, payload(base::Value(), obj)).error().Message(), "is null");

  auto sel = std::make_shared<gql::SelectionSet>();
  sel->Add(F("id", kId));
  // Passes the first n rows, where n must not exceed the two in rows. The mode alone decides the
  // shape: the same two rows give a list, the count 2 or, in single mode, an error.
  auto result = [&](gql::Mode mode, size_t n) {
    sel->Mode = mode;
    base::Result<base::Value> v = EvalMutation(ctx_, {rows->begin(), rows->begin() + n}, *sel);
    return v.ok() ? Text(*v) : v.error().Message();
  };
  EXPECT_EQ(result(gql::ModeList, 2), R"([{"id":8},{"id":9}])");
  EXPECT_EQ(result(gql::ModeCount, 2), "2");
  EXPECT_EQ(result(gql::ModeSingle, 0), "null");
  EXPECT_EQ(result(gql::ModeSingle, 1), R"({"id":8})");
  EXPECT_EQ(result(gql::ModeSingle, 2), "unexpected parent length: 2");

  // The rows a read matched are found again among the stored rows.
  auto found = FindRows(ctx_, *Sel("Movie", gql::ModeList, {}));
  ASSERT_TRUE(found.ok());
  // Positions 0 and 2 are movies 1 and 3. The fixture declares no references between its tables,
  // so their reviews do not stand in the way of the delete.
  std::vector<store::Row> firsts{found->at(0), found->at(2)};
  EXPECT_EQ(txn_->Delete("Movie", OneOfMatchedRows(firsts))->size(), 2u);
  EXPECT_EQ(Eval(*Sel("Movie", gql::ModeList, {F("id", kId)})), R"([{"id":2},{"id":4}])");
}

}  // namespace
}  // namespace tessaro::dummy
