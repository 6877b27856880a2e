// The real `tessaro dev` process against database faults: statements that
// wait (a lock held elsewhere) end with their caller's deadline, their
// caller's departure or the statement time-out, and are cancelled on the
// server; a server restart costs no request; a server that is down answers
// UNAVAILABLE, a frozen one answers at the caller's deadline, also where a
// connection must be made; a write stopped after it was sent says it may
// have been applied; large variables leave no memory with the pool; tables
// and columns dropped by hand are told and migrated at the next reload (in
// a transaction too, at a ceiling of one connection); a burst beyond the
// role's connection limit waits instead of failing, another role's
// sessions leave dev less room whatever dev's role sees of them, and a
// negative ceiling (the flag, the control API) is read from the server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/test_client.h"
#include "lib/pg/pg.h"
#include "tests/dev/example.h"
#include "tests/testutil/dev_process.h"
#include "tests/testutil/pg_cluster.h"
#include "tests/testutil/pg_scratch.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace devtest;

constexpr char kListMovies[] = R"({"operationName":"ListMovies"})";

// How many statements of the database wait for a lock, polled until
// `done` holds of that or `within` passed.
int WaitingWhen(pg::Pool& pool, const std::function<bool(int)>& done, std::chrono::milliseconds within) {
  int waiting = -1;
  for (auto end = std::chrono::steady_clock::now() + within;;) {
    auto r = pool.Exec(
        "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()");
    waiting = r.ok() ? std::stoi(std::string(r->Get(0, 0))) : -1;
    if (done(waiting) || std::chrono::steady_clock::now() > end) return waiting;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

// How many wait once none does, or when `within` passed (a ceiling: a
// cancelled statement ends in a moment).
int WaitingAfter(pg::Pool& pool, std::chrono::milliseconds within) {
  return WaitingWhen(pool, [](int n) { return n == 0; }, within);
}

TEST(DatabaseFaultsPgE2eTest, WaitingStatementsEndWithTheirCaller) {
  auto db = testutil::ScratchDB::Create();
  if (!db) return;
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-local_connection_string", db->conninfo()},
                           {}, {{"TESSARO_STATEMENT_TIMEOUT", "3s"}});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  ASSERT_EQ(Connector(dev, "executeQuery", kListMovies).status, 200);
  // The insert is compiled and its statement prepared before the table is
  // locked, so that it is its execution that waits (the title is part of
  // the statement's text: the stopped insert uses the same).
  ASSERT_EQ(InsertMovie(dev, "Twice").status, 200);

  // The table stays locked until the test lets go (or at the latest after a
  // while, so that nothing waits for ever).
  auto holder = pg::Pool::Open(db->conninfo());
  ASSERT_TRUE(holder.ok());
  auto tx = (*holder)->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec("LOCK TABLE movie IN ACCESS EXCLUSIVE MODE").ok());
  auto pid = (*tx)->Exec("SELECT pg_backend_pid()");
  ASSERT_TRUE(pid.ok());
  std::atomic<bool> done{false};
  std::thread watchdog([&, pid = std::string(pid->Get(0, 0))] {
    for (int i = 0; i < 600 && !done.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!done.load()) (void)db->pool()->Exec("SELECT pg_terminate_backend($1)", {pg::Text(pid)});
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      t.join();
    }
  } join{done, watchdog};

  // The caller's deadline.
  Reply late = Connector(dev, "executeQuery", kListMovies, {{"Grpc-Timeout", "1S"}});
  EXPECT_EQ(late.status, 504) << late.body;
  EXPECT_EQ(WaitingAfter(**holder, std::chrono::seconds(15)), 0) << "the statement was not cancelled";

  // The caller leaves.
  int fd = http::testing::Connect(dev.port());
  std::string body = kListMovies;
  ASSERT_TRUE(http::testing::SendAll(
      fd, "POST " + std::string(kServicePath) +
              "/connectors/catalogue:executeQuery HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Content-Length: " +
              std::to_string(body.size()) + "\r\n\r\n" + body));
  // Gone once its statement waits.
  ASSERT_GT(WaitingWhen(**holder, [](int n) { return n > 0; }, std::chrono::seconds(30)), 0) << dev.Log();
  close(fd);
  EXPECT_EQ(WaitingAfter(**holder, std::chrono::seconds(15)), 0) << "the statement was not cancelled";

  // Nobody leaves, nobody sets a deadline: the statement time-out.
  auto start = std::chrono::steady_clock::now();
  Reply slow = Connector(dev, "executeQuery", kListMovies);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  EXPECT_EQ(slow.status, 504) << slow.body;
  EXPECT_THAT(slow.body, HasSubstr("statement time-out of 3s exceeded")) << slow.status;
  EXPECT_THAT(slow.body, Not(HasSubstr("may have been applied"))) << "a query writes nothing";
  EXPECT_EQ(WaitingAfter(**holder, std::chrono::seconds(15)), 0);

  // A write that went out and was stopped may have been applied: the caller
  // is told so, with a real code, never a plain failure with code OK.
  Reply write = InsertMovie(dev, "Twice");
  EXPECT_EQ(write.status, 504) << write.body;
  EXPECT_THAT(write.body, HasSubstr(R"("code":4)"));
  EXPECT_THAT(write.body, HasSubstr("the mutation may have been applied"));
  EXPECT_THAT(write.body, Not(HasSubstr(R"("code":"OK")")));
  EXPECT_EQ(WaitingAfter(**holder, std::chrono::seconds(15)), 0);

  ASSERT_TRUE((*tx)->Rollback().is_nil());
  EXPECT_EQ(Connector(dev, "executeQuery", kListMovies).status, 200);
}

