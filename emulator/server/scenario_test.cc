// The emulator server end to end: one server in this process behind the dev
// port on 127.0.0.1:0, set up and called over HTTP/JSON as tools do.

#include <dirent.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "absl/strings/escaping.h"
#include "core/cel/env/env.h"
#include "core/plan/step/graph/init/init.h"
#include "core/schema/directive/directive.h"
#include "core/schema/prelude/prelude.h"
#include "emulator/cli/dev/adaptor/adaptor.h"
#include "emulator/cli/dev/serve.h"
#include "emulator/server/api/v1/connector_service.grpc.pb.h"
#include "emulator/server/postgres.h"
#include "emulator/server/server.h"
#include "lib/base/strings.h"
#include "lib/http/json.h"
#include "lib/http/server.h"
#include "lib/http/test_client.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/pg_scratch.h"
#include "tests/testutil/threads.h"

namespace tessaro::server {
namespace {

// Runs a request message on the server's data plane as the gRPC codec
// decodes it.
template <class Req>
grpc::Status RunOn(server::Server& s, http::CallContext& ctx, std::string_view method, Req req,
                   result::Result* out = nullptr) {
  // Callers interested in the status alone pass no `out`; this local result then receives the
  // answer and is dropped on return.
  result::Result res;
  return s.Run(ctx, adaptor::CallOf(method, req), out != nullptr ? out : &res);
}

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using json = nlohmann::json;

// One table with one required column. Tests provoke failures by changing it: an unknown type for a
// load error, a further required column or another column type for a failed migration.
constexpr char kSchema[] = "type Movie @table { title: String! }";
// ListMovies and AddMovie are open to anyone, MyMovies needs a signed-in user. Ordered selects
// zeta before alpha, against the alphabet, so an encoder that sorts its keys would be noticed.
constexpr char kQueries[] = R"(
query ListMovies @auth(level: PUBLIC) { movies { title } }
query MyMovies @auth(level: USER) { movies { title } }
mutation AddMovie($title: String!) @auth(level: PUBLIC) { movie_insert(data: {title: $title}) }
query Ordered @auth(level: PUBLIC) { zeta: movies { title } alpha: movies { title } }
)";

// The body of /setupSchema: one schema file and one connector "c" holding kQueries. Without a
// connection string the key is left out altogether, which sets the service up in memory.
json SetupBody(const std::string& id, const std::string& schema, const std::string& connection_string = "") {
  json body = {{"serviceId", id},
               {"schema", {{"files", {{{"path", "schema.gql"}, {"content", schema}}}}}},
               {"connectors", {{"c", {{"files", {{{"path", "q.gql"}, {"content", kQueries}}}}}}}}};
  if (!connection_string.empty()) body["connectionString"] = connection_string;
  return body;
}

// A token of three parts separated by dots. The first and last are fixed text; the claims go in
// the middle as web-safe base64 without padding, and they need not be valid JSON, which the
// refusal cases use.
std::string Token(std::string_view claims) {
  return "eyJhbGciOiJub25lIn0." + absl::WebSafeBase64Escape(base::AsAbsl(claims)) + ".c2ln";
}

// Reads what arrives on `fd` for `wait`.
std::string ReadFor(int fd, std::chrono::milliseconds wait) {
  std::string got;
  // The limit is for the whole call, not for each read: the time left is computed anew on every
  // turn, so data that keeps arriving cannot extend it. The end of the stream or an error returns
  // earlier with what has been read.
  auto end = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) return got;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

// `conninfo` (either form) with a password, which a trusting test server
// ignores.
std::string WithPassword(const std::string& conninfo, const std::string& password) {
  std::string::size_type scheme = conninfo.find("://");
  if (scheme == std::string::npos) return conninfo + " password=" + password;
  std::string::size_type at = conninfo.find('@', scheme);
  if (at == std::string::npos) return conninfo;
  return conninfo.substr(0, at) + ":" + password + conninfo.substr(at);
}

int ThreadCount() {
  // Linux lists each thread of the process as a directory entry here. Entries starting with a dot
  // are "." and "..", not threads; -1 means that the directory could not be opened.
  int n = 0;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return -1;
  while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
  closedir(d);
  return n;
}

// The ids of the gRPC server's threads for calls, which carry gRPC's name for
// them.
std::set<std::string> GrpcCallThreads() {
  std::set<std::string> out;
  DIR* d = opendir("/proc/self/task");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    // A thread may end between the listing and this read. The file then cannot be read, the name
    // stays empty and the thread is left out.
    std::ifstream comm(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.starts_with("grpcpp_sync")) out.insert(e->d_name);
  }
  closedir(d);
  return out;
}

// One server for every test of the file; each test uses service ids of its
// own.
class Emulator {
 public:
  // The first call builds the emulator and starts serving; later calls share it. Since services
  // and issues therefore outlive a test, tests must not reuse each other's service ids and must
  // undo settings that hold for the whole server.
  static Emulator& Get() {
    static Emulator* e = new Emulator();  // serving threads use it until the end
    return *e;
  }

  http::testing::Reply Post(const std::string& target, const json& body,
                            std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("Content-Type", "application/json");
    return http::testing::Fetch(port_, "POST", target, body.dump(), std::move(headers));
  }
  http::testing::Reply Get(const std::string& target) { return http::testing::Fetch(port_, "GET", target); }
  // The project and location are fixed at p and l because the service id alone selects the
  // service. The connector is the "c" that SetupBody creates.
  http::testing::Reply Query(const std::string& service, const std::string& operation,
                             std::vector<std::pair<std::string, std::string>> headers = {}) {
    return Post("/v1/projects/p/locations/l/services/" + service + "/connectors/c:executeQuery",
                {{"operationName", operation}}, std::move(headers));
  }
  http::testing::Reply AddMovie(const std::string& service, const std::string& title) {
    return Post("/v1beta/projects/p/locations/l/services/" + service + "/connectors/c:executeMutation",
                {{"operationName", "AddMovie"}, {"variables", {{"title", title}}}});
  }
  // Query over a socket of its own, for header fields given more than once
  // (Fetch sets each name once).
  http::testing::Reply RawQuery(const std::string& service, const std::string& operation,
                                const std::vector<std::pair<std::string, std::string>>& headers) {
    std::string body = json{{"operationName", operation}}.dump();
    // Connection: close makes the server end the stream after its answer, so ReadFor returns at
    // once instead of using up its 10 seconds. Content-Length has to match the body exactly.
    std::string req = "POST /v1/projects/p/locations/l/services/" + service +
                      "/connectors/c:executeQuery HTTP/1.1\r\nHost: 127.0.0.1:" + port_ +
                      "\r\nConnection: close\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\n";
    for (const auto& [k, v] : headers) req += k + ": " + v + "\r\n";
    req += "\r\n" + body;
    int fd = http::testing::Connect(port_);
    EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    std::string got = ReadFor(fd, std::chrono::seconds(10));
    close(fd);
    http::testing::Reply reply;
    // In "HTTP/1.1 200 OK" the status is the three characters from index 9. A shorter answer
    // leaves the reply's status as it was constructed.
    if (got.size() > 12) reply.status = std::atoi(got.substr(9, 3).c_str());
    // The body starts after the first empty line, four characters past the position found.
    if (auto at = got.find("\r\n\r\n"); at != std::string::npos) reply.body = got.substr(at + 4);
    return reply;
  }
  // A stream request whose answer the caller reads from the socket.
  int OpenStream(const std::string& target) {
    // The caller owns the returned descriptor and has to close it; the request asks for no end of
    // the connection, so the stream stays open until then.
    int fd = http::testing::Connect(port_);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + port_ + "\r\n\r\n";
    EXPECT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    return fd;
  }

