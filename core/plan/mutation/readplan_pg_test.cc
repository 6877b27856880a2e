// Mutation statements over the read planner's tables, columns, clauses and
// SET lists: golden texts, then the statements run on a real server.

#include <gtest/gtest.h>

#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/sql/sql.h"
#include "core/execution/graph/time/time.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "core/plan/mutation/mutation.h"
#include "core/plan/planner/plannertest.h"
#include "lib/base/value_json.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::planmutation {
namespace {

using namespace plannertest;  // NOLINT

// A null set leaves the starting value to the planner: the transforms then work on the column
// itself.
std::shared_ptr<const data::ColumnUpdate> Upd(erm::ColumnPtr col, value::ValuePtr set,
                                              std::vector<data::TransformPtr> ts = {}) {
  return std::make_shared<data::ColumnUpdate>(std::move(col), std::make_shared<data::Update>(std::move(set), std::move(ts)));
}
value::ValuePtr Float(double v) { return std::make_shared<literal::Float>(v); }

// Takes ready-made fields, so the test picks each JSON key itself.
template <class Source>
void Pick(Source& source, gql::Mode mode, std::vector<std::shared_ptr<gql::FieldSelect>> fields) {
  source.SelectionSet->Mode = mode;
  for (auto& f : fields) source.Add(std::move(f));
}

// Plans with PlanStatement, which returns the whole statement, CTEs included, so no planner object
// has to be kept between planning and rendering. These tests need no server.
class ReadPlannerMutationTest : public ::testing::Test {
 protected:
  // Runs before the first test of each suite. The derived fixture inherits it, so Init can run
  // twice in one process.
  static void SetUpTestSuite() { literal::Init(); }
  // A build error comes back as text, so a failed comparison shows the reason.
  std::string Text(const gql::FieldSource& source, const std::string& alias = "m") {
    auto built = PlanStatement(*engineenv::DefaultEnv(), alias, source).Build();
    return built.ok() ? built->SQL : "error: " + built.error().Message();
  }
  Schema s;
};

TEST_F(ReadPlannerMutationTest, GoldenTexts) {
  node::Update many;
  many.Table = s.movie;
  many.Where = On(s.year, Cmp(filter::CmpLt, Int(2000)));
  many.Set = {Upd(s.year, nullptr, {std::make_shared<data::Inc>(Int(1))})};
  Pick(many, gql::ModeCount, {F("id", s.movie_id)});
  // With no limit the condition filters the target directly. The increment starts from
  // coalesce("year", 0), so a NULL year would become 1 and not stay NULL. The id is returned as
  // text without hyphens.
  EXPECT_EQ(Text(many, "movie_updateMany"),
            "WITH \"movie_updateMany_temp\" AS (UPDATE \"public\".\"movie\" SET \"year\"= coalesce(\"year\", 0) + 1 "
            "WHERE (\"year\") < (2000) RETURNING jsonb_build_object('id', REPLACE(CAST((\"id\") AS text), '-', '')) AS j) "
            "SELECT COUNT(*) FROM \"movie_updateMany_temp\"");

  node::Delete del;
  del.From = s.movie_actor;
  del.Where = On(s.role, Cmp(filter::CmpEq, Str("extra")));
  del.OrderBy = std::vector<order::Order>{By(s.role, Dir("ASC"))};
  del.Limit = Int(1);
  Pick(del, gql::ModeSingle, {F("role", s.role)});
  // The limit moves the whole tail into d_lookup, and the delete matches on both key columns of
  // movie_actor. The equality has a second branch for NULL on both sides, because = alone yields
  // NULL there; with the literal 'extra' that branch is never true.
  EXPECT_EQ(Text(del, "d"),
            "WITH \"d_lookup\" AS (SELECT * FROM \"public\".\"movie_actor\" WHERE (((\"role\") = ('extra')) OR "
            "((\"role\") IS NULL AND ('extra') IS NULL)) ORDER BY \"role\" ASC LIMIT 1), \"d_temp\" AS (DELETE FROM "
            "\"public\".\"movie_actor\" WHERE EXISTS(SELECT * FROM \"d_lookup\" WHERE \"movie_id\" = "
            "\"movie_actor\".\"movie_id\" AND \"actor_id\" = \"movie_actor\".\"actor_id\") RETURNING "
            "jsonb_build_object('role', \"role\") AS j) SELECT * FROM \"d_temp\"");
}

// Runs the planned statements in a scratch database whose movie table has the columns the tests
// take from Schema.
class ReadPlannerMutationPgTest : public ReadPlannerMutationTest {
 protected:
  void SetUp() override {
    scratch_ = testutil::ScratchDB::Create();
    if (!scratch_) GTEST_SKIP() << "no PostgreSQL server";
    db_ = pgdb::New(scratch_->pool());
    // The column order matters to the INSERT without a column list in the update test, which gives
    // seven values and leaves director_id NULL.
    Exec("CREATE TABLE movie (id uuid PRIMARY KEY, title text, year int, rating float8, views bigint, "
         "tags text[], released timestamptz, director_id uuid)");
  }
  void Exec(std::string_view sql) {
    auto r = db_->ExecContext({}, sql, {});
    ASSERT_TRUE(r.ok()) << r.error().Message();
  }
  std::string Rows(std::string_view from) {
    // jsonb_agg writes a space after each colon and comma and puts shorter keys first, so the
    // expected strings do not follow the order of the selected columns.
    auto rows = db_->QueryContext({}, std::string("SELECT coalesce(jsonb_agg(t), '[]') FROM (") + std::string(from) + ") t", {});
    EXPECT_TRUE(rows.ok());
    EXPECT_TRUE((*rows)->Next());
    return (*rows)->RawColumn(0)->value_or("NULL");
  }
  // The field's read-back as JSON, or the error.
  std::string Run(const gql::FieldSource& source, base::Object vars = {}) {
    // One environment both plans the statement and runs it. Each stage has its own prefix, so a
    // mismatch tells whether planning, preparing or running failed.
    engineenv::Builder b;
    b.DB = db_;
    std::shared_ptr<engineenv::Env> env = b.Build();
    auto built = PlanStatement(*env, "m", source).Build();
    if (!built.ok()) return "plan error: " + built.error().Message();
    auto q = graphsql::Prepare({}, *db_, built->SQL, built->Params);
    if (!q.ok()) return "prepare error: " + q.error().Message();
    graph::RunResult r = (*q)->Run(graphenv::With(valuetest::WithVariables(std::move(vars)), env));
    return r.ok() ? *base::ToJSON(r.value()) : "error: " + r.error().Message();
  }

