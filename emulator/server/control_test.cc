/*
 * Exercises the request-reading functions behind ConfigureEmulator and SetupSchema without a
 * running server or database. Requests are built in memory and the returned settings, sources and
 * error texts are compared, mostly word for word, since callers see those texts. The folder tests
 * read the movies example from the source tree and one temporary directory.
 */
#include "emulator/server/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "emulator/server/postgres.h"
#include "lib/pg/pg.h"

namespace tessaro::server {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(ControlTest, ConfigureSettings) {
  apiemulator::ConfigureEmulatorRequest req;
  req.set_connection_string("postgres://u:pw@127.0.0.1:5432/x");
  // The quote in the name shows that the database is escaped when it is put into the key/value
  // string.
  req.set_database("it's");
  req.set_max_open_connections(7);
  auto s = ConfigureSettings(req);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  // The expected string is built from the URL already turned into key/value form, so a URL and its
  // key/value equivalent must give the same result.
  EXPECT_EQ(s->ConnectionString, *PgConnStrWithDBName(*pg::URLToKeyValue(req.connection_string()), "it's"));
  EXPECT_THAT(s->ConnectionString, testing::EndsWith(R"( dbname='it\'s')"));
  EXPECT_EQ(s->MaxOpenConnection, 7);
  EXPECT_FALSE(s->UseDummy);
  // Left unset at this stage; Server::ConfigureEmulator fills it in from the project or the local
  // service.
  EXPECT_EQ(s->SchemaValidationMode, engineenv::SchemaValidationMode::UNSET);

  apiemulator::ConfigureEmulatorRequest plain;
  // With no database in the request, the dbname already in the string has to survive.
  plain.set_connection_string("host=h dbname=d");
  EXPECT_EQ(ConfigureSettings(plain)->ConnectionString, "host=h dbname=d");

  apiemulator::ConfigureEmulatorRequest dummy;
  dummy.set_use_dummy(true);
  // The limit must not carry over to the in-memory database: the settings are compared as a whole
  // with ones that name only UseDummy.
  dummy.set_max_open_connections(3);
  EXPECT_EQ(*ConfigureSettings(dummy), (Settings{.UseDummy = true}));

  // Three ways of asking for nothing usable: the dummy declined, an empty connection string, and
  // no setting chosen.
  apiemulator::ConfigureEmulatorRequest no_dummy, empty_conn, nothing;
  no_dummy.set_use_dummy(false);
  empty_conn.set_connection_string("");
  for (const auto* r : {&no_dummy, &empty_conn, &nothing}) {
    auto bad = ConfigureSettings(*r);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().Message(), "no connection string provided");
  }

  // 0 or less: the ceiling read from the server (LimitPool).
  apiemulator::ConfigureEmulatorRequest negative;
  negative.set_connection_string("host=h dbname=d");
  negative.set_max_open_connections(-5);
  auto follows = ConfigureSettings(negative);
  ASSERT_TRUE(follows.ok()) << follows.error().Message();
  // The negative value arrives unclamped.
  EXPECT_EQ(follows->MaxOpenConnection, -5);

  apiemulator::ConfigureEmulatorRequest bad_url;
  bad_url.set_connection_string("postgresql://u:pw@h/x?nosuchkey=1");
  bad_url.set_database("d");
  auto bad = ConfigureSettings(bad_url);
  ASSERT_FALSE(bad.ok());
  // The password pw has to appear masked as xxxxx in the error text.
  EXPECT_THAT(bad.error().Message(), StartsWith("cannot parse connection string \"postgresql://u:xxxxx@h/x?nosuchkey=1\": "));
}

