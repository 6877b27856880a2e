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

// The administrative connection string, or "" when no server is configured.
std::string AdminConninfo();

}  // namespace testutil
