/*
 * Compiles expressions, plans them with Program::Create and evaluates them against an activation,
 * then checks the value, its printed form or the error and its causes. The table tests go through
 * EvalString, which uses the plain system environment and binds no variables. Other tests extend
 * that environment with variables, functions or a type provider and call Eval, which plans a new
 * program each time. Tests of behaviour that spans evaluations keep one program and run it
 * repeatedly, with differently shaped data or from several threads.
 */
#include "lib/cel/program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "lib/base/format.h"
#include "lib/cel/host.h"

namespace cel {
namespace {

using ::testing::HasSubstr;

// Builds a new environment on each call. Tests either use it as it is or pass it to EnvBuilder as
// the parent of a larger one.
std::shared_ptr<const Env> SystemRoot() {
  auto root = EnvBuilder(SystemEnvOptions()).Build();
  EXPECT_TRUE(root.ok()) << root.error().Message();
  return *root;
}

// Compile and planning failures are returned as error values, so callers check them the same way
// as evaluation errors. Since the program is planned anew here, nothing it remembers carries over
// to the next call.
Value Eval(const std::shared_ptr<const Env>& env, std::string_view text, const Activation& act) {
  auto ast = cel::AstOrIssues(env->Compile(text));
  if (!ast.ok()) return Value::Error(ast.error());
  auto program = Program::Create(env, *ast);
  if (!program.ok()) return Value::Error(program.error());
  return (*program)->Evaluate(act);
}

std::string EvalString(std::string_view text) {
  // Built on first use and shared by all later rows. It is held through a pointer that is never
  // deleted, so no destructor runs for it at exit.
  static const auto* root = new std::shared_ptr<const Env>(SystemRoot());
  MapActivation act;
  return Eval(*root, text, act).DebugString();
}

struct Case {
  const char* expr;
  const char* want;  // DebugString of the result; errors as error(<substring>)
};

// Uses EXPECT checks so that one failing row does not hide the rows after it.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string got = EvalString(c.expr);
    std::string want = c.want;
    if (want.starts_with("error(")) {
      EXPECT_TRUE(got.starts_with("error(")) << c.expr << " gives " << got;
      // Cuts the six characters of "error(" and the closing parenthesis: for "error(range)",
      // twelve characters long, substr(6, 5) leaves "range". The rest need only occur somewhere in
      // the actual message.
      EXPECT_THAT(got, HasSubstr(want.substr(6, want.size() - 7))) << c.expr;
    } else {
      EXPECT_EQ(got, want) << c.expr;
    }
  }
}

// The getters differ in where they count from. For 13 February, getMonth gives 1 and getDayOfMonth
// 12, both from zero, while getDate gives 13. getDayOfYear gives 43 because 31 + 13 is the 44th
// day, and getDayOfWeek gives 5 for a Friday with Sunday as 0. A zone is applied first: 23:31 UTC
// is 15:31 in Los Angeles and 05:01 the next day at +05:30.
TEST(ProgramTest, TimestampsAndDurations) {
  // On durations, getMinutes gives the whole length, 62 for 3723.5s, but getMilliseconds gives
  // only the part below a second, 234 for 61.234s. The overflow row adds up to 2562048 hours, just
  // past the roughly 2562047.79 hours that a signed 64-bit count of nanoseconds can hold.
  RunTable({
      {"timestamp('2009-02-13T23:31:30Z') + duration('1h30m')", "timestamp(\"2009-02-14T01:01:30Z\")"},
      {"timestamp('2009-02-13T23:31:30Z') - timestamp('2009-02-13T23:31:00.5Z')", "duration(\"29.5s\")"},
      {"string(timestamp('2009-02-13T23:31:30.120Z'))", "\"2009-02-13T23:31:30.12Z\""},
      {"string(duration('-1.5s'))", "\"-1.5s\""},
      {"int(timestamp('1970-01-01T00:00:01Z'))", "1"},
      {"timestamp('2009-02-13T23:31:30Z').getHours('America/Los_Angeles')", "15"},
      {"timestamp('2009-02-13T23:31:30Z').getHours('+05:30')", "5"},
      {"timestamp('2009-02-13T23:31:30Z').getMonth()", "1"},
      {"timestamp('2009-02-13T23:31:30Z').getDate()", "13"},
      {"timestamp('2009-02-13T23:31:30Z').getDayOfMonth()", "12"},
      {"timestamp('2009-02-13T23:31:30Z').getDayOfWeek()", "5"},
      {"timestamp('2009-02-13T23:31:30Z').getDayOfYear()", "43"},
      {"timestamp('2009-02-13T23:31:30.250Z').getMilliseconds()", "250"},
      {"duration('3723.5s').getMinutes()", "62"},
      {"duration('61.234s').getMilliseconds()", "234"},
      {"timestamp('2009-02-13T23:31:30Z').getHours('Mars/Olympus')", "error(unknown time zone)"},
      {"timestamp('9999-12-31T23:59:59Z') + duration('1s')", "error(timestamp out of range)"},
      {"duration('2562047h') + duration('1h')", "error(overflow)"},
      {"timestamp('0001-01-01T00:00:00Z') - timestamp('9999-12-31T00:00:00Z')", "error(out of range)"},
      {"duration('1s') < duration('2s') && timestamp(1) > timestamp(0)", "true"},
  });
}

