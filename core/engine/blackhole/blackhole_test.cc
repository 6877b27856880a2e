// The data sources over the movie fixture compiled by the compile driver.

#include "core/engine/blackhole/blackhole.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cel/env/env.h"
#include "core/engine/sql/sql.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/operation/optest/optest.h"
#include "core/plan/step/graph/init/init.h"
#include "core/schema/compiler.h"
#include "lib/base/value_json.h"

namespace tessaro::blackholeengine {
namespace {

using ::testing::StartsWith;

std::shared_ptr<compiler::Schema> Fixture() {
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder b;
  b.Previews.Set(std::string(preview::kResolver), true);
  b.Previews.Set(std::string(preview::kFullTextSearch), true);
  static std::shared_ptr<compiler::Schema> schema = compiler::Parse(b.Build(), operation::optest::FixtureSchema(false));
  return schema;
}

constexpr char kConnector[] = R"(
query Intro @auth(level: PUBLIC) { __type(name: "Movie") { name } }
query Movies($limit: Int) @auth(level: PUBLIC) { movies(limit: $limit) { title } }
query Private { movies { title } }
)";

result::Result RunOn(engine::Executor& e, base::Object vars = {}, request::Auth auth = request::PublicAuth()) {
  auto req = std::make_shared<request::Request>();
  req->Variables = std::move(vars);
  req->Auth = std::move(auth);
  return e.Execute({}, req);
}

TEST(DataSourceTest, NoDatabaseAnswersStaticDataOrUnavailable) {
  std::shared_ptr<compiler::Schema> schema = Fixture();
  ASSERT_FALSE(schema->HasErrors()) << schema->Error();
  auto source = NewDataSource(NotConfiguredResult("svc"));
  std::shared_ptr<engine::Connector> c = source->CompileConnector({}, *schema, {{"a.gql", kConnector}});
  ASSERT_FALSE(c->Compiled->HasErrors()) << c->Compiled->Error();
  ASSERT_EQ(c->Executors.size(), 3u);
  EXPECT_EQ(c->Sources.at("a.gql"), kConnector);
  EXPECT_FALSE(c->stale);

  result::Result r = RunOn(*c->Executors.at("Intro"));
  EXPECT_FALSE(r.Status.has_value());
  EXPECT_TRUE(r.Errors.empty());
  EXPECT_EQ(*base::ToJSON(base::Value(r.Data)), R"({"__type":{"name":"Movie"}})");
  EXPECT_FALSE(r.FeatureCounters.empty());

  r = RunOn(*c->Executors.at("Movies"));
  ASSERT_TRUE(r.Status.has_value());
  EXPECT_EQ(r.Status->code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_THAT(r.Status->message, StartsWith("service \"svc\" is not configured. A PostgreSQL connection string is "
                                            "required for database operations. "));

  // Access and variables are answered first.
  r = RunOn(*c->Executors.at("Private"));
  EXPECT_EQ(r.Status, result::Unauthorized().Status);
  base::Object bad;
  bad.Set("limit", base::Value("ten"));
  r = RunOn(*c->Executors.at("Movies"), bad);
  EXPECT_FALSE(r.Status.has_value());
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0]->message.rfind("$limit ", 0), 0u) << r.Errors[0]->message;

  engine::Executor& e = *c->Executors.at("Intro");
  EXPECT_EQ(e.Plan(), nullptr);
  EXPECT_EQ(e.Type(), engine::OperationType::kQuery);
  auto [explained, err] = e.Explain({}, "", "");
  EXPECT_FALSE(explained.has_value());
  EXPECT_FALSE(err);
  EXPECT_FALSE(c->Close());
}

TEST(DataSourceTest, BrokenSourcesHaveErrorsAndNoExecutors) {
  std::shared_ptr<compiler::Schema> schema = Fixture();
  for (const auto& ds : {NewDataSource(NotConfiguredResult("svc")), sqlengine::NewDataSource()}) {
    std::shared_ptr<engine::Connector> c = ds->CompileConnector({}, *schema, {{"a.gql", "query {"}});
    EXPECT_TRUE(c->Compiled->HasErrors());
    EXPECT_TRUE(c->Executors.empty());
  }
}

TEST(DataSourceTest, PostgreSQLMakesExecutorsForPlannedOperations) {
  std::shared_ptr<compiler::Schema> schema = Fixture();
  std::shared_ptr<engine::Connector> c =
      sqlengine::NewDataSource()->CompileConnector({}, *schema, {{"a.gql", std::string(kConnector) + R"(
mutation Add($title: String!) @auth(level: USER) { movie_insert(data: { title: $title }) }
)"}});
  ASSERT_FALSE(c->Compiled->HasErrors()) << c->Compiled->Error();
  ASSERT_EQ(c->Executors.size(), 4u);
  EXPECT_EQ(c->Executors.at("Add")->Type(), engine::OperationType::kMutation);
  EXPECT_EQ(c->Executors.at("Movies")->Type(), engine::OperationType::kQuery);
  // The executor runs the compiled connector's own plan.
  EXPECT_EQ(c->Executors.at("Add")->Plan(), &c->Compiled->Plans.at("Add"));
  EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace tessaro::blackholeengine
