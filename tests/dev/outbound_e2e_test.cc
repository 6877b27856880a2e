// The real `tessaro` process talking to local fakes of what it calls out to:
// `build -project_id` against the hosted service's deployed sources, `dev
// -resolvers_emulator` against a resolver emulator, and `dev` computing
// embeddings through the prediction API.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "emulator/cli/httpclient/httpclienttest/httpclienttest.h"
#include "lib/http/test_client.h"
#include "tests/testutil/dev_process.h"
#include "tests/testutil/subprocess.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using http::testing::Fetch;
using http::testing::Reply;
using tessaro::httpclienttest::FakeCloud;
using tessaro::httpclienttest::kToken;

// Resource name of the deployed service, built from project p, location local and service movies.
// The tests append "/schemas/main" or "/connectors/catalogue" to it, so the ids passed as flags
// have to match these for a canned answer to be found.
constexpr char kDeployed[] = "/v1beta/projects/p/locations/local/services/movies";

// A file that can't be opened yields an empty string, so a missing output file shows up as a
// failed HasSubstr in the caller and not as an exception.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The deployed-sources answer holding the .gql files of `dir` (and `extra`).
std::string DeployedFiles(const fs::path& dir, const std::map<std::string, std::string>& extra = {}) {
  // Created as an explicit array so that a folder without .gql files gives "files": [] and not
  // null.
  nlohmann::json files = nlohmann::json::array();
  // Only the top level of the folder is read, in an unspecified order, so expectations must not
  // depend on the order of the files. The extension filter leaves out a connector.yaml lying
  // beside the operations.
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".gql") {
      // The two inner pairs each start with a string, so nlohmann builds one object from them, for
      // example {"path":"gone.gql","content":"query ..."}, and appends it as a single element.
      files.push_back({{"path", entry.path().filename().string()}, {"content", ReadFile(entry.path())}});
    }
  }
  for (const auto& [path, content] : extra) files.push_back({{"path", path}, {"content", content}});
  // The nested braces become objects as well, giving {"source":{"files":[...]}}.
  return nlohmann::json({{"source", {{"files", files}}}}).dump();
}

// A project folder of its own, removed afterwards.
class TempProject {
 public:
  // The keys of `files` must be relative paths: joining an absolute one with operator/ would drop
  // the folder and write elsewhere. A constructor can't use ASSERT, so failure is signalled by an
  // empty dir().
  explicit TempProject(const std::map<std::string, std::string>& files) {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tessaro-outbound-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    for (const auto& [rel, text] : files) {
      // For "schema/schema.gql" this creates the schema folder; for a top-level file such as
      // "tessaro.yaml" the parent already exists and the call does nothing.
      fs::create_directories((fs::path(dir_) / rel).parent_path());
      // The temporary stream is closed at the end of this statement, so the text is on disk before
      // a process is started on the folder.
      std::ofstream(fs::path(dir_) / rel) << text;
    }
  }
  ~TempProject() {
    // dir_ is empty when mkdtemp failed, and then there is nothing to remove. Tests declare the
    // project before the DevProcess that uses it, so it is destroyed after that object and the
    // folder outlasts it.
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

// The program with a bound on its run time.
testutil::RunResult Tessaro(std::vector<std::string> args, const std::map<std::string, std::string>& env,
                            const std::string& dir = "") {
  // `args` is a copy, so the caller's vector can be used for a second run. timeout passes on the
  // exit status of the program and exits with 124 itself when the 120 seconds run out, so a hang
  // fails the status check.
  args.insert(args.begin(), {"/usr/bin/timeout", "120", TESSARO_BIN});
  return testutil::Run(args, env, dir);
}

// The folders named here are the ones the dev tests fill through TempProject, and serviceId and
// location reappear in the request paths of those tests. Change them together.
constexpr char kTessaroYAML[] =
    "specVersion: v1\nserviceId: movies\nlocation: local\nschema:\n  source: schema\n"
    "  datasource:\n    postgresql:\n      database: movies\nconnectorDirs:\n  - connector\n";

// ---- build -project_id ----

TEST(BuildOutboundE2eTest, FailedDownloadIsTheOneDiagnostic) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.ok());
  cloud.server().On("GET", std::string(kDeployed) + "/schemas/main", {.status = 500, .body = "down"});
  testutil::RunResult r =
      Tessaro({"build", "-config_dir", TESSARO_SOURCE_DIR "/examples/movies", "-project_id", "p"}, cloud.Env());
  // build reports problems as JSON on stdout and still exits with 0, so the status alone says
  // nothing about the download.
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole output is compared, not a part of it, so a second diagnostic following from the
  // missing schema would fail the test.
  EXPECT_EQ(r.out, R"({"errors":[{"message":"request to )" + cloud.server().URL() + kDeployed +
                       R"(/schemas/main failed with HTTP status code 500"}],)"
                       R"("metadata":{"primaryDataSource":{"postgres":{"requiredExtensions":null}}}})");
  EXPECT_EQ(cloud.server().Requests().back().headers["authorization"], std::string("Bearer ") + kToken);
  EXPECT_THAT(r.err, Not(HasSubstr(kToken)));

  // Without -project_id nothing is asked for.
  size_t before = cloud.server().Requests().size();
  r = Tessaro({"build", "-config_dir", TESSARO_SOURCE_DIR "/examples/movies"}, cloud.Env());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(cloud.server().Requests().size(), before);

  // An invalid id fails before any request.
  r = Tessaro({"build", "-config_dir", TESSARO_SOURCE_DIR "/examples/movies", "-project_id", "p/../q"}, cloud.Env());
  EXPECT_EQ(r.status, 0);
  // The backslashes are literal in the raw string: the quotes around the id are JSON-escaped in
  // the output.
  EXPECT_THAT(r.out, HasSubstr(R"({"errors":[{"message":"invalid project id \"p/../q\": )"));
  EXPECT_EQ(cloud.server().Requests().size(), before);
}