  const std::string& port() const { return port_; }

  // Public so that tests can call the server directly, for what has no HTTP route here or needs a
  // chosen peer address, beside the requests sent through the port.
  Server server;

 private:
  Emulator() {
    // The Init calls come before StartServing, because requests can arrive as soon as the port is
    // open. The data plane and the control methods are the same server object, so what a control
    // request configures is what queries see.
    prelude::Init();
    directive::Init();
    stepgraphinit::Init();
    celenv::Init();
    services_.data_plane = &server;
    services_.control = &server;
    services_.docs = [](const http::Request&, http::ResponseWriter& w) { w.Send(404, ""); };
    serving_ = dev::StartServing("127.0.0.1:0", &retries_, services_);
    std::string host;
    // Port 0 lets the system choose a free port; the real number is known only from the listener,
    // after it has started.
    http::SplitHostPort(serving_->listeners[0]->address(), &host, &port_);
  }

  dev::Services services_;
  // Handed to StartServing by address, so it is a member that lives as long as the serving does.
  int64_t retries_ = 0;
  std::unique_ptr<dev::Serving> serving_;
  std::string port_;
};

// ---- In memory ----

class ServerE2eTest : public ::testing::Test {
 protected:
  Emulator& emu_ = Emulator::Get();
};

// Follows one in-memory service through setup, a write, reads over several API versions,
// administrator GraphQL and the dump. The steps build on each other: the later expectations list
// the movies that the earlier ones inserted.
TEST_F(ServerE2eTest, SetUpInMemoryAndServed) {
  auto setup = emu_.Post("/setupSchema", SetupBody("mem", kSchema));
  ASSERT_EQ(setup.status, 200) << setup.body;
  EXPECT_EQ(setup.json(), json::object());

  auto empty = emu_.Query("mem", "ListMovies");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.json(), json::parse(R"({"data":{"movies":[]},"errors":[]})"));

  ASSERT_EQ(emu_.AddMovie("mem", "Alien").status, 200);
  EXPECT_EQ(emu_.Query("mem", "ListMovies").json()["data"], json::parse(R"({"movies":[{"title":"Alien"}]})"));
  // Any project and location name the same service.
  auto other = emu_.Post("/v1alpha/projects/x/locations/y/services/mem/connectors/c:executeQuery",
                         {{"operationName", "ListMovies"}});
  EXPECT_EQ(other.json()["data"], json::parse(R"({"movies":[{"title":"Alien"}]})"));

  // Ad-hoc GraphQL as the administrator, and its read-only form.
  auto admin = emu_.Post("/v1/projects/p/locations/l/services/mem:executeGraphql",
                         {{"query", R"(mutation { movie_insert(data: {title: "Heat"}) })"}});
  ASSERT_EQ(admin.status, 200) << admin.body;
  // The refused mutation would insert "No". Code 7 is PERMISSION_DENIED, and the list read next
  // holds just Alien and Heat, so nothing was written before the refusal.
  auto read_only = emu_.Post("/v1/projects/p/locations/l/services/mem:executeGraphqlRead",
                             {{"query", R"(mutation { movie_insert(data: {title: "No"}) })"}});
  EXPECT_NE(read_only.status, 200) << read_only.body;
  EXPECT_EQ(read_only.json()["code"], 7) << read_only.body;
  EXPECT_EQ(read_only.json()["message"], "ExecuteGraphqlRead cannot execute mutation");
  auto both = emu_.Post("/v1/projects/p/locations/l/services/mem:executeGraphql",
                        {{"query", "query { movies(orderBy: {title: ASC}) { title } }"}});
  EXPECT_EQ(both.json()["data"], json::parse(R"({"movies":[{"title":"Alien"},{"title":"Heat"}]})"));

  // The dump of the service's rows, for the dev command.
  auto dump = emu_.server.DataDump("mem");
  ASSERT_TRUE(dump.ok()) << dump.error().Message();
  EXPECT_THAT(*dump, AllOf(HasSubstr("movie_insertMany"), HasSubstr("\"Alien\""), HasSubstr("\"Heat\"")));
}

TEST_F(ServerE2eTest, CallerIdentity) {
  ASSERT_EQ(emu_.Post("/setupSchema", SetupBody("ident", kSchema)).status, 200);
  const std::string secret = R"({"sub":"u1","secretClaim":"s3cret"})";
  // Valid claims whose encoding carries the padding the server does not accept. The JSON is 35
  // bytes and 35 % 3 is 2, so 3 - 2 = 1 equals sign completes the 47 characters to 48.
  const std::string padded =
      "h." + absl::WebSafeBase64Escape(base::AsAbsl(secret)) + std::string(3 - secret.size() % 3, '=') + ".s";
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    int http_status;
    std::string cause;  // logged for a refused token, without the token
  };
  const std::string refused = "unauthenticated: invalid Corvane Auth Credentials";
  // The first two tokens differ in the spelling of the header name as well, since HTTP field names
  // ignore case. Wherever a refused token contains s3cret, the log must not, which is checked
  // after each case.
  const std::vector<Case> cases = {
      {"no header", {}, 401, ""},
      {"token with sub", {{"X-Corvane-Auth-Token", Token(secret)}}, 200, ""},
      {"sub only", {{"x-corvane-auth-token", Token(R"({"sub":"u2"})")}}, 200, ""},
      {"no sub", {{"x-corvane-auth-token", Token(R"({"email":"s3cret@b"})")}}, 401,
       "missing required 'sub' in the auth claims"},
      {"two headers", {{"x-corvane-auth-token", Token(secret)}, {"x-corvane-auth-token", Token(secret)}}, 401,
       "unable to parse auth token, multiple authorization headers detected"},
      {"padded", {{"x-corvane-auth-token", padded}}, 401, "unable to decode base64 JWT claims: "},
      {"bad base64", {{"x-corvane-auth-token", "h.s3cret*!.s"}}, 401, "unable to decode base64 JWT claims: "},
      {"two parts", {{"x-corvane-auth-token", "h.s3cret"}}, 401, "unable to parse JWT"},
      {"not JSON", {{"x-corvane-auth-token", Token("s3cret")}}, 401, "unable to unmarshal JWT claims"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture logs;
    // Fetch can send a name once only, so the case with two equal headers goes through the raw
    // socket.
    auto reply = c.headers.size() > 1 ? emu_.RawQuery("ident", "MyMovies", c.headers)
                                      : emu_.Query("ident", "MyMovies", c.headers);
    EXPECT_EQ(reply.status, c.http_status) << reply.body;
    if (c.http_status == 200) {
      EXPECT_EQ(reply.json(), json::parse(R"({"data":{"movies":[]},"errors":[]})"));
      continue;
    }
    // Code 16 is UNAUTHENTICATED, the gRPC code behind HTTP status 401.
    EXPECT_EQ(reply.json()["code"], 16);
    if (c.cause.empty()) {
      // No token: the operation's @auth(level: USER) refuses the public caller.
      EXPECT_THAT(reply.json()["message"].get<std::string>(), StartsWith("unauthenticated"));
      continue;
    }
    EXPECT_EQ(reply.json()["message"], refused);
    // The client gets the same general message for every bad token; the particular cause is found
    // in the log alone. The capture was opened inside the loop, so it holds this case's lines and
    // no earlier ones.
    std::string logged = base::Join(logs.messages(google::GLOG_INFO), "\n");
    EXPECT_THAT(logged, HasSubstr("ExecuteQuery: failed to verify auth header: " + c.cause));
    EXPECT_THAT(logged, Not(HasSubstr("s3cret")));
  }
  // The public operation needs no token.
  EXPECT_EQ(emu_.Query("ident", "ListMovies").status, 200);

  // At -v=3 the request's metadata and claims are logged, never the token.
  testutil::ScopedVerbosity v3(3);
  testutil::LogCapture logs;
  const std::string token = Token(secret);
  ASSERT_EQ(emu_.Query("ident", "MyMovies", {{"x-corvane-auth-token", token}, {"Authorization", "Bearer " + token}}).status,
            200);
  std::string logged;
  for (const auto& line : logs.lines()) logged += line.message + "\n";
  EXPECT_THAT(logged, HasSubstr("u1"));
  // Looks for the first 20 characters of the claims part, just after the first dot. The same token
  // went out in two headers, so neither may bring it into the log, while the decoded u1 must be
  // there.
  EXPECT_THAT(logged, Not(HasSubstr(token.substr(token.find('.') + 1, 20))));
}

