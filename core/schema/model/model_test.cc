#include "core/schema/model/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/schema/model/modeltest.h"

namespace tessaro::model {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tree::treetest::Reports;

// Compares with the golden file, or rewrites it with TESSARO_UPDATE_GOLDEN=1.
void ExpectGolden(const std::string& got, const std::string& name) {
  std::string path = std::string(TESSARO_MODEL_TESTDATA "/") + name;
  if (std::getenv("TESSARO_UPDATE_GOLDEN") != nullptr) {
    std::ofstream(path) << got;
    return;
  }
  EXPECT_EQ(got, tree::treetest::ReadFile(path)) << "golden " << name;
}

TEST(ModelTest, FixtureNormalises) {
  Reports reports;
  auto n = modeltest::Normalize(reports, tree::treetest::ReadFile(TESSARO_MODEL_TESTDATA "/fixture.gql"));
  ASSERT_NE(n.model, nullptr);
  EXPECT_THAT(reports.Texts(), IsEmpty());
  ExpectGolden(modeltest::Dump(*n.model), "fixture.dump");
}

}  // namespace
}  // namespace tessaro::model
