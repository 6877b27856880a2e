#pragma once

// Shared fixture of the tests that migrate a scratch database: a driver over
// the client layer's pool, and the inspect → diff → plan → execute loop.

#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "sql/postgres/driver.h"
#include "sql/postgres/pool.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::postgres::pgtest {

class MigrationFixture : public ::testing::Test {
 protected:
  void SetUp() override;

  // The live realm of the given schemas.
  sqlschema::Owned<sqlschema::Realm> Inspect(const std::vector<std::string>& schemas);
  // The changes that turn the live schemas into `desired`.
  sqlschema::Changes Diff(sqlschema::Realm* desired, const std::vector<std::string>& schemas);
  // Plans the changes and runs every statement, one by one; a failure names
  // the statement.
  std::shared_ptr<sqlmigrate::Plan> Apply(const sqlschema::Changes& changes, const std::string& name = "test_plan");
  // Inspect, diff, plan and apply: one migration run.
  std::shared_ptr<sqlmigrate::Plan> Migrate(sqlschema::Realm* desired, const std::vector<std::string>& schemas);
  // The live schemas now equal `desired`: no change, and an empty plan.
  void ExpectConverged(sqlschema::Realm* desired, const std::vector<std::string>& schemas);
  // Runs statements one by one.
  void Exec(const std::vector<std::string>& stmts);

  // Kept alive while the test runs: descriptions whose changes are planned.
  std::vector<sqlschema::Owned<sqlschema::Realm>> keep_;
  std::unique_ptr<testutil::ScratchDB> db_;
  std::unique_ptr<PoolDB> handle_;
  std::unique_ptr<sqlmigrate::Driver> driver_;
  sqlschema::Context ctx_;
};

// The kinds of the changes, nested ones in brackets, for failure messages.
std::string Describe(const sqlschema::Changes& changes);

}  // namespace tessaro::postgres::pgtest
