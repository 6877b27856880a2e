/*
 * Exercises the batching resolver provider against a scripted in-process client. Most tests make a
 * provider with New(client)(), create invokers, announce objects through Add and call Flush, then
 * compare the JSON text of the recorded requests, the returned errors and the result objects. The
 * tests keep shared pointers to those result objects, so what Flush writes is visible to them
 * afterwards. The last two tests reach the provider through a graphresolver::Batch node and call
 * DecodeResponse directly.
 */
#include "core/resolver/batch/batch.h"

#include <gtest/gtest.h>

#include "core/execution/graph/resolver/resolver.h"
#include "core/execution/graph/step/step.h"
#include "lib/base/value_json.h"

namespace tessaro::batch {
namespace {

// Records each request as its JSON text and answers from a script.
class FakeClient final : public Client {
 public:
  using Script = std::function<base::Result<Response>(const Request&)>;
  explicit FakeClient(Script script) : script_(std::move(script)) {}

  // The request is recorded before the script runs, so a send that the script fails still counts
  // in sent.
  base::Result<Response> Send(const request::Context&, const Request& req) override {
    sent.push_back(*EncodeRequest(req));
    return script_(req);
  }

  std::vector<std::string> sent;

 private:
  Script script_;
};

base::Value JSON(std::string_view text) { return *base::ParseJSON(text); }
std::shared_ptr<base::Object> Obj(std::string_view text) { return JSON(text).object(); }
base::Object Args(std::string_view text) { return *Obj(text); }

// Answers every invoke with "<type>.<field>#<batch>.<invoke>" for each field.
base::Result<Response> EchoAll(const Request& req) {
  Response resp;
  for (size_t k = 0; k < req.Batches.size(); ++k) {
    // The answer list is added before the invokes are walked, so a batch without invokes still
    // takes its place and later batches keep their index.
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

// Sorted keys make the text independent of the order in which the values were written.
std::string Text(const std::shared_ptr<base::Object>& o) { return *base::ToJSON(base::Value(o), {.sort_keys = true}); }

TEST(BatchProviderTest, OneSendPerFlushWithTheWireKeys) {
  auto client = std::make_shared<FakeClient>(EchoAll);
  std::shared_ptr<resolver::Provider> p = New(client)();
  // Three selections but two distinct field names: both "rating" entries have equal arguments, so
  // the request carries the field once and its answer is written under "stars" and "rating".
  auto reviews = p->NewInvoker("Movie", {{"reviews", Args(R"({"first":2})"), "reviews"},
                                         {"rating", Args("{}"), "stars"},
                                         {"rating", Args("{}"), "rating"}});
  auto me = p->NewInvoker("Query", {{"me", Args("{}"), "me"}});
  auto r0 = std::make_shared<base::Object>(), r1 = std::make_shared<base::Object>();
  auto q0 = std::make_shared<base::Object>(), q1 = std::make_shared<base::Object>();
  reviews->Add({}, {"movies", 0}, Obj(R"({"id":"a"})"), r0);
  reviews->Add({}, {"movies", 1}, Obj(R"({"id":"b"})"), r1);
  // A root object has an empty path and no parent, which the request shows as [] and null. Both
  // calls look the same on the wire, so only their position tells q0 from q1.
  me->Add({}, {}, nullptr, q0);
  me->Add({}, {}, nullptr, q1);

  EXPECT_TRUE(p->Flush({}).empty());
  ASSERT_EQ(client->sent.size(), 1u);
  // The whole text is compared, which pins the key order too: batches follow the NewInvoker calls
  // and invokes follow the Add calls.
  EXPECT_EQ(client->sent[0],
            R"({"context":null,"batches":[)"
            R"({"type":"Movie","fields":{"reviews":{"args":{"first":2}},"rating":{"args":{}}},)"
            R"("invokes":[{"path":["movies",0],"parent":{"id":"a"}},{"path":["movies",1],"parent":{"id":"b"}}]},)"
            R"({"type":"Query","fields":{"me":{"args":{}}},"invokes":[{"path":[],"parent":null},{"path":[],"parent":null}]}]})");
  // Answers return by position; one field under two aliases gets one value twice.
  EXPECT_EQ(Text(r0), R"({"rating":"Movie.rating#0.0","reviews":"Movie.reviews#0.0","stars":"Movie.rating#0.0"})");
  EXPECT_EQ(Text(r1), R"({"rating":"Movie.rating#0.1","reviews":"Movie.reviews#0.1","stars":"Movie.rating#0.1"})");
  EXPECT_EQ(Text(q0), R"({"me":"Query.me#1.0"})");
  EXPECT_EQ(Text(q1), R"({"me":"Query.me#1.1"})");

  // The flush emptied the invokers: the next request has no batches, and an
  // invoker without calls has no invokes.
  EXPECT_TRUE(p->Flush({}).empty());
  // The returned invoker is dropped at once, yet its batch is still sent below, so the provider
  // must hold its invokers itself.
  p->NewInvoker("Movie", {});
  EXPECT_TRUE(p->Flush({}).empty());
  ASSERT_EQ(client->sent.size(), 3u);
  EXPECT_EQ(client->sent[1], R"({"context":null,"batches":null})");
  EXPECT_EQ(client->sent[2], R"({"context":null,"batches":[{"type":"Movie","fields":{},"invokes":null}]})");
}

TEST(BatchProviderTest, ShortResponsesAndMissingFields) {
  auto client = std::make_shared<FakeClient>([](const Request&) -> base::Result<Response> {
    // One batch of one answer that lacks "summary", where two batches were sent.
    Response resp;
    resp.Batches.push_back({JSON(R"({"reviews":[1,2]})")});
    resp.Errors.push_back(std::make_shared<graphql::GQLError>("resolver says no"));
    return resp;
  });
  std::shared_ptr<resolver::Provider> p = New(client)();
  auto movies = p->NewInvoker("Movie", {{"reviews", {}, "reviews"}, {"summary", {}, "summary"}});
  auto users = p->NewInvoker("User", {{"bio", {}, "bio"}});
  auto m0 = std::make_shared<base::Object>(), m1 = std::make_shared<base::Object>();
  // This object starts with a value, so the check at the end shows that an unanswered call leaves
  // existing content alone instead of clearing it.
  auto u0 = Obj(R"({"id":1})");
  movies->Add({}, {"movies", 0, "reviews"}, nullptr, m0);
  movies->Add({}, {"movies", 1, "reviews"}, nullptr, m1);
  users->Add({}, {"users", 0}, nullptr, u0);

  graphql::ErrorList errs = p->Flush({});
  std::vector<std::string> texts;
  for (const auto& e : errs) texts.push_back(e->message);
  // The resolver's own errors come first, then the missing answers in batch and invoke order.
  // Three calls were made and only batch 0, invoke 0 was answered, which leaves [0][1] and [1][0]
  // to report.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "resolver says no",
                       R"(missing response for batch[0].invokes[1] on path "movies[1].reviews")",
                       R"(missing response for batch[1].invokes[0] on path "users[0]")",
                   }));
  // A field absent from an answer that did arrive becomes null without an error. An answer that is
  // absent altogether gives an error and writes no key, as m1 shows.
  EXPECT_EQ(Text(m0), R"({"reviews":[1,2],"summary":null})");
  EXPECT_EQ(Text(m1), "{}");
  EXPECT_EQ(Text(u0), R"({"id":1})");
}

TEST(BatchProviderTest, FailedSendIsOneErrorAndWritesNothing) {
  int calls = 0;
  // The counter is captured by reference, so the first send fails and later ones echo, all through
  // one provider.
  auto client = std::make_shared<FakeClient>([&calls](const Request& req) -> base::Result<Response> {
    if (++calls == 1) return base::New("connection refused");
    return EchoAll(req);
  });
  std::shared_ptr<resolver::Provider> p = New(client)();
  auto first = p->NewInvoker("Movie", {{"reviews", {}, "reviews"}});
  auto r = std::make_shared<base::Object>();
  first->Add({}, {"movie"}, nullptr, r);
  graphql::ErrorList errs = p->Flush({});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->message, "connection refused");
  EXPECT_EQ(Text(r), "{}");

  // A flush after the failed one sends only invokers made after it.
  auto second = p->NewInvoker("User", {{"bio", {}, "bio"}});
  second->Add({}, {"me"}, nullptr, std::make_shared<base::Object>());
  EXPECT_TRUE(p->Flush({}).empty());
  ASSERT_EQ(client->sent.size(), 2u);
  // A single batch here shows that the failed flush also let go of the "Movie" invoker; had it
  // been kept, there would be two.
  EXPECT_EQ(JSON(client->sent[1]).object()->Find("batches")->list()->size(), 1u);
  EXPECT_NE(client->sent[1].find(R"("type":"User")"), std::string::npos);
}

TEST(BatchProviderTest, OneFieldWithTwoArgumentSetsIsAnErrorNamingIt) {
  auto client = std::make_shared<FakeClient>(EchoAll);
  std::shared_ptr<resolver::Provider> p = New(client)();
  // The request keys its fields by name and has room for one argument set per name, so "first" of
  // 1 and 2 cannot both be sent. Equal arguments under two aliases are accepted, as the first test
  // shows.
  auto inv = p->NewInvoker("Movie", {{"reviews", Args(R"({"first":1})"), "a"}, {"reviews", Args(R"({"first":2})"), "b"}});
  inv->Add({}, {"movie"}, nullptr, std::make_shared<base::Object>());
  graphql::ErrorList errs = p->Flush({});
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->message, "resolver field Movie.reviews is selected with different arguments; select it once");
  // The conflict is found before the client is called, so no request goes out.
  EXPECT_TRUE(client->sent.empty());
}

TEST(BatchProviderTest, RootFieldsReachTheResponseThroughTheBatchNode) {
  auto client = std::make_shared<FakeClient>(EchoAll);
  // The node takes both its step state and its provider from the context, so both are put there
  // before Run.
  request::Context ctx = graphresolver::WithProvider(graphstep::WithNewState({}), New(client)());
  // The "movies" list must be in the root data before the node runs, because the second group's
  // path leads to its objects.
  graphstep::RootData(ctx)->Set("movies", JSON(R"([{"id":"a"}])"));
  auto args = std::make_shared<valueliteral::Object>(std::map<std::string, value::ValuePtr>{});
  // The empty path addresses the root object, and {"movies"} addresses each element of that list.
  // Group order decides the batch index, hence "Query.hello#0.0" and "Movie.reviews#1.0" in the
  // result.
  graphresolver::Batch node({
      {{}, "Query", {{"hello", args, "greeting"}}},
      {{"movies"}, "Movie", {{"reviews", args, "reviews"}}},
  });
  graph::RunResult r = node.Run(ctx);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(*base::ToJSON(*r, {.sort_keys = true}),
            R"({"greeting":"Query.hello#0.0","movies":[{"id":"a","reviews":"Movie.reviews#1.0"}]})");

  // A failing flush fails the node.
  auto failing = std::make_shared<FakeClient>([](const Request&) -> base::Result<Response> {
    return base::New("status 500");
  });
  request::Context bad = graphresolver::WithProvider(graphstep::WithNewState({}), New(failing)());
  graph::RunResult f = graphresolver::Batch({{{}, "Query", {{"hello", args, "hello"}}}}).Run(bad);
  ASSERT_FALSE(f.ok());
  // The node joins the flush errors into one message: a fixed prefix, then each error behind
  // "input: " and ended by a newline.
  EXPECT_EQ(f.error().Message(), "batch resolver failed: input: status 500\n");
}

TEST(BatchProviderTest, DecodeResponse) {
  base::Result<Response> r = DecodeResponse(
      R"({"batches":[[{"a":1}],null],"errors":[{"message":"bad","path":["movies",0],"locations":[{"line":1,"column":2}],"extensions":{"code":"X"}}]})");
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ(r->Batches.size(), 2u);
  EXPECT_EQ(r->Batches[0].size(), 1u);
  // A null batch decodes to an empty answer list and keeps its slot, so the batches after it would
  // still match by position.
  EXPECT_TRUE(r->Batches[1].empty());
  ASSERT_EQ(r->Errors.size(), 1u);
  EXPECT_EQ(r->Errors[0]->message, "bad");
  EXPECT_EQ(graphql::PathString(r->Errors[0]->path), "movies[0]");
  EXPECT_EQ(r->Errors[0]->locations, (std::vector<graphql::Location>{{1, 2}}));
  EXPECT_TRUE(r->Errors[0]->extensions->count("code"));

  // In turn: a top level that is no object, batches that are no list, a batch that is no list, an
  // error that is no object, and truncated JSON. A null in place of the batches list is accepted,
  // as checked after the loop.
  for (std::string_view bad : {"[]", R"({"batches":{}})", R"({"batches":[1]})", R"({"errors":[1]})", "{"}) {
    EXPECT_FALSE(DecodeResponse(bad).ok()) << bad;
  }
  EXPECT_TRUE(DecodeResponse(R"({"batches":null})")->Batches.empty());
}

}  // namespace
}  // namespace tessaro::batch
