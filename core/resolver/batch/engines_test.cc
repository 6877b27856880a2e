// The batching provider through the engine service, on the in-memory engine
// and on PostgreSQL: custom-resolver fields of tables and of the root answered
// by a scripted client.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/engine/servicetest/servicetest.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/resolver/batch/batch.h"
#include "lib/base/format.h"
#include "lib/base/value_json.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::batch {
namespace {

using servicetest::Kind;
using servicetest::KindName;
using servicetest::TestService;

// Records each request as its JSON text and answers from a script that can
// be replaced between requests.
class ScriptedClient final : public Client {
 public:
  using Script = std::function<base::Result<Response>(const Request&)>;

  base::Result<Response> Send(const request::Context&, const Request& req) override {
    sent.push_back(*EncodeRequest(req));
    return script(req);
  }

  Script script;
  std::vector<std::string> sent;
};

// Answers every invoke with "<type>.<field>#<batch>.<invoke>" for each field.
base::Result<Response> EchoAll(const Request& req) {
  Response resp;
  for (size_t k = 0; k < req.Batches.size(); ++k) {
    auto& answers = resp.Batches.emplace_back();
    for (size_t m = 0; m < req.Batches[k].Invokes.size(); ++m) {
      base::Object a;
      for (const auto& [name, _] : req.Batches[k].GQLFields) {
        a.Set(name, base::Value(base::Sprintf("%s.%s#%d.%d", req.Batches[k].GQLType, name, k, m)));
      }
      answers.push_back(base::Value(std::move(a)));
    }
  }
  return resp;
}

constexpr std::string_view kSchema = R"(
type Movie @table(key: "title") { title: String! director: Director reviews(first: Int): String @resolver }
type Director @table(key: "name") { name: String! bio: String @resolver }
extend type Query { hello(name: String): String @resolver }
)";

constexpr std::string_view kSeed = R"(mutation @transaction {
  director_insertMany(data: [{name: "Mann"}, {name: "Scott"}])
  movie_insertMany(data: [{title: "Alien", directorName: "Scott"}, {title: "Blade Runner", directorName: "Scott"},
                          {title: "Heat", directorName: "Mann"}])
})";

constexpr std::string_view kRead = R"(query {
  movies(where: {title: {ne: "Blade Runner"}}, orderBy: [{title: ASC}]) { title reviews(first: 2) }
  directors(orderBy: [{name: ASC}]) { name bio }
})";

class BatchEnginesTest : public ::testing::Test {
 protected:

  // The same checks on a service of `kind`.
  void Check(Kind kind) {
    SCOPED_TRACE(KindName(kind));
    auto client = std::make_shared<ScriptedClient>();
    client->script = EchoAll;
    servicetest::Options o{.NewResolver = New(client)};
    if (kind == Kind::kPostgres) {
      o.DB = pgdb::New(scratch_->pool());
      o.SchemaName = "resolvers";
    }
    auto s = TestService::Make(kind, std::string(kSchema), o);
    ASSERT_EQ(s->RunText(std::string(kSeed)).find('\n'), std::string::npos) << s->RunText(std::string(kSeed));
    client->sent.clear();

    // Two invokers with two calls each: one request, the pinned keys, the
    // answers written by position.
    EXPECT_EQ(s->RunText(std::string(kRead)),
              R"({"directors":[{"bio":"Director.bio#1.0","name":"Mann"},{"bio":"Director.bio#1.1","name":"Scott"}],)"
              R"("movies":[{"reviews":"Movie.reviews#0.0","title":"Alien"},)"
              R"({"reviews":"Movie.reviews#0.1","title":"Heat"}]})");
    ASSERT_EQ(client->sent.size(), 1u);
    base::Value sent = *base::ParseJSON(client->sent[0]);
    EXPECT_TRUE(sent.object()->Find("context")->is_null());
    const base::List& batches = *sent.object()->Find("batches")->list();
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(*base::ToJSON(*batches[0].object()->Find("fields")), R"({"reviews":{"args":{"first":2}}})");
    EXPECT_EQ(batches[0].object()->Find("type")->string_value(), "Movie");
    EXPECT_EQ(*base::ToJSON(*batches[1].object()->Find("fields")), R"({"bio":{"args":{}}})");
    const base::List& invokes = *batches[0].object()->Find("invokes")->list();
    ASSERT_EQ(invokes.size(), 2u);
    EXPECT_EQ(*base::ToJSON(*invokes[1].object()->Find("path")), R"(["movies",1])");
    EXPECT_EQ(invokes[1].object()->Find("parent")->object()->Find("title")->string_value(), "Heat");

    // Root fields reach the response; the invokers of the last request are
    // gone (the request holds only this one).
    EXPECT_EQ(s->RunText(R"(query { hello(name: "x") })"), R"({"hello":"Query.hello#0.0"})");
    ASSERT_EQ(client->sent.size(), 2u);
    EXPECT_EQ(client->sent[1],
              R"({"context":null,"batches":[{"type":"Query","fields":{"hello":{"args":{"name":"x"}}},)"
              R"("invokes":[{"path":[],"parent":null}]}]})");

    // A short answer fails the run with the resolver's own errors first and
    // the missing call named by its object's path.
    client->script = [](const Request&) -> base::Result<Response> {
      Response resp;
      resp.Batches.push_back({base::Value(base::Object{{"reviews", base::Value("only one")}})});
      resp.Errors.push_back(std::make_shared<graphql::GQLError>("resolver says no"));
      return resp;
    };
    result::Result r = s->Run(
        R"(query { directors(orderBy: [{name: DESC}]) { name movies_on_director(orderBy: [{title: ASC}]) { title reviews } } })");
    ASSERT_EQ(r.Errors.size(), 1u) << s->RunText("");
    EXPECT_EQ(r.Errors[0]->message,
              "batch resolver failed: input: resolver says no\n"
              "input: missing response for batch[0].invokes[1] on path \"directors[0].movies_on_director[1]\"\n"
              "input: missing response for batch[0].invokes[2] on path \"directors[1].movies_on_director[0]\"\n");
    ASSERT_EQ(client->sent.size(), 3u);
    EXPECT_THAT(client->sent[2], ::testing::HasSubstr(R"("path":["directors",0,"movies_on_director",1])"));

    // A failing send is one error.
    client->script = [](const Request&) -> base::Result<Response> { return base::New("status 500"); };
    r = s->Run("query { movies { title reviews } directors { bio } }");
    ASSERT_EQ(r.Errors.size(), 1u);
    EXPECT_EQ(r.Errors[0]->message, "batch resolver failed: input: status 500\n");
    EXPECT_EQ(client->sent.size(), 4u);
  }

  std::unique_ptr<testutil::ScratchDB> scratch_;
};

TEST_F(BatchEnginesTest, InMemory) { Check(Kind::kMemory); }

class BatchEnginesPgTest : public BatchEnginesTest {
 protected:
  void SetUp() override {
    scratch_ = testutil::ScratchDB::Create();
    if (!scratch_) GTEST_SKIP() << "no PostgreSQL server";
  }
};

TEST_F(BatchEnginesPgTest, OnPostgres) { Check(Kind::kPostgres); }

}  // namespace
}  // namespace tessaro::batch
