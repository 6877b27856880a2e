#pragma once

// Access policies of operations: @auth compiled into the plan's AuthPolicy,
// and the request-time Checker made from it.
//
// The checker trusts the caller identity of the request (request::Auth):
// identity tokens are read by the serving layer, which is where they are
// (or, in the emulator, are not) verified. An operation without a policy is
// closed to everyone but the administrator; the administrator without
// impersonation passes every checker, an impersonating one is checked as the
// user it impersonates.

#include <memory>
#include <optional>
#include <string_view>

#include "core/engineapi/env/env.h"
#include "core/engineapi/request/context.h"
#include "core/engineapi/result/result.h"
#include "core/operation/node/value/value.h"
#include "core/plan/step/graph/graph.h"
#include "core/plan/step/plan.pb.h"
#include "lib/base/result.h"

namespace tessaro::checker {

using AccessLevel = step::AuthPolicy::AccessLevel;

// Decides whether a request may run an operation.
class Checker {
 public:
  virtual ~Checker() = default;
  // Nothing when the request may proceed, else the result to answer with.
  // `ctx` carries the request data, the service's Env and the phase
  // "Validation".
  virtual std::optional<result::Result> Check(const request::Context& ctx) const = 0;
};

// Compiles an @auth(expr) into a policy: a Boolean CEL expression over the
// caller (auth), the request and the operation's variables, stored through
// `nodes` (the process-wide registry by default) in the context `ctx`.
// Failures: "failed to register variables into @auth(expr) CEL environment:
// …", the CEL compiler's error, or the registry's error.
base::Result<step::AuthPolicy> CompileCELPolicy(const request::Context& ctx, const engineenv::Env& env,
                                                std::string_view expr, const value::Object& vars,
                                                const stepgraph::Registry& nodes = stepgraph::Default());

// The checker of a policy; NO_ACCESS without one. Failures: "auth policy does
// not have either @auth(level) or @auth(expr)", "failed to unpack CEL
// graph.Node from the Auth Policy: …".
base::Result<std::shared_ptr<const Checker>> New(const request::Context& ctx, const step::AuthPolicy* policy,
                                                 const stepgraph::Registry& nodes = stepgraph::Default());

}  // namespace tessaro::checker
