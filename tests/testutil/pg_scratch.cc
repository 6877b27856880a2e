/*
 * Creates throwaway databases and roles on a shared PostgreSQL server and drops them when their
 * objects go. Both Create functions read the administrative connection string, make a unique name
 * and run one CREATE statement over a short-lived connection. Each object keeps the administrative
 * string, because its destructor connects again as the administrator to drop what was made.
 */
#include "tests/testutil/pg_scratch.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <random>

#include <gtest/gtest.h>

namespace testutil {

std::string AdminConninfo() {
  const char* dsn = std::getenv("TESSARO_TEST_PG_DSN");
  // An unset variable and an empty one look the same to callers.
  return dsn ? dsn : "";
}

namespace {

// The administrative connection string in key=value form; empty after
// recording a skip (no server configured) or a failure.
std::string AdminKeyValue() {
  std::string admin = AdminConninfo();
  if (admin.empty()) {
    // The lambda absorbs the bare return inside GTEST_SKIP, so the caller must still stop on the
    // empty string.
    [] { GTEST_SKIP() << "no PostgreSQL server configured (run under scripts/with-postgres)"; }();
    return "";
  }
  auto kv = pg::URLToKeyValue(admin);
  if (!kv.ok()) {
    ADD_FAILURE() << "bad TESSARO_TEST_PG_DSN: " << kv.error().Message();
    return "";
  }
  return *kv;
}

// A name no other test of any process on the server uses.
std::string UniqueName(const std::string& prefix) {
  static std::atomic<int> counter{0};
  std::random_device rd;
  // The process id separates test programs running at once and the counter separates calls within
  // one, as in "tessaro_test_4711_0_52348"; the random part helps when a process id comes round
  // again.
  return prefix + std::to_string(getpid()) + "_" + std::to_string(counter++) + "_" + std::to_string(rd() % 100000);
}

// Runs `sql` as the administrator; false after recording a failure.
bool AsAdmin(const std::string& admin, const std::string& sql, const std::string& what) {
  auto conn = pg::Conn::Open(admin);
  if (!conn.ok()) {
    ADD_FAILURE() << "cannot reach the test server: " << conn.error().Message();
    return false;
  }
  auto done = (*conn)->Exec(sql);
  if (!done.ok()) {
    ADD_FAILURE() << "cannot create " << what << ": " << done.error().Message();
    return false;
  }
  return true;
}

}  // namespace

std::unique_ptr<ScratchDB> ScratchDB::Create() {
  std::unique_ptr<ScratchDB> db(new ScratchDB());
  db->admin_ = AdminKeyValue();
  if (db->admin_.empty()) return nullptr;
  db->name_ = UniqueName("tessaro_test_");
  if (!AsAdmin(db->admin_, "CREATE DATABASE " + pg::QuoteIdentifier(db->name_), "a scratch database")) return nullptr;
  db->conninfo_ = db->admin_ + " dbname=" + db->name_;
  return db;
}

std::shared_ptr<pg::Pool> ScratchDB::pool() {
  if (!pool_) pool_ = *pg::Pool::Open(conninfo_);
  return pool_;
}

ScratchDB::~ScratchDB() {
  // The pool's own connections go first, then FORCE ends sessions still open on the database,
  // which would otherwise make the drop fail.
  if (pool_) (void)pool_->Close();
  pool_.reset();
  auto conn = pg::Conn::Open(admin_);
  if (conn.ok()) (void)(*conn)->Exec("DROP DATABASE IF EXISTS " + pg::QuoteIdentifier(name_) + " WITH (FORCE)");
}

std::unique_ptr<ScratchRole> ScratchRole::Create(int limit) {
  std::unique_ptr<ScratchRole> role(new ScratchRole());
  role->admin_ = AdminKeyValue();
  if (role->admin_.empty()) return nullptr;
  role->name_ = UniqueName("tessaro_role_");
  if (!AsAdmin(role->admin_,
               "CREATE ROLE " + pg::QuoteIdentifier(role->name_) + " LOGIN CONNECTION LIMIT " + std::to_string(limit),
               "a scratch role")) {
    return nullptr;
  }
  return role;
}

bool ScratchRole::Owns(const ScratchDB& db) {
  auto conn = pg::Conn::Open(admin_);
  // Since PostgreSQL 15 ordinary roles can't create objects in the public schema by default; the
  // database owner can.
  return conn.ok() && (*conn)
                          ->Exec("ALTER DATABASE " + pg::QuoteIdentifier(db.name()) + " OWNER TO " +
                                 pg::QuoteIdentifier(name_))
                          .ok();
}

// PostgreSQL refuses to drop a role that still owns a database, so one given to it through Owns
// must be gone by now.
ScratchRole::~ScratchRole() {
  auto conn = pg::Conn::Open(admin_);
  if (!conn.ok()) return;
  (void)(*conn)->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = $1", {pg::Text(name_)});
  (void)(*conn)->Exec("DROP ROLE IF EXISTS " + pg::QuoteIdentifier(name_));
}

}  // namespace testutil
