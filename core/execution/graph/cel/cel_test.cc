/*
 * Compiles small CEL expressions with New, runs the resulting nodes against hand-built requests,
 * and checks the values, the error texts and what stays findable in the error chain. Request puts
 * an environment, a user, variables and a phase into a context, and Final turns an error into the
 * GraphQL errors a caller would see. Nodes are compiled with the debug-details flag off and often
 * run with it on, so the tests also fix that the flag is read from the request at run time. The
 * later tests put the nodes inside checks and response steps, then rebuild an expression from its
 * fields.
 */
#include "core/execution/graph/cel/cel.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cel/env/env.h"
#include "core/cel/util/errors.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/request/request.h"
#include "core/execution/graph/step/jq/jq.h"
#include "core/execution/graph/step/step.h"
#include "core/operation/node/value/valuetest/valuetest.h"

namespace tessaro::graphcel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

value::ObjectEntry Entry(std::string name, value::DataTypePtr type, bool non_null = false) {
  return {.Name = std::move(name), .Type = std::move(type), .NonNull = non_null};
}

// CELEnv is left unset here; PlansArePerEnvironment sets it itself to get a different CEL
// environment. Each call builds a new environment and calls celenv::Init() again, so that function
// has to bear repeated calls.
std::shared_ptr<const engineenv::Env> Env(bool debug_details) {
  celenv::Init();
  engineenv::Builder b;
  b.Previews = preview::Flags{{std::string(preview::kGqlErrorDebugDetails), debug_details}};
  return b.Build();
}

// A request in `phase` by `auth` with `vars`, for `env`.
request::Context Request(std::shared_ptr<const engineenv::Env> env, std::string_view phase, request::Auth auth,
                         base::Object vars = {}) {
  auto data = std::make_shared<graphrequest::Data>();
  data->Request = std::make_shared<const request::Request>(
      request::Request{.OperationName = "Op", .Auth = std::move(auth), .Variables = std::move(vars)});
  return graphenv::WithPhase(graphrequest::WithData(graphenv::With(request::Context(), std::move(env)), data), phase);
}

request::Auth UserAuth(std::string uid) {
  // The token is an empty object and not a null pointer, so a user made here differs from
  // PublicAuth() by being present and from other users only by UID.
  return request::Auth{.User = std::make_shared<request::User>(
                           request::User{.UID = std::move(uid), .Token = std::make_shared<base::Object>()})};
}

// Compiles with a reporter that collects the final messages.
graph::NodePtr Compile(const bindings::Input& input, std::string_view text, value::DataTypePtr type,
                       std::vector<std::string>* reports = nullptr) {
  // Without `reports` the messages are dropped, and a failed compile shows only as the null node
  // that New returns.
  ev::Reporter r = [reports](std::vector<ev::ErrorOption> options) {
    if (reports) reports->push_back(ev::BuildError(std::move(options))->message);
  };
  // This environment serves the compilation alone. A later Run takes its environment from the
  // request's context, so the false given here does not hinder the debug cases.
  return New(r, *Env(false), input, text, type);
}

std::vector<ev::GQLErrorPtr> Final(const base::Error& err) { return ev::FinalErrors(err); }