// A write and how it was answered.
struct Attempt {
  std::string title;
  Reply reply;
};

// Inserts `title` with the caller's deadline `timeout` (Grpc-Timeout).
Attempt InsertBy(const testutil::DevProcess& dev, http::testing::Via via, const std::string& title,
                 const std::string& timeout) {
  const std::string body = R"({"query":"mutation { movie_insert(data: {title: \")" + title +
                           R"(\", releaseYear: 2016, genre: \"sci-fi\"}) }"})";
  return {title, http::testing::FetchVia(via, dev.port(), "POST", std::string(kServicePath) + ":executeGraphql", body,
                                         {{"Content-Type", "application/json"}, {"Grpc-Timeout", timeout}})};
}

// What each answer said is what happened: a success is stored, a failure
// without the in-doubt note is not (a client that retries it writes no
// duplicate); only the note leaves it open.
void ExpectAnsweredAsStored(const testutil::DevProcess& dev, const std::vector<Attempt>& attempts) {
  Reply listed = Post(dev, std::string(kServicePath) + ":executeGraphql",
                      R"({"query":"query { movies(limit: 1000) { title } }"})");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::set<std::string> stored;
  const nlohmann::json body = listed.json();
  for (const auto& m : body["data"]["movies"]) stored.insert(m["title"].get<std::string>());
  for (const Attempt& a : attempts) {
    const bool is_stored = stored.contains(a.title);
    if (a.reply.status == 200) {
      EXPECT_TRUE(is_stored) << a.title << " answered 200 and not stored: " << a.reply.body;
    } else if (a.reply.body.find("the mutation may have been applied") == std::string::npos) {
      EXPECT_FALSE(is_stored) << a.title << " answered as not done and stored: " << a.reply.status << " "
                              << a.reply.body;
    }
  }
}

// Deadlines from 200 µs to 8 ms fall before, during and after an insert's
// work, over HTTP/1.1 and HTTP/2.
void InsertWithTinyDeadlines(const testutil::DevProcess& dev) {
  const char* timeouts[] = {"200u", "500u", "1m", "2m", "4m", "8m"};
  std::vector<Attempt> attempts;
  int answered = 0;
  for (int i = 0; i < 120; ++i) {
    auto via = i % 2 == 0 ? http::testing::Via::kHttp1 : http::testing::Via::kHttp2;
    attempts.push_back(InsertBy(dev, via, "late-" + std::to_string(i), timeouts[i % 6]));
    if (attempts.back().reply.status != 0) ++answered;
  }
  EXPECT_EQ(answered, 120);
  ExpectAnsweredAsStored(dev, attempts);
}

TEST(LateWritesE2eTest, InMemoryAnswersSayWhatWasStored) {
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir()});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  UseMemory(dev);
  ASSERT_EQ(InsertMovie(dev, "warm").status, 200);
  InsertWithTinyDeadlines(dev);
}

