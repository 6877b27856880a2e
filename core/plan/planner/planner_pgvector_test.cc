// Similarity searches planned and run on the vector server: each method, the
// strict `within` bound, the distance metadata and ordering by distance, also
// in nested rows.

#include <gtest/gtest.h>

#include <cstdlib>
#include <nlohmann/json.hpp>

#include "absl/random/random.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/sql/sql.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "core/plan/planner/planner.h"
#include "core/plan/planner/plannertest.h"
#include "lib/base/value_json.h"
#include "lib/pg/pg.h"

namespace tessaro::plan {
namespace {

using namespace plannertest;  // NOLINT

// The tests rank and filter a few short vectors by their distance to [1,0,0] and check the rows
// that come back. SetUp connects to the server named by an environment variable and creates two
// tables whose names end in a random number; TearDown drops them. The table descriptions are built
// in SetUp because they need those names, while the columns are plain members. Run plans a tree,
// prepares it and executes it on the same database handle.
class ReadPlannerPgvectorTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { literal::Init(); }
  void SetUp() override {
    const char* dsn = std::getenv("TESSARO_TEST_PGVECTOR_DSN");
    // An empty value counts as unset. Skipping here leaves db_ null, which TearDown has to expect.
    if (dsn == nullptr || *dsn == '\0') {
      GTEST_SKIP() << "no vector server: TESSARO_TEST_PGVECTOR_DSN is not set (run under scripts/with-pgvector)";
    }
    auto pool = pg::Pool::Open(dsn);
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    (*pool)->SetMaxOpenConns(1);
    db_ = pgdb::New(*pool);
    absl::BitGen gen;
    // A number from 0 to 2^30 - 1 makes it unlikely that two runs sharing a server use the same
    // tables.
    suffix_ = base::Sprintf("%d", absl::Uniform<int>(gen, 0, 1 << 30));
    // The last member lists id for this table, which has a primary key, and is empty for the chunk
    // table, which has none.
    doc_ = std::make_shared<erm::Table>(erm::Table{"planner_doc_" + suffix_, "", {doc_id_}});
    chunk_ = std::make_shared<erm::Table>(erm::Table{"planner_chunk_" + suffix_, "", {}});
    // Order matters: the extension provides the vector type the tables use, and the tables must
    // exist before the inserts. The first entry is an explicit std::string so that the whole list
    // has one element type.
    for (const std::string& stmt : {
             std::string("CREATE EXTENSION IF NOT EXISTS vector"),
             "CREATE TABLE " + doc_->Name + " (id integer PRIMARY KEY, name text, emb vector(3))",
             "CREATE TABLE " + chunk_->Name + " (doc_id integer, name text, emb vector(3))",
             "INSERT INTO " + doc_->Name + " VALUES (1, 'd1', '[1,0,0]'), (2, 'd2', '[0,1,0]'), (3, 'd3', '[1,1,0]')",
             "INSERT INTO " + chunk_->Name + " VALUES (1, 'c1', '[0,0,1]'), (1, 'c2', '[1,0,0]'), (2, 'c3', '[0,1,0]')",
         }) {
      auto r = db_->ExecContext({}, stmt, {});
      ASSERT_TRUE(r.ok()) << stmt << ": " << r.error().Message();
    }
  }
  void TearDown() override {
    // GoogleTest calls TearDown even after SetUp skipped or failed, and then there may be no
    // database. The drop tolerates missing tables because SetUp can also stop before creating
    // them.
    if (db_ == nullptr) return;
    (void)db_->ExecContext({}, "DROP TABLE IF EXISTS " + doc_->Name + ", " + chunk_->Name, {});
  }

  // Returns the JSON text, or a text starting with "error: " that is not JSON, so a caller's parse
  // throws and the test fails.
  std::string Run(const node::Select& select, base::Object vars = {}) {
    SQLPlanner state(nullptr, &Statements());
    ReadPlanner p(state);
    auto built = p.PlanSelect(TableID{}, p.TableIDOf(*select.From), select).Build();
    if (!built.ok()) return "error: " + built.error().Message();
    engineenv::Builder b;
    b.DB = db_;
    request::Context ctx = graphenv::With(valuetest::WithVariables(std::move(vars)), b.Build());
    auto q = graphsql::Prepare(ctx, *db_, built->SQL, built->Params);
    if (!q.ok()) return "error: " + q.error().Message();
    graph::RunResult r = (*q)->Run(ctx);
    if (!r.ok()) return "error: " + r.error().Message();
    return *base::ToJSON(*r);
  }

