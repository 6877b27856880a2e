// Inputs that used to take the process's time or memory: a JSON object with
// 80,000 keys (quadratic before objects were indexed) and eight chained CEL
// replacements (65 s and 1.27 GB before evaluation had a budget; now an error
// at the size limit). Prints milliseconds per input, best of repeated passes.
//
//   bench_hostile [--seconds N]

#include <cstdio>
#include <string>

#include "bench/common/bench.h"
#include "lib/base/format.h"
#include "lib/base/value_json.h"
#include "lib/cel/program.h"

int main(int argc, char** argv) {
  bench::Options options = bench::ParseOptions(argc, argv);

  std::string json = "{";
  for (int i = 0; i < 80000; ++i) json += base::Sprintf("%s\"key%d\":%d", i ? "," : "", i, i);
  json += "}";
  double parse = bench::BestTime([&] { (void)base::ParseJSON(json); }, options.seconds);
  std::printf("json object of 80000 keys: %.1f ms\n", parse * 1e3);

  std::string expr = "s";
  for (int i = 0; i < 8; ++i) expr += ".replace('a', 'aaaaaaaa')";
  auto env = cel::EnvBuilder(cel::SystemEnvOptions()).Build();
  auto with_s = cel::EnvBuilder(*env).AddVariable("s", cel::Type::String()).Build();
  auto ast = cel::AstOrIssues((*with_s)->Compile(expr));
  auto program = cel::Program::Create(*with_s, *ast);
  cel::MapActivation act;
  act.Bind("s", cel::Value::String("aaaaaaaa"));
  cel::Value last;
  double eval = bench::BestTime([&] { last = (*program)->Evaluate(act); }, options.seconds);
  std::printf("eight chained replacements: %.1f ms (%s)\n", eval * 1e3,
              last.is_error() ? last.error().Message().c_str() : "no error");
  return 0;
}
