// The compile driver's stop rules: where Parse stops, what it keeps, and what
// the connectors of a broken schema report.

#include "core/schema/compiler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/cel/env/env.h"
#include "core/engine/env/env.h"
#include "core/plan/step/graph/init/init.h"

namespace tessaro::compiler {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;

std::shared_ptr<const engineenv::Env> TestEnv() {
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder b;
  return b.Build();
}

std::vector<std::string> Texts(const graphql::ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e->Message());
  return out;
}

TEST(CompilerTest, ParseStopRules) {
  const std::string long_name(64, 't');
  struct Case {
    const char* name;
    std::string schema;
    bool model;
    bool loader;
    const char* error;  // a part of the first error; none for a clean schema
  };
  for (const Case& c : std::vector<Case>{
           {"unparsable", "type T @table {", false, false, "schema.gql"},
           {"model error", "type T @table(name: \"" + long_name + "\") { a: Int }", true, false,
            "should be shorter than 64 bytes"},
           {"clean", "type Movie @table { title: String! }", true, true, nullptr},
       }) {
    std::shared_ptr<Schema> s = Parse(TestEnv(), {{"schema.gql", c.schema}});
    EXPECT_EQ(s->Model != nullptr, c.model) << c.name;
    EXPECT_EQ(s->Loader != nullptr, c.loader) << c.name;
    if (c.error == nullptr) {
      EXPECT_THAT(Texts(s->Errors), IsEmpty()) << c.name;
      continue;
    }
    ASSERT_FALSE(s->Errors.empty()) << c.name;
    EXPECT_THAT(s->Errors[0]->Message(), HasSubstr(c.error)) << c.name;
    // Every connector of a broken schema repeats the schema's diagnostics.
    for (const Connector& conn : {s->LoadConnector({}, {{"c.gql", "query Q { __typename }"}}),
                                  s->PlanConnector({}, {{"c.gql", "query Q { __typename }"}})}) {
      EXPECT_EQ(Texts(conn.Errors), Texts(s->Errors)) << c.name;
      EXPECT_FALSE(conn.Set.has_value()) << c.name;
      EXPECT_THAT(conn.Plans, IsEmpty()) << c.name;
      EXPECT_THAT(conn.OperationNames(), IsEmpty()) << c.name;
    }
  }
}

TEST(CompilerTest, WarningsDoNotStopAndStayOnTheSchema) {
  std::shared_ptr<Schema> s =
      Parse(TestEnv(), {{"schema.gql", "type Post @table { title: String }\ntype Tag @table { name: String }\n"
                                       "type PostTag @table { post: Post!, tag: Tag! }"}});
  EXPECT_THAT(Texts(s->Errors), IsEmpty());
  ASSERT_EQ(s->Warnings.size(), 1u);
  EXPECT_THAT(s->Warnings[0]->Message(), HasSubstr("MISSING_JOIN_TABLE_KEY"));
  ASSERT_NE(s->Loader, nullptr);
  Connector c = s->PlanConnector({}, {});
  EXPECT_TRUE(c.IsEmpty());
  EXPECT_THAT(c.Plans, IsEmpty());
  EXPECT_TRUE(c.FeatureCounters().empty());
}

TEST(CompilerTest, EachParseHasItsOwnSchema) {
  auto env = TestEnv();
  std::shared_ptr<Schema> a = Parse(env, {{"schema.gql", "type Movie @table { title: String! }"}});
  std::shared_ptr<Schema> b = Parse(env, {{"schema.gql", "type Movie @table { title: String! }"}});
  ASSERT_NE(a->Loader, nullptr);
  ASSERT_NE(b->Loader, nullptr);
  EXPECT_NE(&a->Loader->Schema(), &b->Loader->Schema());
}

}  // namespace
}  // namespace tessaro::compiler