TEST(DatabaseFaultsPgE2eTest, LateWritesSayWhatWasStored) {
  auto db = testutil::ScratchDB::Create();
  if (!db) GTEST_SKIP() << "no PostgreSQL server configured";
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-local_connection_string", db->conninfo()});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  ASSERT_EQ(InsertMovie(dev, "warm").status, 200);
  InsertWithTinyDeadlines(dev);

  // An insert that waits for a lock the test lets go around its 1 s
  // deadline: it commits in time, or is stopped before it could, or the stop
  // and the commit cross (the in-doubt note).
  auto holder = pg::Pool::Open(db->conninfo());
  ASSERT_TRUE(holder.ok());
  std::vector<Attempt> attempts;
  for (int offset : {-60, -20, 0, 20, 60}) {
    auto tx = (*holder)->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec("LOCK TABLE movie IN ACCESS EXCLUSIVE MODE").ok());
    Attempt a;
    std::thread insert([&] { a = InsertBy(dev, http::testing::Via::kHttp1, "locked" + std::to_string(offset), "1S"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(1000 + offset));
    EXPECT_TRUE((*tx)->Rollback().is_nil());
    insert.join();
    EXPECT_NE(a.reply.status, 0) << a.title;
    attempts.push_back(std::move(a));
  }
  ExpectAnsweredAsStored(dev, attempts);
}

// A mutation whose HTTP/2 stream is reset while its statement waits (a lock
// held elsewhere) is cancelled on the server at once, whether it came as
// HTTP/JSON or as gRPC, and changes nothing.
TEST(DatabaseFaultsPgE2eTest, AResetMutationIsCancelledOnTheServer) {
  auto db = testutil::ScratchDB::Create();
  if (!db) GTEST_SKIP() << "no PostgreSQL server configured";
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-local_connection_string", db->conninfo()});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  const std::string mutation = R"(mutation { movie_insert(data: {title: "Reset", releaseYear: 2016, genre: "x"}) })";
  // Compiled and prepared before the table is locked.
  ASSERT_EQ(InsertMovie(dev, "Reset").status, 200);
  auto movies = [&] {
    auto r = db->pool()->Exec("SELECT count(*) FROM movie");
    return r.ok() ? std::stoi(std::string(r->Get(0, 0))) : -1;
  };
  const int before = movies();

  auto holder = pg::Pool::Open(db->conninfo());
  ASSERT_TRUE(holder.ok());
  auto tx = (*holder)->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec("LOCK TABLE movie IN ACCESS EXCLUSIVE MODE").ok());
  const std::string json = nlohmann::json{{"query", mutation}}.dump();
  // GraphqlRequest{name: 1, query: 2}, as one gRPC message.
  using http::testing::ProtoField;
  const std::string msg = ProtoField(1, std::string(kServicePath).substr(4)) + ProtoField(2, mutation);
  const std::string grpc = http::testing::GrpcPrefix(static_cast<uint32_t>(msg.size())) + msg;
  struct Case {
    std::string name, path, content_type, body;
  } cases[] = {
      {"HTTP/JSON", std::string(kServicePath) + ":executeGraphql", "application/json", json},
      {"gRPC", "/halvorn.corvane.tessaro.http.GraphqlService/ExecuteGraphql", "application/grpc", grpc},
  };
  for (const Case& c : cases) {
    http::testing::RawClient client(dev.port());
    ASSERT_TRUE(client.connected()) << c.name;
    int32_t id = client.OpenWith({{":method", "POST"},
                                  {":scheme", "http"},
                                  {":authority", "127.0.0.1"},
                                  {":path", c.path},
                                  {"content-type", c.content_type},
                                  {"te", "trailers"}},
                                 c.body, c.body.size(), true);
    // Until its statement waits for the lock.
    bool waiting = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
         !waiting && std::chrono::steady_clock::now() < end;) {
      client.Pump();
      auto r = (*holder)->Exec(
          "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()");
      waiting = r.ok() && r->Get(0, 0) != "0";
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(waiting) << c.name << "\n" << dev.Log();
    client.Reset(id);
    client.Pump();
    EXPECT_EQ(WaitingAfter(**holder, std::chrono::seconds(15)), 0) << c.name << ": the statement was not cancelled";
  }
  ASSERT_TRUE((*tx)->Rollback().is_nil());
  EXPECT_EQ(movies(), before);
  EXPECT_EQ(Connector(dev, "executeQuery", kListMovies).status, 200);
}

// A migration whose table another session keeps locked, or whose statement
// runs too long, fails within its bound with an error naming the setting, and
// leaves no statement waiting; once the lock is gone, a later reload applies
// it.
TEST(DatabaseFaultsPgE2eTest, ABlockedMigrationFailsNamingItsBound) {
  const struct {
    std::string variable;
    std::string bound;  // what the failure says
  } cases[] = {
      {"TESSARO_STATEMENT_TIMEOUT", "TESSARO_STATEMENT_TIMEOUT=2s allows: end that session's transaction"},
      {"TESSARO_MIGRATION_TIMEOUT", "A migration statement ran longer than TESSARO_MIGRATION_TIMEOUT=2s allows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    auto db = testutil::ScratchDB::Create();
    if (!db) GTEST_SKIP() << "no PostgreSQL server configured";
    Project project;
    testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-local_connection_string", db->conninfo()},
                             {}, {{c.variable, "2s"}});
    ASSERT_TRUE(dev.Started()) << dev.Log();
    ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();

    auto holder = pg::Pool::Open(db->conninfo());
    ASSERT_TRUE(holder.ok());
    auto tx = (*holder)->Begin();
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec("LOCK TABLE movie IN ACCESS EXCLUSIVE MODE").ok());
    std::string schema = project.Read("schema/movies.gql");
    const std::string field = "  description: String\n";
    ASSERT_NE(schema.find(field), std::string::npos);
    schema.insert(schema.find(field), "  tagline: String\n");
    auto start = std::chrono::steady_clock::now();
    project.Write("schema/movies.gql", schema);
    EXPECT_TRUE(dev.WaitForLog(c.bound, 1, std::chrono::seconds(30))) << dev.Log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
    EXPECT_EQ(WaitingAfter(**holder, std::chrono::seconds(15)), 0) << "the statement was not cancelled";

    // Nothing else holds the table: the retry at a later reload migrates.
    ASSERT_TRUE((*tx)->Rollback().is_nil());
    bool migrated = false;
    for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(40);
         !migrated && std::chrono::steady_clock::now() < end;) {
      auto column = (*holder)->Exec(
          "SELECT count(*) FROM information_schema.columns WHERE table_name = 'movie' AND column_name = 'tagline'");
      migrated = column.ok() && column->Get(0, 0) == "1";
      if (!migrated) std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    EXPECT_TRUE(migrated) << dev.Log();
  }
}

