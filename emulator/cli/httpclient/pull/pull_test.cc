/*
 * Runs the download against a local fake of the hosted API and checks both what comes back and
 * what went over the wire. Each test scripts answers per method and path on the fixture's server,
 * calls Sources with a small hand-made config, then compares the result, the recorded requests or
 * the error text. A path without a scripted answer gives a 404, which several tests rely on to
 * play a resource that is not deployed. The recorded requests include the token fetches, so tests
 * that look at API calls filter those out or count them in.
 */
#include "emulator/cli/httpclient/pull/pull.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/cli/httpclient/httpclient.h"
#include "emulator/cli/httpclient/httpclienttest/httpclienttest.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::pull {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// Must agree with the ids set in Project() and with the project "p1" that the tests pass to
// Sources; otherwise the scripted answers would not match the requested paths.
constexpr char kService[] = "/v1beta/projects/p1/locations/europe-west1/services/movies";

// A config with just the fields that Sources reads: location, service id and connector ids, the
// last in the order given.
config::Config Project(std::vector<std::string> connectors) {
  config::Config cfg;
  cfg.Location = "europe-west1";
  cfg.ServiceID = "movies";
  for (std::string& id : connectors) {
    config::Connector c;
    c.ConnectorID = std::move(id);
    cfg.Connectors.push_back(std::move(c));
  }
  return cfg;
}

std::string Files(const std::string& json_files) { return R"({"source":{"files":)" + json_files + "}}"; }

class PullTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(cloud_.ok()); }
  // Error and log texts name the full URL, so the expected strings are built from the server's own
  // base address.
  std::string URL(const std::string& path) const { return cloud_.server().URL() + path; }

  httpclienttest::FakeCloud cloud_;
};

