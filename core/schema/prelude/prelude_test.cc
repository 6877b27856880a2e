#include "core/schema/prelude/prelude.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaro::prelude {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

std::vector<std::string> Names(const std::vector<SourcePtr>& sources) {
  std::vector<std::string> names;
  for (const SourcePtr& s : sources) names.push_back(s->name);
  return names;
}

std::shared_ptr<engineenv::Env> EnvWith(const preview::Flags& flags) {
  engineenv::Builder b;
  b.Previews = flags;
  return b.Build();
}

const std::vector<std::string> kMain = {"auth",
                                        "builtin",
                                        "check",
                                        "evolution",
                                        "filter",
                                        "generated_directive",
                                        "introspection",
                                        "meta",
                                        "metadata",
                                        "qtx_deprecated",
                                        "query_in_mutation",
                                        "scalar",
                                        "servervalue",
                                        "table",
                                        "timestamp",
                                        "update",
                                        "value",
                                        "vector"};

// The main files without `drop`, in order.
std::vector<std::string> MainWithout(std::initializer_list<std::string> drop) {
  std::vector<std::string> out;
  for (const std::string& n : kMain) {
    if (std::find(drop.begin(), drop.end(), n) == drop.end()) out.push_back(n);
  }
  return out;
}

std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PreludeTest, EmbeddedFolders) {
  const Prelude& p = Default();
  EXPECT_THAT(Names(p.Main()), ElementsAreArray(kMain));
  EXPECT_THAT(Names(p.Preview()), ElementsAre("cache", "embed", "full_text_search", "qtx_deprecated", "resolver",
                                              "string_pattern", "value"));
  for (const auto* list : {&p.Main(), &p.Preview()}) {
    for (const SourcePtr& s : *list) {
      EXPECT_TRUE(s->built_in) << s->name;
      EXPECT_FALSE(s->text.empty()) << s->name;
    }
  }
  EXPECT_THAT(p.Main()[0]->text, HasSubstr("directive @auth("));
}

TEST(PreludeTest, SelectionFollowsEnvHas) {
  preview::Flags prelude_schema_flags = *preview::AllOn();
  prelude_schema_flags.Set(std::string(preview::kQtxDeprecated), false);
  const std::vector<std::string> stage_default =
      Concat(MainWithout({"qtx_deprecated"}), {"full_text_search", "qtx_deprecated", "string_pattern"});
  struct Case {
    std::string name;
    std::shared_ptr<engineenv::Env> env;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      // Launch stages decide: the stage-2 files are on, and the empty
      // qtx_deprecated preview file replaces the main one.
      {"no explicit flags", engineenv::Builder().Build(), stage_default},
      {"emulated service", engineenv::Builder().InEmulator(nullptr).Build(), stage_default},
      {"all on", EnvWith(*preview::AllOn()),
       Concat(MainWithout({"qtx_deprecated", "value"}),
              {"cache", "embed", "full_text_search", "qtx_deprecated", "resolver", "string_pattern", "value"})},
      {"qtx_deprecated off", EnvWith({{"qtx_deprecated", false}}),
       Concat(MainWithout({}), {"full_text_search", "string_pattern"})},
      {"prelude schema flags", EnvWith(prelude_schema_flags),
       Concat(MainWithout({"value"}), {"cache", "embed", "full_text_search", "resolver", "string_pattern", "value"})},
      {"explicit off beats the stage", EnvWith({{"string_pattern", false}, {"embed", true}}),
       Concat(MainWithout({"qtx_deprecated"}), {"embed", "full_text_search", "qtx_deprecated"})},
  };
  for (const Case& c : cases) EXPECT_THAT(Names(Select(*c.env)), ElementsAreArray(c.want)) << c.name;

  // Each call gives a list of its own.
  auto env = engineenv::Builder().Build();
  std::vector<SourcePtr> first = Select(*env);
  first.push_back(first.front());
  EXPECT_EQ(Select(*env).size(), stage_default.size());
}

TEST(PreludeTest, NonBuiltin) {
  auto env = EnvWith(*preview::AllOn());
  std::string text = NonBuiltin(*env);
  std::string want;
  for (const SourcePtr& s : Select(*env)) {
    if (s->name != "builtin" && s->name != "introspection") want += s->text + "\n";
  }
  EXPECT_EQ(text, want);
  // Checked by search rather than by matcher: a failure would print the
  // whole prelude.
  for (std::string_view absent : {"__Schema", "scalar Boolean\n", "directive @skip"}) {
    EXPECT_EQ(text.find(absent), std::string::npos) << absent;
  }
  EXPECT_NE(text.find("directive @cache("), std::string::npos);
  EXPECT_EQ(text.back(), '\n');
}

TEST(PreludeTest, FoldersOfOtherFiles) {
  const base::EmbeddedFile main[] = {{"a.gql", "A"}, {"b.gql", "B"}, {"c", "C"}};
  const base::EmbeddedFile preview[] = {{"b.gql", "B2"}, {"embed.gql", "E"}, {"typename.gql", "T"}};
  auto p = Prelude::Start(main, preview);
  EXPECT_THAT(Names(p->Main()), ElementsAre("a", "b", "c"));
  // "b" is not a flag; "typename" is on by its stage.
  EXPECT_THAT(Names(p->Select(*EnvWith({{"b", true}}))), ElementsAre("a", "c", "b", "typename"));
  EXPECT_EQ(p->NonBuiltin(*EnvWith({{"embed", true}, {"typename", false}})), "A\nB\nC\nE\n");
}

TEST(PreludeTest, EmptyFile) {
  const base::EmbeddedFile files[] = {{"a.gql", "A"}, {"empty.gql", ""}};
  auto loaded = LoadFolder(files);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().Message(), "read empty prelude/empty.gql");
}

TEST(PreludeDeathTest, BrokenFilesEndTheProcess) {
  const base::EmbeddedFile good[] = {{"a.gql", "A"}};
  const base::EmbeddedFile empty[] = {{"x.gql", ""}};
  EXPECT_EXIT((void)Prelude::Start(empty, good), ::testing::ExitedWithCode(1),
              "cannot load prelude sources: read empty prelude/x.gql");
  EXPECT_EXIT((void)Prelude::Start(good, empty), ::testing::ExitedWithCode(1),
              "cannot load preview prelude sources: read empty prelude/x.gql");
}

}  // namespace
}  // namespace tessaro::prelude
