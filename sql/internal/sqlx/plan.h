#pragma once

// The dialect-independent steps between a list of schema changes and its DDL:
// the single-schema check of qualified plans, breaking foreign-key cycles
// between tables, putting changes in an order in which every statement finds
// what it needs (and nothing is dropped while still used), marking a plan
// reversible, and planning-and-executing in one call.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "sql/migrate/migrate.h"
#include "sql/schema/changes.h"

namespace tessaro::sqlx {

using sqlschema::Changes;

// Refuses changes that leave a plan scoped to one schema (a set
// SchemaQualifier).
base::Error CheckChangesScope(const sqlmigrate::PlanOptions& opts, const Changes& changes);

// Splits table additions and drops whose foreign keys form a cycle into the
// table change and separate key changes. The input list and its records are
// left as they are; new records live in the new changes' own arenas.
base::Result<Changes> DetachCycles(const Changes& changes);

// The same change records in an order that respects their dependencies;
// dependency cycles are cut silently.
Changes SortChanges(const Changes& changes);

// Sets Reversible: every statement has at least one reverse statement.
base::Error SetReversible(sqlmigrate::Plan* p);

// Refuses a plan whose statements hold a NUL character (from a name or a text
// of the schema, written by Builder::Ident or a quoted literal): PostgreSQL
// cannot store one, and libpq would cut the statement there.
base::Error RefuseNUL(const sqlmigrate::Plan& p);

// What ApplyChanges needs of a driver.
class ExecPlanner {
 public:
  virtual ~ExecPlanner() = default;
  virtual base::Result<std::shared_ptr<sqlmigrate::Plan>> PlanChanges(
      const sqlschema::Context& ctx, std::string_view name, const Changes& changes,
      const std::vector<sqlmigrate::PlanOption>& opts) = 0;
  virtual base::Result<sqlschema::ExecResult> ExecContext(const sqlschema::Context& ctx, std::string_view query,
                                                          const sqlschema::Args& args) = 0;
};

// The failure of one planned statement.
class ApplyError final : public base::ErrorBase {
 public:
  ApplyError(base::Error cause, int applied) : cause_(std::move(cause)), applied_(applied) {}
  std::string Message() const override { return cause_.Message(); }
  std::vector<base::Error> Causes() const override { return {cause_}; }
  std::string_view TypeName() const override { return "*sqlx.ApplyError"; }
  // How many statements ran before the failing one.
  int Applied() const { return applied_; }

 private:
  base::Error cause_;
  int applied_;
};

// Plans the changes under the name "apply" and runs the statements one by one,
// outside any transaction; the first failure stops it with an ApplyError.
base::Error ApplyChanges(const sqlschema::Context& ctx, const Changes& changes, ExecPlanner* p,
                         const std::vector<sqlmigrate::PlanOption>& opts);

// An object carried by a generic object change may answer ordering questions
// itself; none of this system's objects do.
class Depender {
 public:
  virtual ~Depender() = default;
  // Whether `self` (a change of this object) must come after `other`.
  virtual bool DependsOn(const sqlschema::Change* self, const sqlschema::Change* other) = 0;
  // Whether `other` must come after `self` (a change of this object).
  virtual bool DependencyOf(const sqlschema::Change* self, const sqlschema::Change* other) = 0;
};

// Whether two tables name the same table: both absent, or equal names in
// same-named schemas (both schemas absent counts as same).
bool SameTable(const sqlschema::Table* a, const sqlschema::Table* b);

}  // namespace tessaro::sqlx
