/*
 * Tests the connection helpers at two levels. The plain tests check how connection strings are
 * rewritten and how a refusal is read, without a server. The fixture tests need an administrator's
 * connection to a PostgreSQL server and are skipped when none is configured; they create databases
 * and roles there, run the connecting code against them and undo the changes in TearDown. Names
 * are random for each run because the server outlives the test process.
 */
#include "emulator/server/postgres.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "emulator/server/server.h"
#include "emulator/server/servertest/timers.h"
#include "tests/testutil/log_capture.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::server {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Each case compares the whole resulting string, so spacing counts: an empty connection string
// still gets the separating space in front of dbname. The last case turns the two characters \'
// into four, \\\', one backslash added before each of them.
TEST(PostgresTest, ConnStrWithDBName) {
  struct Case {
    std::string conn_str, name, want;
  };
  const std::vector<Case> cases = {
      {"host=h dbname=a", "", "host=h dbname=a"},
      {"host=h dbname=a", "b", "host=h dbname=a dbname='b'"},
      {"", "b", " dbname='b'"},
      {"host=h", R"(it's a\b)", R"(host=h dbname='it\'s a\\b')"},
      {"host=h", R"(\')", R"(host=h dbname='\\\'')"},
  };
  for (const auto& c : cases) {
    auto got = PgConnStrWithDBName(c.conn_str, c.name);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(*got, c.want);
  }

  // A URL becomes the key=value form, and the database given separately
  // comes last, so it wins over the one of the path.
  auto url = PgConnStrWithDBName("postgres://u@127.0.0.1:5433/x?sslmode=disable", "newdb");
  ASSERT_TRUE(url.ok()) << url.error().Message();
  EXPECT_THAT(*url, HasSubstr("dbname='x'"));
  EXPECT_THAT(*url, HasSubstr("port='5433'"));
  EXPECT_THAT(*url, HasSubstr("sslmode='disable'"));
  EXPECT_THAT(*url, testing::EndsWith(" dbname='newdb'"));
  // Converting the URL beforehand must give the same string as leaving it to PgConnStrWithDBName,
  // and the longer scheme name must be recognised as a URL too.
  EXPECT_EQ(*PgConnStrWithDBName("postgresql://h/x", "y"), *PgConnStrWithDBName(*pg::URLToKeyValue("postgresql://h/x"), "y"));

  // An unknown query parameter makes the conversion fail. The URL is quoted in that error, so the
  // password has to appear as xxxxx.
  auto bad = PgConnStrWithDBName("postgres://u:s3cret@h/x?nosuchkey=1", "y");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Message(),
            "cannot parse connection string \"postgres://u:xxxxx@h/x?nosuchkey=1\": invalid URI query parameter: "
            "\"nosuchkey\"");
  EXPECT_THAT(bad.error().Message(), Not(HasSubstr("s3cret")));
}

// By the refusal's code, in any language the server speaks; the name is the
// one the connection asked for, whatever it holds.
TEST(PostgresTest, MissingDatabaseIsReadFromTheRefusalsCode) {
  // The second report is German and its database name holds spaces and double quotes, so neither
  // English wording nor quote matching could find the name. The third is a refusal with another
  // code, and the last has no code because no server answered.
  const struct {
    std::string report;  // libpq's text of the failed attempt
    std::string database;
    std::string missing;
  } cases[] = {
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  3D000: database \"app\" does not exist",
       "app", "app"},
      {"Verbindung zum Server auf \"127.0.0.1\", Port 5432 fehlgeschlagen: FATAL:  3D000: Datenbank »a \"b\" c« "
       "existiert nicht",
       "a \"b\" c", "a \"b\" c"},
      {"connection to server at \"127.0.0.1\", port 5432 failed: FATAL:  28000: role \"app\" does not exist", "app",
       ""},
      {"connection to server at \"127.0.0.1\", port 1 failed: Connection refused", "app", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MissingDatabase(pg::ConnectionFailure(c.report, c.database)), c.missing) << c.report;
  }
  // The same words from a statement, or in a plain text, name nothing.
  EXPECT_EQ(MissingDatabase(base::New(R"(pq: database "app" does not exist)")), "");
  // An Error that holds nothing must be accepted as well and gives the empty name.
  EXPECT_EQ(MissingDatabase(base::Error()), "");
}

// A database name of this test run, with a quote, a double quote, a
// backslash and a space, which must survive both the connection string and
// the statement.
std::string OddName(std::string_view what) {
  // The number, from 0 to 999999, keeps databases left over from an earlier run from being taken
  // for this one's.
  std::random_device rd;
  return base::Sprintf("tessaro %s 'x\" \\%d", what, static_cast<int64_t>(rd() % 1000000));
}

