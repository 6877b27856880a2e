/*
 * Pins down which prelude files are chosen for which flags, in what order, and what the resulting
 * schema defines. Tests of the embedded files go through Default() or the free functions that
 * forward to it, and so share one instance; others hand small folders of their own to LoadFolder
 * or Prelude::Start. Selections are compared as lists of names, with the expected lists derived
 * from kMain, so a change to the embedded main folder has to be repeated there.
 */
#include "core/schema/prelude/prelude.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tessaro::prelude {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

// Keeps the list order, so one matcher checks both the choice of files and their sequence.
std::vector<std::string> Names(const std::vector<SourcePtr>& sources) {
  std::vector<std::string> names;
  for (const SourcePtr& s : sources) names.push_back(s->name);
  return names;
}

// A flag missing from `flags` is not off: its launch stage decides. EnvWith({{"embed", true}})
// therefore still selects full_text_search.
std::shared_ptr<engineenv::Env> EnvWith(const preview::Flags& flags) {
  engineenv::Builder b;
  b.Previews = flags;
  return b.Build();
}

// The main folder in its expected order, 18 names. Of these, qtx_deprecated and value also exist
// in the preview folder, so they are the two that a flag can replace.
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
  // Walking kMain rather than `drop` keeps the file order however the dropped names are listed. A
  // name that is not in kMain has no effect.
  for (const std::string& n : kMain) {
    if (std::find(drop.begin(), drop.end(), n) == drop.end()) out.push_back(n);
  }
  return out;
}

// `a` is taken by value, so the function extends its own copy and returns it.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(PreludeTest, EmbeddedFolders) {
  const Prelude& p = Default();
  // Main() and Preview() give the folders as loaded, before any flag is applied, so names found in
  // both appear in both lists.
  EXPECT_THAT(Names(p.Main()), ElementsAreArray(kMain));
  EXPECT_THAT(Names(p.Preview()), ElementsAre("cache", "embed", "full_text_search", "qtx_deprecated", "resolver",
                                              "string_pattern", "value"));
  for (const auto* list : {&p.Main(), &p.Preview()}) {
    for (const SourcePtr& s : *list) {
      EXPECT_TRUE(s->built_in) << s->name;
      // This holds for the preview file qtx_deprecated too. It defines nothing but still has text,
      // since LoadFolder refuses a file of zero bytes.
      EXPECT_FALSE(s->text.empty()) << s->name;
    }
  }
  EXPECT_THAT(p.Main()[0]->text, HasSubstr("directive @auth("));
}

TEST(PreludeTest, SelectionFollowsEnvHas) {
  // The same flags that Prelude::Start uses to build its own schema.
  preview::Flags prelude_schema_flags = *preview::AllOn();
  prelude_schema_flags.Set(std::string(preview::kQtxDeprecated), false);
  // With no explicit flags, one main file goes and three preview files follow: 18 - 1 + 3 = 20
  // names. The main value file stays because its preview namesake is not on by stage.
  const std::vector<std::string> stage_default =
      Concat(MainWithout({"qtx_deprecated"}), {"full_text_search", "qtx_deprecated", "string_pattern"});
  struct Case {
    std::string name;
    std::shared_ptr<engineenv::Env> env;
    std::vector<std::string> want;
  };
  // With every flag on, 2 of the 18 main files are replaced and all 7 preview files follow, giving
  // 23 names. With just qtx_deprecated set to off, no main file goes and 2 preview files follow,
  // giving 20.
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
  // Growing the returned list must leave the next call unaffected. If Select handed out shared
  // storage, the extra entry would show up in the size below.
  std::vector<SourcePtr> first = Select(*env);
  first.push_back(first.front());
  EXPECT_EQ(Select(*env).size(), stage_default.size());
}

TEST(PreludeTest, NonBuiltin) {
  auto env = EnvWith(*preview::AllOn());
  std::string text = NonBuiltin(*env);
  std::string want;
  // The expected text is rebuilt from Select, so this checks the two exclusions and the line ends.
  // Which files are chosen is the business of SelectionFollowsEnvHas.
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
  // The newline ends each text rather than separating two, so the last file has one as well.
  EXPECT_EQ(text.back(), '\n');
}

