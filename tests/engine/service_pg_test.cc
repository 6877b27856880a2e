// The engine service over PostgreSQL on the movie fixture: connector
// operations and ad-hoc requests end to end, the compile cache, a handle
// swap, the pinned statuses, concurrent requests with reloads, and a server
// restart under load.

#include "core/engine/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "core/engine/enginetest/enginetest.h"
#include "core/engine/sql/sql.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/execution/executor.h"
#include "core/operation/optest/optest.h"
#include "core/schema/compiler.h"
#include "lib/base/format.h"
#include "lib/base/value_json.h"
#include "tests/pipeline/pipeline.h"
#include "tests/testutil/pg_cluster.h"
#include "tests/testutil/threads.h"

namespace tessaro::engine {
namespace {

using ::testing::HasSubstr;

// Private carries no @auth, and that is what the tests use to get a refusal even for a signed-in
// user. AddTwo runs its two inserts under @transaction, so the restart test can look for
// half-written pairs. The order in which the operations stand here does not matter, but their
// names do: one test finds executors by the position of the sorted name.
constexpr char kConnector[] = R"(
query GetMovie($id: UUID!) @auth(level: PUBLIC) { movie(id: $id) { title releaseYear director { name } } }
query ListMovies($limit: Int) @auth(level: PUBLIC) {
  movies(orderBy: [{ title: ASC }], limit: $limit) { title releaseYear }
}
query Private { movies { title } }
mutation AddMovie($id: UUID!, $title: String!, $year: Int) @auth(level: USER) {
  movie_insert(data: { id: $id, title: $title, releaseYear: $year })
}
mutation AddTwo($a: UUID!, $b: UUID!) @auth(level: USER) @transaction {
  a: actor_insert(data: { id: $a, name: "a" })
  b: actor_insert(data: { id: $b, name: "b" })
}
)";

// Ids of rows the tests write, in the 32-digit form the API answers with.
std::string uuid(int n) { return base::Sprintf("00000000000040008000%012d", n); }
// The same id as PostgreSQL prints it.
std::string dashed(int n) { return base::Sprintf("00000000-0000-4000-8000-%012d", n); }

using enginetest::ErrorsText;
using enginetest::JSON;

request::Auth userAuth(std::string uid = "uid-1") {
  // The uid travels as the "sub" claim, the one that the pinned message for ad-hoc requests calls
  // required. Only the first part of what UserFromToken returns is kept, so a failure reported in
  // the second part would go unnoticed here.
  auto claims = std::make_shared<base::Object>();
  claims->Set("sub", base::Value(std::move(uid)));
  request::Auth a;
  a.User = request::UserFromToken(claims).first;
  return a;
}

std::shared_ptr<request::Request> call(std::string method, std::string operation, base::Object vars = {},
                                       request::Auth auth = userAuth()) {
  // Unless a caller passes its own auth, the request is made as the signed-in user uid-1. That is
  // why the USER-level mutations below pass without naming a user.
  auto req = std::make_shared<request::Request>();
  req->Method = std::move(method);
  req->OperationName = std::move(operation);
  req->Variables = std::move(vars);
  req->Auth = std::move(auth);
  return req;
}

base::Object vars(std::initializer_list<base::Object::Entry> entries) { return base::Object(entries); }

// The plan executor behind a probe.
const execution::Executor& planExecutor(const enginetest::ProbeExecutor& e) {
  // The cast is to a reference, so an inner executor of another type throws std::bad_cast instead
  // of giving a null to check.
  return dynamic_cast<const execution::Executor&>(e.inner());
}

// The fixture's service over a database of its own.
class ServicePgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A null scratch database means that no server is at hand. Skipping in SetUp also keeps the
    // test body from running, so the bodies may use the members without checking them.
    fixture_ = pipelinetest::OpenFixtureDB();
    if (fixture_.scratch == nullptr) GTEST_SKIP() << "no PostgreSQL server";
    env_ = enginetest::FixtureEnv(pgdb::New(fixture_.scratch->pool()));
    // The probe wraps the real SQL data source, so requests still reach PostgreSQL while compiles,
    // executors and closes can be counted. The test keeps its own pointer to it next to the one
    // given to the service.
    probe_ = std::make_shared<enginetest::ProbeSource>(sqlengine::NewDataSource());
    service_ = New(env_, probe_);
    // Loading the connector already makes one executor for each of its five operations. Tests that
    // count compiles therefore take a baseline first and compare against that, not against zero.
    ev::ErrorsAndWarnings diag =
        service_->UpdateResources({}, {operation::optest::FixtureSchema(false), {{"movies", {{"c.gql", kConnector}}}}});
    ASSERT_TRUE(diag.IsEmpty()) << diag.Error();
  }

  // The probe of the operation's newest executor.
  std::shared_ptr<enginetest::ProbeExecutor> newest(const std::string& type, int skip = 0) {
    std::vector<std::shared_ptr<enginetest::ProbeExecutor>> all = probe_->executors();
    for (auto it = all.rbegin(); it != all.rend(); ++it) {
      if (Name((*it)->Type()) == type && skip-- == 0) return *it;
    }
    return nullptr;
  }

  // The executors made by one ExecuteGraphql miss, found by running it.
  std::shared_ptr<enginetest::ProbeExecutor> adHocExecutor(const std::string& query) {
    // A cache hit adds no executor, so comparing the count before and after the request tells a
    // miss from a hit. On a hit the result is null. Taking the last executor as the new one holds
    // only while no other thread uses the service.
    int before = probe_->executors().size();
    auto [r, type] = service_->ExecuteGraphql({}, query, call("ExecuteGraphql", ""));
    EXPECT_EQ(ErrorsText(r), "") << query;
    std::vector<std::shared_ptr<enginetest::ProbeExecutor>> all = probe_->executors();
    return static_cast<int>(all.size()) > before ? all.back() : nullptr;
  }

  // Members are destroyed in reverse order, so the test lets go of the service, the probe and the
  // environment before the fixture that holds the scratch database. Keep the fixture first.
  pipelinetest::FixtureDB fixture_;
  std::shared_ptr<engineenv::Env> env_;
  std::shared_ptr<enginetest::ProbeSource> probe_;
  std::shared_ptr<Service> service_;
};

