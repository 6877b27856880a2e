// The real `tessaro dev` process on a copy of examples/movies: HTTP/JSON and
// gRPC (node @grpc/grpc-js) calls in memory and on PostgreSQL, reloads on
// edits, the documentation pages, bad projects and a busy port; and
// `tessaro build` on project folders.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "lib/http/test_client.h"
#include "tests/dev/example.h"
#include "tests/testutil/dev_process.h"
#include "tests/testutil/pg_scratch.h"
#include "tests/testutil/subprocess.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using http::testing::Fetch;
using http::testing::Reply;
using namespace devtest;

// Data-plane calls of the example: the administrator's insert, the public
// query, the signed-in user's mutation (refused without a token, once per
// movie and user).
void ExampleCalls(const testutil::DevProcess& dev) {
  // The ASSERT macros return from this helper alone, so a failed step here marks the test failed
  // while the calling test carries on with its next line.
  Reply inserted = InsertMovie(dev, "Arrival");
  ASSERT_EQ(inserted.status, 200) << inserted.body;
  std::string id = inserted.json()["data"]["movie_insert"]["id"].get<std::string>();
  ASSERT_FALSE(id.empty()) << inserted.body;

  Reply listed = Connector(dev, "executeQuery", R"({"operationName":"ListMovies"})");
  ASSERT_EQ(listed.status, 200) << listed.body;
  // The parsed JSON gets a name of its own because `movies` below is a reference into it and must
  // not outlive it.
  const nlohmann::json body = listed.json();
  const auto& movies = body["data"]["movies"];
  // Exactly one row is expected, so the helper has to be called on a store with no movies in it,
  // and once per store.
  ASSERT_EQ(movies.size(), 1u) << listed.body;
  EXPECT_EQ(movies[0]["title"], "Arrival");
  EXPECT_EQ(movies[0]["id"], id);

  // The id is spliced between two raw strings: for an id X the body reads
  // {"operationName":"AddReview","variables":{"movieId":"X","rating":5}}. It is not escaped, so it
  // must hold no quotes or backslashes.
  const std::string review = R"({"operationName":"AddReview","variables":{"movieId":")" + id + R"(","rating":5}})";
  Reply anonymous = Connector(dev, "executeMutation", review);
  EXPECT_EQ(anonymous.status, 401) << anonymous.body;
  // The body is the same as in the anonymous call; only the token header differs, so the change
  // from 401 to 200 comes from the token.
  Reply first = Connector(dev, "executeMutation", review, {{"x-corvane-auth-token", kToken}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_FALSE(first.json()["data"]["review_insert"].is_null()) << first.body;
  Reply again = Connector(dev, "executeMutation", review, {{"x-corvane-auth-token", kToken}});
  // The unique (movie, userId) refuses it: ALREADY_EXISTS, as the call's
  // status or as the field's error.
  bool already_exists = again.body.find("ALREADY_EXISTS") != std::string::npos ||
                        (again.json().contains("code") && again.json()["code"] == 6);
  // The two forms are joined because the status alone does not tell them apart. Code 6 is
  // ALREADY_EXISTS in gRPC's numbering.
  EXPECT_TRUE(already_exists) << again.status << " " << again.body;
}

TEST(DevE2eTest, ServesTheExampleInMemory) {
  Project project;
  ASSERT_FALSE(project.dir().empty());
  // -v=3 logs request metadata and claims: the token itself must not appear.
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir()}, {"-v=3"});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  // The log is read after the finishing line has been awaited, so the line that announces the
  // start of the reload must already be in it.
  EXPECT_THAT(dev.Log(), HasSubstr("Reloading schema and connectors..."));

  // Without a database, operations that need one say so (code 14).
  Reply unconfigured = Connector(dev, "executeQuery", R"({"operationName":"ListMovies"})");
  EXPECT_THAT(unconfigured.body, HasSubstr("is not configured")) << unconfigured.status;

  // This has to come after the check above: once the service has a store, the same ListMovies call
  // no longer reports a missing configuration.
  UseMemory(dev);
  ExampleCalls(dev);
  // Credentials of other kinds, which the gateway forwards under its prefix.
  Connector(dev, "executeQuery", R"({"operationName":"ListMovies"})",
            {{"Authorization", "Bearer bearer-secret"}, {"Cookie", "sid=cookie-secret"},
             {"Proxy-Authorization", "Basic proxy-secret"}});
  // A search for something absent also succeeds on a log that is not written yet, so a line is
  // awaited before the secrets are looked for.
  ASSERT_TRUE(dev.WaitForLog("Cannot find")) << dev.Log();
  for (const char* secret : {"bearer-secret", "cookie-secret", "proxy-secret"}) {
    EXPECT_THAT(dev.Log(), Not(HasSubstr(secret)));
  }
  EXPECT_THAT(dev.Log(), Not(HasSubstr(kToken)));
  // The check above matches kToken only as a whole, so this string gets a search of its own.
  EXPECT_THAT(dev.Log(), Not(HasSubstr("eyJzdWIiOiJyZXZpZXdlci0xIiwiZW1haWwiOiJyMUBleGFtcGxlLmNvbSJ9")));
}

