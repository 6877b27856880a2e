// libFuzzer target for the CEL library: any text must parse or fail with an
// error, and whatever parses is checked, planned and evaluated (checked or
// not) within a small evaluation budget, never crashing, hanging or growing
// without bound. A checked tree must survive encoding and decoding and give
// the same result again.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/cel/env.h"
#include "lib/cel/program.h"
#include "lib/cel/serialize.h"

namespace {

[[noreturn]] void Die(const char* what, const std::string& detail) {
  std::fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  std::abort();
}

const std::shared_ptr<const cel::Env>& TestEnv() {
  static const auto* env = [] {
    cel::EnvOptions options = cel::SystemEnvOptions();
    options.comprehension_nesting_limit = 0;
    auto root = cel::EnvBuilder(options).Build();
    if (!root.ok()) Die("root environment", root.error().Message());
    auto env = cel::EnvBuilder(*root)
                   .AddVariable("s", cel::Type::String())
                   .AddVariable("n", cel::Type::Int())
                   .AddVariable("l", cel::Type::List(cel::Type::Int()))
                   .AddVariable("m", cel::Type::Map(cel::Type::String(), cel::Type::Dyn()))
                   .AddVariable("t", cel::Type::Timestamp())
                   .Build();
    if (!env.ok()) Die("environment", env.error().Message());
    return new std::shared_ptr<const cel::Env>(*env);
  }();
  return *env;
}

const cel::Activation& TestActivation() {
  static const auto* act = [] {
    auto* a = new cel::MapActivation();
    a->Bind("s", cel::Value::String("héllo, wörld"));
    a->Bind("n", cel::Value::Int(42));
    a->Bind("l", cel::Value::List({cel::Value::Int(1), cel::Value::Int(2), cel::Value::Int(3), cel::Value::Int(4)}));
    a->Bind("m", cel::Value::Map({{cel::Value::String("a"), cel::Value::Int(1)},
                                  {cel::Value::String("b"), cel::Value::List({cel::Value::String("x")})}}));
    a->Bind("t", cel::Value::Timestamp(absl::FromUnixSeconds(1234567890)));
    return a;
  }();
  return *act;
}

// Small enough that a runaway expression ends in milliseconds.
cel::EvalLimits Limits() {
  cel::EvalLimits l;
  l.max_text_bytes = 1 << 16;
  l.max_entries = 10000;
  l.max_iterations = 100000;
  l.max_produced_bytes = 1 << 22;
  return l;
}

cel::Value Run(const cel::Ast& ast) {
  auto program = cel::Program::Create(TestEnv(), ast);
  if (!program.ok()) Die("planning failed", program.error().Message());
  return (*program)->Evaluate(TestActivation(), Limits());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  auto parsed = TestEnv()->Parse(text);
  if (!parsed.ok()) {
    if (parsed.error().Message().empty()) Die("empty parse error", text);
    return 0;
  }
  auto checked = cel::AstOrIssues(TestEnv()->Check(parsed->Clone()));
  if (!checked.ok()) {
    // Unchecked trees are planned with names resolved at run time.
    Run(*parsed);
    return 0;
  }
  cel::Value first = Run(*checked);
  auto decoded = cel::DecodeCheckedExpr(cel::EncodeCheckedExpr(*checked));
  if (!decoded.ok()) Die("a checked tree does not decode", text + "\n" + decoded.error().Message());
  cel::Value again = Run(*decoded);
  if (first.DebugString() != again.DebugString() && !first.is_error()) {
    Die("the decoded tree evaluates differently", text + "\n" + first.DebugString() + "\n" + again.DebugString());
  }
  return 0;
}
