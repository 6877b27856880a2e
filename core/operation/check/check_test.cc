/*
 * Exercises the checks directly, without compiling an operation. The pre-checks run over variables
 * placed in a request context, the post-check over a response built in a fresh state with a
 * predicate that records its visits, and outcomes are compared as text. A last test sends the
 * kinds through the plan encoding and back, which depends on their declared fields.
 */
#include "core/operation/check/check.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/execution/graph/step/jq/jq.h"
#include "core/execution/graph/step/step.h"
#include "core/operation/check/check_describe.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "core/operation/node/variable/variable.h"
#include "core/plan/step/graph/init/steptest/steptest.h"

namespace tessaro::check {
namespace {

// The declared type is Int whatever the context holds, so a variable bound to a string still
// reaches the check and its type error can be tested.
graph::NodePtr Var(const std::string& name) {
  return std::make_shared<variable::Variable>(name, valuetest::Int());
}

// The outcome of one run: the value as text, or "error: <text>".
std::string Outcome(const graph::RunResult& r) {
  // Success and failure share one string form, so a table row needs a single expected text; an
  // absent value that passes shows as "<nil>".
  if (!r.ok()) return "error: " + r.error().Message();
  return base::Sprintf("%v", r.value());
}

TEST(CheckTest, PreChecksOverVariables) {
  base::Object vars;
  vars.Set("n", base::Value::Int(3));
  vars.Set("zero", base::Value::Int(0));
  vars.Set("neg", base::Value::Int(-1));
  // An Int64 takes the second integer branch of NotNegative, while "neg" takes the first.
  vars.Set("big", base::Value::Int64(-5));
  // Present but null, unlike "absent", which is never set: NotNull must fail the first and pass
  // the second.
  vars.Set("null", base::Value());
  vars.Set("text", base::Value("x"));
  const request::Context ctx = valuetest::WithVariables(vars);

  struct Case {
    graph::NodePtr node;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::make_shared<NotNull>(Var("n")), "3"},
      {std::make_shared<NotNull>(Var("absent")), "<nil>"},
      {std::make_shared<NotNull>(Var("null")), "error: $null is null"},
      {std::make_shared<GQLNonNull>(Var("n")), "3"},
      {std::make_shared<GQLNonNull>(Var("absent")), "error: $absent is missing"},
      {std::make_shared<GQLNonNull>(Var("null")), "error: $null is null"},
      {std::make_shared<NotNegative>(Var("zero")), "0"},
      {std::make_shared<NotNegative>(Var("absent")), "<nil>"},
      {std::make_shared<NotNegative>(Var("neg")), "error: $neg is negative: -1"},
      {std::make_shared<NotNegative>(Var("big")), "error: $big is negative: -5"},
      {std::make_shared<NotNegative>(Var("null")), "error: $null is null"},
      {std::make_shared<NotNegative>(Var("text")), "error: $text should be int64 got string x"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome(c.node->Run(ctx)), c.want) << base::Sprintf("%+v", c.node);
  }
  // The inner errors stay recognisable.
  EXPECT_TRUE(base::Is(GQLNonNull(Var("absent")).Run(ctx).error(), graph::ErrMissing()));
  // Matching by sentinel, not by text, covers the wrapping with %w that lets callers tell missing
  // from null.
  EXPECT_TRUE(base::Is(NotNull(Var("null")).Run(ctx).error(), graph::ErrNull()));
}

// A predicate that records what it saw as `this` and fails at `fail_at`.
struct Recorder {
  // Shared with the node's lambda, so the test can read the visits after the run even though
  // Node() is const.
  std::shared_ptr<std::vector<std::string>> seen = std::make_shared<std::vector<std::string>>();
  graph::NodePtr Node(int fail_at = -1) const {
    auto s = seen;
    return std::make_shared<graph::Func>([s, fail_at](const request::Context& ctx) -> graph::RunResult {
      BASE_ASSIGN_OR_RETURN(jq::SubNode match, jq::Each(ctx));
      s->push_back(base::Sprintf("%v", match.Value));
      // `fail_at` counts visits from 1, as it is compared after the push: with 2, the values a and
      // b are recorded and the failure comes at b. The default -1 never matches a size.
      if (static_cast<int>(s->size()) == fail_at) return base::New("denied due to non-true result: false");
      return base::Value(true);
    });
  }
};

// A request context whose response holds `posts`.
request::Context WithPosts(base::Value posts) {
  // Every reads the response from the state in the context, so the state must exist before `posts`
  // is set in its root data.
  request::Context ctx = graphstep::WithNewState({});
  graphstep::RootData(ctx)->Set("posts", std::move(posts));
  return ctx;
}

// Builds a list of one-key objects: the titles a and null give [{title: a}, {title: null}]. The
// null title is a key that is present, so a path to it still finds a match.
base::Value Posts(std::vector<base::Value> titles) {
  auto list = std::make_shared<base::List>();
  for (base::Value& t : titles) {
    base::Object post;
    post.Set("title", std::move(t));
    list->push_back(base::Value(std::make_shared<base::Object>(std::move(post))));
  }
  return base::Value(list);
}

// Covers where a null stands: at the end of the path it is a match and is visited, but in place of
// the list it hides everything below, so nothing is reached and Optional decides the outcome.
TEST(CheckTest, EveryVisitsEachMatch) {
  struct Case {
    std::string name;
    base::Value posts;
    gql::PathPattern path;
    bool optional;
    int fail_at;
    std::vector<std::string> want_seen;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"three elements, null included", Posts({base::Value("a"), base::Value(), base::Value("c")}), {"posts", "title"},
       false, -1, {"a", "<nil>", "c"}, "<nil>"},
      {"stops at the first failure", Posts({base::Value("a"), base::Value("b"), base::Value("c")}),
       {"posts", "title"}, false, 2, {"a", "b"}, "error: denied due to non-true result: false"},
      {"an empty list", Posts({}), {"posts", "title"}, false, -1, {}, "error: denied due to no invocation"},
      {"an empty list, optional", Posts({}), {"posts", "title"}, true, -1, {}, "<nil>"},
      {"null in place of the list", base::Value(), {"posts", "title"}, false, -1, {},
       "error: denied due to no invocation"},
      {"null in place of the list, optional", base::Value(), {"posts", "title"}, true, -1, {}, "<nil>"},
      {"the whole list at a one-key path", Posts({base::Value("a")}), {"posts"}, false, -1, {"[map[title:a]]"},
       "<nil>"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    request::Context ctx = WithPosts(c.posts);
    Every every(c.path, rec.Node(c.fail_at), c.optional);
    EXPECT_EQ(Outcome(every.Run(ctx)), c.want) << c.name;
    // Comparing the visits as well as the result proves that the walk ends at the failing element:
    // c is missing from the list when b fails.
    EXPECT_EQ(*rec.seen, c.want_seen) << c.name;
    // The response is left as it was.
    EXPECT_TRUE(base::DeepEqual(*graphstep::RootData(ctx)->Find("posts"), c.posts)) << c.name;
  }
}

// Printing through %v also covers Every::Format, which hands String() to the formatter.
TEST(CheckTest, EveryPrintsItsPathAndPredicate) {
  auto pred = std::make_shared<graph::Literal>(base::Value(true));
  EXPECT_EQ(base::Sprintf("%v", Every({"a", "b"}, pred, false)), "Every(path: a.b, true)");
  EXPECT_EQ(base::Sprintf("%v", Every({"a"}, pred, true)), "EveryOrEmpty(path: a, true)");
}

TEST(CheckTest, RoundTripThroughThePlanEncoding) {
  steptest::Registries regs;
  // Plans keep a variable's name only.
  auto var = std::make_shared<variable::Variable>("limit", nullptr);
  // The three pre-checks wrap one variable, and Every holds a NotNull as its predicate, so the
  // encoding must also handle a check nested in another.
  const graph::NodeList nodes = {
      std::make_shared<NotNull>(var),
      std::make_shared<GQLNonNull>(var),
      std::make_shared<NotNegative>(var),
      std::make_shared<Every>(gql::PathPattern{"posts", "title"}, std::make_shared<NotNull>(var), true),
  };
  for (const graph::NodePtr& n : nodes) {
    base::Result<std::unique_ptr<step::Node>> msg = regs.nodes.ToProto({}, n);
    ASSERT_TRUE(msg.ok()) << msg.error().Message();
    base::Result<graph::NodePtr> back = regs.nodes.FromProto({}, msg->get());
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_EQ(typeid(**back), typeid(*n));
    EXPECT_TRUE(stepgraph::DeepEqual(n, *back)) << base::Sprintf("%#v", *back);
  }
  // These two have the same field with the same variable and differ only in kind, so equality must
  // compare kinds too; otherwise the loop's equality would prove little.
  EXPECT_FALSE(stepgraph::DeepEqual(nodes[0], nodes[1]));
}

}  // namespace
}  // namespace tessaro::check
