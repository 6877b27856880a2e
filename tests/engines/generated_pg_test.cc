// The generated differential: operations of the seeded generator
// (generator.h) run one after another as administrator ad-hoc requests on
// both engines over the differential suite's schema and starting data, the
// answers compared as the suite compares them (lists in order where the
// operation orders them totally). After every mutation the whole data is
// compared too. A difference must be one the table below recognises by name;
// after a mutation that differs, both sides start again from the starting
// data.
//
// ctest runs a few hundred steps of two fixed seeds. Longer runs (scripts/fuzz, as
// `make fuzz` runs it) set TESSARO_GENERATED_SEEDS (seeds separated by
// commas or spaces) and TESSARO_GENERATED_STEPS (steps per seed).

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "absl/time/clock.h"
#include "glog/logging.h"
#include "core/ev/exts/exts.h"
#include "tests/engines/engines.h"
#include "tests/engines/generator.h"
#include "tests/testutil/pg_scratch.h"

namespace tessaro::enginestest {
namespace {

constexpr uint64_t kDefaultSeeds[] = {51, 55};
constexpr int kDefaultSteps = 300;
// Unexplained differences printed in full; the rest are counted.
constexpr int kShownDifferences = 8;

std::string ReadFile(const std::string& file) {
  std::ifstream f(std::string(TESSARO_SOURCE_DIR) + "/tests/engines/differential/" + file);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// One step's answers as compared.
struct Answers {
  const GeneratedStep& step;
  const result::Result& memory;
  const result::Result& postgres;
  std::string mem, pg;
};

// A difference the engines are allowed, recognised by name.
struct Named {
  std::string_view name;
  enum Kind {
    // A divergence the differential suite keeps (kKept there).
    kKept,
    // TEMPORARY: a fault that other work is mending now; the entry goes when
    // its fix reaches main.
    kPending,
    // Found by this differential, reported, and not mended here.
    kOpen,
  } kind;
  std::function<bool(const Answers&)> explains;
};

bool Risky(const Answers& a, std::string_view risk) { return a.step.risks.contains(std::string(risk)); }

// The answers with the given keys left out of the data.
bool EqualWithout(const Answers& a, const std::set<std::string>& keys) {
  std::function<base::Value(const base::Value&)> drop = [&](const base::Value& v) -> base::Value {
    if (v.is_object()) {
      auto o = std::make_shared<base::Object>();
      for (const auto& [k, e] : *v.object()) {
        if (!keys.contains(k)) o->Set(k, drop(e));
      }
      return base::Value(o);
    }
    if (v.is_list()) {
      auto l = std::make_shared<base::List>();
      for (const base::Value& e : *v.list()) l->push_back(drop(e));
      return base::Value(l);
    }
    return v;
  };
  auto text = [&](result::Result r) {
    if (r.Data != nullptr) r.Data = drop(base::Value(r.Data)).object();
    return Compared(r, true, 0, &a.step.unordered);
  };
  std::string pg = text(a.postgres);
  return WithoutHiddenCauses(text(a.memory), pg) == pg;
}

const std::vector<Named>& Divergences() {
  static const auto* const kNamed = new std::vector<Named>{
      // Kept: the differential suite's kept divergences as the generator
      // meets them.
      {kRiskNot, Named::kKept, [](const Answers& a) { return Risky(a, kRiskNot); }},
      {kRiskNinEmpty, Named::kKept, [](const Answers& a) { return Risky(a, kRiskNinEmpty); }},
      {kRiskNullJoin, Named::kKept, [](const Answers& a) { return Risky(a, kRiskNullJoin); }},
      {kRiskLeapYears, Named::kKept, [](const Answers& a) { return Risky(a, kRiskLeapYears); }},
      {"pattern filters are left to PostgreSQL", Named::kKept,
       [](const Answers& a) { return a.mem.find("pattern filters (like, regex) need PostgreSQL") != std::string::npos; }},
      {"Any has no order in memory", Named::kKept,
       [](const Answers& a) { return a.mem.find("because data type Any is unsupported") != std::string::npos; }},
      // Floats are added in each engine's row order (PostgreSQL's heap order,
      // memory's insertion order), so rounding and cancellation differ.
      {kRiskFloatSums, Named::kKept,
       [](const Answers& a) {
         return Risky(a, kRiskFloatSums) || (!a.step.float_sums.empty() && EqualWithout(a, a.step.float_sums));
       }},
      {"PostgreSQL refuses a float sum or average beyond the double range", Named::kKept,
       [](const Answers& a) {
         return !a.step.float_sums.empty() && a.pg.find(": SQL execution failed") != std::string::npos &&
                Details(a.postgres).find("value out of range") != std::string::npos;
       }},
      // Found by this differential and not mended here: the SQL engine
      // refuses a literal holding NUL while it plans, so the whole operation
      // fails (data null) and the message carries the statement's text;
      // memory refuses the one field, as PostgreSQL refuses the same text
      // given as a variable, and only when it reaches the text (a relation
      // read under no row never does). A mutation must be refused in memory
      // too: nothing may store the text.
      {"a NUL literal fails the whole operation on PostgreSQL", Named::kOpen,
       [](const Answers& a) {
         return a.postgres.Data == nullptr && a.pg.find("must not contain NUL") != std::string::npos &&
                (!a.step.mutation ||
                 a.mem.find("invalid byte sequence for encoding \"UTF8\": 0x00") != std::string::npos);
       }},
      // A calendar step beyond PostgreSQL's own range (4713 BC to 294276
      // AD) fails in its arithmetic, before the statement's guard; when the
      // statement steps several calendar fields, it does not say which one,
      // so the refusal cannot name it. Nothing is stored either way.
      {"PostgreSQL cannot name which of several calendar steps left its range", Named::kKept,
       [](const Answers& a) {
         return a.step.mutation && a.mem.find(" out of range in field ") != std::string::npos &&
                a.pg.find(": SQL execution failed") != std::string::npos &&
                (Details(a.postgres).find("timestamp out of range") != std::string::npos ||
                 Details(a.postgres).find("date out of range") != std::string::npos);
       }},
      // TEMPORARY (pending elsewhere): none now; add a fault that other
      // work is mending here, with its issue, and drop it when the fix lands.
  };
  return *kNamed;
}

struct Figures {
  int steps = 0, agree = 0, resets = 0, unexplained = 0;
  std::map<std::string, int> explained;
  // Steps that used each risky construct, agreeing or not.
  std::map<std::string, int> risks;
};

class GeneratedPgTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every refused request logs a warning: thousands of steps would bury
    // the figures.
    saved_minloglevel_ = FLAGS_minloglevel;
    FLAGS_minloglevel = google::GLOG_ERROR;
    scratch_ = testutil::ScratchDB::Create();
    if (scratch_ == nullptr) GTEST_SKIP() << "no PostgreSQL server configured (run under scripts/with-postgres)";
    source::Service sources;
    sources.Schema = source::Sources{{"schema.gql", ReadFile("schema.gql")}};
    sources.Connectors["seed"] = {{"seed.gql", ReadFile("seed.gql")}};
    base::Result<Side> mem = Side::Memory(sources);
    ASSERT_TRUE(mem.ok()) << mem.error().Message();
    base::Result<Side> pg = Side::Postgres(scratch_->pool(), "public", sources);
    ASSERT_TRUE(pg.ok()) << pg.error().Message();
    memory_ = std::make_unique<Side>(*mem);
    postgres_ = std::make_unique<Side>(*pg);
  }

