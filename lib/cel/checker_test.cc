/*
 * Compiles short expressions and compares the printed type, the issue text or the rewritten tree
 * with what the checker should give. The CheckerTest fixture builds a root environment from
 * SystemEnvOptions and on top of it one with test variables and with struct types from
 * TestProvider, which hands unknown names to the root's provider. The table tests run through the
 * fixture's TypeOf, which folds success and failure into one string. Tests that need the options
 * off, or other declarations, build their own environment, and the last two use Type and
 * IsAssignable without one.
 */
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/format.h"
#include "lib/cel/env.h"
#include "lib/cel/parser.h"

namespace cel {
namespace {

using ::testing::HasSubstr;

// Struct types for tests, asking `base` about every other name.
class TestProvider : public TypeProvider {
 public:
  // Shares ownership of the base provider. It must not be null, since a lookup of an unknown name
  // dereferences it.
  explicit TestProvider(std::shared_ptr<const TypeProvider> base) : base_(std::move(base)) {}

  // Adding a name again replaces its fields. A field may name a struct that is added later, or the
  // struct itself, because the type of a field is looked up by name only when an expression uses
  // it.
  void Add(std::string name, std::map<std::string, Type> fields) { structs_[std::move(name)] = std::move(fields); }

  std::optional<Type> FindStructType(std::string_view name) const override {
    // The map is keyed by std::string with the default ordering, so a string_view has to be
    // converted before each lookup.
    if (structs_.contains(std::string(name))) return Type::Struct(std::string(name));
    return base_->FindStructType(name);
  }
  std::optional<std::vector<std::string>> FindStructFieldNames(std::string_view name) const override {
    auto it = structs_.find(std::string(name));
    if (it == structs_.end()) return base_->FindStructFieldNames(name);
    std::vector<std::string> names;
    // The names come out in alphabetical order, since the fields sit in a std::map, and not in the
    // order they were written.
    for (const auto& [f, t] : it->second) names.push_back(f);
    return names;
  }
  std::optional<FieldType> FindStructFieldType(std::string_view name, std::string_view field) const override {
    auto it = structs_.find(std::string(name));
    if (it == structs_.end()) return base_->FindStructFieldType(name, field);
    auto f = it->second.find(std::string(field));
    // A struct known here is not looked up in the base, so a missing field ends the search. The
    // checker turns this nullopt into "undefined field".
    if (f == it->second.end()) return std::nullopt;
    return FieldType{f->second};
  }

 private:
  std::shared_ptr<const TypeProvider> base_;
  std::map<std::string, std::map<std::string, Type>> structs_;
};

// GoogleTest creates a new fixture object for each test, so both environments are rebuilt every
// time and no test sees another's changes.
class CheckerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto root = EnvBuilder(SystemEnvOptions()).Build();
    ASSERT_TRUE(root.ok()) << root.error().Message();
    root_ = *root;
    // Wrapping the root's provider keeps names such as google.protobuf.Timestamp resolvable once
    // this provider takes its place in the environment.
    auto provider = std::make_shared<TestProvider>(root_->type_provider());
    provider->Add("app.User", {{"name", Type::String()},
                               {"age", Type::Nullable(Type::Int())},
                               {"friend", Type::Struct("app.User")},
                               {"tags", Type::List(Type::String())}});
    // a.b and a.b.c are both declared but a is not, which tests that the longest name wins. x.y is
    // declared without x, so a lone x is an undeclared name. The variable t exists so that a loop
    // variable t can hide it.
    auto env = EnvBuilder(root_)
                   .SetTypeProvider(provider)
                   .AddVariable("user", Type::Struct("app.User"))
                   .AddVariable("n", Type::Nullable(Type::Int()))
                   .AddVariable("m", Type::Map(Type::String(), Type::Int()))
                   .AddVariable("d", Type::Dyn())
                   .AddVariable("l", Type::List(Type::Int()))
                   .AddVariable("a.b", Type::Map(Type::String(), Type::String()))
                   .AddVariable("a.b.c", Type::Bool())
                   .AddVariable("x.y", Type::Int())
                   .AddVariable("t", Type::Timestamp())
                   .Build();
    ASSERT_TRUE(env.ok()) << env.error().Message();
    env_ = *env;
  }

