// The program's statement planners behind plan::Statements(). They build on
// the root statement state of core/plan, so they are wired here rather than
// there.

#include "core/plan/mutation/mutation.h"
#include "core/plan/plan.h"
#include "core/plan/planner/planner.h"

namespace tessaro::plan {

const StatementPlanners& Statements() {
  static const StatementPlanners* s = new StatementPlanners{
      .Select = PlanSelectStatement,
      .Mutation = planmutation::PlanMutationStatement,
  };
  return *s;
}

}  // namespace tessaro::plan
