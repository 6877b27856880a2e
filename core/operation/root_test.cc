// The operation compiler over the shared movie fixture: generated root and
// object fields compile into operation trees (golden dumps), their
// pre-checks run against request data, and each refusal leaves only its
// own operation out.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/operation/operation.h"
#include "core/operation/optest/optest.h"

namespace tessaro::operation {
namespace {

using ::testing::IsEmpty;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Compares `got` with the golden file, or rewrites it with
// TESSARO_UPDATE_GOLDEN=1.
void ExpectGolden(const std::string& path, const std::string& got) {
  if (std::getenv("TESSARO_UPDATE_GOLDEN") != nullptr) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << got;
    return;
  }
  EXPECT_EQ(readFile(path), got) << "golden " << path << " (TESSARO_UPDATE_GOLDEN=1 rewrites it)";
}

class RootTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    compiled_ = new optest::Compiled(optest::Compile(optest::FixtureSchema()));
  }
  static void TearDownTestSuite() {
    delete compiled_;
    compiled_ = nullptr;
  }
  void SetUp() override {
    ASSERT_THAT(compiled_->errors, IsEmpty());
    ASSERT_NE(compiled_->loader, nullptr);
  }

  std::pair<std::optional<Set>, std::vector<std::string>> Load(const std::string& text) {
    auto [set, errs] = compiled_->loader->Load({}, source::Sources{{"connector.gql", text}});
    return {std::move(set), optest::Messages(errs)};
  }

  static optest::Compiled* compiled_;
};

optest::Compiled* RootTest::compiled_ = nullptr;

TEST_F(RootTest, FixtureConnectorCompiles) {
  auto [set, errs] = Load(readFile("tests/fixture/movies/connector.gql"));
  EXPECT_THAT(errs, IsEmpty());
  ASSERT_TRUE(set.has_value());
  std::string dump;
  for (const std::string& name : set->OperationNames()) dump += optest::Dump(*set->at(name)) + "\n";
  ExpectGolden("tests/fixture/movies/golden/connector.txt", dump);
}

}  // namespace
}  // namespace tessaro::operation
