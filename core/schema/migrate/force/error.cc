/*
 * Builds the message of a failed migration in up to three parts; a failure without plans prints
 * only its cause.
 */
#include "core/schema/migrate/force/force.h"

namespace tessaro::force {

std::string SQLMigrationError::Message() const {
  std::string out = base::Sprintf("SQL migration error: %v", Err);
  if (Plan != nullptr) out += base::Sprintf("\nOriginal plan:\n%v", Plan->String());
  if (PostApplyVerificationPlan != nullptr) {
    out += base::Sprintf("\nPost-apply verification plan:\n%v", PostApplyVerificationPlan->String());
  }
  return out;
}

}  // namespace tessaro::force