// Positions count code points, not bytes: in 'héllo wörld' the ö is at 7, though its UTF-8 byte
// offset is 8. A position equal to the length is still accepted, so 'abc'.charAt(3) is an empty
// string and charAt(4) an error. lowerAscii and upperAscii leave letters such as À unchanged.
TEST(ProgramTest, StringsExtension) {
  // A limit on split keeps the remainder in the last piece, and a limit of 0 gives an empty list.
  // With %x a string is written as the hex of its bytes, so 'hi' becomes 6869. The last row guards
  // against a fixed-size buffer: 1e300 has 301 digits before the point, and with the point and two
  // decimals that makes 304.
  RunTable({
      {"'héllo'.charAt(1)", "\"é\""},
      {"'abc'.charAt(3)", "\"\""},
      {"'abc'.charAt(4)", "error(index out of range: 4)"},
      {"'héllo wörld'.indexOf('ö')", "7"},
      {"'hello'.indexOf('l', 3)", "3"},
      {"'hello'.indexOf('', 2)", "2"},
      {"'hello'.indexOf('x', 6)", "error(index out of range: 6)"},
      {"'hello'.lastIndexOf('l')", "3"},
      {"'hello'.lastIndexOf('l', 2)", "2"},
      {"'ÀbC'.lowerAscii() + 'àBc'.upperAscii()", "\"ÀbcàBC\""},
      {"'aaa'.replace('a', 'b', 2)", "\"bba\""},
      {"'abc'.replace('', '-')", "\"-a-b-c-\""},
      {"'a,b,c'.split(',')", "[\"a\", \"b\", \"c\"]"},
      {"'a,b,c'.split(',', 2)", "[\"a\", \"b,c\"]"},
      {"'a,b'.split(',', 0)", "[]"},
      {"'héllo'.substring(1, 3)", "\"él\""},
      {"'abc'.substring(2, 1)", "error(invalid substring range)"},
      {"' \\t\\u00a0x y\\n'.trim()", "\"x y\""},
      {"['a', 'b'].join() + ['a', 'b'].join('-')", "\"aba-b\""},
      {"strings.quote('a\"b\\n\\u00ff')", "\"\\\"a\\\\\\\"b\\\\n\u00ff\\\"\""},
      {"'héllo'.reverse()", "\"olléh\""},
      {"'%s|%d|%.2f|%e|%x|%X|%o|%b|%%'.format(['a', -3, 1.239, 1234.5, 'hi', 255, 8, 5])",
       "\"a|-3|1.24|1.234500e+03|6869|FF|10|101|%\""},
      {"'%s'.format([[1, 'a', null, {'k': 2.5}, duration('90s'), timestamp(0)]])",
       "\"[1, a, null, {k: 2.5}, 90s, 1970-01-01T00:00:00Z]\""},
      {"'%d'.format([1.5])", "error(invalid argument for %d)"},
      {"'%s %s'.format(['one'])", "error(out of range)"},
      {"'%.101f'.format([1.0])", "error(precision above 100)"},
      {"size('%.2f'.format([1e300]))", "304"},
  });
}