  // The checked type, or "error: " and the printed issues.
  std::string TypeOf(std::string_view text) {
    // Goes through Compile and not the checker alone, so syntax errors and refusals by the
    // validators come out as "error: " too.
    auto ast = cel::AstOrIssues(env_->Compile(text));
    if (!ast.ok()) return "error: " + ast.error().Message();
    return ast->result_type().ToString();
  }

  // Kept so that a test can derive another environment from the same root with its own provider
  // and variables.
  std::shared_ptr<const Env> root_;
  std::shared_ptr<const Env> env_;
};

// For the tables of valid expressions want is the whole printed type; for those of refused ones it
// is a part of the message.
struct Case {
  std::string text;
  std::string want;
};

TEST_F(CheckerTest, Types) {
  // The rows on empty literals follow type variables. A variable that nothing binds prints as dyn,
  // as in [] + []. In [1] + [] the other operand binds it to int, and in [].filter(n, n % 2 == 0)
  // the use of n in the predicate does. Elements without a common type, as in [1, 'a'], give dyn
  // instead of an error. In d[0] + 1 one side is dyn, yet the candidates that accept the int on
  // the other side agree on int.
  const Case cases[] = {
      {"1 + 2", "int"},
      {"1u * 2u", "uint"},
      {"1.0 / 2.0", "double"},
      {"'a' + 'b'", "string"},
      {"b'a' + b'b'", "bytes"},
      {"null", "null_type"},
      {"[]", "list(dyn)"},
      {"{}", "map(dyn, dyn)"},
      {"[1, 2]", "list(int)"},
      {"[1, 'a']", "list(dyn)"},
      {"[[], [1]]", "list(list(int))"},
      {"[null, []]", "list(dyn)"},
      {"{'a': 1, 'b': 2u}", "map(string, dyn)"},
      {"{true: 1, 2: 2}[true]", "int"},
      {"[] + []", "list(dyn)"},
      {"[1] + []", "list(int)"},
      {"l[0]", "int"},
      {"m['k']", "int"},
      {"m.k", "int"},
      {"d.x.y", "dyn"},
      {"d[0] + 1", "int"},
      {"dyn(1)", "dyn"},
      {"type(1)", "type(int)"},
      {"type(d)", "type(dyn)"},
      {"int", "type(int)"},
      {"type", "type(type)"},
      {"null_type", "type(null_type)"},
      {"list", "type(list(dyn))"},
      {"type(1) == type(1u)", "bool"},
      {"true ? 1 : 2", "int"},
      {"1 in l", "bool"},
      {"'k' in m", "bool"},
      {"size('abc') + 'abc'.size() + size(l) + m.size()", "int"},
      {"'abc'.startsWith('a') && 'abc'.matches('b+')", "bool"},
      {"t + duration('1h') < timestamp('2024-01-01T00:00:00Z')", "bool"},
      {"t - t", "google.protobuf.Duration"},
      {"t.getHours('Europe/Paris') + t.getFullYear()", "int"},
      {"google.protobuf.Timestamp", "type(google.protobuf.Timestamp)"},
      {"google.protobuf.Int64Value{value: 1}", "nullable(int)"},
      {"google.protobuf.Value{}", "dyn"},
      // Cross-type numeric ordering (an option of the environment).
      {"1 < 2.5 && 2u >= 1 && 1.5 > 1u", "bool"},
      // Strings extension, including a namespaced function.
      {"'a,b'.split(',').join('-').charAt(0)", "string"},
      {"strings.quote('x')", "string"},
      {"'%s'.format(['a'])", "string"},
      // Macros and type inference through them.
      {"l.all(x, x > 0)", "bool"},
      {"m.exists(k, k == 'a')", "bool"},
      {"l.exists_one(x, x == 1)", "bool"},
      {"l.map(x, double(x) * 2.0 > 1.0)", "list(bool)"},
      {"l.map(x, x > 1, string(x))", "list(string)"},
      {"l.filter(x, x > 1)", "list(int)"},
      {"[].map(n, n / 2)", "list(int)"},
      {"[].filter(n, n % 2 == 0)", "list(int)"},
      {"d.map(x, x)", "list(dyn)"},
      {"[[1]].map(x, x.map(y, y + 1))", "list(list(int))"},
  };
  // EXPECT lets the remaining rows run after a failure, and the streamed text tells which row
  // failed.
  for (const Case& c : cases) EXPECT_EQ(TypeOf(c.text), c.want) << c.text;
}