TEST(BuildOutboundE2eTest, LocalConnectorsAreCheckedAgainstTheDeployedOnes) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.ok());
  const fs::path example = TESSARO_SOURCE_DIR "/examples/movies";
  cloud.server().On("GET", std::string(kDeployed) + "/schemas/main", {.body = DeployedFiles(example / "schema")});
  // Deployed, the connector has one more operation than the local one.
  cloud.server().On("GET", std::string(kDeployed) + "/connectors/catalogue",
                    {.body = DeployedFiles(example / "connector",
                                           {{"gone.gql", "query GoneMovies @auth(level: PUBLIC) { movies { id } }"}})});
  testutil::RunResult r = Tessaro({"build", "-config_dir", example.string(), "-project_id", "p"}, cloud.Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr(R"(operation \"GoneMovies\" was removed, which will break existing clients that )"
                               R"(call the operation)"));
  // One fetch per resource, counted before the second build below adds its own.
  EXPECT_EQ(cloud.server().Count(std::string(kDeployed) + "/schemas/main"), 1);
  EXPECT_EQ(cloud.server().Count(std::string(kDeployed) + "/connectors/catalogue"), 1);

  // The same sources deployed: nothing removed.
  cloud.server().On("GET", std::string(kDeployed) + "/connectors/catalogue",
                    {.body = DeployedFiles(example / "connector")});
  r = Tessaro({"build", "-config_dir", example.string(), "-project_id", "p"}, cloud.Env());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, Not(HasSubstr("was removed")));
}

// ---- sdk connector and sdk pull ----

