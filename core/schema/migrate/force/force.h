#pragma once

// Forced migration: the service's database is brought into line with its data
// model in one run, then planned again to check that nothing is left.
//
//   if (env.HasDB()) {
//     base::Error err = force::Migrate(ctx, model);
//     // a failure is an *force.SQLMigrationError (base::As), with its plans
//   }
//
// Statements run one by one on the service's database handle, each committing
// on its own; a failure leaves the steps before it applied. No lock is taken.

#include <memory>
#include <string>

#include "core/engineapi/env/db.h"
#include "core/schema/migrate/migrate.h"

namespace tessaro::force {

// The one error of Migrate. The plans are kept for display; their driver stays
// usable while the error lives.
class SQLMigrationError final : public base::ErrorBase {
 public:
  explicit SQLMigrationError(base::Error err, std::shared_ptr<const migrate::Plan> plan = nullptr,
                             std::shared_ptr<const migrate::Plan> post = nullptr)
      : Err(std::move(err)), Plan(std::move(plan)), PostApplyVerificationPlan(std::move(post)) {}

  base::Error Err;
  // The plan that was applied or attempted; may be null.
  std::shared_ptr<const migrate::Plan> Plan;
  // The plan found after a successful apply, when it was not empty.
  std::shared_ptr<const migrate::Plan> PostApplyVerificationPlan;

  // "SQL migration error: <Err>", then each plan that is set under its heading.
  std::string Message() const override;
  // Unwrap gives Err.
  std::vector<base::Error> Causes() const override { return {Err}; }
  std::string_view TypeName() const override { return "*force.SQLMigrationError"; }
};

// Opens a migration driver over the environment's database, plans, applies,
// and plans again; none on success, else an SQLMigrationError. The model's
// environment gives the database, the schema name, the mode and the
// in-database embedding switch.
base::Error Migrate(const migrate::Context& ctx, const model::Model& m);

// The schema layer's database interface over a service database handle:
// statements one by one (each on its own), rows read in full, and the
// read-only, time-limited comparison of column defaults.
std::unique_ptr<sqlschema::ExecQuerier> NewHandle(std::shared_ptr<engineenv::DB> db);

}  // namespace tessaro::force