TEST_F(CheckerTest, StructsAndNullable) {
  // Struct and timestamp types take null by themselves, so [user, null][0] stays app.User, while
  // [1, n] widens its elements to nullable(int). A nullable(int) is also accepted where int is
  // wanted, which is why user.age + 1 is int. In the row on user.tags, t is the loop variable and
  // hides the declared timestamp.
  const Case cases[] = {
      {"user", "app.User"},
      {"user.name", "string"},
      {"user.friend.friend.name", "string"},
      {"user.age", "nullable(int)"},
      {"user.age + 1", "int"},
      {"user.age == null && n == null && user == null && t == null", "bool"},
      {"user.tags.exists(t, t == 'x')", "bool"},
      {"has(user.name)", "bool"},
      {"app.User", "type(app.User)"},
      {"app.User{name: 'x', age: null, friend: app.User{}}", "app.User"},
      {".app.User{}", "app.User"},
      {"[user, null][0]", "app.User"},
      {"[n, null]", "list(nullable(int))"},
      {"[1, n]", "list(nullable(int))"},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeOf(c.text), c.want) << c.text;
}

TEST_F(CheckerTest, Errors) {
  // Equality needs matching types even though the environment allows ordering across numeric
  // types, so 1 == 1.0 is refused. In [].map(x, x + 1) + ['a'] the addition has already bound the
  // element type to int, so a list of strings no longer fits. In l.all(x, x) the mismatch shows up
  // in the && of the expanded loop step, where the accumulator is bool and x is int.
  const Case cases[] = {
      {"nope", "undeclared reference to 'nope' (in container '')"},
      {"nope(1)", "undeclared reference to 'nope' (in container '')"},
      {"1.nope()", "undeclared reference to 'nope' (in container '')"},
      {"1 == 1.0", "found no matching overload for '_==_' applied to '(int, double)'"},
      {"1 == null", "found no matching overload for '_==_' applied to '(int, null_type)'"},
      {"1 + 'a'", "found no matching overload for '_+_' applied to '(int, string)'"},
      {"true ? 1 : 'a'", "found no matching overload for '_?_:_' applied to '(bool, int, string)'"},
      {"(1).size()", "found no matching overload for 'size' applied to 'int.()'"},
      {"'a'.startsWith(1)", "found no matching overload for 'startsWith' applied to 'string.(int)'"},
      {"[].map(x, x + 1) + ['a']", "found no matching overload for '_+_' applied to '(list(int), list(string))'"},
      {"!1", "found no matching overload for '!_' applied to '(int)'"},
      {"1.x", "type 'int' does not support field selection"},
      {"user.nope", "undefined field 'nope'"},
      {"has(user.nope)", "undefined field 'nope'"},
      {"app.User{nope: 1}", "undefined field 'nope'"},
      {"app.User{name: 1}", "expected type of field 'name' is 'string' but provided type is 'int'"},
      {"app.Nope{}", "undeclared reference to 'app.Nope' (in container '')"},
      {"int{}", "'int' is not a message type"},
      {"1.all(x, true)", "expression of type 'int' cannot be range of a comprehension"},
      {"l.all(x, x)", "found no matching overload for '_&&_' applied to '(bool, int)'"},
      {"l.map(x, y)", "undeclared reference to 'y'"},
  };
  // Only a part is compared, because the message also carries the position and the quoted source
  // line.
  for (const Case& c : cases) EXPECT_THAT(TypeOf(c.text), HasSubstr(c.want)) << c.text;
}