// `tessaro dev` on the example over a cluster of the test's own (which the
// test may stop, restart or freeze), loaded and answering.
class OwnClusterPgE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = testutil::Cluster::Start();
    if (!cluster_) GTEST_SKIP() << "no cluster of the test's own";
    dev_ = std::make_unique<testutil::DevProcess>(
        TESSARO_BIN, std::vector<std::string>{"-config_dir", project_.dir(), "-local_connection_string",
                                              cluster_->conninfo()});
    ASSERT_TRUE(dev_->Started()) << dev_->Log();
    ASSERT_TRUE(dev_->WaitForLog("Finished reloading")) << dev_->Log();
    ASSERT_EQ(Connector(*dev_, "executeQuery", kListMovies).status, 200);
  }

  std::unique_ptr<testutil::Cluster> cluster_;
  Project project_;
  std::unique_ptr<testutil::DevProcess> dev_;
};

TEST_F(OwnClusterPgE2eTest, ARestartCostsNoRequest) {
  testutil::DevProcess& dev = *dev_;
  // Several pooled connections, each with its prepared statements.
  std::vector<std::thread> warm;
  std::atomic<int> warm_failures{0};
  for (int i = 0; i < 8; ++i) {
    warm.emplace_back([&] {
      for (int j = 0; j < 5; ++j) {
        if (Connector(dev, "executeQuery", kListMovies).status != 200) ++warm_failures;
      }
    });
  }
  for (std::thread& t : warm) t.join();
  ASSERT_EQ(warm_failures.load(), 0);

  ASSERT_EQ(cluster_->Restart(), "");
  int failed = 0;
  std::string first;
  for (int i = 0; i < 40; ++i) {
    Reply r = Connector(dev, "executeQuery", kListMovies);
    if (r.status != 200) {
      ++failed;
      if (first.empty()) first = std::to_string(r.status) + " " + r.body;
    }
  }
  EXPECT_EQ(failed, 0) << first;
}

// A server that is down: requests answer UNAVAILABLE (503) with a real code,
// both for a statement already prepared and for one that never was.
TEST_F(OwnClusterPgE2eTest, AServerThatIsDownIsUnavailable) {
  testutil::DevProcess& dev = *dev_;
  ASSERT_EQ(cluster_->Stop(), "");
  for (const std::string& body : {std::string(kListMovies), std::string(R"({"operationName":"GetMovie",)"
                                                                         R"("variables":{"id":"00000000-0000-0000-0000-000000000001"}})")}) {
    Reply r = Connector(dev, "executeQuery", body);
    EXPECT_EQ(r.status, 503) << body << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr(R"("code":14)")) << body;
    EXPECT_THAT(r.body, HasSubstr("database is not available")) << body;
    EXPECT_THAT(r.body, Not(HasSubstr(R"("code":"OK")"))) << body;
  }
}

// A frozen server (every process stopped): each request answers at its
// deadline plus at most the cancel grace, including the ones that have to
// connect (no idle connection is left once the first are given up), and
// the answer is the statement's stop, not the gateway's own.
TEST_F(OwnClusterPgE2eTest, AFrozenServerAnswersAtTheDeadline) {
  testutil::DevProcess& dev = *dev_;
  ASSERT_TRUE(cluster_->Freeze(true));
  for (int i = 0; i < 3; ++i) {
    Reply r = Connector(dev, "executeQuery", kListMovies, {{"Grpc-Timeout", "1S"}});
    EXPECT_EQ(r.status, 504) << i << ": " << r.body;
    EXPECT_THAT(r.body, HasSubstr("context deadline exceeded")) << i;
  }
  ASSERT_TRUE(cluster_->Freeze(false));
  Reply back;
  for (int i = 0; i < 20 && back.status != 200; ++i) back = Connector(dev, "executeQuery", kListMovies);
  EXPECT_EQ(back.status, 200) << back.body;
}