TEST(PreludeTest, FoldersOfOtherFiles) {
  // "c" has no extension and must keep its name as it is. "b.gql" has the same text in both
  // folders, so the two copies can be told apart only by their place in a selection.
  const base::EmbeddedFile main[] = {{"a.gql", "scalar A"}, {"b.gql", "scalar B"}, {"c", "scalar C"}};
  const base::EmbeddedFile preview[] = {{"b.gql", "scalar B"}, {"embed.gql", "scalar E"}, {"typename.gql", "scalar T"}};
  auto p = Prelude::Start(main, preview);
  EXPECT_THAT(Names(p->Main()), ElementsAre("a", "b", "c"));
  // "b" is not a flag; "typename" is on by its stage.
  EXPECT_THAT(Names(p->Select(*EnvWith({{"b", true}}))), ElementsAre("a", "c", "b", "typename"));
  // Here b is not switched on, so the main copy keeps its place between A and C. The explicit off
  // takes T out although its stage would put it in.
  EXPECT_EQ(p->NonBuiltin(*EnvWith({{"embed", true}, {"typename", false}})),
            "scalar A\nscalar B\nscalar C\nscalar E\n");
  // The prelude schema: every flag on but qtx_deprecated.
  for (std::string_view name : {"A", "B", "C", "E", "T"}) {
    // B is present in both folders, yet the schema loads, because Select passes on just one file
    // for a name. Two copies would define the scalar twice.
    const graphql::Definition* def = p->Schema().FindType(name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_TRUE(def->built_in) << name;
  }
}

TEST(PreludeTest, EmptyFile) {
  // LoadFolder does not parse: "A" is no valid GraphQL document and still passes, so the failure
  // comes from the second file alone. The message gives the file name with its extension, unlike
  // the names of loaded sources.
  const base::EmbeddedFile files[] = {{"a.gql", "A"}, {"empty.gql", ""}};
  auto loaded = LoadFolder(files);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error().Message(), "read empty prelude/empty.gql");
}

TEST(PreludeDeathTest, BrokenFilesEndTheProcess) {
  const base::EmbeddedFile good[] = {{"a.gql", "scalar A"}};
  const base::EmbeddedFile empty[] = {{"x.gql", ""}};
  const base::EmbeddedFile broken[] = {{"x.gql", "scalar A\ntype"}};
  // EXPECT_EXIT runs the statement in a child process, so the exit does not end the test run. The
  // main folder is loaded first, and its message differs from that of the preview folder.
  EXPECT_EXIT((void)Prelude::Start(empty, good), ::testing::ExitedWithCode(1),
              "cannot load prelude sources: read empty prelude/x.gql");
  EXPECT_EXIT((void)Prelude::Start(good, empty), ::testing::ExitedWithCode(1),
              "cannot load preview prelude sources: read empty prelude/x.gql");
  EXPECT_EXIT((void)Prelude::Start(broken, good), ::testing::ExitedWithCode(1), "cannot load prelude schema: x:2:5: ");
}

// The directives that the directive catalogue binds to the prelude schema.
constexpr std::string_view kCatalogue[] = {"include",
                                           "skip",
                                           "deprecated",
                                           "specifiedBy",
                                           "table",
                                           "view",
                                           "col",
                                           "embed",
                                           "ref",
                                           "index",
                                           "unique",
                                           "default",
                                           "resolver",
                                           "searchable",
                                           "auth",
                                           "transaction",
                                           "cache",
                                           "check",
                                           "redact",
                                           "retired",
                                           "qtx_example",
                                           "qtx_deprecated",
                                           "qtx_celExpression",
                                           "qtx_sqlExpression",
                                           "qtx_forbiddenAsVariableType",
                                           "qtx_forbiddenAsFieldType",
                                           "qtx_oneOf",
                                           "qtx_generated"};

TEST(PreludeSchemaTest, DefinesTheWholeCatalogue) {
  // A schema loaded with every flag on would not do here, since it lacks @qtx_deprecated.
  const graphql::Schema& schema = PreludeSchema();
  // The count guards the list itself: a name dropped by mistake would only shorten the loop below,
  // and the test would still pass.
  EXPECT_EQ(std::size(kCatalogue), 28u);
  for (std::string_view name : kCatalogue) {
    const graphql::DirectiveDefinition* def = schema.FindDirective(name);
    ASSERT_NE(def, nullptr) << name;
    EXPECT_TRUE(def->built_in) << name;
  }
  const std::pair<std::string_view, bool> repeatable[] = {
      {"index", true},     {"unique", true}, {"check", true},  {"qtx_example", true},
      {"qtx_oneOf", true}, {"auth", false},  {"table", false}, {"qtx_deprecated", false}};
  // The result of FindDirective is used without a null check because these names are all in
  // kCatalogue, and the loop above has asserted that each of those exists.
  for (const auto& [name, want] : repeatable) EXPECT_EQ(schema.FindDirective(name)->repeatable, want) << name;
  // Preview additions and the preview root query.
  EXPECT_NE(schema.FindType("String_Filter")->FindField("pattern"), nullptr);
  EXPECT_NE(schema.FindType("_Metadata")->FindField("relevance"), nullptr);
  // An ASSERT, since the next line goes through the pointer.
  ASSERT_NE(schema.query, nullptr);
  EXPECT_NE(schema.query->FindField("value"), nullptr);
  EXPECT_NE(schema.FindType("__Schema"), nullptr);
  EXPECT_NE(schema.mutation, nullptr);
}

