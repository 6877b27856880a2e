/*
 * Checks that a request context hands back the environment and phase stored in it, or a default
 * environment and an empty phase when none was stored, and that a plain function can stand in as
 * an embedding generator.
 */
#include "core/execution/graph/env/env.h"

#include <gtest/gtest.h>

#include "core/execution/graph/vector/vector.h"

namespace tessaro::graphenv {
namespace {

TEST(GraphEnvTest, EnvAndPhase) {
  request::Context empty;
  EXPECT_EQ(Env(empty), engineenv::DefaultEnv());
  EXPECT_EQ(GetPhase(empty), "");

  std::shared_ptr<const engineenv::Env> env = engineenv::Builder{.SchemaName = "s"}.Build();
  request::Context ctx = WithPhase(With(empty, env), DryRun);
  EXPECT_EQ(Env(ctx), env);
  EXPECT_EQ(GetPhase(ctx), "DryRun");
  EXPECT_EQ(GetPhase(WithPhase(ctx, Execution)), "Execution");
  // Setting a phase gives a new context, so the one it was derived from still reads DryRun.
  EXPECT_EQ(GetPhase(ctx), "DryRun");
}

TEST(GraphEnvTest, GenerateFuncPassesResultsOn) {
  graphvector::GenerateFunc gen(
      [](const request::Context&, std::string_view model, std::string_view text) -> base::Result<base::List> {
        if (model.empty()) return base::New("no model");
        return base::List{base::Value(static_cast<double>(text.size()))};
      });
  graphvector::Generator& g = gen;
  // The function answers with the text's length, so "abc" gives 3.0.
  EXPECT_EQ((*g.GenerateEmbedding(request::Context(), "m", "abc"))[0].float_value(), 3.0);
  EXPECT_EQ(g.GenerateEmbedding(request::Context(), "", "abc").error().Message(), "no model");
}

}  // namespace
}  // namespace tessaro::graphenv
