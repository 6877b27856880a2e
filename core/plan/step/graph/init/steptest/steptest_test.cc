// The registration set over the real scalar layer: a plan holding every
// literal kind, enum value and sized scalar is written, read back and runs the
// same.

#include "core/plan/step/graph/init/steptest/steptest.h"

#include <gtest/gtest.h>

#include "core/operation/node/value/sql.h"
#include "core/operation/node/variable/variable.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::steptest {
namespace {

TEST(StepTestRegistriesTest, RealScalarKindsTravelInPlans) {
  Registries regs;
  auto sized = std::make_shared<const scalar::WithSize>(scalar::Vector(), 3);
  const graph::NodeList nodes = {
      std::make_shared<literal::String>("it's"),
      std::make_shared<literal::Int>(-7),
      std::make_shared<literal::Int64>(9007199254740993),
      std::make_shared<literal::Boolean>(true),
      std::make_shared<literal::Float>(0.1),
      std::make_shared<literal::Date>(base::Date{2024, 2, 29}),
      std::make_shared<literal::Timestamp>(base::Timestamp{absl::FromUnixMicros(1709200800123456), 2 * 3600}),
      std::make_shared<literal::Vector>(std::vector<double>{1, 2.5, 3}),
      std::make_shared<enum_::Direction>("DESC"),
      std::make_shared<enum_::TimestampInterval>("HOUR"),
      std::make_shared<enum_::DateInterval>("MONTH"),
      std::make_shared<enum_::VectorSimilarityMethod>("L2"),
      // Plans keep a variable's name; its type travels in the value around
      // it.
      std::make_shared<value::Of>(std::make_shared<variable::Variable>("embedding", nullptr), sized),
      std::make_shared<value::Of>(std::make_shared<variable::Variable>("direction", nullptr),
                                  enum_::OrderDirectionEnum()),
      std::make_shared<value::Of>(std::make_shared<variable::Variable>("n", nullptr), scalar::Int64()),
  };
  base::Result<stepgraph::NodeMessages> msgs = regs.nodes.ListToProto({}, nodes);
  ASSERT_TRUE(msgs.ok()) << msgs.error().Message();
  base::Result<graph::NodeList> back = regs.nodes.ListFromProto({}, *msgs);
  ASSERT_TRUE(back.ok()) << back.error().Message();
  ASSERT_EQ(back->size(), nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto* typed = dynamic_cast<const value::HasDataType*>(nodes[i].get());
    const auto* typed_back = dynamic_cast<const value::HasDataType*>((*back)[i].get());
    ASSERT_NE(typed_back, nullptr) << i;
    EXPECT_TRUE(stepgraph::DeepEqual(typed->DataType(), typed_back->DataType())) << i;
    if (dynamic_cast<const value::Of*>(nodes[i].get()) != nullptr) {
      EXPECT_TRUE(stepgraph::DeepEqual(nodes[i], (*back)[i])) << i;
      continue;
    }
    // Literals come back as the values they run to, typed as before.
    graph::RunResult want = nodes[i]->Run({});
    graph::RunResult got = (*back)[i]->Run({});
    ASSERT_TRUE(got.ok()) << i;
    EXPECT_TRUE(base::DeepEqual(*want, *got)) << base::Sprintf("%v: %#v != %#v", i, *want, *got);
  }
  // The sized scalar is rebuilt with its size.
  const auto& embedding = dynamic_cast<const value::Of&>(*(*back)[12]);
  EXPECT_EQ(dynamic_cast<const value::SQLDataType&>(*embedding.Type).ToSQLDataType().String(), "vector(3)");
}

}  // namespace
}  // namespace tessaro::steptest
