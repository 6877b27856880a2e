/*
 * Checks which callers each kind of policy lets through and what the refused ones get to see. The
 * helpers build a request context and a caller, and Outcome flattens the checker's answer into one
 * string, so that a case is a policy, a caller and an expected text. Level policies are run once
 * with the preview flag off, for the canned answers, and once with it on, for the added details.
 * Expression policies go the whole way from source text through the registry to a decision, and
 * the last test covers policies that cannot be compiled or decoded.
 */
#include "core/auth/checker/checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/cel/env/env.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/ev/exts/exts.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/request/request.h"
#include "core/plan/step/graph/init/steptest/steptest.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::checker {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The flag is stored explicitly in both cases, so a test with false exercises a flag that is
// present but off.
std::shared_ptr<const engineenv::Env> Env(bool debug_details) {
  celenv::Init();
  engineenv::Builder b;
  b.Previews = preview::Flags{{std::string(preview::kGqlErrorDebugDetails), debug_details}};
  return b.Build();
}

// Nests Env, request data and phase in one context. The phase matters to expression checkers,
// because binding the names of an expression fails for a phase it does not know; "Validation" is
// the one the Checker interface promises.
request::Context Request(bool debug_details, request::Auth auth) {
  auto data = std::make_shared<graphrequest::Data>();
  data->Request = std::make_shared<const request::Request>(request::Request{.OperationName = "Op", .Auth = auth});
  return graphenv::WithPhase(graphrequest::WithData(graphenv::With({}, Env(debug_details)), data),
                             graphenv::Validation);
}

// A signed-in user with `claims` (JSON-like object literal built by the caller).
request::Auth User(std::string uid, base::Object claims = {}) {
  // The token is an object even when no claims are given, so these users have an empty token and
  // not a null one.
  return request::Auth{.User = std::make_shared<request::User>(
                           request::User{.UID = std::move(uid), .Token = std::make_shared<base::Object>(claims)})};
}

// The provider sits one level down in the claims: Provider("anonymous") gives {"corvane":
// {"sign_in_provider": "anonymous"}}, the shape that makes the USER level refuse the caller.
base::Object Provider(std::string provider) {
  base::Object corvane;
  corvane.Set("sign_in_provider", base::Value(std::move(provider)));
  base::Object claims;
  claims.Set("corvane", base::Value(std::make_shared<base::Object>(std::move(corvane))));
  return claims;
}

base::Object Claim(std::string name, base::Value v) {
  base::Object claims;
  claims.Set(name, std::move(v));
  return claims;
}

// "pass", or the status code and message, then each error's message, code
// and debugDetails.
std::string Outcome(const std::optional<result::Result>& r) {
  // For a refusal with details the result reads like "16 unauthenticated: ... | @auth rejected the
  // request code=16 details=...". A result without a status starts with the empty string, and
  // parts an error does not carry are left out, so an exact comparison also proves that no details
  // leaked in.
  if (!r) return "pass";
  std::string out = r->Status ? base::Sprintf("%d %s", static_cast<int>(r->Status->code), r->Status->message) : "";
  for (const auto& e : r->Errors) {
    out += base::Sprintf(" | %s", e->message);
    if (auto code = exts::Code.Get(*e)) out += base::Sprintf(" code=%d", static_cast<int>(*code));
    if (auto details = exts::DebugDetails.Get(*e)) out += " details=" + *details;
  }
  return out;
}

// No level means a null policy, which New treats as NO_ACCESS. The local policy may die on return
// because the checker keeps the level by value. After a failed New the expectation is recorded and
// null is returned, which the callers dereference.
std::shared_ptr<const Checker> LevelChecker(std::optional<AccessLevel> level) {
  step::AuthPolicy policy;
  if (level) policy.set_access_level(*level);
  base::Result<std::shared_ptr<const Checker>> c = New({}, level ? &policy : nullptr);
  EXPECT_TRUE(c.ok());
  return c.ok() ? *c : nullptr;
}

// The leading numbers are gRPC status codes: 16 is UNAUTHENTICATED and 7 is PERMISSION_DENIED.
constexpr char kUnauthenticated[] = "16 unauthenticated: this operation requires a signed-in user";
constexpr char kUnauthorized[] = "7 unauthorized: you are not authorized to perform this operation";

