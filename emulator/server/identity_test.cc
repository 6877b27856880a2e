/*
 * Tests how a call's identity header becomes a user, and which text may reach the logs on the way.
 * Payloads are encoded into unsigned tokens, placed in call metadata and passed through
 * UserFromHeader, or given straight to ParseUnverifiedJWT. Results are checked as a user, a null
 * user or an exact error text. The logging tests compare the caller's message with LogText,
 * capture the line written at verbosity 3, and check the key matching that filters it.
 */
#include "emulator/server/identity.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "absl/strings/escaping.h"
#include "lib/base/strings.h"
#include "lib/base/value_json.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string B64(std::string_view s) { return absl::WebSafeBase64Escape(base::AsAbsl(s)); }  // unpadded
// Only the middle part varies, because the parser counts the three parts but decodes just the
// second. The first and last can therefore stay fixed.
std::string Token(std::string_view payload) { return "eyJhbGciOiJub25lIn0." + B64(payload) + ".sig"; }

// Keeps the header strings alive beside the map built from them; each test holds the fixture in a
// local declared before the map. Repeated keys must survive emplace, since the two-headers case
// and the x-a pair rely on them.
struct MetadataFixture {
  std::vector<std::pair<std::string, std::string>> entries;
  Metadata md() const {
    Metadata out;
    for (const auto& [k, v] : entries) out.emplace(k, v);
    return out;
  }
};

TEST(IdentityTest, CallerOfTheTokenHeader) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string uid;    // expected user; empty with no user
    std::string error;  // expected error text
  };
  // Compared as text with the serialized claims below, so spacing and key order matter here.
  const std::string claims = R"({"sub":"u1","email_verified":true,"corvane":{"sign_in_provider":"password"}})";
  // Byte offsets count within the payload part, not the whole token. {"sub":"u"} is 11 bytes,
  // which encode to 15 characters, so the first "=" sits at index 15. "abcde" has only legal
  // characters, but 5 % 4 is 1, so its last index, 4, is reported.
  const std::vector<Case> cases = {
      {"no header", {{"other", "x"}}, "", ""},
      {"empty value", {{"x-corvane-auth-token", ""}}, "", ""},
      {"valid unsigned token", {{"x-corvane-auth-token", Token(claims)}}, "u1", ""},
      {"no sub", {{"x-corvane-auth-token", Token(R"({"email":"a@b"})")}}, "", "missing required 'sub' in the auth claims"},
      {"empty sub", {{"x-corvane-auth-token", Token(R"({"sub":""})")}}, "", "missing required 'sub' in the auth claims"},
      {"numeric sub", {{"x-corvane-auth-token", Token(R"({"sub":7})")}}, "", "missing required 'sub' in the auth claims"},
      {"two headers",
       {{"x-corvane-auth-token", Token(claims)}, {"x-corvane-auth-token", Token(claims)}},
       "",
       "unable to parse auth token, multiple authorization headers detected"},
      {"two parts", {{"x-corvane-auth-token", "abc.def"}}, "", "unable to parse JWT `abc.def`, invalid format"},
      {"four parts", {{"x-corvane-auth-token", "a.b.c.d"}}, "", "unable to parse JWT `a.b.c.d`, invalid format"},
      {"back-quote in token", {{"x-corvane-auth-token", "a`b"}}, "", "unable to parse JWT \"a`b\", invalid format"},
      {"padded payload",
       {{"x-corvane-auth-token", "h." + B64(R"({"sub":"u"})") + "==.s"}},
       "",
       "unable to decode base64 JWT claims: illegal base64 data at input byte 15"},
      {"standard alphabet", {{"x-corvane-auth-token", "h.a+b/.s"}}, "", "unable to decode base64 JWT claims: illegal base64 data at input byte 1"},
      {"impossible length", {{"x-corvane-auth-token", "h.abcde.s"}}, "", "unable to decode base64 JWT claims: illegal base64 data at input byte 4"},
      {"payload not JSON", {{"x-corvane-auth-token", Token("not json")}}, "", "unable to unmarshal JWT claims `not json`"},
      {"payload a JSON list", {{"x-corvane-auth-token", Token("[1]")}}, "", "unable to unmarshal JWT claims `[1]`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetadataFixture f{c.headers};
    Metadata md = f.md();
    auto r = UserFromHeader(&md);
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // A missing or empty header is a successful result holding a null user, distinct from a
    // failure.
    if (c.uid.empty()) {
      EXPECT_EQ(*r, nullptr);
    } else {
      ASSERT_NE(*r, nullptr);
      EXPECT_EQ((*r)->UID, c.uid);
      EXPECT_EQ((*r)->SignInProvider(), "password");  // the claims reach the access checks unchanged
      auto json = base::ToJSON(base::Value(*(*r)->Token));
      ASSERT_TRUE(json.ok());
      EXPECT_EQ(*json, claims);
    }
  }
  auto none = UserFromHeader(nullptr);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, nullptr);
}