// The steps build on each other: the row Alpha written first is read again after the handle swap
// and by the ad-hoc requests, and the cache counts rely on what ran before them. Moving or adding
// a request can shift the expected numbers.
TEST_F(ServicePgTest, OperationsAdHocRequestsCacheAndHandleSwap) {
  // A mutation and a query of the connector.
  result::Result r = service_->ExecuteOperation(
      {}, "movies",
      call("ExecuteMutation", "AddMovie",
           vars({{"id", base::Value(uuid(1))}, {"title", base::Value("Alpha")}, {"year", base::Value(int64_t{1999})}})));
  ASSERT_EQ(ErrorsText(r), "");
  EXPECT_EQ(JSON(r.Data), base::Sprintf(R"({"movie_insert":{"id":"%s"}})", uuid(1)));
  // The row was added without a director, hence the null in the answer. Using ImpersonateQuery
  // here also shows that this method runs a query of the connector, beside ExecuteQuery further
  // down.
  r = service_->ExecuteOperation({}, "movies", call("ImpersonateQuery", "GetMovie", vars({{"id", base::Value(uuid(1))}})));
  ASSERT_EQ(ErrorsText(r), "");
  EXPECT_EQ(JSON(r.Data), R"({"movie":{"director":null,"releaseYear":1999,"title":"Alpha"}})");
  EXPECT_FALSE(r.FeatureCounters.empty());

  // Refused access prepares nothing.
  r = service_->ExecuteOperation({}, "movies", call("ExecuteQuery", "Private"));
  EXPECT_EQ(r.Status, result::Unauthorized().Status);
  // Executors are made in operation-name order: AddMovie, AddTwo, GetMovie,
  // ListMovies, Private.
  ASSERT_EQ(probe_->executors().size(), 5u);
  // The positions follow from the sorted names: GetMovie is third and Private fifth. Adding an
  // operation to kConnector changes both the count above and these positions.
  std::shared_ptr<enginetest::ProbeExecutor> get = probe_->executors()[2];
  std::shared_ptr<enginetest::ProbeExecutor> priv = probe_->executors()[4];
  // The attempt number shows how often an executor has prepared: 0 for Private, which was refused,
  // and 1 for GetMovie, which has served one request.
  EXPECT_EQ(planExecutor(*priv).attempt(), 0);
  EXPECT_EQ(planExecutor(*get).attempt(), 1);

  // A new database handle: the next request prepares again, as attempt 2.
  base::Result<std::shared_ptr<engineenv::DB>> other = pgdb::Open(fixture_.scratch->conninfo());
  ASSERT_TRUE(other.ok()) << other.error().Message();
  // The new handle is opened on the same scratch database, so Alpha must still be found. Only the
  // environment changes: the service and its executors stay, which is why the same GetMovie
  // executor goes from attempt 1 to 2.
  env_->SetDB(*other);
  r = service_->ExecuteOperation({}, "movies", call("ExecuteQuery", "GetMovie", vars({{"id", base::Value(uuid(1))}})));
  ASSERT_EQ(ErrorsText(r), "");
  EXPECT_EQ(JSON(r.Data), R"({"movie":{"director":null,"releaseYear":1999,"title":"Alpha"}})");
  EXPECT_EQ(planExecutor(*get).attempt(), 2);

  // Ad-hoc requests: a hit compiles nothing, another operation name is
  // another entry, and failures are cached too.
  const std::string two = "query A @auth(level: PUBLIC) { movies { title } }\n"
                          "query B @auth(level: PUBLIC) { movie(id: \"" + uuid(1) + "\") { title } }";
  // The counts below all refer to this baseline. Two runs of B add one compile, the same text run
  // as A adds a second, and two runs of the failing query add a third.
  int compiles = probe_->compiles();
  for (int i = 0; i < 2; ++i) {
    auto [a, type] = service_->ExecuteGraphql({}, two, call("ExecuteGraphqlRead", "B"));
    EXPECT_EQ(ErrorsText(a), "");
    EXPECT_EQ(JSON(a.Data), R"({"movie":{"title":"Alpha"}})");
    EXPECT_EQ(type, engine::OperationType::kQuery);
  }
  EXPECT_EQ(probe_->compiles(), compiles + 1);
  service_->ExecuteGraphql({}, two, call("ExecuteGraphql", "A"));
  EXPECT_EQ(probe_->compiles(), compiles + 2);
  for (int i = 0; i < 2; ++i) {
    auto [bad, type] = service_->ExecuteGraphql({}, "query { nope }", call("ExecuteGraphql", ""));
    EXPECT_THAT(ErrorsText(bad), HasSubstr("nope"));
  }
  EXPECT_EQ(probe_->compiles(), compiles + 3);

  // The 101st distinct request evicts the least recently used and closes
  // its executor; the others stay.
  service_->ClearConnectors({});  // empties the cache
  // With the cache empty, these two requests and the 98 of the loop make exactly 100 entries, with
  // this one the oldest and the next one second. Neither may be run again before the eviction
  // check, since a hit would make it recently used.
  std::shared_ptr<enginetest::ProbeExecutor> first = adHocExecutor("query @auth(level: PUBLIC) { movies { title } }");
  std::shared_ptr<enginetest::ProbeExecutor> second = adHocExecutor("query @auth(level: PUBLIC) { movie { _count } }");
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (int i = 0; i < 98; ++i) {
    // The limits 0 to 97 make each text different, and so each an entry of its own. The later
    // limit of 1000 lies outside that range, which makes it the 101st.
    adHocExecutor(base::Sprintf("query @auth(level: PUBLIC) { movies(limit: %d) { title } }", i));
  }
  EXPECT_EQ(first->closes(), 0);
  adHocExecutor("query @auth(level: PUBLIC) { movies(limit: 1000) { title } }");
  EXPECT_EQ(first->closes(), 1);
  EXPECT_EQ(second->closes(), 0);
  compiles = probe_->compiles();
  // The text is the same as that of the first request, whose entry is gone, so it has to compile
  // again. The cache is full at this point, so putting it back pushes out the second request, now
  // the oldest.
  EXPECT_NE(adHocExecutor("query @auth(level: PUBLIC) { movies { title } }"), nullptr);
  EXPECT_EQ(probe_->compiles(), compiles + 1);
  EXPECT_EQ(second->closes(), 1) << "the recompiled request evicted the next oldest";

  // Explain of an ad-hoc request.
  auto [explained, type, err] =
      service_->ExplainGraphql({}, "query @auth(level: PUBLIC) { movies { title } }", "");
  // The error converts to true when it is set. Both this check and the next must be assertions,
  // because the code after them reads the explained result.
  ASSERT_FALSE(err) << err.Message();
  ASSERT_TRUE(explained.has_value());
  EXPECT_EQ(type, engine::OperationType::kQuery);
  EXPECT_THAT(JSON(explained->Data), HasSubstr("steps"));
}