// Sends `request` until it answers 200 or `within` passed; the last reply.
Reply ServedWithin(const std::function<Reply()>& request, std::chrono::seconds within) {
  Reply r;
  for (auto end = std::chrono::steady_clock::now() + within; std::chrono::steady_clock::now() < end;) {
    r = request();
    if (r.status == 200) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return r;
}

Reply ServedWithin(const testutil::DevProcess& dev, std::chrono::seconds within) {
  return ServedWithin([&] { return Connector(dev, "executeQuery", kListMovies); }, within);
}

// A database that cannot be reached when dev configures the service (down,
// or refusing the password) is tried again on its own until it connects;
// meanwhile requests are told why, with no password in any answer or log
// line, and the reason is logged once while it stays the same.
TEST(DatabaseReturnsPgTest, AServiceConnectsOnceItsDatabaseCan) {
  const std::string secret = "hunter2-secret";
  for (const bool password : {false, true}) {
    SCOPED_TRACE(password ? "a wrong password, fixed while dev runs" : "a database that starts after dev");
    auto cluster = testutil::Cluster::Start();
    if (!cluster) GTEST_SKIP() << "no cluster of the test's own";
    std::string conninfo = cluster->conninfo();
    const std::string user = "user=postgres";
    ASSERT_NE(conninfo.find(user), std::string::npos);
    auto admin = pg::Pool::Open(cluster->conninfo());
    ASSERT_TRUE(admin.ok());
    if (password) {
      ASSERT_TRUE((*admin)->Exec("CREATE ROLE app LOGIN SUPERUSER PASSWORD 'not-yet'").ok());
      ASSERT_EQ(cluster->RequirePasswords(), "");
      conninfo.replace(conninfo.find(user), user.size(), "user=app password=" + secret);
    } else {
      conninfo += " password=" + secret;  // not asked for, never shown
      ASSERT_EQ(cluster->Stop(), "");
    }
    Project project;
    testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-local_connection_string", conninfo});
    ASSERT_TRUE(dev.Started()) << dev.Log();
    ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
    // A few retries pass: the same reason is logged once.
    std::this_thread::sleep_for(std::chrono::milliseconds(1800));
    Reply down = Connector(dev, "executeQuery", kListMovies);
    EXPECT_EQ(down.status, 503) << down.body;
    EXPECT_THAT(down.body, HasSubstr("could not connect to the database: "));
    EXPECT_THAT(down.body, HasSubstr(password ? "password authentication failed" : "Connection refused"));
    EXPECT_THAT(down.body, Not(HasSubstr("is not configured")));
    EXPECT_THAT(down.body, Not(HasSubstr(secret)));
    EXPECT_THAT(down.body, Not(HasSubstr("\\n"))) << "one line";
    EXPECT_TRUE(dev.WaitForLog("trying again on its own", 1, std::chrono::seconds(1))) << dev.Log();
    EXPECT_FALSE(dev.WaitForLog("trying again on its own", 2, std::chrono::milliseconds(1))) << dev.Log();

    if (password) {
      ASSERT_TRUE((*admin)->Exec("ALTER ROLE app PASSWORD '" + secret + "'").ok());
    } else {
      ASSERT_EQ(cluster->Restart(), "");
    }
    // Within a retry or two; the bound only separates a fault from a loaded
    // machine.
    Reply back = ServedWithin(dev, std::chrono::seconds(20));
    EXPECT_EQ(back.status, 200) << back.body << dev.Log();
    EXPECT_THAT(dev.Log(), Not(HasSubstr(secret)));
    (*admin)->Close();
  }
}

// Drift by hand while dev runs, no project file touched: a column dropped, a
// table dropped, the database dropped and created again. Requests are told
// UNAVAILABLE naming what is missing and that the server migrates again
// (statements prepared before the drift and new ones alike, a mutation in a
// transaction too), and the next periodic reload migrates and serves. Then
// a column's type changed by hand (a read error names the field) and the
// database renamed away (told the same way whether the statement was
// prepared before or not). Dev has a ceiling of one connection: the look in
// the catalogue after a transaction's statement failed does not wait for
// the connection the transaction holds.
TEST(DatabaseReturnsPgTest, DriftByHandIsToldAndHealedByTheNextReload) {
  auto db = testutil::ScratchDB::Create();
  if (!db) GTEST_SKIP() << "no PostgreSQL server configured";
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-local_connection_string", db->conninfo(),
                                         "-local_max_open_connections", "1"});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  const std::string adhoc = std::string(kServicePath) + ":executeGraphql";
  const std::function<Reply()> list_movies = [&] { return Connector(dev, "executeQuery", kListMovies); };
  const std::function<Reply()> list_actors = [&] {
    return Post(dev, adhoc, R"({"query":"query { actors { id name } }"})");
  };
  const std::function<Reply()> insert_movie = [&] { return InsertMovie(dev, "Meanwhile"); };
  const std::function<Reply()> insert_in_transaction = [&] {
    return Post(dev, adhoc,
                R"({"query":"mutation @transaction { a: movie_insert(data: {title: \"A\", genre: \"x\"}) )"
                R"(b: movie_insert(data: {title: \"B\", genre: \"y\"}) }"})");
  };
  // Prepared before any drift.
  for (const auto& request : {list_movies, list_actors, insert_movie, insert_in_transaction}) {
    ASSERT_EQ(request().status, 200);
  }

  auto admin = pg::Pool::Open(testutil::AdminConninfo());
  ASSERT_TRUE(admin.ok());
  const std::string name = pg::QuoteIdentifier(db->name());
  auto in_db = [&](const std::string& sql) {
    auto r = db->pool()->Exec(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
  };
  const struct {
    std::string name;
    std::function<void()> drift;
    std::vector<std::function<Reply()>> requests;
    std::string told;
  } cases[] = {
      // The transaction first: it meets the drift before anything found it.
      {"a column dropped", [&] { in_db("ALTER TABLE movie DROP COLUMN genre"); },
       {insert_in_transaction, list_movies, insert_movie},
       R"(the column \"genre\" of the table \"public.movie\" that the schema declares is missing from the database)"},
      {"a table dropped", [&] { in_db("DROP TABLE actor CASCADE"); }, {list_actors},
       R"(the table \"public.actor\" that the schema declares is missing from the database)"},
      {"the database dropped and created again",
       [&] {
         auto dropped = (*admin)->Exec("DROP DATABASE " + name + " WITH (FORCE)");
         ASSERT_TRUE(dropped.ok()) << dropped.error().Message();
         ASSERT_TRUE((*admin)->Exec("CREATE DATABASE " + name).ok());
       },
       {list_movies, insert_movie},
       R"(the table \"public.movie\" that the schema declares is missing from the database)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.drift();
    for (const auto& request : c.requests) {
      Reply r = request();
      EXPECT_EQ(r.status, 503) << r.body;
      EXPECT_THAT(r.body, HasSubstr(R"("code":14)"));
      EXPECT_THAT(r.body, HasSubstr(c.told + "; the server migrates the schema again at its next reload"));
      EXPECT_THAT(r.body, Not(HasSubstr("Cannot prepare SQL statement")));
    }
    // Within a periodic reload (every 10 s); the bound only separates a fault
    // from a loaded machine.
    for (const auto& request : c.requests) {
      Reply back = ServedWithin(request, std::chrono::seconds(40));
      EXPECT_EQ(back.status, 200) << back.body << dev.Log();
      EXPECT_THAT(back.body, Not(HasSubstr(R"("errors":[{)"))) << back.body;
    }
  }
  EXPECT_TRUE(dev.WaitForLog("missing from the database; migrating again", 3, std::chrono::seconds(1)))
      << dev.Log();

  // A column's type changed by hand (not healed without a change of the
  // sources): the read error names the field.
  in_db("ALTER TABLE movie ALTER COLUMN release_year TYPE numeric");
  in_db("UPDATE movie SET release_year = 2016.5");
  Reply typed = list_movies();
  EXPECT_THAT(typed.body, HasSubstr(R"(field \"releaseYear\" is invalid Int)")) << typed.body;

  // The database renamed away: a statement prepared before and one prepared
  // now are told the same.
  ASSERT_TRUE((*admin)
                  ->Exec("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = $1",
                         {pg::Text(db->name())})
                  .ok());
  auto renamed = (*admin)->Exec("ALTER DATABASE " + name + " RENAME TO " + pg::QuoteIdentifier(db->name() + "_away"));
  ASSERT_TRUE(renamed.ok()) << renamed.error().Message();
  const std::string gone = R"(database is not available: pq: database \")" + db->name() + R"(\" does not exist)";
  const std::function<Reply()> unseen = [&] { return Post(dev, adhoc, R"({"query":"query { actors { name } }"})"); };
  for (const auto& request : {list_movies, unseen}) {
    Reply r = request();
    EXPECT_EQ(r.status, 503) << r.body;
    EXPECT_THAT(r.body, HasSubstr(R"("message":")" + gone)) << r.body;
  }
  ASSERT_TRUE((*admin)->Exec("ALTER DATABASE " + pg::QuoteIdentifier(db->name() + "_away") + " RENAME TO " + name).ok());
  (*admin)->Close();
}

// `clients` inserts (titled `prefix` and a number) and reads at once,
// while `tx` holds what it took until it rolls back 3 s later; a second in,
// with dev waiting at its ceiling, `meanwhile` runs. The failures.
std::vector<std::string> BurstWhileHeld(const testutil::DevProcess& dev, pg::Tx& tx, int clients,
                                        const std::string& prefix, const std::function<void()>& meanwhile) {
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(tx.Rollback().is_nil());
  });
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      Reply r = i % 2 ? Connector(dev, "executeQuery", kListMovies) : InsertMovie(dev, prefix + std::to_string(i));
      if (r.status == 200 && r.body.find(R"("errors":[{)") == std::string::npos) return;
      std::lock_guard<std::mutex> l(mu);
      failures.push_back(std::to_string(r.status) + " " + r.body.substr(0, 300));
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  meanwhile();
  for (std::thread& t : threads) t.join();
  release.join();
  return failures;
}

// A role whose CONNECTION LIMIT is far below a burst (the server refuses
// the extra connections as a full server does, SQLSTATE 53300): with the
// ceiling dev reads from the server, and with a ceiling set above the limit
// (so that the refusals come), inserts and reads several times the limit,
// with and without a table lock held for 3 s, all succeed; another role
// connects meanwhile.
TEST(DatabaseSlotsPgE2eTest, ABurstBeyondTheConnectionLimitWaits) {
  constexpr int kLimit = 4;
  constexpr int kClients = 6 * kLimit;
  auto role = testutil::ScratchRole::Create(kLimit);
  if (!role) GTEST_SKIP() << "no PostgreSQL server configured";
  const struct {
    std::string name;
    std::vector<std::string> flags;
    std::string logged;
  } cases[] = {
      {"the ceiling read from the server", {}, "the database pool opens at most 2 connections"},
      {"a ceiling above the limit", {"-local_max_open_connections", "40"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto db = testutil::ScratchDB::Create();
    ASSERT_NE(db, nullptr);
    ASSERT_TRUE(role->Owns(*db));
    Project project;
    std::vector<std::string> args = {"-config_dir", project.dir(), "-local_connection_string",
                                     role->As(db->conninfo())};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    testutil::DevProcess dev(TESSARO_BIN, args);
    ASSERT_TRUE(dev.Started()) << dev.Log();
    ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
    ASSERT_EQ(Connector(dev, "executeQuery", kListMovies).status, 200) << dev.Log();
    if (!c.logged.empty()) EXPECT_THAT(dev.Log(), HasSubstr(c.logged));

    for (const bool lock : {false, true}) {
      SCOPED_TRACE(lock ? "behind a table lock" : "no lock");
      auto holder = pg::Pool::Open(db->conninfo());
      ASSERT_TRUE(holder.ok());
      auto tx = (*holder)->Begin();
      ASSERT_TRUE(tx.ok());
      if (lock) ASSERT_TRUE((*tx)->Exec("LOCK TABLE movie IN ACCESS EXCLUSIVE MODE").ok());
      // The role's slots are all taken a second in; another role's session
      // is not refused.
      EXPECT_THAT(BurstWhileHeld(dev, **tx, kClients, "burst-" + std::to_string(lock) + "-",
                                 [&] { EXPECT_TRUE(pg::Conn::Open(db->conninfo()).ok()); }),
                  ::testing::IsEmpty());
      auto stored = (*holder)->Exec("SELECT count(*) FROM movie WHERE title LIKE $1",
                                    {pg::Text("burst-" + std::to_string(lock) + "-%")});
      ASSERT_TRUE(stored.ok());
      EXPECT_EQ(stored->Get(0, 0), std::to_string(kClients / 2));
      (*holder)->Close();
    }
  }
}

// A server of 20 slots (3 reserved) on which another role holds 10
// sessions, with dev running as the database's owner, a role that is not a
// superuser and sees nothing of those sessions but that they are there:
// dev's ceiling counts them, a burst of inserts and reads behind a table
// lock held for 3 s all succeed, and a third role connects meanwhile.
TEST(DatabaseSlotsPgE2eTest, AnotherRolesSessionsLeaveRoomForOthers) {
  auto cluster = testutil::Cluster::Start({.settings = "-c max_connections=20"});
  if (!cluster) GTEST_SKIP() << "no cluster of the test's own";
  {
    auto admin = pg::Pool::Open(cluster->conninfo());
    ASSERT_TRUE(admin.ok());
    for (const char* sql : {"CREATE ROLE dev LOGIN", "CREATE ROLE other LOGIN", "CREATE ROLE third LOGIN",
                            "CREATE DATABASE app OWNER dev"}) {
      ASSERT_TRUE((*admin)->Exec(sql).ok()) << sql;
    }
    (*admin)->Close();
  }
  std::vector<std::unique_ptr<pg::Conn>> others;
  for (int i = 0; i < 10; ++i) {
    auto c = pg::Conn::Open(cluster->conninfo() + " user=other");
    ASSERT_TRUE(c.ok()) << c.error().Message();
    others.push_back(std::move(c).value());
  }
  // The lock's holder is there before dev reads the slots.
  auto holder = pg::Pool::Open(cluster->conninfo() + " dbname=app");
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->Ping().is_nil());

  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-local_connection_string",
                                         cluster->conninfo() + " user=dev dbname=app"});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  ASSERT_EQ(Connector(dev, "executeQuery", kListMovies).status, 200) << dev.Log();
  std::smatch read;
  const std::string log = dev.Log();
  ASSERT_TRUE(std::regex_search(log, read,
                                std::regex(R"(opens at most (\d+) connections \(the server has 20 slots, 3 reserved, )"
                                           R"((\d+) held by other sessions)")))
      << log;
  EXPECT_LE(std::stoi(read[1]), 4) << read[0];
  EXPECT_GE(std::stoi(read[2]), 11) << read[0];

  auto tx = (*holder)->Begin();
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec("LOCK TABLE movie IN ACCESS EXCLUSIVE MODE").ok());
  // Dev waits at its ceiling a second in; the third role gets in.
  std::unique_ptr<pg::Conn> third;
  EXPECT_THAT(BurstWhileHeld(dev, **tx, 60, "room-",
                             [&] {
                               auto opened = pg::Conn::Open(cluster->conninfo() + " user=third");
                               EXPECT_TRUE(opened.ok()) << opened.error().Message();
                               if (opened.ok()) third = std::move(opened).value();
                             }),
              ::testing::IsEmpty());
}

