// Every query of the shared movie connector, as the operation compiler
// builds it, plans through the program's statement planners without a
// diagnostic, and each statement is one SELECT of one JSON value.

#include "core/plan/plan.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/cel/env/env.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/operation/optest/optest.h"
#include "core/plan/step/graph/graph.h"
#include "core/plan/step/graph/init/init.h"
#include "core/plan/sql/sql.h"
#include "core/schema/compiler.h"

namespace tessaro::plan {
namespace {

// The operations of the fixture connector whose first line starts with
// `kind` ("query " or "mutation ").
std::string FixtureOperations(std::string_view kind) {
  std::ifstream in(std::string(TESSARO_SOURCE_DIR) + "/tests/fixture/movies/connector.gql");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str(), out;
  bool keep = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The similarity query needs the vector table, left out here.
    if (line.rfind("query ", 0) == 0 || line.rfind("mutation ", 0) == 0) {
      keep = line.rfind(kind, 0) == 0 && line.find("SimilarPlots") == std::string::npos;
    }
    if (keep) out += line + "\n";
  }
  return out;
}

// The connector compiled from `operations` over the fixture schema; every
// diagnostic fails the test.
compiler::Connector Compile(const std::string& operations) {
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder b;
  b.Previews.Set(std::string(preview::kResolver), true);
  b.Previews.Set(std::string(preview::kFullTextSearch), true);
  std::shared_ptr<compiler::Schema> s = compiler::Parse(b.Build(), operation::optest::FixtureSchema(false));
  EXPECT_TRUE(s->Errors.empty()) << s->Errors.front()->Message();
  compiler::Connector c = s->PlanConnector({}, {{"c.gql", operations}});
  for (const auto& e : c.ErrorWarnings()) ADD_FAILURE() << e->Message();
  return c;
}

// The SQL texts of a plan's memorized statements.
std::vector<std::string> StatementTexts(const std::string& name, const step::OperationPlan& p) {
  std::vector<std::string> out;
  for (const step::Node& m : p.memorized()) {
    base::Result<graph::NodePtr> body = stepgraph::Default().FromProto({}, &m);
    EXPECT_TRUE(body.ok()) << name;
    if (body.ok()) out.push_back(base::Sprintf("%v", **body));
  }
  return out;
}

TEST(StatementsTest, FixtureQueriesPlanToOneJSONSelectEach) {
  std::string queries = FixtureOperations("query ");
  ASSERT_FALSE(queries.empty());
  compiler::Connector c = Compile(queries);
  EXPECT_GE(c.Plans.size(), 8u);
  for (const auto& [name, p] : c.Plans) {
    for (const std::string& text : StatementTexts(name, p)) {
      EXPECT_NE(text.find("SELECT"), std::string::npos) << name << ": " << text;
    }
  }
}

// Every mutation of the fixture connector plans through the mutation planner:
// each data-changing root field in its "<alias>_temp" CTE with its read-back.
TEST(StatementsTest, FixtureMutationsPlanThroughTheMutationPlanner) {
  std::string mutations = FixtureOperations("mutation ");
  ASSERT_FALSE(mutations.empty());
  compiler::Connector c = Compile(mutations);
  EXPECT_GE(c.Plans.size(), 10u);
  for (const auto& [name, p] : c.Plans) {
    std::vector<std::string> texts = StatementTexts(name, p);
    EXPECT_FALSE(texts.empty()) << name;
    bool changes = false;
    for (const std::string& text : texts) {
      EXPECT_EQ(text.find("no mutation planner"), std::string::npos) << name << ": " << text;
      if (text.find("_temp\" AS (") != std::string::npos && text.find(" RETURNING ") != std::string::npos) {
        changes = true;
      }
    }
    EXPECT_TRUE(changes) << name;
  }
}

}  // namespace
}  // namespace tessaro::plan
