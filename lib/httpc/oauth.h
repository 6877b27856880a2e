#pragma once

// OAuth 2.0 access tokens for outbound requests, from the two standard kinds
// of credential file:
//
//   {"type": "authorized_user", "client_id": …, "client_secret": …,
//    "refresh_token": …, "token_uri"?: …}
//     → POST token_uri: grant_type=refresh_token&client_id=…&client_secret=…&refresh_token=…
//   {"type": "service_account", "client_email": …, "private_key": PEM,
//    "private_key_id"?: …, "token_uri"?: …}
//     → POST token_uri: grant_type=urn:ietf:params:oauth:grant-type:jwt-bearer&assertion=<RS256 JWT>
//
// Both answer {"access_token": …, "token_type": …, "expires_in": seconds}.
// A token is reused until ten seconds before it expires. Secrets (the
// refresh token, the private key, access tokens) never appear in an error
// text or a log line.
//
//   BASE_ASSIGN_OR_RETURN(auto source, oauth::FromCredentialsJSON(text, {scope}, {}));
//   auto client = std::make_shared<oauth::Client>(source, std::make_shared<httpc::Transport>());
//   client->Do(req);  // with "Authorization: Bearer …"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"
#include "lib/base/result.h"
#include "lib/httpc/httpc.h"

namespace httpc::oauth {

struct Token {
  std::string access_token;
  // "Bearer" unless the server said otherwise.
  std::string token_type = "Bearer";
  // absl::InfiniteFuture() when the server gave no lifetime.
  absl::Time expiry = absl::InfiniteFuture();
};

using Clock = std::function<absl::Time()>;

class TokenSource {
 public:
  virtual ~TokenSource() = default;
  // A valid token, fetched when needed.
  virtual base::Result<Token> GetToken() = 0;
};

struct SourceOptions {
  // Sends the token requests; null: a plain Transport.
  std::shared_ptr<Doer> transport;
  // null: absl::Now.
  Clock now;
  // Where tokens are asked for when the file names no token_uri.
  std::string default_token_uri;
};

// The token source of one credential file's JSON text, for `scopes`. Fails
// for text that is not such a file, naming what is missing; nothing is
// requested yet.
base::Result<std::shared_ptr<TokenSource>> FromCredentialsJSON(std::string_view json,
                                                                const std::vector<std::string>& scopes,
                                                                SourceOptions options);

// A compact JWT signed with RS256 by the PEM private key `pem` (PKCS#8 or
// PKCS#1). `header_json` and `claims_json` are the two JSON texts.
base::Result<std::string> SignRS256(std::string_view pem, std::string_view header_json, std::string_view claims_json);

// Sends requests through `transport` with "Authorization: <type> <token>"
// from `source`. A token that cannot be had fails the request before it is
// sent ("oauth2: cannot fetch token: …").
class Client final : public Doer {
 public:
  Client(std::shared_ptr<TokenSource> source, std::shared_ptr<Doer> transport)
      : source_(std::move(source)), transport_(std::move(transport)) {}
  base::Result<Response> Do(const Request& req) override;

 private:
  std::shared_ptr<TokenSource> source_;
  std::shared_ptr<Doer> transport_;
};

}  // namespace httpc::oauth
