/*
 * Runs the embedding generator against a fake cloud server and checks both what is sent and what
 * comes back. The fixture supplies a context whose identity matches the path the server answers
 * on; each test then sets an answer, or builds a context with other settings, and compares the
 * values or the start of the error message. The last test covers the URL itself and the ids that
 * must be refused before anything is sent.
 */
#include "emulator/cli/dev/sorbelai/sorbelai.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "emulator/cli/httpclient/httpclient.h"
#include "emulator/cli/httpclient/httpclienttest/httpclienttest.h"
#include "emulator/server/context/context.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::sorbelai {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Has to agree with the project and location in Ctx() and the default model of Embed(). The @ of
// the model id stays unescaped in the path.
constexpr char kPath[] = "/v1/projects/p1/locations/europe-west1/publishers/halvorn/models/quorvel@003:predict";
// How the request for "a cat" looks in error messages, in the %+v form.
constexpr char kDump[] = "{Instances:[{Content:a cat}]}";

// gtest builds a new fixture for each test, so answers and recorded requests do not carry over
// from one test to the next.
class SorbelTest : public ::testing::Test {
 protected:
  // The fake can fail to start; asserting it here stops the test before it uses a broken server.
  void SetUp() override { ASSERT_TRUE(cloud_.ok()); }
  // Puts the identity in first and lets the fake cloud add its clients on top, so calls go to the
  // local server and not to a regional host.
  request::Context Ctx() const {
    return cloud_.Context(emulatorcontext::New(request::Context(), "p1", "europe-west1", "movies"));
  }
  std::string URL() const { return cloud_.server().URL() + kPath; }
  base::Result<base::List> Embed(std::string_view model = "quorvel@003") {
    return NewGenerator()->GenerateEmbedding(Ctx(), model, "a cat");
  }

  httpclienttest::FakeCloud cloud_;
};

TEST_F(SorbelTest, FirstPredictionsValuesAsDecoded) {
  // Two predictions with unrelated keys around them: only the values of the first may come back,
  // and the 9 of the second must not.
  cloud_.server().On("POST", kPath,
                     {.body = R"({"predictions":[{"embeddings":{"values":[0.5,-1,"x"],"statistics":{}}},)"
                              R"({"embeddings":{"values":[9]}}],"deployedModelId":"d"})"});
  testutil::LogCapture logs;
  // Raises the log level so that the token search at the end also sees verbose lines.
  testutil::ScopedVerbosity v4(4);
  base::Result<base::List> got = Embed();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // Numbers come as floats; anything else is passed on for the caller to check.
  EXPECT_EQ(base::Sprintf("%v", base::Value(*got)), "[0.5 -1 x]");
  // -1 has no decimal point in the JSON and must still arrive as a float.
  ASSERT_TRUE((*got)[1].is_float());

  const testutil::Captured sent = cloud_.server().Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.body, R"({"instances":[{"content":"a cat"}]})");
  EXPECT_EQ(sent.headers.at("content-type"), "application/json");
  EXPECT_EQ(sent.headers.at("authorization"), std::string("Bearer ") + httpclienttest::kToken);
  for (const auto& line : logs.lines()) EXPECT_THAT(line.message, Not(HasSubstr(httpclienttest::kToken)));
}

