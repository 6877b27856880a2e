/*
 * Builds a user from token claims and writes users and callers as text. UserFromToken takes the id
 * from the claims and reports the result of Check beside the user. The two texts of an Auth share
 * AuthText and differ in how the user is written: as JSON with claims, or as the id alone.
 */
#include "core/engineapi/request/request.h"

#include <glog/logging.h>

#include "lib/base/value_json.h"

namespace tessaro::request {

namespace {

base::Error MissingSub() { return base::New("missing required 'sub' in the auth claims"); }

}  // namespace

base::Error User::Check() const {
  if (UID.empty()) return MissingSub();
  return base::Error();
}

std::string User::SignInProvider() const {
  if (!Token) return "";
  const base::Value* corvane = Token->Find("corvane");
  // A claim of another type counts as absent; the type test has to come before object() is read.
  if (corvane == nullptr || !corvane->is_object()) return "";
  const base::Value* provider = corvane->object()->Find("sign_in_provider");
  if (provider == nullptr || !provider->is_string()) return "";
  return provider->string_value();
}

std::string User::String() const {
  // As a record: the fields in their order, the claims with sorted keys.
  std::string out = "{\"UID\":";
  base::AppendJSONString(&out, UID, /*escape_html=*/true);
  out += ",\"Token\":";
  if (Token) {
    base::Value claims(std::const_pointer_cast<base::Object>(Token));  // only read
    // Sorted keys give equal claims the same text, whatever order they were decoded in.
    base::Result<std::string> json = base::ToJSON(claims, {.sort_keys = true, .escape_html = true});
    // A failed encoding drops the whole text, the id included, rather than returning half an
    // object.
    if (!json.ok()) return "";
    out += *json;
  } else {
    out += "null";
  }
  return out + "}";
}

std::pair<std::shared_ptr<const User>, base::Error> UserFromToken(std::shared_ptr<const base::Object> claims) {
  auto user = std::make_shared<User>();
  if (claims) {
    const base::Value* sub = claims->Find("sub");
    // A sub that is not text, such as a number, leaves UID empty, which Check then reports.
    if (sub != nullptr && sub->is_string()) user->UID = sub->string_value();
  }
  user->Token = std::move(claims);
  // Runs before the return moves the user away. The user is returned even on failure, so callers
  // must look at the error.
  base::Error err = user->Check();
  return {std::move(user), std::move(err)};
}

base::Error Check(const User* user) { return user == nullptr ? base::Error() : user->Check(); }

namespace {

std::string AuthText(const Auth& auth, const std::string& user) {
  if (!auth.User) return auth.Admin ? "admin" : "public";
  return (auth.Admin ? "admin impersonating user of " : "user of ") + user;
}

}  // namespace

std::string Auth::String() const { return AuthText(*this, User ? User->String() : ""); }

std::string Auth::LogString() const {
  // Below verbosity 3 the user u1 prints as: user of uid "u1". The claims are not encoded at all
  // then.
  if (User && !VLOG_IS_ON(kClaimsVerbosity)) return AuthText(*this, base::Sprintf("uid %q", User->UID));
  return String();
}

std::string Auth::UID() const { return User ? User->UID : ""; }

}  // namespace tessaro::request
