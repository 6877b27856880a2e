// The documentation handler over the prelude with the movies example: the
// redirect rules, the pages and their frame, and the heading anchors.

#include "emulator/cli/dev/docs/docs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <glog/logging.h>

#include "core/engineapi/env/env.h"
#include "core/schema/prelude/prelude.h"
#include "lib/base/format.h"
#include "emulator/cli/dev/fake_server.h"
#include "emulator/cli/dev/serve.h"
#include "lib/http/server.h"
#include "lib/http/test_client.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::docs {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& headers() override { return headers_; }
  bool Send(int status, std::string_view body) override {
    status_ = status;
    body_ = body;
    started_ = true;
    return true;
  }
  bool StartStream(int) override { return false; }
  bool WriteChunk(std::string_view) override { return false; }
  bool Finish(const http::Headers&) override { return false; }
  bool started() const override { return started_; }

  int status_ = 0;
  std::string body_;
  http::Headers headers_;
  bool started_ = false;

  std::string location() const { return std::string(headers_.Get("Location").value_or("")); }
};

std::shared_ptr<const graphql::Schema> MoviesSchema() {
  source::Sources user;
  for (const auto& entry : std::filesystem::directory_iterator(TESSARO_EXAMPLES_DIR "/movies/schema")) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    user[entry.path().filename().string()] = ss.str();
  }
  auto schema = prelude::LoadSchema(*engineenv::Builder().Build(), user);
  if (!schema.ok()) ADD_FAILURE() << schema.error().Message();
  return schema.ok() ? std::shared_ptr<const graphql::Schema>(std::move(*schema)) : nullptr;
}

class DocsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { schema_ = new std::shared_ptr<const graphql::Schema>(MoviesSchema()); }

  // "movies" has the example's schema; "bare" one small type.
  static Server FakeServer(std::string local) {
    Server s;
    s.schema = [](const std::string& id) -> base::Result<std::shared_ptr<const graphql::Schema>> {
      if (id == "movies") return *schema_;
      if (id == "bare") return std::shared_ptr<const graphql::Schema>(std::move(*LoadBare()));
      return base::Errorf("no schema found for service %q. Known services: %q", id, "movies");
    };
    s.local_service_id = [local] { return local; };
    return s;
  }
  static base::Result<std::unique_ptr<graphql::Schema>> LoadBare() {
    return prelude::LoadSchema(*engineenv::Builder().Build(), {{"a.gql", "type Thing @table { name: String }"}});
  }

  Recorder Get(const std::string& path, std::string method = "GET", std::string local = "movies") {
    http::Request req;
    req.method = std::move(method);
    req.path = path;
    req.target = path;
    Recorder w;
    NewHandler(FakeServer(std::move(local)))(req, w);
    return w;
  }

  static std::shared_ptr<const graphql::Schema>* schema_;
};
std::shared_ptr<const graphql::Schema>* DocsTest::schema_ = nullptr;

TEST_F(DocsTest, Redirects) {
  struct Case {
    std::string path;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {"/docs", 307, "/docs/movies/query.md"},
      {"/docs/", 307, "/docs/movies/query.md"},
      {"/docs/svc", 307, "/docs/svc/query.md"},
      {"/docs/svc/", 307, "/docs/svc/query.md"},
      {"/docs/svc/query.md/extra", 307, "/docs/movies/query.md"},
      {"/docsx", 307, "/docs/movies/query.md"},
      {"/docs//svc/query.md", 301, "/docs/svc/query.md"},
      {"/docs/./svc/../svc/query.md", 301, "/docs/svc/query.md"},
      {"/docs/a/../", 301, "/docs/"},
      // The service id goes back into a URL escaped: no header splitting.
      {"/docs/a b\r\nX-Evil: 1", 307, "/docs/a%20b%0D%0AX-Evil:%201/query.md"},
  };
  for (const Case& c : cases) {
    for (std::string method : {"GET", "POST", "DELETE"}) {
      SCOPED_TRACE(c.path + " " + method);
      Recorder w = Get(c.path, method);
      EXPECT_EQ(w.status_, c.status);
      EXPECT_EQ(w.location(), c.location);
      EXPECT_EQ(w.body_, "");
    }
  }
}

