#pragma once

// The shared movie connector's operations compiled over the migrated fixture
// database and run with the shared plan runner.

#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <span>
#include <sstream>
#include <string>
#include <utility>

#include "lib/base/value_json.h"
#include "tests/pipeline/pipeline.h"

namespace tessaro::pipelinetest {

// The fixture connector's queries, and its mutations too when `mutations`;
// the vector query is left out.
inline std::string FixtureOperations(bool mutations) {
  std::ifstream in(std::string(TESSARO_SOURCE_DIR) + "/tests/fixture/movies/connector.gql");
  std::stringstream all;
  all << in.rdbuf();
  std::string out;
  bool keep = false;
  std::istringstream lines(all.str());
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("query ", 0) == 0) keep = line.find("SimilarPlots") == std::string::npos;
    if (line.rfind("mutation ", 0) == 0) keep = mutations;
    if (keep) out += line + "\n";
  }
  return out;
}

inline base::Object Vars(std::initializer_list<std::pair<std::string, base::Value>> kv) {
  base::Object o;
  for (const auto& [k, v] : kv) o.Set(k, v);
  return o;
}

// A fresh fixture database with `rows` inserted and the connector's
// operations planned over it.
class FixturePlanTest : public ::testing::Test {
 protected:
  void Open(std::span<const char* const> rows, bool mutations) {
    f_ = OpenFixtureDB();
    if (f_.scratch == nullptr) GTEST_SKIP() << "no scratch database";
    for (const char* sql : rows) {
      auto r = f_.handle->ExecContext({}, sql, {});
      ASSERT_TRUE(r.ok()) << sql << ": " << r.error().Message();
    }
    c_ = f_.schema->PlanConnector({}, {{"c.gql", FixtureOperations(mutations)}});
    ASSERT_TRUE(c_.IsEmpty()) << c_.Error();
  }
  // The response of `op` as sorted JSON, or "error: …".
  std::string Run(const std::string& op, base::Object vars = {}) {
    graph::RunResult r = RunPlan(f_.env, c_.Plans.at(op), std::move(vars));
    if (!r.ok()) return "error: " + r.error().Message();
    return *base::ToJSON(*r, {.sort_keys = true});
  }
  FixtureDB f_;
  compiler::Connector c_;
};

}  // namespace tessaro::pipelinetest
