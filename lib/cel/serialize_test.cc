/*
 * Tests that trees and types come back unchanged from their serialised form and that bad input
 * yields errors with recognisable messages. Most trees are compiled or parsed from text, encoded,
 * decoded and compared with the original or evaluated. The stale, malformed and overly deep cases
 * are built directly as protobuf messages, since the parser and checker would not produce them.
 */
#include "lib/cel/serialize.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/cel/env.h"
#include "lib/cel/parser.h"
#include "lib/cel/program.h"

namespace cel {
namespace {

using ::testing::HasSubstr;

// Declares the two variables the test expressions use. "auth.uid" is a single variable with a
// dotted name, not a field of some auth object, and has to be bound under that full name.
std::shared_ptr<const Env> TestEnv() {
  auto root = EnvBuilder(SystemEnvOptions()).Build();
  EXPECT_TRUE(root.ok());
  auto env = EnvBuilder(*root)
                 .AddVariable("vars", Type::Map(Type::String(), Type::Dyn()))
                 .AddVariable("auth.uid", Type::Nullable(Type::String()))
                 .Build();
  EXPECT_TRUE(env.ok());
  return *env;
}

// Together the expressions cover identifiers, selects, calls with and without a target, lists,
// maps, a struct literal and comprehensions, which the macros all, map and exists_one expand to.
// The has() macro adds a test-only select.
TEST(SerializeTest, CheckedTreesSurviveTheRoundTrip) {
  auto env = TestEnv();
  for (const char* text : {
           "auth.uid == vars.owner && vars.items.all(i, i.n < 10u) ? {'a': [1, 2.5, b'\\x00', null]} : {}",
           "has(vars.x) || google.protobuf.Int64Value{value: 3} == 3 || strings.quote('x') == '\"x\"'",
           "[1, 2].map(x, x * 2).exists_one(y, y == 4) && timestamp('2020-01-01T00:00:00Z') < timestamp(5)",
       }) {
    auto ast = cel::AstOrIssues(env->Compile(text));
    ASSERT_TRUE(ast.ok()) << ast.error().Message();
    auto decoded = DecodeCheckedExpr(EncodeCheckedExpr(*ast));
    ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
    // The debug strings are compared because the two trees are separate allocations whose pointers
    // never match.
    EXPECT_EQ(ToDebugString(*decoded->root), ToDebugString(*ast->root)) << text;
    EXPECT_TRUE(decoded->checked);
    // The message carries the description, line offsets and positions, but not the source text.
    EXPECT_TRUE(decoded->source.empty());
    EXPECT_EQ(decoded->type_map, ast->type_map) << text;
    EXPECT_EQ(decoded->reference_map, ast->reference_map) << text;
    EXPECT_EQ(decoded->source_info.positions, ast->source_info.positions) << text;
    // Equal trees encode to equal bytes.
    EXPECT_EQ(EncodeCheckedExpr(*decoded), EncodeCheckedExpr(*ast));
  }
}

// Evaluates a decoded tree end to end. With both ids "u1" and a limit of 5, below 100, the two
// sides of the && hold and the result is true.
TEST(SerializeTest, ARebuiltProgramNeedsNoSource) {
  auto env = TestEnv();
  auto ast = cel::AstOrIssues(env->Compile("auth.uid == vars.owner && vars.limit < 100"));
  ASSERT_TRUE(ast.ok());
  auto decoded = DecodeCheckedExpr(EncodeCheckedExpr(*ast));
  ASSERT_TRUE(decoded.ok());
  auto program = Program::Create(env, *decoded);
  ASSERT_TRUE(program.ok());
  MapActivation act;
  act.Bind("auth.uid", Value::String("u1"));
  act.Bind("vars", Value::Map({{Value::String("owner"), Value::String("u1")}, {Value::String("limit"), Value::Int(5)}}));
  EXPECT_TRUE((*program)->Evaluate(act).is_true());
}

// Builds the call 0 + 1 by hand and attaches an overload id that does not suit it. The first id
// exists but belongs to unary negation, while the second is unknown. Decoding and planning must
// both succeed, and only evaluation may return an error value.
TEST(SerializeTest, StaleReferencesFailTheEvaluationNotTheProcess) {
  auto env = TestEnv();
  for (auto [overload, message] : {std::pair{"negate_int64", "no such overload"},
                                   std::pair{"no_such_overload_id", "unbound function"}}) {
    tessaro::cel::CheckedExpr m;
    m.set_checked(true);
    tessaro::cel::Call* call = m.mutable_expr()->mutable_call();
    m.mutable_expr()->set_id(1);
    call->set_function("_+_");
    for (int i = 0; i < 2; ++i) {
      tessaro::cel::Expr* arg = call->add_args();
      // The call has id 1, so its arguments get ids 2 and 3. The reference below is keyed by 1 and
      // thus applies to the call.
      arg->set_id(2 + i);
      arg->mutable_constant()->set_int_value(i);
    }
    (*m.mutable_reference_map())[1].add_overload_ids(overload);
    auto ast = FromProto(m);
    ASSERT_TRUE(ast.ok()) << ast.error().Message();
    auto program = Program::Create(env, *ast);
    ASSERT_TRUE(program.ok());
    MapActivation act;
    Value v = (*program)->Evaluate(act);
    ASSERT_TRUE(v.is_error()) << v.DebugString();
    EXPECT_THAT(v.error().Message(), HasSubstr(message));
  }
}

// Counts nodes on the longest path, so a leaf has depth 1. Decoder counts from 0, which makes 1001
// by this measure the deepest tree it accepts.
int Depth(const Expr& e) {
  int d = 0;
  ForEachChild(e, [&](const Expr& c) { d = std::max(d, Depth(c)); });
  return d + 1;
}

// Checks that the decoder's limit leaves room for whatever the parser lets through. Source nesting
// and tree depth differ: parentheses add no node, while a macro such as all() expands to several
// nested ones. The texts are only parsed, so it does not matter that f is undeclared or that -true
// would not type-check.
TEST(SerializeTest, TheDeepestParsableTreesSurvive) {
  ParserOptions options;
  options.max_recursion_depth = ParserOptions::kMaxRecursionDepth;
  // For each shape, the deepest nesting the parser accepts.
  for (auto [open, close] : {std::pair{"[1].all(x, ", ")"}, std::pair{"(", ")"}, std::pair{"-", ""},
                             std::pair{"[", "]"}, std::pair{"{1: ", "}"}, std::pair{"f(", ")"}}) {
    auto nested = [&](int n) {
      std::string text;
      for (int i = 0; i < n; ++i) text += open;
      text += "true";
      for (int i = 0; i < n; ++i) text += close;
      return Parse(text, options);
    };
    // Parsing succeeds up to some depth and fails beyond it.
    int deepest = 0;
    // Binary search over 1 to 4000, which relies on success never returning at a greater depth.
    // The first probe is 2000; success moves lo to 2001 and failure moves hi to 1999.
    for (int lo = 1, hi = 4000; lo <= hi;) {
      int mid = (lo + hi) / 2;
      if (nested(mid).ok()) {
        deepest = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    auto parsed = nested(deepest);
    std::optional<Ast> tree;
    if (parsed.ok()) tree = std::move(*parsed);
    ASSERT_TRUE(tree.has_value()) << open;
    auto decoded = DecodeCheckedExpr(EncodeCheckedExpr(*tree));
    ASSERT_TRUE(decoded.ok()) << open << " nested " << deepest << " deep (tree depth " << Depth(*tree->root)
                              << "): " << decoded.error().Message();
  }
}

// Includes every kind that TypeFromProtoAt handles, and so guards the numeric cast in TypeToProto:
// if the two enums drifted apart, a type would come back as another kind or fail to decode.
TEST(SerializeTest, TypesOfEveryKind) {
  for (const Type& t : {Type::Dyn(), Type::Error(), Type::Null(), Type::Bool(), Type::Int(), Type::Uint(),
                        Type::Double(), Type::String(), Type::Bytes(), Type::Timestamp(), Type::Duration(),
                        Type::Any(), Type::List(Type::Struct("qtx.request")), Type::Map(Type::String(), Type::Dyn()),
                        Type::TypeType(), Type::TypeOf(Type::Int()), Type::Param("A"),
                        Type::Nullable(Type::List(Type::Double()))}) {
    auto back = TypeFromProto(TypeToProto(t));
    ASSERT_TRUE(back.ok()) << t.ToString();
    EXPECT_EQ(*back, t);
    EXPECT_EQ(back->ToString(), t.ToString());
  }
}

TEST(SerializeTest, MalformedInputIsAClearError) {
  // Each of these bytes has the varint continuation bit set, so the first tag never ends and the
  // protobuf parser itself fails.
  EXPECT_THAT(DecodeCheckedExpr("\xff\xff\xff").error().Message(), HasSubstr("malformed checked expression"));
  // Zero bytes are a valid encoding of an empty message, so this error comes from FromProto
  // instead.
  EXPECT_THAT(DecodeCheckedExpr("").error().Message(), HasSubstr("without an expression"));

  tessaro::cel::CheckedExpr no_kind;
  no_kind.mutable_expr()->set_id(7);
  EXPECT_THAT(FromProto(no_kind).error().Message(), HasSubstr("expression 7 has no kind"));

  tessaro::cel::CheckedExpr no_operand;
  no_operand.mutable_expr()->mutable_select()->set_field("f");
  EXPECT_THAT(FromProto(no_operand).error().Message(), HasSubstr("lacks an operand"));

  tessaro::cel::Type bad_map;
  bad_map.set_kind(tessaro::cel::Type::MAP);
  EXPECT_THAT(TypeFromProto(bad_map).error().Message(), HasSubstr("needs 2 parameters"));

  // Nesting no parser produces is refused, both by the protobuf reader and by
  // the tree decoder, without exhausting the stack. Each level is two
  // messages (the call and its argument), so twice the decoder's limit is
  // beyond the reader's; deeper trees would only test the destructor of the
  // message built here.
  for (auto [depth, message] : {std::pair{kMaxDecodedDepth + 5, "nested deeper than 1000 levels"},
                                 std::pair{2 * kMaxDecodedDepth, "malformed checked expression"}}) {
    tessaro::cel::CheckedExpr deep;
    tessaro::cel::Expr* e = deep.mutable_expr();
    // Each round turns e into a call and steps down to its new argument, so the constant set after
    // the loop lands in the innermost node. With 1005 rounds there are about 2010 nested messages,
    // under the reader's limit of 3016, and the tree decoder refuses. With 2000 rounds there are
    // about 4000, and the reader refuses first.
    for (int i = 0; i < depth; ++i) {
      e->set_id(i + 1);
      e->mutable_call()->set_function("-_");
      e = e->mutable_call()->add_args();
    }
    e->mutable_constant()->set_int_value(1);
    e->set_id(depth + 1);
    auto decoded = DecodeCheckedExpr(deep.SerializeAsString());
    ASSERT_FALSE(decoded.ok());
    EXPECT_THAT(decoded.error().Message(), HasSubstr(message));
  }
}

}  // namespace
}  // namespace cel
