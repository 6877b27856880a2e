/*
 * Exercises the client cache, the credential errors, the choice of Clients by context and the id
 * checks. The cache test runs against a FakeCloud, whose local server answers token and API
 * requests, and moves time by a variable instead of waiting. Counting the requests to /token shows
 * when a client was really replaced. The other tests need no server, except the context test,
 * which compares its URL with the settings.
 */
#include "emulator/cli/httpclient/httpclient.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "emulator/cli/httpclient/httpclienttest/httpclienttest.h"

namespace tessaro::httpclient {
namespace {

using ::testing::HasSubstr;

// Follows one Clients through reuse, renewal, a failed renewal and recovery, at seconds 0, 59, 60
// and 120 of the fake clock.
TEST(HttpClientTest, OneClientPerMinuteAndAFailedRenewalKeepsNothingBroken) {
  httpclienttest::FakeCloud cloud;
  ASSERT_TRUE(cloud.ok());
  cloud.server().On("GET", "/api", {.body = "{}"});
  absl::Time now = absl::FromUnixSeconds(1700000000);
  // The clock captures `now` by reference, so each `now +=` below moves the time that `clients`
  // sees.
  Settings settings = cloud.Settings([&now] { return now; });
  Clients clients(settings);
  request::Context ctx;

  auto first = clients.Get(ctx);
  ASSERT_TRUE(first.ok()) << first.error().Message();
  now += absl::Seconds(59);
  auto again = clients.Get(ctx);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->get(), again->get());
  ASSERT_TRUE((*again)->Do({.url = cloud.server().URL() + "/api"}).ok());
  ASSERT_TRUE((*again)->Do({.url = cloud.server().URL() + "/api"}).ok());
  // Two requests through the same client needed one token between them.
  EXPECT_EQ(cloud.server().Count("/token"), 1);

  // At 60 seconds a new client, with a token of its own.
  now += absl::Seconds(1);
  auto renewed = clients.Get(ctx);
  ASSERT_TRUE(renewed.ok());
  // `first` still holds the old client, so its address cannot have been reused and the comparison
  // is sound.
  EXPECT_NE(first->get(), renewed->get());
  ASSERT_TRUE((*renewed)->Do({.url = cloud.server().URL() + "/api"}).ok());
  EXPECT_EQ(cloud.server().Count("/token"), 2);
  EXPECT_EQ(cloud.server().Requests().back().headers["authorization"],
            std::string("Bearer ") + httpclienttest::kToken);
  // The old client still works for whoever holds it.
  EXPECT_TRUE((*first)->Do({.url = cloud.server().URL() + "/api"}).ok());

  // Broken credentials: the renewal fails, the next Get tries again.
  std::ofstream(cloud.credentials_file()) << "{";
  // Moves the clock to 120, where the client made at 60 has expired; any earlier, Get would return
  // it without reading the broken file.
  now += absl::Seconds(60);
  auto broken = clients.Get(ctx);
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Message(),
            "failed to set up an OAuth token source. Error credentials are not a JSON object");
  // The temporary stream closes at the end of this statement, so the file is complete before the
  // next Get reads it.
  std::ofstream(cloud.credentials_file())
      << R"({"type":"authorized_user","client_id":"c","client_secret":"s","refresh_token":"r","token_uri":")"
      << cloud.server().URL() << R"(/token"})";
  // The clock has not moved since the failure. Get still builds a client because the failed call
  // left the creation time at 60.
  auto mended = clients.Get(ctx);
  ASSERT_TRUE(mended.ok()) << mended.error().Message();
  EXPECT_NE(mended->get(), renewed->get());
}

