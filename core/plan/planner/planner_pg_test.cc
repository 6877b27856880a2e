// Planned reads run on PostgreSQL over known rows: each statement is
// prepared and run through the statement node, its JSON compared with
// hand-written expectations.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/engine/env/env.h"
#include "core/engine/env/pgdb/pgdb.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/sql/sql.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "core/plan/planner/planner.h"
#include "core/plan/planner/plannertest.h"
#include "lib/base/value_json.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::plan {
namespace {

using namespace plannertest;  // NOLINT

constexpr const char* kFixture = R"sql(
CREATE TABLE director (id uuid PRIMARY KEY, name text NOT NULL);
CREATE TABLE movie (id uuid PRIMARY KEY, title text, year integer, rating double precision, views bigint, tags text[],
  released timestamptz, director_id uuid REFERENCES director (id),
  search tsvector GENERATED ALWAYS AS (to_tsvector('english'::regconfig, COALESCE(title, ''::text))) STORED);
CREATE TABLE actor (id uuid PRIMARY KEY, name text NOT NULL);
CREATE TABLE movie_actor (movie_id uuid REFERENCES movie (id), actor_id uuid REFERENCES actor (id), role text,
  PRIMARY KEY (movie_id, actor_id));
CREATE TABLE review (id uuid PRIMARY KEY, movie_id uuid REFERENCES movie (id), stars integer);
INSERT INTO director VALUES ('00000000-0000-0000-0000-0000000000d1', 'Ann'), ('00000000-0000-0000-0000-0000000000d2', 'Bob');
INSERT INTO movie VALUES
  ('00000000-0000-0000-0000-000000000001', 'Up in the air', 2009, 8.5, 9007199254740993, '{a,b}',
   '2024-01-02T03:04:05.123456Z', '00000000-0000-0000-0000-0000000000d1'),
  ('00000000-0000-0000-0000-000000000002', '50% off', 1999, 6.5, 5, '{b}', NULL, '00000000-0000-0000-0000-0000000000d2'),
  ('00000000-0000-0000-0000-000000000003', 'it''s_a \ test; DROP TABLE movie; -- é', 2015, NULL, NULL, NULL, NULL, NULL),
  ('00000000-0000-0000-0000-000000000004', NULL, 2020, 7.0, 7, '{}', NULL, '00000000-0000-0000-0000-0000000000d1');
INSERT INTO actor VALUES ('00000000-0000-0000-0000-0000000000a1', 'Cy'), ('00000000-0000-0000-0000-0000000000a2', 'Di');
INSERT INTO movie_actor VALUES
  ('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000a1', 'lead'),
  ('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000a2', 'side'),
  ('00000000-0000-0000-0000-000000000002', '00000000-0000-0000-0000-0000000000a1', 'cameo');
INSERT INTO review VALUES
  ('00000000-0000-0000-0000-0000000000f1', '00000000-0000-0000-0000-000000000001', 5),
  ('00000000-0000-0000-0000-0000000000f2', '00000000-0000-0000-0000-000000000001', 3),
  ('00000000-0000-0000-0000-0000000000f3', '00000000-0000-0000-0000-000000000002', 4);
)sql";

class PlannerPgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { literal::Init(); }
  void SetUp() override {
    scratch_ = testutil::ScratchDB::Create();
    if (!scratch_) GTEST_SKIP() << "no PostgreSQL server";
    db_ = pgdb::New(scratch_->pool());
    std::string all = kFixture;
    size_t start = 0;
    for (size_t end; (end = all.find(";\n", start)) != std::string::npos; start = end + 2) {
      std::string stmt = all.substr(start, end - start);
      if (stmt.find_first_not_of(" \n") == std::string::npos) continue;
      auto r = db_->ExecContext({}, stmt, {});
      ASSERT_TRUE(r.ok()) << stmt << ": " << r.error().Message();
    }
  }

  // The statement of a root read.
  plansql::Template Plan(const node::Select& select) {
    SQLPlanner p(*engineenv::DefaultEnv());
    TableID t = p.TableIDOf(*select.From);
    auto built = p.WithCTEs(p.PlanSelect(TableID{}, t, select)).Build();
    EXPECT_TRUE(built.ok()) << built.error().Message();
    return built.ok() ? *built : plansql::Template("", {});
  }

  // The statement's JSON (as text) run with `vars`; "error: …" on failure.
  std::string Run(const plansql::Template& stmt, base::Object vars = {}) {
    engineenv::Builder b;
    b.DB = db_;
    request::Context ctx = graphenv::With(valuetest::WithVariables(std::move(vars)), b.Build());
    auto q = graphsql::Prepare(ctx, *db_, stmt.SQL, stmt.Params);
    if (!q.ok()) return "error: " + q.error().Message();
    graph::RunResult r = (*q)->Run(ctx);
    if (!r.ok()) return "error: " + r.error().Message();
    auto text = base::ToJSON(*r);
    return text.ok() ? *text : "error: " + text.error().Message();
  }
  std::string Run(const node::Select& select, base::Object vars = {}) { return Run(Plan(select), std::move(vars)); }

  // Compares JSON by value (object keys unordered, 1 equals 1.0).
  static void ExpectJSON(const std::string& got, const std::string& want, const std::string& what = "") {
    if (got.rfind("error: ", 0) == 0) {
      ADD_FAILURE() << what << ": " << got;
      return;
    }
    EXPECT_EQ(nlohmann::json::parse(got), nlohmann::json::parse(want)) << what << "\n got: " << got;
  }

  Schema s;
  std::unique_ptr<testutil::ScratchDB> scratch_;
  std::shared_ptr<engineenv::DB> db_;
};