TEST(GraphCELTest, OwnerCheck) {
  // `owner` is non-null and `limit` nullable; the expression reads only `owner`, so the runs below
  // can leave `limit` out.
  bindings::Input input = bindings::Input().WithVars(
      value::Object({Entry("owner", valuetest::String(), true), Entry("limit", valuetest::Int())}));
  graph::NodePtr node = Compile(input, "auth.uid == vars.owner", valuetest::Boolean());
  ASSERT_NE(node, nullptr);
  // New returns two layers, a RedactError around the Expr. The tests reach the expression by
  // unwrapping Node in that order.
  const auto* redact = dynamic_cast<const RedactError*>(node.get());
  ASSERT_NE(redact, nullptr);
  EXPECT_EQ(redact->Subject, "Failed to compute Boolean_Expr");
  const auto* expr = dynamic_cast<const Expr*>(redact->Node.get());
  ASSERT_NE(expr, nullptr);
  EXPECT_EQ(expr->Original, "auth.uid == vars.owner");
  EXPECT_EQ(expr->OutputType, valuetest::Boolean());
  // The wrapper leaves no trace in the printed form, because Presentation prints as the node it
  // holds.
  EXPECT_EQ(base::Sprintf("%v", node), "CEL(\"auth.uid == vars.owner\" -> Boolean)");

  base::Object owner{{"owner", base::Value("u1")}};
  // One compiled node serves both passes, which differ only in the flag of the request's
  // environment.
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "with debug details" : "without debug details");
    auto env = Env(debug);

    // A dry run has no real user, so auth.uid is unknown and not unauthenticated. The UnknownError
    // must be reachable through the presentation with either flag, and it tells that the result
    // hangs on the UID.
    graph::RunResult dry = node->Run(Request(env, graphenv::DryRun, request::PublicAuth()));
    ASSERT_FALSE(dry.ok());
    const auto* unknown = base::As<celutil::UnknownError>(dry.error());
    ASSERT_NE(unknown, nullptr) << dry.error().Message();
    EXPECT_TRUE(unknown->DependsOnUID());

    graph::RunResult ok = node->Run(Request(env, graphenv::Execution, UserAuth("u1"), owner));
    ASSERT_TRUE(ok.ok()) << ok.error().Message();
    EXPECT_TRUE(base::DeepEqual(*ok, base::Value(true)));
    // A false comparison is still a successful result at this level: "u2" == "u1" yields the value
    // false. It becomes a denial only under DenyUnlessTrue.
    graph::RunResult other = node->Run(Request(env, graphenv::Execution, UserAuth("u2"), owner));
    EXPECT_TRUE(base::DeepEqual(*other, base::Value(false)));

    // In the Execution phase a missing user is a real failure, unlike the unknown of the dry run.
    graph::RunResult anon = node->Run(Request(env, graphenv::Execution, request::PublicAuth(), owner));
    ASSERT_FALSE(anon.ok());
    // With the flag off, Expr itself puts "CEL(...): " before the cause and RedactError passes
    // that on. With it on, Expr returns the bare cause, and RedactError moves the cause and the
    // expression into the debug details under its subject.
    if (!debug) {
      EXPECT_EQ(anon.error().Message(),
                "CEL(\"auth.uid == vars.owner\" -> Boolean): error during expression evaluation: cannot read auth.uid "
                "because the request is unauthenticated");
    } else {
      auto errs = Final(anon.error());
      ASSERT_EQ(errs.size(), 1u);
      EXPECT_EQ(errs[0]->message, "Failed to compute Boolean_Expr");
      EXPECT_THAT(exts::DebugDetails.Get(*errs[0]).value_or(""),
                  StartsWith("CEL expression failed: error during expression evaluation: cannot read auth.uid because "
                             "the request is unauthenticated\nExpression evaluated: CEL(\"auth.uid == vars.owner\" -> "
                             "Boolean)"));
    }
    // The cause stays recognisable behind every presentation.
    EXPECT_NE(base::As<celutil::RuntimeError>(anon.error()), nullptr);
  }
}

TEST(GraphCELTest, ExpressionResults) {
  auto run = [](std::string_view text, value::DataTypePtr type, bool debug = false) {
    graph::NodePtr node = Compile(bindings::Input(), text, type);
    EXPECT_NE(node, nullptr) << text;
    // A failed compile becomes an ordinary error result, so the caller's assertions fail instead
    // of a null node being dereferenced.
    return node ? node->Run(Request(Env(debug), graphenv::Execution, request::PublicAuth()))
                : graph::RunResult(base::New("no node"));
  };
  graph::RunResult two = run("1 + 1", valuetest::Int());
  ASSERT_TRUE(two.ok());
  EXPECT_TRUE(base::DeepEqual(*two, base::Value::Int(2)));
  // A CEL null is accepted where an Int is wanted and comes out as a null value, not as an error
  // or a zero.
  graph::RunResult null = run("null", valuetest::Int());
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE(null->is_null());
  graph::RunResult now = run("request.time", valuetest::Timestamp());
  ASSERT_TRUE(now.ok()) << now.error().Message();
  EXPECT_TRUE(now->is_timestamp());

  graph::RunResult div = run("1 / 0", valuetest::Int());
  ASSERT_FALSE(div.ok());
  EXPECT_EQ(div.error().Message(), "CEL(\"1 / 0\" -> Int): error during expression evaluation: division by zero");
  // The same failure as above, now split: the subject is the message, while the cause and the
  // expression appear only in the details.
  graph::RunResult div_debug = run("1 / 0", valuetest::Int(), true);
  auto errs = Final(div_debug.error());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->message, "Failed to compute Int_Expr");
  EXPECT_EQ(exts::DebugDetails.Get(*errs[0]).value_or(""),
            "CEL expression failed: error during expression evaluation: division by zero\nExpression evaluated: "
            "CEL(\"1 / 0\" -> Int)");
}

