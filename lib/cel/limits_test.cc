// What an expression cannot make evaluation do: open files through time zone
// names, or grow values and loops without bound.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "lib/cel/program.h"
#include "lib/cel/zone.h"

namespace cel {
namespace {

using ::testing::HasSubstr;

// Built on the first call and kept until the process ends, so all evaluations share one
// environment.
std::shared_ptr<const Env> TestEnv() {
  static const auto* env = [] {
    // Without the system's comprehension nesting limit, which decoded
    // programs do not go through either.
    EnvOptions options = SystemEnvOptions();
    // The budget cases nest loops up to seven deep, and it is the evaluation limits that have to
    // stop them.
    options.comprehension_nesting_limit = 0;
    auto root = EnvBuilder(options).Build();
    EXPECT_TRUE(root.ok()) << root.error().Message();
    auto env = EnvBuilder(*root)
                   .AddVariable("s", Type::String())
                   .AddVariable("l", Type::List(Type::Int()))
                   .AddVariable("zone", Type::String())
                   .Build();
    EXPECT_TRUE(env.ok()) << env.error().Message();
    return new std::shared_ptr<const Env>(*env);
  }();
  return *env;
}

// The result of `text` with s = "ab", l = [0, …, 9] and `zone`.
Value Eval(std::string_view text, const EvalLimits& limits = EvalLimits(), std::string zone = "UTC") {
  // Compile and planning failures also come back as error values, which is why the tests compare
  // message text and not just is_error(). The limits reach only Evaluate, not the planning step.
  auto ast = AstOrIssues(TestEnv()->Compile(text));
  if (!ast.ok()) return Value::Error(ast.error());
  auto program = Program::Create(TestEnv(), *ast);
  if (!program.ok()) return Value::Error(program.error());
  MapActivation act;
  act.Bind("s", Value::String("ab"));
  std::vector<Value> digits;
  for (int i = 0; i < 10; ++i) digits.push_back(Value::Int(i));
  act.Bind("l", Value::List(std::move(digits)));
  act.Bind("zone", Value::String(std::move(zone)));
  return (*program)->Evaluate(act, limits);
}

TEST(ZoneTest, OnlyNamesOfTheZoneDatabaseAreLoaded) {
  const std::string at = "timestamp('2009-02-13T23:31:30Z').getHours(zone)";
  // The instant is 23:31:30 UTC. Tokyo is nine hours ahead, giving 8 on the next day; Buenos Aires
  // was two hours behind on that date, giving 21. Etc/GMT+2 also gives 21, since the sign in those
  // names is inverted and means two hours behind UTC.
  for (auto [zone, hours] : {std::pair{"UTC", 23}, std::pair{"Asia/Tokyo", 8}, std::pair{"US/Pacific", 15},
                             std::pair{"America/Argentina/Buenos_Aires", 21}, std::pair{"Etc/GMT+2", 21},
                             std::pair{"+05:30", 5}, std::pair{"-08:00", 15}}) {
    Value v = Eval(at, EvalLimits(), zone);
    ASSERT_TRUE(v.is_int()) << zone << ": " << v.DebugString();
    EXPECT_EQ(v.int_value(), hours) << zone;
  }

  // A named pipe would block the evaluation if the name were opened as a path.
  std::string fifo = (std::filesystem::path(testing::TempDir()) / "zone-fifo").string();
  // A failed assertion leaves the pipe behind, and mkfifo would then refuse the existing path on
  // the next run.
  std::filesystem::remove(fifo);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Covers absolute paths, dot segments, empty segments, a trailing slash, a database file that is
  // no zone, an unknown name, a trailing newline, an overlong name, a prefix with a colon and the
  // empty name.
  for (const std::string& zone :
       {fifo, std::string("/dev/stdin"), std::string("/usr/share/zoneinfo/Asia/Tokyo"),
        std::string("../zoneinfo/Asia/Tokyo"), std::string("Asia/../Asia/Tokyo"), std::string("./UTC"),
        std::string("Asia//Tokyo"), std::string("Asia/Tokyo/"), std::string("zone.tab"),
        std::string("Mars/Olympus"), std::string("Asia/Tokyo\n"), std::string(65, 'A'), std::string("file:UTC"),
        std::string("")}) {
    Value v = Eval(at, EvalLimits(), zone);
    ASSERT_TRUE(v.is_error()) << zone << ": " << v.DebugString();
    EXPECT_THAT(v.error().Message(), HasSubstr("unknown time zone")) << zone;
  }
  std::filesystem::remove(fifo);

  EXPECT_TRUE(IsZoneName("America/Port-au-Prince"));
  // A run of As names no real zone yet passes up to the length bound: IsZoneName judges the form
  // of a name, not whether the zone exists.
  EXPECT_TRUE(IsZoneName(std::string(kMaxZoneNameBytes, 'A')));
  EXPECT_FALSE(IsZoneName(std::string(kMaxZoneNameBytes + 1, 'A')));
  EXPECT_FALSE(IsZoneName("/UTC"));
  EXPECT_FALSE(IsZoneName(".."));
}

TEST(BudgetTest, GrowingValuesAndLoopsStopAtTheLimits) {
  // Eight chained replacements would ask for 8^9 bytes: the constant folding
  // of planning and the evaluation both stop at the size of one string.
  std::string chain = "'aaaaaaaa'";
  // Here s is "ab", so each step multiplies the a's by eight and keeps the b. Eight steps ask for
  // 8^8 + 1 = 16777217 bytes, one over the default limit.
  std::string on_variable = "s";
  for (int i = 0; i < 8; ++i) {
    chain += ".replace('a', 'aaaaaaaa')";
    on_variable += ".replace('a', 'aaaaaaaa')";
  }
  EvalLimits small;
  // Replacing the empty string inserts at every gap, ends included: "ab" grows from 2 to 32, 362
  // and then 3992 bytes. In the join case ten strings of 98 bytes would fit, but nine separators
  // of 10 bytes bring the total to 1070.
  small.max_text_bytes = 1000;
  // Reached by splitting, by adding lists together and by a plain list literal, while the strings
  // involved stay under the text limit.
  small.max_entries = 100;
  // Predicates that never decide early force full loops over the ten entries. Three levels take 10
  // + 100 + 1000 = 1110 iterations and pass; a fourth adds 10000 and fails. Seven levels exceed
  // even the default million.
  small.max_iterations = 5000;
  // Catches many small values: each of 100 passes makes a 122-byte replacement and a 123-byte
  // formatted string, 24500 bytes together, though none comes near the limit for one string.
  small.max_produced_bytes = 20000;

  struct Case {
    std::string expr;
    EvalLimits limits;
    const char* error;  // nullptr: succeeds
  };
  // Ends before the size, which differs from case to case.
  const char* kText = "evaluation limit exceeded: a string or bytes value of";
  const char* kEntries = "evaluation limit exceeded: a list or map of";
  const char* kIterations = "evaluation limit exceeded: more than 5000 comprehension iterations";
  const char* kTotal = "evaluation limit exceeded: the values produced exceed 20000 bytes in total";
  const std::vector<Case> cases = {
      {chain, EvalLimits(), "exceeds 16777216 bytes"},
      {on_variable, EvalLimits(), "exceeds 16777216 bytes"},
      {"size(" + chain.substr(0, chain.size() - 4 * 25) + ")", EvalLimits(), nullptr},
      {"s.replace('', 'xxxxxxxxxx').replace('', 'xxxxxxxxxx').replace('', 'xxxxxxxxxx')", small, kText},
      {"s + s", small, nullptr},
      {"[s.replace('', 'x' + 'x'.replace('', '-')), 'y'].join('z'.replace('', s.replace('', '12345')))", small,
       nullptr},
      {"l.map(a, 'abcdefghij'.replace('', 'xyzxyzxy')).join('0123456789')", small, kText},
      {"'a,'.replace('', ',').replace(',', ',,,,,,,,,,').replace(',', ',,,').split(',')", small, kEntries},
      {"l.map(a, l.map(b, a * b)).map(x, x + x + x + x + x + x + x + x + x + x + x)", small, kEntries},
      {"l.exists(a, l.exists(b, l.exists(c, l.exists(d, false))))", small, kIterations},
      {"l.all(a, l.all(b, l.all(c, true)))", small, nullptr},
      {"l.exists(a, l.exists(b, l.exists(c, l.exists(d, l.exists(e, l.exists(f, l.exists(g, false)))))))",
       EvalLimits(), "more than 1000000 comprehension iterations"},
      {"l.map(a, l.map(b, '%s%s'.format([s.replace('', '0123456789012345678901234567890123456789'), a])))", small,
       kTotal},
      {"'%s%s%s%s%s%s%s%s%s%s'.format(l.map(a, s.replace('', '0123456789012345678901234567890123456789')))", small,
       kText},
      {"l.map(a, [a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, "
       "a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, "
       "a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a]"
       ".size())",
       small, kEntries},
  };
  for (const Case& c : cases) {
    Value v = Eval(c.expr, c.limits);
    if (c.error == nullptr) {
      EXPECT_FALSE(v.is_error()) << c.expr << ": " << v.DebugString();
      continue;
    }
    // Has to be fatal, because the next line reads the error. The printout is cut since a value
    // that wrongly got through may be megabytes long.
    ASSERT_TRUE(v.is_error()) << c.expr << ": " << v.DebugString().substr(0, 200);
    EXPECT_THAT(v.error().Message(), HasSubstr(c.error)) << c.expr;
  }
}

}  // namespace
}  // namespace cel
