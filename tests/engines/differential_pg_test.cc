// The differential suite: one connector file (differential/operations.gql)
// and one starting data set (differential/seed.gql) run case by case, in the
// order of differential/cases.json, through the engine service in memory and
// on PostgreSQL; the two results must read alike (Canonical). The only
// differences allowed are the kept divergences of the table below, each shown
// by its case, which must differ.

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "lib/base/value_json.h"
#include "re2/re2.h"
#include "tests/engines/engines.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::enginestest {
namespace {

// What the engines are allowed to answer differently, and the case that
// shows it.
struct Divergence {
  std::string_view what;
  std::string_view case_name;
};
constexpr Divergence kKept[] = {
    {"three-valued `not`: `_not` of a condition that a null field fails holds in memory; SQL leaves it unknown",
     "FilterNot"},
    {"`ColumnEq` of nulls: a relation read joins a null key to related rows with a null column in memory; SQL never "
     "joins on null",
     "Fans"},
    {"NaN order: NaN sorts before every number in memory, after every number in PostgreSQL", "OrderFloats_nan"},
    {"29 February + 1 year: 1 March in memory, 28 February in PostgreSQL", "Released_leap"},
    {"Int/Int64/Float equality: a stored Int 1 never equals the Float 1 of a variable in memory; jsonb compares "
     "numbers by value",
     "FilterAny_int"},
};

// Differences of the in-memory engine found by this suite and not yet
// mended: the case is skipped with the reason while it differs.
struct KnownFault {
  std::string_view case_name;
  std::string_view reason;
};
constexpr KnownFault kFaults[] = {{"", ""}};

std::string ReadFile(const std::string& relative) {
  std::ifstream f(std::string(TESSARO_SOURCE_DIR) + "/tests/engines/differential/" + relative);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

struct Case {
  std::string name;
  std::string connector;
  std::string op;
  base::Object vars;
  bool unordered = false;
};

// Variables as the wire gives them (numbers are Float); {"$float": "NaN"}
// stands for a NaN, which JSON cannot write.
base::Value WireValue(const base::Value& v) {
  if (v.is_object()) {
    if (const base::Value* f = v.object()->Find("$float"); f != nullptr && v.object()->size() == 1) {
      return base::Value(std::nan(""));
    }
    auto o = std::make_shared<base::Object>();
    for (const auto& [k, e] : *v.object()) o->Set(k, WireValue(e));
    return base::Value(o);
  }
  if (v.is_list()) {
    auto l = std::make_shared<base::List>();
    for (const base::Value& e : *v.list()) l->push_back(WireValue(e));
    return base::Value(l);
  }
  return v;
}

std::vector<Case> LoadCases() {
  base::Result<base::Value> all = base::ParseJSON(ReadFile("cases.json"));
  if (!all.ok() || !all->is_list()) return {};
  std::vector<Case> cases;
  for (const base::Value& v : *all->list()) {
    const base::Object& o = *v.object();
    Case c;
    c.op = o.Find("op")->string_value();
    c.name = c.op;
    if (const base::Value* l = o.Find("label")) c.name += "_" + l->string_value();
    c.connector = o.Has("connector") ? o.Find("connector")->string_value() : "diff";
    if (const base::Value* vars = o.Find("vars")) c.vars = *WireValue(*vars).object();
    if (const base::Value* u = o.Find("unordered")) c.unordered = u->bool_value();
    cases.push_back(std::move(c));
  }
  return cases;
}

// Lists in any order: each list sorted by its elements' canonical text.
base::Value SortLists(const base::Value& v) {
  if (v.is_object()) {
    auto o = std::make_shared<base::Object>();
    for (const auto& [k, e] : *v.object()) o->Set(k, SortLists(e));
    return base::Value(o);
  }
  if (!v.is_list()) return v;
  std::vector<std::pair<std::string, base::Value>> items;
  for (const base::Value& e : *v.list()) {
    base::Value sorted = SortLists(e);
    items.emplace_back(CanonicalJSON(sorted), sorted);
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto l = std::make_shared<base::List>();
  for (auto& [_, e] : items) l->push_back(std::move(e));
  return base::Value(l);
}

// The result as compared. PostgreSQL hides the cause of an execution failure
// behind "SQL execution failed": such an error compares by its path alone.
std::string Compared(result::Result r, bool unordered) {
  if (unordered && r.Data != nullptr) r.Data = SortLists(base::Value(r.Data)).object();
  return Canonical(r);
}
std::string WithoutHiddenCauses(std::string text, const std::string& pg_text) {
  if (pg_text.find(": SQL execution failed") == std::string::npos) return text;
  // Each error line of the memory side that PostgreSQL answers with the
  // hidden cause at the same path keeps only its path.
  std::istringstream lines(text);
  std::string out, line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!first) {
      size_t colon = line.find(": ");
      if (colon != std::string::npos &&
          pg_text.find("\n" + line.substr(0, colon) + ": SQL execution failed") != std::string::npos) {
        line = line.substr(0, colon) + ": SQL execution failed";
      }
      out += "\n";
    }
    first = false;
    out += line;
  }
  return out;
}

// The methods of the connector's operations, by name.
std::map<std::string, std::string> Methods() {
  std::map<std::string, std::string> methods;
  for (const std::string& file : {"operations.gql", "seed.gql"}) {
    std::string text = ReadFile(file);
    re2::StringPiece input(text);
    std::string kind, name;
    static const RE2 kOperation("(?m)^(query|mutation) (\\w+)");
    while (RE2::FindAndConsume(&input, kOperation, &kind, &name)) {
      methods[name] = kind == "query" ? "ExecuteQuery" : "ExecuteMutation";
    }
  }
  return methods;
}

source::Service Sources() {
  source::Service s;
  s.Schema = source::Sources{{"schema.gql", ReadFile("schema.gql")}};
  s.Connectors["diff"] = {{"operations.gql", ReadFile("operations.gql")}};
  s.Connectors["seed"] = {{"seed.gql", ReadFile("seed.gql")}};
  return s;
}

class DifferentialPgTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    scratch_ = testutil::ScratchDB::Create().release();
    if (scratch_ == nullptr) return;
    source::Service sources = Sources();
    base::Result<Side> mem = Side::Memory(sources);
    ASSERT_TRUE(mem.ok()) << mem.error().Message();
    base::Result<Side> pg = Side::Postgres(scratch_->pool(), "public", sources);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    memory_ = new Side(*mem);
    postgres_ = new Side(*pg);
  }
  static void TearDownTestSuite() {
    delete memory_;
    delete postgres_;
    delete scratch_;
    memory_ = postgres_ = nullptr;
    scratch_ = nullptr;
  }

  static testutil::ScratchDB* scratch_;
  static Side* memory_;
  static Side* postgres_;
};
testutil::ScratchDB* DifferentialPgTest::scratch_ = nullptr;
Side* DifferentialPgTest::memory_ = nullptr;
Side* DifferentialPgTest::postgres_ = nullptr;

