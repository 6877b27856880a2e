// Partial evaluation with the unknown patterns of the system's phases: the
// declarations, bindings and pattern lists below are those the CEL bindings
// build for an operation with the variables `owner` and `limit` and the
// response field `posts`.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/format.h"
#include "lib/cel/activation.h"
#include "lib/cel/env.h"
#include "lib/cel/program.h"
#include "lib/cel/serialize.h"

namespace cel {
namespace {

using ::testing::HasSubstr;

// PhaseEnv, DryRunPatterns and BindRequest loop over these names. A name added here also needs an
// entry in the vars map inside BindRequest, which dereferences the result of looking each one up.
const std::vector<std::string> kVars = {"owner", "limit"};

// Declares dotted names such as auth.uid next to the maps they are fields of, so one source path
// can be read either as a variable of its own or as a field selected from a shorter name. The
// pattern lists below follow this choice of names.
std::shared_ptr<const Env> PhaseEnv() {
  auto root = EnvBuilder(SystemEnvOptions()).Build();
  EXPECT_TRUE(root.ok());
  const Type dyn_map = Type::Map(Type::String(), Type::Dyn());
  const Type auth = Type::Nullable(dyn_map);
  EnvBuilder b(*root);
  b.AddVariable("request", dyn_map)
      .AddVariable("request.operationName", Type::String())
      .AddVariable("request.time", Type::Timestamp())
      .AddVariable("request.auth", auth)
      .AddVariable("request.auth.uid", Type::String())
      .AddVariable("request.auth.token", dyn_map)
      .AddVariable("auth", auth)
      .AddVariable("auth.uid", Type::String())
      .AddVariable("auth.token", dyn_map)
      .AddVariable("vars", dyn_map)
      .AddVariable("this", Type::Dyn())
      .AddVariable("response", dyn_map)
      .AddVariable("response.posts", Type::List(Type::Dyn()))
      .AddFunction({"uuidV4", {GlobalOverload("uuidv4_func", {}, Type::String())}});
  // Each name gets three spellings: for limit they are vars.limit, request.variables.limit and
  // plain limit. They are Dyn because one value is a string and the other an int.
  for (const std::string& v : kVars) {
    b.AddVariable("vars." + v, Type::Dyn()).AddVariable("request.variables." + v, Type::Dyn()).AddVariable(v, Type::Dyn());
  }
  auto env = b.Build();
  EXPECT_TRUE(env.ok()) << env.error().Message();
  return *env;
}

// response.posts appears twice because a read can reach it in two ways: response.posts is a
// declared variable, while response['posts'] reads the variable response and then applies the
// qualifier posts.
std::vector<AttributePattern> ValidationPatterns() {
  return {{"this", {}}, {"response.posts", {}}, {"response", {"posts"}}};
}

// A pattern pairs a variable name with the qualifiers applied to it. Each attribute is listed
// under the splits a read may use: the user's id can be request.auth.uid alone, request.auth plus
// uid, or request plus auth and uid. Dropping one split would let that spelling be read as a known
// value.
std::vector<AttributePattern> DryRunPatterns() {
  std::vector<AttributePattern> p = {
      {"request.time", {}},        {"request", {"time"}},          {"auth", {}},
      {"auth.uid", {}},            {"auth", {"uid"}},              {"auth.token", {}},
      {"auth", {"token"}},         {"request.auth", {}},           {"request", {"auth"}},
      {"request.auth.uid", {}},    {"request.auth", {"uid"}},      {"request", {"auth", "uid"}},
      {"request.auth.token", {}},  {"request.auth", {"token"}},    {"request", {"auth", "token"}},
  };
  // For limit this adds vars.limit, vars plus limit, request.variables.limit, request.variables
  // plus limit, and request plus variables and limit. The plain name gets no pattern, so reading
  // it reaches the error bound in BindRequest.
  for (const std::string& v : kVars) {
    p.push_back({"vars." + v, {}});
    p.push_back({"vars", {v}});
    p.push_back({"request.variables." + v, {}});
    p.push_back({"request.variables", {v}});
    p.push_back({"request", {"variables", v}});
  }
  // What is unknown during validation is unknown in the dry run too. The elements can be moved
  // from because the returned vector is a temporary that lives just as long as the loop.
  for (AttributePattern& v : ValidationPatterns()) p.push_back(std::move(v));
  return p;
}

// Returns the same object on each call, so the error wrapped into a binding and the one a test
// later looks for with base::Is are identical.
const base::Error& Missing() {
  static const base::Error e = base::New("is missing");
  return e;
}

// Bindings of a request by user u1 with owner = "u1", limit = 5, and
// nothing for the bare names (the dry run's empty request variables).
void BindRequest(MapActivation& act) {
  // The order of the entries matters: auth.token is bound below from the value at position 1 of
  // this map.
  Value user = Value::Map({{Value::String("uid"), Value::String("u1")},
                           {Value::String("token"), Value::Map(std::vector<std::pair<Value, Value>>{})}});
  Value vars = Value::Map({{Value::String("owner"), Value::String("u1")}, {Value::String("limit"), Value::Int(5)}});
  act.Bind("request.operationName", Value::String("ListPosts"));
  // Captures by copy because the producer runs during a later evaluation, after user and vars have
  // gone out of scope.
  act.BindLazy("request", [=] {
    return Value::Map({{Value::String("operationName"), Value::String("ListPosts")},
                       {Value::String("auth"), user},
                       {Value::String("variables"), vars}});
  });
  act.BindLazy("request.time", [] { return Value::Timestamp(absl::FromUnixSeconds(1700000000)); });
  for (const char* n : {"auth", "request.auth"}) act.Bind(n, user);
  for (const char* n : {"auth.uid", "request.auth.uid"}) act.Bind(n, Value::String("u1"));
  for (const char* n : {"auth.token", "request.auth.token"}) act.Bind(n, user.map().ValueAt(1));
  for (const char* n : {"vars", "request.variables"}) act.Bind(n, vars);
  for (const std::string& v : kVars) {
    act.Bind("vars." + v, *vars.map().FindString(v));
    act.Bind("request.variables." + v, *vars.map().FindString(v));
    // The message becomes "$owner is missing" for owner, and %w keeps Missing() as the cause so
    // base::Is can still find it.
    act.BindLazy(v, [v] { return Value::Error(base::Errorf("$%s %w", v, Missing())); });
  }
  // These three bindings hold real values so that the same activation also serves an evaluation
  // without patterns, where this.x is 1 and response.posts has one element.
  act.Bind("this", Value::Map({{Value::String("x"), Value::Int(1)}}));
  act.Bind("response", Value::Map({{Value::String("posts"), Value::List({Value::Int(1)})}}));
  act.Bind("response.posts", Value::List({Value::Int(1)}));
  // The dry run's uuidV4: unknown, with no variable and the path ["uuidV4"].
  act.BindFunction("uuidv4_func", MakeFunction([](std::span<const Value>, const CallContext&) {
                     // The expression id is the constant 0 instead of the id of the call, which is
                     // why the printed form ends in "(expr 0)".
                     return Value::Unknown(0, AttributeTrail{"", {Qualifier::String("uuidV4")}});
                   }));
}

// Whether an unknown depends on the signed-in user's id.
bool DependsOnUID(const UnknownRep& u) {
  for (const auto& entry : u.entries) {
    for (const AttributeTrail& t : entry.trails) {
      if (t.variable == "auth.uid" || t.variable == "request.auth.uid") return true;
      // A trail that begins at the user map counts if its first qualifier is the string uid. The
      // emptiness and kind checks must come before string_value(), since a trail may have no
      // qualifiers or start with one of another kind.
      if ((t.variable == "auth" || t.variable == "request.auth") && !t.qualifiers.empty() &&
          t.qualifiers[0].kind() == Qualifier::Kind::kString && t.qualifiers[0].string_value() == "uid") {
        return true;
      }
    }
  }
  return false;
}

class PartialTest : public ::testing::Test {
 protected:
  void SetUp() override { BindRequest(bindings_); }

