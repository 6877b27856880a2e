// The real `tessaro dev` process answers every route the same over HTTP/1.1,
// cleartext HTTP/2 with prior knowledge and an HTTP/1.1 request upgraded to
// HTTP/2 (`Upgrade: h2c`), and gRPC beside plain HTTP on one HTTP/2
// connection; curl's HTTP/2 where curl is installed.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "lib/http/test_client.h"
#include "tests/dev/example.h"
#include "tests/testutil/dev_process.h"
#include "tests/testutil/subprocess.h"

namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using http::testing::FetchVia;
using http::testing::Via;
using http::testing::ViaName;
using namespace devtest;

// Lends the tests below one way to count stored films over a chosen protocol. The fixture's `dev_`
// process is the server that each request goes to.
class ProtocolsE2eTest : public ExampleDevTest {
 protected:
  // Counts films through the connector's ListMovies query. A refused or failed request gives -1
  // without its body being parsed, so it can't pass for an empty list or match an expected count.
  int Movies(Via via) {
    Reply r = FetchVia(via, dev_->port(), "POST", std::string(kServicePath) + "/connectors/catalogue:executeQuery",
                       R"({"operationName":"ListMovies"})", {{"Content-Type", "application/json"}});
    return r.status == 200 ? static_cast<int>(r.json()["data"]["movies"].size()) : -1;
  }
};