// No store is set up here: the pages are served once the schema has loaded, without a database.
TEST(DevE2eTest, DocumentationPages) {
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir()});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();

  Reply root = Fetch(dev.port(), "GET", "/docs");
  // The redirect itself is under test, so the status and the location header are read from the
  // first reply, and the target is fetched in a separate call.
  EXPECT_EQ(root.status, 307);
  EXPECT_EQ(root.headers["location"], "/docs/movies/query.md");
  Reply page = Fetch(dev.port(), "GET", "/docs/movies/query.md");
  EXPECT_EQ(page.status, 200);
  EXPECT_THAT(page.body, HasSubstr("Corvane Tessaro Docs Site"));
  EXPECT_THAT(page.body, HasSubstr("movies"));
  // The path resolves to the page fetched above, but the server answers the unresolved form with a
  // redirect instead of the page.
  Reply unclean = Fetch(dev.port(), "GET", "/docs/movies/../movies/query.md");
  EXPECT_EQ(unclean.status, 301);
  Reply other = Fetch(dev.port(), "GET", "/docs/nosuch/query.md");
  EXPECT_EQ(other.status, 404);
  EXPECT_THAT(other.body, HasSubstr("no schema found for service \"nosuch\""));
  // The request's log line may arrive after the reply, so it is awaited instead of searched for at
  // once.
  EXPECT_TRUE(dev.WaitForLog("Docs Server: GET /docs/movies/query.md")) << dev.Log();
}

TEST(DevE2eTest, SchemaExtensionsWrittenIntoTheProject) {
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-enable_output_schema_extensions"});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  // The files are read without further waiting, so they must be complete by the time the reload is
  // logged as finished.
  EXPECT_THAT(project.Read(".tessaro/schema/prelude.gql"), HasSubstr("directive @table"));
  for (const char* part : {"implicit", "input", "relation", "query", "mutation"}) {
    EXPECT_FALSE(project.Read(std::string(".tessaro/schema/main/") + part + ".gql").empty()) << part;
  }
  // The opening bracket matters: "movie(" does not match inside "movies(", so this finds the
  // single-row field and not the list.
  EXPECT_THAT(project.Read(".tessaro/schema/main/query.gql"), HasSubstr("movie("));
}

// Counts matches by moving on one character after each hit, so overlapping ones count too: "aa"
// occurs twice in "aaa". The needle must not be empty, or each position would count.
int Count(const std::string& hay, const std::string& needle) {
  int n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) ++n;
  return n;
}

// Reads a stream route until `want` has come `count` times (15 s at most).
bool ReadStream(int fd, std::string* got, const std::string& want, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  // The whole text is counted again on each round, so a notice split across two reads is found
  // once its second half arrives. `got` is kept between calls, which makes `count` a total since
  // the stream was opened, not a number of new notices.
  while (Count(*got, want) < count) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    pollfd p{fd, POLLIN, 0};
    // A timeout or an interrupted poll just goes round again. The short 50 ms wait lets the
    // deadline be checked even when the stream is silent.
    if (poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    // Zero means the server closed the stream and a negative value is a read error. What came
    // before stays in `got` for the failure message.
    if (n <= 0) return false;
    got->append(buf, static_cast<size_t>(n));
  }
  return true;
}

