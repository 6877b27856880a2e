// The differential suite: one connector file (differential/operations.gql)
// and one starting data set (differential/seed.gql) run case by case, in the
// order of differential/cases.json, through the engine service in memory and
// on PostgreSQL; the two results must read alike (Canonical). The only
// differences allowed are the kept divergences of the table below, each shown
// by its case, which must differ. The similarity queries (vector/) run the
// same way against the vector server (scripts/with-pgvector), their distances
// compared to six significant digits: the vector extension computes in single
// precision. The cases of planning/ show the shapes of the SQL planner
// (ordering keys of every kind, deep relation chains, key lookups) on a
// schema of their own.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "core/ev/exts/exts.h"
#include "lib/base/value_json.h"
#include "re2/re2.h"
#include "tests/engines/engines.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::enginestest {
namespace {

// What the engines are allowed to answer differently, and the case that
// shows it. A divergence that the API cannot reach names the case where the
// engines would meet it and agree instead (`shows` false).
struct Divergence {
  std::string_view what;
  std::string_view case_name;
  bool shows = true;
};
constexpr Divergence kKept[] = {
    {"three-valued `not`: `_not` of a condition that a null field fails holds in memory; SQL leaves it unknown",
     "FilterNot"},
    {"`ColumnEq` of nulls: a relation read joins a null key to related rows with a null column in memory; SQL never "
     "joins on null",
     "Fans"},
    {"NaN order: NaN sorts before every number in memory, after every number in PostgreSQL", "OrderFloats_nan"},
    {"29 February + 1 year: 1 March in memory, 28 February in PostgreSQL", "Released_leap"},
    {"Int/Int64/Float equality: values of different kinds are never equal in memory. Typed fields coerce to their "
     "column's kind and every number in an Any value is a Float, so no request compares two kinds",
     "FilterAny_int", false},
    {"`nin: []` on a null field: memory matches every row whose field is not null; SQL's NOT (NULL = ANY('{}')) is "
     "true, so the null rows match too",
     "FilterNinEmpty"},
    {"pattern filters (`like`, `regex`): the in-memory database leaves them to PostgreSQL and refuses them with an "
     "error that says so",
     "FilterPattern"},
    {"a missing parent in a @transaction mutation: memory checks references when the one transaction commits, after "
     "every root field ran, and fails the whole operation (no path, no rolled-back markings); PostgreSQL fails the "
     "field that inserts the row",
     "RollbackParent"},
};

// Differences found by this suite that no Part keeps and that are not
// mended yet: the case is skipped with the reason while it differs.
struct Open {
  std::string_view case_name;
  std::string_view reason;
};
const std::vector<Open> kOpen = {};

std::string ReadFile(const std::string& folder, const std::string& file) {
  std::ifstream f(std::string(TESSARO_SOURCE_DIR) + "/tests/engines/" + folder + "/" + file);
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
  // The data both engines must answer, as CanonicalJSON writes it, or, for
  // an "expect" given as text, the whole answer as Canonical writes it (the
  // errors too); empty when the engines need only agree.
  std::string expect;
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

// Variables as the HTTP/JSON wire gives them (numbers are Float, or their
// text where a double would change them); {"$float": "NaN"} stands for a
// NaN, which JSON cannot write.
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

std::vector<Case> LoadCases(const std::string& folder) {
  base::Result<base::Value> all =
      base::ParseJSON(ReadFile(folder, "cases.json"), {.numbers = base::JSONParseOptions::Numbers::kExact});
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
    if (const base::Value* e = o.Find("expect")) c.expect = e->is_string() ? e->string_value() : CanonicalJSON(*e);
    cases.push_back(std::move(c));
  }
  return cases;
}

// The methods of the connectors' operations, by name.
std::map<std::string, std::string> Methods(const std::string& folder) {
  std::map<std::string, std::string> methods;
  for (const char* file : {"operations.gql", "seed.gql"}) {
    std::string text = ReadFile(folder, file);
    re2::StringPiece input(text);
    std::string kind, name;
    static const RE2 kOperation("(?m)^(query|mutation) (\\w+)");
    while (RE2::FindAndConsume(&input, kOperation, &kind, &name)) {
      methods[name] = kind == "query" ? "ExecuteQuery" : "ExecuteMutation";
    }
  }
  return methods;
}

source::Service Sources(const std::string& folder) {
  source::Service s;
  s.Schema = source::Sources{{"schema.gql", ReadFile(folder, "schema.gql")}};
  s.Connectors["diff"] = {{"operations.gql", ReadFile(folder, "operations.gql")}};
  s.Connectors["seed"] = {{"seed.gql", ReadFile(folder, "seed.gql")}};
  return s;
}

// Both sides of a folder's suite, the database side in `schema` of `pool`'s
// database; a failure is the test's, and leaves both null.
void OpenSides(const std::string& folder, std::shared_ptr<pg::Pool> pool, const std::string& schema, Side** memory,
               Side** postgres) {
  source::Service sources = Sources(folder);
  base::Result<Side> mem = Side::Memory(sources);
  ASSERT_TRUE(mem.ok()) << mem.error().Message();
  base::Result<Side> pg = Side::Postgres(std::move(pool), schema, sources);
  ASSERT_TRUE(pg.ok()) << pg.error().Message();
  *memory = new Side(*mem);
  *postgres = new Side(*pg);
}

// The connector name of cases that run an operation of adhoc.gql as an
// ad-hoc request: operations that no connector may hold, such as those
// that both engines must refuse to compile.
constexpr std::string_view kAdhoc = "adhoc";

// The text of one operation of adhoc.gql: from its first line, which starts
// with "query <name>" or "mutation <name>", to the first line that is "}".
// Each runs alone, so that one that must fail to compile fails no other.
std::string AdhocOperation(const std::string& folder, const std::string& op) {
  std::istringstream lines(ReadFile(folder, "adhoc.gql"));
  std::string out, line;
  bool in = false;
  while (std::getline(lines, line)) {
    if (!in) {
      for (std::string kind : {"query ", "mutation "}) {
        std::string head = kind + op;
        if (line.starts_with(head) && (line.size() == head.size() || line[head.size()] == ' ' ||
                                       line[head.size()] == '(' || line[head.size()] == '{')) {
          in = true;
        }
      }
    }
    if (!in) continue;
    out += line + "\n";
    if (line == "}") break;
  }
  return out;
}

// Runs one case on both sides and compares.
void RunCase(const Side& memory, const Side& postgres, const std::string& folder, const Case& c, int digits) {
  result::Result pg_result, mem_result;
  if (c.connector == kAdhoc) {
    const std::string query = AdhocOperation(folder, c.op);
    ASSERT_FALSE(query.empty()) << "no operation " << c.op << " in adhoc.gql";
    pg_result = postgres.RunGraphql(query, c.op, c.vars);
    mem_result = memory.RunGraphql(query, c.op, c.vars);
  } else {
    const std::map<std::string, std::string> methods = Methods(folder);
    auto method = methods.find(c.op);
    ASSERT_NE(method, methods.end()) << "no operation " << c.op;
    pg_result = postgres.Run(c.connector, c.op, c.vars, method->second);
    mem_result = memory.Run(c.connector, c.op, c.vars, method->second);
  }
  std::string pg = Compared(pg_result, c.unordered, digits);
  std::string mem = WithoutHiddenCauses(Compared(mem_result, c.unordered, digits), pg);
  if (!c.expect.empty()) {
    EXPECT_EQ(mem, c.expect) << "memory";
    EXPECT_EQ(pg, c.expect) << "postgres";
  }

  for (const Divergence& d : kKept) {
    if (d.case_name != c.name || !d.shows) continue;
    EXPECT_NE(mem, pg) << "the kept divergence no longer shows (" << d.what << "); answer of both:\n" << pg;
    return;
  }
  for (const Open& o : kOpen) {
    if (o.case_name == c.name && mem != pg) {
      GTEST_SKIP() << o.reason << "\nmemory:\n" << mem << "\npostgres:\n" << pg;
    }
  }
  EXPECT_EQ(mem, pg) << "memory:\n" << mem << Details(mem_result) << "\npostgres:\n" << pg << Details(pg_result);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
  return base::Sprintf("%03d_%s", static_cast<int>(info.index), info.param.name);
}

// The suite of one folder on the test server, in a scratch database of its
// own.
template <const char* kFolder>
class ScratchSuite : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    scratch_ = testutil::ScratchDB::Create().release();
    if (scratch_ == nullptr) return;
    OpenSides(kFolder, scratch_->pool(), "public", &memory_, &postgres_);
  }
  static void TearDownTestSuite() {
    delete memory_;
    delete postgres_;
    delete scratch_;
    memory_ = postgres_ = nullptr;
    scratch_ = nullptr;
  }

  void Compare() {
    if (scratch_ == nullptr) GTEST_SKIP() << "no PostgreSQL server configured (run under scripts/with-postgres)";
    ASSERT_NE(memory_, nullptr);
    RunCase(*memory_, *postgres_, kFolder, GetParam(), 0);
  }

  static inline testutil::ScratchDB* scratch_ = nullptr;
  static inline Side* memory_ = nullptr;
  static inline Side* postgres_ = nullptr;
};

