#pragma once

// The before phase of every executor: installs the request data and the
// service environment, resolves the request's variables, checks access and
// runs the operation's pre-checks. Any failure answers the request and the
// operation does not run.

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "core/engine/env/env.h"
#include "core/engine/request/context.h"
#include "core/engine/request/request.h"
#include "core/engine/result/result.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/value/value.h"
#include "core/plan/step/step.h"
#include "lib/base/result.h"

namespace tessaro::variables {

// The access check of one operation, built from its access policy. A result
// refuses the request; none lets it through. Called concurrently.
class Checker {
 public:
  virtual ~Checker() = default;
  virtual std::optional<result::Result> Check(const request::Context& ctx) const = 0;
};

struct Before {
  std::shared_ptr<const engineenv::Env> Env;
  // The operation's variable definitions.
  std::shared_ptr<const value::Object> Variables;
  std::shared_ptr<const Checker> Auth;
  // Pre-checks, run in order.
  graph::NodeList Checks;

  // The execution context (request data, environment, phase "Execution"),
  // always, and the request's answer when the operation must not run. The
  // resolved variables replace the request's own.
  std::pair<request::Context, std::optional<result::Result>> PrepareContext(
      const request::Context& ctx, const std::shared_ptr<request::Request>& req) const;
};

}  // namespace tessaro::variables

namespace tessaro::variables {

// Builds the access checker of an operation from its access policy (null: the
// operation has no @auth). The operation compiler installs its own at
// start-up; registries are filled before requests run and read without locks.
using NewCheckerFunc = std::function<base::Result<std::shared_ptr<const Checker>>(const request::Context& ctx,
                                                                                const step::AuthPolicy* policy)>;
void SetCheckerFactory(NewCheckerFunc factory);
// The installed factory's checker; an error when none is installed.
base::Result<std::shared_ptr<const Checker>> NewChecker(const request::Context& ctx, const step::AuthPolicy* policy);

}  // namespace tessaro::variables
