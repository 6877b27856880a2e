// The shared movie connector's queries, compiled by the operation compiler,
// planned by the program's statement planners and run on the migrated
// fixture database over known rows.

#include <gtest/gtest.h>

#include "core/plan/plan.h"
#include "tests/readplan/readplan.h"

namespace tessaro::pipelinetest {
namespace {

// Known rows and the exact answers expected from them, for single reads, lists, aggregates and
// searches. The fixture inserts the rows anew before each test, parents before the rows that refer
// to them, and the tests only read. The values are picked for edge cases: 9007199254740993 is 2^53
// + 1, which a double cannot hold, two titles carry %, _, a quote or a backslash, and the third
// film has no box office, tags or director. Changing a row changes the counts, sums and pages
// expected below.
constexpr const char* kRows[] = {
    "INSERT INTO director (id, name) VALUES ('00000000-0000-0000-0000-0000000000d1', 'Ann'), "
    "('00000000-0000-0000-0000-0000000000d2', 'Bob')",
    "INSERT INTO movie (id, title, release_year, box_office, genre, tags, created_at, director_id) VALUES "
    "('00000000-0000-0000-0000-000000000001', 'Up in the air', 2009, 9007199254740993, 'DRAMA', '{a,b}', "
    "'2024-01-02T03:04:05.123456Z', '00000000-0000-0000-0000-0000000000d1'), "
    "('00000000-0000-0000-0000-000000000002', '50% off', 1999, 5, 'COMEDY', '{b}', '2024-01-02T00:00:00Z', "
    "'00000000-0000-0000-0000-0000000000d2'), "
    "('00000000-0000-0000-0000-000000000003', 'it''s_a \\ test', 2015, NULL, 'DRAMA', NULL, '2024-01-02T00:00:00Z', NULL)",
    "INSERT INTO actor (id, name) VALUES ('00000000-0000-0000-0000-0000000000a1', 'Cy'), "
    "('00000000-0000-0000-0000-0000000000a2', 'Di')",
    "INSERT INTO movie_actor (movie_id, actor_id, role) VALUES "
    "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000a1', 'lead'), "
    "('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-0000000000a2', 'side')",
    "INSERT INTO review (id, movie_id, rating, body) VALUES "
    "('00000000-0000-0000-0000-0000000000f1', '00000000-0000-0000-0000-000000000001', 5, 'great'), "
    "('00000000-0000-0000-0000-0000000000f2', '00000000-0000-0000-0000-000000000001', 3, 'fine')",
};

class ReadPgTest : public FixturePlanTest {
 protected:
  // The mutations are left out of the connector, as nothing here writes through it.
  void SetUp() override { Open(kRows, false); }
};

TEST_F(ReadPgTest, SingleReads) {
  // Run sorts the keys, so the whole response can be compared as text. Ids come back without
  // hyphens, and the timestamp keeps its microseconds.
  EXPECT_EQ(Run("GetMovie", Vars({{"id", base::Value("00000000-0000-0000-0000-000000000001")}})),
            R"({"movie":{"createdAt":"2024-01-02T03:04:05.123456Z","director":{"name":"Ann"},"genre":"DRAMA",)"
            R"("id":"00000000000000000000000000000001","releaseYear":2009,"tags":["a","b"],"title":"Up in the air"}})");
  // No row has this id: the field is null and the request still succeeds.
  EXPECT_EQ(Run("GetMovie", Vars({{"id", base::Value("00000000-0000-0000-0000-000000000009")}})), R"({"movie":null})");
  base::Object key;
  key.Set("movieId", base::Value("00000000-0000-0000-0000-000000000001"));
  // The film has two castings, so the actor's half of the key decides: a2 is Di with the role
  // "side", a1 would be Cy.
  key.Set("actorId", base::Value("00000000-0000-0000-0000-0000000000a2"));
  EXPECT_EQ(Run("GetCasting", Vars({{"key", base::Value(std::make_shared<base::Object>(key))}})),
            R"({"movieActor":{"actor":{"name":"Di"},"movie":{"title":"Up in the air"},"role":"side"}})");
  EXPECT_EQ(Run("FirstMovie", Vars({{"title", base::Value("50% off")}})),
            R"({"movie":{"id":"00000000000000000000000000000002","title":"50% off"}})");
  // Without the optional title the filter drops: the latest film.
  EXPECT_EQ(Run("FirstMovie"), R"({"movie":{"id":"00000000000000000000000000000003","title":"it's_a \\ test"}})");
}

TEST_F(ReadPgTest, ListsRelationsAndAggregates) {
  // Two films are from after 2000 (2009 and 2015). Offset 1 skips one and limit 1 keeps the other,
  // so the list holds exactly one film.
  std::string lists = Run("ListMovies", Vars({{"year", base::Value(2000)}, {"limit", base::Value(1)}, {"offset", base::Value(1)}}));
  EXPECT_NE(lists.find(R"("movies":[{"actors_via_MovieActor":[{"name":"Cy"},{"name":"Di"}],)"
                       R"("reviews_on_movie":[{"body":"great","rating":5}],"title":"Up in the air"}])"),
            std::string::npos)
      << lists;
  // Without variables the year filter drops, so the film of 1999 appears too.
  std::string all = Run("ListMovies");
  EXPECT_NE(all.find(R"("title":"50% off")"), std::string::npos) << all;
  std::string rel = Run("Relations");
  EXPECT_NE(rel.find(R"({"movies_on_director":[{"title":"50% off"}],"name":"Bob"})"), std::string::npos) << rel;
  EXPECT_NE(rel.find(R"("recentMovies":[)"), std::string::npos) << rel;
  std::string agg = Run("Aggregates");
  EXPECT_NE(agg.find(R"("movie":{"_count":3})"), std::string::npos) << agg;
  // The DRAMA group is the films of 2009 and 2015. The second has a NULL box office, which SQL's
  // sum skips, so the total is the first film's number. It is a string because a JSON number read
  // as a double would round to 9007199254740992.
  EXPECT_NE(agg.find(R"({"_count":2,"boxOffice_sum":"9007199254740993","genre":"DRAMA","releaseYear_max":2015})"),
            std::string::npos)
      << agg;
}


TEST_F(ReadPgTest, DistinctAndFullTextSearch) {
  std::string lists = Run("ListMovies");
  EXPECT_NE(lists.find(R"("distinctGenres":[)"), std::string::npos) << lists;
  auto json = base::ParseJSON(lists);
  ASSERT_TRUE(json.ok()) << lists;
  // Three films share two genres, DRAMA twice and COMEDY once, so a list of 3 would mean
  // duplicates were kept.
  EXPECT_EQ(json->object()->Find("distinctGenres")->list()->size(), 2u) << lists;

  // Only one title contains "air", hence one film by year and a count of 1 under DRAMA. The
  // relevance is checked for presence, not for its value.
  std::string found = Run("SearchMovies", Vars({{"q", base::Value("air")}}));
  EXPECT_NE(found.find(R"("byRelevance":[{"_metadata":{"relevance":)"), std::string::npos) << found;
  EXPECT_NE(found.find(R"("byYear":[{"title":"Up in the air"}])"), std::string::npos) << found;
  EXPECT_NE(found.find(R"("counts":[{"_count":1,"genre":"DRAMA"}])"), std::string::npos) << found;
}

// 60 root fields are 120 key/value arguments, over PostgreSQL's limit of 100
// per function call.
TEST_F(ReadPgTest, SixtyRootFields) {
  std::string q = "query Many @auth(level: PUBLIC) {";
  // Each field needs its own alias: the same response name repeated would be merged into one
  // field.
  for (int i = 0; i < 60; ++i) q += base::Sprintf(" f%d: directors { name }", i);
  q += " }";
  compiler::Connector c = f_.schema->PlanConnector({}, {{"m.gql", q}});
  ASSERT_TRUE(c.IsEmpty()) << c.Error();
  // Run looks operations up in the fixture's connector, so this separately planned one goes to
  // RunPlan directly.
  graph::RunResult r = RunPlan(f_.env, c.Plans.at("Many"), {});
  ASSERT_TRUE(r.ok()) << r.error().Message();
  std::string data = *base::ToJSON(*r);
  // Keys are not sorted here, so the first and last field are looked for separately.
  EXPECT_NE(data.find(R"("f0":[)"), std::string::npos) << data;
  EXPECT_NE(data.find(R"("f59":[)"), std::string::npos) << data;
}

}  // namespace
}  // namespace tessaro::pipelinetest
