#include "tests/testutil/pg_scratch.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

namespace testutil {

std::string AdminConninfo() {
  const char* dsn = std::getenv("TESSARO_TEST_PG_DSN");
  return dsn ? dsn : "";
}

std::unique_ptr<ScratchDB> ScratchDB::Create() {
  std::string admin = AdminConninfo();
  if (admin.empty()) {
    [] { GTEST_SKIP() << "no PostgreSQL server configured (run under scripts/with-postgres)"; }();
    return nullptr;
  }
  auto kv = pg::URLToKeyValue(admin);
  if (!kv.ok()) {
    ADD_FAILURE() << "bad TESSARO_TEST_PG_DSN: " << kv.error().Message();
    return nullptr;
  }
  static std::atomic<int> counter{0};
  std::random_device rd;
  std::unique_ptr<ScratchDB> db(new ScratchDB());
  db->admin_ = *kv;
  db->name_ = "tessaro_test_" + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" +
              std::to_string(rd() % 100000);
  auto conn = pg::Conn::Open(db->admin_);
  if (!conn.ok()) {
    ADD_FAILURE() << "cannot reach the test server: " << conn.error().Message();
    return nullptr;
  }
  auto created = (*conn)->Exec("CREATE DATABASE " + pg::QuoteIdentifier(db->name_));
  if (!created.ok()) {
    ADD_FAILURE() << "cannot create scratch database: " << created.error().Message();
    return nullptr;
  }
  db->conninfo_ = db->admin_ + " dbname=" + db->name_;
  return db;
}

std::shared_ptr<pg::Pool> ScratchDB::pool() {
  if (!pool_) pool_ = *pg::Pool::Open(conninfo_);
  return pool_;
}

ScratchDB::~ScratchDB() {
  if (pool_) (void)pool_->Close();
  pool_.reset();
  auto conn = pg::Conn::Open(admin_);
  if (conn.ok()) (void)(*conn)->Exec("DROP DATABASE IF EXISTS " + pg::QuoteIdentifier(name_) + " WITH (FORCE)");
}

}  // namespace testutil