TEST_F(ServerE2eTest, RequestFailuresInTables) {
  ASSERT_EQ(emu_.Post("/setupSchema", SetupBody("fail", kSchema)).status, 200);
  struct Case {
    std::string name;
    std::string target;
    json body;
    int code;  // 0: the engine's choice
    std::string message;
  };
  const std::vector<Case> cases = {
      // No route has an empty segment.
      {"empty project", "/v1/projects//locations/l/services/fail/connectors/c:executeQuery", {{"operationName", "x"}},
       5, "Not Found"},
      {"unknown operation", "/v1/projects/p/locations/l/services/fail/connectors/c:executeQuery",
       {{"operationName", "Nope"}}, 5, "operation \"Nope\" not found"},
      {"unknown connector", "/v1/projects/p/locations/l/services/fail/connectors/d:executeQuery",
       {{"operationName", "ListMovies"}}, 5, "connector \"d\" not found"},
      {"mutation as query", "/v1/projects/p/locations/l/services/fail/connectors/c:executeQuery",
       {{"operationName", "AddMovie"}}, 7, "ExecuteQuery can only execute query operation"},
      {"bad impersonation", "/v1/projects/p/locations/l/services/fail/connectors/c:impersonateQuery",
       {{"operationName", "ListMovies"}, {"extensions", {{"impersonate", {{"unauthenticated", false}}}}}}, 3,
       "impersonate.unauthenticated should only be set to true but received false"},
  };
  // Code 5 is NOT_FOUND, 7 PERMISSION_DENIED and 3 INVALID_ARGUMENT. The messages are compared in
  // full, not by prefix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = emu_.Post(c.target, c.body);
    ASSERT_NE(reply.status, 200) << reply.body;
    if (c.code != 0) {
      EXPECT_EQ(reply.json()["code"], c.code) << reply.body;
    }
    EXPECT_EQ(reply.json()["message"], c.message);
  }

  // Over gRPC a name can hold an empty segment: it is no resource name.
  http::CallContext ctx;
  // A loopback peer, because ExecuteGraphql refuses other machines and would then not get as far
  // as the resource name.
  ctx.set_peer("127.0.0.1:4000");
  wire::ExecuteQueryRequest req;
  req.set_name("projects//locations/l/services/fail/connectors/c");
  req.set_operation_name("ListMovies");
  grpc::Status st = RunOn(emu_.server, ctx, request::ExecuteQuery, req);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "invalid Connector resource name projects//locations/l/services/fail/connectors/c");
  wire::GraphqlRequest gql;
  // Splitting gives the 6 parts a service name needs, but the last is empty, so it is the missing
  // id that fails and not the count.
  gql.set_name("projects/p/locations/l/services/");
  st = RunOn(emu_.server, ctx, request::ExecuteGraphql, gql);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(st.error_message(), "invalid service resource name projects/p/locations/l/services/");
}

TEST_F(ServerE2eTest, NotFoundAndUnavailable) {
  // A service that was loaded but never configured: code 14 for data.
  ASSERT_FALSE(emu_.server.LoadSources("unconf", {.Schema = source::Sources{{"s.gql", kSchema}},
                                                  .Connectors = {{"c", {{"q.gql", kQueries}}}}})
                   .HasErrors());
  // Having sources is not enough to serve: the service exists, so the answer is UNAVAILABLE (14,
  // HTTP 503) and not NOT_FOUND (5, HTTP 404), which the unknown id below gets.
  auto unconf = emu_.Query("unconf", "ListMovies");
  EXPECT_EQ(unconf.status, 503);
  EXPECT_EQ(unconf.json()["code"], 14);
  EXPECT_THAT(unconf.json()["message"].get<std::string>(),
              StartsWith("service \"unconf\" is not configured. A PostgreSQL connection string is required for "
                         "database operations. "));

  auto missing = emu_.Query("never-loaded", "ListMovies");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["code"], 5);
  // The suggestion draws on the services loaded so far. Other tests add theirs to the same server,
  // so the test looks for "unconf" anywhere in the text.
  EXPECT_THAT(missing.json()["message"].get<std::string>(),
              AllOf(StartsWith("no schema found for service \"never-loaded\". Do you mean "), HasSubstr("unconf")));
}

