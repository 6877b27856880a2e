/*
 * Plans the change from database to model, applies it, then plans again and treats any remaining
 * difference as an error. Failures go through Fail, which adds the plans its caller passes.
 */
#include <glog/logging.h>

#include "core/schema/migrate/force/force.h"
#include "sql/postgres/driver.h"

namespace tessaro::force {

namespace {

base::Error Fail(base::Error err, std::shared_ptr<const migrate::Plan> plan = nullptr,
                 std::shared_ptr<const migrate::Plan> post = nullptr) {
  return base::Error(std::make_shared<SQLMigrationError>(std::move(err), std::move(plan), std::move(post)));
}

// The handle and the driver over it, kept together for as long as a plan
// (possibly inside a returned error) refers to the driver.
struct Opened {
  // Declared before the driver, which was opened on its raw pointer, so that it is destroyed after
  // the driver.
  std::unique_ptr<sqlschema::ExecQuerier> handle;
  std::unique_ptr<sqlmigrate::Driver> driver;
};

}  // namespace

base::Error Migrate(const migrate::Context& ctx, const model::Model& m) {
  auto opened = std::make_shared<Opened>();
  opened->handle = NewHandle(m.Env().DB());
  base::Result<std::unique_ptr<sqlmigrate::Driver>> driver = postgres::Open(opened->handle.get());
  if (!driver.ok()) return Fail(base::Errorf("failed to create migrator: %v", driver.error().Message()));
  opened->driver = std::move(driver).value();
  // An aliasing pointer: it points to the driver but shares ownership of Opened, so whoever holds
  // it keeps the handle alive too.
  migrate::Migrator migrator(std::shared_ptr<sqlmigrate::Driver>(opened, opened->driver.get()));

  base::Result<std::shared_ptr<migrate::Plan>> plan = migrator.Plan(ctx, m);
  if (!plan.ok()) return Fail(base::Errorf("failed to plan diffs: %w", plan.error()));
  if (!(*plan)->IsEmpty() && VLOG_IS_ON(1)) LOG(INFO) << "Running migration SQL:\n" << (*plan)->String();
  // From here on every error carries the first plan, since the database may already have changed.
  if (base::Error err = (*plan)->Apply(ctx)) return Fail(base::Errorf("failed to apply migration: %w", err), *plan);

  // Plans against the database as the apply left it; an empty plan means that it matches the
  // model.
  base::Result<std::shared_ptr<migrate::Plan>> verify = migrator.Plan(ctx, m);
  if (!verify.ok()) {
    return Fail(base::Errorf("failed to verify no diff after the migration succeeded: %w", verify.error()), *plan);
  }
  if ((*verify)->IsEmpty()) return {};
  return Fail(base::New("diffs remaining after force migrate. Generated SQL is stored in PostgreSQL canonical form; "
                        "please update any raw SQL expressions in your application schema to match the canonical "
                        "form based on inspecting your database schema"),
              *plan, *verify);
}

}  // namespace tessaro::force
