/*
 * Tests the provider first by direct lookups and then through compiled CEL expressions. The
 * fixture registers the object type from Vars under qtx.request.variables and declares a variable
 * v of the resulting type in an environment that extends the base one. Eval then compiles a text
 * against that environment and runs it with a map bound to v, so the declared types steer the
 * checking and the maps supply the values.
 */
#include "core/cel/types/provider.h"

#include <gtest/gtest.h>

#include "core/cel/env/env.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/value/valuetest/valuetest.h"
#include "lib/cel/program.h"

namespace tessaro::celtypes {
namespace {

using ::cel::Type;

value::ObjectEntry Entry(std::string name, value::DataTypePtr type, bool non_null = false) {
  return {.Name = std::move(name), .Type = std::move(type), .NonNull = non_null};
}

// The entries cover the cases FillTypesMap tells apart: a nullable object (filter), a non-null
// list of objects (posts) and a nullable scalar (name). Both nested objects have one non-null
// field.
value::Object Vars() {
  auto filter = std::make_shared<value::Object>(value::Object({Entry("limit", valuetest::Int(), true)}));
  auto post = std::make_shared<value::Object>(value::Object({Entry("title", valuetest::String(), true)}));
  return value::Object({Entry("filter", filter), Entry("posts", std::make_shared<value::List>(post), true),
                        Entry("name", valuetest::String())});
}

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    provider_ = std::make_shared<QtxTypeProvider>(celenv::Base()->type_provider());
    // The types are registered before the environment is built, and the returned struct type is
    // what the variable v is declared with.
    Type vars = provider_->FillTypesMap("qtx.request.variables", Vars());
    auto env = ::cel::EnvBuilder(celenv::Base()).AddVariable("v", vars).SetTypeProvider(provider_).Build();
    ASSERT_TRUE(env.ok()) << env.error().Message();
    env_ = *env;
  }

  ::cel::Value Eval(std::string_view text, ::cel::Value v) {
    // Failures to compile or to create the program come back as error values, like evaluation
    // failures, so a case can expect a message whichever stage refuses the expression.
    auto ast = ::cel::AstOrIssues(env_->Compile(text));
    if (!ast.ok()) return ::cel::Value::Error(ast.error());
    auto program = ::cel::Program::Create(env_, *ast);
    if (!program.ok()) return ::cel::Value::Error(program.error());
    ::cel::MapActivation act;
    act.Bind("v", std::move(v));
    return (*program)->Evaluate(act);
  }

  std::shared_ptr<QtxTypeProvider> provider_;
  std::shared_ptr<const ::cel::Env> env_;
};

::cel::Value Map(std::vector<std::pair<::cel::Value, ::cel::Value>> entries) { return ::cel::Value::Map(std::move(entries)); }
::cel::Value Str(const char* s) { return ::cel::Value::String(s); }

TEST_F(ProviderTest, RegistersOneStructPerObject) {
  auto field = [&](std::string_view s, std::string_view f) {
    auto ft = provider_->FindStructFieldType(s, f);
    return ft ? ft->type.ToString() : "(none)";
  };
  // filter is a nullable entry, yet the expected text is the bare struct name: for a struct type
  // the nullable wrapper does not show in the printed form.
  EXPECT_EQ(field("qtx.request.variables", "filter"), "qtx.request.variables.filter");
  // limit is a non-null entry and keeps the plain type int, while name below is wrapped as
  // nullable.
  EXPECT_EQ(field("qtx.request.variables.filter", "limit"), "int");
  EXPECT_EQ(field("qtx.request.variables", "name"), Type::Nullable(Type::String()).ToString());
  // List elements are registered under the list's name with "[]" and are
  // never nullable.
  EXPECT_EQ(field("qtx.request.variables", "posts"), "list(qtx.request.variables.posts[])");
  EXPECT_EQ(field("qtx.request.variables.posts[]", "title"), "string");
  EXPECT_EQ(field("qtx.request.variables", "other"), "(none)");
  // Vars lists filter, posts, name; the expected order is sorted because the fields are kept in a
  // std::map.
  EXPECT_EQ(provider_->FindStructFieldNames("qtx.request.variables"),
            (std::vector<std::string>{"filter", "name", "posts"}));
  // Other names go to the base provider.
  EXPECT_EQ(provider_->FindStructType("google.protobuf.Int64Value"), Type::Nullable(Type::Int()));
  // Neither the provider nor its base knows this name, so the fallback gives nothing as well.
  EXPECT_FALSE(provider_->FindStructType("qtx.nothing"));
  EXPECT_TRUE(Eval("google.protobuf.Int64Value{value: 3} == 3", ::cel::Value()).is_true());
}

TEST_F(ProviderTest, ReadsFieldsFromMaps) {
  ::cel::Value full = Map({{Str("filter"), Map({{Str("limit"), ::cel::Value::Int(5)}})},
                         {Str("posts"), ::cel::Value::List({Map({{Str("title"), Str("a")}})})},
                         {Str("name"), ::cel::Value()}});
  EXPECT_TRUE(Eval("v.filter.limit == 5 && v.posts[0].title == 'a' && v.name == null", full).is_true());
  // name is bound to null in this value and has() still holds, since it tests for the key and not
  // for a usable value.
  EXPECT_TRUE(Eval("has(v.name) && has(v.filter.limit)", full).is_true());
  EXPECT_TRUE(Eval("!has(v.filter.limit)", Map({{Str("filter"), Map({})}})).is_true());

  struct Case {
    const char* expr;
    ::cel::Value v;
    std::string want;
    // Whether ErrMissing is among the causes of the error, which is how absence differs from the
    // other failures.
    bool missing;
  };
  // The first two cases differ in their wording because name sits directly in the variables struct
  // and limit in a nested one. The next two fail on the parent value, null or an int, and so do
  // not count as missing.
  const std::vector<Case> cases = {
      {"v.name", Map({}), "$name is missing", true},
      {"v.filter.limit", Map({{Str("filter"), Map({})}}), "field limit is missing", true},
      {"v.filter.limit", Map({{Str("filter"), ::cel::Value()}}), "cannot read fields of null (reading \"limit\")", false},
      {"v.filter.limit", Map({{Str("filter"), ::cel::Value::Int(5)}}),
       "internal error: expected struct qtx.request.variables.filter to contain a map[string]any, got int", false},
      {"qtx.request.variables{}", Map({}), "cannot instantiate type 'qtx.request.variables'", false},
  };
  for (const Case& c : cases) {
    ::cel::Value r = Eval(c.expr, c.v);
    // This must stop the test: the lines below call error() on the result, which needs an error
    // value.
    ASSERT_TRUE(r.is_error()) << c.expr << ": " << r.DebugString();
    EXPECT_EQ(r.error().Message(), c.want) << c.expr;
    EXPECT_EQ(base::Is(r.error(), graph::ErrMissing()), c.missing) << c.expr;
  }
}

}  // namespace
}  // namespace tessaro::celtypes