// A negative ceiling means what 0 does, on dev's flag and on the control
// API over HTTP/JSON and gRPC: the pool reads its ceiling from the server
// (and logs it, with what the server has).
TEST(DatabaseSlotsPgE2eTest, ANegativeCeilingIsReadFromTheServer) {
  auto db = testutil::ScratchDB::Create();
  if (!db) GTEST_SKIP() << "no PostgreSQL server configured";
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-local_connection_string", db->conninfo(),
                                         "-local_max_open_connections", "-5"});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();

  const std::string conninfo = db->conninfo();
  Reply via_http = Post(dev, "/emulator/configure",
                        nlohmann::json{{"serviceId", "viahttp"}, {"connectionString", conninfo},
                                       {"maxOpenConnections", -5}}
                            .dump());
  EXPECT_EQ(via_http.status, 200) << via_http.body;
  // ConfigureEmulatorRequest{service_id: 1, connection_string: 2,
  // max_open_connections: 6}; a negative varint takes ten bytes.
  using http::testing::ProtoField;
  const std::string msg = ProtoField(1, "viagrpc") + ProtoField(2, conninfo) +
                          std::string("\x30\xfb\xff\xff\xff\xff\xff\xff\xff\xff\x01", 11);
  http::testing::RawClient client(dev.port());
  ASSERT_TRUE(client.connected());
  const std::string grpc = http::testing::GrpcPrefix(static_cast<uint32_t>(msg.size())) + msg;
  const int32_t id =
      client.Open("/halvorn.corvane.tessaro.emulator.EmulatorService/ConfigureEmulator", grpc, grpc.size(), true);
  ASSERT_TRUE(client.PumpUntil([&] { return client.streams[id].closed; }, std::chrono::seconds(60)));
  EXPECT_EQ(client.streams[id].fields["grpc-status"], "0") << client.streams[id].fields["grpc-message"];

  for (const char* service : {"movies", "viahttp", "viagrpc"}) {
    EXPECT_TRUE(dev.WaitForLog(std::string("service \"") + service + "\": the database pool opens at most "))
        << service << "\n"
        << dev.Log();
  }
}

