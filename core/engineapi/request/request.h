#pragma once

// What the execution engines are asked to do (Request) and who asks (Auth,
// User).
//
// Identity claims are personal data: log an Auth with LogString, which prints
// the user id only, unless the verbosity is at least kClaimsVerbosity.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "absl/time/time.h"
#include "lib/base/error.h"
#include "lib/base/value.h"

namespace tessaro::request {

// The API method that asked for an execution.
using Method = std::string;
inline constexpr std::string_view ExecuteQuery = "ExecuteQuery";
inline constexpr std::string_view ExecuteMutation = "ExecuteMutation";
inline constexpr std::string_view ExecuteGraphql = "ExecuteGraphql";
inline constexpr std::string_view ExecuteGraphqlRead = "ExecuteGraphqlRead";
inline constexpr std::string_view IntrospectGraphql = "IntrospectGraphql";
inline constexpr std::string_view ImpersonateQuery = "ImpersonateQuery";
inline constexpr std::string_view ImpersonateMutation = "ImpersonateMutation";

// The verbosity from which identity claims are logged in full.
inline constexpr int kClaimsVerbosity = 3;

// A signed-in user: the id (claim "sub") and all claims of the identity token
// as decoded. The claims are shared with whoever decoded them and are not
// changed afterwards.
struct User {
  std::string UID;
  std::shared_ptr<const base::Object> Token;

  // "missing required 'sub' in the auth claims" without a UID.
  base::Error Check() const;
  // The claim corvane.sign_in_provider; empty when missing or not text.
  std::string SignInProvider() const;
  // The user as JSON {"UID": …, "Token": …}; empty when it cannot be written.
  std::string String() const;
};

// A user from the claims of an identity token: UID is the claim "sub" when it
// is text. A user without UID comes with the error of Check.
std::pair<std::shared_ptr<const User>, base::Error> UserFromToken(std::shared_ptr<const base::Object> claims);

// Check of a possibly absent user: no error for no user.
base::Error Check(const User* user);

// The caller of a request.
struct Auth {
  bool Admin = false;
  std::shared_ptr<const request::User> User;

  // The administrator without impersonation: exempt from access checks.
  bool IsAdministrator() const { return Admin && !User; }
  // "admin", "public", "admin impersonating user of %v", "user of %v"; a user
  // prints as its JSON, claims included.
  std::string String() const;
  // String for log lines: below kClaimsVerbosity a user prints as its id only.
  std::string LogString() const;
  // The user's UID; empty without a user.
  std::string UID() const;
};

// The two callers with a meaning of their own.
inline Auth AdminAuth() { return Auth{.Admin = true}; }
inline Auth PublicAuth() { return Auth{}; }

// One call of an operation or of an ad-hoc GraphQL request.
struct Request {
  std::string OperationName;
  request::Method Method;
  request::Auth Auth;
  // The variables as decoded from the wire.
  base::Object Variables;
  // When set, the request's current time instead of the clock, in its own
  // zone.
  std::optional<base::Timestamp> TestOnlyTimeOverride;
};

}  // namespace tessaro::request
