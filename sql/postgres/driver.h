#pragma once

// The PostgreSQL migration driver: Open reads the server's version (PostgreSQL
// 10 or later; CockroachDB recognised by its crdb_version setting) and
// assembles inspection, comparison and planning over one connection record.
//
// The migration road: Open over the service's database handle, InspectRealm of
// the service's schema, RealmDiff against the desired realm, PlanChanges under
// "<schema>_plan", ExecContext per planned statement outside any transaction,
// then inspect-diff-plan once more to confirm nothing is left.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "lib/base/result.h"
#include "sql/internal/sqlx/builder.h"
#include "sql/internal/sqlx/dev.h"
#include "sql/internal/sqlx/diff.h"
#include "sql/migrate/migrate.h"
#include "sql/migrate/scan.h"
#include "sql/postgres/internal/conn.h"
#include "sql/postgres/internal/inspect.h"
#include "sql/postgres/internal/plan.h"

namespace tessaro::postgres {

// Brings hand-written descriptions into the form the database reports (on a
// scratch database, which is restored afterwards).
class DevNormalizer {
 public:
  virtual ~DevNormalizer() = default;
  virtual base::Error NormalizeRealm(const sqlschema::Context& ctx, sqlschema::Realm* r,
                                     sqlschema::Owned<sqlschema::Realm>* out) = 0;
  virtual base::Error NormalizeSchema(const sqlschema::Context& ctx, sqlschema::Schema* s,
                                      sqlschema::Owned<sqlschema::Schema>* out) = 0;
};

class Driver final : public sqlx::ScratchDriver, public sqlmigrate::Locker, public DevNormalizer {
 public:
  // Use Open.
  Driver(std::unique_ptr<internal::Conn> c, bool crdb);

  // The handle, unchanged.
  base::Result<sqlschema::ExecResult> ExecContext(const sqlschema::Context& ctx, std::string_view query,
                                                  const sqlschema::Args& args) override;
  base::Result<std::unique_ptr<sqlschema::Rows>> QueryContext(const sqlschema::Context& ctx, std::string_view query,
                                                              const sqlschema::Args& args) override;
  base::Result<sqlschema::Owned<sqlschema::Realm>> InspectRealm(const sqlschema::Context& ctx,
                                                                const sqlschema::InspectRealmOption* opts) override;
  base::Result<sqlschema::Owned<sqlschema::Schema>> InspectSchema(const sqlschema::Context& ctx, std::string_view name,
                                                                  const sqlschema::InspectOptions* opts) override;
  base::Result<sqlschema::Changes> RealmDiff(sqlschema::Realm* from, sqlschema::Realm* to,
                                             const std::vector<sqlschema::DiffOption>& opts) override;
  base::Result<sqlschema::Changes> SchemaDiff(sqlschema::Schema* from, sqlschema::Schema* to,
                                              const std::vector<sqlschema::DiffOption>& opts) override;
  base::Result<sqlschema::Changes> TableDiff(sqlschema::Table* from, sqlschema::Table* to,
                                             const std::vector<sqlschema::DiffOption>& opts) override;
  base::Result<std::shared_ptr<sqlmigrate::Plan>> PlanChanges(const sqlschema::Context& ctx, std::string_view name,
                                                              const sqlschema::Changes& changes,
                                                              const std::vector<sqlmigrate::PlanOption>& opts) override;
  base::Error ApplyChanges(const sqlschema::Context& ctx, const sqlschema::Changes& changes,
                           const std::vector<sqlmigrate::PlanOption>& opts) override;

  // A session-level advisory lock named by the FNV-1 hash of `name`, held on a
  // dedicated connection; waits with growing, jittered pauses up to `timeout`.
  base::Result<sqlschema::UnlockFunc> Lock(const sqlschema::Context& ctx, std::string_view name,
                                           absl::Duration timeout) override;
  // Checks that the database is clean and returns the function that brings it
  // back to the recorded state.
  base::Result<sqlmigrate::RestoreFunc> Snapshot(const sqlschema::Context& ctx) override;
  base::Error CheckClean(const sqlschema::Context& ctx, const sqlmigrate::TableIdent* revisions) override;
  base::Error NormalizeRealm(const sqlschema::Context& ctx, sqlschema::Realm* r,
                             sqlschema::Owned<sqlschema::Realm>* out) override;
  base::Error NormalizeSchema(const sqlschema::Context& ctx, sqlschema::Schema* s,
                              sqlschema::Owned<sqlschema::Schema>* out) override;

  // Restores the schema of the desired schema's name to it.
  sqlmigrate::RestoreFunc SchemaRestoreFunc(sqlschema::Owned<sqlschema::Schema> desired);
  // Restores the whole realm to the desired one.
  sqlmigrate::RestoreFunc RealmRestoreFunc(sqlschema::Owned<sqlschema::Realm> desired);

  std::string Version() const;
  base::Result<std::string> FormatType(const sqlschema::Type* t) const;
  base::Result<sqlschema::Type*> ParseType(sqlschema::Arena& arena, std::string_view text) const;
  sqlx::Builder StmtBuilder(const std::vector<sqlmigrate::PlanOption>& opts) const;
  base::Result<std::vector<sqlmigrate::Stmt>> ScanStmts(std::string_view text) const;

  internal::Conn* connection() const { return conn_.get(); }

 private:
  std::unique_ptr<internal::Conn> conn_;
  std::unique_ptr<internal::DiffRules> rules_;
  std::unique_ptr<sqlx::Diff> differ_;
  std::unique_ptr<internal::SchemaInspector> inspector_;
  std::unique_ptr<internal::PlanApply> planner_;
};

// The type record of a type text as a person writes it ("varchar(255)",
// "text[]"), allocated in `arena`; a name the parser does not know is a
// UserDefinedType, an array an ArrayType of its parsed element.
base::Result<sqlschema::Type*> ParseType(sqlschema::Arena& arena, std::string_view text);

// Opens the driver over a database handle, which stays the caller's. A
// CockroachDB server gets a driver without Lock.
base::Result<std::unique_ptr<sqlmigrate::Driver>> Open(sqlschema::ExecQuerier* handle);

// Adds IF EXISTS and CASCADE to every drop of a table, view, function,
// procedure or object; the same list is returned.
sqlschema::Changes& withCascade(sqlschema::Changes& changes);

// The 32-bit FNV-1 hash of the name, the advisory lock's id.
uint32_t LockID(std::string_view name);

}  // namespace tessaro::postgres
