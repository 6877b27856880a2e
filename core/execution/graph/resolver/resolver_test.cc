/*
 * Runs Batch on responses parsed from JSON, mostly with a recording provider in the context. The
 * fake keeps what its invokers are given and writes predictable strings on Flush, so one run shows
 * the order of announcements, the number of flushes and the place where values land. Other tests
 * cover the default provider, failures at each stage of a run, and a context without a response.
 */
#include "core/execution/graph/resolver/resolver.h"

#include <gtest/gtest.h>

#include "core/execution/graph/step/step.h"
#include "core/operation/node/value/sql.h"
#include "lib/base/value_json.h"

namespace tessaro::graphresolver {
namespace {

// Records what the batch announces; on Flush writes "<field>@<path>" under
// each alias of every announced object.
class FakeProvider final : public resolver::Provider {
 public:
  struct Announced {
    std::string type;
    std::vector<resolver::ResolveField> fields;
    graphql::Path path;
    // Null for root fields; below the root, the object as it was before the resolved fields were
    // added.
    std::shared_ptr<const base::Object> parent;
    std::shared_ptr<base::Object> result;
  };
  class Invoker final : public resolver::Invoker {
   public:
    Invoker(FakeProvider* p, std::string type, std::vector<resolver::ResolveField> fields)
        : p_(p), type_(std::move(type)), fields_(std::move(fields)) {}
    void Add(const request::Context&, const graphql::Path& path, std::shared_ptr<const base::Object> parent,
             std::shared_ptr<base::Object> result) override {
      p_->announced.push_back({type_, fields_, path, std::move(parent), std::move(result)});
    }

   private:
    // A plain pointer, so the provider must outlive its invokers; the tests hold it in a local
    // variable for the whole run.
    FakeProvider* p_;
    std::string type_;
    std::vector<resolver::ResolveField> fields_;
  };

  graphql::ErrorList Flush(const request::Context&) override {
    ++flushes;
    for (const Announced& a : announced) {
      for (const resolver::ResolveField& f : a.fields) {
        // Field greeting with alias hi at users[1] sets hi to "greeting@users[1]". The root's path
        // prints as nothing, which leaves "now@".
        a.result->Set(f.Alias, base::Value(f.Field + "@" + graphql::PathString(a.path)));
      }
    }
    return errors;
  }
  std::shared_ptr<resolver::Invoker> NewInvoker(std::string_view type_name,
                                                std::vector<resolver::ResolveField> fields) override {
    // Recorded when the invoker is made, so a resolver counts here even if its path leads to no
    // object.
    invokers.emplace_back(type_name);
    return std::make_shared<Invoker>(this, std::string(type_name), std::move(fields));
  }