TEST_F(ServicePgTest, StaleConnectorServesAfterASchemaThatBreaksIt) {
  result::Result r = service_->ExecuteOperation(
      {}, "movies",
      call("ExecuteMutation", "AddMovie",
           vars({{"id", base::Value(uuid(2))}, {"title", base::Value("Beta")}, {"year", base::Value(int64_t{2001})}})));
  ASSERT_EQ(ErrorsText(r), "");
  std::string adhoc = "query @auth(level: PUBLIC) { movies { title } }";
  service_->ExecuteGraphql({}, adhoc, call("ExecuteGraphql", ""));

  // The schema loses Movie.releaseYear (its column stays in the database).
  source::Sources schema = operation::optest::FixtureSchema(false);
  for (auto& [name, text] : schema) {
    // The erased text is 19 characters long: two spaces, "releaseYear:", a space, "Int" and the
    // newline. Were the field written differently in the fixture, nothing would be erased, and the
    // check for releaseYear in the diagnostics would fail.
    if (size_t at = text.find("  releaseYear: Int\n"); at != std::string::npos) text.erase(at, 19);
  }
  // The baseline is taken before the update because the update itself accounts for one compile.
  // The ad-hoc request at the end must add the second.
  int compiles = probe_->compiles();
  ev::ErrorsAndWarnings diag = service_->UpdateResources({}, {schema, {}});
  // The list of errors must be empty while the text still mentions releaseYear: the broken
  // connector is reported, but not as an error, and the new schema is accepted.
  EXPECT_TRUE(diag.Errors.empty()) << diag.Error();
  EXPECT_THAT(diag.Error(), HasSubstr("releaseYear"));
  EXPECT_EQ(probe_->compiles(), compiles + 1);
  // ListMovies selects releaseYear, which the new schema no longer has. Getting 2001 back shows
  // that the connector still runs as compiled against the earlier schema.
  r = service_->ExecuteOperation({}, "movies", call("ExecuteQuery", "ListMovies"));
  ASSERT_EQ(ErrorsText(r), "");
  EXPECT_EQ(JSON(r.Data), R"({"movies":[{"releaseYear":2001,"title":"Beta"}]})");
  // The schema change emptied the cache.
  service_->ExecuteGraphql({}, adhoc, call("ExecuteGraphql", ""));
  // The same text ran before the schema change. Had its entry survived, this request would have
  // been a hit and the count would have stayed at one more than the baseline.
  EXPECT_EQ(probe_->compiles(), compiles + 2);
}

