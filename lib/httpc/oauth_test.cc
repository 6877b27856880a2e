#include "lib/httpc/oauth.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "absl/strings/escaping.h"
#include "absl/strings/str_split.h"
#include "tests/testutil/fake_http.h"

namespace httpc::oauth {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

struct ManualClock {
  absl::Time now = absl::FromUnixSeconds(1700000000);
  Clock fn() {
    return [this] { return now; };
  }
};

// The form fields of a token request.
std::map<std::string, std::string> Form(const std::string& body) {
  std::map<std::string, std::string> out;
  for (absl::string_view pair : absl::StrSplit(body, '&')) {
    std::pair<std::string, std::string> kv = absl::StrSplit(pair, absl::MaxSplits('=', 1));
    out[kv.first] = kv.second;
  }
  return out;
}

std::string Unbase64(std::string_view s) {
  std::string out;
  EXPECT_TRUE(absl::WebSafeBase64Unescape(absl::string_view(s.data(), s.size()), &out));
  return out;
}

TEST(OAuthTest, RefreshTokenIsExchangedOnceAndRenewedBeforeItExpires) {
  testutil::FakeHTTPServer fake;
  ASSERT_TRUE(fake.ok());
  fake.On("POST", "/token", {.body = R"({"access_token":"tok-1","token_type":"bearer","expires_in":3600})"});
  fake.On("GET", "/api", {.body = "{}"});
  ManualClock clock;
  nlohmann::json creds = {{"type", "authorized_user"},
                          {"client_id", "cid"},
                          {"client_secret", "s3cret"},
                          {"refresh_token", "r&t"},
                          {"token_uri", fake.URL() + "/token"}};
  auto source = FromCredentialsJSON(creds.dump(), {"https://auth.example/scope"}, {.now = clock.fn()});
  ASSERT_TRUE(source.ok()) << source.error().Message();
  Client client(*source, std::make_shared<Transport>());

  for (int i = 0; i < 2; ++i) {
    base::Result<Response> resp = client.Do({.url = fake.URL() + "/api"});
    ASSERT_TRUE(resp.ok()) << resp.error().Message();
  }
  EXPECT_EQ(fake.Count("/token"), 1);
  std::vector<testutil::Captured> seen = fake.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].headers["content-type"], "application/x-www-form-urlencoded");
  EXPECT_EQ(Form(seen[0].body), (std::map<std::string, std::string>{{"grant_type", "refresh_token"},
                                                                     {"client_id", "cid"},
                                                                     {"client_secret", "s3cret"},
                                                                     {"refresh_token", "r%26t"}}));
  EXPECT_EQ(seen[1].headers["authorization"], "Bearer tok-1");
  EXPECT_EQ(seen[2].headers["authorization"], "Bearer tok-1");

  // Ten seconds before it runs out the token is renewed.
  clock.now += absl::Seconds(3600 - 10);
  ASSERT_TRUE(client.Do({.url = fake.URL() + "/api"}).ok());
  EXPECT_EQ(fake.Count("/token"), 2);
}

TEST(OAuthTest, ServiceAccountSignsItsAssertion) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_RSA_gen(2048), EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
  ASSERT_EQ(PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), 1);
  char* data = nullptr;
  long len = BIO_get_mem_data(out.get(), &data);
  std::string pem(data, static_cast<size_t>(len));

  testutil::FakeHTTPServer fake;
  ASSERT_TRUE(fake.ok());
  fake.On("POST", "/token", {.body = R"({"access_token":"sa-tok","expires_in":60})"});
  fake.On("GET", "/api", {.body = "{}"});
  ManualClock clock;
  nlohmann::json creds = {{"type", "service_account"},
                          {"client_email", "robot@proj.example"},
                          {"private_key", pem},
                          {"private_key_id", "k1"},
                          {"token_uri", fake.URL() + "/token"}};
  auto source = FromCredentialsJSON(creds.dump(), {"https://auth.example/scope"}, {.now = clock.fn()});
  ASSERT_TRUE(source.ok()) << source.error().Message();
  Client client(*source, std::make_shared<Transport>());
  ASSERT_TRUE(client.Do({.url = fake.URL() + "/api"}).ok());
  EXPECT_EQ(fake.Requests().at(1).headers["authorization"], "Bearer sa-tok");

  std::map<std::string, std::string> form = Form(fake.Requests().at(0).body);
  EXPECT_EQ(form["grant_type"], "urn%3Aietf%3Aparams%3Aoauth%3Agrant-type%3Ajwt-bearer");
  std::vector<std::string> parts = absl::StrSplit(form["assertion"], '.');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(nlohmann::json::parse(Unbase64(parts[0])),
            nlohmann::json({{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "k1"}}));
  nlohmann::json claims = nlohmann::json::parse(Unbase64(parts[1]));
  EXPECT_EQ(claims["iss"], "robot@proj.example");
  EXPECT_EQ(claims["aud"], fake.URL() + "/token");
  EXPECT_EQ(claims["scope"], "https://auth.example/scope");
  EXPECT_EQ(claims["iat"], 1700000000);
  EXPECT_EQ(claims["exp"], 1700003600);

  // The signature verifies with the public half.
  std::string input = parts[0] + "." + parts[1];
  std::string sig = Unbase64(parts[2]);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  ASSERT_EQ(EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(input.data()), input.size()),
            1);
}