TEST(IdentityTest, TokensStayOutOfLogs) {
  const std::string secret = "secret-token-text";
  // With no dot the text is a single part, so it fails the three-part check; the log form gives
  // only the sizes, 17 bytes and 1 part.
  auto bad = ParseUnverifiedJWT(secret);
  ASSERT_FALSE(bad.ok());
  EXPECT_THAT(bad.error().Message(), HasSubstr(secret));  // the caller's text quotes it
  EXPECT_THAT(LogText(bad.error()), Not(HasSubstr(secret)));
  EXPECT_THAT(LogText(bad.error()), HasSubstr("invalid format"));

  // This payload decodes but is not JSON, which reaches the other error that quotes its input.
  auto payload = ParseUnverifiedJWT(Token("secret-payload"));
  ASSERT_FALSE(payload.ok());
  EXPECT_THAT(LogText(payload.error()), Not(HasSubstr("secret-payload")));
  EXPECT_EQ(LogText(base::New("plain")), "plain");

  // The header message is a VLOG(3), so verbosity must be raised before the call.
  testutil::ScopedVerbosity v(3);
  testutil::LogCapture logs;
  // The gateway forwards HTTP headers under its prefix, and callers can add
  // their own: every credential stays out, whatever precedes it.
  MetadataFixture f{{{"authorization", "Bearer " + secret},
                     {"gateway-authorization", "Bearer " + secret},
                     {"gateway-proxy-authorization", "Basic " + secret},
                     {"gateway-cookie", "sid=" + secret},
                     {"set-cookie", "sid=" + secret},
                     {"gateway-x-corvane-auth-token", secret},
                     {"x-b", "2"},
                     {"x-a", "1"},
                     {"x-a", "0"},
                     {"gateway-user-agent", "curl"}}};
  Metadata md = f.md();
  // The exact token header is absent, as the prefixed one does not match the lookup, so the
  // metadata gets logged.
  auto r = UserFromHeader(&md);
  ASSERT_TRUE(r.ok());
  auto lines = logs.messages(google::GLOG_INFO);
  ASSERT_EQ(lines.size(), 1u);
  // Keys come out sorted, but values under one key keep their order, hence 1 before 0.
  EXPECT_EQ(lines[0], "Cannot find \"x-corvane-auth-token\" header: map[gateway-user-agent:[curl] x-a:[1 0] x-b:[2]]");
}

TEST(IdentityTest, CredentialKeysByTheirLastWords) {
  // The empty key is shorter than every credential name, so the length test skips it before any
  // substring is taken.
  const std::pair<std::string_view, bool> cases[] = {
      {"authorization", true},
      {"proxy-authorization", true},
      {"gateway-authorization", true},
      {"cookie", true},
      {"gateway-set-cookie", true},
      {"x-corvane-auth-token", true},
      {"gateway-x-corvane-auth-token", true},
      // Only whole words: these merely end in the same letters, or start so.
      {"xauthorization", false},
      {"fortune-cookies", false},
      {"authorization-mode", false},
      {"x-request-id", false},
      {"", false},
  };
  for (const auto& [key, want] : cases) EXPECT_EQ(CarriesCredentials(key), want) << key;
}

}  // namespace
}  // namespace tessaro::server