TEST(DevE2eTest, ReloadsOnEditsAndKeepsServingThroughMistakes) {
  Project project;
  // Started inside the project with -config_dir ".": the root is watched too.
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", "."}, {}, {}, project.dir());
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  UseMemory(dev);
  ASSERT_EQ(InsertMovie(dev, "Arrival").status, 200);

  // The stream stays open across all the edits below, so it is read from a raw socket. The text
  // collected is the response as sent, headers included, and the notice is searched for inside it.
  int issues = http::testing::Connect(dev.port());
  ASSERT_GE(issues, 0);
  std::string req = "GET /emulator/stream_issues?serviceId=movies HTTP/1.1\r\nHost: 127.0.0.1:" + dev.port() + "\r\n\r\n";
  ASSERT_EQ(write(issues, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::string stream;
  const std::string notice = "Finished reloading schema for service movies.";
  // The first load had finished before this connection was opened, so a new reader is also told of
  // a reload that is already over.
  ASSERT_TRUE(ReadStream(issues, &stream, notice, 1)) << stream;  // the first load's

  // A connector edit reloads about 100 ms later without a notice.
  auto t0 = std::chrono::steady_clock::now();
  project.Write("connector/queries.gql", project.Read("connector/queries.gql") +
                                             "\nquery Titles @auth(level: PUBLIC) { movies { title } }\n");
  // The count covers the whole log: the first load wrote one such line, so the edit's reload is
  // the second. The 30 s limit only bounds the wait; the next check holds the reload to 3 s.
  ASSERT_TRUE(dev.WaitForLog("Finished reloading", 2, std::chrono::seconds(30))) << dev.Log();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  // Titles exists only in the edited file, so a 200 shows that the new connector is the one being
  // served.
  Reply titles = Connector(dev, "executeQuery", R"({"operationName":"Titles"})");
  EXPECT_EQ(titles.status, 200) << titles.body;

  // A schema mistake: one clear line with file, line and column; the last
  // good version keeps serving.
  const std::string schema = project.Read("schema/movies.gql");
  project.Write("schema/movies.gql", schema + "\ntype Broken @table { x: NoSuchType }\n");
  ASSERT_TRUE(dev.WaitForLog("Could not load sources:", 1, std::chrono::seconds(30))) << dev.Log();
  EXPECT_THAT(dev.Log(), testing::ContainsRegex("movies.gql:[0-9]+:[0-9]+"));
  EXPECT_EQ(Connector(dev, "executeQuery", R"({"operationName":"ListMovies"})").status, 200);

  // Saving the fix reloads without a restart; schema reloads publish the
  // notice (two now: the broken one and the fix), connector ones never did.
  project.Write("schema/movies.gql", schema + "\ntype Extra @table { x: Int }\n");
  // Three is the total so far: the first load, the broken schema and the fix.
  ASSERT_TRUE(ReadStream(issues, &stream, notice, 3)) << stream;
  close(issues);
  // ReadStream returns at three or more, so the exact number is checked here. A notice for the
  // connector edit would have made it four.
  EXPECT_EQ(Count(stream, notice), 3) << stream;
}

TEST(DevE2eTest, BadProjectAndBusyPort) {
  // mkdtemp replaces the X characters in place, so this must be a writable array; afterwards it
  // holds the folder's real path.
  char tmpl[] = "/tmp/tessaro-empty-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  {
    // The inner block ends the life of `dev` before the folder it was given is removed.
    testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", tmpl});
    ASSERT_TRUE(dev.Started()) << dev.Log();
    EXPECT_TRUE(dev.WaitForLog("Failed to load initial config from \"" + std::string(tmpl) + "\"")) << dev.Log();
    // A project that cannot be loaded does not end the process: it still answers requests.
    EXPECT_EQ(Fetch(dev.port(), "GET", "/emulator/info").status, 200);

    // This runs while `dev` still holds the port, which is what makes the second process fail. It
    // must exit by itself, since Run returns its status.
    testutil::RunResult busy =
        testutil::Run({TESSARO_BIN, "dev", "-listen", "127.0.0.1:" + dev.port(), "-config_dir", tmpl});
    EXPECT_EQ(busy.status, 1);
    EXPECT_THAT(busy.err, HasSubstr("Could not listen on address"));
  }
  fs::remove_all(tmpl);
}

TEST(DevE2eTest, WithoutConfigDirNothingIsLoaded) {
  // No working directory is given either. The test relies on the default one not lying inside a
  // project, because there the project would be found and loaded.
  testutil::DevProcess dev(TESSARO_BIN, {});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  EXPECT_THAT(dev.Log(), HasSubstr("Skipping watch and loading local service because --config_dir is empty"));
  Reply r = Connector(dev, "executeQuery", R"({"operationName":"ListMovies"})");
  EXPECT_EQ(r.status, 404) << r.body;
  // In the raw string the backslashes are literal: the message sits inside a JSON reply, where its
  // quotes are escaped. The documentation page's 404 carries the same kind of message with plain
  // quotes.
  EXPECT_THAT(r.body, HasSubstr(R"(no schema found for service \"movies\". No service has a schema.)"));
}

// Each reload with -enable_output_generated_sdk writes what connector.yaml
// asks for: the example's tool descriptions.
TEST(DevE2eTest, GeneratedOutputsOnReload) {
  Project project;
  // The copied project may already hold this folder. Removing it first means that a file found
  // below was written by this run.
  fs::remove_all(fs::path(project.dir()) / "generated");
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-enable_output_generated_sdk"});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  EXPECT_THAT(project.Read("generated/tools/catalogue.json"), HasSubstr("\"name\": \"ListMovies\""));
}

