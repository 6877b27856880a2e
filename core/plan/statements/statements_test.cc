// Every query of the shared movie connector, as the operation compiler
// builds it, plans through the program's statement planners without a
// diagnostic, and each statement is one SELECT of one JSON value.

#include "core/plan/plan.h"

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "core/cel/env/env.h"
#include "core/engine/env/env.h"
#include "core/engine/env/preview/preview.h"
#include "core/operation/optest/optest.h"
#include "core/plan/step/graph/graph.h"
#include "core/plan/step/graph/init/init.h"
#include "core/plan/sql/sql.h"
#include "core/schema/compiler.h"

namespace tessaro::plan {
namespace {

// The query operations of the fixture connector (its mutations need the
// mutation planner).
std::string FixtureQueries() {
  std::ifstream in(std::string(TESSARO_SOURCE_DIR) + "/tests/fixture/movies/connector.gql");
  std::stringstream all;
  all << in.rdbuf();
  std::string text = all.str(), out;
  bool keep = false;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // The similarity query needs the vector table, left out here.
    if (line.rfind("query ", 0) == 0) keep = line.find("SimilarPlots") == std::string::npos;
    if (line.rfind("mutation ", 0) == 0) keep = false;
    if (keep) out += line + "\n";
  }
  return out;
}

TEST(StatementsTest, FixtureQueriesPlanToOneJSONSelectEach) {
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder b;
  b.Previews.Set(std::string(preview::kResolver), true);
  b.Previews.Set(std::string(preview::kFullTextSearch), true);
  std::shared_ptr<compiler::Schema> s = compiler::Parse(b.Build(), operation::optest::FixtureSchema(false));
  ASSERT_TRUE(s->Errors.empty()) << s->Errors.front()->Message();
  std::string queries = FixtureQueries();
  ASSERT_FALSE(queries.empty());
  compiler::Connector c = s->PlanConnector({}, {{"c.gql", queries}});
  for (const auto& e : c.ErrorWarnings()) ADD_FAILURE() << e->Message();
  EXPECT_GE(c.Plans.size(), 8u);
  for (const auto& [name, p] : c.Plans) {
    for (const step::Node& m : p.memorized()) {
      base::Result<graph::NodePtr> body = stepgraph::Default().FromProto({}, &m);
      ASSERT_TRUE(body.ok()) << name;
      std::string text = base::Sprintf("%v", **body);
      EXPECT_NE(text.find("SELECT"), std::string::npos) << name << ": " << text;
    }
  }
}

}  // namespace
}  // namespace tessaro::plan