// Holds a pool of the administrator for looking at the server and for cleaning up, apart from the
// pools under test. A test adds its undo statements to cleanup_, which TearDown runs in the order
// they were added.
class PostgresPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string admin = testutil::AdminConninfo();
    if (admin.empty()) GTEST_SKIP() << "no PostgreSQL server configured";
    // The key=value form lets tests change a setting by appending text such as " user=...", which
    // would not work on a URL.
    auto kv = pg::URLToKeyValue(admin);
    ASSERT_TRUE(kv.ok());
    admin_ = *kv;
    auto pool = pg::Pool::Open(admin_);
    ASSERT_TRUE(pool.ok());
    pool_ = *pool;
  }
  void TearDown() override {
    // After a skip cleanup_ is empty, so the null pool_ is not touched. Errors are ignored so that
    // one failed statement does not keep the later ones from running.
    for (const auto& stmt : cleanup_) (void)pool_->Exec(stmt);
  }
  bool Exists(const std::string& db) {
    // The name goes in as a parameter, so the quotes and backslash of OddName need no escaping
    // here.
    auto rows = pool_->Exec("SELECT 1 FROM pg_database WHERE datname = $1", {pg::Text(db)});
    return rows.ok() && rows->size() == 1;
  }

  std::string admin_;
  std::shared_ptr<pg::Pool> pool_;
  std::vector<std::string> cleanup_;
};

TEST_F(PostgresPgTest, CreatesAMissingDatabase) {
  std::string name = OddName("create");
  // Registered before the database exists, so it is dropped even when an assertion ends the test
  // early. PostgreSQL refuses to drop a database that still has sessions, which is why the test
  // closes both of its pools.
  cleanup_.push_back("DROP DATABASE IF EXISTS " + pg::QuoteIdentifier(name));
  auto conn_str = PgConnStrWithDBName(admin_, name);
  ASSERT_TRUE(conn_str.ok());

  testutil::LogCapture logs;
  auto pool = ConnectPostgresDatasource(*conn_str);
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  EXPECT_TRUE(Exists(name));
  auto db = (*pool)->Exec("SELECT current_database()");
  ASSERT_TRUE(db.ok());
  // The server's own answer shows that the escaping in the connection string and the identifier
  // quoting in CREATE DATABASE led to the same name.
  EXPECT_EQ(db->Get(0, 0), name);
  // Exactly these three warnings in this order: template1 is not mentioned because postgres
  // answered first.
  EXPECT_EQ(logs.messages(google::GLOG_WARNING),
            (std::vector<std::string>{
                base::Sprintf("Database %q does not exist, trying to create it", name),
                base::Sprintf("Temporarily connected to fallback DB %q while trying to create %q", "postgres", name),
                base::Sprintf("Created PostgreSQL database %q", name),
            }));
  (void)(*pool)->Close();

  // Existing now: connecting creates nothing.
  testutil::LogCapture again;
  // The new capture sees the second connection alone. No warning means that the first ping
  // succeeded and PgCreateDB was not entered.
  auto second = ConnectPostgresDatasource(*conn_str);
  ASSERT_TRUE(second.ok()) << second.error().Message();
  (void)(*second)->Close();
  EXPECT_TRUE(again.messages(google::GLOG_WARNING).empty());
}