// Large variables written over PostgreSQL: once the requests are answered,
// the pooled connections hold none of that memory (libpq's buffers keep
// the size of the largest message they carried).
TEST(DatabaseFaultsPgE2eTest, LargeVariablesLeaveNoMemoryWithThePool) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer keeps freed blocks in a quarantine of its own (256 MiB),
  // so the process's size says nothing about what the pool holds.
  GTEST_SKIP() << "RSS is not measurable under AddressSanitizer";
#endif
  auto db = testutil::ScratchDB::Create();
  if (!db) GTEST_SKIP() << "no PostgreSQL server configured";
  Project project;
  testutil::DevProcess dev(TESSARO_BIN, {"-config_dir", project.dir(), "-local_connection_string", db->conninfo()});
  ASSERT_TRUE(dev.Started()) << dev.Log();
  ASSERT_TRUE(dev.WaitForLog("Finished reloading")) << dev.Log();
  ASSERT_EQ(InsertMovie(dev, "Warm").status, 200);
  const long rss_before = dev.RssKiB();

  constexpr int kRequests = 8;
  constexpr size_t kVariableBytes = 30 << 20;
  const std::string body = R"({"query":"mutation($d: String) { movie_insert(data: {title: \"Big\", description: $d}) }",)"
                           R"("variables":{"d":")" +
                           std::string(kVariableBytes, 'x') + R"("}})";
  std::vector<std::thread> threads;
  std::mutex mu;
  std::vector<std::string> failures;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      Reply r = Post(dev, std::string(kServicePath) + ":executeGraphql", body);
      // A client that sends less than 16 KiB in a second while others
      // wait for room is answered 408 and its request does not run; one
      // starved of CPU on a loaded machine can be such a client. It sends
      // again.
      for (int again = 0; again < 3 && r.status == 408; ++again) {
        r = Post(dev, std::string(kServicePath) + ":executeGraphql", body);
      }
      if (r.status == 200) return;
      std::lock_guard<std::mutex> l(mu);
      failures.push_back(std::to_string(r.status) + " " + r.body.substr(0, 300));
    });
  }
  for (std::thread& t : threads) t.join();
  ASSERT_THAT(failures, ::testing::IsEmpty()) << dev.Log();
  auto stored = db->pool()->Exec("SELECT count(*) FROM movie WHERE length(description) = $1",
                                 {pg::Int(static_cast<int64_t>(kVariableBytes))});
  ASSERT_TRUE(stored.ok()) << stored.error().Message();
  EXPECT_EQ(stored->Get(0, 0), std::to_string(kRequests));

  // Each connection carried one 30 MiB parameter: kept, their buffers held
  // 130-185 MiB here. What is left now is the allocator's slack (under
  // 10 MiB here).
  const long held_mib = (dev.RssKiB() - rss_before) / 1024;
  EXPECT_LT(held_mib, 64) << "RSS grew by " << held_mib << " MiB and stayed";
}

}  // namespace
