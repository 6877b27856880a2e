// Vectors against a server with the vector extension (scripts/with-pgvector):
// what the formatter binds is what the column holds, and a vector column
// selected through its output conversion reads back as the same numbers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>

#include "core/operation/node/value/sql.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"
#include "lib/base/value_json.h"
#include "lib/pg/pg.h"

namespace tessaro::literal {
namespace {

class VectorPgvectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
  void SetUp() override {
    const char* dsn = std::getenv("TESSARO_TEST_PGVECTOR_DSN");
    if (dsn == nullptr || *dsn == '\0') {
      GTEST_SKIP() << "no vector server: TESSARO_TEST_PGVECTOR_DSN is not set (run under scripts/with-pgvector)";
    }
    base::Result<std::shared_ptr<pg::Pool>> pool = pg::Pool::Open(dsn);
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    pool_ = *pool;
    pool_->SetMaxOpenConns(1);
    base::Result<pg::Rows> ext = pool_->Exec("CREATE EXTENSION IF NOT EXISTS vector");
    ASSERT_TRUE(ext.ok()) << ext.error().Message();
  }

  // Binds `v` as a value of `type` (formatter and cast), selects it through
  // the type's output conversion and returns the JSON the server answers.
  base::Result<base::Value> RoundTrip(const value::ValuePtr& v, const value::SQLDataTypePtr& type) {
    plansql::PlannedSQL bound = value::ToSQLParam(v, type);
    plansql::PlannedSQL out = type->OutputSQL(bound, type->ToSQLDataType().String());
    BASE_ASSIGN_OR_RETURN(plansql::Template t, plansql::Format("SELECT to_jsonb($0)::text", out).Build());
    pg::Params params;
    for (const graph::NodePtr& p : t.Params) {
      graph::RunResult r = p->Run({});
      if (!r.ok()) return r.error();
      BASE_ASSIGN_OR_RETURN(pg::Param param, pg::ValueParam(*r));
      params.push_back(std::move(param));
    }
    BASE_ASSIGN_OR_RETURN(pg::Rows rows, pool_->Exec(t.SQL, params));
    if (!rows.IsNull(0, 0)) return base::ParseJSON(rows.Get(0, 0));
    return base::Value();
  }

  std::shared_ptr<pg::Pool> pool_;
};

TEST_F(VectorPgvectorTest, BoundVectorsReadBackAsFloat32) {
  auto sized = std::make_shared<const scalar::WithSize>(scalar::Vector(), 3);
  const std::vector<std::vector<double>> cases = {
      {1.1, 2, 3.3},
      {1e-7, -0.1, 16777217},  // the last is no float32: it reads back rounded
      {3.4e38, -1.5e-45, 123456.789},
      {0, -0.0, 1},
  };
  for (const std::vector<double>& c : cases) {
    SCOPED_TRACE(VectorText(c));
    base::Result<base::Value> got = RoundTrip(std::make_shared<const Vector>(c), sized);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_TRUE(got->is_list()) << base::Sprintf("%v", *got);
    ASSERT_EQ(got->list()->size(), c.size());
    for (size_t i = 0; i < c.size(); ++i) {
      const base::Value& e = (*got->list())[i];
      double d = e.is_float() ? e.float_value() : e.is_int64() ? static_cast<double>(e.int64_value()) : e.int_value();
      EXPECT_EQ(static_cast<float>(d), static_cast<float>(c[i])) << i;
    }
  }
  // The text the server reads: no exponent, fewest digits.
  EXPECT_EQ(VectorText({1e-7, 1.1, 2}), "[0.0000001,1.1,2]");
  base::Result<pg::Rows> text = pool_->Exec("SELECT $1::vector(3)::text", {pg::Text(VectorText({1e-7, 1.1, 2}))});
  ASSERT_TRUE(text.ok()) << text.error().Message();
  EXPECT_THAT(text->Get(0, 0), testing::StartsWith("[1e-07,1.1,2]"));

  // The empty vector runs to nothing and binds as NULL.
  base::Result<base::Value> empty = RoundTrip(std::make_shared<const Vector>(std::vector<double>{}), sized);
  ASSERT_TRUE(empty.ok()) << empty.error().Message();
  EXPECT_TRUE(empty->is_null());
  // The column's size is the server's check too.
  EXPECT_FALSE(RoundTrip(std::make_shared<const Vector>(std::vector<double>{1, 2}), sized).ok());
}

}  // namespace
}  // namespace tessaro::literal