TEST(GraphCELTest, CompileFailuresAreReported) {
  std::vector<std::string> reports;
  // The two inputs fail at different stages: "1 +" does not parse, while "'x'" is valid CEL whose
  // string result does not fit int. Each gives a null node and exactly one report, in call order.
  EXPECT_EQ(Compile(bindings::Input(), "1 +", valuetest::Int(), &reports), nullptr);
  EXPECT_EQ(Compile(bindings::Input(), "'x'", valuetest::Int(), &reports), nullptr);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_THAT(reports[0], StartsWith("Failed to compile int expression \"1 +\": invalid expression (\"1 +\"): ERROR:"));
  EXPECT_EQ(reports[1],
            "Failed to compile int expression \"'x'\": invalid expression (\"'x'\"): result is unexpected type (got "
            "string; want a type compatible with int)");

  reports.clear();
  // The expression `true` compiles on its own, so the failure can only come from declaring the
  // variable `map`. It is reported as an environment failure, before any text about the
  // expression.
  bindings::Input clash = bindings::Input().WithVars(value::Object({Entry("map", valuetest::Int())}));
  EXPECT_EQ(Compile(clash, "true", valuetest::Boolean(), &reports), nullptr);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0], StartsWith("Failed to extend CEL environment: "));
}

graph::NodePtr Lit(base::Value v) { return std::make_shared<graph::Literal>(std::move(v)); }

TEST(GraphCELTest, DenyUnlessTrue) {
  request::Context ctx;
  EXPECT_TRUE(DenyUnlessTrue(Lit(base::Value(true))).Run(ctx).ok());
  // The true is consumed: success carries a null, so a check adds no value of its own.
  EXPECT_TRUE(DenyUnlessTrue(Lit(base::Value(true))).Run(ctx)->is_null());
  struct Case {
    base::Value v;
    const char* want;
  };
  // Nothing is coerced. The string "true" and the integer 1 are denied just as false is, and a
  // null is printed as <nil>.
  for (const Case& c : {Case{base::Value("true"), "denied due to non-true result: true"},
                        Case{base::Value::Int(1), "denied due to non-true result: 1"},
                        Case{base::Value(false), "denied due to non-true result: false"},
                        Case{base::Value(), "denied due to non-true result: <nil>"}}) {
    EXPECT_EQ(DenyUnlessTrue(Lit(c.v)).Run(ctx).error().Message(), c.want);
  }
  graph::RunResult failed =
      DenyUnlessTrue(std::make_shared<graph::Func>([](const request::Context&) -> graph::RunResult {
        return graph::ErrMissing();
      })).Run(ctx);
  EXPECT_EQ(failed.error().Message(), "denied due to error: is missing");
  // Only the text of the cause survives a denial. ErrMissing is cut from the chain, so code that
  // looks for a missing value does not mistake a denied check for one.
  EXPECT_FALSE(base::Is(failed.error(), graph::ErrMissing()));
  EXPECT_EQ(base::Sprintf("%v", DenyUnlessTrue(Lit(base::Value(true)))), "DenyUnlessTrue(true)");
}

