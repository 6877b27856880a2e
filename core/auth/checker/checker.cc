/*
 * Turns an access policy into a decision about one request. CompileCELPolicy checks an expression
 * against the declared request and variables, wraps it in a graph node and stores the encoded node
 * in the policy. New goes the other way: it decodes the policy into a LevelChecker, which compares
 * the caller with a fixed level, or an ExprChecker, which runs the node. Both let an administrator
 * through first and return nullopt when the request may proceed. Encoding and decoding go through
 * a registry, so both sides need one that knows the node type.
 */
#include "core/auth/checker/checker.h"

#include <glog/logging.h>

#include <string>
#include <utility>

#include "core/cel/bindings/bindings.h"
#include "core/cel/compile/compile.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/execution/graph/cel/cel.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/request/request.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::checker {

namespace {

// The canned refusal, with the detail as an error only under the preview flag
// gql_error_debug_details of the context's Env.
result::Result refuse(const request::Context& ctx, const result::Result& canned, const base::Error& detail) {
  if (!graphenv::Env(ctx)->Has(preview::kGqlErrorDebugDetails)) return canned;
  return canned.WithDetails(detail, "@auth rejected the request");
}

// The claim email_verified is the boolean true.
bool emailVerified(const request::User& user) {
  // A missing token, a missing claim and a claim of another type all count as not verified. The
  // string "true" is refused as well, since is_bool is tested before the value is read.
  if (user.Token == nullptr) return false;
  const base::Value* v = user.Token->Find("email_verified");
  return v != nullptr && v->is_bool() && v->bool_value();
}

class LevelChecker final : public Checker {
 public:
  explicit LevelChecker(AccessLevel level) : level_(level) {}

  std::optional<result::Result> Check(const request::Context& ctx) const override {
    std::shared_ptr<graphrequest::Data> data = graphrequest::dataInCtx(ctx);
    // This copy owns the user that the raw pointer below refers to, so it has to live until the
    // switch is done. Without a Request the caller is judged as a default Auth.
    const request::Auth auth = data->Request != nullptr ? data->Request->Auth : request::Auth{};
    if (auth.IsAdministrator()) return std::nullopt;
    const request::User* user = auth.User.get();
    // A user with an empty UID counts as not signed in, whatever its token says.
    const bool signed_in = user != nullptr && !user->UID.empty();
    auto unauthenticated = [&](std::string_view detail) {
      return refuse(ctx, result::Unauthenticated(), base::New(std::string(detail)));
    };
    switch (level_) {
      case step::AuthPolicy::PUBLIC:
        return std::nullopt;
      case step::AuthPolicy::USER_ANON:
        if (!signed_in) return unauthenticated("@auth(level: USER_ANON) requires a signed-in user");
        return std::nullopt;
      case step::AuthPolicy::USER:
        if (!signed_in) return unauthenticated("@auth(level: USER) requires a signed-in user");
        // The signed_in test above guarantees a non-null user here. A token that names no provider
        // still passes this level; the provider "anonymous" is what gets turned away.
        if (user->SignInProvider() == "anonymous") {
          return unauthenticated("@auth(level: USER) doesn't allow anonymous users");
        }
        return std::nullopt;
      case step::AuthPolicy::USER_EMAIL_VERIFIED:
        if (!signed_in) return unauthenticated("@auth(level: USER_EMAIL_VERIFIED) requires a signed-in user");
        if (!emailVerified(*user)) {
          return unauthenticated("@auth(level: USER_EMAIL_VERIFIED) requires a signed-in user with verified email");
        }
        return std::nullopt;
      case step::AuthPolicy::NO_ACCESS:
        return refuse(ctx, result::Unauthorized(), base::New("@auth(level: NO_ACCESS) always reject non-admin requests"));
      default:
        // A level number outside the enum, such as 9, ends here as an internal error, so an
        // unknown level refuses instead of granting.
        return result::Statusf(grpc::StatusCode::INTERNAL, "unauthenticated: auth in unknown state");
    }
  }

