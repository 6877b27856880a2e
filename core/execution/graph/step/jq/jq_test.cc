/*
 * Runs Transform, Redact, Each and ThisIn over small JSON responses. WithResponse builds a context
 * that holds the response, a walk edits it, and Response prints it for comparison. Recorder
 * supplies a node that notes the path, parent and value of each match, which shows what was
 * visited and in which order.
 */
#include "core/execution/graph/step/jq/jq.h"

#include <gtest/gtest.h>

#include "core/execution/graph/step/step.h"
#include "lib/base/value_json.h"

namespace tessaro::jq {
namespace {

// A context whose response is the JSON object `json`.
request::Context WithResponse(std::string_view json) {
  request::Context ctx = graphstep::WithNewState({});
  base::Value v = *base::ParseJSON(json);
  // RootData hands out the live response, so these writes set up what the walk will see.
  for (const auto& [k, val] : *v.object()) graphstep::RootData(ctx)->Set(k, val);
  return ctx;
}

std::string Response(const request::Context& ctx) {
  // Keys are sorted so that the expected texts do not depend on insertion order.
  return *base::ToJSON(base::Value(graphstep::RootData(ctx)), {.sort_keys = true});
}

// Records every match as "path parent? value" and returns the value unchanged
// (or `replace` when set).
struct Recorder {
  std::vector<std::string> matches;
  graph::NodePtr Node(std::optional<base::Value> replace = std::nullopt) {
    // The node captures this, so the Recorder must outlive it and stay in place.
    return std::make_shared<graph::Func>([this, replace](const request::Context& ctx) -> graph::RunResult {
      BASE_ASSIGN_OR_RETURN(SubNode m, Each(ctx));
      matches.push_back(graphql::PathString(m.Path) + (m.Parent ? " parent " : " ") + *base::ToJSON(m.Value));
      return replace ? *replace : m.Value;
    });
  }
};

constexpr std::string_view kUsers = R"({"users":[{"name":"a","email":"a@x"},{"name":"b"}],"n":1})";

TEST(JqTest, RedactRemovesEveryMatch) {
  struct Case {
    std::vector<gql::PathPattern> patterns;
    std::string want;
  };
  // The cases cover a key missing from some elements, a whole list, the root itself, patterns that
  // end nowhere, and two patterns in turn. In the last one the second user is left as {}: an
  // emptied object is not removed.
  std::vector<Case> cases = {
      {{{"users", "email"}}, R"({"n":1,"users":[{"name":"a"},{"name":"b"}]})"},
      {{{"users"}}, R"({"n":1})"},
      {{{}}, R"({"n":1,"users":[{"email":"a@x","name":"a"},{"name":"b"}]})"},
      {{{"nope", "x"}, {"n", "x"}}, R"({"n":1,"users":[{"email":"a@x","name":"a"},{"name":"b"}]})"},
      {{{"n"}, {"users", "name"}}, R"({"users":[{"email":"a@x"},{}]})"},
  };
  for (const Case& c : cases) {
    request::Context ctx = WithResponse(kUsers);
    graph::RunResult r = Redact(c.patterns).Run(ctx);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // The very same object, not an equal copy.
    EXPECT_EQ(r->object(), graphstep::RootData(ctx));
    EXPECT_EQ(Response(ctx), c.want) << base::Sprintf("%v", c.patterns);
  }
}

TEST(JqTest, ListsAreTransparentUnlessOnListTakesThem) {
  request::Context ctx = WithResponse(R"({"users":[{"name":"a"},[{"name":"b"}],null,3],"x":{"y":null}})");
  Recorder each;
  // The recorder gives each value back unchanged, so the walks below can reuse this context. The
  // nested list is entered too, hence users[1][0].
  ASSERT_TRUE((Transform{{"users"}, nullptr, each.Node()}.Run(ctx)).ok());
  EXPECT_EQ(each.matches, (std::vector<std::string>{R"(users[0] {"name":"a"})", R"(users[1][0] {"name":"b"})",
                                                    "users[2] null", "users[3] 3"}));

  Recorder whole;
  Recorder unused;
  ASSERT_TRUE((Transform{{"users"}, whole.Node(), unused.Node()}.Run(ctx)).ok());
  // One match for the outer list; the list nested inside it is not visited separately.
  EXPECT_EQ(whole.matches.size(), 1u);
  EXPECT_TRUE(unused.matches.empty());

  // A null at the end of the pattern is a match, with its parent; one before
  // the end is not.
  Recorder nulls;
  ASSERT_TRUE((Transform{{"x", "y"}, nullptr, nulls.Node()}.Run(ctx)).ok());
  ASSERT_TRUE((Transform{{"x", "y", "z"}, nullptr, nulls.Node()}.Run(ctx)).ok());
  EXPECT_EQ(nulls.matches, (std::vector<std::string>{"x.y parent null"}));
}

TEST(JqTest, ResultsReplaceMatchesAndFailuresStopTheWalk) {
  request::Context ctx = WithResponse(R"({"l":[{"v":1},{"v":2},{"v":3}]})");
  int runs = 0;
  auto fail_second = std::make_shared<graph::Func>([&runs](const request::Context& ctx) -> graph::RunResult {
    if (++runs == 2) return base::New("stop");
    return base::Value("seen");
  });
  graph::RunResult r = Transform{{"l", "v"}, nullptr, fail_second}.Run(ctx);
  EXPECT_EQ(r.error().Message(), "stop");
  // The third element is never reached.
  EXPECT_EQ(runs, 2);
  // Objects are edited in place, so the first match's change stays.
  EXPECT_EQ(Response(ctx), R"({"l":[{"v":"seen"},{"v":2},{"v":3}]})");

  Recorder root;
  // An empty pattern matches the root once. The node's object is merged into the response: "k" is
  // added and "l" stays.
  ASSERT_TRUE((Transform{{}, nullptr, root.Node(base::Value(base::Object{{"k", base::Value("new")}}))}.Run(ctx)).ok());
  EXPECT_EQ(root.matches.size(), 1u);
  EXPECT_EQ(Response(ctx), R"({"k":"new","l":[{"v":"seen"},{"v":2},{"v":3}]})");
}

TEST(JqTest, EachAndThisIn) {
  base::Result<SubNode> outside = Each({});
  EXPECT_EQ(outside.error().Message(), "jq.Each() failed: *jq.SubNode is missing");
  EXPECT_TRUE(base::Is(outside.error(), graph::ErrMissing()));
  auto this_in = std::make_shared<ThisIn>();
  EXPECT_EQ(this_in->Run({}).error().Message(), "jq.Each() failed: *jq.SubNode is missing");
  EXPECT_EQ(base::Sprintf("%v %T", this_in, this_in), "this jq.ThisIn");

  request::Context ctx = WithResponse(R"({"a":{"b":5}})");
  // Putting each match back in its own place leaves the response as it was.
  graph::RunResult r = Transform{{"a", "b"}, nullptr, this_in}.Run(ctx);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Response(ctx), R"({"a":{"b":5}})");
}

TEST(JqTest, OutsideARootWalksAnEmptyResponse) {
  Recorder root;
  graph::RunResult r = Transform{{}, nullptr, root.Node()}.Run({});
  ASSERT_TRUE(r.ok());
  // The root has an empty path and no parent, so only the separating space comes before the value.
  EXPECT_EQ(root.matches, (std::vector<std::string>{" {}"}));
  EXPECT_TRUE(Redact({{"a"}}).Run({}).ok());
}

}  // namespace
}  // namespace tessaro::jq
