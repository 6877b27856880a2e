/*
 * Checks the base environment by running short expressions in it with chosen uuidV4 bindings. Eval
 * compiles, plans and evaluates a text, and two fake sources stand in for the operating system's
 * randomness, so that exact UUIDs and the failure text can be compared. The last test calls Init,
 * which changes the process-wide default environment and does not restore it.
 */
#include "core/cel/env/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cel/util/errors.h"
#include "core/engineapi/env/env.h"
#include "lib/cel/program.h"

namespace tessaro::celenv {
namespace {

using ::testing::MatchesRegex;

// Counts up from a seed, so runs are reproducible.
class CountingSource final : public RandomSource {
 public:
  base::Error Read(std::span<uint8_t> out) override {
    for (uint8_t& b : out) b = next_++;
    return base::Error();
  }

 private:
  // From 0xf0 the first 16 bytes run exactly to 0xff; a second read would wrap round and start at
  // 0x00.
  uint8_t next_ = 0xf0;
};

class FailingSource final : public RandomSource {
 public:
  base::Error Read(std::span<uint8_t>) override { return base::New("entropy exhausted"); }
};

::cel::Value Eval(std::string_view text, const std::vector<FunctionBinding>& fns) {
  // Compile and planning failures are turned into error values too, so a test has a single Value
  // to look at.
  auto ast = ::cel::AstOrIssues(Base()->Compile(text));
  if (!ast.ok()) return ::cel::Value::Error(ast.error());
  auto program = ::cel::Program::Create(Base(), *ast);
  if (!program.ok()) return ::cel::Value::Error(program.error());
  ::cel::MapActivation act;
  for (const FunctionBinding& f : fns) act.BindFunction(f.overload_id, f.impl);
  return (*program)->Evaluate(act);
}

TEST(CELEnvTest, UUIDV4) {
  request::Context ctx;
  for (int i = 0; i < 20; ++i) {
    ::cel::Value v = Eval("uuidV4()", FunctionImpls(ctx));
    ASSERT_TRUE(v.is_string()) << v.DebugString();
    // 12 + 1 + 3 + 1 + 15 makes 32 digits. The fixed 4 is the high half of byte 6, and one of 8,
    // 9, a or b is the high half of byte 8.
    EXPECT_THAT(v.string_value(), MatchesRegex("[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}"));
  }
  // Both calls stand in one expression, so the implementation must run for each and its result
  // must not be reused.
  EXPECT_TRUE(Eval("uuidV4() != uuidV4()", FunctionImpls(ctx)).is_true());

  // A source in the context makes the values reproducible.
  request::Context seeded = WithRandomSource(ctx, std::make_shared<CountingSource>());
  ::cel::Value first = Eval("uuidV4()", FunctionImpls(seeded));
  ASSERT_TRUE(first.is_string());
  // The counted bytes appear unchanged except for f6, which becomes 46 (version), and f8, which
  // becomes b8 (variant).
  EXPECT_EQ(first.string_value(), "f0f1f2f3f4f546f7b8f9fafbfcfdfeff");

  ::cel::Value failed = Eval("uuidV4()", FunctionImpls(WithRandomSource(ctx, std::make_shared<FailingSource>())));
  ASSERT_TRUE(failed.is_error());
  EXPECT_EQ(failed.error().Message(), "failed to generate UUID: entropy exhausted");

  // Without an implementation bound the call cannot run.
  EXPECT_TRUE(Eval("uuidV4()", {}).is_error());
}

// The concatenation shows that the unknown spreads through an operator instead of failing it.
TEST(CELEnvTest, DryRunUUIDIsUnknown) {
  ::cel::Value v = Eval("uuidV4() + 'x'", FunctionImplForDryRun(request::Context()));
  ASSERT_TRUE(v.is_unknown()) << v.DebugString();
  ASSERT_EQ(v.unknown().entries.size(), 1u);
  EXPECT_EQ(v.unknown().entries[0].expr_id, 0);
  const std::vector<::cel::AttributeTrail> want = {{"", {::cel::Qualifier::String("uuidV4")}}};
  EXPECT_EQ(v.unknown().entries[0].trails, want);
  EXPECT_FALSE(celutil::UnknownError(v).DependsOnUID());
}

TEST(CELEnvTest, CrossTypeOrdering) {
  for (const char* text : {"1 < 2.5", "2u > 1", "1.5 >= 1", "3 <= 3u"}) {
    EXPECT_TRUE(Eval(text, {}).is_true()) << text;
  }
}

TEST(CELEnvTest, CanonicalUUIDString) {
  // Parsed from upper case with hyphens, as the output must depend on the bytes and not on how the
  // UUID was written.
  base::UUID id = *base::UUID::Parse("123E4567-E89B-12D3-A456-426614174000");
  EXPECT_EQ(CanonicalUUIDString(id), "123e4567e89b12d3a456426614174000");
}

TEST(CELEnvTest, InitInstallsTheDefault) {
  Init();
  EXPECT_EQ(engineenv::DefaultCELEnv(), Base());
  EXPECT_EQ(engineenv::Builder().Build()->CELEnv, Base());
  // The overload is declared but has no implementation of its own, which is why Eval without
  // bindings fails above.
  EXPECT_EQ(Base()->FindOverload(kUUIDV4OverloadID)->impl, nullptr);
}

}  // namespace
}  // namespace tessaro::celenv