TEST_F(SorbelTest, FailedPredictions) {
  struct Case {
    testutil::Answer answer;
    std::string error;
  };
  // One row for each way an answer can be bad, from the status through a body that breaks off to a
  // list without predictions. Rows without a status reach the decoding steps. The numbers in
  // brackets are the bytes of the body: 123 34 112 is the start of {"predictions", that is {, "
  // and p.
  const std::vector<Case> cases = {
      {{.status = 403, .body = "SECRET BODY"},
       "predict request to " + URL() + " for " + kDump +
           " failed with http status code 403. Take the following steps on your project to remediate: \n"
           "1. Ensure sorbel.api.halvorn.com is enabled on your project. \n"
           "2. Set halvorn cloud application default credentials. \n"
           "3. Add Sorbel AI User role to your user in the project."},
      {{.status = 500, .body = "quota exceeded"},
       "predict request to " + URL() + " for " + kDump + " failed with http status code 500\nResponse: quota exceeded"},
      {{.body = "oops"}, "failed to parse predict response from " + URL() + " with request " + kDump +
                             ". Response [111 111 112 115]. Error "},
      {{.body = R"({"predictions":{}})"},
       "failed to parse predict response from " + URL() + " with request " + kDump +
           ". Response [123 34 112 114 101 100 105 99 116 105 111 110 115 34 58 123 125 125]. Error json: cannot "
           "unmarshal object into Go struct field predictResponse.predictions of type []sorbelai.prediction"},
      {{.body = "{", .cut_short = true},
       "failed to read response from " + URL() + " for predict request " + kDump + ". Error "},
      {{.body = R"({"predictions":[]})"}, R"(the predict response of model "quorvel@003" holds no prediction)"},
  };
  for (const Case& c : cases) {
    // Sets a new answer for the same path, so the next call gets this row's reply.
    cloud_.server().On("POST", kPath, c.answer);
    base::Result<base::List> got = Embed();
    ASSERT_FALSE(got.ok()) << c.error;
    // Only the start is compared, as some messages end in text from the JSON parser or the
    // transport.
    EXPECT_THAT(got.error().Message(), StartsWith(c.error));
    // The body of a 403 must not be shown, unlike that of the 500 row, which is quoted in full.
    if (c.answer.status == 403) {
      EXPECT_THAT(got.error().Message(), Not(HasSubstr("SECRET")));
    }
  }

  httpclient::Settings down = cloud_.Settings();
  // Nothing is expected to listen on port 1, so the connection itself fails and no status is ever
  // received.
  down.sorbel_endpoint = "http://127.0.0.1:1";
  request::Context ctx = httpclient::WithClients(emulatorcontext::New(request::Context(), "p1", "europe-west1", "s"),
                                                 std::make_shared<httpclient::Clients>(down));
  base::Result<base::List> got = NewGenerator()->GenerateEmbedding(ctx, "quorvel@003", "a cat");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), StartsWith(std::string("failed to send predict request to http://127.0.0.1:1") +
                                                kPath + " for " + kDump + ". Error Post \""));

  httpclient::Settings no_creds = cloud_.Settings();
  // The credentials file can't be opened, so building the client fails and the call ends before
  // any request is sent.
  no_creds.credentials_file = "/nonexistent";
  ctx = httpclient::WithClients(emulatorcontext::New(request::Context(), "p1", "europe-west1", "s"),
                                std::make_shared<httpclient::Clients>(no_creds));
  got = NewGenerator()->GenerateEmbedding(ctx, "quorvel@003", "a cat");
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), StartsWith("failed to build http client for calling Sorbel. Error failed to set "
                                                "up an OAuth token source. Error open /nonexistent: "));
}

TEST_F(SorbelTest, EndpointsAndIds) {
  // Made without the fake cloud, so no endpoint setting applies and the regional host is built
  // from the location.
  request::Context identity = emulatorcontext::New(request::Context(), "p1", "us-central1", "s");
  auto regional = sorbelapiEndpoint(identity, "quorvel-004", "predict");
  ASSERT_TRUE(regional.ok()) << regional.error().Message();
  EXPECT_EQ(*regional,
            "https://us-central1-sorbel.api.halvorn.com/v1/projects/p1/locations/us-central1/publishers/halvorn/"
            "models/quorvel-004:predict");

  // Ids that would change the host or the path are refused before any
  // request, and so is a call without a service identity.
  size_t before = cloud_.server().Requests().size();
  for (const auto& [ctx, model, error] : std::vector<std::tuple<request::Context, std::string, std::string>>{
           {cloud_.Context(), "quorvel@003", "project id is empty"},
           {cloud_.Context(emulatorcontext::New(request::Context(), "p1", "evil.example/x", "s")), "quorvel@003",
            R"(invalid location id "evil.example/x")"},
           {Ctx(), "..", R"(invalid model id "..")"},
           {Ctx(), "../../x", R"(invalid model id "../../x")"},
       }) {
    base::Result<base::List> got = NewGenerator()->GenerateEmbedding(ctx, model, "t");
    ASSERT_FALSE(got.ok()) << error;
    EXPECT_THAT(got.error().Message(), HasSubstr(error));
  }
  // An unchanged count proves that the refusals happened before sending, not as a result of an
  // answer.
  EXPECT_EQ(cloud_.server().Requests().size(), before);
}

}  // namespace
}  // namespace tessaro::sorbelai