TEST(GraphCELTest, Check) {
  bindings::Input input = bindings::Input().WithVars(value::Object({Entry("owner", valuetest::String(), true)}));
  graph::NodePtr expr = Compile(input, "auth.uid == vars.owner", valuetest::Boolean());
  ASSERT_NE(expr, nullptr);
  // The full nesting is RedactCheckError, DenyUnlessTrue, RedactError, Expr. On failure the
  // outermost layer decides what the caller reads.
  RedactCheckError check(std::make_shared<DenyUnlessTrue>(expr), "not the owner");
  base::Object owner{{"owner", base::Value("u1")}};

  graph::RunResult pass = check.Run(Request(Env(false), graphenv::Execution, UserAuth("u1"), owner));
  ASSERT_TRUE(pass.ok());
  EXPECT_TRUE(pass->is_null());

  // For u2 the expression yields false, DenyUnlessTrue turns that into "denied due to non-true
  // result: false", and the check replaces it with "<Subject> (aborted)". Without the flag neither
  // the cause nor the expression shows.
  graph::RunResult plain = check.Run(Request(Env(false), graphenv::Execution, UserAuth("u2"), owner));
  ASSERT_FALSE(plain.ok());
  EXPECT_EQ(plain.error().Message(), "not the owner (aborted)");
  EXPECT_TRUE(base::Is(plain.error(), graph::ErrAborted()));

  graph::RunResult debug = check.Run(Request(Env(true), graphenv::Execution, UserAuth("u2"), owner));
  ASSERT_FALSE(debug.ok());
  // The presentation as a GraphQL error must keep ErrAborted in the chain, so that an abort is
  // recognised with either flag.
  EXPECT_TRUE(base::Is(debug.error(), graph::ErrAborted()));
  auto errs = Final(debug.error());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->message, "not the owner (aborted)");
  EXPECT_EQ(exts::Code.Get(*errs[0]), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(exts::DebugDetails.Get(*errs[0]).value_or(""),
            "@check(expr) rejected the request: denied due to non-true result: false (aborted)\nCheck Requirement "
            "Evaluated: DenyUnlessTrue(CEL(\"auth.uid == vars.owner\" -> Boolean))");

  // In a response step the abort nulls the key and is recorded under it.
  graphstep::Root root({std::make_shared<graphstep::At>("posts", Lit(base::Value(base::List{})),
                                                        std::make_shared<RedactCheckError>(check))},
                       false);
  // The step holds a copy of `check`, which shares the same inner node. The data is an empty list,
  // so the single recorded error comes from the check and not from the data.
  graph::RunResult response = root.Run(Request(Env(false), graphenv::Execution, UserAuth("u2"), owner));
  auto recorded = Final(response.error());
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0]->message, "not the owner (aborted)");
}

TEST(GraphCELTest, ThisAndResponse) {
  // A @check over the posts of the response: the predicate sees each post as
  // `this` and the response so far.
  auto post = std::make_shared<value::Object>(value::Object({Entry("likes", valuetest::Int(), true)}));
  bindings::Input input = bindings::Input()
                              .WithThis(post, true)
                              .WithResponse(value::Object({Entry("posts", std::make_shared<value::List>(post))}));
  // The list size is asked both as a method and as a function, to cover both ways of reading the
  // response. Both lists below have two posts, so `likes` alone decides the outcome.
  graph::NodePtr expr =
      Compile(input, "this.likes >= 0 && response.posts.size() == 2 && size(response.posts) == 2", valuetest::Boolean());
  ASSERT_NE(expr, nullptr);
  auto each_post = std::make_shared<graph::Func>([expr](const request::Context& ctx) -> graph::RunResult {
    // The walk over the path "posts" is what gives `this` a value; the expression is run from
    // OnValue, once a match is in the context.
    jq::Transform t{.Pattern = {"posts"}, .OnValue = std::make_shared<graph::Func>([expr](const request::Context& c) {
                      graph::RunResult r = DenyUnlessTrue(expr).Run(c);
                      if (!r.ok()) return r;
                      // A passing post is handed back as it was, so the walk checks values without
                      // changing them.
                      return graph::RunResult(jq::Each(c)->Value);
                    })};
    graph::RunResult r = t.Run(ctx);
    if (!r.ok()) return r;
    // The transformed value is dropped in favour of null, as a check yields no value on success.
    return nullptr;
  });
  auto posts = [](int a, int b) {
    return Lit(base::Value(base::List{base::Value(base::Object{{"likes", base::Value::Int(a)}}),
                                      base::Value(base::Object{{"likes", base::Value::Int(b)}})}));
  };
  auto run = [&](graph::NodePtr data, std::string_view phase = graphenv::Execution) {
    graphstep::Root root({std::make_shared<graphstep::At>("posts", data,
                                                          std::make_shared<RedactCheckError>(each_post, "bad post"))},
                         false);
    return root.Run(Request(Env(false), phase, request::PublicAuth()));
  };
  graph::RunResult good = run(posts(1, 2));
  EXPECT_FALSE(good.error()) << good.error().Message();
  // The second post fails -2 >= 0, its denial leaves the walk as an error, and the surrounding
  // check shows it only as its subject.
  graph::RunResult bad = run(posts(1, -2));
  auto errs = Final(bad.error());
  ASSERT_EQ(errs.size(), 1u);
  EXPECT_EQ(errs[0]->message, "bad post (aborted)");

  // Validation knows neither `this` nor the response.
  graph::RunResult validation = expr->Run(Request(Env(false), graphenv::Validation, request::PublicAuth()));
  ASSERT_FALSE(validation.ok());
  EXPECT_NE(base::As<celutil::UnknownError>(validation.error()), nullptr);
  // Outside a path walk `this` is missing.
  graph::RunResult outside = expr->Run(Request(Env(false), graphenv::Execution, request::PublicAuth()));
  ASSERT_FALSE(outside.ok());
  // Expr puts its own text before the cause here, yet ErrMissing is still found in the chain. In
  // Validation the same absence is an UnknownError instead, so callers can tell the two apart.
  EXPECT_TRUE(base::Is(outside.error(), graph::ErrMissing())) << outside.error().Message();
}