// Covers the three outcomes for a connector in one run: "a" has a file, "b" is missing and "c"
// answers with an empty list. Only "a" may appear in the result, yet all three must have been
// asked for.
TEST_F(PullTest, SchemaAndEachConnectorThatHasFiles) {
  testutil::FakeHTTPServer& fake = cloud_.server();
  // schema.gql is sent twice, with b.gql in between, to show that the later content replaces the
  // earlier one. The unknown key "extra" must be ignored and not fail the decoding.
  fake.On("GET", std::string(kService) + "/schemas/main",
          {.body = Files(R"([{"path":"schema.gql","content":"old"},{"path":"b.gql","content":"type B"},)"
                         R"({"path":"schema.gql","content":"type A","extra":1}])")});
  fake.On("GET", std::string(kService) + "/connectors/a",
          {.body = Files(R"([{"path":"ops.gql","content":"query Q { a }"}])")});
  fake.On("GET", std::string(kService) + "/connectors/c", {.body = Files("[]")});
  // "b" is not deployed: 404.

  testutil::LogCapture logs;
  // Raised so that verbose request logging, if any, is captured too; the token check at the end is
  // only worth something with that output included.
  testutil::ScopedVerbosity v4(4);
  base::Result<source::Service> got = Sources(cloud_.Context(), Project({"a", "b", "c"}), "p1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_TRUE(got->Schema.has_value());
  EXPECT_EQ(*got->Schema, (source::Sources{{"b.gql", "type B"}, {"schema.gql", "type A"}}));
  EXPECT_EQ(got->Connectors, (std::map<std::string, source::Sources>{{"a", {{"ops.gql", "query Q { a }"}}}}));

  std::vector<std::string> paths;
  for (const testutil::Captured& c : fake.Requests()) {
    // The client fetches its access token from the same server, and that request carries no bearer
    // token yet.
    if (c.path == "/token") continue;
    paths.push_back(c.method + " " + c.path);
    EXPECT_EQ(c.headers.at("authorization"), std::string("Bearer ") + httpclienttest::kToken);
    EXPECT_TRUE(c.body.empty());
  }
  // ElementsAre fixes the order as well as the set: the schema first, then the connectors as the
  // config lists them.
  EXPECT_THAT(paths, ElementsAre(std::string("GET ") + kService + "/schemas/main",
                                 std::string("GET ") + kService + "/connectors/a",
                                 std::string("GET ") + kService + "/connectors/b",
                                 std::string("GET ") + kService + "/connectors/c"));
  // The missing "b" gives exactly one warning. The empty "c" gives none, since a 200 without files
  // is an ordinary answer.
  EXPECT_THAT(logs.messages(google::WARNING),
              ElementsAre("resource is not found: " + URL(std::string(kService) + "/connectors/b")));
  // The token is on the wire only: no log line at -v=4 shows it.
  ASSERT_FALSE(logs.lines().empty());
  // The assertion before this loop matters, because over an empty capture the loop would pass
  // without checking anything.
  for (const auto& line : logs.lines()) EXPECT_THAT(line.message, Not(HasSubstr(httpclienttest::kToken)));
}

TEST_F(PullTest, NothingDeployedAsksForNoConnector) {
  // Four ways to have no schema: a 404, an empty file list, a null source and no source at all.
  // The empty body stands for scripting nothing and has to come first, while the path has no
  // answer yet.
  for (const std::string& body : {std::string(), Files("[]"), std::string(R"({"source":null})"), std::string("{}")}) {
    testutil::FakeHTTPServer& fake = cloud_.server();
    if (!body.empty()) fake.On("GET", std::string(kService) + "/schemas/main", {.body = body});
    base::Result<source::Service> got = Sources(cloud_.Context(), Project({"a"}), "p1");
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_FALSE(got->Schema.has_value()) << body;
    EXPECT_TRUE(got->Connectors.empty()) << body;
    // An empty Connectors map alone would not prove this, as an unscripted connector would give a
    // 404 and be left out as well.
    EXPECT_EQ(fake.Count(std::string(kService) + "/connectors/a"), 0) << body;
  }
}

// Goes through the failures in the order call() tests them for: status, then decoding, with the
// broken-off body last. Each round scripts the same path anew, so the latest answer is the one
// that counts.
TEST_F(PullTest, FailuresOfTheSchemaRequest) {
  const std::string url = URL(std::string(kService) + "/schemas/main");
  struct Case {
    testutil::Answer answer;
    std::string error;
  };
  // The errors are prefixes. Where one ends in "Error: ", the rest is the wording of the JSON
  // parser or the transport, which this test does not pin down. The byte lists are the bodies in
  // decimal: "no json" starts with 110 111 for "n" and "o".
  const std::vector<Case> cases = {
      {{.status = 403, .body = "denied"},
       "request to " + url +
           " failed with HTTP status code 403. Take the following steps on your project to remediate:\n"
           "1. Ensure tessaro.api.halvorn.com is enabled on your project.\n"
           "2. Set Halvorn Cloud application default credentials. See " +
           httpclient::kCredentialsDocs +
           " for more details.\n"
           "3. Add the Corvane Tessaro API Viewer role to your user in the project."},
      {{.status = 500, .body = "boom"}, "request to " + url + " failed with HTTP status code 500"},
      {{.body = "no json"}, "failed to parse response from " + url +
                                ". Response: [110 111 32 106 115 111 110]. Error: "},
      {{.body = ""}, "failed to parse response from " + url + ". Response: []. Error: "},
      {{.body = R"({"source":{"files":[{"path":1}]}})"},
       "failed to parse response from " + url +
           ". Response: [123 34 115 111 117 114 99 101 34 58 123 34 102 105 108 101 115 34 58 91 123 34 112 97 116 "
           "104 34 58 49 125 93 125 125]. Error: json: cannot unmarshal number into Go struct field "
           "deployedSources.source.files.path of type string"},
      {{.body = R"({"source":)", .cut_short = true}, "failed to read response from " + url + ". Error: "},
  };
  for (const Case& c : cases) {
    cloud_.server().On("GET", std::string(kService) + "/schemas/main", c.answer);
    base::Result<source::Service> got = Sources(cloud_.Context(), Project({"a"}), "p1");
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_THAT(got.error().Message(), testing::StartsWith(c.error));
  }

  // A connector's failure ends the download too.
  cloud_.server().On("GET", std::string(kService) + "/schemas/main", {.body = Files(R"([{"path":"s.gql"}])")});
  cloud_.server().On("GET", std::string(kService) + "/connectors/a", {.status = 502});
  base::Result<source::Service> got = Sources(cloud_.Context(), Project({"a"}), "p1");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Message(), "request to " + URL(std::string(kService) + "/connectors/a") +
                                       " failed with HTTP status code 502");
}

