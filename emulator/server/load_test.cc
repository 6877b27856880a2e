// The load road of a service state without a database: what each stage
// reports to the compile-error tracker, what a failing stage leaves behind,
// and the lookups that need a compiled schema.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cel/env/env.h"
#include "core/engine/service.h"
#include "core/plan/step/graph/init/init.h"
#include "core/schema/compiler.h"
#include "core/schema/directive/directive.h"
#include "core/schema/prelude/prelude.h"
#include "emulator/server/server.h"
#include "emulator/server/servertest/timers.h"
#include "lib/base/value_json.h"
#include "tests/testutil/log_capture.h"

namespace tessaro::server {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

constexpr char kSchema[] = "type Movie @table { title: String! }";
constexpr char kQueries[] = "query ListMovies @auth(level: PUBLIC) { movies { title } }";

source::Service Sources(std::string schema, std::map<std::string, std::string> connectors) {
  source::Service s;
  s.Schema = source::Sources{{"schema/schema.gql", std::move(schema)}};
  for (auto& [id, text] : connectors) s.Connectors[id] = {{id + "/q.gql", text}};
  return s;
}

std::vector<std::string> Messages(const graphql::ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e->Message());
  return out;
}

class ServerLoadTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prelude::Init();
    directive::Init();
    stepgraphinit::Init();
    celenv::Init();
  }

  // The snapshot the subscriber holds after the quiet period (none when
  // nothing was delivered).
  std::optional<std::vector<std::string>> Delivered(const std::shared_ptr<ErrorSubscription>& sub) {
    timers_.Advance(kQuietPeriod);
    auto got = sub->Take(absl::InfinitePast());
    if (!got) return std::nullopt;
    return Messages(*got);
  }

  testutil::LogCapture quiet_;
  servertest::ManualTimers timers_;
  Server server_{ServerOptions{.timers = &timers_}};
};

TEST_F(ServerLoadTest, EachStageReportsAndAFailingStageKeepsTheRest) {
  auto state = server_.LookupService("s");
  auto all = state->error_tracker().Subscribe("");
  ASSERT_TRUE(all->Take(absl::InfinitePast()).has_value());  // the empty first snapshot

  auto good = Sources(kSchema, {{"c", kQueries}});
  ev::ErrorsAndWarnings first = server_.LoadSources("s", good);
  EXPECT_THAT(Messages(first.Errors), IsEmpty());
  // The change check against nothing deployed: a new public operation.
  const auto insecure = HasSubstr("INSECURE: new publicly accessible operation ListMovies was added");
  EXPECT_THAT(Messages(first.Warnings), ElementsAre(insecure));
  EXPECT_THAT(Delivered(all), testing::Optional(ElementsAre(insecure)));
  auto schema = server_.LiveSchema("s");
  ASSERT_TRUE(schema.ok()) << schema.error().Message();

  // The same sources again: nothing runs, nothing is reported.
  EXPECT_TRUE(server_.LoadSources("s", good).IsEmpty());
  EXPECT_EQ(Delivered(all), std::nullopt);

  // A broken connector: its errors under connectorErrs; no change check, so
  // its last diagnostics stay.
  ev::ErrorsAndWarnings broken_connector = server_.LoadSources("s", Sources(kSchema, {{"c", "query Q { nope }"}}));
  ASSERT_THAT(Messages(broken_connector.Errors), ElementsAre(HasSubstr("nope")));
  EXPECT_THAT(Delivered(all), testing::Optional(ElementsAre(HasSubstr("nope"), insecure)));

  // A broken schema: only schemaErrs changes, the connector's diagnostics
  // stay, and the engine keeps its last schema.
  ev::ErrorsAndWarnings broken_schema = server_.LoadSources("s", Sources("type Movie @table { title: Strin }", {}));
  ASSERT_THAT(Messages(broken_schema.Errors), ElementsAre(HasSubstr("Strin")));
  EXPECT_THAT(Delivered(all), testing::Optional(ElementsAre(HasSubstr("Strin"), HasSubstr("nope"), insecure)));
  auto still = server_.LiveSchema("s");
  ASSERT_TRUE(still.ok());
  EXPECT_EQ(*still, *schema);

  // Fixed again: every list is replaced.
  EXPECT_FALSE(server_.LoadSources("s", good).HasErrors());
  EXPECT_THAT(Delivered(all), testing::Optional(ElementsAre(insecure)));
}