  std::shared_ptr<operator_::VectorSimilarity> Similar(const erm::ColumnPtr& col, std::string method, value::ValuePtr v) {
    return std::make_shared<operator_::VectorSimilarity>(col, std::make_shared<enum_::VectorSimilarityMethod>(method),
                                                         std::move(v));
  }

  erm::ColumnPtr doc_id_ = Col("id", "integer", scalar::Int());
  // This column and emb_ serve both tables, as the two name them alike.
  erm::ColumnPtr name_ = Col("name", "text", scalar::String());
  erm::ColumnPtr emb_ = Col("emb", "vector", scalar::Vector());
  // The field is called docId while the column in the database is doc_id, hence the separate last
  // argument.
  erm::ColumnPtr chunk_doc_ = Col("docId", "integer", scalar::Int(), "doc_id");
  erm::TablePtr doc_, chunk_;
  std::string suffix_;
  std::shared_ptr<engineenv::DB> db_;
};

TEST_F(ReadPlannerPgvectorTest, EachMethodOrdersByDistance) {
  for (const std::string method : {"L2", "COSINE", "INNER_PRODUCT"}) {
    auto sim = Similar(emb_, method, std::make_shared<literal::Vector>(std::vector<double>{1, 0, 0}));
    auto docs = Sel(doc_, gql::ModeList, {F("", name_)});
    // The inner product ranks d1 and d3 equal, both 1 against 0 for d2, so the name decides
    // between them. By L2 the distances are 0, 1 and about 1.41 for d1, d3 and d2; by cosine they
    // are 0, about 0.29 and 1.
    docs->OrderBy = std::vector<order::Order>{By(sim, Dir("ASC")), By(name_, Dir("ASC"))};
    EXPECT_EQ(nlohmann::json::parse(Run(*docs)), nlohmann::json::parse(R"(["d1", "d3", "d2"])")) << method;
  }
}

TEST_F(ReadPlannerPgvectorTest, WithinIsStrictAndDistanceIsMetadata) {
  auto sim = Similar(emb_, "L2", Var("v", std::make_shared<scalar::WithSize>(scalar::Vector(), 3)));
  auto meta = std::make_shared<node::Metadata>();
  meta->Add(F("distance", sim));
  auto docs = Sel(doc_, gql::ModeList, {F("name", name_), F("_metadata", meta), F("emb", emb_)});
  // The bound is a plain less-than on the distance, and d2 is about 1.41 away.
  docs->Where = On(sim, Cmp(filter::CmpLt, std::make_shared<literal::Float>(1.0)));
  docs->OrderBy = std::vector<order::Order>{By(sim, Dir("ASC"))};
  base::Object vars;
  vars.Set("v", base::Value::Vector({1, 0, 0}));
  // d3 lies at exactly 1.0: not within.
  EXPECT_EQ(nlohmann::json::parse(Run(*docs, vars)),
            nlohmann::json::parse(R"([{"name": "d1", "_metadata": {"distance": 0}, "emb": [1, 0, 0]}])"));
}

TEST_F(ReadPlannerPgvectorTest, NestedRowsOrderedByDistance) {
  auto sim = Similar(emb_, "COSINE", std::make_shared<literal::Vector>(std::vector<double>{1, 0, 0}));
  auto chunks = Sel(chunk_, gql::ModeList, {F("", name_)});
  chunks->Where = Join(chunk_doc_, doc_id_);
  // For d1, c2 has distance 0 and c1 distance 1. c1 was inserted first, so the result shows the
  // sort at work.
  chunks->OrderBy = std::vector<order::Order>{By(sim, Dir("ASC"))};
  auto docs = Sel(doc_, gql::ModeList, {F("name", name_), F("chunks", chunks)});
  docs->OrderBy = std::vector<order::Order>{By(name_, Dir("ASC"))};
  EXPECT_EQ(nlohmann::json::parse(Run(*docs)), nlohmann::json::parse(R"([{"name": "d1", "chunks": ["c2", "c1"]},
    {"name": "d2", "chunks": ["c3"]}, {"name": "d3", "chunks": []}])"));
}

}  // namespace
}  // namespace tessaro::plan