 private:
  AccessLevel level_;
};

class ExprChecker final : public Checker {
 public:
  // The parameter is copied into expr_ and then moved into celExpr_. Members are initialized in
  // declaration order, so swapping the two fields would leave expr_ null.
  ExprChecker(graph::NodePtr expr) : expr_(expr), celExpr_(std::make_shared<graphcel::DenyUnlessTrue>(std::move(expr))) {}

  std::optional<result::Result> Check(const request::Context& ctx) const override {
    std::shared_ptr<graphrequest::Data> data = graphrequest::dataInCtx(ctx);
    if (data->Request != nullptr && data->Request->Auth.IsAdministrator()) return std::nullopt;
    // The value of the run is not looked at: DenyUnlessTrue reports a denial as an error, so a
    // denial and a failed evaluation both become Unauthorized.
    graph::RunResult r = celExpr_->Run(ctx);
    if (!r.ok()) {
      return refuse(ctx, result::Unauthorized(),
                    base::Errorf("@auth(expr) rejected the request: %v\nReason: %w", expr_, r.error()));
    }
    VLOG(3) << "@auth(expr) is granted";
    return std::nullopt;
  }

 private:
  // Kept for the text of the refusal; celExpr_ is the node that runs.
  graph::NodePtr expr_;
  graph::NodePtr celExpr_;
};

}  // namespace

base::Result<step::AuthPolicy> CompileCELPolicy(const request::Context& ctx, const engineenv::Env& env,
                                                std::string_view expr, const value::Object& vars,
                                                const stepgraph::Registry& nodes) {
  const bindings::Input input = bindings::Input().WithVars(vars);
  base::Result<std::shared_ptr<const ::cel::Env>> cel_env = input.CompilingEnv(env);
  if (!cel_env.ok()) {
    return base::Errorf("failed to register variables into @auth(expr) CEL environment: %v", cel_env.error());
  }
  const scalar::ScalarPtr& boolean = scalar::Boolean();
  // The Boolean type is the required result, so "1 + 2" fails here and not at request time.
  BASE_ASSIGN_OR_RETURN(tessaro::cel::CheckedExpr checked, compile::Compile(*cel_env, expr, *boolean->CELType()));
  // The node gets the same Input the expression was compiled with, so the names bound at run time
  // match the declared ones.
  auto node = std::make_shared<graphcel::Expr>(std::string(expr), std::move(checked), input, boolean);
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<step::Node> msg, nodes.ToProto(ctx, node));
  step::AuthPolicy policy;
  *policy.mutable_expression() = std::move(*msg);
  return policy;
}

base::Result<std::shared_ptr<const Checker>> New(const request::Context& ctx, const step::AuthPolicy* policy,
                                                 const stepgraph::Registry& nodes) {
  if (policy == nullptr) {
    return std::shared_ptr<const Checker>(std::make_shared<LevelChecker>(step::AuthPolicy::NO_ACCESS));
  }
  // An expression takes precedence: access_level is not read when one is set.
  if (policy->has_expression()) {
    base::Result<graph::NodePtr> node = nodes.FromProto(ctx, &policy->expression());
    if (!node.ok()) return base::Errorf("failed to unpack CEL graph.Node from the Auth Policy: %v", node.error());
    // An empty message decodes to no node, which could never grant anything.
    if (*node == nullptr) return base::New("failed to unpack CEL graph.Node from the Auth Policy: empty node");
    return std::shared_ptr<const Checker>(std::make_shared<ExprChecker>(*node));
  }
  if (policy->access_level() == step::AuthPolicy::ACCESS_LEVEL_UNSPECIFIED) {
    return base::New("auth policy does not have either @auth(level) or @auth(expr)");
  }
  return std::shared_ptr<const Checker>(std::make_shared<LevelChecker>(policy->access_level()));
}

}  // namespace tessaro::checker