// The file name a loading error names.
std::string FileOf(const base::Error& err) {
  const auto* gql = dynamic_cast<const graphql::GQLError*>(err.get());
  // The placeholder matches no file name, so an error of another type fails the comparison with a
  // readable text instead of a null access.
  return gql == nullptr ? "<not a GraphQL error>" : gql->FileName();
}

TEST(LoadSchemaTest, PreludeByFlagsAndUserFiles) {
  struct Case {
    std::string name;
    std::shared_ptr<engineenv::Env> env;
    source::Sources user;
    std::string error;  // substring of the error; empty: loads
  };
  // Each failing case puts its fault in schema/a.gql, because the loop below expects that file
  // name for every error. A new failing case has to do the same.
  const Case cases[] = {
      {"stage defaults alone", engineenv::Builder().Build(), {}, ""},
      {"all on alone", EnvWith(*preview::AllOn()), {}, ""},
      {"user types on the prelude",
       engineenv::Builder().Build(),
       {{"schema/a.gql", "type Movie @table { id: UUID! title: String! @col(name: \"t\") }"},
        {"schema/b.gql", "type Review @table(key: [\"id\"]) { id: UUID! movie: Movie! }"}},
       ""},
      // qtx_deprecated's empty preview file replaces the definition.
      {"qtx_deprecated undefined by default",
       engineenv::Builder().Build(),
       {{"schema/a.gql", "type T { f: Int @qtx_deprecated }"}},
       "@qtx_deprecated"},
      {"qtx_deprecated kept when off",
       EnvWith({{"qtx_deprecated", false}}),
       {{"schema/a.gql", "type T { f: Int @qtx_deprecated }"}},
       ""},
      {"embed needs its flag", engineenv::Builder().Build(), {{"schema/a.gql", "type T { f: Int @embed }"}}, "@embed"},
      {"embed with its flag", EnvWith({{"embed", true}}), {{"schema/a.gql", "type T { f: Int @embed }"}}, ""},
      // Files that define nothing load as nothing.
      {"empty and comment-only files",
       engineenv::Builder().Build(),
       {{"schema/a.gql", ""}, {"schema/b.gql", "\xEF\xBB\xBF# type Movie @table {\r\n#   id: UUID!\n# }\n,\t"}},
       ""},
      {"redefining a prelude type", engineenv::Builder().Build(), {{"schema/a.gql", "scalar UUID"}}, "UUID"},
      {"syntax error", engineenv::Builder().Build(), {{"schema/a.gql", "type {"}}, "schema/a.gql:1:6"},
  };
  for (const Case& c : cases) {
    auto schema = LoadSchema(*c.env, c.user);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // schema that loaded.
      EXPECT_TRUE(schema.ok()) << c.name << ": " << schema.error().Message();
      continue;
    }
    ASSERT_FALSE(schema.ok()) << c.name;
    EXPECT_THAT(schema.error().Message(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(FileOf(schema.error()), "schema/a.gql") << c.name;
    EXPECT_EQ(graphql::AsErrorList(schema.error()), nullptr) << "one error, not a list: " << c.name;
  }
}

TEST(LoadSchemaTest, PreviewFilesChangeWhatIsDefined) {
  auto by_default = LoadSchema(*engineenv::Builder().Build(), {});
  auto all_on = LoadSchema(*EnvWith(*preview::AllOn()), {});
  // Turns off two files that are on by stage. The remaining flags are left to their stages, so
  // differences from by_default come from these two.
  auto none = LoadSchema(*EnvWith({{"string_pattern", false}, {"full_text_search", false}}), {});
  // All three loads are asserted before any is dereferenced below.
  ASSERT_TRUE(by_default.ok() && all_on.ok() && none.ok());
  EXPECT_NE((*by_default)->FindType("String_Filter")->FindField("pattern"), nullptr);
  // String_Filter exists with or without the flag; string_pattern only decides whether it has the
  // field `pattern`. The next check shows the same for _Metadata and full_text_search.
  EXPECT_EQ((*none)->FindType("String_Filter")->FindField("pattern"), nullptr);
  EXPECT_EQ((*none)->FindType("_Metadata")->FindField("relevance"), nullptr);
  EXPECT_EQ((*none)->FindDirective("searchable"), nullptr);
  // The root query exists in both schemas, and its field `value` appears once the preview file
  // replaces the main one.
  EXPECT_EQ((*by_default)->query->FindField("value"), nullptr);
  EXPECT_NE((*all_on)->query->FindField("value"), nullptr);
  EXPECT_NE((*all_on)->query->FindField("_service"), nullptr);
  // Missing in both schemas, because in both the preview file that defines nothing stands in for
  // the main one. Only an explicit off brings the directive back.
  EXPECT_EQ((*by_default)->FindDirective("qtx_deprecated"), nullptr);
  EXPECT_EQ((*all_on)->FindDirective("qtx_deprecated"), nullptr);
}

}  // namespace
}  // namespace tessaro::prelude
