// The operation compiler over the shared movie fixture: generated root and
// object fields compile into operation trees (golden dumps), their
// pre-checks run against request data, and each refusal leaves only its
// own operation out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/operation/node/node.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "core/operation/operation.h"
#include "core/operation/optest/optest.h"

namespace tessaro::operation {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAreArray;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares `got` with the golden file, or rewrites it with
// TESSARO_UPDATE_GOLDEN=1.
void ExpectGolden(const std::string& path, const std::string& got) {
  if (std::getenv("TESSARO_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << got;
    return;
  }
  EXPECT_EQ(readFile(path), got) << "golden " << path << " (TESSARO_UPDATE_GOLDEN=1 rewrites it)";
}

class RootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    compiled_ = new optest::Compiled(optest::Compile(optest::FixtureSchema()));
  }
  static void TearDownTestSuite() {
    delete compiled_;
    compiled_ = nullptr;
  }
  void SetUp() override {
    ASSERT_THAT(compiled_->errors, IsEmpty());
    ASSERT_NE(compiled_->loader, nullptr);
  }

  std::pair<std::optional<Set>, std::vector<std::string>> Load(const std::string& text) {
    auto [set, errs] = compiled_->loader->Load({}, source::Sources{{"connector.gql", text}});
    return {std::move(set), optest::Messages(errs)};
  }

  static optest::Compiled* compiled_;
};

optest::Compiled* RootTest::compiled_ = nullptr;

TEST_F(RootTest, FixtureConnectorCompiles) {
  auto [set, errs] = Load(readFile("tests/fixture/movies/connector.gql"));
  EXPECT_THAT(errs, IsEmpty());
  ASSERT_TRUE(set.has_value());
  std::string dump;
  for (const std::string& name : set->OperationNames()) dump += optest::Dump(*set->at(name)) + "\n";
  ExpectGolden("tests/fixture/movies/golden/connector.txt", dump);
}

// Without pgvector the fixture leaves its Vector table out and still compiles.
TEST(RootFixtureTest, CompilesWithoutVectors) {
  optest::Compiled c = optest::Compile(optest::FixtureSchema(/*with_vector=*/false));
  EXPECT_THAT(c.errors, IsEmpty());
  ASSERT_NE(c.loader, nullptr);
  auto [set, errs] = c.loader->Load({}, source::Sources{{"c.gql", "query Q { movies { title } }"}});
  EXPECT_THAT(optest::Messages(errs), IsEmpty());
  ASSERT_TRUE(set.has_value());
  EXPECT_EQ(set->size(), 1u);
}

// Each refusal leaves its own operation out; the others compile.
TEST_F(RootTest, RefusalsLeaveOnlyTheirOperationOut) {
  auto [set, errs] = Load(R"gql(
query Ok { movies { title } }
query AggUnderLookup($id: UUID!) { movie(id: $id) { _count } }
query AggUnderRef { reviews { movie { _count } } }
query Mixed { movie { title _count } }
query NoLookup { movie { title } }
query OnlyAggregates { movie { _count } }
mutation UpsertNoKey { director_upsert(data: { name: "x" }) }
mutation DeleteAll { movie_deleteMany }
mutation UpdateAll { movie_updateMany(data: { title: "x" }) }
mutation DeleteAllOk { movie_deleteMany(all: true) }
query DistinctOrdered { movies(distinct: true, orderBy: [{ title: ASC }]) { title } }
query SearchDistinctOrdered { movies_search(query: "x", distinct: true, orderBy: [{ title: ASC }]) { title } }
mutation RowsFromVariable($rows: [Actor_Data!]!) { actor_insertMany(data: $rows) }
mutation UpdateInRows { movie_upsertMany(data: [{ id: "00000000-0000-0000-0000-000000000001", title: "a", releaseYear_update: { inc: 1 } }]) }
query OrderViaJoin { movies { actors_via_MovieActor(orderBy: [{ role: ASC }]) { name } } }
query OrderViaJoinRef { actors { movies_via_MovieActor(orderBy: [{ movie: { title: ASC } }]) { title } } }
query OrderViaJoinNone { actors { movies_via_MovieActor(where: { role: { eq: "x" } }, limit: 2) { title } } }
query OrderUngrouped { movies(orderBy: [{ boxOffice_max: ASC }]) { title } }
query OrderGrouped { movies(orderBy: [{ boxOffice_max: ASC }]) { genre boxOffice_max } }
)gql");
  ASSERT_TRUE(set.has_value());
  EXPECT_THAT(set->OperationNames(),
              ElementsAre("DeleteAllOk", "Ok", "OnlyAggregates", "OrderGrouped", "OrderViaJoinNone"));
  EXPECT_THAT(errs, UnorderedElementsAreArray({
                        "query.AggUnderLookup.movie._count: selection set has aggregate fields, but subquery will "
                        "always return at most 1 row",
                        "query.AggUnderRef.reviews.movie._count: selection set has aggregate fields, but subquery "
                        "will always return at most 1 row",
                        "query.Mixed.movie: selection set on singular field \"Movie\" cannot have both aggregate "
                        "and non-aggregate fields. To perform a grouped aggregate, use the plural field instead",
                        "query.NoLookup.movie: one of (id, key, first) must be set",
                        "mutation.UpsertNoKey.director_upsert: column id not found in data",
                        "mutation.DeleteAll.movie_deleteMany: must specify `where: Movie_Filter` or `all = true` to "
                        "signal delete all data",
                        "mutation.UpdateAll.movie_updateMany: must specify `where: Movie_Filter` or `all = true` to "
                        "signal update all data",
                        "query.DistinctOrdered.movies: `distinct` cannot be combined with `orderBy`: remove one of them",
                        "query.SearchDistinctOrdered.movies_search: `distinct` cannot be combined with `orderBy`: "
                        "remove one of them",
                        "mutation.RowsFromVariable: On $rows: cannot use Actor_Data as a variable (please use one "
                        "variable for each field instead, ex: `{foo: $foo}`)",
                        "mutation.UpdateInRows.movie_upsertMany: (data[0]: [Movie_Data!]!): `releaseYear_update` is "
                        "not supported when several rows are given",
                        "mutation.UpdateInRows.movie_upsertMany: (data: [Movie_Data!]!): empty data list",
                        // Many-to-many fields take the join table's ordering
                        // input, whose fields the listed rows do not have.
                        "query.OrderViaJoin.movies.actors_via_MovieActor: actors_via_MovieActor cannot be ordered: its "
                        "orderBy names fields of the join table MovieActor, which the listed Actor rows do not have",
                        "query.OrderViaJoinRef.actors.movies_via_MovieActor: movies_via_MovieActor cannot be ordered: "
                        "its orderBy names fields of the join table MovieActor, which the listed Movie rows do not "
                        "have",
                        "query.OrderUngrouped.movies: cannot order by the aggregate field `boxOffice_max`: the rows "
                        "are not grouped, since the selection has no aggregate field (select one to order groups by "
                        "it)",
                    }));
}