TEST(SdkOutboundE2eTest, RequiredFlagsAndPlatforms) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.ok());
  const std::vector<std::string> all = {"-project_id", "p", "-location_id", "local", "-service_id", "movies",
                                        "-connector_id", "catalogue", "-platform", "javascript"};
  // Each required flag of pull left out, in the order they are tested.
  for (size_t i = 0; i < all.size(); i += 2) {
    std::vector<std::string> args = {"sdk", "pull"};
    for (size_t k = 0; k < all.size(); ++k) {
      if (k != i && k != i + 1) args.push_back(all[k]);
    }
    testutil::RunResult r = Tessaro(args, cloud.Env());
    EXPECT_EQ(r.status, 1) << all[i];
    // all[i] brings its own dash, so the expected text has two: "required flag --location_id was
    // not specified".
    EXPECT_THAT(r.err, HasSubstr("Failed to pull SDKs:\nrequired flag -" + all[i] + " was not specified")) << r.err;
  }
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // Each error is matched as a part of stderr, so some entries stop before the end of the message.
  // "Kotlin" is rejected because platform names are case-sensitive.
  const std::vector<Case> cases = {
      {{"sdk", "connector", "-platform", "javascript"},
       "Failed to generate SDKs:\nrequired flag --app_dir was not specified"},
      {{"sdk", "connector", "-app_dir", "app"},
       "Failed to generate SDKs:\n--platform is required. Please choose one of javascript, dart, kotlin or swift"},
      {{"sdk", "connector", "-app_dir", "app", "-platform", "Kotlin"},
       "Failed to generate SDKs:\nunsupported platform: Kotlin. Please choose one of javascript, dart, kotlin or "
       "swift"},
      {{"sdk", "pull", "-project_id", "p", "-location_id", "local", "-service_id", "movies", "-connector_id", "c",
        "-platform", "cobol"},
       "Failed to pull SDKs:\nunsupported platform: cobol."},
      // Ids are checked before any request.
      {{"sdk", "connector", "-app_dir", "app", "-platform", "javascript", "-project_id", "p"},
       "Failed to generate SDKs:\nlocation id is empty"},
      {{"sdk", "pull", "-project_id", "p", "-location_id", "a/b", "-service_id", "movies", "-connector_id", "c",
        "-platform", "dart"},
       "Failed to pull SDKs:\ninvalid location id \"a/b\""},
  };
  for (const Case& c : cases) {
    testutil::RunResult r = Tessaro(c.args, cloud.Env());
    EXPECT_EQ(r.status, 1) << c.error;
    EXPECT_THAT(r.err, HasSubstr(c.error));
  }
  // Covers the runs of both loops: a missing flag, a bad platform and a bad id all stop the
  // program before it contacts the service.
  EXPECT_EQ(cloud.server().Requests().size(), 0u);
}

TEST(SdkOutboundE2eTest, PullAndConnectorGenerateFromTheDeployedSources) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.ok());
  const fs::path example = TESSARO_SOURCE_DIR "/examples/movies";
  TempProject cwd({});
  // With an empty dir() the paths below would be relative to the folder of the test itself.
  ASSERT_FALSE(cwd.dir().empty());

  // A failed download writes nothing.
  cloud.server().On("GET", std::string(kDeployed) + "/schemas/main", {.status = 403});
  // Used for the failing and the succeeding run alike. "out" is relative, so it lands in the
  // working folder passed to Tessaro.
  const std::vector<std::string> pull = {"sdk",          "pull",      "-project_id", "p",         "-location_id",
                                         "local",        "-service_id", "movies",    "-connector_id", "catalogue",
                                         "-platform",    "javascript", "-output_dir", "out",       "-package",
                                         "@pulled/catalogue"};
  testutil::RunResult r = Tessaro(pull, cloud.Env(), cwd.dir());
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("Failed to pull SDKs:\nrequest to " + cloud.server().URL() + kDeployed +
                               "/schemas/main failed with HTTP status code 403. Take the following steps"));
  EXPECT_FALSE(fs::exists(fs::path(cwd.dir()) / "out"));

  // Registered again for the same path, this takes the place of the 403 answer above.
  cloud.server().On("GET", std::string(kDeployed) + "/schemas/main", {.body = DeployedFiles(example / "schema")});
  cloud.server().On("GET", std::string(kDeployed) + "/connectors/catalogue",
                    {.body = DeployedFiles(example / "connector")});
  r = Tessaro(pull, cloud.Env(), cwd.dir());
  ASSERT_EQ(r.status, 0) << r.err;
  // The library of the deployed connector, in the working folder, under the
  // package name of the flag.
  const fs::path out = fs::path(cwd.dir()) / "out";
  EXPECT_THAT(ReadFile(out / "package.json"), HasSubstr(R"("name": "@pulled/catalogue")"));
  EXPECT_THAT(ReadFile(out / "index.d.ts"), HasSubstr("ListMovies"));
  EXPECT_THAT(r.err, Not(HasSubstr(kToken)));

  // connector: the same from a folder that is not read (it need not exist).
  r = Tessaro({"sdk", "connector", "-app_dir", "/nonexistent/app", "-project_id", "p", "-location_id", "local",
               "-service_id", "movies", "-connector_id", "catalogue", "-platform", "javascript", "-output_dir", "out2", "-package", "@app/catalogue"},
              cloud.Env(), cwd.dir());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(ReadFile(fs::path(cwd.dir()) / "out2" / "index.d.ts"), HasSubstr("ListMovies"));
  // One from the successful pull and one from sdk connector. The pull that got the 403 for the
  // schema adds none, as it stops before the connector.
  EXPECT_EQ(cloud.server().Count(std::string(kDeployed) + "/connectors/catalogue"), 2);
}