// The smallest int divided by -1 would be 9223372036854775808, one more than an int can hold, so
// it must be an error. Conversion to int drops the fraction: 12 + 2 + 2 is 16.
TEST(ProgramTest, ArithmeticConversionsAndContainers) {
  // Numbers compare across kinds, also as keys and indexes: 1 and 1u are a repeated key, and an
  // index may be 1u or 0.0. The three-argument map applies its filter first, so 4 / x is not
  // evaluated for 0, while the filter that divides by 0 fails. An empty Int64Value counts as 0,
  // which gives 5 + 0.
  RunTable({
      {"7 / 0", "error(division by zero)"},
      {"7 % 0", "error(modulus by zero)"},
      {"-9223372036854775808 / -1", "error(overflow)"},
      {"uint(-1)", "error(range)"},
      {"int('12') + int(2.9) + int(2u)", "16"},
      {"double('1e3') + double(1) + double(2u)", "1003.0"},
      {"bool('true') && !bool('f')", "true"},
      {"string(b'\\xff')", "error(invalid UTF-8)"},
      {"type(1) == int && type('a') == string && type([]) == list", "true"},
      {"dyn(3.0) in [1, 2, 3] && dyn(2u) in {1: 'a', 2: 'b'}", "true"},
      {"{1: 'a', 1u: 'b'}", "error(repeated key)"},
      {"{'a': 1}['b']", "error(no such key)"},
      {"[1, 2][dyn(1u)] + [1, 2][dyn(0.0)]", "3"},
      {"[1, 2][2]", "error(index out of range: 2)"},
      {"has({'a': 1}.a) && !has({'a': 1}.b)", "true"},
      {"[1, 2, 3].filter(x, x > 1).map(x, x * 10)", "[20, 30]"},
      {"[1, 2, 0].filter(x, 4 / x > 1)", "error(division by zero)"},
      {"[1, 2, 0].map(x, x > 0, 4 / x)", "[4, 2]"},
      {"{'a': 1, 'b': 2}.exists_one(k, k == 'b')", "true"},
      {"1 < 1.5 && 2u > 1 && 1.0 <= 1u", "true"},
      {"'abc'.matches('^a.c$') && matches('xyz', 'y')", "true"},
      {"google.protobuf.Int32Value{value: 5} + google.protobuf.Int64Value{}", "5"},
      {"google.protobuf.Timestamp{seconds: 1}", "timestamp(\"1970-01-01T00:00:01Z\")"},
  });
}

TEST(ProgramTest, ErrorsKeepTheHostErrorAndItsCauses) {
  auto env = EnvBuilder(SystemRoot()).AddVariable("limit", Type::Int()).AddVariable("x", Type::Int()).Build();
  ASSERT_TRUE(env.ok());
  static const base::Error missing = base::New("is missing");
  int reads = 0;
  MapActivation act;
  // The producer always fails and counts its runs. The count also shows where the result is kept:
  // each Eval below plans its own program, so a single run means the activation holds on to the
  // error.
  act.BindLazy("limit", [&] {
    ++reads;
    return Value::Error(base::Errorf("$%s %w", "limit", missing));
  });
  act.Bind("x", Value::Int(3));

  Value v = Eval(*env, "x + limit > 2", act);
  ASSERT_TRUE(v.is_error()) << v.DebugString();
  EXPECT_EQ(v.error().Message(), "$limit is missing");
  EXPECT_TRUE(base::Is(v.error(), missing));
  // A failed binding fails only evaluations that need it.
  EXPECT_TRUE(Eval(*env, "x == 3 || limit > 2", act).is_true());
  // The failing operand comes first here, so the error has to be held back until the right side
  // has been tried. A true operand decides an || from either side.
  EXPECT_TRUE(Eval(*env, "limit > 2 || x == 3", act).is_true());
  // The producer runs once per activation, however often the name is read.
  EXPECT_EQ(reads, 1);

  // A fresh activation with a producer that would raise the count to 2 if it ran.
  MapActivation lazy;
  lazy.BindLazy("limit", [&] {
    ++reads;
    return Value::Int(1);
  });
  lazy.Bind("x", Value::Int(3));
  EXPECT_TRUE(Eval(*env, "x == 3", lazy).is_true());
  EXPECT_EQ(reads, 1);  // never read, never computed
}

