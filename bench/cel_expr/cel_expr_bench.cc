// Cost of evaluating one access-rule expression (auth.uid == vars.owner, a
// Boolean result) per request through the expression node, which plans its
// program once, beside the same evaluation with the environment declared and
// the program planned anew for every request. Prints nanoseconds per
// evaluation (best of repeated passes) and the ratio.
//
//   bench_cel_expr [--seconds N]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>

#include "core/cel/env/env.h"
#include "core/cel/evaluate/evaluate.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/execution/graph/cel/cel.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/request/request.h"
#include "core/operation/node/value/valuetest/valuetest.h"

namespace {

using namespace tessaro;
using Clock = std::chrono::steady_clock;

// Nanoseconds per call of `fn`, the best of passes of `batch` calls.
double Best(const std::function<void()>& fn, int batch, double min_seconds) {
  double best = 1e30;
  double total = 0;
  for (int pass = 0; pass < 3 || total < min_seconds; ++pass) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; ++i) fn();
    double s = std::chrono::duration<double>(Clock::now() - t0).count();
    total += s;
    best = std::min(best, s * 1e9 / batch);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 1;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  celenv::Init();
  engineenv::Builder b;
  b.Previews = preview::Flags{{std::string(preview::kGqlErrorDebugDetails), false}};
  std::shared_ptr<const engineenv::Env> env = b.Build();

  bindings::Input input = bindings::Input().WithVars(value::Object(
      {{.Name = "owner", .Type = valuetest::String(), .NonNull = true}, {.Name = "limit", .Type = valuetest::Int()}}));
  ev::Reporter reporter = [](std::vector<ev::ErrorOption>) { std::fprintf(stderr, "compile failed\n"); };
  graph::NodePtr node = graphcel::New(reporter, *env, input, "auth.uid == vars.owner", valuetest::Boolean());
  if (node == nullptr) return 1;
  const auto& expr = dynamic_cast<const graphcel::Expr&>(*dynamic_cast<const graphcel::RedactError&>(*node).Node);

  auto data = std::make_shared<graphrequest::Data>();
  data->Request = std::make_shared<const request::Request>(request::Request{
      .OperationName = "Op",
      .Auth = request::Auth{.User = std::make_shared<request::User>(
                                request::User{.UID = "u1", .Token = std::make_shared<base::Object>()})},
      .Variables = base::Object{{"owner", base::Value("u1")}}});
  request::Context ctx =
      graphenv::WithPhase(graphrequest::WithData(graphenv::With(request::Context(), env), data), graphenv::Execution);

  bool ok = true;
  double planned = Best([&] { ok &= node->Run(ctx).ok(); }, 10000, seconds);
  double per_call = Best(
      [&] {
        auto cel_env = input.CompilingEnv(*env);
        auto act = input.Bind(ctx, expr);
        ok &= cel_env.ok() && act.ok() &&
              evaluate::Evaluate(*cel_env, expr.Compiled, *expr.OutputType, (*act)->activation()).ok();
      },
      2000, seconds);
  if (!ok) {
    std::fprintf(stderr, "an evaluation failed\n");
    return 1;
  }
  std::printf("expression node (planned once): %8.0f ns/evaluation\n", planned);
  std::printf("declared and planned per call:  %8.0f ns/evaluation\n", per_call);
  std::printf("ratio per call / planned once:  %8.2f\n", per_call / planned);
  return 0;
}