TEST(OAuthTest, BadCredentialsAndRefusedTokensNameTheProblemNotTheSecret) {
  struct Case {
    std::string json;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"type":"authorized_user","refresh_token":"SECRET", oops})", "credentials are not a JSON object"},
      {R"(["SECRET"])", "credentials are not a JSON object"},
      {R"({"refresh_token":"SECRET"})", "credentials name no \"type\""},
      {R"({"type":"external_account","refresh_token":"SECRET"})",
       "unknown credential type \"external_account\": want \"authorized_user\" or \"service_account\""},
      {R"({"type":"authorized_user","refresh_token":"SECRET"})",
       "authorized_user credentials lack client_id, client_secret"},
      {R"({"type":"service_account","client_email":"a@b"})", "service_account credentials lack private_key"},
      {R"({"type":"authorized_user","client_id":"c","client_secret":"SECRET","refresh_token":"r","token_uri":"x"})",
       "credentials: bad token_uri: "},
  };
  for (const Case& c : cases) {
    auto source = FromCredentialsJSON(c.json, {"s"}, {.default_token_uri = "https://oauth.example/token"});
    ASSERT_FALSE(source.ok()) << c.json;
    EXPECT_THAT(source.error().Message(), HasSubstr(c.error));
    EXPECT_THAT(source.error().Message(), Not(HasSubstr("SECRET")));
  }

  // A bad private key fails when the first token is due.
  auto bad_key = FromCredentialsJSON(R"({"type":"service_account","client_email":"a@b","private_key":"SECRET"})",
                                     {"s"}, {.default_token_uri = "https://oauth.example/token"});
  ASSERT_TRUE(bad_key.ok());
  base::Result<Token> token = (*bad_key)->GetToken();
  ASSERT_FALSE(token.ok());
  EXPECT_EQ(token.error().Message(), "cannot read the private key: not a PEM private key");

  // A refused exchange: the request is never sent.
  testutil::FakeHTTPServer fake;
  ASSERT_TRUE(fake.ok());
  fake.On("POST", "/token", {.status = 400, .body = R"({"error":"invalid_grant"})"});
  nlohmann::json creds = {{"type", "authorized_user"},
                          {"client_id", "c"},
                          {"client_secret", "SECRET"},
                          {"refresh_token", "SECRET"},
                          {"token_uri", fake.URL() + "/token"}};
  auto source = FromCredentialsJSON(creds.dump(), {"s"}, {});
  ASSERT_TRUE(source.ok());
  Client client(*source, std::make_shared<Transport>());
  base::Result<Response> resp = client.Do({.url = fake.URL() + "/api"});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "oauth2: cannot fetch token: status 400\nResponse: {\"error\":\"invalid_grant\"}");
  EXPECT_EQ(fake.Count("/api"), 0);

  fake.On("POST", "/token", {.body = R"({"token_type":"Bearer"})"});
  resp = client.Do({.url = fake.URL() + "/api"});
  ASSERT_FALSE(resp.ok());
  EXPECT_EQ(resp.error().Message(), "oauth2: server response missing access_token");
}

}  // namespace
}  // namespace httpc::oauth
