#pragma once

// A uniquely named scratch database for one test, dropped afterwards.
//
// The server comes from TESSARO_TEST_PG_DSN (set by scripts/with-postgres).
// Without it the test is skipped; with it, an unreachable server fails.

#include <memory>
#include <string>

#include "lib/pg/pg.h"

namespace testutil {

class ScratchDB {
 public:
  // Creates the database; on failure records a test failure (or a skip when no
  // server is configured) and returns null. Use:
  //   auto db = testutil::ScratchDB::Create();
  //   if (!db) return;
  static std::unique_ptr<ScratchDB> Create();
  ~ScratchDB();

  const std::string& name() const { return name_; }
  // A key=value connection string for the scratch database.
  const std::string& conninfo() const { return conninfo_; }
  // A pool on the scratch database (opened on first use).
  std::shared_ptr<pg::Pool> pool();

 private:
  ScratchDB() = default;
  std::string admin_;
  std::string name_;
  std::string conninfo_;
  std::shared_ptr<pg::Pool> pool_;
};

// A uniquely named login role for one test (no superuser), with a
// connection limit, dropped afterwards (its sessions ended first). Create it
// before the scratch databases it may own, so that they are dropped first.
class ScratchRole {
 public:
  // The role with CONNECTION LIMIT `limit` (-1: none); on failure records a
  // test failure (or a skip when no server is configured) and returns null.
  static std::unique_ptr<ScratchRole> Create(int limit);
  ~ScratchRole();

  const std::string& name() const { return name_; }
  // `conninfo` (key=value form) connecting as this role.
  std::string As(const std::string& conninfo) const { return conninfo + " user=" + name_; }
  // Makes the role the owner of `db`, whose public schema it may then use.
  bool Owns(const ScratchDB& db);

 private:
  ScratchRole() = default;
  std::string admin_;
  std::string name_;
};

// The administrative connection string, or "" when no server is configured.
std::string AdminConninfo();

}  // namespace testutil