TEST_F(ServicePgTest, PinnedStatuses) {
  // This service never gets UpdateResources, so it has no schema at all. It shares the environment
  // and the probe with the fixture's service.
  std::shared_ptr<Service> empty = New(env_, probe_);
  request::Auth no_uid;
  // A user is present but has no claims set, which differs from a request with no user. The table
  // expects different codes for it: UNAUTHENTICATED through a connector, even for the PUBLIC
  // GetMovie, and INVALID_ARGUMENT for an ad-hoc request.
  no_uid.User = std::make_shared<request::User>();
  const std::string mutation = "mutation M @auth(level: USER) { actor_insert(data: { name: \"x\" }) }";
  struct Case {
    const char* name;
    std::function<result::Result()> run;
    grpc::StatusCode code;
    std::string message;
  };
  auto op = [&](std::shared_ptr<Service> s, std::string connector, std::string method, std::string operation,
                request::Auth auth = userAuth()) {
    // The request runs later, in the loop over the cases, when the parameters of this helper are
    // gone. The capture has to copy them; references would dangle.
    return [=] { return s->ExecuteOperation({}, connector, call(method, operation, {}, auth)); };
  };
  auto adhoc = [&](std::shared_ptr<Service> s, std::string query, std::string method, std::string operation,
                   request::Auth auth = userAuth()) {
    return [=] { return s->ExecuteGraphql({}, query, call(method, operation, {}, auth)).first; };
  };
  using enum grpc::StatusCode;
  // Rows with two mistakes pin the order of the checks: an unknown connector with the method
  // "Bogus" must answer NOT_FOUND, not INTERNAL. No row passes variables, so GetMovie always lacks
  // its required id, and the listed status must be the answer all the same.
  const std::vector<Case> cases = {
      {"no schema", op(empty, "movies", "ExecuteQuery", "GetMovie"), NOT_FOUND, "schema is not found"},
      {"no schema, ad hoc", adhoc(empty, "query { movies { title } }", "ExecuteGraphql", ""), NOT_FOUND,
       "schema is not found"},
      {"unknown connector before the method", op(service_, "nope", "Bogus", "GetMovie"), NOT_FOUND,
       "connector \"nope\" not found"},
      {"unknown operation", op(service_, "movies", "ExecuteQuery", "Nope"), NOT_FOUND, "operation \"Nope\" not found"},
      {"mutation method on a query", op(service_, "movies", "ExecuteMutation", "GetMovie"), PERMISSION_DENIED,
       "ExecuteMutation can only execute mutation operation"},
      {"impersonated mutation method on a query", op(service_, "movies", "ImpersonateMutation", "GetMovie"),
       PERMISSION_DENIED, "ImpersonateMutation can only execute mutation operation"},
      {"query method on a mutation", op(service_, "movies", "ImpersonateQuery", "AddMovie"), PERMISSION_DENIED,
       "ImpersonateQuery can only execute query operation"},
      {"unknown method", op(service_, "movies", "Bogus", "GetMovie"), INTERNAL, "unsupported method \"Bogus\""},
      {"user without id", op(service_, "movies", "ExecuteQuery", "GetMovie", no_uid), UNAUTHENTICATED,
       "unauthenticated: invalid Corvane Auth Credentials"},
      {"ad hoc user without id", adhoc(service_, mutation, "ExecuteGraphql", "", no_uid), INVALID_ARGUMENT,
       "impersonate.authClaims is invalid: missing required 'sub' in the auth claims"},
      {"read method on a mutation", adhoc(service_, mutation, "ExecuteGraphqlRead", ""), PERMISSION_DENIED,
       "ExecuteGraphqlRead cannot execute mutation"},
      {"introspection method on a mutation", adhoc(service_, mutation, "IntrospectGraphql", ""), PERMISSION_DENIED,
       "IntrospectGraphql cannot execute mutation"},
      {"ad hoc unknown method", adhoc(service_, mutation, "ExecuteQuery", ""), INTERNAL,
       "unsupported method \"ExecuteQuery\""},
      {"two operations without a name",
       adhoc(service_, "query A { movies { title } } query B { actors { name } }", "ExecuteGraphql", ""),
       INVALID_ARGUMENT, "operationName is required when multiple operations are present in `query`"},
      {"a name not in the text", adhoc(service_, "query A { movies { title } }", "ExecuteGraphql", "Nope"), NOT_FOUND,
       "operation \"Nope\" not defined in `query`"},
  };
  for (const Case& c : cases) {
    result::Result r = c.run();
    // An assertion, because the status is dereferenced right after it. It ends the whole test, so
    // the cases after a missing status are not run.
    ASSERT_TRUE(r.Status.has_value()) << c.name << ": " << ErrorsText(r);
    EXPECT_EQ(r.Status->code, c.code) << c.name;
    if (c.code != INTERNAL) {
      EXPECT_EQ(r.Status->message, c.message) << c.name;
      continue;
    }
    // Internal failures answer with the canned status and carry the text as a detail.
    EXPECT_EQ(r.Status->message, result::InternalError().Status->message) << c.name;
    // The size has to be certain before the first error is read, so this one stops the test while
    // the comparisons around it do not.
    ASSERT_EQ(r.Errors.size(), 1u) << c.name;
    EXPECT_EQ(r.Errors[0]->message, c.message) << c.name;
  }
  // ExecuteGraphql runs mutations.
  auto [r, type] = service_->ExecuteGraphql({}, mutation, call("ExecuteGraphql", ""));
  EXPECT_EQ(ErrorsText(r), "");
  EXPECT_EQ(type, engine::OperationType::kMutation);
}

