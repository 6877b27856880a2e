// A vector column written by an insert and read back, on a server with the
// vector extension (scripts/with-pgvector).

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/sql/sql.h"
#include "core/plan/mutation/mutation.h"
#include "core/plan/planner/plannertest.h"
#include "lib/base/format.h"
#include "lib/base/value_json.h"
#include "lib/pg/pg.h"

namespace tessaro::planmutation {
namespace {

using namespace plannertest;  // NOLINT

// Plans an insert with PlanStatement, runs it through graphsql against a real table and compares
// the JSON that the statement reads back. It needs a server that accepts CREATE EXTENSION, so it
// skips when the variable is unset or empty.
TEST(ReadPlannerMutationPgvectorTest, VectorColumnWrittenAndReadBack) {
  literal::Init();
  const char* dsn = std::getenv("TESSARO_TEST_PGVECTOR_DSN");
  if (dsn == nullptr || *dsn == '\0') GTEST_SKIP() << "no vector server: run under scripts/with-pgvector";
  base::Result<std::shared_ptr<pg::Pool>> pool = pg::Pool::Open(dsn);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  (*pool)->SetMaxOpenConns(1);
  ASSERT_TRUE((*pool)->Exec("CREATE EXTENSION IF NOT EXISTS vector").ok());
  // The suffix, 0 to 999999, keeps this table apart from one left behind by a run that stopped at
  // an ASSERT before the DROP below.
  const std::string name = base::Sprintf("mutation_vec_%d", std::random_device()() % 1000000);
  ASSERT_TRUE((*pool)->Exec(base::Sprintf("CREATE TABLE \"%s\" (id int PRIMARY KEY, emb vector(3))", name)).ok());

  erm::ColumnPtr id = Col("id", "integer", scalar::Int());
  // The size 3 has to agree with vector(3) in the CREATE TABLE above and with the three numbers
  // inserted below.
  erm::ColumnPtr emb = erm::Column::Make("emb", "emb", "vector(3)", std::make_shared<const scalar::WithSize>(scalar::Vector(), 3));
  node::Insert ins;
  ins.Into = std::make_shared<erm::Table>(erm::Table{name, "", {id}});
  ins.Values = std::make_shared<data::Data>(
      std::make_shared<data::ColumnSet>(data::ColumnSet{
          {id, emb}, std::make_shared<valueliteral::Object>(std::map<std::string, value::ValuePtr>{
                         {"id", Int(1)}, {"emb", std::make_shared<const literal::Vector>(std::vector<double>{1.5, 2, -3})}})}),
      data::TableUpdate{});
  ins.SelectionSet->Mode = gql::ModeSingle;
  ins.Add(F("emb", emb));

  std::shared_ptr<engineenv::DB> db = pgdb::New(*pool);
  engineenv::Builder b;
  b.DB = db;
  std::shared_ptr<engineenv::Env> env = b.Build();
  auto built = PlanStatement(*env, "m", ins).Build();
  ASSERT_TRUE(built.ok()) << built.error().Message();
  auto q = graphsql::Prepare({}, *db, built->SQL, built->Params);
  ASSERT_TRUE(q.ok()) << q.error().Message();
  graph::RunResult r = (*q)->Run(graphenv::With({}, env));
  // Clean-up comes before the check of r because a failing ASSERT_TRUE returns from the test at
  // once and would leave the table on the server.
  EXPECT_TRUE((*pool)->Exec(base::Sprintf("DROP TABLE \"%s\"", name)).ok());
  // The vector server runs every connection in one session: statements
  // prepared here would clash with the next test's.
  EXPECT_TRUE((*pool)->Exec("DEALLOCATE ALL").ok());
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // The selection asks for emb alone, so id is inserted but absent here. The double 2 is printed
  // without a fraction.
  EXPECT_EQ(*base::ToJSON(r.value()), R"({"emb":[1.5,2,-3]})");
}

}  // namespace
}  // namespace tessaro::planmutation
