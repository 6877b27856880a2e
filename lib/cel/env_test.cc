/*
 * Tests environments through their public interface: how mistakes are reported, how derived layers
 * share and extend a parent, which declarations clash, how type providers chain, and how options
 * reach the parser. Most tests start from a fresh root and derive one or two layers from it.
 * Several compare addresses rather than values, which proves that a declaration is shared with the
 * parent instead of copied.
 */
#include "lib/cel/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace cel {
namespace {

using ::testing::HasSubstr;

// Has no behaviour; the tests only compare its address to see which implementation is bound.
struct FakeImpl : FunctionImpl {};

std::shared_ptr<const Env> Root(EnvOptions options = {}) {
  auto root = EnvBuilder(options).Build();
  EXPECT_TRUE(root.ok()) << root.error().Message();
  return *root;
}

// Gives the same id and signature on each call, so declaring it in a derived layer binds the
// implementation instead of raising a clash.
FunctionDecl Uuid(std::shared_ptr<const FunctionImpl> impl = nullptr) {
  OverloadDecl o = GlobalOverload("uuidv4_func", {}, Type::String());
  o.impl = std::move(impl);
  return {"uuidV4", {o}};
}

// Mistakes in an expression come back as issues beside the tree, parse
// errors included; the printed form is the one the error used to carry.
TEST(EnvTest, MistakesAreIssuesNotFailures) {
  auto env = EnvBuilder(Root()).AddVariable("a", Type::Int()).Build();
  ASSERT_TRUE(env.ok());
  // The columns count from 1: in "a + b" the b has offset 4, hence 1:5 and four dots before the
  // caret. In "a +" the input ends after three characters, hence 1:4.
  struct Case {
    std::string text;
    size_t issues;
    std::string printed;
  } cases[] = {
      {"a + 1", 0, ""},
      {"a + b", 1, "ERROR: <input>:1:5: undeclared reference to 'b' (in container '')\n | a + b\n | ....^"},
      {"a +", 1, "ERROR: <input>:1:4: Syntax error: unexpected end of input\n | a +\n | ...^"},
  };
  for (const Case& c : cases) {
    base::Result<Checked> checked = (*env)->Compile(c.text);
    ASSERT_TRUE(checked.ok()) << c.text << ": " << checked.error().Message();
    EXPECT_EQ(checked->issues.size(), c.issues) << c.text;
    EXPECT_EQ(checked->ok(), c.issues == 0) << c.text;
    // Only the start is compared, so a message may go on after the expected text. The empty text
    // of the clean case matches anything; there the issue count does the work.
    EXPECT_THAT(checked->Err().Message(), ::testing::StartsWith(c.printed)) << c.text;
    if (c.issues == 0) {
      EXPECT_EQ(checked->ast.result_type().ToString(), "int");
    }
  }
}

TEST(EnvTest, DerivedEnvironmentsAreLayersOverTheParent) {
  auto root = Root();
  auto base = EnvBuilder(root).AddVariable("a", Type::Int()).AddFunction(Uuid()).Build();
  ASSERT_TRUE(base.ok());
  auto derived = EnvBuilder(*base).AddVariable("b", Type::String()).Build();
  ASSERT_TRUE(derived.ok());

  // Needs all three layers at once: size from the root, a and uuidV4 from the middle one, b from
  // the derived one.
  EXPECT_TRUE(cel::AstOrIssues((*derived)->Compile("a + size(b) > 0 && uuidV4() != ''")).ok());
  // Lookups go up to parents but not down, so the middle layer does not see b.
  EXPECT_THAT(cel::AstOrIssues((*base)->Compile("b")).error().Message(), HasSubstr("undeclared reference to 'b'"));
  // Nothing of the parent is copied: lookups reach the parent's declarations.
  EXPECT_EQ((*derived)->FindFunction("_+_"), root->FindFunction("_+_"));
  EXPECT_EQ((*derived)->FindVariable("a"), (*base)->FindVariable("a"));
  EXPECT_EQ((*derived)->parent(), *base);
  EXPECT_EQ((*derived)->type_provider(), root->type_provider());
  EXPECT_EQ((*derived)->options().max_recursion_depth, 250);
}

TEST(EnvTest, BindingAnImplementationInADerivedLayer) {
  auto base = EnvBuilder(Root()).AddFunction(Uuid()).Build();
  ASSERT_TRUE(base.ok());
  auto impl = std::make_shared<FakeImpl>();
  auto bound = EnvBuilder(*base).AddFunction(Uuid(impl)).Build();
  ASSERT_TRUE(bound.ok()) << bound.error().Message();
  EXPECT_EQ((*bound)->FindOverload("uuidv4_func")->impl, impl);
  // Binding updates the overload in place; a count of 2 would mean it had been appended as a
  // second one.
  EXPECT_EQ((*bound)->FindFunction("uuidV4")->overloads.size(), 1u);
  // The derived layer bound the implementation on its own copy, so the parent's overload still has
  // none.
  EXPECT_EQ((*base)->FindOverload("uuidv4_func")->impl, nullptr);
  EXPECT_EQ((*bound)->FindOverload("add_int64"), (*base)->FindOverload("add_int64"));
}

TEST(EnvTest, AddingOverloadsToAnInheritedFunction) {
  auto env = EnvBuilder(Root())
                 .AddFunction({"size", {MemberOverload("size_T", {Type::Struct("T")}, Type::Int())}})
                 .Build();
  ASSERT_TRUE(env.ok()) << env.error().Message();
  const FunctionDecl* size = (*env)->FindFunction("size");
  // The eight standard overloads are merged with the new one, 8 + 1 = 9, and the inherited ones
  // come first, which puts size_T at the back.
  EXPECT_EQ(size->overloads.size(), 9u);
  EXPECT_EQ(size->overloads.back().id, "size_T");
  // The derived layer's declaration of size hides the root's, so this string call works only
  // because the inherited overloads were copied along.
  EXPECT_TRUE(cel::AstOrIssues((*env)->Compile("size('a') == 1")).ok());
}

TEST(EnvTest, DeclarationClashes) {
  auto root = Root();
  struct Case {
    // A function rather than a list of declarations, so that a case can chain several calls on its
    // builder.
    std::function<void(EnvBuilder&)> declare;
    std::string want;
  };
  // Each entry aims at one branch of Build. Reusing size_string with other parameters fails on the
  // id, my_size has a new id but the parameters of size_string, and add_int64 is found in the
  // parent under a function other than f.
  const Case cases[] = {
      {[](EnvBuilder& b) { b.AddVariable("x", Type::Int()).AddVariable("x", Type::Int()); },
       "overlapping identifier for name 'x'"},
      {[](EnvBuilder& b) { b.AddVariable("int", Type::Int()); }, "overlapping identifier for name 'int'"},
      {[](EnvBuilder& b) { b.AddVariable("", Type::Int()); }, "a variable declaration needs a name"},
      {[](EnvBuilder& b) { b.AddFunction({"f", {GlobalOverload("", {}, Type::Int())}}); },
       "an overload of function 'f' needs an id"},
      {[](EnvBuilder& b) { b.AddFunction({"size", {GlobalOverload("size_string", {Type::Int()}, Type::Int())}}); },
       "overload 'size_string' of function 'size' is already declared as (string) -> int, not (int) -> int"},
      {[](EnvBuilder& b) { b.AddFunction({"size", {GlobalOverload("my_size", {Type::String()}, Type::Int())}}); },
       "overlapping overload for function 'size': 'size_string' and 'my_size' both take (string) -> int"},
      {[](EnvBuilder& b) { b.AddFunction({"f", {GlobalOverload("add_int64", {Type::Int()}, Type::Int())}}); },
       "overload id 'add_int64' is already declared for another function"},
      {[](EnvBuilder& b) {
         // Both functions are new in the same build, so the parent knows nothing of f_id; the
         // clash is found among the ids added so far, and the message can name f.
         b.AddFunction({"f", {GlobalOverload("f_id", {}, Type::Int())}})
             .AddFunction({"g", {GlobalOverload("f_id", {Type::Int()}, Type::Int())}});
       },
       "overload id 'f_id' is already declared for function 'f'"},
  };
  for (const Case& c : cases) {
    // A fresh builder for each case keeps the declarations of one case out of the next, while the
    // root is shared because building on it does not change it.
    EnvBuilder b(root);
    c.declare(b);
    auto env = b.Build();
    ASSERT_FALSE(env.ok()) << c.want;
    EXPECT_THAT(env.error().Message(), HasSubstr(c.want));
  }
  // A parent's variable cannot be declared again either, and all clashes are reported.
  auto base = EnvBuilder(root).AddVariable("request", Type::Dyn()).Build();
  ASSERT_TRUE(base.ok());
  // The two names come from different layers, request from the parent and int from the root above
  // it. The errors are joined in the order of declaration, one per line.
  auto clash = EnvBuilder(*base).AddVariable("request", Type::Dyn()).AddVariable("int", Type::Int()).Build();
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ(clash.error().Message(),
            "overlapping identifier for name 'request'\noverlapping identifier for name 'int'");
}

// Adds a single struct type on top of another provider. Each method answers for that name itself
// and passes other names to the base, which it keeps alive through shared ownership.
class OneStruct : public TypeProvider {
 public:
  explicit OneStruct(std::shared_ptr<const TypeProvider> base) : base_(std::move(base)) {}
  std::optional<Type> FindStructType(std::string_view name) const override {
    if (name == "qtx.request") return Type::Struct("qtx.request");
    return base_->FindStructType(name);
  }
  std::optional<std::vector<std::string>> FindStructFieldNames(std::string_view name) const override {
    if (name == "qtx.request") return std::vector<std::string>{"operationName"};
    return base_->FindStructFieldNames(name);
  }
  std::optional<FieldType> FindStructFieldType(std::string_view name, std::string_view field) const override {
    if (name != "qtx.request") return base_->FindStructFieldType(name, field);
    if (field == "operationName") return FieldType{Type::String()};
    // An unknown field of the struct ends here without asking the base, since the type belongs to
    // this provider.
    return std::nullopt;
  }

