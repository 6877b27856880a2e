// The start-up routines over the process-wide registries: every kind a plan
// carries is registered once, data types before nodes, and decoding names an
// unknown scalar or enum.

#include "core/plan/step/graph/init/init.h"

#include <gtest/gtest.h>

#include "core/plan/step/datatype/datatype.h"
#include "lib/base/format.h"

namespace tessaro::stepgraphinit {
namespace {

TEST(StartupRegistrationTest, RegistersEveryKindOnce) {
  Init();
  Init();  // a second call registers nothing twice
  const graph::NodeList& samples = stepgraph::Default().Samples();
  // 13 kinds with their own case, 17 generic kinds (jq.ThisIn first), 15
  // literal samples (the vector last).
  ASSERT_EQ(samples.size(), 45u);
  EXPECT_EQ(base::Sprintf("%T", *samples[13]), "jq.ThisIn");
  EXPECT_EQ(base::Sprintf("%T", *samples[29]), "*check.NotNegative");
  EXPECT_EQ(base::Sprintf("%T", *samples.back()), "literal.Vector");
  EXPECT_TRUE(stepgraph::PrinterMismatches(stepgraph::Default()).empty());

  for (const auto& [text, want] : std::vector<std::pair<const char*, const char*>>{
           {"Nope", "scalar Nope is not defined"}, {"", "enum Nope is not defined"}}) {
    step::DataType msg;
    if (*text != 0) {
      msg.set_scalar(text);
    } else {
      msg.set_enum_("Nope");
    }
    base::Result<value::DataTypePtr> got = stepdatatype::Default().FromProto({}, &msg);
    ASSERT_FALSE(got.ok()) << want;
    EXPECT_NE(got.error().Message().find(want), std::string::npos) << got.error().Message();
  }
  step::DataType ok;
  ok.set_scalar("String");
  EXPECT_TRUE(stepdatatype::Default().FromProto({}, &ok).ok());
}

}  // namespace
}  // namespace tessaro::stepgraphinit