TEST_F(DocsTest, NoLocalServiceEndsInTheLookupError) {
  // /docs -> /docs//query.md -> (cleaned) /docs/query.md -> /docs/query.md/query.md -> 404.
  std::string path = "/docs";
  std::vector<int> statuses;
  Recorder w;
  for (int i = 0; i < 5; ++i) {
    w = Get(path, "GET", "");
    statuses.push_back(w.status_);
    if (w.status_ / 100 != 3) break;
    path = w.location();
  }
  EXPECT_EQ(statuses, (std::vector<int>{307, 301, 307, 404}));
  EXPECT_EQ(path, "/docs/query.md/query.md");
  EXPECT_THAT(w.body_, HasSubstr("no schema found for service \"query.md\""));
  EXPECT_EQ(w.headers_.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(DocsTest, PageFrameAndNavigation) {
  testutil::LogCapture logs;
  Recorder w = Get("/docs/movies/query.md", "POST");
  EXPECT_EQ(w.status_, 200);
  EXPECT_EQ(w.headers_.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_THAT(logs.messages(google::GLOG_INFO), ::testing::Contains("Docs Server: POST /docs/movies/query.md"));
  EXPECT_THAT(w.body_, HasSubstr("<html lang=\"en\">"));
  EXPECT_THAT(w.body_, HasSubstr("<meta charset=\"utf-8\">"));
  EXPECT_THAT(w.body_, HasSubstr("<title>Corvane Tessaro Docs Site</title>"));
  EXPECT_THAT(w.body_, HasSubstr("bootstrap/4.3.1/css/bootstrap.min.css"));
  EXPECT_THAT(w.body_, HasSubstr(
                           "<main>\n<div class=\"container\">\n<header class=\"d-flex justify-content-center py-3\">\n"
                           "<ul class=\"nav nav-pills\">\n"
                           "<li class=\"nav-item\"><a class=\"nav-link\" href=\"directive.md\">Directive</a></li>\n"
                           "<li class=\"nav-item\"><a class=\"nav-link\" href=\"query.md\">Query</a></li>\n"
                           "<li class=\"nav-item\"><a class=\"nav-link\" href=\"mutation.md\">Mutation</a></li>\n"
                           "<li class=\"nav-item\"><a class=\"nav-link\" href=\"object.md\">Object</a></li>\n"
                           "<li class=\"nav-item\"><a class=\"nav-link\" href=\"input_object.md\">Input Object</a></li>\n"
                           "<li class=\"nav-item\"><a class=\"nav-link\" href=\"scalar.md\">Scalar</a></li>\n"
                           "<li class=\"nav-item\"><a class=\"nav-link\" href=\"enum.md\">Enum</a></li>\n"
                           "</ul>\n</header>\n</div>\n<div class=\"container\">\n<h1>"));
  EXPECT_THAT(w.body_, HasSubstr("</div>\n</main>\n</body>\n</html>\n"));
}

TEST_F(DocsTest, EveryPageLinksToHeadingsThatExist) {
  // Each link into a page of the same service finds an element with that id.
  std::map<std::string, std::string> bodies;
  for (std::string page : {"directive.md", "query.md", "object.md", "input_object.md", "scalar.md", "enum.md"}) {
    Recorder w = Get("/docs/movies/" + page);
    EXPECT_EQ(w.status_, 200) << page;
    EXPECT_THAT(w.body_, Not(HasSubstr("{#"))) << page;
    bodies[page] = w.body_;
  }
  EXPECT_THAT(bodies["object.md"], HasSubstr("<h3 id=\"Movie\">type Movie</h3>"));
  size_t links = 0;
  for (const auto& [page, body] : bodies) {
    size_t pos = 0;
    while ((pos = body.find("<a href=\"", pos)) != std::string::npos) {
      pos += 9;
      std::string href = body.substr(pos, body.find('"', pos) - pos);
      size_t hash = href.find(".md#");
      if (hash == std::string::npos || !bodies.contains(href.substr(0, hash + 3))) continue;
      ++links;
      EXPECT_THAT(bodies[href.substr(0, hash + 3)], HasSubstr(" id=\"" + href.substr(hash + 4) + "\">"))
          << page << " links to " << href;
    }
  }
  EXPECT_GT(links, 20u);
}

TEST_F(DocsTest, MissingPageAndMissingService) {
  // A page name that is not among the generated pages.
  Recorder w = Get("/docs/bare/union.md");
  EXPECT_EQ(w.status_, 404);
  EXPECT_THAT(w.body_, HasSubstr("<div class=\"container\">\n<h1> no doc page found </h1>\n</div>"));
  EXPECT_THAT(w.body_, HasSubstr("href=\"mutation.md\">Mutation</a>"));
  EXPECT_EQ(Get("/docs/bare/object.md").status_, 200);

  w = Get("/docs/other/query.md");
  EXPECT_EQ(w.status_, 404);
  EXPECT_EQ(w.body_, "no schema found for service \"other\". Known services: \"movies\"");
}

TEST(DocsHeadingTest, AddHeadingIDs) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"<h3>type Post {#Post}</h3>", "<h3 id=\"Post\">type Post</h3>"},
      {"<h3>posts: <a href=\"object.md#Post\"><code>[Post!]!</code></a> {#posts}</h3>\n<p>x</p>",
       "<h3 id=\"posts\">posts: <a href=\"object.md#Post\"><code>[Post!]!</code></a></h3>\n<p>x</p>"},
      {"<h1>Title</h1>", "<h1>Title</h1>"},
      // Only a GraphQL name makes an id; anything else stays text.
      {"<h2>a {#x\" onclick=\"y}</h2>", "<h2>a {#x\" onclick=\"y}</h2>"},
      {"<h2>a {#1a}</h2>", "<h2>a {#1a}</h2>"},
      {"<h2>a {#}</h2>", "<h2>a {#}</h2>"},
      {"<p>text {#Post}</p><hr /><h4>b {#_b9}</h4>", "<p>text {#Post}</p><hr /><h4 id=\"_b9\">b</h4>"},
      {"<h3>unclosed {#A}", "<h3>unclosed {#A}"},
  };
  for (const Case& c : cases) EXPECT_EQ(AddHeadingIDs(c.in), c.want) << c.in;
}