constexpr char kDifferential[] = "differential";
using DifferentialPgTest = ScratchSuite<kDifferential>;
TEST_P(DifferentialPgTest, SameAnswer) { Compare(); }
INSTANTIATE_TEST_SUITE_P(Cases, DifferentialPgTest, ::testing::ValuesIn(LoadCases(kDifferential)), CaseName);

// The shapes of the SQL planner: ordering keys of every kind, deep relation
// chains, key lookups.
constexpr char kPlanning[] = "planning";
using PlanningPgTest = ScratchSuite<kPlanning>;
TEST_P(PlanningPgTest, SameAnswer) { Compare(); }
INSTANTIATE_TEST_SUITE_P(Cases, PlanningPgTest, ::testing::ValuesIn(LoadCases(kPlanning)), CaseName);

// The vector server holds one database: the suite works in a schema of its
// own and drops it afterwards. All connections share one session there, so
// the prepared statements go too.
class DifferentialPgvectorTest : public ::testing::TestWithParam<Case> {
 protected:
  static void SetUpTestSuite() {
    const char* dsn = std::getenv("TESSARO_TEST_PGVECTOR_DSN");
    if (dsn == nullptr || *dsn == '\0') return;
    base::Result<std::shared_ptr<pg::Pool>> pool = pg::Pool::Open(dsn);
    ASSERT_TRUE(pool.ok()) << pool.error().Message();
    pool_ = new std::shared_ptr<pg::Pool>(*pool);
    (*pool_)->SetMaxOpenConns(1);
    base::Error ping = (*pool_)->Ping();
    ASSERT_FALSE(ping) << "the vector server is configured but unreachable: " << ping.Message();
    schema_ = new std::string(base::Sprintf("diff_%d", absl::ToUnixMicros(absl::Now())));
    OpenSides("vector", *pool_, *schema_, &memory_, &postgres_);
  }
  static void TearDownTestSuite() {
    delete memory_;
    delete postgres_;
    memory_ = postgres_ = nullptr;
    if (pool_ != nullptr) {
      if (schema_ != nullptr) {
        // The one table first, so that the schema goes without a notice.
        (void)(*pool_)->Exec("DROP TABLE IF EXISTS \"" + *schema_ + "\".doc");
        (void)(*pool_)->Exec("DROP SCHEMA IF EXISTS \"" + *schema_ + "\" CASCADE");
      }
      (void)(*pool_)->Exec("DEALLOCATE ALL");
    }
    delete pool_;
    delete schema_;
    pool_ = nullptr;
    schema_ = nullptr;
  }