TEST(CheckerTest, Levels) {
  const request::Auth anon = User("u1", Provider("anonymous"));
  const request::Auth password = User("u1", Provider("password"));
  const request::Auth plain = User("u1");
  const request::Auth no_uid = User("");
  // An administrator acting as the anonymous user. The USER level must refuse it, which shows that
  // the impersonated user is what gets checked and that the Admin flag alone does not open the
  // operation.
  request::Auth impersonating = password;
  impersonating.Admin = true;
  impersonating.User = anon.User;
  struct Case {
    std::optional<AccessLevel> level;  // none: no policy
    request::Auth auth;
    std::string want;
  };
  // Pairs of neighbouring cases mark the borders: an anonymous user passes USER_ANON but not USER,
  // and email_verified must be the boolean true, not the string. The last case casts 9, a number
  // without a level, to reach the default branch.
  const std::vector<Case> cases = {
      {step::AuthPolicy::PUBLIC, request::PublicAuth(), "pass"},
      {step::AuthPolicy::USER_ANON, request::PublicAuth(), kUnauthenticated},
      {step::AuthPolicy::USER_ANON, no_uid, kUnauthenticated},
      {step::AuthPolicy::USER_ANON, anon, "pass"},
      {step::AuthPolicy::USER, anon, kUnauthenticated},
      {step::AuthPolicy::USER, password, "pass"},
      {step::AuthPolicy::USER, plain, "pass"},
      {step::AuthPolicy::USER, impersonating, kUnauthenticated},
      {step::AuthPolicy::USER, request::AdminAuth(), "pass"},
      {step::AuthPolicy::USER_EMAIL_VERIFIED, User("u", Claim("email_verified", base::Value(true))), "pass"},
      {step::AuthPolicy::USER_EMAIL_VERIFIED, User("u", Claim("email_verified", base::Value(false))),
       kUnauthenticated},
      {step::AuthPolicy::USER_EMAIL_VERIFIED, plain, kUnauthenticated},
      {step::AuthPolicy::USER_EMAIL_VERIFIED, User("u", Claim("email_verified", base::Value("true"))),
       kUnauthenticated},
      {step::AuthPolicy::NO_ACCESS, password, kUnauthorized},
      {std::nullopt, password, kUnauthorized},
      {std::nullopt, request::AdminAuth(), "pass"},
      {static_cast<AccessLevel>(9), password, "13 internal error: unexpected internal error has occurred"},
  };
  for (const Case& c : cases) {
    std::optional<result::Result> got = LevelChecker(c.level)->Check(Request(false, c.auth));
    std::string outcome = Outcome(got);
    // Without the flag only the unknown level carries an error (its detail).
    if (c.level != static_cast<AccessLevel>(9)) {
      EXPECT_EQ(outcome, c.want) << (c.level ? step::AuthPolicy::AccessLevel_Name(*c.level) : "none") << " "
                                 << c.auth.String();
    } else {
      // The text goes on after the canned message with the error's own detail, so the start and
      // the detail are matched separately.
      EXPECT_THAT(outcome, StartsWith(c.want));
      EXPECT_THAT(outcome, HasSubstr("unauthenticated: auth in unknown state"));
    }
  }
}

TEST(CheckerTest, RefusalDetailsOnlyWithTheFlag) {
  struct Case {
    AccessLevel level;
    request::Auth auth;
    std::string want;
  };
  // The status part equals the one without the flag; what the flag adds is the error with its code
  // and details. The two USER_EMAIL_VERIFIED cases tell a caller who is not signed in from one
  // whose email is not verified.
  const std::vector<Case> cases = {
      {step::AuthPolicy::USER_ANON, request::PublicAuth(),
       std::string(kUnauthenticated) +
           " | @auth rejected the request code=16 details=@auth(level: USER_ANON) requires a signed-in user"},
      {step::AuthPolicy::USER, User(""),
       std::string(kUnauthenticated) +
           " | @auth rejected the request code=16 details=@auth(level: USER) requires a signed-in user"},
      {step::AuthPolicy::USER, User("u", Provider("anonymous")),
       std::string(kUnauthenticated) +
           " | @auth rejected the request code=16 details=@auth(level: USER) doesn't allow anonymous users"},
      {step::AuthPolicy::USER_EMAIL_VERIFIED, request::PublicAuth(),
       std::string(kUnauthenticated) + " | @auth rejected the request code=16 details=@auth(level: "
                                       "USER_EMAIL_VERIFIED) requires a signed-in user"},
      {step::AuthPolicy::USER_EMAIL_VERIFIED, User("u"),
       std::string(kUnauthenticated) + " | @auth rejected the request code=16 details=@auth(level: "
                                       "USER_EMAIL_VERIFIED) requires a signed-in user with verified email"},
      {step::AuthPolicy::NO_ACCESS, User("u"),
       std::string(kUnauthorized) +
           " | @auth rejected the request code=7 details=@auth(level: NO_ACCESS) always reject non-admin requests"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(LevelChecker(c.level)->Check(Request(true, c.auth))), c.want);
  }
}