TEST_F(ServerE2eTest, ControlMethodTexts) {
  // The process id keeps test processes running side by side from writing into each other's
  // folder.
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("srvload-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir / "schema");
  std::ofstream(dir / "tessaro.yaml") << "specVersion: v1\nserviceId: folder\nlocation: l\nschema:\n  source: schema\n";
  // "Strin" is no known type, so the folder can be read but its schema has an error. The same
  // mistake serves the setup cases, and the file is put right further down.
  std::ofstream(dir / "schema" / "s.gql") << "type Movie @table { title: Strin }";
  // This is a setting of the shared server. It gives the cases a local service to be refused on,
  // and it is taken back before the test ends.
  emu_.server.SetLocal("local", engineenv::SchemaValidationMode::UNSET);
  struct Case {
    std::string name;
    std::string target;
    json body;
    std::string message;  // a prefix of the message
    int code = 3;         // the caller's mistakes; a failed configuration is UNKNOWN
  };
  // Every case uses an id of its own where it might leave a service behind. Two of those remains
  // are examined after the loop: t4, whose database could not be reached, and t5, whose schema did
  // not load.
  const std::vector<Case> cases = {
      {"no settings", "/emulator/configure", {{"serviceId", "t1"}}, "no connection string provided"},
      {"useDummy false", "/emulator/configure", {{"serviceId", "t1"}, {"useDummy", false}},
       "no connection string provided"},
      {"unparsable URL", "/emulator/configure", {{"serviceId", "t1"}, {"connectionString", "postgres://u:s3cret@h/x?nosuchkey=1"}, {"database", "y"}},
       "cannot parse connection string \"postgres://u:xxxxx@h/x?nosuchkey=1\": "},
      {"folder of the local service", "/emulator/configure",
       {{"useDummy", true}, {"configDirectory", dir.string()}}, "must not reset config directory of local service: local"},
      {"no such folder", "/emulator/configure", {{"serviceId", "t2"}, {"useDummy", true}, {"configDirectory", "/no/such"}},
       "cannot load configs from /no/such: "},
      {"folder with errors", "/emulator/configure",
       {{"serviceId", "t3"}, {"useDummy", true}, {"configDirectory", dir.string()}}, "could not load sources: \nErrors: "},
      {"unreachable database", "/emulator/configure",
       {{"serviceId", "t4"}, {"connectionString", "host=127.0.0.1 port=1 password=s3cret connect_timeout=5"}},
       "could not configure service t4: cannot connect to Postgres database host=127.0.0.1 port=1 password=xxxxx", 2},
      {"setup without id", "/setupSchema", SetupBody("", kSchema), "service_id must be provided"},
      {"setup of the local service", "/setupSchema", SetupBody("local", kSchema),
       "service_id=\"local\" is already configured by tessaro.yaml"},
      {"setup with errors", "/setupSchema", SetupBody("t5", "type Movie @table { title: Strin }"),
       "could not load sources: \nErrors: "},
      {"setup on an unreachable database", "/setupSchema",
       SetupBody("t6", kSchema, "host=127.0.0.1 port=1 password=s3cret connect_timeout=5"),
       "could not configure service t6: cannot connect to Postgres database host=127.0.0.1 port=1 password=xxxxx", 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::LogCapture quiet;
    auto reply = emu_.Post(c.target, c.body);
    // Code 3, INVALID_ARGUMENT, arrives as HTTP 400 and code 2, UNKNOWN, as 500.
    ASSERT_EQ(reply.status, c.code == 3 ? 400 : 500) << reply.body;
    EXPECT_EQ(reply.json()["code"], c.code);
    EXPECT_THAT(reply.json()["message"].get<std::string>(), StartsWith(c.message));
    // The whole body is searched, not just the message, so the password may not appear in any
    // other part of the error either.
    EXPECT_THAT(reply.body, Not(HasSubstr("s3cret")));
  }
  // Without a service id the local service is meant, with the local mode.
  emu_.server.SetLocal("local", engineenv::SchemaValidationMode::STRICT);
  ASSERT_EQ(emu_.Post("/emulator/configure", {{"useDummy", true}}).status, 200);
  // The request named neither a service nor a mode. Settings are compared as a whole, so this
  // shows the local id and the STRICT mode being filled in, and nothing else being set.
  EXPECT_EQ(emu_.server.LookupService("local")->settings(),
            (Settings{.UseDummy = true, .SchemaValidationMode = engineenv::SchemaValidationMode::STRICT}));
  emu_.server.SetLocal("", engineenv::SchemaValidationMode::UNSET);
  // A failed configuration is also an issue of the service.
  int issues = emu_.OpenStream("/emulator/stream_issues?serviceId=t4");
  std::string got;
  // The issue was queued when the configure request for t4 failed, before this stream was opened,
  // and is delivered to the first reader that comes. The literal stops after the masked password
  // because the rest depends on the system's error text.
  EXPECT_TRUE(http::testing::ReadUntil(
      issues, &got, R"({"kind":"SQL_CONNECTION","severity":"ALERT","message":"cannot connect to Postgres database host=127.0.0.1 port=1 password=xxxxx)"))
      << got;
  EXPECT_THAT(got, Not(HasSubstr("s3cret")));
  close(issues);
  // A setup that failed to load leaves the service configured, without a
  // schema.
  EXPECT_TRUE(emu_.server.LookupService("t5")->settings().UseDummy);
  EXPECT_FALSE(emu_.server.LiveSchema("t5").ok());

  // The folder fixed: the service is replaced by the folder's project.
  std::ofstream(dir / "schema" / "s.gql") << kSchema;
  auto fixed = emu_.Post("/emulator/configure", {{"serviceId", "t3"}, {"useDummy", true}, {"configDirectory", dir.string()}});
  EXPECT_EQ(fixed.status, 200) << fixed.body;
  EXPECT_TRUE(emu_.server.LiveSchema("t3").ok());
  std::filesystem::remove_all(dir);
}

TEST_F(ServerE2eTest, StreamClientsThatNeverReadDelayNothing) {
  ASSERT_EQ(emu_.Post("/setupSchema", SetupBody("slow", kSchema)).status, 200);
  std::vector<int> idle;
  // Three clients on each of the two streams, six sockets that are opened and then not read until
  // the test closes them.
  for (const char* target : {"/emulator/stream_errors?serviceId=slow", "/emulator/stream_issues?serviceId=slow"}) {
    for (int i = 0; i < 3; ++i) {
      int fd = emu_.OpenStream(target);
      // A small receive buffer makes the connection fill up after little data, so that a server
      // writing to it would soon have to wait.
      int small = 1024;
      setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
      idle.push_back(fd);
    }
  }
  // Loads with large diagnostics and issues, far beyond what the idle
  // sockets buffer, while requests are served.
  // A delayed load fails the test instead of hanging it: closing the idle
  // sockets then frees whatever waits on them.
  std::string long_name(20000, 'x');
  std::atomic<bool> loaded{false};
  std::thread load([&] {
    // Even rounds load the good schema and odd ones a broken one, 15 of each. The query has to
    // succeed after a broken load as well, because the last good version stays in service.
    for (int i = 0; i < 30; ++i) {
      source::Service broken{.Schema = source::Sources{{"s.gql", "type Movie @table { title: " + long_name +
                                                                     std::to_string(i) + " }"}}};
      EXPECT_TRUE(emu_.server.LoadSources("slow", i % 2 ? broken : source::Service{
                                                            .Schema = source::Sources{{"s.gql", kSchema}},
                                                            .Connectors = {{"c", {{"q.gql", kQueries}}}}})
                      .HasErrors() == (i % 2 == 1));
      emu_.server.ReportReload("slow");
      EXPECT_EQ(emu_.Query("slow", "ListMovies").status, 200);
      // In rounds 0, 10 and 20 the pause is three quiet periods long, time for the collected
      // changes to be sent to the idle streams; in the other rounds loads follow each other
      // without a break.
      if (i % 10 == 0) std::this_thread::sleep_for(3 * absl::ToChronoMilliseconds(kQuietPeriod));
    }
    loaded = true;
  });
  // An EXPECT rather than an ASSERT: the lines below must run even on failure, since leaving the
  // test with `load` still joinable would terminate the process.
  EXPECT_TRUE(testutil::WaitUntil([&] { return loaded.load(); })) << "loads and requests wait on idle stream clients";
  for (int fd : idle) close(fd);
  load.join();
}

TEST_F(ServerE2eTest, FreshServiceIDsLeaveNoThreads) {
  // Warm up the serving side first.
  for (int i = 0; i < 5; ++i) (void)emu_.Query("warm-" + std::to_string(i), "ListMovies");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int before = ThreadCount();
  for (int i = 0; i < 200; ++i) {
    auto reply = emu_.Query("fresh-" + std::to_string(i), "ListMovies");
    ASSERT_EQ(reply.status, 404) << reply.body;
  }
  // Connection threads end when their client has gone. A thread left for
  // each id would be 200 more; a loaded machine may start a few serving
  // threads more meanwhile (seen: 4).
  constexpr int kSlack = 20;
  int after = ThreadCount();
  // Polls for up to 50 × 100 ms, 5 seconds, and stops as soon as the count is within the
  // allowance, so the usual run does not wait.
  for (int i = 0; i < 50 && after > before + kSlack; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    after = ThreadCount();
  }
  EXPECT_LE(after, before + kSlack) << "threads before: " << before;
}

TEST_F(ServerE2eTest, OverGRPCInTheVersionedPackage) {
  ASSERT_EQ(emu_.Post("/setupSchema", SetupBody("grpc", kSchema)).status, 200);
  namespace v1 = ::halvorn::corvane::tessaro::v1;
  // A real channel to the same port that answers HTTP, so the call passes through the gRPC codec
  // and metadata, which RunOn goes around.
  auto stub = v1::ConnectorService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + emu_.port(), grpc::InsecureChannelCredentials()));
  struct Case {
    std::string name;
    std::string resource;
    std::string operation;
    std::vector<std::string> tokens;
    grpc::StatusCode code;
    std::string message;
  };
  const std::string connector = "projects/p/locations/l/services/grpc/connectors/c";
  // The expected messages are prefixes. For the successful rows the prefix is empty and matches
  // anything, so there the status code is what decides.
  const std::vector<Case> cases = {
      {"public", connector, "ListMovies", {}, grpc::StatusCode::OK, ""},
      {"signed in", connector, "MyMovies", {Token(R"({"sub":"u1"})")}, grpc::StatusCode::OK, ""},
      {"two tokens", connector, "MyMovies", {Token(R"({"sub":"u1"})"), Token(R"({"sub":"u2"})")},
       grpc::StatusCode::UNAUTHENTICATED, "unauthenticated: invalid Corvane Auth Credentials"},
      {"empty segment", "projects//locations/l/services/grpc/connectors/c", "ListMovies", {},
       grpc::StatusCode::UNKNOWN, "invalid Connector resource name projects//locations/l/services/grpc/connectors/c"},
      {"no schema", "projects/p/locations/l/services/grpc-none/connectors/c", "ListMovies", {},
       grpc::StatusCode::NOT_FOUND, "no schema found for service \"grpc-none\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::ClientContext ctx;
    // Adding the same key twice sends two metadata entries. Both tokens are good by themselves; it
    // is their number that is refused, as with the doubled HTTP header.
    for (const auto& t : c.tokens) ctx.AddMetadata("x-corvane-auth-token", t);
    v1::ExecuteQueryRequest req;
    req.set_name(c.resource);
    req.set_operation_name(c.operation);
    v1::ExecuteQueryResponse resp;
    grpc::Status st = stub->ExecuteQuery(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_THAT(st.error_message(), StartsWith(c.message));
    if (c.code == grpc::StatusCode::OK) {
      // Reads "movies" out of the response Struct, which must be present, and expects an empty
      // list because this service had no movie added.
      EXPECT_EQ(resp.data().fields().at("movies").list_value().values_size(), 0);
    }
  }
}

// HTTP/JSON answers are written straight from the result, keys in selection
// order; gRPC carries the same data as a Struct.
TEST_F(ServerE2eTest, HttpAndGrpcAnswerTheSameData) {
  ASSERT_EQ(emu_.Post("/setupSchema", SetupBody("same", kSchema)).status, 200);
  // The title mixes a line separator, angle brackets and an accented letter, characters that JSON
  // encoders treat differently.
  ASSERT_EQ(emu_.AddMovie("same", "Heat \u2028 <b> caf\u00e9").status, 200);
  auto over_http = emu_.Query("same", "Ordered");
  ASSERT_EQ(over_http.status, 200) << over_http.body;
  EXPECT_THAT(over_http.body, StartsWith(R"({"data":{"zeta":[{"title":"Heat \u2028 \u003cb\u003e caf)"));
  // Compares positions in the raw text, because parsing into json would lose the order of the
  // keys.
  EXPECT_LT(over_http.body.find("\"zeta\""), over_http.body.find("\"alpha\""));

  namespace v1 = ::halvorn::corvane::tessaro::v1;
  auto stub = v1::ConnectorService::NewStub(
      grpc::CreateChannel("127.0.0.1:" + emu_.port(), grpc::InsecureChannelCredentials()));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  v1::ExecuteQueryRequest req;
  req.set_name("projects/p/locations/l/services/same/connectors/c");
  req.set_operation_name("Ordered");
  v1::ExecuteQueryResponse resp;
  ASSERT_TRUE(stub->ExecuteQuery(&ctx, req, &resp).ok());
  base::Result<std::string> over_grpc = http::EncodeJson(resp);
  ASSERT_TRUE(over_grpc.ok());
  // Both sides are parsed first, which leaves out key order and escaping. A Struct keeps its
  // fields in a map and promises no order, so the texts themselves could differ.
  EXPECT_EQ(json::parse(over_http.body), json::parse(*over_grpc));
}

// Calls under a steady load keep their threads: a second burst of
// concurrent calls runs on the threads of the first instead of starting and
// ending threads as it goes.
TEST_F(ServerE2eTest, GrpcCallsKeepTheirThreads) {
  ASSERT_EQ(emu_.Post("/setupSchema", SetupBody("threads", kSchema)).status, 200);
  namespace v1 = ::halvorn::corvane::tessaro::v1;
  // One burst is 16 clients making 60 calls each, 960 in all, and it returns after the last client
  // has ended. It runs twice, first to bring the threads up and then under observation.
  auto burst = [&] {
    std::vector<std::thread> clients;
    for (int i = 0; i < 16; ++i) {
      // The counter is captured by value because the loop changes it while the threads start; the
      // rest is captured by reference and outlives them, as burst joins them.
      clients.emplace_back([&, i] {
        grpc::ChannelArguments args;
        // Channels with equal arguments to one address may share a connection. A different value
        // for each client prevents that, so the server sees 16 connections.
        args.SetInt("grpc.channel_id", i);  // a connection of its own
        auto stub = v1::ConnectorService::NewStub(grpc::CreateCustomChannel(
            "127.0.0.1:" + emu_.port(), grpc::InsecureChannelCredentials(), args));
        for (int n = 0; n < 60; ++n) {
          grpc::ClientContext ctx;
          ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
          v1::ExecuteQueryRequest req;
          req.set_name("projects/p/locations/l/services/threads/connectors/c");
          req.set_operation_name("ListMovies");
          v1::ExecuteQueryResponse resp;
          EXPECT_TRUE(stub->ExecuteQuery(&ctx, req, &resp).ok());
        }
      });
    }
    for (auto& c : clients) c.join();
  };
  burst();
  // Taken directly after the first burst, while the threads it needed are expected to be still
  // there. This set is what the second burst is measured against.
  const std::set<std::string> kept = GrpcCallThreads();
  std::set<std::string> started;
  std::atomic<bool> done{false};
  // Lists the threads about every 200 microseconds during the second burst and collects the ids
  // that are not in `kept`. It is a set, so a thread seen many times counts once. A thread that
  // starts and ends between two listings is not noticed.
  std::thread watch([&] {
    while (!done.load()) {
      for (const std::string& t : GrpcCallThreads()) {
        if (kept.count(t) == 0) started.insert(t);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  burst();
  // `started` has no lock: the watching thread alone writes it, and the main thread reads it after
  // the join.
  done = true;
  watch.join();
  // Starting and ending threads per call would start hundreds here (16
  // clients × 60 calls); a loaded machine may add a few pollers beside the
  // kept ones, so the bound is one burst's width, far from that.
  EXPECT_LE(started.size(), 16u) << "threads kept from the first burst: " << kept.size();
}

TEST_F(ServerE2eTest, OtherMachinesGetConnectorOperationsOnly) {
  // This request comes over the loopback port and is allowed to set the service up, which gives
  // the refusals below an existing service to be refused on.
  ASSERT_EQ(emu_.Post("/setupSchema", SetupBody("remote", kSchema)).status, 200);
  http::CallContext ctx;
  ctx.set_peer("10.0.0.7:4000");
  Server& s = emu_.server;
  google::protobuf::Empty empty;
  apiemulator::ConfigureEmulatorRequest configure;
  configure.set_service_id("remote");
  configure.set_use_dummy(true);
  apiemulator::SetupSchemaRequest setup;
  setup.set_service_id("remote2");
  apiemulator::EmulatorInfo info;
  wire::GraphqlRequest gql;
  gql.set_name("projects/p/locations/l/services/remote");
  gql.set_query("query { movies { title } }");
  wire::ImpersonateRequest imp;
  imp.set_name("projects/p/locations/l/services/remote/connectors/c");
  imp.set_operation_name("ListMovies");
  // The calls run while the list is being built, in the order written; the loop afterwards merely
  // checks the statuses, so that all the methods are tried even if one of them is not refused.
  const std::vector<std::pair<std::string, grpc::Status>> refused = {
      {"ConfigureEmulator", s.ConfigureEmulator(&ctx, &configure, &empty)},
      {"SetupSchema", s.SetupSchema(&ctx, &setup, &empty)},
      {"GetEmulatorInfo", s.GetEmulatorInfo(&ctx, nullptr, &info)},
      {"ExecuteGraphql", RunOn(s, ctx, request::ExecuteGraphql, gql)},
      {"ExecuteGraphqlRead", RunOn(s, ctx, request::ExecuteGraphqlRead, gql)},
      {"IntrospectGraphql", RunOn(s, ctx, request::IntrospectGraphql, gql)},
      {"ImpersonateQuery", RunOn(s, ctx, request::ImpersonateQuery, imp)},
      {"ImpersonateMutation", RunOn(s, ctx, request::ImpersonateMutation, imp)},
  };
  for (const auto& [method, st] : refused) {
    EXPECT_EQ(st.error_code(), grpc::StatusCode::PERMISSION_DENIED) << method;
  }
  EXPECT_FALSE(s.LookupService("remote")->settings().ConnectionString.size());

  wire::ExecuteQueryRequest query;
  query.set_name("projects/p/locations/l/services/remote/connectors/c");
  query.set_operation_name("ListMovies");
  result::Result res;
  // The same context and peer as above, now with a connector operation. Its success shows that the
  // refusals depend on the method and not on the peer alone.
  grpc::Status st = RunOn(s, ctx, request::ExecuteQuery, query, &res);
  ASSERT_TRUE(st.ok()) << st.error_message();
  ASSERT_NE(res.Data, nullptr);
  // The result is read in its own form here, without passing through JSON or a Struct. Find gives
  // a pointer, checked before the list behind it is used.
  const base::Value* movies = res.Data->Find("movies");
  ASSERT_NE(movies, nullptr);
  EXPECT_EQ(movies->list()->size(), 0u);
}

// ---- On PostgreSQL ----

class ServerScenarioPgTest : public ::testing::Test {
 protected:
  // The services under test open pools of their own; admin_pool_ is for looking at the server from
  // outside and for dropping databases. admin_ keeps the form it was configured in, URL or
  // key=value, which is why the helpers accept either.
  void SetUp() override {
    admin_ = testutil::AdminConninfo();
    if (admin_.empty()) GTEST_SKIP() << "no PostgreSQL server configured";
    auto pool = pg::Pool::Open(admin_);
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    admin_pool_ = *pool;
  }
  void TearDown() override {
    // FORCE ends sessions that are still open, which is needed because the shared emulator may go
    // on holding a pool on the database after the test. After a skip the list is empty and the
    // null pool is not used.
    for (const auto& db : created_) {
      (void)admin_pool_->Exec("DROP DATABASE IF EXISTS " + pg::QuoteIdentifier(db) + " WITH (FORCE)", {});
    }
  }
  bool DatabaseExists(const std::string& name) {
    auto rows = admin_pool_->Exec("SELECT 1 FROM pg_database WHERE datname = $1", {pg::Text(name)});
    // A failed query counts as "does not exist", so a check expecting the database fails in that
    // case and does not pass by accident.
    return rows.ok() && rows->size() == 1;
  }
  std::string NewDatabaseName(std::string_view base) {
    // The process id separates parallel runs. The name contains spaces and has to be quoted
    // wherever it is used in SQL. It is recorded before anything creates it, which the IF EXISTS
    // in TearDown allows for.
    std::string name = base::Sprintf("%s %d", base, getpid());
    created_.push_back(name);
    return name;
  }

  // Sets `service` up with kSchema and one movie on a new database, named
  // in *db.
  void ServeOnNewDatabase(const std::string& service, const std::string& title, std::string* db) {
    // The service is set up in memory first and then moved, so the configure step also has to load
    // the schema onto the new database. An ASSERT here ends just this helper; callers wrap it in
    // ASSERT_NO_FATAL_FAILURE to stop as well.
    ASSERT_EQ(emu_.Post("/setupSchema", SetupBody(service, kSchema)).status, 200);
    *db = NewDatabaseName("srvload " + service);
    ASSERT_EQ(emu_.Post("/emulator/configure", {{"serviceId", service}, {"connectionString", admin_}, {"database", *db}})
                  .status,
              200);
    ASSERT_EQ(emu_.AddMovie(service, title).status, 200);
  }
  void ExecIn(const std::string& db, const std::string& statement) {
    // Statements act on the database a connection is in, and admin_pool_ is in the
    // administrator's. Reaching the service's tables therefore takes a separate pool, opened for
    // this one statement.
    auto conninfo = PgConnStrWithDBName(admin_, db);
    ASSERT_TRUE(conninfo.ok()) << conninfo.error().Message();
    auto pool = pg::Pool::Open(*conninfo);
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    auto done = (*pool)->Exec(statement, {});
    ASSERT_TRUE(done.ok()) << done.error().Message();
  }

  Emulator& emu_ = Emulator::Get();
  std::string admin_;
  std::shared_ptr<pg::Pool> admin_pool_;
  std::vector<std::string> created_;
};

// One service goes through memory, PostgreSQL, a broken schema, a failing migration, a new
// validation mode and back to memory. Each stage starts from what the previous one left, so the
// order of the blocks matters.
TEST_F(ServerScenarioPgTest, WalkThrough) {
  // Set up in memory and served.
  ASSERT_EQ(emu_.Post("/setupSchema", SetupBody("wp3", kSchema)).status, 200);
  EXPECT_EQ(emu_.Query("wp3", "ListMovies").json(), json::parse(R"({"data":{"movies":[]},"errors":[]})"));
  ASSERT_EQ(emu_.AddMovie("wp3", "In memory").status, 200);

  // The compile-error stream answers at once (the schema file has no
  // diagnostics; the connector's change-check warnings are elsewhere).
  int errors = emu_.OpenStream("/emulator/stream_errors?serviceId=wp3&documentPath=schema.gql");
  std::string got;
  ASSERT_TRUE(http::testing::ReadUntil(errors, &got, "{\"result\":{\"errors\":[]}}\n")) << got;

  // To PostgreSQL, creating the missing database (its name quoted).
  std::string db = NewDatabaseName("srvload 'wp3'");
  auto configure = emu_.Post("/emulator/configure", {{"serviceId", "wp3"},
                                                     {"connectionString", WithPassword(admin_, "s3cret")},
                                                     {"database", db}});
  ASSERT_EQ(configure.status, 200) << configure.body;
  EXPECT_TRUE(DatabaseExists(db));
  // The schema and connectors were loaded again, onto the new database.
  EXPECT_EQ(emu_.Query("wp3", "ListMovies").json(), json::parse(R"({"data":{"movies":[]},"errors":[]})"));
  ASSERT_EQ(emu_.AddMovie("wp3", "On PostgreSQL").status, 200);
  EXPECT_EQ(emu_.Query("wp3", "ListMovies").json()["data"], json::parse(R"({"movies":[{"title":"On PostgreSQL"}]})"));

  // The information shows the stored form with the password masked.
  auto info = emu_.Get("/emulator/info");
  EXPECT_THAT(info.body, Not(HasSubstr("s3cret")));
  bool listed = false;
  // Kept in a variable of its own because the loop works on references into it. Being const, it
  // also cannot gain a "services" key just by being asked for one.
  const json info_json = info.json();
  for (const auto& s : info_json["services"]) {
    if (s["serviceId"] != "wp3") continue;
    listed = true;
    // dbname stands at the end because PgConnStrWithDBName appends it. The doubled backslashes are
    // C++ spelling; the stored text has one before each quote, as in dbname='srvload \'wp3\' 42'
    // for process 42.
    EXPECT_THAT(s["connectionString"].get<std::string>(),
                AllOf(HasSubstr("password=xxxxx"), testing::EndsWith("dbname='srvload \\'wp3\\' " +
                                                                      std::to_string(getpid()) + "'")));
  }
  EXPECT_TRUE(listed) << info.body;

  // A schema error reaches the open stream after the quiet period.
  auto loaded = std::chrono::steady_clock::now();
  auto broken = emu_.server.LoadSources(
      "wp3", {.Schema = source::Sources{{"schema.gql", "type Movie @table { title: Strin }"}},
              .Connectors = {{"c", {{"q.gql", kQueries}}}}});
  ASSERT_TRUE(broken.HasErrors());
  ASSERT_TRUE(http::testing::ReadUntil(errors, &got, "Strin")) << got;
  // The clock was started before the load, so the time until the error arrives covers at least the
  // quiet period. No upper bound is set, which would fail on a slow machine.
  EXPECT_GE(std::chrono::steady_clock::now() - loaded, absl::ToChronoMilliseconds(kQuietPeriod));
  close(errors);
  // The engine keeps serving the last good version.
  EXPECT_EQ(emu_.Query("wp3", "ListMovies").status, 200);

  // A migration that fails: a new required column over a table with rows.
  auto evolved = emu_.server.LoadSources(
      "wp3", {.Schema = source::Sources{{"schema.gql", "type Movie @table { title: String! year: Int! }"}},
              .Connectors = {{"c", {{"q.gql", kQueries}}}}});
  EXPECT_FALSE(evolved.HasErrors());
  int first = emu_.OpenStream("/emulator/stream_issues?serviceId=wp3");
  std::string issues;
  ASSERT_TRUE(http::testing::ReadUntil(first, &issues, R"("kind":"SQL_MIGRATION","severity":"ALERT","message":"SQL migration error: )"))
      << issues;
  // Delivered to the first subscriber only.
  int second = emu_.OpenStream("/emulator/stream_issues?serviceId=wp3");
  // Nothing is expected here, so the test has to wait for a fixed time. Four quiet periods are
  // longer than a queued issue would need to show up.
  std::string later = ReadFor(second, std::chrono::milliseconds(4 * absl::ToInt64Milliseconds(kQuietPeriod)));
  EXPECT_THAT(later, Not(HasSubstr("SQL_MIGRATION")));
  close(first);
  close(second);

  // A new validation mode reconnects with the same settings otherwise.
  auto engine = emu_.server.LookupService("wp3")->engine();
  ASSERT_FALSE(emu_.server.MaybeUpdateSchemaValidation("wp3", engineenv::SchemaValidationMode::COMPATIBLE));
  EXPECT_EQ(emu_.server.LookupService("wp3")->settings().SchemaValidationMode,
            engineenv::SchemaValidationMode::COMPATIBLE);
  EXPECT_NE(emu_.server.LookupService("wp3")->engine(), engine);
  EXPECT_EQ(emu_.server.LookupService("wp3")->env()->SchemaValidationMode(),
            engineenv::SchemaValidationMode::COMPATIBLE);

  // Back into memory: the store starts empty.
  ASSERT_EQ(emu_.Post("/emulator/configure", {{"serviceId", "wp3"}, {"useDummy", true}}).status, 200);
  EXPECT_EQ(emu_.Query("wp3", "ListMovies").json(), json::parse(R"({"data":{"movies":[]},"errors":[]})"));
}

// A failed migration is logged with its statement and what to do, and the
// same sources load again, which retries it; a failure that repeats is not
// queued again. Once the data is fixed, the same sources migrate.
TEST_F(ServerScenarioPgTest, FailedMigrationIsRetriedWithTheSameSources) {
  std::string db;
  ASSERT_NO_FATAL_FAILURE(ServeOnNewDatabase("retry", "Arrival", &db));

  // A new required column over a table with a row.
  const source::Service evolved{
      .Schema = source::Sources{{"schema.gql", "type Movie @table { title: String! year: Int! }"}},
      .Connectors = {{"c", {{"q.gql", kQueries}}}}};
  // Loading twice shows the retry: each attempt has its own capture and must log exactly one
  // error, so the second load has run the migration again and not skipped sources it already knew.
  for (int attempt = 1; attempt <= 2; ++attempt) {
    testutil::LogCapture logs;
    EXPECT_FALSE(emu_.server.LoadSources("retry", evolved).HasErrors());
    EXPECT_TRUE(emu_.server.MigrationFailed("retry"));
    EXPECT_THAT(logs.messages(google::GLOG_ERROR),
                testing::ElementsAre(AllOf(HasSubstr("failed to migrate schema"), HasSubstr("SQL: ALTER TABLE"),
                                           HasSubstr("tried again at the next reload"),
                                           HasSubstr("schemaValidation: COMPATIBLE"))))
        << "attempt " << attempt;
  }
  int stream = emu_.OpenStream("/emulator/stream_issues?serviceId=retry");
  std::string issues = ReadFor(stream, std::chrono::milliseconds(4 * absl::ToInt64Milliseconds(kQuietPeriod)));
  close(stream);
  // Splitting at a word that occurs n times gives n + 1 pieces. Two pieces thus mean one issue,
  // although the migration failed twice.
  EXPECT_EQ(base::Split(issues, "SQL_MIGRATION").size(), 2u) << "queued once: " << issues;

  // With the row gone, a required column can be added without a value for it. The sources stay the
  // same; what changed is the data.
  ASSERT_NO_FATAL_FAILURE(ExecIn(db, "DELETE FROM movie"));
  testutil::LogCapture logs;
  // After success the failure flag must be cleared as well, and the new capture must stay free of
  // errors.
  EXPECT_FALSE(emu_.server.LoadSources("retry", evolved).HasErrors());
  EXPECT_FALSE(emu_.server.MigrationFailed("retry"));
  EXPECT_THAT(logs.messages(google::GLOG_ERROR), testing::IsEmpty());
  EXPECT_EQ(emu_.Query("retry", "ListMovies").json(), json::parse(R"({"data":{"movies":[]},"errors":[]})"));
}

// A type change PostgreSQL has no automatic cast for fails whatever the
// rows hold: the advice is the statement with USING, and once that ran in
// the database, the same sources migrate.
TEST_F(ServerScenarioPgTest, FailedCastIsAdvisedAUsingClause) {
  std::string db;
  // The title is text that reads as a number, so the advised cast succeeds when it is carried out
  // below.
  ASSERT_NO_FATAL_FAILURE(ServeOnNewDatabase("cast", "1984", &db));

  // The connector is reduced to ListMovies because AddMovie in kQueries passes a String title,
  // which would not fit the Int column and would make the load fail for another reason.
  const source::Service retyped{
      .Schema = source::Sources{{"schema.gql", "type Movie @table { title: Int! }"}},
      .Connectors = {{"c", {{"q.gql", "query ListMovies @auth(level: PUBLIC) { movies { title } }"}}}}};
  {
    testutil::LogCapture logs;
    EXPECT_FALSE(emu_.server.LoadSources("cast", retyped).HasErrors());
    EXPECT_TRUE(emu_.server.MigrationFailed("cast"));
    // Deleting the rows, the remedy for a new required column, would not help against a missing
    // cast and must not be advised.
    EXPECT_THAT(logs.messages(google::GLOG_ERROR),
                testing::ElementsAre(AllOf(HasSubstr("SQL: ALTER TABLE"), HasSubstr("with a USING clause"),
                                           HasSubstr("USING title::integer"), Not(HasSubstr("delete the rows")))));
  }

  // Runs the advised clause by hand. The column then already has the wanted type, and the load
  // that follows can succeed.
  ASSERT_NO_FATAL_FAILURE(ExecIn(db, "ALTER TABLE movie ALTER COLUMN title TYPE integer USING title::integer"));
  testutil::LogCapture logs;
  EXPECT_FALSE(emu_.server.LoadSources("cast", retyped).HasErrors());
  EXPECT_FALSE(emu_.server.MigrationFailed("cast"));
  EXPECT_THAT(logs.messages(google::GLOG_ERROR), testing::IsEmpty());
  // The title comes back as the number 1984, without quotes: the row was kept and converted.
  EXPECT_EQ(emu_.Query("cast", "ListMovies").json(),
            json::parse(R"({"data":{"movies":[{"title":1984}]},"errors":[]})"));
}

TEST_F(ServerScenarioPgTest, ReconfiguringUnderLoad) {
  std::string db = NewDatabaseName("srvload swap");
  ASSERT_EQ(emu_.Post("/setupSchema", SetupBody("swap", kSchema)).status, 200);
  // Gives the count as text, or the error text if the query fails. An error is not "0", so it
  // cannot pass for closed pools at the end. The administrator's own connection is counted only if
  // it is in this database.
  auto connections = [&] {
    auto rows = admin_pool_->Exec("SELECT count(*) FROM pg_stat_activity WHERE datname = $1", {pg::Text(db)});
    return rows.ok() ? std::string(rows->Get(0, 0)) : rows.error().Message();
  };
  std::atomic<bool> stop{false};
  std::atomic<int> served{0};
  std::mutex mu;
  std::vector<std::string> unexpected;
  // The callback is the one place that sets `stop`, which ends the client loops. The object is
  // declared after the variables that the threads use and so is destroyed before them.
  testutil::JoinedThreads clients([&] { stop.store(true); });
  for (int t = 0; t < 4; ++t) {
    clients.Start([&] {
      while (!stop.load()) {
        auto reply = emu_.Query("swap", "ListMovies");
        // Memory and PostgreSQL both answer with a "movies" list, so a client cannot tell which
        // one served it. Any other answer during a switch is kept with its body for the check
        // after the loop.
        if (reply.status == 200 && reply.json()["data"].contains("movies")) {
          served.fetch_add(1);
          continue;
        }
        std::lock_guard<std::mutex> l(mu);
        unexpected.push_back(reply.body);
      }
    });
  }
  // Three rounds, each to PostgreSQL and back, with 100 ms of queries on either side. The count in
  // between shows that the database was really in use and the final zero is not trivial.
  for (int round = 0; round < 3; ++round) {
    auto to_pg = emu_.Post("/emulator/configure",
                           {{"serviceId", "swap"}, {"connectionString", admin_}, {"database", db}});
    ASSERT_EQ(to_pg.status, 200) << to_pg.body;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(connections(), "0");
    ASSERT_EQ(emu_.Post("/emulator/configure", {{"serviceId", "swap"}, {"useDummy", true}}).status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  clients.Join();
  EXPECT_GT(served.load(), 0);
  // Read without the mutex, which is possible since Join has ended the threads that add to it.
  EXPECT_THAT(unexpected, testing::IsEmpty());

  // Back in memory with no request running: the replaced pools are closed.
  std::string open = connections();
  // The pools may close a little after the last switch, so the count is polled for up to 5 seconds
  // before it is compared.
  for (int i = 0; i < 50 && open != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    open = connections();
  }
  EXPECT_EQ(open, "0");
}

}  // namespace
}  // namespace tessaro::server