// The phases depend on their order: the 503 checks need a server not yet configured, the table
// needs the one film inserted after configuration, and the film counts (1, then 4) add up only if
// no step before them stores anything else.
TEST_F(ProtocolsE2eTest, EveryRouteAnswersAlikeOverEveryProtocol) {
  const std::string json = "application/json";
  const std::string graphql = std::string(kServicePath) + ":executeGraphql";
  const std::string connector = std::string(kServicePath) + "/connectors/catalogue:";

  // Before any configuration, operations that need a database are refused
  // alike (503, code 14).
  for (Via via : {Via::kHttp1, Via::kHttp2, Via::kH2c}) {
    Reply r = FetchVia(via, dev_->port(), "POST", connector + "executeQuery", R"({"operationName":"ListMovies"})",
                       {{"Content-Type", json}});
    EXPECT_EQ(r.status, 503) << ViaName(via) << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr("is not configured")) << ViaName(via);
  }
  for (Via via : {Via::kHttp1, Via::kHttp2, Via::kH2c}) {
    // Configures the same server three times, once per protocol. The first film is inserted only
    // after this loop, so the later counts don't depend on what a repeated configuration does to
    // rows already stored.
    Reply r = FetchVia(via, dev_->port(), "POST", "/emulator/configure", R"({"useDummy":true})", {{"Content-Type", json}});
    EXPECT_EQ(r.status, 200) << ViaName(via) << ": " << r.body;
  }
  Reply inserted = Post(*dev_, graphql, R"({"query":"mutation { movie_insert(data: {title: \"Arrival\", releaseYear: 2016, genre: \"sci-fi\"}) }"})");
  ASSERT_EQ(inserted.status, 200) << inserted.body;
  // The id is spliced into the GetMovie and AddReview bodies of the table, so the insert has to
  // succeed before the table is built; the assertion above stops the test otherwise.
  const std::string id = inserted.json()["data"]["movie_insert"]["id"].get<std::string>();

  // One request and what is expected of it. `status` is checked against the HTTP/1.1 answer; the
  // other protocols are then compared with that answer rather than with the table. An empty
  // `until` reads the whole answer.
  struct Case {
    std::string name, method, target, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    // Compared by value, not just by presence: a redirect's `location` or a 405's `allow` must be
    // the same text over each protocol.
    std::vector<std::string> same_headers;  // beside content-type
    // Read only until this text (streams); then the stream is reset.
    std::string until;
  } cases[] = {
      {"documentation root", "GET", "/docs", "", {}, 307, {"location"}, ""},
      {"documentation page", "GET", "/docs/movies/query.md", "", {}, 200, {}, ""},
      {"emulator information", "GET", "/emulator/info", "", {}, 200, {}, ""},
      {"connector query", "POST", connector + "executeQuery", R"({"operationName":"ListMovies"})",
       {{"Content-Type", json}}, 200, {}, ""},
      {"connector query with a token", "POST", connector + "executeQuery",
       R"({"operationName":"GetMovie","variables":{"id":")" + id + R"("}})",
       {{"Content-Type", json}, {"X-Corvane-Auth-Token", kToken}}, 200, {}, ""},
      {"connector mutation without a token", "POST", connector + "executeMutation",
       R"({"operationName":"AddReview","variables":{"movieId":")" + id + R"(","rating":5}})",
       {{"Content-Type", json}}, 401, {"www-authenticate"}, ""},
      {"ad-hoc GraphQL", "POST", graphql, R"({"query":"{ movies { title releaseYear } }"})", {{"Content-Type", json}},
       200, {}, ""},
      {"a stream's first line", "GET", "/emulator/stream_errors?serviceId=movies", "", {}, 200,
       {"grpc-metadata-tessaro"}, "\n"},
      {"no such route", "GET", "/v1/nothing/here", "", {}, 404, {}, ""},
      {"wrong method", "GET", graphql, "", {}, 405, {"allow"}, ""},
      {"not JSON", "POST", graphql, "{}", {{"Content-Type", "text/plain"}}, 415, {}, ""},
      {"text after the JSON body", "POST", graphql, R"({} {"a":1})", {{"Content-Type", json}}, 400, {}, ""},
      {"header over the budget", "GET", "/emulator/info", "", {{"X-Long", std::string(40000, 'a')}}, 431, {}, ""},
      {"insert from another site", "POST", graphql,
       R"({"query":"mutation { movie_insert(data: {title: \"Forged\", releaseYear: 2016, genre: \"x\"}) }"})",
       {{"Content-Type", json}, {"Origin", "https://evil.example"}}, 403, {}, ""},
      {"configuration from another site", "POST", "/emulator/configure", R"({"serviceId":"forged","useDummy":true})",
       {{"Content-Type", json}, {"Sec-Fetch-Site", "cross-site"}}, 403, {}, ""},
      {"a foreign Host", "GET", "/emulator/info", "", {{"Host", "evil.example"}}, 403, {}, ""},
      {"the CORS grant", "POST", connector + "executeQuery", R"({"operationName":"ListMovies"})",
       {{"Content-Type", json}, {"Origin", "http://localhost:3000"}}, 200,
       {"vary", "access-control-allow-origin", "access-control-allow-credentials"}, ""},
  };
  for (const Case& c : cases) {
    // The HTTP/1.1 answer is the reference for the two comparisons below. A wrong status here ends
    // the test, since agreeing with a wrong reference would prove nothing.
    Reply want = FetchVia(Via::kHttp1, dev_->port(), c.method, c.target, c.body, c.headers, c.until);
    ASSERT_EQ(want.status, c.status) << c.name << ": " << want.body;
    if (!c.until.empty()) {
      // The HTTP/1.1 side's stream is chunked: compare the first line itself.
      const std::size_t open = want.body.find('{');
      ASSERT_NE(open, std::string::npos) << want.body;
      // Cuts the chunk framing away, keeping the text from the first brace through its newline.
      // For "3\r\n{}\n\r\n" the brace is at 3 and the next newline at 5, so 5 + 1 - 3 = 3
      // characters stay: "{}\n".
      want.body = want.body.substr(open, want.body.find('\n', open) + 1 - open);
    }
    for (Via via : {Via::kHttp2, Via::kH2c}) {
      const std::string where = c.name + " over " + std::string(ViaName(via));
      Reply got = FetchVia(via, dev_->port(), c.method, c.target, c.body, c.headers, c.until);
      // HTTP/2 bodies carry no chunk sizes, so the line starts at 0; whatever was read past it is
      // dropped. With no newline, npos + 1 wraps to 0 and the body becomes empty, which fails the
      // comparison below.
      if (!c.until.empty()) got.body = got.body.substr(0, got.body.find('\n') + 1);
      EXPECT_EQ(got.status, want.status) << where << ": " << got.body;
      if (via == Via::kHttp2) {
        EXPECT_EQ(got.protocol, "HTTP/2") << where;
      }
      EXPECT_EQ(got.body, want.body) << where;
      EXPECT_EQ(got.headers["content-type"], want.headers["content-type"]) << where;
      for (const std::string& h : c.same_headers) EXPECT_EQ(got.headers[h], want.headers[h]) << where << ": " << h;
    }
  }
  // Nothing from the other site was created, over any protocol.
  EXPECT_EQ(Movies(Via::kHttp2), 1);
  // "forged" is the serviceId that the refused cross-site configuration sent; the count above
  // covers the refused insert in the same way.
  EXPECT_THAT(FetchVia(Via::kHttp2, dev_->port(), "GET", "/emulator/info").body, ::testing::Not(HasSubstr("forged")));

  // A signed-in user's mutation over each protocol (each once: the review is
  // unique per movie and user).
  for (Via via : {Via::kHttp1, Via::kHttp2, Via::kH2c}) {
    // Each protocol gets a film of its own, so the same user's token can add a review three times
    // without meeting the uniqueness rule.
    Reply movie = FetchVia(via, dev_->port(), "POST", graphql,
                           R"({"query":"mutation { movie_insert(data: {title: \"M\", releaseYear: 2000, genre: \"g\"}) }"})",
                           {{"Content-Type", json}});
    ASSERT_EQ(movie.status, 200) << ViaName(via) << ": " << movie.body;
    const std::string movie_id = movie.json()["data"]["movie_insert"]["id"].get<std::string>();
    Reply review = FetchVia(via, dev_->port(), "POST", connector + "executeMutation",
                            R"({"operationName":"AddReview","variables":{"movieId":")" + movie_id + R"(","rating":4}})",
                            {{"Content-Type", json}, {"X-Corvane-Auth-Token", kToken}});
    EXPECT_EQ(review.status, 200) << ViaName(via) << ": " << review.body;
    // A GraphQL answer can have status 200 and still hold null for a field that failed, so the
    // status alone doesn't show that the review was stored.
    EXPECT_FALSE(review.json()["data"]["review_insert"].is_null()) << ViaName(via) << ": " << review.body;
  }
  // The first film plus one "M" from each of the three protocols: 1 + 3 = 4. The reviews don't add
  // to it.
  EXPECT_EQ(Movies(Via::kH2c), 4);

  // A body over the limit, over HTTP/2 (HTTP/1.1's is in the hostile table).
  Reply big = FetchVia(Via::kHttp2, dev_->port(), "POST", graphql, std::string((64 << 20) + 1, ' '),
                       {{"Content-Type", json}});
  EXPECT_EQ(big.status, 413) << big.body;
  // Also shows that the server still answers after refusing the large body.
  EXPECT_EQ(Movies(Via::kHttp2), 4);
}

TEST_F(ProtocolsE2eTest, CurlOverHttp2) {
  if (access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "curl is not installed";
  // The ListMovies query at the end needs a configured service; without one it would be refused,
  // as the test above shows.
  UseMemory(*dev_);
  const std::string base = "http://127.0.0.1:" + dev_->port();
  struct Case {
    // `want` is what curl's -w format prints: "200 2" means status 200 over HTTP/2. With `--http2`
    // on an http URL curl starts with an HTTP/1.1 upgrade request, so a 2 there means the server
    // accepted the upgrade; had it declined, curl would report 1.1.
    std::string mode, path, want;
  } cases[] = {
      {"--http2-prior-knowledge", "/emulator/info", "200 2"},
      {"--http2-prior-knowledge", "/docs/movies/query.md", "200 2"},
      {"--http2", "/emulator/info", "200 2"},
      {"--http1.1", "/emulator/info", "200 1.1"},
  };
  for (const Case& c : cases) {
    // The body goes to /dev/null, which leaves only the -w text on standard output for an exact
    // comparison. -m 10 keeps a stalled transfer from hanging the test.
    testutil::RunResult r = testutil::Run(
        {"/usr/bin/curl", "-s", "-m", "10", c.mode, "-o", "/dev/null", "-w", "%{http_code} %{http_version}", base + c.path});
    EXPECT_EQ(r.out, c.want) << c.mode << " " << c.path << ": " << r.err;
  }
  // -d makes this a POST, and without -o the body itself is the output. Only its beginning is
  // compared, so the number of films doesn't matter.
  testutil::RunResult q = testutil::Run({"/usr/bin/curl", "-s", "-m", "10", "--http2-prior-knowledge", "-H",
                                         "Content-Type: application/json", "-d", R"({"operationName":"ListMovies"})",
                                         base + std::string(kServicePath) + "/connectors/catalogue:executeQuery"});
  EXPECT_THAT(q.out, StartsWith(R"({"data":{"movies":[)")) << q.err;
}

// A GraphqlRequest{name, query} as one gRPC message with its prefix.
std::string GraphqlMessage(const std::string& query) {
  using http::testing::ProtoField;
  // Field 1 is the service's name without the first four characters of its URL path; field 2 is
  // the query text.
  const std::string msg = ProtoField(1, std::string(kServicePath).substr(4)) + ProtoField(2, query);
  // The prefix carries the length of the message alone, so the message has to be complete before
  // the prefix is built.
  return http::testing::GrpcPrefix(static_cast<uint32_t>(msg.size())) + msg;
}

TEST_F(ProtocolsE2eTest, QuickRequestsPassSlowOnesOnOneConnection) {
  // On one HTTP/2 connection, a slow operation (a mutation inserting 1,000
  // films), or a stream route held open, and then a quick request: the
  // quick one is answered while the first still runs, whichever of gRPC and
  // plain HTTP each is.
  UseMemory(*dev_);
  std::string insert = "mutation {";
  // Each insert has its own alias, m0 to m999, because GraphQL won't accept one response key for
  // calls with different arguments. The count matters too: the mutation must outlast the 50 ms
  // wait and the quick request, or the check that it is still open fails.
  for (int i = 0; i < 1000; ++i) {
    insert += " m" + std::to_string(i) + ": movie_insert(data: {title: \"Film " + std::to_string(i) +
              "\", releaseYear: 2000, genre: \"g\"})";
  }
  insert += " }";
  const std::string graphql = std::string(kServicePath) + ":executeGraphql";
  const std::string grpc_graphql = "/halvorn.corvane.tessaro.http.GraphqlService/ExecuteGraphql";
  // Building the body as a JSON value lets dump() escape the quotes inside the mutation.
  const nlohmann::json insert_json = {{"query", insert}};
  // Opens a POST with a JSON body and returns its stream id. The pseudo-headers, whose names start
  // with a colon, come first because HTTP/2 requires them before ordinary fields.
  auto plain_post = [&](http::testing::RawClient& c, const std::string& body) {
    return c.OpenWith({{":method", "POST"},
                       {":scheme", "http"},
                       {":authority", "127.0.0.1"},
                       {":path", graphql},
                       {"content-type", "application/json"}},
                      body, body.size(), true);
  };
  struct Case {
    std::string name;
    // Each function opens one stream on the client it is given and returns the stream's id, which
    // the loop uses to look up its state in `client.streams`.
    std::function<int32_t(http::testing::RawClient&)> slow, quick;
  } cases[] = {
      {"gRPC mutation, then plain HTTP",
       [&](http::testing::RawClient& c) {
         const std::string m = GraphqlMessage(insert);
         return c.Open(grpc_graphql, m, m.size(), true);
       },
       [](http::testing::RawClient& c) { return c.OpenHttp("GET", "/emulator/info"); }},
      {"plain HTTP mutation, then gRPC",
       [&](http::testing::RawClient& c) { return plain_post(c, insert_json.dump()); },
       [&](http::testing::RawClient& c) {
         const std::string m = GraphqlMessage("query { movies(limit: 1) { title } }");
         return c.Open(grpc_graphql, m, m.size(), true);
       }},
      {"stream route, then plain HTTP",
       [](http::testing::RawClient& c) { return c.OpenHttp("GET", "/emulator/stream_errors?serviceId=movies"); },
       [](http::testing::RawClient& c) { return c.OpenHttp("GET", "/emulator/info"); }},
  };
  for (const Case& c : cases) {
    // A new connection for each case, shared by its slow and quick requests; on separate
    // connections the test would say nothing about one stream holding up another.
    http::testing::RawClient client(dev_->port());
    ASSERT_TRUE(client.connected());
    int32_t slow = c.slow(client);
    // The slow one is under way (its request sent, or its stream's head come).
    client.PumpUntil([&] { return client.streams[slow].fields.contains(":status"); }, std::chrono::milliseconds(50));
    int32_t quick = c.quick(client);
    ASSERT_TRUE(client.PumpUntil([&] { return client.streams[quick].closed; }, std::chrono::seconds(10))) << c.name;
    // The proof of the overtaking: the quick stream has closed and the slow one, opened earlier,
    // has not.
    EXPECT_FALSE(client.streams[slow].closed) << c.name;
    EXPECT_EQ(client.streams[quick].fields[":status"], "200") << c.name;
    // gRPC reports a failed call with HTTP status 200 and a non-zero grpc-status, so the check
    // above isn't enough for it. Plain HTTP answers have no such field and skip this.
    if (client.streams[quick].fields.contains("grpc-status")) {
      EXPECT_EQ(client.streams[quick].fields["grpc-status"], "0") << c.name;
    }
    // The stream route is held open, so there is no end to wait for. The choice rests on the
    // case's name: a stream case named otherwise would wait the 30 s below and fail.
    if (c.name.starts_with("stream")) continue;
    // Being overtaken must not cost the slow mutation its answer: it still has to finish, with
    // status 200, on the same connection.
    ASSERT_TRUE(client.PumpUntil([&] { return client.streams[slow].closed; }, std::chrono::seconds(30))) << c.name;
    EXPECT_EQ(client.streams[slow].fields[":status"], "200") << c.name;
  }
}

}  // namespace