TEST(ControlTest, ConfigDirectories) {
  auto local = LoadConfigDirectory("movies", "movies", TESSARO_SOURCE_DIR "/examples/movies");
  ASSERT_FALSE(local.ok());
  EXPECT_EQ(local.error().Message(), "must not reset config directory of local service: movies");
  EXPECT_FALSE(LoadConfigDirectory("", "", "/tmp").ok());  // no id is the local service too

  // The path resolves back to examples/movies. The request's id is other, and the local-service
  // check looks at that id and not at the project's own ServiceID, so loading a project named
  // movies is accepted.
  auto cfg = LoadConfigDirectory("other", "movies", TESSARO_SOURCE_DIR "/examples/movies/connector/..");
  ASSERT_TRUE(cfg.ok()) << cfg.error().Message();
  EXPECT_EQ(cfg->ServiceID, "movies");
  EXPECT_EQ(cfg->SchemaValidationMode(), engineenv::SchemaValidationMode::COMPATIBLE);
  source::Service sources = cfg->Sources();
  ASSERT_TRUE(sources.Schema.has_value());
  EXPECT_EQ(sources.ConnectorIDs(), std::vector<std::string>{"catalogue"});

  // A path that is no existing folder never sends the project search up the
  // folders above it.
  for (std::string dir : {std::string(TESSARO_SOURCE_DIR "/examples/movies/nonexistent"),
                          std::string(TESSARO_SOURCE_DIR "/examples/movies/tessaro.yaml")}) {
    // The first path does not exist and the second is a regular file, so canonical stops one and
    // is_directory the other, both with the same text.
    auto r = LoadConfigDirectory("other", "", dir);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(), base::Sprintf("cannot load configs from %s: %q is not an existing directory", dir, dir));
  }
  // The process id keeps test runs going on at the same time out of each other's directory.
  auto tmp = std::filesystem::temp_directory_path() / ("tessaro-control-" + std::to_string(::getpid()));
  std::filesystem::create_directories(tmp);
  // The folder exists but is empty, so it passes the directory check and the failure comes from
  // config::Load; only the prefix of the text is pinned.
  auto none = LoadConfigDirectory("other", "", tmp.string());
  // Removed before the assertions, because a failing ASSERT returns from the test at once.
  std::filesystem::remove_all(tmp);
  ASSERT_FALSE(none.ok());
  EXPECT_THAT(none.error().Message(), StartsWith("cannot load configs from " + tmp.string() + ": "));
}

TEST(ControlTest, SetupSchemaRequests) {
  apiemulator::SetupSchemaRequest req;
  // Both ids are empty here, and the missing id is reported rather than a clash with the local
  // service.
  EXPECT_EQ(CheckSetupSchema(req, "").Message(), "service_id must be provided");
  req.set_service_id("movies");
  EXPECT_EQ(CheckSetupSchema(req, "movies").Message(), "service_id=\"movies\" is already configured by tessaro.yaml");
  // An Error converts to true when it holds a failure, so false means the request was accepted.
  EXPECT_FALSE(CheckSetupSchema(req, "local"));

  EXPECT_EQ(SetupSchemaSettings(req), (Settings{.UseDummy = true}));
  req.set_connection_string("postgres://u@h/x");
  // The URL is kept as written, not rewritten to key/value form as in ConfigureSettings.
  EXPECT_EQ(SetupSchemaSettings(req), (Settings{.ConnectionString = "postgres://u@h/x"}));

  // Two files under one path: the second, with type B, must be the one that remains.
  auto* a = req.mutable_schema()->add_files();
  a->set_path("schema.gql");
  a->set_content("type A @table { x: Int }");
  auto* again = req.mutable_schema()->add_files();
  again->set_path("schema.gql");
  again->set_content("type B @table { x: Int }");
  auto* q = (*req.mutable_connectors())["c"].add_files();
  q->set_path("q.gql");
  q->set_content("query Q @auth(level: PUBLIC) { bs { x } }");
  source::Service s = SetupSchemaSources(req);
  ASSERT_TRUE(s.Schema.has_value());
  EXPECT_EQ(*s.Schema, (source::Sources{{"schema.gql", "type B @table { x: Int }"}}));
  EXPECT_EQ(s.Connectors.at("c"), (source::Sources{{"q.gql", "query Q @auth(level: PUBLIC) { bs { x } }"}}));

  // No schema is an empty one.
  apiemulator::SetupSchemaRequest bare;
  // Schema is an optional, and an absent one would not equal an empty map, so this also checks
  // that it is present.
  EXPECT_EQ(SetupSchemaSources(bare).Schema, source::Sources{});
}

TEST(ControlTest, FailureTexts) {
  ev::ErrorsAndWarnings ew;
  EXPECT_FALSE(LoadSourcesError(ew));
  auto warning = std::make_shared<graphql::GQLError>("w");
  ew.Warnings.push_back(warning);
  EXPECT_FALSE(LoadSourcesError(ew));  // warnings alone do not fail
  ew.Errors.push_back(std::make_shared<graphql::GQLError>("e"));
  EXPECT_EQ(LoadSourcesError(ew).Message(), "could not load sources: " + ew.Error());
  // Pins the rendering itself, which the comparison with ew.Error() above would not notice
  // changing.
  EXPECT_THAT(LoadSourcesError(ew).Message(), StartsWith("could not load sources: \nErrors: input: e\n"));

  base::Error cause = base::New("cannot connect");
  base::Error err = ConfigureError("s1", cause);
  EXPECT_EQ(err.Message(), "could not configure service s1: cannot connect");
  // The cause stays reachable under the added prefix, so code that inspects the error can still
  // find it.
  EXPECT_TRUE(base::Is(err, cause));
}

}  // namespace
}  // namespace tessaro::server