TEST_F(CheckerTest, ReportsEveryIssueWithItsPosition) {
  // Columns count from 1: y is the tenth character, so nine dots precede its caret. There are just
  // two issues because operands of the error type do not set off a further overload error for + or
  // ==.
  EXPECT_EQ(TypeOf("x + 1 == y"),
            "error: ERROR: <input>:1:1: undeclared reference to 'x' (in container '')\n"
            " | x + 1 == y\n"
            " | ^\n"
            "ERROR: <input>:1:10: undeclared reference to 'y' (in container '')\n"
            " | x + 1 == y\n"
            " | .........^");
}

// Ordering across numeric types and the strings extension come from the options given to the root
// environment. A builder without them refuses both 1 < 2.5 and charAt.
TEST_F(CheckerTest, WithoutCrossTypeComparisons) {
  auto plain = EnvBuilder().Build();
  ASSERT_TRUE(plain.ok());
  auto ast = cel::AstOrIssues((*plain)->Compile("1 < 2.5"));
  ASSERT_FALSE(ast.ok());
  EXPECT_THAT(ast.error().Message(), HasSubstr("found no matching overload for '_<_' applied to '(int, double)'"));
  EXPECT_THAT(cel::AstOrIssues((*plain)->Compile("'a'.charAt(0)")).error().Message(), HasSubstr("undeclared reference to 'charAt'"));
}

// The checked tree: references, overloads, rewritten names and types per node.
TEST_F(CheckerTest, CheckedForm) {
  // a.b.c is declared as a whole and becomes one identifier. a.b.d is not, so its operand a.b is
  // resolved to the declared map and d is selected from it, giving string. x.y is found as a whole
  // too, although x is not declared.
  auto ast = cel::AstOrIssues(env_->Compile("a.b.c && a.b.d == 'x' && x.y > d"));
  ASSERT_TRUE(ast.ok()) << ast.error().Message();
  EXPECT_TRUE(ast->checked);
  // The longest declared name wins; the rest is a field selection.
  EXPECT_EQ(ToDebugString(*ast->root), "_&&_(_&&_(a.b.c, _==_(a.b.d, \"x\")), _>_(x.y, d))");
  std::map<std::string, std::string> refs;  // name or overloads -> type
  // A std::function and not a plain lambda, because the walk passes itself on to ForEachChild for
  // the children.
  std::function<void(const Expr&)> walk = [&](const Expr& e) {
    if (const Reference* r = ast->GetReference(e.id)) {
      std::string key = r->name;
      for (const auto& id : r->overload_ids) key += (key.empty() ? "" : "|") + id;
      // Nodes with equal keys share one entry, so the two && calls appear once as logical_and in
      // the expected map.
      refs[key] = ast->GetType(e.id).ToString();
    }
    ForEachChild(e, walk);
  };
  walk(*ast->root);
  // a.b.d has no entry of its own: a field selection gets a type but no reference, and only its
  // operand a.b has one.
  EXPECT_EQ(refs, (std::map<std::string, std::string>{
                      {"a.b.c", "bool"},
                      {"a.b", "map(string, string)"},
                      {"x.y", "int"},
                      {"d", "dyn"},
                      {"equals", "bool"},
                      {"logical_and", "bool"},
                      // dyn on one side leaves every numeric candidate open.
                      {"greater_int64|greater_int64_uint64|greater_int64_double", "bool"},
                  }));
  const auto& root_call = *ast->root->As<CallExpr>();
  const auto& left = *root_call.args[0]->As<CallExpr>();
  // The debug string prints an identifier a.b.c and a chain of selects alike. Reading the node as
  // an IdentExpr shows that the rewrite took place.
  EXPECT_EQ(left.args[0]->As<IdentExpr>()->name, "a.b.c");
}