  std::unique_ptr<testutil::ScratchDB> scratch_;
  std::shared_ptr<engineenv::DB> db_;
};

TEST_F(ReadPlannerMutationPgTest, InsertWithDefaultsAndOptionalVariables) {
  node::Insert ins;
  ins.Into = s.movie;
  auto raw = [](std::string_view sql, value::DataTypePtr type) {
    return std::make_shared<value::SQLLiteral>(nullptr, plansql::SchemaSQL(sql), std::move(type));
  };
  ins.Values = std::make_shared<data::Data>(
      std::make_shared<data::ColumnSet>(data::ColumnSet{
          {s.movie_id, s.title, s.year, s.released},
          std::make_shared<valueliteral::Object>(std::map<std::string, value::ValuePtr>{
              {"id", raw("gen_random_uuid()", scalar::UUID())},
              {"title", Var("title", scalar::String())},
              {"year", Int(2009)},
              {"released", raw("now()", scalar::Timestamp())}})}),
      data::TableUpdate{});
  Pick(ins, gql::ModeSingle, {F("title", s.title), F("year", s.year)});
  // An absent title becomes NULL in an insert, as there is no earlier value to keep.
  EXPECT_EQ(Run(ins), R"({"year":2009,"title":null})");
  EXPECT_EQ(Run(ins, {{"title", base::Value("Up")}}), R"({"year":2009,"title":"Up"})");
  // Both runs left a row, each with its own id.
  EXPECT_EQ(Rows("SELECT count(DISTINCT id) AS n, bool_and(released <= now()) AS r FROM movie"), R"([{"n": 2, "r": true}])");
}

TEST_F(ReadPlannerMutationPgTest, UpdateTransformsInListOrder) {
  // Only the first row passes year > 2000; the second is there to show that it stays as it was.
  Exec("INSERT INTO movie VALUES ('00000000-0000-0000-0000-000000000001', 'Up', 2009, 1.0, 7, '{a,b}', "
       "'2020-01-01T00:00:00Z'), ('00000000-0000-0000-0000-000000000002', 'Other', 1990, NULL, 1, NULL, NULL)");
  auto duration = std::make_shared<graphtime::DurationValue>();
  // One day and two hours move 2020-01-01T00:00 to 2020-01-02T02:00, the instant checked below.
  duration->Hour = Int(2);
  duration->Day = Int(1);
  auto update = std::make_shared<node::Update>();
  update->Table = s.movie;
  update->Where = On(s.year, Cmp(filter::CmpGt, Int(2000)));
  // Transforms apply in list order. year goes 2009 + 1 - 3 = 2007. tags go from a,b to a,b,c and
  // then z,a,b,c; Add brings in only the missing d, and just once; Remove drops b, leaving
  // z,a,c,d.
  update->Set = {
      Upd(s.rating, nullptr, {std::make_shared<data::Inc>(Float(0.5))}),
      Upd(s.year, nullptr, {std::make_shared<data::Inc>(Int(1)), std::make_shared<data::Dec>(Int(3))}),
      Upd(s.released, nullptr, {std::make_shared<data::Inc>(duration)}),
      Upd(s.tags, nullptr,
          {std::make_shared<data::Append>(StrList({"c"})), std::make_shared<data::Prepend>(StrList({"z"})),
           std::make_shared<data::Add>(StrList({"a", "d", "d"})), std::make_shared<data::Remove>(StrList({"b"}))}),
      Upd(s.title, Var("title", scalar::String())),
      Upd(s.views, Var("views", scalar::Int64())),
  };
  Pick(*update, gql::ModeList, {F("title", s.title), F("year", s.year), F("rating", s.rating), F("tags", s.tags)});
  // title absent keeps its value; views given as null becomes NULL.
  EXPECT_EQ(Run(*update, {{"views", base::Value()}}), R"([{"tags":["z","a","c","d"],"year":2007,"title":"Up","rating":1.5}])");
  // released is NULL in the second row, and comparing NULL gives NULL, hence moved is null there.
  // The run after this one starts from the stored results: year 2007 becomes 2005, and tags gain
  // another z in front and another c at the end, since Append and Prepend, unlike Add, do not look
  // for duplicates.
  EXPECT_EQ(Rows("SELECT title, views, released = '2020-01-02T02:00:00Z' AS moved FROM movie ORDER BY id"),
            R"([{"moved": true, "title": "Up", "views": null}, {"moved": null, "title": "Other", "views": 1}])");

  // Given, the variable is written.
  EXPECT_EQ(Run(*update, {{"title", base::Value("it's \\ 100% '; DROP TABLE movie; --")}, {"views", base::Value(3)}}),
            R"([{"tags":["z","z","a","c","d","c"],"year":2005,"title":"it's \\ 100% '; DROP TABLE movie; --","rating":2}])");

  // No affected row in each mode.
  update->Where = On(s.year, Cmp(filter::CmpGt, Int(3000)));
  // No year passes 3000, so these three runs write nothing, and only the mode decides between [],
  // 0 and null. The node is planned again each time, so changing its mode is enough.
  EXPECT_EQ(Run(*update), "[]");
  update->SelectionSet->Mode = gql::ModeCount;
  EXPECT_EQ(Run(*update), "0");
  update->SelectionSet->Mode = gql::ModeSingle;
  EXPECT_EQ(Run(*update), "null");
}

}  // namespace
}  // namespace tessaro::planmutation
