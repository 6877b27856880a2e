/*
 * Turns a credentials file into a source of OAuth access tokens and adds those tokens to outgoing
 * requests. FromCredentialsJSON picks one of two sources by the file's type; both inherit caching
 * from CachingSource and differ only in the form their Fetch builds. Exchange posts that form and
 * reads the token from the answer. Client::Do asks its source for a token before each request, so
 * a renewal happens inside whichever call first finds the cached token too old.
 */
#include "lib/httpc/oauth.h"

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <nlohmann/json.hpp>

#include "absl/strings/escaping.h"
#include "lib/base/strings.h"

namespace httpc::oauth {
namespace {

// Tokens are renewed this long before they expire, so a request never
// carries one that runs out on its way.
constexpr absl::Duration kExpiryDelta = absl::Seconds(10);
// Lifetime asked for in a service account's assertion.
constexpr absl::Duration kAssertionLifetime = absl::Hours(1);

// OAuth wants the scopes as one string separated by spaces.
std::string Join(const std::vector<std::string>& scopes) { return base::Join(scopes, " "); }

// Posts `form` to `token_uri` and reads the token of the answer.
base::Result<Token> Exchange(Doer& transport, const Clock& now, const std::string& token_uri, const std::string& form) {
  Request req{.method = "POST",
              .url = token_uri,
              .headers = {{"Content-Type", "application/x-www-form-urlencoded"}},
              .body = form};
  base::Result<Response> resp = transport.Do(req);
  if (!resp.ok()) return base::Errorf("oauth2: cannot fetch token: %w", resp.error());
  // A body that was cut off is refused before parsing, so the caller sees the transport's reason
  // rather than a JSON error.
  if (resp->read_error) return base::Errorf("oauth2: cannot fetch token: %w", resp->read_error);
  if (resp->status < 200 || resp->status > 299) {
    // The server's error answer names the problem ("invalid_grant", …) and
    // holds no secret of ours.
    return base::Errorf("oauth2: cannot fetch token: status %d\nResponse: %s", resp->status, resp->body);
  }
  // With exceptions switched off, a syntax error gives a discarded value, which is tested below.
  nlohmann::json body = nlohmann::json::parse(resp->body, nullptr, false);
  if (body.is_discarded() || !body.is_object()) {
    return base::Errorf("oauth2: cannot parse token response from %s: not a JSON object", token_uri);
  }
  Token token;
  // A field of the wrong type counts as absent, so a numeric access_token ends in the "missing"
  // error instead of an exception.
  if (auto it = body.find("access_token"); it != body.end() && it->is_string()) token.access_token = *it;
  if (token.access_token.empty()) return base::New("oauth2: server response missing access_token");
  if (auto it = body.find("token_type"); it != body.end() && it->is_string() && !it->get<std::string>().empty()) {
    token.token_type = *it;
    // "bearer" and "Bearer" are the same scheme; servers send either.
    if (base::EqualFold(token.token_type, "bearer")) token.token_type = "Bearer";
  }
  // Without a positive number here, expiry keeps the default that Token gives it.
  if (auto it = body.find("expires_in"); it != body.end() && it->is_number() && it->get<double>() > 0) {
    // Counted from the moment the answer was read: 3600 received at 12:00:00 gives an expiry of
    // 13:00:00, and GetToken renews from 12:59:50 on.
    token.expiry = now() + absl::Seconds(it->get<double>());
  }
  return token;
}

// Keeps the last token and calls the subclass's Fetch only when that token is absent or about to
// expire. GetToken is final, so a subclass cannot bypass the lock or the expiry check.
class CachingSource : public TokenSource {
 public:
  explicit CachingSource(SourceOptions options) : options_(std::move(options)) {}

  base::Result<Token> GetToken() final {
    // Held during the network exchange too. Callers that arrive meanwhile wait and then find the
    // new token, so one expiry does not set off several fetches.
    absl::MutexLock lock(&mu_);
    if (!token_.access_token.empty() && options_.now() + kExpiryDelta < token_.expiry) return token_;
    // A failed fetch returns here and leaves token_ as it was, so the next call tries again.
    BASE_ASSIGN_OR_RETURN(Token fresh, Fetch());
    token_ = fresh;
    return fresh;
  }

