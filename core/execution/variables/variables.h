#pragma once

// The before phase of every executor: installs the request data and the
// service environment, resolves the request's variables, checks access and
// runs the operation's pre-checks. Any failure answers the request and the
// operation does not run.

#include <memory>
#include <optional>
#include <utility>

#include "core/auth/checker/checker.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/request/context.h"
#include "core/engineapi/request/request.h"
#include "core/engineapi/result/result.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/value/value.h"
#include "core/plan/step/step.h"
#include "lib/base/result.h"

namespace tessaro::variables {

struct Before {
  std::shared_ptr<const engineenv::Env> Env;
  // The operation's variable definitions.
  std::shared_ptr<const value::Object> Variables;
  std::shared_ptr<const checker::Checker> Auth;
  // Pre-checks, run in order.
  graph::NodeList Checks;

  // The execution context (request data, environment, phase "Execution"),
  // always, and the request's answer when the operation must not run. The
  // resolved variables replace the request's own.
  std::pair<request::Context, std::optional<result::Result>> PrepareContext(
      const request::Context& ctx, const std::shared_ptr<request::Request>& req) const;
};

}  // namespace tessaro::variables