TEST(ProgramTest, FunctionsBoundPerEvaluation) {
  // The overload is declared without an implementation, so planning succeeds and the function is
  // looked up by its overload id in the activation of each evaluation.
  auto env = EnvBuilder(SystemRoot()).AddFunction({"uuidV4", {GlobalOverload("uuidv4_func", {}, Type::String())}}).Build();
  ASSERT_TRUE(env.ok()) << env.error().Message();
  auto ast = cel::AstOrIssues((*env)->Compile("uuidV4() != uuidV4() && size(uuidV4()) == 32"));
  ASSERT_TRUE(ast.ok());
  auto program = Program::Create(*env, *ast);
  ASSERT_TRUE(program.ok());

  MapActivation none;
  Value unbound = (*program)->Evaluate(none);
  // An unbound function is an error value that names the overload id, so the evaluation itself
  // still returns normally.
  ASSERT_TRUE(unbound.is_error());
  EXPECT_THAT(unbound.error().Message(), HasSubstr("uuidv4_func"));

  int calls = 0;
  MapActivation act;
  // Each call returns a different string of 32 digits, since the counter is padded with zeros.
  // That makes the two sides of != differ and satisfies the size check.
  act.BindFunction("uuidv4_func", MakeFunction([&](std::span<const Value>, const CallContext&) {
                     return Value::String(base::Sprintf("%032d", ++calls));
                   }));
  EXPECT_TRUE((*program)->Evaluate(act).is_true());
  // The expression has three calls, and each must reach the function. A result reused between
  // calls with the same empty argument list would give a lower count and make the two ids equal.
  EXPECT_EQ(calls, 3);

  static const base::Error entropy = base::New("no entropy");
  MapActivation failing;
  // The wrapped cause must still be found after the error has passed through !=, size and &&.
  failing.BindFunction("uuidv4_func", MakeFunction([](std::span<const Value>, const CallContext&) {
                         return Value::Error(base::Errorf("failed to generate UUID: %w", entropy));
                       }));
  Value v = (*program)->Evaluate(failing);
  ASSERT_TRUE(v.is_error());
  EXPECT_TRUE(base::Is(v.error(), entropy));
}

TEST(ProgramTest, OverloadsChosenByArgumentKindsAtRunTime) {
  FunctionDecl describe{"describe",
                        {GlobalOverload("describe_int", {Type::Int()}, Type::String()),
                         GlobalOverload("describe_string", {Type::String()}, Type::String())}};
  // The indexes follow the order of the overload list above: 0 takes an int and 1 a string.
  describe.overloads[0].impl =
      MakeFunction([](std::span<const Value> a, const CallContext&) { return Value::String("int"); });
  describe.overloads[1].impl =
      MakeFunction([](std::span<const Value> a, const CallContext&) { return Value::String("string"); });
  // The values of m are Dyn, so the checker cannot settle on one overload of describe and the
  // choice falls to evaluation, by the kind of the value found.
  auto env = EnvBuilder(SystemRoot()).AddFunction(describe).AddVariable("m", Type::Map(Type::String(), Type::Dyn())).Build();
  ASSERT_TRUE(env.ok()) << env.error().Message();
  MapActivation act;
  act.Bind("m", Value::Map({{Value::String("a"), Value::Int(1)}, {Value::String("b"), Value::String("x")},
                            {Value::String("c"), Value::Bool(true)}}));
  EXPECT_EQ(Eval(*env, "describe(m.a) + describe(m.b)", act).DebugString(), "\"intstring\"");
  // m.c is a bool, which neither overload accepts.
  EXPECT_THAT(Eval(*env, "describe(m.c)", act).DebugString(), HasSubstr("no such overload"));
}

