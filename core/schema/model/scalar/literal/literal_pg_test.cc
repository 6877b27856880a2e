// Literal SQL against a real server: every literal kind's SQL text, selected
// through its scalar's output conversion and read back as the response does
// (one JSON value), resolves to the literal's own value.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "core/operation/node/value/sql.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "lib/base/value_json.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::literal {
namespace {

// Gives each test its own scratch database. The scalars are registered once for the suite, because
// the test takes each literal's type from its scalar and converts the output through it.
class LiteralPgTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Init(); }
  void SetUp() override {
    scratch_ = testutil::ScratchDB::Create();
    // A skip inside SetUp keeps the test body from running, so scratch_ is never dereferenced
    // while null.
    if (!scratch_) GTEST_SKIP() << "no PostgreSQL server";
  }
  std::unique_ptr<testutil::ScratchDB> scratch_;
};

TEST_F(LiteralPgTest, SelectedLiteralsReadBackAsTheirValue) {
  // The values sit at edges: 2147483647 is the largest 32-bit integer, 9007199254740993 is 2^53 +
  // 1, which a double would round to 9007199254740992, and 1e21 and -1.5e-9 are numbers often
  // printed with an exponent. Vector is left out, as it binds a parameter and this query is sent
  // as plain text.
  const std::vector<value::ValuePtr> literals = {
      std::make_shared<String>("it's \"quoted\" \\ text"),
      std::make_shared<Int>(-3),
      std::make_shared<Int>(2147483647),
      std::make_shared<Int64>(9007199254740993),
      std::make_shared<Int64>(std::numeric_limits<int64_t>::min()),
      std::make_shared<Float>(0.1),
      std::make_shared<Float>(1e21),
      std::make_shared<Float>(-1.5e-9),
      std::make_shared<Boolean>(true),
      std::make_shared<Date>(base::Date{2024, 2, 29}),
      std::make_shared<Timestamp>(base::Timestamp{absl::FromUnixMicros(1709200800123456), 2 * 3600}),
      std::make_shared<UUID>(*base::UUID::Parse("0190a5a8-7d47-7c6a-8000-000000000001")),
  };
  const engineenv::Env& env = *engineenv::DefaultEnv();
  for (const value::ValuePtr& lit : literals) {
    auto type = std::dynamic_pointer_cast<const scalar::Scalar>(lit->DataType());
    ASSERT_NE(type, nullptr);
    // As a column of the scalar's type would be selected.
    plansql::PlannedSQL column = plansql::Format("($0)::$1", value::ToSQL(env, lit), type->ToSQLDataType());
    // The output conversion may change the JSON type: an Int64 is cast to text, so its digits pass
    // through JSON as a string and ResolveVar must turn them back into an integer.
    plansql::PlannedSQL out = type->OutputSQL(column, type->ToSQLDataType().String());
    base::Result<std::string> sql = plansql::Format("SELECT to_jsonb($0)::text", out).BuildStatic();
    ASSERT_TRUE(sql.ok()) << sql.error().Message();
    base::Result<pg::Rows> rows = scratch_->pool()->Exec(*sql);
    ASSERT_TRUE(rows.ok()) << *sql << ": " << rows.error().Message();
    base::Result<base::Value> json = base::ParseJSON(rows->Get(0, 0));
    ASSERT_TRUE(json.ok()) << rows->Get(0, 0);
    base::Result<base::Value> got = type->ResolveVar({}, *json);
    ASSERT_TRUE(got.ok()) << *sql << ": " << got.error().Message();
    // An empty context is outside the "Format" phase, so the expected value is the plain one, for
    // example an int64 and not its decimal text.
    graph::RunResult want = lit->Run({});
    // The literal says 12:00:00.123456+02:00 and the server's answer 10:00:00.123456Z. The offsets
    // differ, so a deep comparison would not fit and only the time is compared.
    if (want->is_timestamp()) {
      // The database answers in UTC: the same instant.
      EXPECT_EQ(got->timestamp_value().time, want->timestamp_value().time) << *sql;
    } else {
      EXPECT_TRUE(base::DeepEqual(*got, *want)) << *sql << " gave " << rows->Get(0, 0);
    }
  }
}

// Formatting the fragment into a larger statement must keep its error, which Build then returns in
// place of SQL.
TEST_F(LiteralPgTest, NonFiniteFloatNeverReachesTheServer) {
  plansql::PlannedSQL sql = plansql::Format(
      "SELECT $0",
      value::ToSQL(*engineenv::DefaultEnv(), std::make_shared<Float>(std::numeric_limits<double>::infinity())));
  EXPECT_THAT(sql.Build().error().Message(),
              testing::HasSubstr("+Inf cannot be converted to a PlannedSQL, invalid result: +Inf"));
}

}  // namespace
}  // namespace tessaro::literal