TEST_F(PostgresPgTest, CreationFailures) {
  // A role that may connect but not create databases.
  std::string role = "tessaro_nocreate_" + std::to_string(std::random_device()() % 1000000);
  ASSERT_TRUE(pool_->Exec("CREATE ROLE " + pg::QuoteIdentifier(role) + " LOGIN PASSWORD 's3cret'").ok());
  cleanup_.push_back("DROP ROLE IF EXISTS " + pg::QuoteIdentifier(role));
  std::string name = OddName("denied");
  // The appended user and password override those of the administrator's string, since later
  // settings win.
  auto conn_str = PgConnStrWithDBName(admin_ + " user=" + role + " password=s3cret", name);
  ASSERT_TRUE(conn_str.ok());
  // The role is let in to the fallback database, so the failure comes from the CREATE DATABASE
  // statement and carries the prefixes of both PgCreateDB and ConnectPostgresDatasource.
  auto denied = ConnectPostgresDatasource(*conn_str);
  ASSERT_FALSE(denied.ok());
  std::string masked = pg::MaskPassword(*conn_str);
  EXPECT_EQ(denied.error().Message(), "failed to create nonexistent DB " + masked +
                                          ": CREATE DATABASE failed: pq: permission denied to create database");
  EXPECT_THAT(denied.error().Message(), Not(HasSubstr("s3cret")));
  EXPECT_FALSE(Exists(name));

  // The last fallback is never created.
  testutil::LogCapture logs;
  // PgCreateDB returns before its first warning, hence the check for an empty log below.
  auto template1 = PgCreateDB("template1", *conn_str);
  ASSERT_TRUE(template1.ok());
  EXPECT_FALSE(*template1);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(PostgresPgTest, NoFallbackAnswers) {
  // A role that may connect to neither fallback (superusers, which the other
  // tests use, are not held by CONNECT rights).
  std::string role = "tessaro_nofallback_" + std::to_string(std::random_device()() % 1000000);
  // CREATEDB rules out a missing right to create as the cause; what fails is connecting to the
  // fallbacks.
  ASSERT_TRUE(pool_->Exec("CREATE ROLE " + pg::QuoteIdentifier(role) + " LOGIN CREATEDB").ok());
  // The grants are queued before the revokes run. These rights belong to the whole server, and
  // leaving them revoked would lock ordinary roles out of both databases.
  cleanup_.push_back("GRANT CONNECT ON DATABASE template1 TO PUBLIC");
  cleanup_.push_back("GRANT CONNECT ON DATABASE postgres TO PUBLIC");
  cleanup_.push_back("DROP ROLE IF EXISTS " + pg::QuoteIdentifier(role));
  ASSERT_TRUE(pool_->Exec("REVOKE CONNECT ON DATABASE postgres FROM PUBLIC").ok());
  ASSERT_TRUE(pool_->Exec("REVOKE CONNECT ON DATABASE template1 FROM PUBLIC").ok());

  std::string name = OddName("nofallback");
  auto conn_str = PgConnStrWithDBName(admin_ + " user=" + role, name);
  ASSERT_TRUE(conn_str.ok());
  auto r = ConnectPostgresDatasource(*conn_str);
  ASSERT_FALSE(r.ok());
  // Both fallbacks refuse, and the loop keeps the latest error, so template1 is the one named
  // although postgres was tried first.
  EXPECT_THAT(r.error().Message(), StartsWith("failed to create nonexistent DB " + pg::MaskPassword(*conn_str) +
                                              ": failed to temporarily connect to fallback DB \"template1\": pq: "
                                              "permission denied for database \"template1\""));
  EXPECT_FALSE(Exists(name));
}

TEST_F(PostgresPgTest, UnreachableServers) {
  // Nothing listens on port 1.
  const std::string down = "host=127.0.0.1 port=1 user=u password=s3cret dbname=app connect_timeout=5";
  // No server answers, so the error has no SQLSTATE, MissingDatabase returns an empty name and
  // nothing is created: the message is that of the first attempt.
  auto r = ConnectPostgresDatasource(down);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(),
              StartsWith("cannot connect to Postgres database " + pg::MaskPassword(down) + ": pq: "));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("s3cret")));

  // Both fallbacks unreachable: the error of the last one.
  auto created = PgCreateDB("app", down);
  ASSERT_FALSE(created.ok());
  EXPECT_THAT(created.error().Message(), StartsWith("failed to temporarily connect to fallback DB \"template1\": pq: "));
}

TEST_F(PostgresPgTest, DatabaseOfAServiceState) {
  servertest::ManualTimers timers;
  // Timers advanced by hand let the test pass the quiet period without waiting for it.
  ServiceState state("s1", {.timers = &timers});
  auto issues = state.issue_tracker().Subscribe();

  auto pool = state.OpenDatabase({.ConnectionString = admin_, .MaxOpenConnection = 3});
  ASSERT_TRUE(pool.ok()) << pool.error().Message();
  EXPECT_EQ((*pool)->Stats().max_open, 3);
  EXPECT_TRUE((*pool)->Ping().is_nil());
  // No ceiling given: what the server leaves, below its slots.
  auto fitted = state.OpenDatabase({.ConnectionString = admin_});
  ASSERT_TRUE(fitted.ok()) << fitted.error().Message();
  auto slots = pg::ReadServerSlots(**fitted);
  ASSERT_TRUE(slots.ok());
  EXPECT_GT((*fitted)->Stats().max_open, 0);
  EXPECT_LT((*fitted)->Stats().max_open, slots->max_connections - slots->reserved);

  Settings none{.MaxOpenConnection = 2};
  auto missing = state.OpenDatabase(none);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Message(), base::Sprintf("no connection string provided; current settings: %#v", none));
  auto down = state.OpenDatabase({.ConnectionString = "host=127.0.0.1 port=1 password=s3cret dbname=x"});
  ASSERT_FALSE(down.ok());

  // Four databases were opened and two of the attempts failed. The issues become available after
  // the quiet period, in the order of the failures, with the same texts the callers received.
  timers.Advance(kQuietPeriod);
  auto batch = issues->Take(absl::InfinitePast());
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ((*batch)[0].kind(), apiemulator::EmulatorIssue::SQL_CONNECTION);
  EXPECT_EQ((*batch)[0].severity(), apiemulator::EmulatorIssue::ALERT);
  EXPECT_EQ((*batch)[0].message(), missing.error().Message());
  EXPECT_EQ((*batch)[1].message(), down.error().Message());
  EXPECT_THAT((*batch)[1].message(), StartsWith("cannot connect to Postgres database host=127.0.0.1 port=1 password=xxxxx"));
  EXPECT_EQ(state.settings(), Settings{});  // a failed or successful connection alone changes nothing
}

}  // namespace
}  // namespace tessaro::server