 private:
  std::shared_ptr<const TypeProvider> base_;
};

TEST(EnvTest, ReplacementTypeProviderChainsToTheParents) {
  auto root = Root();
  auto env = EnvBuilder(root)
                 .SetTypeProvider(std::make_shared<OneStruct>(root->type_provider()))
                 .AddVariable("request", Type::Struct("qtx.request"))
                 .Build();
  ASSERT_TRUE(env.ok());
  // The first clause reads a field through the declared variable, the second needs a type that
  // only the base provider knows, and the third constructs the added struct.
  auto ast = cel::AstOrIssues((*env)->Compile(
      "request.operationName == 'x' && google.protobuf.Int64Value{value: 1} == 1 && "
      "qtx.request{operationName: 'y'} != null"));
  EXPECT_TRUE(ast.ok()) << ast.error().Message();
  // The root keeps its own provider, so the struct added in the derived layer stays unknown to it.
  EXPECT_THAT(cel::AstOrIssues(root->Compile("qtx.request{}")).error().Message(), HasSubstr("undeclared reference to 'qtx.request'"));
}

TEST(EnvTest, ParserLimitsComeFromTheOptions) {
  EnvOptions options;
  options.max_expression_size = 5;
  options.max_recursion_depth = 2;
  auto root = Root(options);
  // The limits are set on the root only, so the checks below also show that a derived environment
  // takes over its parent's options.
  auto derived = EnvBuilder(root).Build();
  ASSERT_TRUE(derived.ok());
  EXPECT_TRUE((*derived)->Parse("(1)").ok());
  // Five characters just meet the size limit of 5, so it is the second pair of parentheses that
  // fails, on depth. The six digits below have no nesting and fail on size alone.
  EXPECT_THAT((*derived)->Parse("((1))").error().Message(), HasSubstr("recursion limit exceeded: 2"));
  EXPECT_THAT((*derived)->Parse("123456").error().Message(), HasSubstr("size: 6, limit 5"));
}

TEST(EnvTest, CheckKeepsTheParsedTreeIntact) {
  auto env = EnvBuilder(Root()).AddVariable("a.b", Type::Int()).Build();
  ASSERT_TRUE(env.ok());
  auto parsed = (*env)->Parse("a.b + 1");
  ASSERT_TRUE(parsed.ok());
  // Check takes the tree over and rewrites it, so a clone goes in and the parsed original stays
  // available for comparison.
  auto checked = cel::AstOrIssues((*env)->Check(parsed->Clone()));
  ASSERT_TRUE(checked.ok());
  EXPECT_FALSE(parsed->checked);
  // Parsing cannot know that a.b is one variable, so it yields a select; checking finds the dotted
  // name declared and replaces the select with an identifier.
  EXPECT_TRUE(parsed->root->As<CallExpr>()->args[0]->As<SelectExpr>() != nullptr);
  EXPECT_TRUE(checked->root->As<CallExpr>()->args[0]->As<IdentExpr>() != nullptr);
  // Checking a checked tree again gives the same result.
  auto again = cel::AstOrIssues((*env)->Check(checked->Clone()));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->type_map, checked->type_map);
  EXPECT_EQ(again->reference_map, checked->reference_map);
}

}  // namespace
}  // namespace cel