TEST_F(CheckerTest, ComprehensionVariablesHideDottedNames) {
  // x is the loop variable here, so x.y is its field and not the variable "x.y".
  auto ast = cel::AstOrIssues(env_->Compile("[{'y': 'a'}].all(x, x.y == 'a')"));
  ASSERT_TRUE(ast.ok()) << ast.error().Message();
  // A leading dot reaches the declared name even so.
  EXPECT_EQ(TypeOf("[{'y': 'a'}].exists(x, .x.y == 1)"), "bool");
  // Loop variables have no reference; declared names do.
  auto loop = cel::AstOrIssues(env_->Compile("l.all(l, l > 0)"));
  ASSERT_TRUE(loop.ok()) << loop.error().Message();
  // The range is the declared list l, while l inside the predicate is the loop variable of the
  // same name, so only the first has a reference.
  const auto& c = *loop->root->As<ComprehensionExpr>();
  EXPECT_NE(loop->GetReference(c.iter_range->id), nullptr);
  // The step that all expands to is accumulator && predicate, so the second argument is l > 0 and
  // its first argument is the loop variable.
  const auto& step = *c.loop_step->As<CallExpr>();
  const auto& cmp = *step.args[1]->As<CallExpr>();
  EXPECT_EQ(loop->GetReference(cmp.args[0]->id), nullptr);
  // int is the element type. The declared l would give list(int) here.
  EXPECT_EQ(loop->GetType(cmp.args[0]->id), Type::Int());
}

TEST_F(CheckerTest, NamespacedFunctionBecomesGlobalCall) {
  auto ast = cel::AstOrIssues(env_->Compile("strings.quote('a')"));
  ASSERT_TRUE(ast.ok()) << ast.error().Message();
  EXPECT_EQ(ToDebugString(*ast->root), "strings.quote(\"a\")");
  // The receiver is gone, so strings is no longer part of the tree, and the call node keeps its
  // id, under which the overload is recorded.
  EXPECT_EQ(ast->root->As<CallExpr>()->target, nullptr);
  EXPECT_EQ(ast->GetReference(ast->root->id)->overload_ids, std::vector<std::string>{"strings_quote"});
}

TEST_F(CheckerTest, Validators) {
  // 253402300799 is the last whole second accepted; the refused table has the next one. The
  // nesting limit is 2, and the third comprehension in the row with [] passes only because its
  // range is an empty list literal. Arguments computed by a call, such as string(1), are not
  // examined at compile time.
  const Case accepted[] = {
      {"duration('1h30m') + duration('-1.5s')", "google.protobuf.Duration"},
      {"timestamp('2009-02-13T23:31:30.123+01:00')", "google.protobuf.Timestamp"},
      {"timestamp(253402300799)", "google.protobuf.Timestamp"},
      {"'a'.matches('^a+$') && matches('a', 'b|c')", "bool"},
      {"[1].all(x, [2].all(y, x < y))", "bool"},
      // Comprehensions over empty list literals do not count.
      {"[1].all(x, [2].all(y, [].all(z, true)))", "bool"},
      // Non-literal arguments are left to run time.
      {"duration(string(1)) == duration('1s') && 'a'.matches(string(1))", "bool"},
  };
  for (const Case& c : accepted) EXPECT_EQ(TypeOf(c.text), c.want) << c.text;
  // 3000000h would need about 1.08e19 nanoseconds, more than a signed 64-bit count holds. 2021 has
  // no 29 February, and '2021-01-01' lacks a time part. The last two rows nest three
  // comprehensions, and the macros count alike whether they are all, map, filter or exists_one.
  const Case refused[] = {
      {"duration('1x')", "invalid duration argument: time: unknown unit \"x\" in duration \"1x\""},
      {"duration('3000000h')", "invalid duration argument: time: invalid duration"},
      {"timestamp('2021-02-29T00:00:00Z')", "invalid timestamp argument"},
      {"timestamp('2021-01-01')", "invalid timestamp argument"},
      {"timestamp(253402300800)", "invalid timestamp argument: 253402300800 seconds is out of range"},
      {"'a'.matches('(')", "invalid matches argument: missing ): ("},
      {"matches('a', '[')", "invalid matches argument"},
      {"[1].all(x, [2].all(y, [3].all(z, true)))", "comprehension exceeds nesting limit (2)"},
      {"[1].map(x, [2].filter(y, [3].exists_one(z, true)))", "comprehension exceeds nesting limit (2)"},
  };
  for (const Case& c : refused) EXPECT_THAT(TypeOf(c.text), HasSubstr(c.want)) << c.text;

  // Without the options the same expressions compile.
  auto plain = EnvBuilder().Build();
  // Stops the test here on failure, since the loop below dereferences the environment.
  ASSERT_TRUE(plain.ok());
  for (const char* text : {"duration('1x')", "timestamp('x')", "'a'.matches('(')",
                           "[1].all(x, [2].all(y, [3].all(z, true)))"}) {
    EXPECT_TRUE(cel::AstOrIssues((*plain)->Compile(text)).ok()) << text;
  }
}

