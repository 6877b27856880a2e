#pragma once

// Migration of a service's database to its data model.
//
//   migrate::Migrator m(driver);                  // a shared driver of sql/postgres
//   base::Result<std::shared_ptr<migrate::Plan>> plan = m.Plan(ctx, model);
//   if (plan.ok() && !(*plan)->IsEmpty()) err = (*plan)->Apply(ctx);
//
// The desired schema comes from the data model alone (modelToSchema); the live
// one from inspecting the schema the service's environment names; the differ
// and the DDL planner of the sql layer turn the difference into statements,
// and the statements that install missing extensions are added after the
// schema's creation. force::Migrate (force/force.h) runs the whole road once
// and checks that a second plan is empty.
//
// Not to be confused with sql/migrate (tessaro::sqlmigrate), whose Plan is
// the DDL plan this package's Plan wraps.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/schema/model/model.h"
#include "lib/base/result.h"
#include "sql/migrate/migrate.h"
#include "sql/schema/changes.h"
#include "sql/schema/schema.h"

namespace tessaro::migrate {

using sqlschema::Context;

// The schema description the database should have for `m`: one schema named
// `schema_name` with the model's enum types, tables, columns, defaults, search
// columns, keys, foreign keys and indexes. The model is only read.
base::Result<sqlschema::Owned<sqlschema::Realm>> modelToSchema(const model::Model& m, std::string_view schema_name);

// The database default of a column default value: none for no value or for
// one only the request can compute; the request time (without offsets,
// truncation or date) is CURRENT_TIMESTAMP.
base::Result<std::optional<std::string>> defaultSQL(const engineenv::Env& env, value::ValuePtr v);

// The rules of the COMPATIBLE mode for one change: drops of schemas and tables
// are left out, a dropped column is kept (made nullable when it is NOT NULL
// without a default), schema and table modifications are filtered inside;
// everything else is kept.
sqlschema::Changes onlyRequiredChange(const sqlschema::ChangePtr& change);

// Whether the change removes something (drops of schemas, tables, columns,
// indexes, checks, attributes and foreign keys, also inside schema and table
// modifications). False for none.
bool isSchemaChangeDestructive(const sqlschema::Change* change);

// One planned statement as listed for display.
struct SQLSchemaDiff {
  std::string SQL;
  std::string Description;
  bool Destructive = false;
};

class Migrator;

// A planned migration: the DDL plan in execution order, the environment it
// was planned for, and the driver that executes it.
class Plan {
 public:
  Plan(std::shared_ptr<const engineenv::Env> env, std::shared_ptr<sqlmigrate::Plan> ddl,
       std::shared_ptr<sqlmigrate::Driver> db, std::vector<sqlschema::Owned<sqlschema::Realm>> keep)
      : Env(std::move(env)), DDL(std::move(ddl)), db_(std::move(db)), keep_(std::move(keep)) {}

  const std::shared_ptr<const engineenv::Env> Env;
  const std::shared_ptr<sqlmigrate::Plan> DDL;

  // Runs every statement in order, each on its own (no transaction around
  // them); the first failure stops the walk and names its step, comment,
  // cause and statement. Destructive statements are logged at warning level
  // before they run.
  base::Error Apply(const Context& ctx) const;
  bool IsEmpty() const { return DDL == nullptr || DDL->Changes.empty(); }
  std::vector<SQLSchemaDiff> SQLSchemaDiffs() const;
  // "Step %d: <statement>\n" per statement; empty for an empty plan.
  std::string String() const;

 private:
  std::shared_ptr<sqlmigrate::Driver> db_;
  // The descriptions the planned changes point into.
  std::vector<sqlschema::Owned<sqlschema::Realm>> keep_;
};

// Plans migrations over one driver; its plans share it.
class Migrator {
 public:
  explicit Migrator(std::shared_ptr<sqlmigrate::Driver> db) : db_(std::move(db)) {}

  // Desired and live schema, their difference (filtered by the environment's
  // mode), the DDL, and the extension statements after the schema's creation.
  base::Result<std::shared_ptr<migrate::Plan>> Plan(const Context& ctx, const model::Model& m) const;

  // CREATE EXTENSION statements for the model's required extensions that the
  // database lacks: uuid-ossp, vector, then the in-database embedding
  // extension when the model needs vector and the environment's switch is on.
  base::Result<sqlmigrate::ChangeList> missingExtensions(const Context& ctx, const model::Model& m) const;
  base::Result<std::set<std::string>> findInstalledExtensions(const Context& ctx) const;

 private:
  std::shared_ptr<sqlmigrate::Driver> db_;
};

// The changes that turn the live schema `schema_name` into the model's; the
// two descriptions are added to `keep`, which must outlive the changes.
base::Result<sqlschema::Changes> generateDiff(const Context& ctx, sqlmigrate::Driver* db, std::string_view schema_name,
                                              const model::Model& m,
                                              std::vector<sqlschema::Owned<sqlschema::Realm>>* keep);

// The statement installing an extension (its name a quoted identifier).
std::shared_ptr<sqlmigrate::Change> extensionChange(std::string_view name);

}  // namespace tessaro::migrate