 protected:
  // Runs with mu_ held. An implementation must not call GetToken on itself, because absl::Mutex is
  // not reentrant and the thread would deadlock.
  virtual base::Result<Token> Fetch() = 0;
  // Fetch dereferences transport and calls now without checking them; FromCredentialsJSON fills in
  // both before it creates a source.
  SourceOptions options_;

 private:
  absl::Mutex mu_;
  Token token_ ABSL_GUARDED_BY(mu_);
};

// Trades a long-lived refresh token for access tokens. The refresh token stays the one given at
// construction, as Exchange does not read a new one from the answer.
class RefreshTokenSource final : public CachingSource {
 public:
  RefreshTokenSource(SourceOptions options, std::string token_uri, std::string client_id, std::string client_secret,
                     std::string refresh_token)
      : CachingSource(std::move(options)),
        token_uri_(std::move(token_uri)),
        client_id_(std::move(client_id)),
        client_secret_(std::move(client_secret)),
        refresh_token_(std::move(refresh_token)) {}

 private:
  base::Result<Token> Fetch() override {
    // Each value is escaped because a & or = inside a secret would otherwise split the form.
    std::string form = "grant_type=refresh_token&client_id=" + QueryEscape(client_id_) +
                       "&client_secret=" + QueryEscape(client_secret_) + "&refresh_token=" + QueryEscape(refresh_token_);
    return Exchange(*options_.transport, options_.now, token_uri_, form);
  }

  std::string token_uri_, client_id_, client_secret_, refresh_token_;
};

// Proves a service account's identity with a JWT signed by its private key, in place of a shared
// secret. Each Fetch signs a new assertion, since the claims carry the current time.
class AssertionSource final : public CachingSource {
 public:
  AssertionSource(SourceOptions options, std::string token_uri, std::string email, std::string key_pem,
                  std::string key_id, std::string scope)
      : CachingSource(std::move(options)),
        token_uri_(std::move(token_uri)),
        email_(std::move(email)),
        key_pem_(std::move(key_pem)),
        key_id_(std::move(key_id)),
        scope_(std::move(scope)) {}

 private:
  base::Result<Token> Fetch() override {
    nlohmann::json header = {{"alg", "RS256"}, {"typ", "JWT"}};
    // The key id is optional in the file, and the header leaves it out rather than sending an
    // empty one.
    if (!key_id_.empty()) header["kid"] = key_id_;
    // The claims take whole seconds. An iat of 1000 gives an exp of 4600, one hour later.
    int64_t iat = absl::ToUnixSeconds(options_.now());
    nlohmann::json claims = {{"iss", email_},
                             {"scope", scope_},
                             {"aud", token_uri_},
                             {"iat", iat},
                             {"exp", iat + absl::ToInt64Seconds(kAssertionLifetime)}};
    BASE_ASSIGN_OR_RETURN(std::string jwt, SignRS256(key_pem_, header.dump(), claims.dump()));
    // The colons of the grant type become "%3A". The JWT passes through unchanged, as its
    // base64url characters and dots are all unreserved.
    std::string form = "grant_type=" + QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                       "&assertion=" + QueryEscape(jwt);
    return Exchange(*options_.transport, options_.now, token_uri_, form);
  }