  std::vector<Announced> announced;
  std::vector<std::string> invokers;
  int flushes = 0;
  graphql::ErrorList errors;
};

value::ValuePtr Val(graph::NodePtr n) { return std::make_shared<value::Of>(std::move(n), nullptr); }
std::shared_ptr<const valueliteral::Object> Args(std::map<std::string, value::ValuePtr> fields = {}) {
  return std::make_shared<valueliteral::Object>(std::move(fields));
}

// A response state holding `json`, with `provider`.
request::Context Respond(std::string_view json, std::shared_ptr<resolver::Provider> provider) {
  // The state must be in the context before RootData is filled. The returned context shares that
  // object, so a test can compare it with the result.
  request::Context ctx = WithProvider(graphstep::WithNewState({}), std::move(provider));
  base::Value response = *base::ParseJSON(json);
  for (const auto& [k, v] : *response.object()) graphstep::RootData(ctx)->Set(k, v);
  return ctx;
}

// Sorted keys keep the expected strings independent of the order in which fields were set.
std::string JSON(const base::Value& v) { return *base::ToJSON(v, {.sort_keys = true}); }

TEST(BatchTest, AnnouncesEveryObjectAndFlushesOnce) {
  auto provider = std::make_shared<FakeProvider>();
  request::Context ctx = Respond(R"({"users":[{"id":1},{"id":2}],"me":{"id":3}})", provider);
  Batch batch({
      {{"users"}, "User", {{"greeting", Args({{"n", Val(std::make_shared<graph::Literal>(base::Value(5)))}}), "hi"}}},
      {{}, "Query", {{"now", Args(), "now"}}},
      {{"me"}, "User", {{"greeting", Args(), "hello"}, {"age", Args(), "age"}}},
  });
  graph::RunResult r = batch.Run(ctx);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->object(), graphstep::RootData(ctx));
  EXPECT_EQ(provider->invokers, (std::vector<std::string>{"User", "Query", "User"}));
  EXPECT_EQ(provider->flushes, 1);
  // Two users, the root and me make four. The last resolver has two fields but announces its
  // object once.
  ASSERT_EQ(provider->announced.size(), 4u);
  EXPECT_EQ(graphql::PathString(provider->announced[1].path), "users[1]");
  // The flush has already run, yet the parent shows just its id, because the alias went into the
  // copy.
  EXPECT_EQ(JSON(base::Value(std::make_shared<base::Object>(*provider->announced[1].parent))), R"({"id":2})");
  EXPECT_EQ(JSON(base::Value(provider->announced[0].fields[0].Args)), R"({"n":5})");
  // Root fields have no parent and land in the response itself.
  EXPECT_EQ(provider->announced[2].parent, nullptr);
  EXPECT_EQ(JSON(*r),
            R"({"me":{"age":"age@me","hello":"greeting@me","id":3},"now":"now@",)"
            R"("users":[{"hi":"greeting@users[0]","id":1},{"hi":"greeting@users[1]","id":2}]})");
}

TEST(BatchTest, DefaultProviderLeavesFieldsAbsent) {
  request::Context ctx = Respond(R"({"me":{"id":3}})", resolver::DefaultProviderFactory()());
  graph::RunResult r = Batch({{{"me"}, "User", {{"greeting", Args(), "hi"}}}}).Run(ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(JSON(*r), R"({"me":{"id":3}})");
}

TEST(BatchTest, Failures) {
  auto provider = std::make_shared<FakeProvider>();
  Batch nested({{{"me"}, "User", {{"greeting", Args(), "hi"}}}});
  // The provider is looked up before the walk, so the missing me does not matter here.
  EXPECT_EQ(nested.Run(graphstep::WithNewState({})).error().Message(), "no customized resolver provider configured");

  // The path leads to a value that is not an object. Null is refused in the same way as a number.
  EXPECT_EQ(nested.Run(Respond(R"({"me":5})", provider)).error().Message(),
            "resolver expect parent to be map, but got float64 5");
  EXPECT_EQ(nested.Run(Respond(R"({"me":null})", provider)).error().Message(),
            "resolver expect parent to be map, but got <nil> <nil>");

  base::Error boom = base::New("boom");
  Batch bad_args({{{"me"}, "User",
                   {{"greeting",
                     Args({{"n", Val(std::make_shared<graph::Func>(
                                     [boom](const request::Context&) -> graph::RunResult { return boom; }))}}),
                     "hi"}}}});
  // me is a proper object here, so the argument alone makes the run fail, before an invoker is
  // made.
  base::Error args_err = bad_args.Run(Respond(R"({"me":{}})", provider)).error();
  EXPECT_EQ(args_err.Message(), "args of User.greeting: input: boom\n");
  EXPECT_TRUE(base::Is(args_err, boom));

  // The walk succeeds this time, so the error comes from Flush alone.
  provider->errors = {std::make_shared<ev::GQLError>("resolver down")};
  base::Error flushed = nested.Run(Respond(R"({"me":{}})", provider)).error();
  EXPECT_EQ(flushed.Message(), "batch resolver failed: input: resolver down\n");
}

TEST(BatchTest, OutsideARootResolvesIntoANewResponse) {
  auto provider = std::make_shared<FakeProvider>();
  // The context has a provider but no graph state, so Run makes the response itself and the root
  // field lands in it.
  graph::RunResult r = Batch({{{}, "Mutation", {{"sent", Args(), "sent"}}}}).Run(WithProvider({}, provider));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(JSON(*r), R"({"sent":"sent@"})");
}

}  // namespace
}  // namespace tessaro::graphresolver