// Two failures before any status exists: the API host refuses the connection, or the client cannot
// be built. They carry different prefixes, and the first one also ends with the credentials hint.
TEST_F(PullTest, NoAnswerOrNoCredentials) {
  httpclient::Settings down = cloud_.Settings();
  // Only the API address changes; the token still comes from the fake, so the failure is that of
  // the GET itself.
  down.api_endpoint = "http://127.0.0.1:1";
  request::Context ctx = httpclient::WithClients(request::Context(), std::make_shared<httpclient::Clients>(down));
  base::Result<source::Service> got = Sources(ctx, Project({}), "p1");
  ASSERT_FALSE(got.ok());
  const std::string url = std::string("http://127.0.0.1:1") + kService + "/schemas/main";
  // Start and end are checked separately because the transport's own error text sits between them.
  EXPECT_THAT(got.error().Message(), testing::StartsWith("failed to send GET request to " + url + ". Error: Get \""));
  EXPECT_THAT(got.error().Message(),
              testing::EndsWith(std::string("\nPlease ensure that you have set up Halvorn Cloud application default "
                                            "credentials. See ") +
                                httpclient::kCredentialsDocs + " for more details."));

  httpclient::Settings no_creds = cloud_.Settings();
  // Here the API address still points at the fake, so the error can only come from loading the
  // credentials.
  no_creds.credentials_file = "/nonexistent/creds.json";
  ctx = httpclient::WithClients(request::Context(), std::make_shared<httpclient::Clients>(no_creds));
  got = Sources(ctx, Project({}), "p1");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(),
              testing::StartsWith("failed to build HTTP client for calling Corvane Tessaro. Error: failed to set up "
                                  "an OAuth token source. Error open /nonexistent/creds.json: "));
}

TEST_F(PullTest, IdsAreCheckedAndEscaped) {
  config::Config cfg = Project({"ops/v1"});
  cfg.ServiceID = "my svc";
  const std::string service = "/v1beta/projects/p1/locations/europe-west1/services/my%20svc";
  // The fake matches on the decoded path, hence the plain space here, while the recorded target
  // below keeps the escaped form my%20svc. The connector is left unscripted; its 404 does not
  // matter, as only its target is looked at.
  cloud_.server().On("GET", "/v1beta/projects/p1/locations/europe-west1/services/my svc/schemas/main",
                     {.body = Files(R"([{"path":"s.gql","content":""}])")});
  base::Result<source::Service> got = Sources(cloud_.Context(), cfg, "p1");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  std::vector<std::string> targets;
  for (const testutil::Captured& c : cloud_.server().Requests()) {
    if (c.path != "/token") targets.push_back(c.target);
  }
  EXPECT_THAT(targets, ElementsAre(service + "/schemas/main", service + "/connectors/ops%2Fv1"));

  struct Case {
    std::string project, location, service, connector, error;
  };
  // Each case breaks exactly one id and leaves the others valid, so the expected message can come
  // from one check only.
  const std::vector<Case> cases = {
      {"", "l", "s", "c", "project id is empty"},
      {"p", "", "s", "c", "location id is empty"},
      {"p", "l", "", "c", "service id is empty"},
      {"p", "l", "s", "", "connector id is empty"},
      {"../p", "l", "s", "c", R"(invalid project id "../p")"},
      {"p", "evil.example/", "s", "c", R"(invalid location id "evil.example/")"},
      {"p", "l", "..", "c", R"(invalid service id "..")"},
  };
  // Taken as a baseline, since the first half of the test has already left requests on the server.
  size_t before = cloud_.server().Requests().size();
  for (const Case& c : cases) {
    config::Config bad = Project({c.connector});
    bad.Location = c.location;
    bad.ServiceID = c.service;
    // The schema request must succeed for the connector to be asked for.
    cloud_.server().On("GET", "/v1beta/projects/p/locations/l/services/s/schemas/main",
                       {.body = Files(R"([{"path":"s.gql"}])")});
    got = Sources(cloud_.Context(), bad, c.project);
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_THAT(got.error().Message(), HasSubstr(c.error));
  }
  // Only the one connector case reached the schema request.
  EXPECT_EQ(cloud_.server().Requests().size() - before, 2u);
}

}  // namespace
}  // namespace tessaro::pull