// Inside a project (here in one of its sub-folders) `build` and `dev` need no
// -config_dir; dev watches the whole project folder.
TEST(DevE2eTest, WithoutConfigDirInsideAProject) {
  Project project;
  // The commands start in a sub-folder, so the project has to be found from a folder above the
  // current one.
  const std::string inside = project.dir() + "/connector";
  testutil::RunResult built = testutil::Run({TESSARO_BIN, "build"}, {}, inside);
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_THAT(built.out, HasSubstr(R"("requiredExtensions":["uuid-ossp"])"));

  testutil::DevProcess dev(TESSARO_BIN, {}, {}, {}, inside);
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  UseMemory(dev);
  Reply listed = Connector(dev, "executeQuery", R"({"operationName":"ListMovies"})");
  EXPECT_EQ(listed.status, 200) << listed.body;
  // The new file goes into schema/, beside the connector/ folder the process was started in. A
  // watch on the starting folder alone would miss it.
  project.Write("schema/extra.gql", "type Extra @table { name: String }\n");
  EXPECT_TRUE(dev.WaitForLog("Finished reloading", 2)) << dev.Log();
}

TEST(DevE2eTest, NodeGrpcClient) {
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir()});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  UseMemory(dev);
  testutil::RunResult r =
      testutil::Run({NODE_PROGRAM, TESSARO_SOURCE_DIR "/tests/dev/grpc_calls.mjs", dev.port(), project.dir(), kToken});
  EXPECT_EQ(r.status, 0) << r.out << r.err << dev.Log();
  // Each step's line is looked for as well as the exit status, so a script that skipped a step and
  // still ended with 0 would fail here.
  for (const char* check : {"ok reflection", "ok v1 insert", "ok v1 list", "ok http list", "ok http review",
                            "ok v1 review twice", "ok compile errors", "ok compile errors fixed"}) {
    EXPECT_THAT(r.out, HasSubstr(check)) << r.out;
  }
}

TEST(DevE2eTest, NodeGrpcClientSendsLargeMessagesAtOnce) {
  // Twenty 2 MB messages at once on one channel: every call's message comes
  // whole and runs (the script gives up after 120 s).
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir()});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  UseMemory(dev);
  testutil::RunResult r = testutil::Run({NODE_PROGRAM, TESSARO_SOURCE_DIR "/tests/dev/grpc_large_messages.mjs", dev.port()});
  EXPECT_EQ(r.status, 0) << r.out << r.err << dev.Log();
  EXPECT_THAT(r.out, HasSubstr("ok 20 messages of 2 MB at once on one channel")) << r.out;
}