TEST_F(ServerLoadTest, ConnectorsAreCheckedAgainstTheDeployedOnes) {
  auto sub = server_.LookupService("d")->error_tracker().Subscribe("");
  (void)sub->Take(absl::InfinitePast());
  server_.SetDeployedSources(
      "d", Sources(kSchema, {{"c", std::string(kQueries) + "\nquery Gone @auth(level: PUBLIC) { movies { title } }"}}));
  ev::ErrorsAndWarnings got = server_.LoadSources("d", Sources(kSchema, {{"c", kQueries}}));
  std::vector<std::string> all = Messages(got.ErrorWarnings());
  ASSERT_THAT(all, testing::Contains(HasSubstr("Gone")));
  EXPECT_THAT(Delivered(sub), testing::Optional(testing::Contains(HasSubstr("Gone"))));
}

TEST_F(ServerLoadTest, LookupsThatNeedASchema) {
  server_.SetLocal("a", engineenv::SchemaValidationMode::UNSET);
  struct Case {
    std::string id;
    std::string hint;
  };
  // No service has a schema yet.
  auto none = server_.LiveSchema("x");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(base::CodeOf(none.error()), 5);
  EXPECT_THAT(none.error().Message(),
              HasSubstr("no schema found for service \"x\". Local service_id is \"a\". No service has a schema."));

  ASSERT_FALSE(server_.LoadSources("c", Sources(kSchema, {})).HasErrors());
  EXPECT_THAT(server_.LiveSchema("b").error().Message(),
              HasSubstr("no schema found for service \"b\". Local service_id is \"a\". Do you mean c?"));
  ASSERT_FALSE(server_.LoadSources("a", Sources(kSchema, {})).HasErrors());
  const std::vector<Case> cases = {
      {"b", " Local service_id is \"a\". Do you mean a or c?"},
      {"b2", " Local service_id is \"a\". Do you mean a or c?"},
  };
  for (const auto& c : cases) {
    for (auto err : {server_.LiveSchema(c.id).error(), server_.DataDump(c.id).error(),
                     server_.DeploymentMetadata(c.id).error()}) {
      EXPECT_EQ(base::CodeOf(err), 5);
      EXPECT_EQ(err.Message(),
                "rpc error: code = NotFound desc = " + base::Sprintf("no schema found for service %q.%s", c.id, c.hint));
    }
  }
  // The unknown ids looked up meanwhile left no state behind.
  std::vector<std::string> ids;
  for (const auto& s : server_.Services()) ids.push_back(s->id());
  EXPECT_THAT(ids, ElementsAre("a", "c"));

  auto meta = server_.DeploymentMetadata("a");
  ASSERT_TRUE(meta.ok()) << meta.error().Message();
  // The implicit UUID key needs its generator.
  EXPECT_EQ(base::ToJSON(meta->ToValue()).value(),
            R"({"primaryDataSource":{"postgres":{"requiredExtensions":["uuid-ossp"]}}})");
  ASSERT_FALSE(server_.LoadSources("n", Sources("type Tag @table(key: \"name\") { name: String! }", {})).HasErrors());
  EXPECT_EQ(base::ToJSON(server_.DeploymentMetadata("n")->ToValue()).value(),
            R"({"primaryDataSource":{"postgres":{"requiredExtensions":null}}})");
  ASSERT_FALSE(server_.LoadSources("v", Sources("type Doc @table { e: Vector @col(size: 3) }", {})).HasErrors());
  EXPECT_EQ(base::ToJSON(server_.DeploymentMetadata("v")->ToValue()).value(),
            R"({"primaryDataSource":{"postgres":{"requiredExtensions":["vector","uuid-ossp"]}}})");
}

TEST_F(ServerLoadTest, WithoutADatabase) {
  // Nothing to migrate; operations that need data answer code 14.
  ASSERT_FALSE(server_.LoadSources("u", Sources(kSchema, {{"c", kQueries}})).HasErrors());
  auto engine = server_.LookupService("u")->engine();
  auto req = std::make_shared<request::Request>();
  req->OperationName = "ListMovies";
  req->Method = std::string(request::ExecuteQuery);
  result::Result r = engine->ExecuteOperation(request::Context(), "c", req);
  ASSERT_TRUE(r.Status.has_value());
  EXPECT_EQ(r.Status->code, grpc::StatusCode::UNAVAILABLE);
  EXPECT_THAT(r.Status->message, StartsWith("service \"u\" is not configured. A PostgreSQL connection string is "
                                            "required for database operations. "));

  // A mode change means nothing without a connection string.
  EXPECT_FALSE(server_.MaybeUpdateSchemaValidation("u", engineenv::SchemaValidationMode::STRICT));
  EXPECT_EQ(server_.LookupService("u")->engine(), engine);
}

}  // namespace
}  // namespace tessaro::server
