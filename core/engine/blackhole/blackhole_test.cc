// The data sources over a compiled schema given through the driver's seam.

#include "core/engine/blackhole/blackhole.h"

#include <gtest/gtest.h>

#include "core/engine/sql/sql.h"
#include "core/execution/graph/request/request.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"
#include "lib/base/value_json.h"

namespace tessaro::blackholeengine {
namespace {

class FakeSchema final : public engine::CompiledSchema {
 public:
  explicit FakeSchema(std::shared_ptr<const engine::CompiledConnector> c) : c_(std::move(c)) {}
  std::shared_ptr<engineenv::Env> Env() const override { return env_; }
  std::shared_ptr<const engine::CompiledConnector> LoadConnector(const request::Context&,
                                                                 const source::Sources&) const override {
    return c_;
  }
  std::shared_ptr<const engine::CompiledConnector> PlanConnector(const request::Context&,
                                                                 const source::Sources&) const override {
    return c_;
  }

 private:
  std::shared_ptr<const engine::CompiledConnector> c_;
  std::shared_ptr<engineenv::Env> env_ = engineenv::Builder{}.Build();
};

std::shared_ptr<engine::StaticOperation> op(std::string name, bool root_fields, bool is_public) {
  auto o = std::make_shared<engine::StaticOperation>();
  o->Name = std::move(name);
  o->Type = "query";
  if (is_public) {
    auto p = std::make_shared<step::AuthPolicy>();
    p->set_access_level(step::AuthPolicy::PUBLIC);
    o->AuthPolicy = p;
  }
  value::ObjectEntry limit;
  limit.Name = "limit";
  limit.Type = scalar::Int();
  o->Variables = std::make_shared<const value::Object>(std::vector<value::ObjectEntry>{limit});
  o->HasRootFields = root_fields;
  auto literal = std::make_shared<base::Object>();
  literal->Set("__typename", base::Value("Query"));
  o->Literal = literal;
  return o;
}

class DataSourceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { literal::Init(); }
};

result::Result run(engine::Executor& e, base::Object vars = {}, request::Auth auth = request::PublicAuth()) {
  auto req = std::make_shared<request::Request>();
  req->Variables = std::move(vars);
  req->Auth = std::move(auth);
  return e.Execute({}, req);
}

TEST_F(DataSourceTest, NoDatabaseAnswersStaticDataOrUnavailable) {
  auto compiled = std::make_shared<engine::CompiledConnector>();
  compiled->Operations["Static"] = op("Static", false, true);
  compiled->Operations["Table"] = op("Table", true, true);
  compiled->Operations["Private"] = op("Private", true, false);
  FakeSchema schema(compiled);
  auto source = NewDataSource(NotConfiguredResult("svc"));
  std::shared_ptr<engine::Connector> c = source->CompileConnector({}, schema, {{"a.gql", "query Static {…}"}});
  ASSERT_EQ(c->Executors.size(), 3u);
  EXPECT_EQ(c->Sources.at("a.gql"), "query Static {…}");

  result::Result r = run(*c->Executors.at("Static"));
  EXPECT_FALSE(r.Status.has_value());
  EXPECT_EQ(*base::ToJSON(base::Value(r.Data)), R"({"__typename":"Query"})");

  r = run(*c->Executors.at("Table"));
  ASSERT_TRUE(r.Status.has_value());
  EXPECT_EQ(r.Status->code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(r.Status->message,
            "service \"svc\" is not configured. A PostgreSQL connection string is required for database operations.");

  // Access and variables are answered first.
  r = run(*c->Executors.at("Private"));
  EXPECT_EQ(r.Status, result::Unauthorized().Status);
  base::Object bad;
  bad.Set("limit", base::Value("ten"));
  r = run(*c->Executors.at("Table"), bad);
  EXPECT_FALSE(r.Status.has_value());
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0]->message.rfind("$limit ", 0), 0u) << r.Errors[0]->message;

  engine::Executor& e = *c->Executors.at("Static");
  EXPECT_EQ(e.Plan(), nullptr);
  EXPECT_EQ(e.Type(), "query");
  auto [explained, err] = e.Explain({}, "", "");
  EXPECT_FALSE(explained.has_value());
  EXPECT_FALSE(err);
  EXPECT_FALSE(c->Close());
}

TEST_F(DataSourceTest, PostgreSQLMakesExecutorsOnlyForPlannedOperations) {
  auto compiled = std::make_shared<engine::CompiledConnector>();
  compiled->Operations["Good"] = op("Good", true, true);
  compiled->Operations["Bad"] = op("Bad", true, true);
  auto plan = std::make_shared<step::OperationPlan>();
  plan->set_operation_type(step::MUTATION);
  compiled->Plans["Good"] = plan;
  compiled->Diagnostics.Errors.push_back(std::make_shared<graphql::GQLError>("Bad does not plan"));
  FakeSchema schema(compiled);
  std::shared_ptr<engine::Connector> c = sqlengine::NewDataSource()->CompileConnector({}, schema, {});
  ASSERT_EQ(c->Executors.size(), 1u);
  EXPECT_EQ(c->Executors.at("Good")->Type(), "mutation");
  EXPECT_EQ(c->Executors.at("Good")->Plan(), plan.get());
  EXPECT_EQ(c->Compiled->Diagnostics.Errors.size(), 1u);
  EXPECT_FALSE(c->Close());
}

}  // namespace
}  // namespace tessaro::blackholeengine
