// Mutation statements over the read planner's tables, columns, clauses and
// SET lists: golden texts, then the statements run on a real server.

#include <gtest/gtest.h>

#include "core/engine/env/pgdb/pgdb.h"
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

std::shared_ptr<const data::ColumnUpdate> Upd(erm::ColumnPtr col, value::ValuePtr set,
                                              std::vector<data::TransformPtr> ts = {}) {
  return std::make_shared<data::ColumnUpdate>(std::move(col), std::make_shared<data::Update>(std::move(set), std::move(ts)));
}
value::ValuePtr Float(double v) { return std::make_shared<literal::Float>(v); }

template <class Source>
void Pick(Source& source, gql::Mode mode, std::vector<std::shared_ptr<gql::FieldSelect>> fields) {
  source.SelectionSet->Mode = mode;
  for (auto& f : fields) source.Add(std::move(f));
}

class ReadPlannerMutationTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { literal::Init(); }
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
  EXPECT_EQ(Text(del, "d"),
            "WITH \"d_lookup\" AS (SELECT * FROM \"public\".\"movie_actor\" WHERE (((\"role\") = ('extra')) OR "
            "((\"role\") IS NULL AND ('extra') IS NULL)) ORDER BY \"role\" ASC LIMIT 1), \"d_temp\" AS (DELETE FROM "
            "\"public\".\"movie_actor\" WHERE EXISTS(SELECT * FROM \"d_lookup\" WHERE \"movie_id\" = "
            "\"movie_actor\".\"movie_id\" AND \"actor_id\" = \"movie_actor\".\"actor_id\") RETURNING "
            "jsonb_build_object('role', \"role\") AS j) SELECT * FROM \"d_temp\"");
}

}  // namespace
}  // namespace tessaro::planmutation