  // Both sides back to the starting data; false (and a test failure) when
  // they do not get there alike.
  bool Reset() {
    for (const Side* side : {memory_.get(), postgres_.get()}) {
      for (const std::string& text : {Generator::Clear(), std::string(), Generator::Extremes()}) {
        result::Result r = text.empty() ? side->Run("seed", "Seed", {}, request::ExecuteMutation)
                                        : side->RunGraphql(text, "G", {});
        EXPECT_TRUE(r.Errors.empty() && !r.Status) << side->name << ": " << Canonical(r);
        if (!r.Errors.empty() || r.Status) return false;
      }
    }
    return true;
  }

  std::string State(const Side& side) { return Canonical(side.RunGraphql(Generator::Snapshot(), "G", {})); }

  // Runs `steps` steps of `seed`.
  void Run(uint64_t seed, int steps, Figures* f) {
    ASSERT_TRUE(Reset());
    Generator g(seed);
    for (int i = 0; i < steps; ++i) {
      GeneratedStep step = g.Next();
      ++f->steps;
      for (const std::string& r : step.risks) ++f->risks[r];
      if (!step.float_sums.empty()) ++f->risks["float sum or average selected"];
      result::Result pg_result = postgres_->RunGraphql(step.text, "G", {});
      result::Result mem_result = memory_->RunGraphql(step.text, "G", {});
      Answers a{step, mem_result, pg_result};
      a.pg = Compared(pg_result, true, 0, &step.unordered);
      a.mem = WithoutHiddenCauses(Compared(mem_result, true, 0, &step.unordered), a.pg);
      // A generated operation is valid: neither engine may refuse to run it.
      for (const result::Result* r : {&pg_result, &mem_result}) {
        if (r->Status && r->Status->code == grpc::StatusCode::INVALID_ARGUMENT) {
          ADD_FAILURE() << "seed " << seed << " step " << i << ": the generator wrote an invalid operation:\n"
                        << step.text << Canonical(*r);
        }
      }
      bool same = a.mem == a.pg;
      if (same && step.mutation) {
        a.mem += "\n-- data --\n" + State(*memory_);
        a.pg += "\n-- data --\n" + State(*postgres_);
        same = a.mem == a.pg;
      }
      if (same) {
        ++f->agree;
        continue;
      }
      const Named* named = nullptr;
      for (const Named& n : Divergences()) {
        if (n.explains(a)) {
          named = &n;
          break;
        }
      }
      if (named != nullptr) {
        static constexpr std::string_view kTag[] = {"kept", "TEMPORARY, pending elsewhere", "open"};
        ++f->explained[base::Sprintf("%s [%s]", named->name, kTag[named->kind])];
      } else if (++f->unexplained <= kShownDifferences) {
        ADD_FAILURE() << "seed " << seed << " step " << i << ": the engines differ\n"
                      << step.text << "memory:\n"
                      << a.mem << Details(mem_result) << "\npostgres:\n"
                      << a.pg << Details(pg_result);
      }
      if (step.mutation) {
        ++f->resets;
        ASSERT_TRUE(Reset());
      }
    }
  }