  static std::shared_ptr<pg::Pool>* pool_;
  static std::string* schema_;
  static Side* memory_;
  static Side* postgres_;
};
std::shared_ptr<pg::Pool>* DifferentialPgvectorTest::pool_ = nullptr;
std::string* DifferentialPgvectorTest::schema_ = nullptr;
Side* DifferentialPgvectorTest::memory_ = nullptr;
Side* DifferentialPgvectorTest::postgres_ = nullptr;

TEST_P(DifferentialPgvectorTest, SameAnswer) {
  if (pool_ == nullptr) {
    GTEST_SKIP() << "no vector server: TESSARO_TEST_PGVECTOR_DSN is not set (run under scripts/with-pgvector)";
  }
  ASSERT_NE(memory_, nullptr);
  RunCase(*memory_, *postgres_, "vector", GetParam(), 6);
}

INSTANTIATE_TEST_SUITE_P(Cases, DifferentialPgvectorTest, ::testing::ValuesIn(LoadCases("vector")), CaseName);

// The tables name cases that exist.
TEST(DifferentialTableTest, NamedCasesExist) {
  std::vector<Case> cases = LoadCases(kDifferential);
  ASSERT_FALSE(cases.empty());
  ASSERT_FALSE(LoadCases("vector").empty());
  std::vector<Case> planning = LoadCases(kPlanning);
  ASSERT_FALSE(planning.empty());
  cases.insert(cases.end(), planning.begin(), planning.end());
  auto exists = [&](std::string_view name) {
    return std::any_of(cases.begin(), cases.end(), [&](const Case& c) { return c.name == name; });
  };
  for (const Divergence& d : kKept) EXPECT_TRUE(exists(d.case_name)) << d.case_name;
  for (const Open& o : kOpen) EXPECT_TRUE(exists(o.case_name)) << o.case_name;
}

}  // namespace
}  // namespace tessaro::enginestest
