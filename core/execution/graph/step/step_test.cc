/*
 * Runs small Roots, built from literal and failing nodes, against an empty request context and
 * compares what comes back. JSON and Lines turn the two halves of a result into text, because one
 * run can return a response and errors together. The cases cover failures with and without
 * rollback, aborting checks, nodes that are not steps, calls outside a Root, and reads of the
 * response from a node in the middle of a run.
 */
#include "core/execution/graph/step/step.h"

#include <gtest/gtest.h>

#include "lib/base/value_json.h"

namespace tessaro::graphstep {
namespace {

graph::NodePtr Lit(base::Value v) { return std::make_shared<graph::Literal>(std::move(v)); }
// Each run returns the one captured error, so a test can look for that very error in the outcome.
graph::NodePtr Fail(base::Error err) {
  return std::make_shared<graph::Func>([err](const request::Context&) -> graph::RunResult { return err; });
}
graph::NodePtr Step(std::string path, graph::NodePtr node, graph::NodePtr post_check = nullptr) {
  return std::make_shared<At>(std::move(path), std::move(node), std::move(post_check));
}
base::Value Int(int32_t i) { return base::Value(i); }

// Sorted keys keep the expected strings independent of the order in which the steps wrote them.
std::string JSON(const base::Value& v) { return *base::ToJSON(v, {.sort_keys = true}); }

// The final errors of a run as "path: message" lines.
std::vector<std::string> Lines(const base::Error& err) {
  std::vector<std::string> out;
  for (const ev::GQLErrorPtr& e : ev::FinalErrors(err)) out.push_back(graphql::PathString(e->path) + ": " + e->message);
  return out;
}

TEST(StepTest, EmptyRoot) {
  graph::RunResult r = Root({}, false).Run({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(JSON(*r), "{}");
}

TEST(StepTest, FailingStepsWithoutRollback) {
  base::Error boom = base::New("boom");
  // Step d succeeds with 4 and then fails its check, so it ends as null just like b, whose node
  // fails. Step c still runs because neither error aborts.
  Root root({Step("a", Lit(Int(1))), Step("b", Fail(boom)), Step("c", Lit(Int(3))),
             Step("d", Lit(Int(4)), Fail(base::New("check failed")))},
            false);
  graph::RunResult r = root.Run({});
  EXPECT_EQ(JSON(r.value()), R"({"a":1,"b":null,"c":3,"d":null})");
  EXPECT_EQ(Lines(r.error()), (std::vector<std::string>{"b: boom", "d: check failed"}));
  EXPECT_TRUE(base::Is(r.error(), boom));
}

TEST(StepTest, RollbackNullsEarlierKeysInByteOrderAndAbortsLaterOnes) {
  Root root({Step("z", Lit(Int(1))), Step("a", Lit(Int(2))), Step("b", Fail(base::New("dup"))), Step("c", Lit(Int(3)))},
            true);
  graph::RunResult r = root.Run({});
  EXPECT_EQ(JSON(r.value()), R"({"a":null,"b":null,"c":null,"z":null})");
  // The error that caused the rollback comes first, then the undone keys sorted by name (a before
  // z, although z was written first), then the step after the failure.
  EXPECT_EQ(Lines(r.error()),
            (std::vector<std::string>{"b: dup", "a: (rolled back)", "z: (rolled back)", "c: (aborted)"}));
  ev::ErrorList errs = ev::FromError(r.error());
  EXPECT_EQ(errs[1]->cause, graph::ErrRolledBack());
  EXPECT_TRUE(base::Is(graphql::ListAsError({errs[3]}), graph::ErrAborted()));
}

TEST(StepTest, AbortingFailureWithoutRollbackKeepsEarlierValues) {
  // Wrapping with %w keeps ErrAborted detectable and also puts its text into the message, hence
  // "not the owner (aborted)" below.
  base::Error rejected = base::Errorf("not the owner %w", graph::ErrAborted());
  Root root({Step("a", Lit(Int(1))), Step("b", Lit(Int(2)), Fail(rejected)), Step("c", Lit(Int(3)))}, false);
  graph::RunResult r = root.Run({});
  EXPECT_EQ(JSON(r.value()), R"({"a":1,"b":null,"c":null})");
  EXPECT_EQ(Lines(r.error()), (std::vector<std::string>{"b: not the owner (aborted)", "c: (aborted)"}));
}

TEST(StepTest, SharedFailureGetsEachStepsKey) {
  // A statement shared by two root fields gives both readers one error value.
  base::Error shared = graphql::ListAsError({std::make_shared<ev::GQLError>("SQL execution failed")});
  // Both steps hold one error value, so a step that wrote its key into that error in place would
  // change the path reported for the other.
  graph::RunResult r = Root({Step("a", Fail(shared)), Step("b", Fail(shared))}, false).Run({});
  EXPECT_EQ(Lines(r.error()), (std::vector<std::string>{"a: SQL execution failed", "b: SQL execution failed"}));
}

TEST(StepTest, OtherNodesMergeObjectsOrEndTheRoot) {
  // Keys of later nodes overwrite earlier ones; a rollback does not null keys
  // merged after it.
  Root merged({Step("a", Fail(base::New("x"))), Lit(base::Value(base::Object{{"a", Int(7)}, {"lit", Int(1)}}))}, true);
  // The failure of a starts the rollback, yet the literal after it still runs and puts 7 over the
  // null.
  graph::RunResult r = merged.Run({});
  EXPECT_EQ(JSON(r.value()), R"({"a":7,"lit":1})");

  base::Error boom = base::New("batch failed");
  graph::RunResult failed = Root({Step("a", Lit(Int(1))), Fail(boom), Step("b", Lit(Int(2)))}, false).Run({});
  EXPECT_EQ(failed.error(), boom);
  // The 1 already written for a is dropped along with the response.
  EXPECT_TRUE(failed->is_null());

  graph::RunResult scalar = Root({Lit(Int(5))}, false).Run({});
  EXPECT_EQ(scalar.error().Message(), "should be map[string]interface {} got int32 5");
}

TEST(StepTest, OutsideARoot) {
  EXPECT_EQ(At("a", Lit(Int(1))).Run({}).error().Message(), "*graphstep.At is called outside without a state in context");
  EXPECT_EQ(RootData({}), nullptr);
  EXPECT_TRUE(Errors({}).empty());
  graph::RunResult field = RootField({}, "a");
  EXPECT_TRUE(field.ok());
  EXPECT_TRUE(field->is_null());
}

TEST(StepTest, RootFieldReadsOneKeyWithItsErrors) {
  // The probe fills both during the run, through references, and they are checked once the run is
  // over.
  graph::RunResult seen;
  graph::RunResult absent;
  auto probe = std::make_shared<graph::Func>([&](const request::Context& ctx) -> graph::RunResult {
    seen = RootField(ctx, "b");
    absent = RootField(ctx, "x");
    // The probe's own key is not written until it returns, so it sees just a and b.
    EXPECT_EQ(RootData(ctx)->size(), 2u);
    EXPECT_EQ(Errors(ctx).size(), 2u);
    return nullptr;
  });
  Root root({Step("a", Fail(base::New("a failed"))), Step("b", Lit(base::Value()), Fail(base::New("b failed"))),
             Step("probe", probe)},
            false);
  (void)root.Run({});
  EXPECT_TRUE(seen->is_null());
  EXPECT_EQ(Lines(seen.error()), (std::vector<std::string>{"b: b failed"}));
  EXPECT_EQ(absent.error().Message(), "response field xis missing");
  EXPECT_TRUE(base::Is(absent.error(), graph::ErrMissing()));
}

TEST(StepTest, Printing) {
  Root root({Step("a", nullptr)}, true);
  EXPECT_EQ(base::Sprintf("%T %v", root, root), "*graphstep.Root &{[&{a <nil> <nil>}] true}");
}

}  // namespace
}  // namespace tessaro::graphstep