  void TearDown() override { FLAGS_minloglevel = saved_minloglevel_; }

  int saved_minloglevel_ = 0;
  std::unique_ptr<testutil::ScratchDB> scratch_;
  std::unique_ptr<Side> memory_, postgres_;
};

std::vector<uint64_t> Seeds() {
  const char* env = std::getenv("TESSARO_GENERATED_SEEDS");
  if (env == nullptr || *env == '\0') return {std::begin(kDefaultSeeds), std::end(kDefaultSeeds)};
  std::vector<uint64_t> out;
  std::string text(env);
  for (char& c : text) {
    if (c == ',') c = ' ';
  }
  std::istringstream in(text);
  for (uint64_t s; in >> s;) out.push_back(s);
  return out;
}

int Steps() {
  const char* env = std::getenv("TESSARO_GENERATED_STEPS");
  return env == nullptr || *env == '\0' ? kDefaultSteps : std::atoi(env);
}

TEST_F(GeneratedPgTest, EnginesAgree) {
  for (uint64_t seed : Seeds()) {
    Figures f;
    absl::Time start = absl::Now();
    Run(seed, Steps(), &f);
    std::cout << "generated differential, seed " << seed << ": " << f.steps << " steps, " << f.agree << " agree, "
              << f.steps - f.agree - f.unexplained << " differ as named, " << f.unexplained << " unexplained; "
              << f.resets << " resets; " << absl::FormatDuration(absl::Now() - start) << "\n";
    for (const auto& [name, n] : f.explained) std::cout << "  differ: " << n << " x " << name << "\n";
    for (const auto& [name, n] : f.risks) std::cout << "  steps using: " << n << " x " << name << "\n";
    EXPECT_EQ(f.unexplained, 0) << "seed " << seed;
  }
}

// The same seed gives the same operations; different seeds differ.
TEST(GeneratorTest, DeterministicPerSeed) {
  Generator a(7), b(7), c(8);
  std::string ta, tb, tc;
  for (int i = 0; i < 50; ++i) {
    ta += a.Next().text;
    tb += b.Next().text;
    tc += c.Next().text;
  }
  EXPECT_EQ(ta, tb);
  EXPECT_NE(ta, tc);
}

}  // namespace
}  // namespace tessaro::enginestest