base::Object Vars(std::initializer_list<std::pair<std::string, base::Value>> kv) {
  base::Object o;
  for (const auto& [k, v] : kv) o.Set(k, v);
  return o;
}

TEST_F(PlannerPgTest, ListsWithRelationsOrderLimitOffset) {
  auto movies = Sel(s.movie, gql::ModeList,
                    {F("year", s.year), F("director", DirectorOf(s, {F("name", s.director_name)}))});
  movies->OrderBy = std::vector<order::Order>{By(s.year, Dir("DESC"))};
  movies->Limit = Int(2);
  movies->Offset = Int(1);
  ExpectJSON(Run(*movies), R"([{"year": 2015, "director": null}, {"year": 2009, "director": {"name": "Ann"}}])");

  // director -> movies (to-many, empty list for none), three levels deep
  // through the join table.
  auto actors = Sel(s.movie_actor, gql::ModeList,
                    {F("role", s.role), F("actor", [&] {
                       auto a = Sel(s.actor, gql::ModeSingle, {F("name", s.actor_name)});
                       a->Where = Join(s.actor_id, s.ma_actor);
                       return a;
                     }())});
  actors->Where = Join(s.ma_movie, s.movie_id);
  actors->OrderBy = std::vector<order::Order>{By(s.role, Dir("ASC"))};
  auto movies_of = MoviesOf(s, {F("year", s.year), F("cast", actors)});
  movies_of->OrderBy = std::vector<order::Order>{By(s.year, Dir("ASC"))};
  auto directors = Sel(s.director, gql::ModeList, {F("name", s.director_name), F("movies", movies_of)});
  directors->OrderBy = std::vector<order::Order>{By(s.director_name, Dir("ASC"))};
  ExpectJSON(Run(*directors), R"([
    {"name": "Ann", "movies": [
      {"year": 2009, "cast": [{"role": "lead", "actor": {"name": "Cy"}}, {"role": "side", "actor": {"name": "Di"}}]},
      {"year": 2020, "cast": []}]},
    {"name": "Bob", "movies": [{"year": 1999, "cast": [{"role": "cameo", "actor": {"name": "Cy"}}]}]}])");

  // Nothing matches: [] for a list, null for a single read.
  auto none = Sel(s.movie, gql::ModeList, {F("year", s.year)});
  none->Where = On(s.year, Cmp(filter::CmpGt, Int(3000)));
  ExpectJSON(Run(*none), "[]");
  auto one = Sel(s.movie, gql::ModeSingle, {F("year", s.year)});
  one->Where = On(s.year, Cmp(filter::CmpGt, Int(3000)));
  EXPECT_EQ(Run(*one), "null");
}

TEST_F(PlannerPgTest, SingleReadsByKey) {
  auto by_id = Sel(s.movie, gql::ModeSingle,
                   {F("id", s.movie_id), F("views", s.views), F("released", s.released), F("tags", s.tags)});
  by_id->Where = On(s.movie_id, Cmp(filter::CmpEq, Var("id", scalar::UUID())));
  ExpectJSON(Run(*by_id, Vars({{"id", base::Value("00000000-0000-0000-0000-000000000001")}})),
             R"({"id": "00000000000000000000000000000001", "views": "9007199254740993",
                 "released": "2024-01-02T03:04:05.123456Z", "tags": ["a", "b"]})");
  auto by_pair = Sel(s.movie_actor, gql::ModeSingle, {F("role", s.role)});
  by_pair->Where = And({On(s.ma_movie, Cmp(filter::CmpEq, Var("m", scalar::UUID()))),
                        On(s.ma_actor, Cmp(filter::CmpEq, Var("a", scalar::UUID())))});
  ExpectJSON(Run(*by_pair, Vars({{"m", base::Value("00000000-0000-0000-0000-000000000001")},
                                 {"a", base::Value("00000000-0000-0000-0000-0000000000a2")}})),
             R"({"role": "side"})");
}

TEST_F(PlannerPgTest, OptionalVariablesPresentAndAbsent) {
  // One unaliased field projects bare values.
  auto movies = Sel(s.movie, gql::ModeList, {F("", s.year)});
  movies->OrderBy = std::vector<order::Order>{By(s.year, Dir("ASC"))};
  movies->Where = And({On(s.year, Cmp(filter::CmpGt, Var("after", scalar::Int()))),
                       Or({On(s.title, Pattern(filter::StringContains, Var("word", scalar::String()))),
                           On(s.rating, Cmp(filter::CmpGe, Var("min", scalar::Float())))})});
  plansql::Template stmt = Plan(*movies);
  ExpectJSON(Run(stmt), "[1999, 2009, 2015, 2020]", "all absent");
  ExpectJSON(Run(stmt, Vars({{"after", base::Value(2000)}})), "[2009, 2015, 2020]", "after only");
  ExpectJSON(Run(stmt, Vars({{"word", base::Value("air")}})), "[2009]", "word only");
  ExpectJSON(Run(stmt, Vars({{"word", base::Value("off")}, {"min", base::Value(8.0)}})), "[1999, 2009]", "or");
}

}  // namespace
}  // namespace tessaro::plan
