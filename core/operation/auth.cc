// @auth of an operation, compiled into the plan's access policy.

#include "core/auth/checker/checker.h"
#include "core/operation/operation.h"
#include "core/plan/step/graph/graph.h"
#include "core/schema/model/model.h"

namespace tessaro::operation {

// A loader without a registry of its own uses the default one, so parseAuth can take the reference
// without a null check.
const stepgraph::Registry& Loader::NodeRegistry() const { return nodes_ != nullptr ? *nodes_ : stepgraph::Default(); }

// Returns nullopt both when there is no @auth and when it is malformed; only the malformed case
// also reports an error, so the reporter tells the two apart.
std::optional<step::AuthPolicy> LoadContext::parseAuth(const ev::Reporter& r, const dmap::DMap& dm) {
  if (!dm.Has("auth")) return std::nullopt;
  ev::Reporter ar = ev::Then(r, {ev::On({.Directive = "auth"})});
  std::shared_ptr<directive::proto::Auth> auth = dm.Get<directive::proto::Auth>("auth");
  if (auth == nullptr) {
    ar({ev::Message("invalid @auth directive")});
    return std::nullopt;
  }
  // Level 0 and an empty expression count as unset; past this check and the next, exactly one of
  // the two is set.
  if (auth->level() != 0 && !auth->expr().empty()) {
    ar({ev::Message("cannot specify both `level` and `expr`")});
    return std::nullopt;
  }
  if (auth->level() == 0 && auth->expr().empty()) {
    ar({ev::Message("must specify either `level` or `expr`")});
    return std::nullopt;
  }
  if (!auth->expr().empty()) {
    // An insecure reason acknowledges access levels only.
    base::Result<step::AuthPolicy> policy = checker::CompileCELPolicy(
        dryRunCtx(), Model().Env(), auth->expr(), result().VariableDefinitions, loader().NodeRegistry());
    if (!policy.ok()) {
      ar({ev::Message("%v", policy.error())});
      return std::nullopt;
    }
    return std::move(policy).value();
  }
  step::AuthPolicy policy;
  // The cast keeps the number, so the directive and the policy must number their levels alike.
  policy.set_access_level(static_cast<step::AuthPolicy::AccessLevel>(auth->level()));
  policy.set_insecure_reason(auth->insecure_reason());
  return policy;
}

}  // namespace tessaro::operation