// 16 threads of queries, mutations and ad-hoc requests while the connector
// and the schema are reloaded and the database handle is swapped.
TEST_F(ServicePgTest, ConcurrentRequestsWithReloadsAndAHandleSwap) {
  // 16 threads of 40 rounds make 640 requests. The thread count should stay a multiple of four,
  // because the work is dealt out by thread number modulo four and the row count at the end relies
  // on it.
  constexpr int kThreads = 16;
  constexpr int kRounds = 40;
  // The row Zero is what all the readers ask for, so it must exist before they start. It has no
  // year, which is why the expected answer below has a null releaseYear.
  ASSERT_EQ(ErrorsText(service_->ExecuteOperation(
                {}, "movies",
                call("ExecuteMutation", "AddMovie",
                     vars({{"id", base::Value(uuid(0))}, {"title", base::Value("Zero")}})))),
            "");
  std::mutex mu;
  std::vector<std::string> problems;
  std::atomic<int> done = 0;
  // Declared after the mutex, the list and the counter, which the threads capture by reference, so
  // it is destroyed before them.
  testutil::JoinedThreads threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.Start([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string want;
        result::Result r;
        // Four threads insert movies, four send an ad-hoc query whose text never changes, and the
        // other eight run GetMovie.
        if (t % 4 == 0) {
          // Each insert gets an id of its own: thread 0 uses 1000 to 1039, thread 4 uses 1160 to
          // 1199, and so on. None of them meets id 0, the row the readers look for.
          int n = 1000 + t * kRounds + i;
          r = service_->ExecuteOperation(
              {}, "movies",
              call("ExecuteMutation", "AddMovie",
                   vars({{"id", base::Value(uuid(n))}, {"title", base::Value("m" + std::to_string(n))}})));
          want = base::Sprintf(R"({"movie_insert":{"id":"%s"}})", uuid(n));
        } else if (t % 4 == 1) {
          r = service_->ExecuteGraphql({}, "query @auth(level: PUBLIC) { movie(id: \"" + uuid(0) + "\") { title } }",
                                       call("ExecuteGraphql", ""))
                  .first;
          want = R"({"movie":{"title":"Zero"}})";
        } else {
          r = service_->ExecuteOperation({}, "movies",
                                         call("ExecuteQuery", "GetMovie", vars({{"id", base::Value(uuid(0))}})));
          want = R"({"movie":{"director":null,"releaseYear":null,"title":"Zero"}})";
        }
        // A request must both succeed and give the expected data, even while a reload or the swap
        // is going on. Differences are collected under the mutex and reported by the main thread
        // after the join.
        if (!ErrorsText(r).empty() || JSON(r.Data) != want) {
          std::lock_guard<std::mutex> lock(mu);
          problems.push_back(ErrorsText(r) + JSON(r.Data));
        }
        // Failed requests count as well, so the reloads, which wait for this number, are not held
        // up by wrong answers.
        ++done;
      }
    });
  }
  // Reloads in the middle: a changed connector, a changed schema, a new
  // database handle.
  auto waitFor = [&](int n) {
    EXPECT_TRUE(testutil::WaitUntil([&] { return done.load() >= n; }))
        << "requests done: " << done.load() << " of " << n;
  };
  // The three changes come after 160, 320 and 480 of the 640 requests, so that each falls among
  // running requests instead of before or after them.
  waitFor(kThreads * kRounds / 4);
  // No schema is given here, only the connector. The added newline makes its text a different one
  // without changing any operation, so the expected answers stay the same. The schema update below
  // uses the same means.
  ev::ErrorsAndWarnings diag =
      service_->UpdateResources({}, {std::nullopt, {{"movies", {{"c.gql", std::string(kConnector) + "\n"}}}}});
  EXPECT_TRUE(diag.IsEmpty()) << diag.Error();
  waitFor(kThreads * kRounds / 2);
  source::Sources schema = operation::optest::FixtureSchema(false);
  schema.begin()->second += "\n";
  diag = service_->UpdateResources({}, {schema, {}});
  EXPECT_TRUE(diag.IsEmpty()) << diag.Error();
  waitFor(kThreads * kRounds * 3 / 4);
  base::Result<std::shared_ptr<engineenv::DB>> other = pgdb::Open(fixture_.scratch->conninfo());
  ASSERT_TRUE(other.ok());
  env_->SetDB(*other);
  threads.Join();
  for (const std::string& p : problems) ADD_FAILURE() << p;

  base::Result<pg::Rows> rows = fixture_.scratch->pool()->Exec("SELECT count(*) FROM movie", {});
  ASSERT_TRUE(rows.ok()) << rows.error().Message();
  // The expected count is Zero plus the inserts of four threads with 40 rounds each, 161 in all.
  // It is read through the fixture's pool, not the service, so a lost or doubled write shows up.
  EXPECT_EQ(std::string(rows->Get(0, 0)), std::to_string(1 + kThreads / 4 * kRounds));
}

