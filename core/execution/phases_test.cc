// The before and after phases around every executor's run.

#include <gtest/gtest.h>

#include <atomic>

#include "core/cel/util/errors.h"
#include "core/engineapi/env/env.h"
#include "core/ev/ev.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/request/request.h"
#include "core/execution/response/response.h"
#include "core/execution/variables/variables.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"
#include "lib/base/value_json.h"

namespace tessaro::execution {
namespace {

// Refuses every request, and also asserts that the checker is consulted in the Validation phase.
class Refuser final : public checker::Checker {
 public:
  std::optional<result::Result> Check(const request::Context& ctx) const override {
    EXPECT_EQ(graphenv::GetPhase(ctx), graphenv::Validation);
    return result::Unauthorized();
  }
};

// A check whose run fails with the given message, used to tell apart which checks ran and in what
// order.
graph::NodePtr failing(std::string message) {
  return std::make_shared<graph::Func>([message](const request::Context&) -> graph::RunResult {
    return base::New(message);
  });
}

// Declares a single variable, a non-null Int named id, so a request that leaves it out must be
// refused.
std::shared_ptr<const value::Object> idVariable() {
  value::ObjectEntry id;
  id.Name = "id";
  id.Type = scalar::Int();
  id.NonNull = true;
  return std::make_shared<const value::Object>(std::vector<value::ObjectEntry>{id});
}

// The literal setup runs once for the whole suite, while env_ is built anew for each test, because
// gtest constructs a fixture object per test.
class PhasesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { literal::Init(); }
  std::shared_ptr<engineenv::Env> env_ = engineenv::Builder{}.Build();
};

TEST_F(PhasesTest, MissingVariableIsNamedWithoutPath) {
  variables::Before before{env_, idVariable(), nullptr, {}};
  auto req = std::make_shared<request::Request>();
  auto [ctx, answered] = before.PrepareContext({}, req);
  ASSERT_TRUE(answered.has_value());
  ASSERT_EQ(answered->Errors.size(), 1u);
  EXPECT_TRUE(answered->Errors[0]->path.empty());
  // rfind with position 0 tests for a prefix: the message must begin with "$id ", which names the
  // variable in place of a path.
  EXPECT_EQ(answered->Errors[0]->message.rfind("$id ", 0), 0u) << answered->Errors[0]->message;
  // The context comes back in the Execution phase even when the request has already been answered.
  EXPECT_EQ(graphenv::GetPhase(ctx), graphenv::Execution);
}

TEST_F(PhasesTest, ResolvedVariablesReplaceTheRequestsAndContextCarriesRequest) {
  std::atomic<int> runs = 0;
  // The check runs inside PrepareContext, so it sees the Validation phase and already finds the
  // request in its context; the context returned afterwards is in Execution.
  auto check = std::make_shared<graph::Func>([&](const request::Context& ctx) -> graph::RunResult {
    ++runs;
    EXPECT_EQ(graphenv::GetPhase(ctx), graphenv::Validation);
    EXPECT_NE(graphrequest::dataInCtx(ctx)->Request, nullptr);
    return nullptr;
  });
  variables::Before before{env_, idVariable(), nullptr, {check}};
  auto req = std::make_shared<request::Request>();
  req->Variables.Set("id", base::Value::Int(3));
  auto [ctx, answered] = before.PrepareContext({}, req);
  EXPECT_FALSE(answered.has_value());
  EXPECT_EQ(runs.load(), 1);
  // Compares pointers: the context must carry the caller's own request object, whose variables are
  // read again below.
  EXPECT_EQ(graphrequest::dataInCtx(ctx)->Request, req);
  EXPECT_EQ(graphenv::Env(ctx), env_);
  EXPECT_EQ(*base::ToJSON(base::Value(std::make_shared<base::Object>(req->Variables))), R"({"id":3})");
}

TEST_F(PhasesTest, RefusalComesBeforeChecks) {
  std::atomic<int> runs = 0;
  auto check = std::make_shared<graph::Func>([&](const request::Context&) -> graph::RunResult {
    ++runs;
    return nullptr;
  });
  // The checker and a counting check are both present, so a count of 0 shows that the refusal
  // ended the work before the check was reached.
  variables::Before before{env_, nullptr, std::make_shared<Refuser>(), {check}};
  auto [ctx, answered] = before.PrepareContext({}, std::make_shared<request::Request>());
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->Status, result::Unauthorized().Status);
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(PhasesTest, ChecksAllRunInOrderAndUnknownPasses) {
  // An UnknownError means that the check could not be decided, and it does not count as a failure.
  auto unknown = std::make_shared<graph::Func>([](const request::Context&) -> graph::RunResult {
    return base::Error(std::make_shared<celutil::UnknownError>(::cel::Value()));
  });
  // The unknown sits between two failures: "second" is reported only if neither the first failure
  // nor the unknown stops the loop.
  variables::Before before{env_, nullptr, nullptr, {failing("first"), unknown, failing("second")}};
  auto [ctx, answered] = before.PrepareContext({}, std::make_shared<request::Request>());
  ASSERT_TRUE(answered.has_value());
  ASSERT_EQ(answered->Errors.size(), 2u);
  EXPECT_EQ(answered->Errors[0]->message, "first");
  EXPECT_EQ(answered->Errors[1]->message, "second");

  variables::Before only_unknown{env_, nullptr, nullptr, {unknown}};
  EXPECT_FALSE(only_unknown.PrepareContext({}, std::make_shared<request::Request>()).second.has_value());
}

// Path elements may be field names or list indexes, as in a, b, 0.
graphql::GQLErrorPtr errorAt(std::string message, graphql::Path path) {
  auto e = std::make_shared<graphql::GQLError>(std::move(message));
  e->path = std::move(path);
  return e;
}

TEST_F(PhasesTest, SamePathErrorsMerge) {
  // x and y share the path a.b.0, so they merge; z differs only in its index and stays apart. The
  // two errors without a path are kept separate although their texts are equal, so five errors
  // become four.
  auto x = errorAt("x", {std::string("a"), std::string("b"), 0});
  x->locations = {{1, 2}};
  x->MutableExtensions()["file"] = std::string("one.gql");
  x->MutableExtensions()["code"] = grpc::StatusCode::NOT_FOUND;
  auto y = errorAt("y", {std::string("a"), std::string("b"), 0});
  y->locations = {{3, 4}};
  y->MutableExtensions()["file"] = std::string("two.gql");
  y->MutableExtensions()["code"] = grpc::StatusCode::ABORTED;
  y->MutableExtensions()["resource"] = std::string("r");
  auto other_index = errorAt("z", {std::string("a"), std::string("b"), 1});
  auto no_path1 = errorAt("same", {});
  auto no_path2 = errorAt("same", {});

  graphql::ErrorList out = response::internal::mergeSamePathErrors({x, no_path1, other_index, y, no_path2});
  ASSERT_EQ(out.size(), 4u);
  // The merged error takes the place of x, the first at that path. Its text joins both messages,
  // but its locations are those of x alone; x itself is not modified, so it can still be compared
  // with.
  EXPECT_EQ(out[0]->message, "x\ny");
  EXPECT_EQ(out[0]->locations, x->locations);
  EXPECT_EQ(out[0]->path, x->path);
  const graphql::Extensions& exts = *out[0]->extensions;
  // For a key held by both errors, "file" keeps the first value and "code" joins the two status
  // names as text, so it is now a string and no longer a StatusCode. "resource", held by y alone,
  // is copied over.
  EXPECT_EQ(std::any_cast<std::string>(exts.at("file")), "one.gql");
  EXPECT_EQ(std::any_cast<std::string>(exts.at("resource")), "r");
  EXPECT_EQ(std::any_cast<std::string>(exts.at("code")), "NotFound\nAborted");
  EXPECT_EQ(out[1], no_path1);
  EXPECT_EQ(out[2], other_index);
  EXPECT_EQ(out[3], no_path2);
  EXPECT_TRUE(response::internal::mergeSamePathErrors({}).empty());
}

TEST_F(PhasesTest, CollectDataShapesAndRejectsNonObjects) {
  value::ObjectEntry n;
  n.Name = "n";
  n.Type = scalar::Int();
  response::After after{std::make_shared<const value::Object>(std::vector<value::ObjectEntry>{n}), {}};
  after.FeatureCounters.Inc(feature::Key{.Feature = "feature"}, 2);

  // A null result without an error is treated as an empty object, so Data is set and no status is
  // given.
  result::Result empty = after.CollectData({}, base::Value(), base::Error());
  ASSERT_NE(empty.Data, nullptr);
  EXPECT_FALSE(empty.Status.has_value());
  EXPECT_EQ(empty.FeatureCounters, after.FeatureCounters);

  base::Object data;
  data.Set("n", base::Value::Int(4));
  // Data and an error may arrive together: the partial data is kept and the error is listed beside
  // it.
  result::Result r = after.CollectData({}, base::Value(std::make_shared<base::Object>(data)), base::New("boom"));
  ASSERT_NE(r.Data, nullptr);
  EXPECT_EQ(*base::ToJSON(base::Value(r.Data)), R"({"n":4})");
  ASSERT_EQ(r.Errors.size(), 1u);
  EXPECT_EQ(r.Errors[0]->message, "boom");

  // Without a data type nothing is shaped, so the number 5 reaches the final test for an object
  // and is answered with an INTERNAL status.
  response::After untyped{nullptr, {}};
  result::Result bad = untyped.CollectData({}, base::Value(int32_t{5}), base::Error());
  ASSERT_TRUE(bad.Status.has_value());
  EXPECT_EQ(bad.Status->code, grpc::StatusCode::INTERNAL);
}

value::ObjectEntry entry(std::string name, value::DataTypePtr type) {
  value::ObjectEntry e;
  e.Name = std::move(name);
  e.Type = std::move(type);
  return e;
}

// A value that does not shape fails its root field alone: the root field is
// null, each field inside it that failed has one error at its path (field
// names), and the other root fields keep their data.
TEST_F(PhasesTest, CollectDataFailsOnlyTheRootFieldThatDoesNotShape) {
  auto row = std::make_shared<const value::Object>(
      std::vector<value::ObjectEntry>{entry("sum", scalar::Int()), entry("day", scalar::Date())});
  auto one = std::make_shared<const value::Object>(std::vector<value::ObjectEntry>{entry("big", scalar::Int64())});
  response::After after{std::make_shared<const value::Object>(std::vector<value::ObjectEntry>{
                            entry("rows", std::make_shared<const value::List>(row)), entry("ok", scalar::Int()),
                            entry("one", one), entry("low", scalar::Int())}),
                        {}};
  // 4294967294 exceeds the Int maximum of 2147483647, and -2147483649 lies one below its minimum.
  // The text in "big" is beyond 9223372036854775807, the largest Int64. 30 February does not
  // exist. The null day is no failure.
  base::Result<base::Value> raw = base::ParseJSON(R"({
    "rows": [{"sum": 4294967294, "day": "2024-01-31"}, {"sum": 1, "day": "2024-02-30"}, {"sum": 5e9, "day": null}],
    "ok": 3,
    "one": {"big": "18446744073709551614"},
    "low": -2147483649
  })");
  ASSERT_TRUE(raw.ok());
  // Shaping the whole object fails first, and only then is each root field shaped alone and its
  // value searched for the fields that fail.
  result::Result r = after.CollectData({}, *raw, base::New("run failed"));
  ASSERT_FALSE(r.Status.has_value()) << r.Status->message;
  EXPECT_EQ(*base::ToJSON(base::Value(r.Data)), R"({"rows":null,"ok":3,"one":null,"low":null})");
  std::vector<std::string> errs;
  for (const auto& e : r.Errors) errs.push_back(graphql::PathString(e->path) + ": " + e->message);
  // One run error and four field errors. Paths leave out list indexes, so the sums in the first
  // and third rows share "rows.sum" and are reported once. The run's error comes first; the others
  // follow the order of the declared entries.
  ASSERT_EQ(errs.size(), 5u);
  EXPECT_EQ(errs[0], ": run failed");
  EXPECT_EQ(errs[1], "rows.sum: integer out of range");
  // The scalar's own message names no field, so "field \"day\"" is put in front of it.
  EXPECT_TRUE(errs[2].starts_with("rows.day: field \"day\" is invalid Date: ")) << errs[2];
  EXPECT_EQ(errs[3], "one.big: bigint out of range");
  EXPECT_EQ(errs[4], "low: integer out of range");

  // Data that shapes is untouched by the fallback.
  base::Result<base::Value> fine = base::ParseJSON(R"({"ok": 1, "rows": [], "one": null})");
  result::Result good = after.CollectData({}, *fine, base::Error());
  // The keys follow the declared order, not that of the input, and "low", which was not given, is
  // left out instead of becoming null.
  EXPECT_EQ(*base::ToJSON(base::Value(good.Data)), R"({"rows":[],"ok":1,"one":null})");
  EXPECT_TRUE(good.Errors.empty());
}

}  // namespace
}  // namespace tessaro::execution
