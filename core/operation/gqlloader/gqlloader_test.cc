/*
 * Checks LoadQuery and Rules against a small standalone schema whose Query has the fields a and b.
 * Each LoadQuery test builds that schema anew, passes query texts inline as named sources, and
 * compares the resulting document or the exact error messages. The cases cover merging across
 * files, refused input, an empty set, and the rule set.
 */
#include "core/operation/gqlloader/gqlloader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/graphql/schema.h"

namespace tessaro::gqlloader {
namespace {

std::unique_ptr<graphql::Schema> TestSchema() {
  return graphql::LoadStandaloneSchema(graphql::NewSource("schema.gql", "type Query { a: Int b(x: Int): String }"))
      .value();
}

std::vector<std::string> Texts(const graphql::ErrorList& errs) {
  std::vector<std::string> out;
  for (const auto& e : errs) out.push_back(e->Message());
  return out;
}

TEST(GqlloaderTest, FragmentsAcrossFilesAndUnusedVariables) {
  auto schema = TestSchema();
  // Only together are the two texts valid: b.gql spreads F, which a.gql defines. The variable
  // $unused would fail under the full standard rules.
  Loaded got = LoadQuery(*schema, {{"b.gql", "query Q($unused: Int) { ...F b(x: 1) }"}, {"a.gql", "fragment F on Query { a }"}});
  ASSERT_TRUE(got.Errors.empty()) << testing::PrintToString(Texts(got.Errors));
  ASSERT_NE(got.Document, nullptr);
  ASSERT_EQ(got.Document->operations.size(), 1u);
  ASSERT_EQ(got.Document->fragments.size(), 1u);
  // The spread is bound to the fragment of the other file.
  const auto* spread = got.Document->operations[0]->selection_set[0]->AsFragmentSpread();
  ASSERT_NE(spread, nullptr);
  EXPECT_EQ(spread->definition, got.Document->fragments[0].get());
  EXPECT_EQ(got.Document->fragments[0]->position.SourceName(), "a.gql");
}

TEST(GqlloaderTest, RefusedDocuments) {
  auto schema = TestSchema();
  struct Case {
    const char* name;
    source::Sources sources;
    std::vector<std::string> want;
  };
  // In the first case b.gql selects the unknown field nope, yet only the syntax errors of a.gql
  // and c.gql are expected, because parse errors end the load before validation. In the duplicate
  // cases the error sits at the first definition: column 10 of a.gql is the F after the nine
  // characters of "fragment ".
  const std::vector<Case> cases = {
      {"syntax errors of every file, nothing validated",
       {{"a.gql", "query {"}, {"b.gql", "query Q { nope }"}, {"c.gql", "query R { a"}},
       {"a.gql:1:8: Syntax Error: Expected Name, found <EOF>.", "c.gql:1:12: Syntax Error: Expected Name, found <EOF>."}},
      {"the same fragment in two files",
       {{"a.gql", "fragment F on Query { a } query A { ...F }"}, {"b.gql", "fragment F on Query { a }"}},
       {"a.gql:1:10: There can be only one fragment named \"F\"."}},
      {"validation across files",
       {{"a.gql", "query A { a }"}, {"b.gql", "query A { b }"}},
       {"a.gql:1:7: There can be only one operation named \"A\"."}},
  };
  for (const Case& c : cases) {
    Loaded got = LoadQuery(*schema, c.sources);
    EXPECT_EQ(got.Document, nullptr) << c.name;
    EXPECT_EQ(Texts(got.Errors), c.want) << c.name;
  }
}

TEST(GqlloaderTest, EmptySourceSetGivesNothing) {
  auto schema = TestSchema();
  Loaded got = LoadQuery(*schema, {});
  EXPECT_EQ(got.Document, nullptr);
  EXPECT_TRUE(got.Errors.empty());
}

TEST(GqlloaderTest, RulesLeaveOutOnlyNoUnusedVariables) {
  EXPECT_FALSE(Rules().Has(graphql::Rule::kNoUnusedVariables));
  EXPECT_TRUE(Rules().Has(graphql::Rule::kUniqueFragmentNames));
  EXPECT_TRUE(Rules().Has(graphql::Rule::kNoUndefinedVariables));
}

}  // namespace
}  // namespace tessaro::gqlloader