TEST_P(DifferentialPgTest, SameAnswer) {
  if (scratch_ == nullptr) GTEST_SKIP() << "no PostgreSQL server configured (run under scripts/with-postgres)";
  ASSERT_NE(memory_, nullptr);
  const Case& c = GetParam();
  static const std::map<std::string, std::string> methods = Methods();
  auto method = methods.find(c.op);
  ASSERT_NE(method, methods.end()) << "no operation " << c.op;

  std::string pg = Compared(postgres_->Run(c.connector, c.op, c.vars, method->second), c.unordered);
  std::string mem = WithoutHiddenCauses(Compared(memory_->Run(c.connector, c.op, c.vars, method->second), c.unordered), pg);

  for (const Divergence& d : kKept) {
    if (d.case_name != c.name) continue;
    EXPECT_NE(mem, pg) << "the kept divergence no longer shows (" << d.what << "); answer of both:\n" << pg;
    return;
  }
  for (const KnownFault& f : kFaults) {
    if (f.case_name == c.name && mem != pg) {
      GTEST_SKIP() << f.reason << "\nmemory:\n" << mem << "\npostgres:\n" << pg;
    }
  }
  EXPECT_EQ(mem, pg) << "memory:\n" << mem << "\npostgres:\n" << pg;
}

INSTANTIATE_TEST_SUITE_P(Cases, DifferentialPgTest, ::testing::ValuesIn(LoadCases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           return base::Sprintf("%03d_%s", static_cast<int>(info.index), info.param.name);
                         });

// The divergence table names cases that exist.
TEST(DifferentialTableTest, KeptCasesExist) {
  std::vector<Case> cases = LoadCases();
  ASSERT_FALSE(cases.empty());
  for (const Divergence& d : kKept) {
    EXPECT_TRUE(std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.name == d.case_name; }))
        << d.case_name;
  }
}

}  // namespace
}  // namespace tessaro::enginestest