// The server restarted under load through the service, on a cluster of the
// test's own.
class ServiceRestartPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Restarting a server would disturb any other test on it, which is why this fixture starts a
    // cluster instead of taking a scratch database.
    cluster_ = testutil::Cluster::Start();
    if (!cluster_) GTEST_SKIP() << "no PostgreSQL cluster";
    base::Result<std::shared_ptr<pg::Pool>> pool = pg::Pool::Open(cluster_->conninfo());
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    pool_ = *pool;
    env_ = enginetest::FixtureEnv(pgdb::New(pool_));
    service_ = New(env_, sqlengine::NewDataSource());
    ev::ErrorsAndWarnings diag =
        service_->UpdateResources({}, {operation::optest::FixtureSchema(false), {{"movies", {{"c.gql", kConnector}}}}});
    ASSERT_TRUE(diag.IsEmpty()) << diag.Error();
    // The tables are made from the model of the compiled schema, so the migration can only come
    // after UpdateResources has succeeded.
    auto handle = std::make_shared<postgres::PoolDB>(pool_);
    base::Error err = pipelinetest::Migrate(handle.get(), *service_->Schema()->Model);
    ASSERT_FALSE(err) << err.Message();
  }

  // The cluster stands first so that it is destroyed last, after the test has let go of the
  // service, the environment and the pool that connect to it.
  std::unique_ptr<testutil::Cluster> cluster_;
  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<engineenv::Env> env_;
  std::shared_ptr<Service> service_;
};

