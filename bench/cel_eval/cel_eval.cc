// Evaluation speed of typical access-rule expressions (bench/cel_eval/cases.json):
// each program is compiled once, then evaluated repeatedly against one
// activation holding the case's data. `run` puts the figures beside those of
// the npm @bufbuild/cel evaluator on the same expressions and data.

#include <benchmark/benchmark.h>

#include <fstream>
#include <iostream>

#include <nlohmann/json.hpp>

#include "lib/base/exit.h"
#include "lib/cel/activation.h"
#include "lib/cel/env.h"
#include "lib/cel/program.h"

namespace {

using nlohmann::json;

// Works by recursion for lists and objects. The integer test has to stand before is_number, which
// is true for integers as well: 3 becomes an Int and 3.0 a Double, two types that CEL keeps apart.
// A value that passes none of the tests is an object, and its keys become String values.
cel::Value FromJson(const json& j) {
  if (j.is_null()) return cel::Value();
  if (j.is_boolean()) return cel::Value::Bool(j.get<bool>());
  if (j.is_number_integer()) return cel::Value::Int(j.get<int64_t>());
  if (j.is_number()) return cel::Value::Double(j.get<double>());
  if (j.is_string()) return cel::Value::String(j.get<std::string>());
  if (j.is_array()) {
    std::vector<cel::Value> out;
    for (const json& e : j) out.push_back(FromJson(e));
    return cel::Value::List(std::move(out));
  }
  std::vector<std::pair<cel::Value, cel::Value>> out;
  for (const auto& [k, v] : j.items()) out.emplace_back(cel::Value::String(k), FromJson(v));
  return cel::Value::Map(std::move(out));
}

struct Case {
  std::string expr;
  std::shared_ptr<const cel::Program> program;
};

}  // namespace

int main(int argc, char** argv) {
  std::ifstream in(TESSARO_CEL_BENCH_CASES);
  json doc = json::parse(in);

  cel::EnvBuilder builder(cel::SystemEnvOptions());
  auto root = builder.Build();
  if (!root.ok()) base::Fatal("cel_eval: %v", root.error());
  // The variables go into a second environment on top of root, since their names are known only
  // from the data.
  cel::EnvBuilder vars(*root);
  // The benchmarks registered below copy this pointer and run only after the loop, so the
  // activation must live until RunSpecifiedBenchmarks returns.
  auto* activation = new cel::MapActivation();
  for (const auto& [name, value] : doc["data"].items()) {
    // Declares each top-level name as a map with string keys, so its value in the file should be
    // an object. Dyn leaves the types of the fields to evaluation.
    vars.AddVariable(name, cel::Type::Map(cel::Type::String(), cel::Type::Dyn()));
    activation->Bind(name, FromJson(value));
  }
  auto env = vars.Build();
  if (!env.ok()) base::Fatal("cel_eval: %v", env.error());

  for (const json& expr : doc["expressions"]) {
    std::string text = expr.get<std::string>();
    auto ast = cel::AstOrIssues((*env)->Compile(text));
    if (!ast.ok()) base::Fatal("cel_eval: %s: %v", text, ast.error());
    auto program = cel::Program::Create(*env, *ast);
    if (!program.ok()) base::Fatal("cel_eval: %s: %v", text, program.error());
    // Evaluated once before timing: a result other than true ends the program, so that no figure
    // stands for an expression that stopped early.
    cel::Value check = (*program)->Evaluate(*activation);
    if (!check.is_true()) base::Fatal("cel_eval: %s gives %s, want true", text, check.DebugString());
    std::shared_ptr<const cel::Program> p = *program;
    // p is captured by value because the benchmark runs after this iteration's variables are gone.
    benchmark::RegisterBenchmark(text.c_str(), [p, activation](benchmark::State& state) {
      for (auto _ : state) {
        cel::Value v = p->Evaluate(*activation);
        benchmark::DoNotOptimize(v);
      }
      state.SetItemsProcessed(state.iterations());
    });
    // What planning costs, for callers deciding whether to keep programs:
    // a program planned from the checked tree for every evaluation.
    auto checked = std::make_shared<const cel::Ast>(std::move(*ast));
    std::shared_ptr<const cel::Env> e = *env;
    benchmark::RegisterBenchmark(("plan and evaluate: " + text).c_str(), [e, checked, activation](benchmark::State& state) {
      for (auto _ : state) {
        // Parsing and checking stay outside the timed loop; only planning and evaluation are
        // inside.
        auto planned = cel::Program::Create(e, *checked);
        cel::Value v = (*planned)->Evaluate(*activation);
        benchmark::DoNotOptimize(v);
      }
      state.SetItemsProcessed(state.iterations());
    });
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