// Covers both ways to have no credentials: a named file that does not exist, and no name with
// nothing under the home folder.
TEST(HttpClientTest, MissingCredentials) {
  Settings from_env;
  from_env.credentials_file = "/nonexistent/creds.json";
  // Set by hand to get the message that names the variable, without touching the environment.
  from_env.credentials_from_env = true;
  auto failed = Clients(from_env).Get(request::Context());
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            "failed to set up an OAuth token source. Error error getting credentials using "
            "HALVORN_APPLICATION_CREDENTIALS environment variable: open /nonexistent/creds.json: No such file or "
            "directory");

  // The well-known file under a home without one.
  const char* home = std::getenv("HOME");
  // Copied because setenv may invalidate the pointer that getenv returned.
  std::string saved = home ? home : "";
  setenv("HOME", "/nonexistent", 1);
  failed = Clients(Settings()).Get(request::Context());
  // Restored before the assertions, since a failing ASSERT leaves the test at once.
  if (home) setenv("HOME", saved.c_str(), 1);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().Message(),
            std::string("failed to set up an OAuth token source. Error could not find default credentials. See ") +
                kCredentialsDocs + " for more information");
}

TEST(HttpClientTest, ContextCarriesItsOwnClients) {
  httpclienttest::FakeCloud cloud;
  ASSERT_TRUE(cloud.ok());
  request::Context ctx = cloud.Context();
  EXPECT_EQ(Of(ctx).settings().api_endpoint, cloud.server().URL());
  // Compares addresses: a bare context yields the process-wide object itself. Get is not called on
  // it, so no credentials are needed here.
  EXPECT_EQ(&Of(request::Context()), &Default());
}

TEST(HttpClientTest, IdChecks) {
  struct Case {
    // The three checks in the table share this signature; CheckSegment also takes a kind and is
    // tested after the loop.
    base::Error (*check)(std::string_view);
    std::string id;
    std::string error;  // empty: accepted
  };
  // Errors are matched as substrings, so some rows give only the start of the message.
  const std::vector<Case> cases = {
      {CheckProject, "my-proj", ""},
      {CheckProject, "example.com:proj-1", ""},
      {CheckProject, "", "project id is empty"},
      {CheckProject, "..", R"(invalid project id "..": a project id is lower-case letters, digits, '.', ':' and '-')"},
      {CheckProject, "p/../x", R"(invalid project id "p/../x": )"},
      {CheckProject, "Proj", R"(invalid project id "Proj": )"},
      {CheckLocation, "europe-west1", ""},
      {CheckLocation, "", "location id is empty"},
      {CheckLocation, "evil.example/", R"(invalid location id "evil.example/": a location id is lower-case letters, )"
                                       "digits and '-'"},
      {CheckLocation, "a.b", R"(invalid location id "a.b")"},
      {CheckModel, "quorvel@003", ""},
      {CheckModel, "Text_Embed.v2-1", ""},
      {CheckModel, "", "model id is empty"},
      {CheckModel, "..", R"(invalid model id "..": a model id is letters, digits, '@', '.', '_' and '-', starting )"
                         "with a letter or digit"},
      {CheckModel, ".hidden", R"(invalid model id ".hidden")"},
      {CheckModel, "-x", R"(invalid model id "-x")"},
      {CheckModel, "a/b", R"(invalid model id "a/b")"},
      {CheckModel, "a%2Fb", R"(invalid model id "a%2Fb")"},
      {CheckModel, "a:predict?x", R"(invalid model id "a:predict?x")"},
  };
  for (const Case& c : cases) {
    base::Error err = c.check(c.id);
    if (c.error.empty()) {
      EXPECT_FALSE(err) << c.id << ": " << err.Message();
    } else {
      // Stops here when a bad id was accepted, before the message of an empty error is compared.
      ASSERT_TRUE(err) << c.id;
      EXPECT_THAT(err.Message(), HasSubstr(c.error)) << c.id;
    }
  }
  // A slash and a space are accepted, unlike in the other three checks.
  EXPECT_FALSE(CheckSegment("service", "a/b c"));
  EXPECT_EQ(CheckSegment("connector", "").Message(), "connector id is empty");
  EXPECT_EQ(CheckSegment("service", "..").Message(), R"(invalid service id "..")");
}

}  // namespace
}  // namespace tessaro::httpclient