TEST_F(ServiceRestartPgTest, RequestsFailPromptlyLoseNothingAndRecover) {
  std::atomic<bool> stop = false;
  std::mutex mu;
  std::vector<int> movies_confirmed;  // answered as written
  std::vector<int> pairs_confirmed;
  enginetest::OutageWatch watch;

  // A std::thread that is destroyed without being joined ends the program. For that reason nothing
  // between here and the joins may return early, and the checks there are expectations, not
  // assertions.
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; !stop.load(); ++i) {
        // The id is always even, which leaves n + 1 free for the second actor of a pair. Thread 1
        // starts with 200000 and 200001, then 200002 and 200003. The ranges of the threads stay
        // apart as long as none makes 100000 rounds.
        int n = (t * 100000 + i) * 2;
        bool pair = t % 2 == 1;
        watch.Timed([&] {
          result::Result r =
              pair ? service_->ExecuteOperation(
                         {}, "movies",
                         call("ExecuteMutation", "AddTwo", vars({{"a", base::Value(uuid(n))}, {"b", base::Value(uuid(n + 1))}})))
                   : service_->ExecuteOperation(
                         {}, "movies",
                         call("ExecuteMutation", "AddMovie",
                              vars({{"id", base::Value(uuid(n))}, {"title", base::Value("t")}})));
          // Only an answer with neither a status nor errors counts as written. After a failure the
          // row may or may not be there, so its id is not recorded and nothing is claimed about
          // it.
          if (!r.Status && r.Errors.empty()) {
            std::string want = pair ? base::Sprintf(R"({"a":{"id":"%s"},"b":{"id":"%s"}})", uuid(n), uuid(n + 1))
                                    : base::Sprintf(R"({"movie_insert":{"id":"%s"}})", uuid(n));
            if (JSON(r.Data) != want) watch.Problem("success with other data: " + JSON(r.Data));
            // One mutex guards both lists. The main thread reads them without it, which is fine
            // only because it does so after all threads are joined.
            std::lock_guard<std::mutex> lock(mu);
            (pair ? pairs_confirmed : movies_confirmed).push_back(n);
          } else {
            watch.Failure(r);
          }
        });
      }
    });
  }
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      while (!stop.load()) {
        watch.Timed([&] {
          result::Result r = service_->ExecuteOperation({}, "movies",
                                                        call("ExecuteQuery", "ListMovies", vars({{"limit", base::Value(int64_t{5})}})));
          if (!r.Status && r.Errors.empty()) {
            if (r.Data == nullptr || !r.Data->Has("movies")) watch.Problem("success without movies");
          } else {
            watch.Failure(r);
          }
        });
      }
    });
  }
  // Reloading the connector now and then makes new executors, which prepare
  // again, also while the server is down.
  threads.emplace_back([&] {
    for (int i = 0; !stop.load(); ++i) {
      // Odd rounds add a newline and even rounds do not, so each update brings another text than
      // the one before it.
      service_->UpdateResources({}, {std::nullopt, {{"movies", {{"c.gql", kConnector + std::string(i % 2, '\n')}}}}});
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  // The pause lets requests succeed before the server goes down, and the one after the restart
  // lets them run into the server coming back.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // An empty string means that the restart worked. Otherwise the text and the server's log are
  // shown, and the test still goes on to stop and join its threads.
  std::string restarted = cluster_->Restart();
  EXPECT_EQ(restarted, "") << cluster_->ServerLog();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  stop = true;
  for (auto& t : threads) t.join();
  for (const std::string& p : watch.problems()) ADD_FAILURE() << p;

  // Back up: requests succeed without a new service.
  bool recovered = false;
  // A round counts only if the write and the read both succeed, and one such round in five is
  // enough. Each try uses a new id, since a try that failed may still have written its row. The
  // ids start far above those of the threads.
  for (int i = 0; i < 5 && !recovered; ++i) {
    result::Result w = service_->ExecuteOperation(
        {}, "movies",
        call("ExecuteMutation", "AddMovie", vars({{"id", base::Value(uuid(900000000 + i))}, {"title", base::Value("t")}})));
    result::Result q = service_->ExecuteOperation({}, "movies", call("ExecuteQuery", "ListMovies"));
    recovered = ErrorsText(w).empty() && ErrorsText(q).empty();
  }
  EXPECT_TRUE(recovered);

  // Nothing answered as written is missing, and every pair is whole.
  auto ids = [&](const char* sql) {
    std::set<std::string> out;
    base::Result<pg::Rows> rows = pool_->Exec(sql, {});
    // Assertions of GoogleTest need a function that returns void, so this lambda uses an
    // expectation and an ordinary check. When the query fails, it returns an empty set.
    EXPECT_TRUE(rows.ok()) << rows.error().Message();
    if (rows.ok()) {
      for (size_t i = 0; i < rows->size(); ++i) out.insert(std::string(rows->Get(i, 0)));
    }
    return out;
  };
  std::set<std::string> movies = ids("SELECT id::text FROM movie");
  std::set<std::string> actors = ids("SELECT id::text FROM actor");
  // The check goes one way only: each confirmed movie must be in the table, while rows whose
  // answer was lost in the outage may be there too. The ids are compared in the dashed form, which
  // is how the cast to text gives them.
  for (int n : movies_confirmed) EXPECT_TRUE(movies.count(dashed(n))) << "lost movie " << n;
  for (int n : pairs_confirmed) {
    EXPECT_TRUE(actors.count(dashed(n)) && actors.count(dashed(n + 1))) << "lost pair " << n;
  }
  for (const std::string& id : actors) {
    // The last group of a dashed id starts at position 24, after 20 digits and four dashes. For an
    // id ending in 000000200007 this gives 200007, and its pair starts at 200006. This loop also
    // covers pairs that were never confirmed, which the loop above leaves out.
    int n = std::stoi(id.substr(24));
    int first = n - n % 2;
    EXPECT_TRUE(actors.count(dashed(first)) && actors.count(dashed(first + 1))) << "half a transaction: " << id;
  }
  // Without any confirmed writes the loops above would have nothing to check and would pass. These
  // two lines make sure that there was something to lose.
  EXPECT_GT(movies_confirmed.size(), 0u);
  EXPECT_GT(pairs_confirmed.size(), 0u);
  // The numbers of failures go into the test report only. They depend on timing, so no value is
  // expected of them.
  RecordProperty("failed_during_outage", watch.failed());
  RecordProperty("unavailable_during_outage", watch.unavailable());
}

}  // namespace
}  // namespace tessaro::engine
