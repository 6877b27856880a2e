#pragma once

// The caller of a connector operation, from the identity token in the
// "x-corvane-auth-token" header.
//
// The emulator stands in for the hosted service during development and is fed
// tokens of a local sign-in emulator, so a token is read without a signature
// check: only its payload is decoded, and no time or audience claim is
// checked. Tokens are never logged: the metadata logged at verbosity 3 leaves
// out every key that carries a credential, under any prefix, and the texts of token errors that quote the
// token or its payload have a form for logs without them (LogText).

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/engineapi/request/request.h"
#include "lib/base/result.h"
#include "lib/http/call.h"

namespace tessaro::server {

inline constexpr std::string_view kAuthTokenHeader = "x-corvane-auth-token";

// The client metadata of a call (lower-cased keys).
using Metadata = http::Metadata;

// The user of the call's identity token. No metadata (null), no header or an
// empty value give no user; several values fail with "unable to parse auth
// token, multiple authorization headers detected"; otherwise
// ParseUnverifiedJWT of the value.
base::Result<std::shared_ptr<const request::User>> UserFromHeader(const Metadata* md);

// The user of a JWT's payload: three "."-separated parts ("unable to parse JWT
// %#q, invalid format"), the second one unpadded base64url ("unable to decode
// base64 JWT claims: %w"), a JSON object ("unable to unmarshal JWT claims
// %#q") with a non-empty text "sub" ("missing required 'sub' in the auth
// claims").
base::Result<std::shared_ptr<const request::User>> ParseUnverifiedJWT(std::string_view token);

// The text of `err` for a log line: a token error without the token or
// payload it quotes, any other error as it is.
std::string LogText(const base::Error& err);

// Whether a metadata key (lower case) carries a credential: "authorization",
// "cookie" or the token header, alone or after any dash-ended prefix
// ("gateway-authorization", "proxy-authorization", "gateway-cookie",
// "set-cookie", "gateway-x-corvane-auth-token").
bool CarriesCredentials(std::string_view key);

// The metadata as a log line may show it, "map[key:[value …] …]" in key order,
// without the keys that carry credentials.
std::string MetadataForLog(const Metadata& md);

}  // namespace tessaro::server