// The shape of the system's own environments: struct types for the request and
// the variables, dotted aliases, a variable named with a keyword.
TEST_F(CheckerTest, DottedAliasesOverStructs) {
  auto provider = std::make_shared<TestProvider>(root_->type_provider());
  // The fields auth and variables name structs that are added only further down. That works
  // because Type::Struct takes just the name.
  provider->Add("qtx.request", {{"operationName", Type::String()},
                                {"auth", Type::Struct("qtx.request.auth")},
                                {"variables", Type::Struct("qtx.request.variables")}});
  provider->Add("qtx.request.auth",
                {{"uid", Type::String()}, {"token", Type::Map(Type::String(), Type::Dyn())}});
  provider->Add("qtx.request.variables", {{"in", Type::Nullable(Type::String())}, {"limit", Type::Nullable(Type::Int())}});
  // The same data is reachable by field selection and by dotted variables. For
  // request.auth.token.email the longest declared name is request.auth.token, and email is then a
  // key in its map. request.variables.in has no declared prefix beyond request, so it goes through
  // the struct fields.
  auto env = EnvBuilder(root_)
                 .SetTypeProvider(provider)
                 .AddVariable("request", Type::Struct("qtx.request"))
                 .AddVariable("request.auth", Type::Struct("qtx.request.auth"))
                 .AddVariable("request.auth.uid", Type::String())
                 .AddVariable("request.auth.token", Type::Map(Type::String(), Type::Dyn()))
                 .AddVariable("auth", Type::Struct("qtx.request.auth"))
                 .AddVariable("auth.uid", Type::String())
                 .AddVariable("vars", Type::Struct("qtx.request.variables"))
                 .AddVariable("vars.in", Type::Nullable(Type::String()))
                 .AddVariable("vars.limit", Type::Nullable(Type::Int()))
                 .AddVariable("limit", Type::Nullable(Type::Int()))
                 .Build();
  ASSERT_TRUE(env.ok()) << env.error().Message();
  // has(vars.in) is a presence test and is not read as the variable "vars.in": its operand vars is
  // checked and the field in is looked up in the struct. So vars must be declared as a struct next
  // to its dotted aliases.
  const char* texts[] = {
      "auth.uid == request.auth.uid && vars.limit < 100 && limit == vars.limit",
      "request.auth.token.email.endsWith('@x.com') && vars.limit < 100",
      "vars.in == 'x' || request.variables.in == null || has(vars.in) || has(request.auth.uid)",
      "auth == null || auth.token['sub'] == request.auth.uid",
      "request.operationName.size() > 0",
  };
  for (const char* text : texts) {
    auto ast = cel::AstOrIssues((*env)->Compile(text));
    // An ASSERT, because the next line reads the tree; a text that does not compile ends the whole
    // test.
    ASSERT_TRUE(ast.ok()) << text << "\n" << ast.error().Message();
    EXPECT_EQ(ast->result_type(), Type::Bool()) << text;
  }
  auto ast = cel::AstOrIssues((*env)->Compile("vars.in"));
  ASSERT_TRUE(ast.ok());
  // The reference names the dotted variable, which shows that vars.in was not resolved as field in
  // of vars.
  EXPECT_EQ(ast->GetReference(ast->root->id)->name, "vars.in");
  // The variable is nullable(string), and a nullable type may be used where its inner type is
  // wanted.
  EXPECT_TRUE(IsAssignable(Type::String(), ast->result_type()));
}