// A provider of one host struct type whose fields are read from maps with the
// host's own errors.
class RequestProvider final : public TypeProvider {
 public:
  // Answers for qtx.request and passes other names on to the standard provider, so the standard
  // struct types can still be found through this one. The other two lookups follow the same rule.
  std::optional<Type> FindStructType(std::string_view name) const override {
    if (name == "qtx.request") return Type::Struct("qtx.request");
    return StandardTypeProvider()->FindStructType(name);
  }
  std::optional<std::vector<std::string>> FindStructFieldNames(std::string_view name) const override {
    if (name == "qtx.request") return std::vector<std::string>{"uid"};
    return StandardTypeProvider()->FindStructFieldNames(name);
  }
  std::optional<FieldType> FindStructFieldType(std::string_view name, std::string_view field) const override {
    if (name != "qtx.request") return StandardTypeProvider()->FindStructFieldType(name, field);
    // A field other than uid on the known type is reported as absent here and is not passed on to
    // the standard provider.
    if (field != "uid") return std::nullopt;
    // The type is nullable so that comparing request.uid with null passes the checker.
    FieldType ft{Type::Nullable(Type::String())};
    // Tests whether the key is present, not what it holds, so a uid that is present but null
    // counts as set.
    ft.is_set = [](const Value& v) { return v.is_map() && v.map().FindString("uid") != nullptr; };
    // There are three outcomes: a null receiver has its own error, a map without the key or a
    // value that is not a map gives an error that wraps Missing(), and otherwise the stored value
    // is returned, even if it is null.
    ft.get_from = [](const Value& v) {
      if (v.is_null()) return ErrorValue("cannot read fields of null (reading \"uid\")");
      const Value* found = v.is_map() ? v.map().FindString("uid") : nullptr;
      return found ? *found : Value::Error(base::Errorf("field uid %w", Missing()));
    };
    return ft;
  }
  static const base::Error& Missing() {
    static const base::Error e = base::New("is missing");
    return e;
  }
};

TEST(ProgramTest, ProviderFieldsAndConstruction) {
  auto env = EnvBuilder(SystemRoot())
                 .SetTypeProvider(std::make_shared<RequestProvider>())
                 .AddVariable("request", Type::Struct("qtx.request"))
                 .Build();
  ASSERT_TRUE(env.ok());
  MapActivation act;
  // A default Value is null, so the key uid exists and holds null. Presence and value are thus
  // checked separately.
  act.Bind("request", Value::Map({{Value::String("uid"), Value()}}));
  EXPECT_TRUE(Eval(*env, "has(request.uid) && request.uid == null", act).is_true());

  MapActivation empty;
  empty.Bind("request", Value::Map(std::vector<std::pair<Value, Value>>{}));
  // With an empty map the read must fail with the provider's own message and cause, not the
  // general "no such key" of a map, while has() on the same field is simply false.
  Value v = Eval(*env, "request.uid == 'u1'", empty);
  ASSERT_TRUE(v.is_error());
  EXPECT_EQ(v.error().Message(), "field uid is missing");
  EXPECT_TRUE(base::Is(v.error(), RequestProvider::Missing()));
  EXPECT_TRUE(Eval(*env, "has(request.uid)", empty).is_false());

  // None of the provider's overrides builds a value, so constructing the type ends in an error.
  Value made = Eval(*env, "qtx.request{uid: 'x'}", empty);
  ASSERT_TRUE(made.is_error());
  EXPECT_EQ(made.error().Message(), "cannot instantiate type 'qtx.request'");
}

TEST(ProgramTest, OneProgramServesManyThreads) {
  auto env = EnvBuilder(SystemRoot()).AddVariable("vars", Type::Map(Type::String(), Type::Dyn())).Build();
  ASSERT_TRUE(env.ok());
  // The prefix 'a' keeps 'ab' and drops 'cd', and map then appends '!', so a correct evaluation is
  // true. The comprehensions need slots for their variables, and these must be separate for each
  // evaluation for concurrent runs not to disturb each other.
  auto ast = cel::AstOrIssues((*env)->Compile("vars.items.filter(i, i.startsWith(vars.prefix)).map(i, i + '!') == ['ab!']"));
  ASSERT_TRUE(ast.ok());
  auto program = Program::Create(*env, *ast);
  ASSERT_TRUE(program.ok());
  // Shared data too: values are shared between threads by reference.
  Value vars = Value::Map({{Value::String("items"), Value::List({Value::String("ab"), Value::String("cd")})},
                           {Value::String("prefix"), Value::String("a")}});
  // The threads only count successes, and the one check is made on the main thread after they have
  // finished. The counter is atomic because the four threads increment it without a lock.
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        // Each evaluation has its own activation, while the program and the contents of vars are
        // shared.
        MapActivation act;
        act.Bind("vars", vars);
        if ((*program)->Evaluate(act).is_true()) ++ok;
      }
    });
  }
  // The joins must come before the count is read and before the locals captured by reference go
  // out of scope. Four threads with 2000 rounds each make 8000.
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(ok.load(), 8000);
}

