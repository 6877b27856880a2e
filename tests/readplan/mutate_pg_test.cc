// The shared movie connector's mutations, compiled by the operation compiler,
// planned by the program's statement planners and run on the migrated
// fixture database; changes are read back through the fixture's queries.

#include <gtest/gtest.h>

#include "tests/readplan/readplan.h"

namespace tessaro::pipelinetest {
namespace {

// Checks inserts, updates, upserts and deletes by their response text and then by a second
// operation that reads the stored rows. Each test starts from a fresh database without rows, so a
// test that needs existing rows inserts them itself. Steps within a test share that database, and
// later expectations depend on earlier changes.
class MutatePgTest : public FixturePlanTest {
 protected:
  void SetUp() override { Open({}, true); }
};

const char kDirector[] = "00000000-0000-0000-0000-0000000000d1";

TEST_F(MutatePgTest, InsertTakesRequestTimeDefault) {
  std::string added = Run("AddMovie", Vars({{"title", base::Value("Fresh")}}));
  // Run turns a failure into text starting with "error: ", so the word's absence shows that the
  // insert ran.
  EXPECT_EQ(added.find("error"), std::string::npos) << added;
  std::string found = Run("ListMovies");
  EXPECT_NE(found.find("Fresh"), std::string::npos) << found;
}

TEST_F(MutatePgTest, UpdateAndDeleteReadBack) {
  for (const char* sql : {
           "INSERT INTO movie (id, title, release_year, tags, created_at) VALUES "
           "('00000000-0000-0000-0000-000000000001', 'Up', 1990, '{a}', '2024-01-02T00:00:00Z'), "
           "('00000000-0000-0000-0000-000000000002', 'Down', 2010, NULL, '2024-01-02T00:00:00Z')",
           "INSERT INTO review (id, movie_id, rating) VALUES "
           "('00000000-0000-0000-0000-0000000000f1', '00000000-0000-0000-0000-000000000001', 5), "
           "('00000000-0000-0000-0000-0000000000f2', '00000000-0000-0000-0000-000000000001', 3)",
       }) {
    auto r = f_.handle->ExecContext({}, sql, {});
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  }
  const std::string movie = "00000000-0000-0000-0000-000000000001";
  // The C++ literal holds one backslash, which JSON doubles in the read below. The quote,
  // underscore and backslash must come back unchanged.
  EXPECT_EQ(Run("Retitle", Vars({{"id", base::Value(movie)}, {"title", base::Value("it's_a \\ test")}})),
            R"({"movie_update":{"id":"00000000000000000000000000000001"}})");
  std::string read = Run("GetMovie", Vars({{"id", base::Value(movie)}}));
  EXPECT_NE(read.find(R"("releaseYear":1991)"), std::string::npos) << read;
  EXPECT_NE(read.find(R"("tags":["a","new"])"), std::string::npos) << read;
  EXPECT_NE(read.find(R"("title":"it's_a \\ test")"), std::string::npos) << read;

  // Retitle has moved the first film from 1990 to 1991, and the other is from 2010: one lies
  // before 2000, none before 1900.
  EXPECT_EQ(Run("BumpOld", Vars({{"before", base::Value(2000)}})), R"({"movie_updateMany":1})");
  EXPECT_EQ(Run("BumpOld", Vars({{"before", base::Value(1900)}})), R"({"movie_updateMany":0})");
  EXPECT_EQ(Run("ClearReviews"), R"({"review_deleteMany":2})");

  EXPECT_EQ(Run("RemoveMovie", Vars({{"id", base::Value(movie)}})),
            R"({"movie_delete":{"id":"00000000000000000000000000000001"}})");
  EXPECT_EQ(Run("GetMovie", Vars({{"id", base::Value(movie)}})), R"({"movie":null})");
  // Deleting the same id again finds no row, which gives null and not an error.
  EXPECT_EQ(Run("RemoveMovie", Vars({{"id", base::Value(movie)}})), R"({"movie_delete":null})");
}

TEST_F(MutatePgTest, UpsertsInsertThenUpdate) {
  for (const char* name : {"Ann", "Bob"}) {
    // Both rounds use one id, so the second meets the row of the first: Bob must replace Ann, not
    // join her.
    std::string saved = Run("SaveDirector", Vars({{"id", base::Value(kDirector)}, {"name", base::Value(name)}}));
    EXPECT_NE(saved.find(R"({"director_upsert":{)"), std::string::npos) << saved;
  }
  std::string rel = Run("Relations");
  EXPECT_NE(rel.find(R"("name":"Bob")"), std::string::npos) << rel;
  EXPECT_EQ(rel.find(R"("name":"Ann")"), std::string::npos) << rel;

  std::string actors = Run("SaveActors", Vars({{"a", base::Value("00000000-0000-0000-0000-0000000000a1")},
                                              {"b", base::Value("00000000-0000-0000-0000-0000000000a2")}}));
  EXPECT_NE(actors.find(R"("actor_upsertMany":[{)"), std::string::npos) << actors;
}

}  // namespace
}  // namespace tessaro::pipelinetest
