#pragma once

// Helpers of the migration tests: a model from schema files on the prelude,
// an environment with a database, and a driver that answers only the version
// query (for planning without a server).

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/schema/migrate/migrate.h"
#include "core/schema/model/modeltest.h"
#include "sql/postgres/driver.h"

namespace tessaro::migrate::migratetest {

inline std::string TestData(const std::string& name) {
  return tree::treetest::ReadFile(std::string(TESSARO_MIGRATE_TESTDATA) + "/" + name);
}

// An environment over `db` (may be null) with the schema name and mode.
inline std::shared_ptr<const engineenv::Env> Env(std::shared_ptr<engineenv::DB> db, const std::string& schema,
                                                  engineenv::SchemaValidationMode mode = {}, bool ml = false) {
  celenv::Init();
  engineenv::Builder b;
  b.DB = std::move(db);
  b.SchemaName = schema;
  b.SchemaValidationMode = mode;
  b.EnableHalvornMLIntegration = ml;
  return b.Build();
}

// The files normalised for `env`; a failure or any report fails the test.
inline model::modeltest::Normalized Load(const source::Sources& files, std::shared_ptr<const engineenv::Env> env) {
  tree::treetest::Reports reports;
  model::modeltest::Normalized n = model::modeltest::Normalize(reports, files, std::move(env));
  EXPECT_NE(n.model, nullptr);
  for (const std::string& t : reports.Texts()) ADD_FAILURE() << t;
  return n;
}

// A querier that answers the server-version query with `version` and every
// other query with `rows` (or `err`); statements are recorded.
class Recorded final : public sqlschema::ExecQuerier {
 public:
  std::string version = "150000";
  std::vector<sqlschema::MemRows::Row> rows;
  base::Error err;
  std::vector<std::string> queries;

  base::Result<sqlschema::ExecResult> ExecContext(const sqlschema::Context&, std::string_view query,
                                                  const sqlschema::Args&) override {
    queries.emplace_back(query);
    return sqlschema::ExecResult{};
  }
  base::Result<std::unique_ptr<sqlschema::Rows>> QueryContext(const sqlschema::Context&, std::string_view query,
                                                              const sqlschema::Args&) override {
    if (query.find("pg_settings") != std::string_view::npos) {
      return std::unique_ptr<sqlschema::Rows>(
          std::make_unique<sqlschema::MemRows>(1, std::vector<sqlschema::MemRows::Row>{{version}}));
    }
    queries.emplace_back(query);
    if (err) return err;
    return std::unique_ptr<sqlschema::Rows>(std::make_unique<sqlschema::MemRows>(1, rows));
  }
};

// A driver over `q`, which must outlive it.
inline std::shared_ptr<sqlmigrate::Driver> Driver(sqlschema::ExecQuerier* q) {
  base::Result<std::unique_ptr<sqlmigrate::Driver>> d = postgres::Open(q);
  EXPECT_TRUE(d.ok()) << d.error().Message();
  return d.ok() ? std::shared_ptr<sqlmigrate::Driver>(std::move(d).value()) : nullptr;
}

}  // namespace tessaro::migrate::migratetest