TEST(DocsHeadingTest, CleanPath) {
  const std::pair<std::string, std::string> cases[] = {
      {"/docs", "/docs"},         {"/docs/", "/docs/"},     {"//docs", "/docs"},     {"/docs//a", "/docs/a"},
      {"/docs/./a", "/docs/a"},   {"/docs/a/..", "/docs"},  {"/../..", "/"},         {"/docs/a/../", "/docs/"},
      {"", "/"},                  {"/", "/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

// Through the dev command's port, where a browser meets it: the router's
// hook sends /docs here and everything else to the gateway.
TEST_F(DocsTest, ServedOnTheDevPort) {
  static dev::testing::FakeServer fake;
  static dev::Services services;
  services.data_plane = &fake;
  services.control = &fake;
  services.docs = NewHandler(FakeServer("movies"));
  static int64_t retries = 0;
  // Serving threads run until the process ends; held by a static so the leak
  // checker sees them as reachable.
  static dev::Serving* serving = dev::StartServing("127.0.0.1:0", &retries, services).release();
  std::string host, port;
  ASSERT_TRUE(http::SplitHostPort(serving->listeners[0]->address(), &host, &port));
  http::testing::Reply r = http::testing::Fetch(port, "GET", "/docs");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.headers["location"], "/docs/movies/query.md");
  EXPECT_EQ(r.headers.count("access-control-allow-origin"), 0u);
  r = http::testing::Fetch(port, "GET", "/docs//movies/object.md");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.headers["location"], "/docs/movies/object.md");
  r = http::testing::Fetch(port, "GET", "/docs/movies/object.md");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_THAT(r.body, HasSubstr("<h3 id=\"Movie\">"));
  // TESSARO_DOCS_DUMP=<folder> keeps the pages for a look in a browser.
  if (const char* dump = std::getenv("TESSARO_DOCS_DUMP")) {
    for (std::string page : {"directive.md", "query.md", "object.md", "input_object.md", "scalar.md", "enum.md"}) {
      std::ofstream(std::filesystem::path(dump) / page) << http::testing::Fetch(port, "GET", "/docs/movies/" + page).body;
    }
  }
}

}  // namespace
}  // namespace tessaro::docs