TEST(GraphCELTest, PlansArePerEnvironment) {
  // A node rebuilt from a plan has no program yet; it plans on first use and
  // again for another CEL environment.
  bindings::Input input = bindings::Input().WithVars(value::Object({Entry("n", valuetest::Int(), true)}));
  graph::NodePtr compiled = Compile(input, "vars.n * 2", valuetest::Int());
  ASSERT_NE(compiled, nullptr);
  // `original` refers into `compiled`, which must therefore outlive it. The reference casts throw
  // if New ever returns other layers.
  const auto& original = dynamic_cast<const Expr&>(*dynamic_cast<const RedactError&>(*compiled).Node);
  // Only the four declared fields are carried over, the same ones cel_describe.h lists, so the
  // copy starts without a stored program.
  Expr decoded(original.Original, original.Compiled, original.Input, original.OutputType);
  base::Object vars{{"n", base::Value::Int(21)}};
  // The first pass has to plan the program, the second runs with one already stored; both give 21
  // * 2 = 42.
  for (int i = 0; i < 2; ++i) {
    graph::RunResult r = decoded.Run(Request(Env(false), graphenv::Execution, request::PublicAuth(), vars));
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_TRUE(base::DeepEqual(*r, base::Value::Int(42)));
  }
  engineenv::Builder other;
  // A newly built CEL environment is a different object from the one the stored program was
  // planned for, so the node must plan again and still reach 42.
  other.CELEnv = *::cel::EnvBuilder(celenv::Base()).Build();
  other.Previews = preview::Flags{{std::string(preview::kGqlErrorDebugDetails), false}};
  graph::RunResult r = decoded.Run(Request(other.Build(), graphenv::Execution, request::PublicAuth(), vars));
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_TRUE(base::DeepEqual(*r, base::Value::Int(42)));

  // A zero node fails clearly instead of crashing.
  Expr zero("", tessaro::cel::CheckedExpr(), bindings::Input(), nullptr);
  EXPECT_THAT(zero.Run(Request(Env(false), graphenv::Execution, request::PublicAuth())).error().Message(),
              HasSubstr("no output type"));
  // A presentation without a node also has to return an error, not dereference the null pointer.
  EXPECT_THAT(RedactError(nullptr, "x").Run(Request(Env(false), graphenv::Execution, request::PublicAuth())).error().Message(), HasSubstr("has no node"));
  // Bind failures are not presented as evaluation failures.
  EXPECT_EQ(decoded.Run(Request(Env(false), graphenv::Format, request::PublicAuth())).error().Message(),
            "failed to bind CEL input: unknown CEL phase: Format");
}

}  // namespace
}  // namespace tessaro::graphcel