  std::string token_uri_, email_, key_pem_, key_id_, scope_;
};

// The string field `key` of a credential file; empty when absent.
std::string Field(const nlohmann::json& j, const char* key) {
  // An absent field and one that is not a string look the same to callers, so both end up reported
  // as missing.
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

base::Error Missing(std::string_view kind, const std::vector<std::string>& fields) {
  return base::Errorf("%s credentials lack %s", kind, base::Join(fields, ", "));
}

}  // namespace

// Reads the type, settles the token endpoint, checks the fields that type requires and builds the
// matching source. Nothing is sent here: the first exchange happens on the first GetToken, so
// credentials the server rejects only show up then.
base::Result<std::shared_ptr<TokenSource>> FromCredentialsJSON(std::string_view json,
                                                                const std::vector<std::string>& scopes,
                                                                SourceOptions options) {
  // Callers may leave these two unset; tests can pass their own transport and clock instead.
  if (!options.transport) options.transport = std::make_shared<Transport>();
  if (!options.now) options.now = [] { return absl::Now(); };
  nlohmann::json j = nlohmann::json::parse(json, nullptr, false);
  // The parser's message would quote the text, which holds secrets.
  if (j.is_discarded() || !j.is_object()) return base::New("credentials are not a JSON object");
  std::string type = Field(j, "type");
  std::string token_uri = Field(j, "token_uri");
  // The file's own endpoint comes first, and the option only fills the gap.
  if (token_uri.empty()) token_uri = options.default_token_uri;
  // Checked while loading, so that a malformed endpoint is reported here and not at the first
  // request.
  if (base::Error err = CheckURL(token_uri)) return base::Errorf("credentials: bad token_uri: %w", err);
  std::vector<std::string> missing;
  // Records each absent key instead of stopping at the first, so one error can say
  // "authorized_user credentials lack client_secret, refresh_token".
  auto need = [&](const char* key) {
    std::string v = Field(j, key);
    if (v.empty()) missing.emplace_back(key);
    return v;
  };
  if (type == "authorized_user") {
    std::string id = need("client_id"), secret = need("client_secret"), refresh = need("refresh_token");
    if (!missing.empty()) return Missing(type, missing);
    // The scopes are not used for this type; the refresh form does not send them.
    return std::shared_ptr<TokenSource>(std::make_shared<RefreshTokenSource>(
        std::move(options), std::move(token_uri), std::move(id), std::move(secret), std::move(refresh)));
  }
  if (type == "service_account") {
    std::string email = need("client_email"), key = need("private_key");
    if (!missing.empty()) return Missing(type, missing);
    // private_key_id is read with Field rather than need, because an assertion can be signed
    // without it.
    return std::shared_ptr<TokenSource>(std::make_shared<AssertionSource>(std::move(options), std::move(token_uri),
                                                                          std::move(email), std::move(key),
                                                                          Field(j, "private_key_id"), Join(scopes)));
  }
  if (type.empty()) return base::New("credentials name no \"type\"");
  return base::Errorf("unknown credential type %q: want \"authorized_user\" or \"service_account\"", type);
}

// Builds a compact JWT: header and claims in unpadded base64url, joined by a dot, then the
// signature over exactly that text. The JSON is signed as given, so callers must pass it in its
// final form.
base::Result<std::string> SignRS256(std::string_view pem, std::string_view header_json,
                                    std::string_view claims_json) {
  std::string input = absl::WebSafeBase64Escape(base::AsAbsl(header_json)) + "." +
                      absl::WebSafeBase64Escape(base::AsAbsl(claims_json));
  // The BIO reads straight from pem without copying it, so pem has to outlive it, as it does
  // within this function.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  if (!bio) return base::New("cannot read the private key: out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr),
                                                          EVP_PKEY_free);
  if (!key) return base::New("cannot read the private key: not a PEM private key");
  // RS256 means RSA with SHA-256. An EC key would also load from PEM, so the type is checked
  // before signing.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) return base::New("the private key is not an RSA key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  size_t size = 0;
  // The first EVP_DigestSign has no output buffer and only reports the largest size the signature
  // can have, 256 bytes for a 2048-bit key.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size()) !=
          1) {
    return base::New("cannot sign the assertion");
  }
  std::string signature(size, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    return base::New("cannot sign the assertion");
  }
  // The second call stored the length actually written, which may be less than the size reserved.
  signature.resize(size);
  return input + "." + absl::WebSafeBase64Escape(signature);
}

// Gets a token, cached or new, and sends the request with it. If no token can be had, that error
// is returned and the request is not sent.
base::Result<Response> Client::Do(const Request& req) {
  BASE_ASSIGN_OR_RETURN(Token token, source_->GetToken());
  // The header goes into a copy, so the caller's request stays unchanged and can be sent again
  // with a newer token.
  Request with = req;
  with.headers.emplace_back("Authorization", token.token_type + " " + token.access_token);
  return transport_->Do(with);
}

}  // namespace httpc::oauth