// The pre-checks of an operation run against request data.
TEST_F(RootTest, PreChecksRunAgainstRequestData) {
  auto [set, errs] = Load(R"gql(
query Limits($n: Int) { a: movies(limit: $n) { title } b: reviews(limit: $n, offset: $n) { rating } }
query Greater($y: Int) { movies(where: { releaseYear: { gt: $y } }) { title } }
query Equal($y: Int) { movies(where: { releaseYear: { eq: $y } }) { title } }
query LiteralLimit { movies(limit: -1) { title } }
query Uid { reviews(where: { author: { eq_expr: "auth.uid" } }) { rating } }
query NotUid { reviews(where: { author: { eq_expr: "request.operationName" } }) { rating } }
mutation Embedding($text: String!) { plot_insert(data: { movieId_expr: "uuidV4()", embedding_embed: { model: "m", text: $text } }) }
)gql");
  ASSERT_THAT(errs, IsEmpty());
  ASSERT_TRUE(set.has_value());
  auto run = [](const Operation& op, base::Object vars) {
    const request::Context ctx = valuetest::WithVariables(std::move(vars));
    std::vector<std::string> out;
    for (const auto& c : op.PreChecks) {
      graph::RunResult r = c->Run(ctx);
      out.push_back(r.ok() ? "ok" : r.error().Message());
    }
    return out;
  };
  base::Object neg;
  neg.Set("n", base::Value(int64_t{-1}));
  base::Object pos;
  pos.Set("n", base::Value(int64_t{3}));
  const Operation& limits = *set->at("Limits");
  ASSERT_EQ(limits.PreChecks.size(), 1u);
  EXPECT_THAT(run(limits, neg), ElementsAre(HasSubstr("is negative: -1")));
  EXPECT_THAT(run(limits, pos), ElementsAre("ok"));
  EXPECT_THAT(run(limits, {}), ElementsAre("ok"));

  const Operation& greater = *set->at("Greater");
  ASSERT_EQ(greater.PreChecks.size(), 1u);
  base::Object null_y;
  null_y.Set("y", base::Value());
  EXPECT_THAT(run(greater, null_y), ElementsAre(HasSubstr("is null")));
  EXPECT_THAT(run(greater, {}), ElementsAre("ok"));
  EXPECT_THAT(set->at("Equal")->PreChecks, IsEmpty());
  EXPECT_THAT(set->at("LiteralLimit")->PreChecks, IsEmpty());

  EXPECT_TRUE(set->at("Uid")->UsesUID);
  EXPECT_EQ(set->at("Uid")->PreChecks.size(), 1u);
  EXPECT_FALSE(set->at("NotUid")->UsesUID);
  EXPECT_FALSE(set->at("Embedding")->UsesUID);
}

// Post-checks: nested before their root field's; a later root field's @check
// sees the earlier ones under `response`, not the reverse.
TEST_F(RootTest, PostChecksAndResponse) {
  auto [set, errs] = Load(R"gql(
mutation Later($t: String!) @transaction {
  a: movie_insert(data: { title: $t })
  b: movie_insert(data: { title: $t }) @check(expr: "response.a != null")
}
mutation Earlier($t: String!) @transaction {
  a: movie_insert(data: { title: $t }) @check(expr: "response.b != null")
  b: movie_insert(data: { title: $t })
}
)gql");
  ASSERT_TRUE(set.has_value());
  EXPECT_THAT(set->OperationNames(), ElementsAre("Later"));
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_THAT(errs[0], HasSubstr("mutation.Earlier.a"));
  EXPECT_THAT(errs[0], HasSubstr("response.b"));
}

}  // namespace
}  // namespace tessaro::operation
