// Golden statement texts of the read planner, reviewed once and frozen.

#include "core/plan/planner/planner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/env/env.h"
#include "core/plan/planner/plannertest.h"
#include "core/schema/model/scalar/literal/literal.h"

namespace tessaro::plan {
namespace {

using namespace plannertest;  // NOLINT

class PlannerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { literal::Init(); }

  // The statement of a root read, or the build error's text.
  std::string Root(const node::Select& select) {
    SQLPlanner p(*engineenv::DefaultEnv());
    TableID t = p.TableIDOf(*select.From);
    plansql::PlannedSQL body = p.PlanSelect(TableID{}, t, select);
    auto built = p.WithCTEs(body).Build();
    return built.ok() ? built->SQL : "error: " + built.error().Message();
  }
  Schema s;
};

TEST_F(PlannerTest, ListWithNestedToOneOrderedAndLimited) {
  auto movies = Sel(s.movie, gql::ModeList,
                    {F("title", s.title), F("director", DirectorOf(s, {F("name", s.director_name)}))});
  movies->OrderBy = std::vector<order::Order>{By(s.title, Dir("DESC"))};
  movies->Limit = Int(10);
  EXPECT_EQ(Root(*movies),
            "SELECT coalesce(json_agg(j), '[]') FROM (SELECT jsonb_build_object('title', \"title\", 'director', "
            "(SELECT jsonb_build_object('name', \"_director\".\"name\") FROM \"public\".\"director\" AS \"_director\" "
            "WHERE (\"_director\".\"id\") = (\"movie\".\"director_id\"))) AS j FROM \"public\".\"movie\" ORDER BY "
            "\"title\" DESC LIMIT 10) AS x");
  // Planning leaves the tree as it was: twice gives the same text.
  EXPECT_EQ(Root(*movies), Root(*movies));
}

TEST_F(PlannerTest, Shapes) {
  struct Case {
    std::string name;
    std::shared_ptr<node::Select> select;
    std::string want;
  };
  std::vector<Case> cases;
  {
    auto one = Sel(s.movie, gql::ModeSingle, {F("title", s.title), F("__typename", [] {
                                                auto t = std::make_shared<node::TypeName>();
                                                t->Name = "__typename";
                                                t->Type = "Movie";
                                                return t;
                                              }())});
    one->Where = On(s.movie_id, Cmp(filter::CmpEq, Var("id", scalar::UUID())));
    cases.push_back({"by id with an optional variable", one,
                     "SELECT jsonb_build_object('title', \"title\", '__typename', 'Movie') FROM \"public\".\"movie\" WHERE "
                     "CASE WHEN ( $1 ::boolean) THEN ((((\"id\") = ( $2 ::uuid)) OR ((\"id\") IS NULL AND ( $3 ::uuid) IS "
                     "NULL))) ELSE (true) END"});
  }
  {
    auto view = Sel(s.top_movies, gql::ModeList, {F("title", s.title)});
    auto inner = Sel(s.top_movies_again, gql::ModeList, {F("t", s.title)});
    view->SelectionSet->Add(F("again", inner));
    cases.push_back({"raw SQL view read twice is one view", view,
                     "WITH \"_view0\" AS (SELECT title, year FROM movie WHERE year >= 2000) SELECT "
                     "coalesce(json_agg(j), '[]') FROM (SELECT jsonb_build_object('title', \"title\", 'again', (SELECT "
                     "coalesce(json_agg(j), '[]') FROM (SELECT jsonb_build_object('t', \"__view0\".\"title\") AS j FROM "
                     "\"_view0\" AS \"__view0\") AS x)) AS j FROM \"_view0\") AS x"});
  }
  {
    auto count = std::make_shared<node::Aggregate>();
    count->Name = "_count";
    count->Function = std::string(aggregate::Count);
    auto sum = std::make_shared<node::Aggregate>();
    sum->Name = "views_sum";
    sum->Function = std::string(aggregate::Sum);
    sum->Of = s.views;
    auto grouped = Sel(s.movie, gql::ModeList, {F("year", s.year), F("_count", count), F("views_sum", sum)});
    grouped->Columns = {s.year};
    grouped->ShouldGroupBy = true;
    grouped->Having = On(count, Cmp(filter::CmpGt, Int(1)));
    grouped->OrderBy = std::vector<order::Order>{By(count, Var("dir", enum_::OrderDirectionEnum()))};
    cases.push_back({"aggregates grouped, having, ordered by a variable direction", grouped,
                     "SELECT coalesce(json_agg(j), '[]') FROM (SELECT jsonb_build_object('year', \"year\", '_count', "
                     "COUNT(*)::int, 'views_sum', CAST((SUM(\"views\")) AS text)) AS j FROM \"public\".\"movie\" GROUP BY "
                     "\"year\" HAVING (COUNT(*)) > (1) ORDER BY (CASE WHEN  $1 ::text IS NOT DISTINCT FROM 'ASC' "
                     "THEN COUNT(*)::int END) ASC, (CASE WHEN  $2 ::text IS NOT DISTINCT FROM 'DESC' THEN "
                     "COUNT(*)::int END) DESC) AS x"});
  }
  for (const auto& c : cases) EXPECT_EQ(Root(*c.select), c.want) << c.name;
}

}  // namespace
}  // namespace tessaro::plan