TEST(CheckerTest, ExpressionPolicyThroughTheRegistry) {
  // The CEL layer declares auth.uid as a string: neither `nil` (no such
  // identifier) nor `null` (no overload for string and null) compares with it.
  steptest::Registries regs;
  // The variable is declared but not read by the expression, so the requests below need not supply
  // it.
  value::Object vars({value::ObjectEntry{.Name = "owner", .Type = scalar::String()}});
  base::Result<step::AuthPolicy> policy =
      CompileCELPolicy(graphenv::WithPhase({}, graphenv::DryRun), *Env(true), "auth.uid != ''", vars, regs.nodes);
  ASSERT_TRUE(policy.ok()) << policy.error().Message();
  EXPECT_TRUE(policy->has_expression());
  // Compiling fills in the expression alone and leaves insecure_reason unset.
  EXPECT_TRUE(policy->insecure_reason().empty());
  // Decoding uses the registry that encoded the node, and the decoded policy must behave like the
  // compiled expression.
  base::Result<std::shared_ptr<const Checker>> c = New({}, &*policy, regs.nodes);
  ASSERT_TRUE(c.ok()) << c.error().Message();

  EXPECT_EQ(Outcome((*c)->Check(Request(true, User("u1")))), "pass");
  // The administrator passes before the expression is run, although no user stands behind the
  // request.
  EXPECT_EQ(Outcome((*c)->Check(Request(true, request::AdminAuth()))), "pass");
  // Without a user auth.uid cannot be read, so the run ends in an error and the request is denied.
  // The match stops at "denied due to " because the rest is the evaluator's own reason.
  EXPECT_THAT(Outcome((*c)->Check(Request(true, request::PublicAuth()))),
              StartsWith(std::string(kUnauthorized) +
                         " | @auth rejected the request code=7 details=@auth(expr) rejected the request: "
                         "CEL(\"auth.uid != ''\" -> Boolean)\nReason: denied due to "));
  // The same denial with the flag off must show the canned status and nothing of the expression.
  EXPECT_EQ(Outcome((*c)->Check(Request(false, request::PublicAuth()))), kUnauthorized);
}

TEST(CheckerTest, Failures) {
  steptest::Registries regs;
  const request::Context dry = graphenv::WithPhase({}, graphenv::DryRun);
  // The expression is valid CEL but has the wrong result type, and the error has to name the type
  // found.
  base::Result<step::AuthPolicy> integer = CompileCELPolicy(dry, *Env(false), "1 + 2", {}, regs.nodes);
  ASSERT_FALSE(integer.ok());
  EXPECT_THAT(integer.error().Message(), HasSubstr("int"));
  // A variable that clashes with a standard identifier cannot be declared.
  value::Object clash({value::ObjectEntry{.Name = "list", .Type = scalar::String()}});
  base::Result<step::AuthPolicy> bad_vars = CompileCELPolicy(dry, *Env(false), "true", clash, regs.nodes);
  ASSERT_FALSE(bad_vars.ok());
  EXPECT_THAT(bad_vars.error().Message(),
              StartsWith("failed to register variables into @auth(expr) CEL environment: "));

  // A default policy has neither an expression nor a level. It must be an error and not be taken
  // for a null policy, which would give a working NO_ACCESS checker.
  step::AuthPolicy empty;
  base::Result<std::shared_ptr<const Checker>> none = New({}, &empty, regs.nodes);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), "auth policy does not have either @auth(level) or @auth(expr)");

  step::AuthPolicy broken;
  // Calling the mutable accessor is enough to make has_expression true, with an empty node inside.
  // That leads New to the decoding branch, where the empty node must be reported as a failure.
  broken.mutable_expression();
  base::Result<std::shared_ptr<const Checker>> unpack = New({}, &broken, regs.nodes);
  ASSERT_FALSE(unpack.ok());
  EXPECT_THAT(unpack.error().Message(), StartsWith("failed to unpack CEL graph.Node from the Auth Policy: "));
}

}  // namespace
}  // namespace tessaro::checker