// Field selections and variable reads remember where they found their name
// last; a map of another shape (or an activation bound in another order)
// must still give the right value, never the one at the remembered position.
TEST(ProgramTest, ReadsOfDifferentlyShapedValuesFindTheirOwnNames) {
  auto env = EnvBuilder(SystemRoot())
                 .AddVariable("a", Type::Map(Type::String(), Type::Dyn()))
                 .AddVariable("b", Type::Map(Type::String(), Type::Dyn()))
                 .Build();
  ASSERT_TRUE(env.ok());
  // Two kinds of read are covered: the selection i.field_long_name runs once per item within one
  // evaluation, and the reads of a, b and b.k repeat over the rounds below with a new activation
  // each time.
  auto ast = cel::AstOrIssues((*env)->Compile("a.items.map(i, i.field_long_name) + [b.k]"));
  ASSERT_TRUE(ast.ok());
  auto program = Program::Create(*env, *ast);
  ASSERT_TRUE(program.ok());
  // Builds a map with its entries in the order given, so a test can choose the position at which a
  // name is found.
  auto item = [](std::vector<std::pair<std::string, int64_t>> fields) {
    std::vector<std::pair<Value, Value>> entries;
    for (const auto& [k, v] : fields) entries.emplace_back(Value::String(k), Value::Int(v));
    return Value::Map(std::move(entries));
  };
  std::vector<std::pair<std::string, int64_t>> wide;  // past the size searched linearly
  // The names field_long_nam0 to field_long_nam9 have the same length as the wanted name and
  // differ only in the last character, so comparing lengths or leading bytes is not enough. The
  // wanted entry is added last, at position 12.
  for (int i = 0; i < 12; ++i) wide.emplace_back(base::Sprintf("field_long_nam%d", i), 100 + i);
  wide.emplace_back("field_long_name", 5);
  // Keys sharing the first eight bytes, and the name at every position.
  Value items = Value::List({item({{"field_long_name", 1}, {"x", 0}}), item({{"x", 0}, {"field_long_name", 2}}),
                             item({{"field_long_namf", 9}, {"field_long_name", 3}}), item({{"field_long_name", 4}}),
                             item(wide), item({{"x", 0}, {"field_long_name", 6}})});
  for (int round = 0; round < 3; ++round) {
    // Bound in another order after the first round, one of them lazily: the
    // last round finds the lazy name at its remembered position, still to
    // be produced.
    MapActivation act;
    // In this round items and k are both at position 0 of their maps. In the later rounds both
    // move to position 1, behind x and j, and b is bound before a.
    if (round == 0) {
      act.Bind("a", Value::Map({{Value::String("items"), items}}));
      act.Bind("b", item({{"k", 7}}));
    } else {
      act.BindLazy("b", [&] { return item({{"j", 0}, {"k", 8}}); });
      act.Bind("a", Value::Map({{Value::String("x"), Value()}, {Value::String("items"), items}}));
    }
    // The first six numbers follow the order of the items, so a wrong entry shows which shape was
    // misread. The last comes from b: 7 in the first round and 8 afterwards.
    EXPECT_EQ((*program)->Evaluate(act).DebugString(), round == 0 ? "[1, 2, 3, 4, 5, 6, 7]" : "[1, 2, 3, 4, 5, 6, 8]");
  }
  // Evaluates the same program, with its positions already remembered, on an item whose single key
  // differs from the wanted name in the last letter. The result must be the missing key error, not
  // the 1 stored there.
  MapActivation missing;
  missing.Bind("a", Value::Map({{Value::String("items"), Value::List({item({{"field_long_namf", 1}})})}}));
  missing.Bind("b", item({{"k", 7}}));
  Value v = (*program)->Evaluate(missing);
  ASSERT_TRUE(v.is_error());
  EXPECT_EQ(v.error().Message(), "no such key: field_long_name");
}

