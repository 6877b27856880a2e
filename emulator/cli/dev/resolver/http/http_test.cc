/*
 * Runs Client::Send mostly against a local fake HTTP server, checking what is posted, what is
 * decoded and how each failure is worded. OneCall supplies the request throughout and kDump is its
 * expected print, so the two must change together. Failures are compared by prefix, which leaves
 * the wording of the wrapped error open.
 */
#include "emulator/cli/dev/resolver/http/http.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>

#include "tests/testutil/fake_http.h"

namespace tessaro::resolverhttp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// One batch with two fields and one invoke. The id is a parameter so that a test can plant a
// number that cannot be encoded. rating is listed first although the dump must show blurb first.
batch::Request OneCall(double id = 7) {
  batch::Request req;
  batch::Batch b;
  b.GQLType = "Movie";
  b.GQLFields = {{"rating", {base::Object{{"scale", base::Value(int32_t{5})}}}}, {"blurb", {}}};
  auto parent = std::make_shared<base::Object>(base::Object{{"id", base::Value(id)}});
  b.Invokes.push_back({graphql::Path{std::string("movies"), 0}, parent});
  req.Batches.push_back(std::move(b));
  return req;
}

// The context is <nil> because OneCall sets none, blurb has no arguments and so prints map[], and
// the double 7 prints without a fraction.
constexpr char kDump[] =
    "&{Context:<nil> Batches:[{GQLType:Movie GQLFields:map[blurb:{Args:map[]} rating:{Args:map[scale:5]}] "
    "Invokes:[{Path:[movies 0] Parent:map[id:7]}]}]}";

TEST(ResolverHttpTest, PostsTheBatchAndDecodesTheAnswer) {
  testutil::FakeHTTPServer fake;
  ASSERT_TRUE(fake.ok());
  // The reply carries answers and an error together: Send must succeed and pass on both, leaving
  // the partial failure to its caller.
  fake.On("POST", "/resolve/batch",
          {.body = R"({"batches":[[{"rating":4.5,"blurb":"ok"}]],"errors":[{"message":"partly"}]})"});
  Client c(fake.URL() + "/resolve/batch");
  base::Result<batch::Response> got = c.Send(request::Context(), OneCall());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  ASSERT_EQ(got->Batches.size(), 1u);
  // Keys print sorted, so the check does not depend on their order in the reply.
  EXPECT_EQ(base::Sprintf("%v", got->Batches[0][0]), "map[blurb:ok rating:4.5]");
  ASSERT_EQ(got->Errors.size(), 1u);
  EXPECT_EQ(got->Errors[0]->message, "partly");

  testutil::Captured sent = fake.Requests().at(0);
  EXPECT_EQ(sent.headers["content-type"], "application/json");
  // Encoding a freshly built equal request must give the same bytes as the body that was sent.
  EXPECT_EQ(sent.body, *batch::EncodeRequest(OneCall()));

  // Valid JSON without "batches": no answers; the provider reports the
  // missing ones.
  fake.On("POST", "/resolve/batch", {.body = "{}"});
  got = c.Send(request::Context(), OneCall());
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_TRUE(got->Batches.empty());
}

TEST(ResolverHttpTest, Failures) {
  testutil::FakeHTTPServer fake;
  ASSERT_TRUE(fake.ok());
  const std::string url = fake.URL() + "/";
  // A canned reply and the start of the message it must produce.
  struct Case {
    testutil::Answer answer;
    std::string error;
  };
  // The cases without a status rely on the default passing the 200 check, which lets them reach
  // the read and decode stages.
  const std::vector<Case> cases = {
      {{.status = 500, .body = "SECRET BODY"},
       "post request to resolver " + url + " with payload " + kDump + " failed with http status code 500"},
      {{.body = ""}, "failed to unmarshal response [] received from resolver " + url + ". Error "},
      {{.body = "nope"}, "failed to unmarshal response [110 111 112 101] received from resolver " + url + ". Error "},
      {{.body = R"({"batches":)", .cut_short = true},
       "failed to parse response received upon calling resolver " + url + " with payload " + kDump + ". Error "},
  };
  for (const Case& c : cases) {
    // Every case uses the same path, so each answer must replace the one before it.
    fake.On("POST", "/", c.answer);
    base::Result<batch::Response> got = Client(url).Send(request::Context(), OneCall());
    ASSERT_FALSE(got.ok()) << c.error;
    EXPECT_THAT(got.error().Message(), StartsWith(c.error));
    // Matters for the 500 case, whose body holds the word: a resolver's error body must not leak
    // into the message.
    EXPECT_THAT(got.error().Message(), testing::Not(HasSubstr("SECRET")));
  }

  // A bare host and port is no URL.
  base::Result<batch::Response> got = Client("127.0.0.1:" + fake.port()).Send(request::Context(), OneCall());
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), StartsWith("failed to create http request for resolver 127.0.0.1:" + fake.port() +
                                                " and payload " + kDump + ". Error "));

  // This address passes the URL check, but nothing is expected to listen on port 1, so the failure
  // comes from the post itself.
  got = Client("http://127.0.0.1:1/").Send(request::Context(), OneCall());
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), StartsWith(std::string("failed to send post request to resolver "
                                                            "http://127.0.0.1:1/ with payload ") +
                                                kDump + ". Error Post \"http://127.0.0.1:1/\": "));

  // A resolver that never answers costs no more than the time-out.
  fake.On("POST", "/slow", {.body = "{}", .delay = std::chrono::milliseconds(1500)});
  // The 300 ms limit runs out well before the 1500 ms delay, and the error is a failed send, not a
  // failed read.
  got = Client(fake.URL() + "/slow", {.total_timeout = std::chrono::milliseconds(300)})
            .Send(request::Context(), OneCall());
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), StartsWith("failed to send post request to resolver " + fake.URL() + "/slow"));

  // What JSON cannot hold is refused before anything is sent.
  size_t before = fake.Requests().size();
  // NaN has no JSON form, so encoding fails. The expected prefix stops at the type name, leaving
  // open how NaN prints in the dump.
  got = Client(url).Send(request::Context(), OneCall(std::nan("")));
  ASSERT_FALSE(got.ok());
  EXPECT_THAT(got.error().Message(), StartsWith("failed to marshal request &{Context:<nil> Batches:[{GQLType:Movie "));
  EXPECT_EQ(fake.Requests().size(), before);
}

}  // namespace
}  // namespace tessaro::resolverhttp