// ---- dev -resolvers_emulator ----

Reply Post(const testutil::DevProcess& dev, const std::string& path, const std::string& body) {
  return Fetch(dev.port(), "POST", path, body, {{"Content-Type", "application/json"}});
}

Reply Graphql(const testutil::DevProcess& dev, const std::string& query) {
  // dump() escapes the quotes inside the query, so callers can write string literals such as
  // "Heat" as they are.
  return Post(dev, "/v1/projects/local/locations/local/services/movies:executeGraphql",
              nlohmann::json({{"query", query}}).dump());
}

TEST(DevOutboundE2eTest, ResolverFieldsAreAnsweredByTheResolverEmulator) {
  testutil::FakeHTTPServer resolver;
  ASSERT_TRUE(resolver.ok());
  // The outer array has an entry per batch and the inner one a value per call, matched by
  // position. Rated sorts by title, so "five stars" goes to Alien and "two stars" to Heat,
  // although Heat is inserted first.
  resolver.On("POST", "/resolve",
              {.body = R"({"batches":[[{"rating":"five stars"},{"rating":"two stars"}]],"errors":null})"});
  TempProject project({{"tessaro.yaml", kTessaroYAML},
                       {"schema/schema.gql",
                        "type Movie @table(key: \"title\") { title: String! rating(scale: Int): String @resolver }\n"},
                       {"connector/connector.yaml", "connectorId: catalogue\n"},
                       {"connector/ops.gql", "query Rated @auth(level: PUBLIC) {\n"
                                             "  movies(orderBy: [{title: ASC}]) { title rating(scale: 5) }\n}\n"}});
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-resolvers_emulator", resolver.URL() + "/resolve"},
                           {}, {{"TESSARO_PREVIEW", "resolver"}});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  // Requests wait for this line because the schema and the connector operations have to be loaded
  // before they can be used.
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  ASSERT_EQ(Post(dev, "/emulator/configure", R"({"useDummy":true})").status, 200);
  Reply seeded = Graphql(dev, R"(mutation { movie_insertMany(data: [{title: "Heat"}, {title: "Alien"}]) })");
  ASSERT_EQ(seeded.status, 200) << seeded.body;

  Reply r = Post(dev, "/v1/projects/local/locations/local/services/movies/connectors/catalogue:executeQuery",
                 R"({"operationName":"Rated"})");
  ASSERT_EQ(r.status, 200) << r.body << dev.Log();
  EXPECT_EQ(r.json()["data"], nlohmann::json::parse(R"({"movies":[{"title":"Alien","rating":"five stars"},)"
                                                     R"({"title":"Heat","rating":"two stars"}]})"));
  // One post for the flush, both calls in one batch.
  ASSERT_EQ(resolver.Count("/resolve"), 1);
  // The arguments are stated once for the batch under "fields", while each call has its own
  // "path". Index 1 in that path is Heat, the second movie of the sorted list.
  nlohmann::json sent = nlohmann::json::parse(resolver.Requests().at(0).body);
  EXPECT_EQ(resolver.Requests().at(0).headers["content-type"], "application/json");
  ASSERT_EQ(sent["batches"].size(), 1u);
  EXPECT_EQ(sent["batches"][0]["type"], "Movie");
  EXPECT_EQ(sent["batches"][0]["fields"], nlohmann::json::parse(R"({"rating":{"args":{"scale":5}}})"));
  ASSERT_EQ(sent["batches"][0]["invokes"].size(), 2u);
  EXPECT_EQ(sent["batches"][0]["invokes"][1]["path"], nlohmann::json::parse(R"(["movies",1])"));

  // A failing resolver emulator fails the resolver fields with its status.
  resolver.On("POST", "/resolve", {.status = 500, .body = "down"});
  r = Post(dev, "/v1/projects/local/locations/local/services/movies/connectors/catalogue:executeQuery",
           R"({"operationName":"Rated"})");
  // Checked in three pieces because the payload stands in the middle of the message and is not
  // spelled out here.
  EXPECT_THAT(r.body, HasSubstr("batch resolver failed: "));
  EXPECT_THAT(r.body, HasSubstr("post request to resolver " + resolver.URL() + "/resolve with payload "));
  EXPECT_THAT(r.body, HasSubstr("failed with http status code 500"));
}