// Each row asks whether a value of type from may be used where to is wanted, so the order of the
// two matters.
TEST(AssignabilityTest, Table) {
  struct Row {
    Type to;
    Type from;
    bool want;
  };
  const Type s = Type::Struct("S");
  // null fits nullable(int), structs and timestamps but not int, while nullable(int) itself fits
  // int. dyn is accepted in both directions. Lists and maps are compared by their parameters:
  // map(string, dyn) takes map(string, int) but not map(int, int), whose key differs. Numeric
  // types are not widened, so list(double) does not take list(int).
  const Row rows[] = {
      {Type::Int(), Type::Int(), true},
      {Type::Int(), Type::Double(), false},
      {Type::Dyn(), Type::Int(), true},
      {Type::String(), Type::Dyn(), true},
      {Type::Any(), Type::List(Type::Int()), true},
      {Type::Timestamp(), Type::String(), false},
      {Type::Nullable(Type::Int()), Type::Null(), true},
      {Type::Nullable(Type::Int()), Type::Int(), true},
      {Type::Int(), Type::Nullable(Type::Int()), true},
      {Type::Int(), Type::Null(), false},
      {s, Type::Null(), true},
      {s, Type::Struct("T"), false},
      {Type::Timestamp(), Type::Null(), true},
      {Type::List(Type::Dyn()), Type::List(Type::Int()), true},
      {Type::List(Type::Int()), Type::List(Type::String()), false},
      {Type::Map(Type::String(), Type::Dyn()), Type::Map(Type::String(), Type::Int()), true},
      {Type::Map(Type::String(), Type::Dyn()), Type::Map(Type::Int(), Type::Int()), false},
      {Type::TypeType(), Type::TypeOf(Type::Int()), true},
      {Type::List(Type::Double()), Type::List(Type::Int()), false},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(IsAssignable(r.to, r.from), r.want) << r.to.ToString() << " <- " << r.from.ToString();
  }
}

// The checker builds its messages from these strings, so a change in the spelling of a type also
// changes the expected texts in the tables above.
TEST(TypeTest, Printing) {
  EXPECT_EQ(Type::Map(Type::String(), Type::Dyn()).ToString(), "map(string, dyn)");
  EXPECT_EQ(Type::List(Type::Double()).ToString(), "list(double)");
  EXPECT_EQ(Type::Timestamp().ToString(), "google.protobuf.Timestamp");
  EXPECT_EQ(Type::Any().ToString(), "google.protobuf.Any");
  EXPECT_EQ(Type::TypeOf(Type::TypeType()).ToString(), "type(type)");
  EXPECT_EQ(Type::Nullable(Type::Int()).ToString(), "nullable(int)");
  // Types that take null already are not wrapped again.
  EXPECT_EQ(Type::Nullable(Type::Struct("a.B")), Type::Struct("a.B"));
  // Wrapping twice equals wrapping once, so code may apply Nullable without first asking whether
  // the type is nullable already.
  EXPECT_EQ(Type::Nullable(Type::Nullable(Type::Int())), Type::Nullable(Type::Int()));
  // Sprintf accepts a Type for %v directly and prints the same text as ToString.
  EXPECT_EQ(base::Sprintf("got %v", Type::List(Type::Int())), "got list(int)");
}

}  // namespace
}  // namespace cel