TEST(DevPgE2eTest, ServesWithLocalConnectionString) {
  // Declared before `dev`, and locals are destroyed in reverse order, so the process goes away
  // before the scratch database does. Without a server the test is skipped, not failed.
  auto db = testutil::ScratchDB::Create();
  if (!db) GTEST_SKIP() << "no PostgreSQL server";
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-local_connection_string", db->conninfo()});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  // There is no UseMemory call: the connection string given at the start already provides the
  // store, and the same calls must behave alike on it.
  ExampleCalls(dev);
  EXPECT_THAT(dev.Log(), Not(HasSubstr("could not configure service")));
}

// ---- build ----

std::string BuildJSON(const std::string& dir, int* status, std::string* err = nullptr) {
  // Standard output is returned untouched so that callers can compare it exactly. The exit status
  // goes through `status`, which must not be null; `err` may be.
  testutil::RunResult r = testutil::Run({TESSARO_BIN, "build", "-config_dir", dir});
  *status = r.status;
  if (err) *err = r.err;
  return r.out;
}

// A project of one schema file and no connector, removed afterwards.
class SchemaOnlyProject {
 public:
  explicit SchemaOnlyProject(const std::string& schema) {
    char tmpl[] = "/tmp/tessaro-build-XXXXXX";
    // On failure dir_ stays empty, which tells the destructor that there is nothing to remove.
    if (mkdtemp(tmpl) == nullptr) return;
    dir_ = tmpl;
    fs::create_directories(fs::path(dir_) / "schema");
    // The stream is a temporary, so it is flushed and closed at the end of this statement and the
    // file is complete before a process reads it.
    std::ofstream(fs::path(dir_) / "tessaro.yaml")
        << "specVersion: v1\nserviceId: notes\nlocation: local\nschema:\n  source: schema\n"
           "  datasource:\n    postgresql:\n      database: notes\n";
    std::ofstream(fs::path(dir_) / "schema" / "schema.gql") << schema;
  }
  ~SchemaOnlyProject() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

TEST(BuildE2eTest, ReportsOfProjects) {
  int status = 0;
  SchemaOnlyProject clean("type Note @table(key: \"code\") { code: String! body: String }\n");
  // The comparison is exact: a project that needs no extensions reports null instead of an empty
  // list, and no "errors" key appears.
  EXPECT_EQ(BuildJSON(clean.dir(), &status),
            R"({"metadata":{"primaryDataSource":{"postgres":{"requiredExtensions":null}}}})");
  EXPECT_EQ(status, 0);

  SchemaOnlyProject vector("type Clip @table(key: \"code\") { code: String! embedding: Vector @col(size: 3) }\n");
  EXPECT_EQ(BuildJSON(vector.dir(), &status),
            R"({"metadata":{"primaryDataSource":{"postgres":{"requiredExtensions":["vector"]}}}})");

  // Reported in file order (Reel first), printed sorted by message.
  SchemaOnlyProject broken(
      "type Reel @table(key: \"nope\") { code: String! }\ntype Clip @table(key: \"nope\") { code: String! }\n");
  std::string out = BuildJSON(broken.dir(), &status);
  // Mistakes in the schema are reported in the JSON while the exit status stays 0, so a caller has
  // to look at "errors" and not at the status.
  EXPECT_EQ(status, 0);
  EXPECT_THAT(out, testing::StartsWith(R"({"errors":[{"message":")"));
  EXPECT_THAT(out, HasSubstr(R"("locations":[{"line":2,"column":1}])"));
  EXPECT_THAT(out, HasSubstr(R"("extensions":{"file":")"));
  EXPECT_THAT(out, HasSubstr(R"("requiredExtensions":null)"));
  EXPECT_NE(out.back(), '\n');
  // If the Clip message were missing, find would give npos, the largest value, and the check would
  // fail.
  EXPECT_LT(out.find("On Clip @table(key)"), out.find("On Reel @table(key)")) << out;

  // The example is what a newcomer builds first: it reports nothing to fix.
  Project example;
  EXPECT_EQ(BuildJSON(example.dir(), &status),
            R"({"metadata":{"primaryDataSource":{"postgres":{"requiredExtensions":["uuid-ossp"]}}}})");
  EXPECT_EQ(status, 0);
  // Access warnings, sorted, do not fail a build.
  example.Write("connector/open.gql",
                "query Open @auth(level: PUBLIC) { movies { id } }\n"
                "mutation Any($id: UUID!) @auth(level: USER) { movie_delete(id: $id) }\n");
  out = BuildJSON(example.dir(), &status);
  EXPECT_EQ(status, 0);
  // Open comes first in the file but Any first in the output: after "INSECURE: new " the messages
  // go on with "operation" and "publicly", and o sorts before p.
  EXPECT_THAT(out, testing::StartsWith(R"({"errors":[{"message":"INSECURE: new operation Any accessible to any user)"));
  EXPECT_THAT(out, HasSubstr(R"({"message":"INSECURE: new publicly accessible operation Open was added")"));

  std::string err;
  SchemaOnlyProject empty("");
  // Without its configuration file the folder cannot be loaded at all. That gives status 1,
  // nothing on standard output and the reason on standard error.
  fs::remove(fs::path(empty.dir()) / "tessaro.yaml");
  EXPECT_EQ(BuildJSON(empty.dir(), &status, &err), "");
  EXPECT_EQ(status, 1);
  EXPECT_THAT(err, HasSubstr("Error loading tessaro config:"));
}

// The user's story of a failed migration: a change the rows do not fit is
// logged with what to do; once the data is fixed, saving the same file again
// migrates.
TEST(DevPgE2eTest, FailedMigrationIsRetriedOnTheNextSave) {
  auto db = testutil::ScratchDB::Create();
  if (!db) GTEST_SKIP() << "no PostgreSQL server";
  SchemaOnlyProject project("type Note @table(key: \"code\") { code: String! body: String }\n");
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-local_connection_string", db->conninfo()});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  const std::string graphql = "/v1/projects/local/locations/local/services/notes:executeGraphql";
  // The row is inserted without a body, so that column is null. This is the row that the stricter
  // schema below does not fit.
  Reply inserted = Post(dev, graphql, R"({"query":"mutation { note_insert(data: {code: \"a\"}) }"})");
  ASSERT_EQ(inserted.status, 200) << inserted.body;

  const fs::path schema = fs::path(project.dir()) / "schema" / "schema.gql";
  // The one change is `String!` for body, which asks for a column without nulls.
  const std::string required = "type Note @table(key: \"code\") { code: String! body: String! }\n";
  std::ofstream(schema) << required;
  ASSERT_TRUE(dev.WaitForLog("failed to migrate schema")) << dev.Log();
  EXPECT_TRUE(dev.WaitForLog("tried again at the next reload")) << dev.Log();
  // The reload is logged as finished even though its migration failed, so this line alone does not
  // mean that the database matches the schema.
  ASSERT_TRUE(dev.WaitForLog("Finished reloading", 2)) << dev.Log();
  // (The 10-second tick may have retried meanwhile.)
  const int reloads = dev.CountLog("Finished reloading");
  // Both counts serve as a baseline, because extra retries make the absolute numbers uncertain.
  // With two reloads so far, the wait below is for the third.
  const int failures = dev.CountLog("failed to migrate schema");

  // The data is repaired directly in the database, behind the running process, so nothing here
  // tells it to try again.
  ASSERT_TRUE(db->pool()->Exec("UPDATE note SET body = 'fixed'", {}).ok());
  // The text is identical to the last save: writing the file must be enough to start a reload,
  // even though its content has not changed.
  std::ofstream(schema) << required;
  ASSERT_TRUE(dev.WaitForLog("Finished reloading", reloads + 1)) << dev.Log();
  // An unchanged number of failures after one more reload means that the migration went through
  // this time.
  EXPECT_EQ(dev.CountLog("failed to migrate schema"), failures) << dev.Log();
  Reply read = Post(dev, graphql, R"({"query":"query { notes { code body } }"})");
  // Parsed values are compared, so spacing and key order in the reply do not matter. The row
  // inserted at the start must have survived with its repaired body.
  EXPECT_EQ(read.json()["data"], nlohmann::json::parse(R"({"notes":[{"code":"a","body":"fixed"}]})")) << read.body;
}

}  // namespace
