/*
 * Runs Do against a local fake server and checks both sides: what the server captured and what the
 * caller gets back. The cases cover the line between an error and a Response, the URLs that are
 * refused, and the exact output of the escaping and byte formatting. Each test that needs a server
 * starts its own, so captured requests do not mix.
 */
#include "lib/httpc/httpc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/testutil/fake_http.h"

namespace httpc {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A 500 has to come back as a Response, not as an error. The answer is registered under the
// decoded path, while the captured target keeps the escapes and the query as they were sent.
TEST(HttpcTest, SendsTheRequestAndReadsAnyStatus) {
  testutil::FakeHTTPServer fake;
  ASSERT_TRUE(fake.ok());
  fake.On("POST", "/a b/c", {.status = 500, .body = "down for maintenance"});
  base::Result<Response> resp = Do({.method = "POST",
                                    .url = fake.URL() + "/a%20b/c?x=1",
                                    .headers = {{"Content-Type", "application/json"}, {"X-Test", "yes"}},
                                    .body = R"({"k":1})"});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  EXPECT_EQ(resp->status, 500);
  EXPECT_EQ(resp->body, "down for maintenance");
  EXPECT_FALSE(resp->read_error);
  ASSERT_EQ(fake.Requests().size(), 1u);
  testutil::Captured got = fake.Requests()[0];
  EXPECT_EQ(got.target, "/a%20b/c?x=1");
  EXPECT_EQ(got.body, R"({"k":1})");
  EXPECT_EQ(got.headers["content-type"], "application/json");
  EXPECT_EQ(got.headers["x-test"], "yes");
  // Do adds an "Expect:" line with no value, which makes libcurl leave the header out altogether.
  EXPECT_EQ(got.headers.count("expect"), 0u);

  // An empty POST still says how long its body is.
  resp = Do({.method = "POST", .url = fake.URL() + "/empty"});
  ASSERT_TRUE(resp.ok()) << resp.error().Message();
  // Nothing is registered for this path, so the fake answers 404. What matters is the length
  // header checked next.
  EXPECT_EQ(resp->status, 404);
  EXPECT_EQ(fake.Requests().back().headers["content-length"], "0");
}

TEST(HttpcTest, FailuresBeforeAndAfterTheStatus) {
  testutil::FakeHTTPServer fake;
  ASSERT_TRUE(fake.ok());
  // The delay of 1500 ms is well beyond the 300 ms total time-out used below, so no status can
  // arrive first.
  fake.On("GET", "/slow", {.body = "late", .delay = std::chrono::milliseconds(1500)});
  fake.On("GET", "/cut", {.body = R"({"source":)", .cut_short = true});

  // A peer that does not answer in time: no status at all.
  base::Result<Response> slow =
      Do({.url = fake.URL() + "/slow"}, {.connect_timeout = std::chrono::seconds(1),
                                         .total_timeout = std::chrono::milliseconds(300)});
  ASSERT_FALSE(slow.ok());
  EXPECT_THAT(slow.error().Message(), StartsWith("Get \"" + fake.URL() + "/slow\": "));

  // The status arrived, the body did not arrive whole.
  base::Result<Response> cut = Do({.url = fake.URL() + "/cut"});
  ASSERT_TRUE(cut.ok()) << cut.error().Message();
  EXPECT_EQ(cut->status, 200);
  EXPECT_EQ(cut->body, R"({"source":)");
  // The partial body and the 200 are kept, and only read_error tells this answer from a whole one.
  ASSERT_TRUE(cut->read_error);

  // Nothing listens on port 1.
  base::Result<Response> refused = Do({.method = "POST", .url = "http://127.0.0.1:1/"});
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error().Message(), StartsWith("Post \"http://127.0.0.1:1/\": "));
}

TEST(HttpcTest, OnlyAbsoluteHttpURLs) {
  for (const char* ok : {"http://127.0.0.1:8080/", "https://example.com", "http://[::1]:9/x?y"}) {
    EXPECT_FALSE(CheckURL(ok)) << ok;
  }
  // A bare host and port is not guessed into http://, and no other scheme is
  // spoken.
  for (const char* bad : {"127.0.0.1:8080", "localhost:8080/x", "", "/relative", "file:///etc/passwd",
                          "ftp://example.com/", "http://"}) {
    base::Error err = CheckURL(bad);
    EXPECT_TRUE(err) << bad;
    // Do has to refuse the same URLs as CheckURL, since callers may skip the check.
    base::Result<Response> sent = Do({.url = bad});
    EXPECT_FALSE(sent.ok()) << bad;
  }
}

TEST(HttpcTest, EscapesAndByteDumps) {
  EXPECT_EQ(PathEscape("quorvel@003"), "quorvel@003");
  EXPECT_EQ(PathEscape("a/b c?d%e#f"), "a%2Fb%20c%3Fd%25e%23f");
  EXPECT_EQ(PathEscape("p:x.y-z_~"), "p:x.y-z_~");
  // The space becomes a plus here but "%20" in a path, and the two UTF-8 bytes of é are escaped
  // separately.
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(base::Sprintf("%+v", Bytes{"{\"a"}), "[123 34 97]");
  EXPECT_EQ(base::Sprintf("%v|%s", Bytes{""}, Bytes{"ok"}), "[]|ok");
}

}  // namespace
}  // namespace httpc