// ---- dev: embeddings through the prediction API ----

TEST(DevOutboundE2eTest, VectorFromTextGetsItsEmbedding) {
  FakeCloud cloud;
  ASSERT_TRUE(cloud.ok());
  const std::string predict = "/v1/projects/local/locations/local/publishers/halvorn/models/quorvel@003:predict";
  // Three values, to fit the size: 3 of the column. All are exact in binary floating point, so the
  // comparison after the round trip needs no tolerance.
  cloud.server().On("POST", predict, {.body = R"({"predictions":[{"embeddings":{"values":[0.25,0.5,1]}}]})"});
  TempProject project(
      {{"tessaro.yaml", kTessaroYAML},
       {"schema/schema.gql", "type Clip @table(key: \"code\") { code: String! embedding: Vector @col(size: 3) }\n"},
       {"connector/connector.yaml", "connectorId: clips\n"},
       {"connector/ops.gql", "query Codes @auth(level: PUBLIC) { clips { code } }\n"}});
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir()}, {"-v=4"}, cloud.Env());
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  ASSERT_EQ(Post(dev, "/emulator/configure", R"({"useDummy":true})").status, 200);

  Reply r = Graphql(dev, R"(mutation { clip_insert(data: {code: "a", )"
                         R"(embedding_embed: {model: "quorvel@003", text: "a cat"}}) })");
  ASSERT_EQ(r.status, 200) << r.body << dev.Log();
  // GraphQL errors can come with status 200, so they are checked separately; the default array
  // covers an answer without an "errors" key.
  EXPECT_TRUE(r.json().value("errors", nlohmann::json::array()).empty()) << r.body;
  r = Graphql(dev, R"(query { clip(key: {code: "a"}) { embedding } })");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["data"]["clip"]["embedding"], nlohmann::json::parse("[0.25,0.5,1]")) << r.body;
  // Taken after the read query, so finding the prediction request last also shows that reading the
  // stored vector sent no different request to the cloud.
  testutil::Captured sent = cloud.server().Requests().back();
  EXPECT_EQ(sent.path, predict);
  EXPECT_EQ(sent.body, R"({"instances":[{"content":"a cat"}]})");
  EXPECT_EQ(sent.headers["authorization"], std::string("Bearer ") + kToken);

  // A failing prediction fails the operation and shows on the issue stream.
  cloud.server().On("POST", predict, {.status = 500, .body = "quota exceeded"});
  r = Graphql(dev, R"(mutation { clip_insert(data: {code: "b", )"
                   R"(embedding_embed: {model: "quorvel@003", text: "a dog"}}) })");
  EXPECT_THAT(r.body, HasSubstr("failed with http status code 500"));
  // Connected after the failure, so the stream has to deliver issues raised earlier. It is read
  // over a raw socket up to the awaited text, which leaves no need for the response to end.
  int issues = http::testing::Connect(dev.port());
  std::string req = "GET /emulator/stream_issues?serviceId=movies HTTP/1.1\r\nHost: 127.0.0.1:" + dev.port() + "\r\n\r\n";
  ASSERT_EQ(write(issues, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string got;
  // The match is on the raw JSON text: "\\n" stands for a backslash and an n, the escaped newline
  // of the message. The request appears there as {Instances:[{Content:a dog}]}, not as the JSON
  // that was posted.
  EXPECT_TRUE(http::testing::ReadUntil(
      issues, &got, R"({"kind":"SORBEL_AI","severity":"ALERT","message":"predict request to )" + cloud.server().URL() +
                        predict + " for {Instances:[{Content:a dog}]} failed with http status code 500\\nResponse: "
                                  "quota exceeded\"}"))
      << got;
  close(issues);
  // The token went out on the wire and into no log line at -v=4.
  EXPECT_THAT(dev.Log(), Not(HasSubstr(kToken)));
}

}  // namespace
