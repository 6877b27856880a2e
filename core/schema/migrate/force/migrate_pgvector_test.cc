// Forced migration on the vector server (scripts/with-pgvector): vector
// columns with an index of each method migrate and then plan nothing more, and
// a changed vector size migrates the column. The server holds one database,
// so each test works in a schema of its own.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "absl/strings/str_replace.h"
#include "absl/time/clock.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/schema/migrate/force/force.h"
#include "core/schema/migrate/migratetest.h"

namespace tessaro::force {
namespace {

// Migrates the shared fixture together with a vector file on a server that has the vector
// extension, then reads indexes and column types back from the catalogs. SetUp opens the pool and
// picks a schema name from the clock, Load and Query work with both, and TearDown drops that
// schema. A missing server address skips the test, while an address that does not answer fails it.
class ForceMigratePgvectorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* dsn = std::getenv("TESSARO_TEST_PGVECTOR_DSN");
    if (dsn == nullptr || *dsn == '\0') {
      GTEST_SKIP() << "no vector server: TESSARO_TEST_PGVECTOR_DSN is not set (run under scripts/with-pgvector)";
    }
    base::Result<std::shared_ptr<pg::Pool>> pool = pg::Pool::Open(dsn);
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    pool_ = *pool;
    pool_->SetMaxOpenConns(1);
    // Asks the server itself, so an unreachable one is reported here and not as a failed migration
    // later.
    base::Error ping = pool_->Ping();
    ASSERT_FALSE(ping) << "the vector server is configured but unreachable: " << ping.Message();
    // A name like mig_1700000000000000 has only lower-case letters, digits and an underscore, so
    // PostgreSQL prints it unquoted, as the expected index texts need.
    schema_ = base::Sprintf("mig_%d", absl::ToUnixMicros(absl::Now()));
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, where pool_ is still null. The result is ignored,
    // so a failed cleanup does not fail the test.
    if (pool_ != nullptr) (void)pool_->Exec("DROP SCHEMA IF EXISTS \"" + schema_ + "\" CASCADE");
  }

  model::modeltest::Normalized Load(const std::string& vector_file) {
    return migrate::migratetest::Load(
        {{"fixture.gql", migrate::migratetest::TestData("fixture.gql")}, {"vector.gql", vector_file}},
        migrate::migratetest::Env(pgdb::New(pool_), schema_));
  }
  // The schema name is bound as $1, so each statement passed in has to use that parameter.
  // Anything but exactly one row gives an empty string.
  std::string Query(const std::string& sql) {
    base::Result<pg::Rows> rows = pool_->Exec(sql, {pg::Text(schema_)});
    EXPECT_TRUE(rows.ok()) << sql << ": " << rows.error().Message();
    return rows.ok() && rows->size() == 1 ? std::string(rows->Get(0, 0)) : "";
  }

  std::shared_ptr<pg::Pool> pool_;
  std::string schema_;
};

TEST_F(ForceMigratePgvectorTest, VectorIndexesMigrateOnceAndSizesChange) {
  std::string vectors = migrate::migratetest::TestData("vector.gql");
  auto n = Load(vectors);
  ASSERT_NE(n.model, nullptr);
  base::Error err = Migrate(migrate::Context::Background(), *n.model);
  // In the index texts below, PostgreSQL leaves out an operator class that is the method's
  // default. That is why the ivfflat index shows none, while hnsw spells out vector_l2_ops.
  ASSERT_FALSE(err) << err.Message();
  // Migrate verified that a second plan is empty; the indexes are there with
  // their operator classes.
  EXPECT_EQ(Query("SELECT string_agg(indexdef, E'\\n' ORDER BY indexname) FROM pg_indexes WHERE schemaname = $1 "
                  "AND tablename = 'doc' AND indexname <> 'doc_pkey'"),
            base::Sprintf("CREATE INDEX doc_cosine_idx ON %s.doc USING hnsw (cosine vector_cosine_ops)\n"
                          "CREATE INDEX doc_flat_idx ON %s.doc USING ivfflat (flat)\n"
                          "CREATE INDEX doc_ip_idx ON %s.doc USING hnsw (ip vector_ip_ops)\n"
                          "CREATE INDEX doc_l2_idx ON %s.doc USING hnsw (l2 vector_l2_ops)",
                          schema_, schema_, schema_, schema_));

  // Only the sizes differ from the first load. If the pattern matched nothing, the text would stay
  // the same and the type check at the end would fail.
  auto resized = Load(absl::StrReplaceAll(vectors, {{"size: 3", "size: 4"}}));
  ASSERT_NE(resized.model, nullptr);
  err = Migrate(migrate::Context::Background(), *resized.model);
  ASSERT_FALSE(err) << err.Message();
  // With a NULL modifier format_type gives the bare name "vector", which selects the columns
  // whatever their size; with the column's own modifier it gives vector(4).
  EXPECT_EQ(Query("SELECT string_agg(format_type(a.atttypid, a.atttypmod), ',' ORDER BY a.attname) FROM pg_attribute "
                  "a JOIN pg_class c ON c.oid = a.attrelid JOIN pg_namespace ns ON ns.oid = c.relnamespace WHERE "
                  "ns.nspname = $1 AND c.relname = 'doc' AND format_type(a.atttypid, NULL) = 'vector'"),
            "vector(4),vector(4),vector(4),vector(4)");
}

}  // namespace
}  // namespace tessaro::force