  // Compile, decode and planning failures come back as error values, so a test that expects an
  // unknown or a bool fails with the cause in its DebugString output.
  Value Run(std::string_view text, std::vector<AttributePattern> patterns) {
    auto ast = cel::AstOrIssues(env_->Compile(text));
    if (!ast.ok()) return Value::Error(ast.error());
    // Programs are rebuilt from the serialised form, as plans hold them.
    auto decoded = DecodeCheckedExpr(EncodeCheckedExpr(*ast));
    if (!decoded.ok()) return Value::Error(decoded.error());
    auto program = Program::Create(env_, *decoded);
    if (!program.ok()) return Value::Error(program.error());
    // The patterns are laid over the shared bindings for this call alone, so one test can evaluate
    // the same bindings under different phases.
    PartialActivation act(bindings_, std::move(patterns));
    return (*program)->Evaluate(act);
  }

  std::shared_ptr<const Env> env_ = PhaseEnv();
  MapActivation bindings_;
};

TEST_F(PartialTest, DryRun) {
  // The printed text is matched as a substring, so the row with two unknowns can stop before the
  // second expression id.
  struct Case {
    const char* expr;
    const char* printed;  // the unknown's printed trails, or "" when the result is known
    bool depends_on_uid;
  };
  // The rows with auth.uid beside 1 / 0 or true fix the precedence in logical operators: an
  // unknown outweighs an error, but an operand that decides the result outweighs the unknown. In
  // auth.token.email the variable auth.token is unknown as a whole, so the trail ends before
  // email. The two request spellings of the uid print alike but start from different variables,
  // request.auth.uid and request, which the last column tells apart.
  for (const Case& c : {
           Case{"auth.uid == vars.owner", "auth.uid", true},
           Case{"request.auth.uid == 'u1'", "request.auth.uid", true},
           Case{"auth['uid'] == 'u1'", "auth.uid", true},
           Case{"auth.token.email == 'x'", "auth.token", false},
           Case{"request['auth']['uid'] == 'u1'", "request.auth.uid", false},
           Case{"request.time > timestamp(0)", "request.time", false},
           Case{"request.variables.limit < 10", "request.variables.limit", false},
           Case{"uuidV4() != ''", "uuidV4", false},
           Case{"[auth.uid, string(request.time)]", "auth.uid (expr 2), request.time (expr ", true},
           Case{"auth.uid == 'x' && 1 / 0 == 1", "auth.uid", true},
           Case{"[1, 2].exists(i, string(i) == auth.uid)", "auth.uid", true},
           Case{"request.operationName == 'ListPosts'", "", false},
           Case{"auth.uid == 'x' || true", "", false},
           Case{"false && auth.uid == 'x'", "", false},
       }) {
    Value v = Run(c.expr, DryRunPatterns());
    // Known rows need only be a bool of either value. The loop continues here because the checks
    // below call unknown(), which needs an unknown value.
    if (*c.printed == '\0') {
      EXPECT_TRUE(v.is_bool()) << c.expr << ": " << v.DebugString();
      continue;
    }
    ASSERT_TRUE(v.is_unknown()) << c.expr << ": " << v.DebugString();
    EXPECT_THAT(UnknownString(v.unknown()), HasSubstr(c.printed)) << c.expr;
    EXPECT_EQ(DependsOnUID(v.unknown()), c.depends_on_uid) << c.expr;
  }
  // A variable read under its bare name is not unknown in the dry run: the
  // (empty) request variables lack it, and the failure keeps its cause.
  Value bare = Run("owner == 'u1'", DryRunPatterns());
  ASSERT_TRUE(bare.is_error()) << bare.DebugString();
  EXPECT_EQ(bare.error().Message(), "$owner is missing");
  EXPECT_TRUE(base::Is(bare.error(), Missing()));
}

TEST_F(PartialTest, UnknownsRecordIdsAndTrails) {
  Value v = Run("uuidV4() == ''", DryRunPatterns());
  ASSERT_TRUE(v.is_unknown());
  ASSERT_EQ(v.unknown().entries.size(), 1u);
  EXPECT_EQ(v.unknown().entries[0].expr_id, 0);
  EXPECT_EQ(UnknownString(v.unknown()), "uuidV4 (expr 0)");
  EXPECT_EQ(base::Sprintf("unknown result due to %s", UnknownString(v.unknown())),
            "unknown result due to uuidV4 (expr 0)");

  // The lazy bindings behind unknown attributes are never computed.
  MapActivation act;
  // Counts runs of the producer bound to request.time below, so the test can tell a skipped read
  // from one whose value was ignored.
  int reads = 0;
  act.BindLazy("request.time", [&] {
    ++reads;
    return Value::Timestamp(absl::UnixEpoch());
  });
  auto ast = cel::AstOrIssues(env_->Compile("request.time == timestamp(0)"));
  ASSERT_TRUE(ast.ok());
  auto program = Program::Create(env_, *ast);
  ASSERT_TRUE(program.ok());
  PartialActivation dry(act, DryRunPatterns());
  Value u = (*program)->Evaluate(dry);
  ASSERT_TRUE(u.is_unknown());
  // The id recorded is that of the first argument of ==, the read of request.time itself, and not
  // that of the comparison around it.
  EXPECT_EQ(u.unknown().entries[0].expr_id, ast->root->As<CallExpr>()->args[0]->id);
  EXPECT_EQ(reads, 0);
  // Evaluating with the plain activation shows that the producer does work: without patterns it
  // runs once and the epoch equals timestamp(0). This has to follow the check for zero reads.
  EXPECT_TRUE((*program)->Evaluate(act).is_true());
  EXPECT_EQ(reads, 1);
}

TEST_F(PartialTest, Validation) {
  // The rows meet the patterns in different ways: a field below the wholly unknown this, the
  // declared variable response.posts, the index form that starts at response, and a presence test,
  // which must be unknown as well.
  for (const char* expr : {"this.x == 1", "response.posts.size() > 0", "size(response['posts']) > 0", "has(this.x)"}) {
    Value v = Run(expr, ValidationPatterns());
    EXPECT_TRUE(v.is_unknown()) << expr << ": " << v.DebugString();
  }
  // The validation patterns do not cover vars or auth, so these reads are known: 5 < 10, and both
  // ids are "u1".
  EXPECT_TRUE(Run("vars.limit < 10 && auth.uid == vars.owner", ValidationPatterns()).is_true());
  // Without patterns (the execution phase) everything is known.
  EXPECT_TRUE(Run("this.x == 1 && response.posts.size() == 1 && request.auth.uid == 'u1'", {}).is_true());
}

}  // namespace
}  // namespace cel
