/*
 * Builds schemas on top of the prelude and checks what the tree then holds: registered types,
 * decoded directives, completed default values, and the reports given on the way. Each test hands
 * schema text or files to treetest::Build, which loads them with the prelude and collects
 * diagnostics in a Reports value. Tree and reports are separate results: a schema may be reported
 * and still yield a tree, while a cycle or runaway growth of defaults yields null. Tests therefore
 * assert on the pointer before they look inside the tree.
 */
#include "core/schema/tree/tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/schema/directive/proto/proto.h"
#include "core/schema/tree/treetest.h"
#include "lib/graphql/parser.h"
#include "lib/graphql/printer.h"

namespace tessaro::tree {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using treetest::Reports;

// Keys come out in the map's own iteration order, so an ElementsAre check on the result pins that
// order as well as the exact set.
std::vector<std::string> Keys(const auto& map) {
  std::vector<std::string> out;
  for (const auto& [k, v] : map) out.push_back(k);
  return out;
}

// The fixture test looks for `embed` on Movie.details and `resolver` on Query.recommended, so it
// builds with both flags on.
preview::Flags AllSchemaPreviews() { return {{"embed", true}, {"resolver", true}}; }

TEST(TreeTest, FixtureBuildsWithResolvedDirectives) {
  Reports reports;
  auto t = treetest::Build(reports, {{"fixture.gql", treetest::ReadFile(TESSARO_TREE_TESTDATA "/fixture.gql")}},
                           treetest::Env(AllSchemaPreviews()));
  ASSERT_NE(t, nullptr);
  EXPECT_THAT(reports.Texts(), IsEmpty());

  // ElementsAre compares the whole sequence: an enum from the prelude slipping into DEnums would
  // fail here, not only in the OrderDirection check below.
  EXPECT_THAT(Keys(t->DEnums), ElementsAre("MovieGenre", "Theme"));
  EXPECT_THAT(t->DEnums.at("MovieGenre")->SupportedValues(), ElementsAre("DRAMA", "COMEDY", "HORROR"));
  // Tied to the layout of fixture.gql: adding or removing a line above Theme there changes this
  // number.
  EXPECT_EQ(t->DEnums.at("Theme")->Position()->line, 8);

  // The user's objects and the prelude's; no introspection types.
  for (const char* name : {"Movie", "MovieDetails", "Review", "TopMovie", "Preferences", "Query", "Mutation"}) {
    EXPECT_NE(t->FindObject(name), nullptr) << name;
  }
  for (const auto& [name, o] : t->DObjects) EXPECT_FALSE(name.starts_with("__")) << name;
  for (const auto& [name, in] : t->DInputs) EXPECT_FALSE(name.starts_with("__")) << name;
  // Prelude inputs are registered; prelude enums are not user enums.
  EXPECT_NE(t->FindInput("Int_Filter"), nullptr);
  EXPECT_FALSE(t->DEnums.contains("OrderDirection"));

  Object* movie = t->FindObject("Movie");
  auto table = movie->DMap.Get<directive::proto::Table>("table");
  ASSERT_NE(table, nullptr);
  EXPECT_EQ(table->name(), "films");
  EXPECT_THAT(table->key(), ElementsAre("uid"));
  // `table` is read as one typed message, while `index` and `unique` are read as lists because an
  // object may carry several of them; the fixture has one of each.
  EXPECT_EQ(movie->DMap.GetRepeatable("index").size(), 1u);
  EXPECT_EQ(movie->DMap.GetRepeatable("unique").size(), 1u);

  auto searchable = movie->FindField("title")->DMap.Get<directive::proto::Searchable>("searchable");
  ASSERT_NE(searchable, nullptr);
  EXPECT_EQ(searchable->language(), "english");
  EXPECT_EQ(movie->FindField("summary")->DMap.Get<directive::proto::Searchable>("searchable")->language(), "simple");
  EXPECT_EQ(movie->FindField("title")->DMap.Get<directive::proto::Col>("col")->data_type(), "varchar(200)");
  EXPECT_TRUE(movie->FindField("details")->DMap.Has("embed"));
  EXPECT_TRUE(movie->FindField("legacyCode")->DMap.Has("deprecated"));
  auto ref = t->FindObject("Review")->FindField("movie")->DMap.Get<directive::proto::Ref>("ref");
  ASSERT_NE(ref, nullptr);
  EXPECT_THAT(ref->fields(), ElementsAre("movieUid"));
  EXPECT_TRUE(t->FindObject("TopMovie")->DMap.Has("view"));

  Field* recommended = t->FindObject("Query")->FindField("recommended");
  ASSERT_NE(recommended, nullptr);
  EXPECT_TRUE(recommended->DMap.Has("resolver"));
  EXPECT_THAT(Keys(recommended->DArgs), ElementsAre("limit"));
  EXPECT_TRUE(recommended->DArgs.at("limit")->DMap.Has("deprecated"));

  // Every field and argument of every object is registered.
  for (const auto& [name, o] : t->DObjects) {
    // Equal sizes plus a successful lookup for every definition show a one-to-one match: no field
    // is missing and none is extra. The ASSERT stops at the first object that differs.
    ASSERT_EQ(o->DFields.size(), o->definition->fields.size()) << name;
    for (const auto& fd : o->definition->fields) {
      Field* f = o->FindField(fd->name);
      ASSERT_NE(f, nullptr) << name << "." << fd->name;
      // Compares addresses, not contents: the tree's Field must point at the very definition held
      // by the object, so that a change to the definition is seen through both.
      EXPECT_EQ(f->definition, fd.get());
      EXPECT_EQ(f->DArgs.size(), fd->arguments.size());
    }
  }
  // Directive uses are counted (only the user's: the prelude writes none
  // outside its internal ones).
  EXPECT_FALSE(t->FeatureCounters.empty());
}

// Runs with the default environment, which sets no preview flags, so the example project has to
// build cleanly without any of them.
TEST(TreeTest, ExampleProjectBuildsWithoutDiagnostics) {
  source::Sources user;
  for (const auto& entry : std::filesystem::directory_iterator(TESSARO_TREE_EXAMPLES "/movies/schema")) {
    // The bare file name is the key. Reports begin with the key, as `schema.gql:1:1` does in the
    // tests below, so the directory would not appear in them.
    user[entry.path().filename().string()] = treetest::ReadFile(entry.path().string());
  }
  Reports reports;
  auto t = treetest::Build(reports, user);
  ASSERT_NE(t, nullptr);
  EXPECT_THAT(reports.Texts(), IsEmpty());
  for (const char* name : {"Movie", "Actor", "MovieActor", "Review"}) EXPECT_NE(t->FindObject(name), nullptr);
  EXPECT_THAT(t->FindObject("MovieActor")->DMap.Get<directive::proto::Table>("table")->key(),
              ElementsAre("movie", "actor"));
}

// What the tree refuses or warns about: one schema each, with the reports
// as users read them (position, model location, message).
TEST(TreeTest, RefusedDefinitions) {
  // `reports` is the complete list in the order given, not a sample; an empty list means the
  // schema must build silently.
  struct Case {
    std::string schema;
    std::vector<std::string> reports;
  };
  // Positions are 1-based and point at the offending definition or value. In `enum MovieGenre { _A
  // B_ OK }` the brace is at column 17, so `_A` starts at 19 and `B_` at 22, and OK gives no
  // report. `movie_genre` gets the underscore error alone, without the linter's PascalCase
  // warning. The self-referring input gets two reports, since its kind is refused before its
  // default is found to be endless.
  const Case cases[] = {
      {"scalar Money", {"schema.gql:1:1: Does not support customized scalar type: Money"}},
      {"input MovieInput { a: Int }", {"schema.gql:1:1: Unsupported GQL type kind input_object: MovieInput"}},
      {"type A { a: Int }\ntype B { b: Int }\nunion Media = A | B",
       {"schema.gql:3:1: Unsupported GQL type kind union: Media"}},
      {"interface Node { id: ID }", {"schema.gql:1:1: Unsupported GQL type kind interface: Node"}},
      {"enum movie_genre { DRAMA }",
       {"schema.gql:1:1: On movie_genre: Enum name must not contain '_', we recommend PascalCase"}},
      {"enum movieGenre { DRAMA }",
       {"schema.gql:1:1: NAMING_LINTER: On movieGenre: Enum name should be in PascalCase"}},
      {"enum MovieGenre { _A B_ OK }",
       {"schema.gql:1:19: On MovieGenre._A: enum values cannot start with the reserved prefix `_`",
        "schema.gql:1:22: On MovieGenre.B_: enum values cannot end with the reserved suffix `_`"}},
      {"input A { a: A = {} }",
       {"schema.gql:1:1: Unsupported GQL type kind input_object: A",
        "schema.gql:1:1: unexpected cycles of default values, the expand value has infinite size"}},
      // The prelude's own scalars and the auxiliary names pass.
      {"type T { a: Any_SQL, b: ID, c: Int64 }", {}},
      {"enum MovieGenre { DRAMA }", {}},
  };
  for (const auto& c : cases) {
    Reports reports;
    auto t = treetest::Build(reports, c.schema);
    // The tree itself is not checked, because some rows end without one. EXPECT lets the remaining
    // rows run, and the printed schema tells which row failed.
    EXPECT_EQ(reports.Texts(), c.reports) << c.schema;
  }
}

// A refusal is only a report: the type stays in the tree, so lookups by name still work after an
// error. Code that walks the tree can therefore meet kinds and names that were refused.
TEST(TreeTest, RefusedTypesAreStillRegistered) {
  Reports reports;
  auto t = treetest::Build(reports, "input MovieInput { a: Int }\nenum movie_genre { DRAMA COMEDY }");
  ASSERT_NE(t, nullptr);
  EXPECT_NE(t->FindInput("MovieInput"), nullptr);
  EXPECT_THAT(t->DEnums.at("movie_genre")->SupportedValues(), ElementsAre("DRAMA", "COMEDY"));
}

TEST(TreeTest, NamingLinterWarning) {
  Reports reports;
  auto t = treetest::Build(reports, "enum movieGenre { DRAMA }");
  ASSERT_NE(t, nullptr);
  // Must stop the test when the count is wrong, as the next line takes the first element.
  ASSERT_EQ(reports.errs.size(), 1u);
  graphql::GQLError& w = *reports.errs[0];
  EXPECT_TRUE(ev::IsWarning(w));
  EXPECT_EQ(ev::WarningLevelExt.Get(w), ev::WarningLevel::LOG_ONLY);
  EXPECT_THAT(
      *ev::WorkaroundsExt.Get(w),
      ElementsAre(ev::Workaround{"Rename to \"MovieGenre\"", "Enum name should be in PascalCase", "MovieGenre"}));

  // Off with the flag.
  Reports off;
  // The first build passed no flags and still warned, so the linter is on unless the flag is
  // explicitly false. A separate Reports keeps the earlier warning out of this check.
  t = treetest::Build(off, "enum movieGenre { DRAMA }", treetest::Env({{"linter_naming_convention", false}}));
  ASSERT_NE(t, nullptr);
  EXPECT_THAT(off.Texts(), IsEmpty());
}

// Completing B.a needs the defaults of A, whose field b needs those of B again, so no finite value
// exists. Only the last report is checked, because user input types are also reported for their
// kind.
TEST(TreeTest, CycleOfDefaultsGivesNoTree) {
  Reports reports;
  auto t = treetest::Build(reports, "input B { a: A = {} }\ninput A { b: B = {} }");
  EXPECT_EQ(t, nullptr);
  ASSERT_FALSE(reports.errs.empty());
  EXPECT_THAT(reports.Texts().back(), ::testing::HasSubstr("unexpected cycles of default values"));
}

// A directive on an input type whose argument default leads into a cycle
// that is not expanded yet: reported, and the cycle itself ends the build.
TEST(TreeTest, ArgumentDefaultsIntoACycleAreReported) {
  Reports reports;
  auto t = treetest::Build(reports,
                           "directive @d(x: B = {}) on INPUT_OBJECT\n"
                           "input A @d { a: Int }\n"
                           "input B { b: B = {} }\n");
  EXPECT_EQ(t, nullptr);
  // The message nests two positions: 2:9 is the use of `@d` on A, and 3:1, inside the reason, is
  // input B where the cycle lies. Contains is used because other reports come along with this one.
  EXPECT_THAT(
      reports.Texts(),
      ::testing::Contains(::testing::HasSubstr(
          "schema.gql:2:9: On A: resolveArgsDefaultValues fails on x due to schema.gql:3:1: unexpected cycles of "
          "default values, the expand value has infinite size")));
  EXPECT_THAT(reports.Texts().back(),
              ::testing::EndsWith("unexpected cycles of default values, the expand value has infinite size"));
}

// Defaults that each name the next input twice double with every input:
// completion stops before the copies outgrow a fixed number of values.
TEST(TreeTest, DefaultsThatDoubleAreBounded) {
  // I39 holds two copies of I40, I38 four, and so on up to I0 with 2^40, more than a million
  // million. Without a limit on the number of values the build would run out of memory instead of
  // failing this test.
  std::string schema;
  for (int i = 0; i < 40; ++i) {
    schema += "input I" + std::to_string(i) + " { a: I" + std::to_string(i + 1) + " = {}, b: I" +
              std::to_string(i + 1) + " = {} }\n";
  }
  schema += "input I40 { x: Int = 1 }\n";
  Reports reports;
  auto t = treetest::Build(reports, schema);
  EXPECT_EQ(t, nullptr);
  ASSERT_FALSE(reports.errs.empty());
  // MatchesRegex has to match the whole text, hence the leading `.*` for the position. The input's
  // number is left open, so the test does not depend on which input reaches the limit first.
  EXPECT_THAT(reports.Texts().back(), ::testing::MatchesRegex(".*the default value of I[0-9]+\\.a expands to more "
                                                              "than 100000 values"));
}

// ---- default values ----

// The default value of `T.f`'s argument `arg` as written by the printer.
std::string DefaultOf(Tree& t, const std::string& type, const std::string& field, const std::string& arg) {
  // The type, field and argument must exist in the schema, since each lookup is followed straight
  // away.
  const graphql::FieldDefinition* f = t.Author().FindType(type)->FindField(field);
  const graphql::ArgumentDefinition* a = f->FindArgument(arg);
  return a->default_value ? graphql::PrintValue(*a->default_value) : "<none>";
}

TEST(TreeTest, DefaultValuesAreCompleted) {
  Reports reports;
  auto t = treetest::Build(reports,
                           "input In { a: Int = 1, b: Int, c: Int = 3 }\n"
                           "input Outer { in: In = {b: 7}, list: [In!] = [{c: 9}], one: [In] = {a: 2} }\n"
                           "type T {\n"
                           "  f(x: In = {c: 5, b: 2}, y: In = {c: 5, zz: 1}, z: [In!] = [{}, {b: 1}],\n"
                           "    w: [In] = {b: 4}, o: Outer = {}, any: Any = {q: 1}, n: In = null): Int\n"
                           "}");
  // Reports are not checked here: user input types are refused by kind, as RefusedDefinitions
  // shows, yet the tree comes back with its defaults completed.
  ASSERT_NE(t, nullptr);
  // Children are put in the order In declares them, not the order written: {c: 5, b: 2} gains a: 1
  // and comes out as a, b, c.
  EXPECT_EQ(DefaultOf(*t, "T", "f", "x"), "{a: 1, b: 2, c: 5}");
  // Unknown children are dropped.
  EXPECT_EQ(DefaultOf(*t, "T", "f", "y"), "{a: 1, c: 5}");
  // Each list element is completed on its own. b has no default, so it stays absent where it was
  // not written: {} becomes {a: 1, c: 3}.
  EXPECT_EQ(DefaultOf(*t, "T", "f", "z"), "[{a: 1, c: 3}, {a: 1, b: 1, c: 3}]");
  // A single object for a list of inputs.
  EXPECT_EQ(DefaultOf(*t, "T", "f", "w"), "{a: 1, b: 4, c: 3}");
  // Missing fields take the input's own completed defaults.
  EXPECT_EQ(DefaultOf(*t, "T", "f", "o"), "{in: {a: 1, b: 7, c: 3}, list: [{a: 1, c: 9}], one: {a: 2, c: 3}}");
  // Objects for types that are not inputs, and null, stay as written.
  EXPECT_EQ(DefaultOf(*t, "T", "f", "any"), "{q: 1}");
  // An explicit null is a value of its own and must not be replaced by the defaults of In.
  EXPECT_EQ(DefaultOf(*t, "T", "f", "n"), "null");

  // A second completion changes nothing.
  graphql::ArgumentDefinition* x =
      const_cast<graphql::ArgumentDefinition*>(t->Author().FindType("T")->FindField("f")->FindArgument("x"));
  // Completion rewrites the value in place, which is why the const from the lookup is cast away.
  // The result tests false when there is no error, not when nothing changed.
  EXPECT_FALSE(t->ResolveDefaultValue(x->default_value.get(), x->type));
  EXPECT_EQ(DefaultOf(*t, "T", "f", "x"), "{a: 1, b: 2, c: 5}");

  // As the operation compiler uses it, on a value of its own.
  auto v = graphql::ParseValue(graphql::NewSource("v", "{c: 5, b: 2, d: 0}"));
  ASSERT_TRUE(v.ok());
  // The value belongs to no schema, so the type is passed by name: a is added, d is unknown to In
  // and dropped, and the rest is reordered.
  EXPECT_FALSE(t->ResolveDefaultValue(v->get(), graphql::Type::Named("In")));
  EXPECT_EQ(graphql::PrintValue(**v), "{a: 1, b: 2, c: 5}");
}

}  // namespace
}  // namespace tessaro::tree