TEST(ProgramTest, ComparisonsAndStringTestsKeepTheirOverloads) {
  auto env = EnvBuilder(SystemRoot()).AddVariable("d", Type::Map(Type::String(), Type::Dyn())).Build();
  ASSERT_TRUE(env.ok());
  MapActivation act;
  // The same number is stored as an int, a double and a uint. Since the values of d are Dyn, the
  // operators meet these kinds only during evaluation.
  act.Bind("d", Value::Map({{Value::String("n"), Value::Int(3)},
                            {Value::String("f"), Value::Double(3.0)},
                            {Value::String("s"), Value::String("user@x.com")},
                            {Value::String("u"), Value::Uint(3)}}));
  // Rows with operands of the wrong kind must still report the missing overload, in the string
  // tests with the kinds of both arguments. The last row checks that an error in the receiver is
  // passed on unchanged and not turned into an overload error.
  for (const auto& [expr, want] : std::vector<std::pair<std::string, std::string>>{
           {"d.n == d.f && d.n == d.u && d.n != 4 && d.n < 4 && d.n >= 3 && !(d.n > 3)", "true"},
           {"d.s == 'user@x.com' && d.s != 'user@x.co' && d.s.endsWith('@x.com')", "true"},
           {"d.s.startsWith('user') && d.s.contains('@') && !d.s.contains('@y')", "true"},
           {"d.n < 'a'", "error(no such overload)"},
           {"d.n.endsWith('3')", "error(no such overload: endsWith(int, string))"},
           {"d.s.startsWith(d.n)", "error(no such overload: startsWith(string, int))"},
           {"d.missing.endsWith('x')", "error(no such key: missing)"},
       }) {
    std::string got = Eval(*env, expr, act).DebugString();
    if (want.starts_with("error(")) {
      // Only the final parenthesis is cut, so the one that closes the argument list in
      // "endsWith(int, string)" remains part of the expected text.
      EXPECT_THAT(got, HasSubstr(want.substr(6, want.size() - 7))) << expr;
    } else {
      EXPECT_EQ(got, want) << expr;
    }
  }
}

TEST(ProgramTest, UncheckedTreesResolveNamesAtRunTime) {
  auto env = SystemRoot();
  // Parse, unlike Compile, does not check the expression, so the undeclared names a.b.c and x.y
  // are accepted and the tree carries no variable references.
  auto ast = env->Parse("a.b.c + '/' + x.y");
  ASSERT_TRUE(ast.ok());
  auto program = Program::Create(env, *ast);
  ASSERT_TRUE(program.ok());
  MapActivation act;
  // Gives a.b.c a second possible reading, the field c of a.b. The full name is bound as well and
  // must win. For x.y there is no such binding, so x is read and its field y selected.
  act.Bind("a.b", Value::Map({{Value::String("c"), Value::String("shadowed")}}));
  act.Bind("a.b.c", Value::String("longest"));
  act.Bind("x", Value::Map({{Value::String("y"), Value::String("field")}}));
  EXPECT_EQ((*program)->Evaluate(act).DebugString(), "\"longest/field\"");
}

TEST(ProgramTest, HostValuesConvertBothWays) {
  // The printed form below lists the fields in the order given here. A date becomes a timestamp at
  // midnight UTC, a UUID a string of 32 hex digits without dashes, and a default host value inside
  // the list becomes null.
  base::Object obj{{"n", base::Value::Int(3)},
                   {"big", base::Value::Int64(1) },
                   {"day", base::Value(base::Date{2024, 2, 29})},
                   {"id", base::Value(*base::UUID::Parse("123e4567-e89b-42d3-a456-426614174000"))},
                   {"tags", base::Value(base::List{base::Value("a"), base::Value()})}};
  Value v = FromHost(base::Value(obj));
  EXPECT_EQ(v.DebugString(),
            "{\"n\": 3, \"big\": 1, \"day\": timestamp(\"2024-02-29T00:00:00Z\"), "
            "\"id\": \"123e4567e89b42d3a456426614174000\", \"tags\": [\"a\", null]}");
  auto back = ToHost(Value::Map({{Value::String("k"), Value::List({Value::Uint(2), Value::Double(1.5)})}}));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(base::Sprintf("%v", *back), "map[k:[2 1.5]]");
  // Conversion to the host can fail: a map with an int key is refused, and so is a uint too large
  // for a signed 64-bit integer.
  EXPECT_FALSE(ToHost(Value::Map({{Value::Int(1), Value::Int(2)}})).ok());
  EXPECT_FALSE(ToHost(Value::Uint(UINT64_MAX)).ok());
}

}  // namespace
}  // namespace cel
