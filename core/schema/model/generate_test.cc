// Generated-field labels: the generated names per receiving object of the
// example project and the model fixture (goldens), and the rules that decide
// relations, join tables, root operations and static fields.

#include "core/schema/model/generate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "absl/strings/str_join.h"
#include "core/schema/model/model.h"
#include "core/schema/model/modeltest.h"
#include "core/schema/model/search.h"

namespace tessaro::model {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using tree::treetest::Reports;

// Normalised without errors, then labelled.
modeltest::Normalized Labelled(Reports& reports, const source::Sources& sources,
                               std::shared_ptr<const engineenv::Env> env = nullptr) {
  // A null model is marked as a failure and still returned, so each test asserts on the model
  // before using it.
  auto n = modeltest::Normalize(reports, sources, std::move(env));
  if (n.model == nullptr) {
    ADD_FAILURE() << "no model";
    return n;
  }
  // Checked before labelling, so whatever `reports` holds afterwards comes from AddGenerateLabels,
  // provided this passed. The check does not stop the test.
  EXPECT_THAT(reports.Texts(), IsEmpty());
  AddGenerateLabels(*n.model);
  return n;
}

// The text becomes a single source named schema.gql, the name that positions in reported messages
// start with.
modeltest::Normalized Labelled(Reports& reports, const std::string& text,
                               std::shared_ptr<const engineenv::Env> env = nullptr) {
  return Labelled(reports, source::Sources{{"schema.gql", text}}, std::move(env));
}

// The generated fields of `o` in field order.
std::vector<std::string> Generated(const Object* o) {
  // A null object gives an empty list, so a mistyped object name fails a Contains check instead of
  // crashing. A Not(Contains) check would still pass on it, so pair such checks with a positive
  // one.
  std::vector<std::string> out;
  if (o == nullptr) return out;
  for (Field* f : o->SortedFields()) {
    // Fields written in the schema have no generated label, which is what separates them from
    // generated ones here.
    if (f->GenFieldLabel() != nullptr) out.push_back(f->Name());
  }
  return out;
}

// Compares whole names, so a lookup for posts does not match posts_search.
bool HasGenerated(const Object* o, std::string_view name) {
  for (const std::string& n : Generated(o)) {
    if (n == name) return true;
  }
  return false;
}

// One line per object: its generated fields with their kinds, then its
// indexes, uniques and search column.
std::string Dump(const Model& m) {
  std::string out;
  // The root objects are listed first and may be null, which the loop skips.
  std::vector<Object*> objects = {m.Query, m.Mutation};
  objects.insert(objects.end(), m.SortedObjects().begin(), m.SortedObjects().end());
  for (const Object* o : objects) {
    if (o == nullptr) continue;
    out += o->Name() + ":\n";
    for (Field* f : o->SortedFields()) {
      if (f->GenFieldLabel() == nullptr) continue;
      label::GenFieldContext c = f->GenFieldLabel()->GenFieldContext();
      // The kind is written as its number, so renumbering the enum changes the goldens even when
      // the names stay the same. The source field follows the table after a dot, as in Post.title,
      // and is left out when empty.
      out += base::Sprintf("  %s %d %s", f->Name(), static_cast<int>(c.Kind), c.Table);
      if (!c.FromField.empty()) out += "." + c.FromField;
      out += "\n";
    }
    for (const auto& i : o->DIndex()) {
      out += base::Sprintf("  index %s [%s] %s\n", i->name(), absl::StrJoin(i->fields(), " "),
                           directive::proto::IndexType_Name(i->type()));
    }
    for (const auto& u : o->DUnique()) {
      out += base::Sprintf("  unique %s [%s]\n", u->index_name(), absl::StrJoin(u->fields(), " "));
    }
    // Only objects with searchable fields get this line, which pins both the name of the search
    // column and its expression.
    if (auto s = SearchableFieldsOf(*o)) {
      out += base::Sprintf("  search %s = %s\n", SearchColumnName(*o, s->Fields, s->Language),
                           SearchColumnExpression(s->Fields, s->Language));
    }
  }
  return out;
}

void ExpectGolden(const std::string& got, const std::string& name) {
  std::string path = std::string(TESSARO_MODEL_TESTDATA "/") + name;
  // With the variable set, to any value, the golden is rewritten and nothing is compared, so such
  // a run passes whatever the output is. Look over the changed golden before keeping it.
  if (std::getenv("TESSARO_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file.
    std::ofstream(path) << got;
    return;
  }
  EXPECT_EQ(got, tree::treetest::ReadFile(path)) << "golden " << name;
}

source::Sources Folder(const std::string& dir) {
  source::Sources out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Sources are keyed by bare file name, without the directory. Subfolders are not entered and
    // files with other extensions are ignored.
    if (e.path().extension() == ".gql") out[e.path().filename().string()] = tree::treetest::ReadFile(e.path());
  }
  return out;
}

TEST(GenerateTest, GoldenNamesOfExampleAndFixture) {
  {
    Reports reports;
    auto n = Labelled(reports, Folder(TESSARO_MODEL_EXAMPLES "/movies/schema"));
    ASSERT_NE(n.model, nullptr);
    // Labelled has checked the reports of normalising only; this second check covers those of
    // labelling.
    EXPECT_THAT(reports.Texts(), IsEmpty());
    ExpectGolden(Dump(*n.model), "movies.labels");
  }
  {
    Reports reports;
    auto n = Labelled(reports, tree::treetest::ReadFile(TESSARO_MODEL_TESTDATA "/fixture.gql"));
    ASSERT_NE(n.model, nullptr);
    EXPECT_THAT(reports.Texts(), IsEmpty());
    ExpectGolden(Dump(*n.model), "fixture.labels");
  }
}

TEST(GenerateTest, JoinTables) {
  const std::string types = "type Post @table { title: String }\ntype Tag @table { name: String }\n";
  Reports reports;
  // PostTag has no key that names its references, but its name contains both target names, so it
  // has exactly two candidates and no join pair: the conditions for the warning.
  auto n = modeltest::Normalize(reports, types + "type PostTag @table { post: Post!, tag: Tag! }");
  ASSERT_NE(n.model, nullptr);
  ASSERT_THAT(reports.Texts(), IsEmpty());
  AddGenerateLabels(*n.model);
  // Exactly one report is expected, for the table as a whole and not one per reference.
  ASSERT_EQ(reports.errs.size(), 1u);
  graphql::GQLError& warning = *reports.errs[0];
  EXPECT_EQ(warning.Message(),
            "schema.gql:3:1: MISSING_JOIN_TABLE_KEY: On PostTag: This table looks like a join table, "
            "but it is missing the composite primary key definition.");
  EXPECT_EQ(ev::WarningLevelExt.Get(warning), ev::WarningLevel::INTERACTIVE_ACK);
  std::optional<std::vector<ev::Workaround>> workarounds = ev::WorkaroundsExt.Get(warning);
  ASSERT_TRUE(workarounds.has_value());
  ASSERT_EQ(workarounds->size(), 1u);
  // The suggested replacement names the two candidate fields in the order in which the relation
  // step met them.
  EXPECT_EQ((*workarounds)[0].ReplaceWith, "@table(key: [\"post\", \"tag\"])");
  // The warning does not make the table a join table: without the key, no many-to-many field
  // appears.
  EXPECT_THAT(Generated(n.model->FindObject("Post")), Not(::testing::Contains("tags_via_PostTag")));

  Reports keyed;
  // Same table with both non-null references in its key, so the pair covers the key and both
  // directions are generated without a warning.
  auto k = Labelled(keyed, types + "type PostTag @table(key: [\"post\", \"tag\"]) { post: Post!, tag: Tag! }");
  ASSERT_NE(k.model, nullptr);
  EXPECT_THAT(keyed.Texts(), IsEmpty());
  EXPECT_TRUE(HasGenerated(k.model->FindObject("Post"), "tags_via_PostTag"));
  EXPECT_TRUE(HasGenerated(k.model->FindObject("Tag"), "posts_via_PostTag"));
  // The post reference alone is only part of the key, so one post may have several rows and the
  // direct relation is plural.
  EXPECT_TRUE(HasGenerated(k.model->FindObject("Post"), "postTags_on_post"));

  // Both references to one type: the name says which one leads on.
  Reports self;
  // Both directions are generated on User, so without the suffix the second name would equal the
  // first.
  auto s = Labelled(self,
                    "type User @table { name: String }\n"
                    "type Friendship @table(key: [\"a\", \"b\"]) { a: User!, b: User! }");
  ASSERT_NE(s.model, nullptr);
  EXPECT_TRUE(HasGenerated(s.model->FindObject("User"), "users_via_Friendship_on_b"));
  EXPECT_TRUE(HasGenerated(s.model->FindObject("User"), "users_via_Friendship_on_a"));

  // Three references in the key: no pair covers it.
  Reports three;
  auto t = Labelled(three, types +
                               "type Lang @table { code: String }\n"
                               "type PostTagLang @table(key: [\"post\", \"tag\", \"lang\"]) "
                               "{ post: Post!, tag: Tag!, lang: Lang! }");
  ASSERT_NE(t.model, nullptr);
  // Each pair covers only two of the three references in the key, so Post must receive no field
  // that leads through the table.
  for (const std::string& name : Generated(t.model->FindObject("Post"))) EXPECT_THAT(name, Not(HasSubstr("_via_")));
}

TEST(GenerateTest, OneToOneNeedsTheForeignKeyAsKeyOrUnique) {
  Reports reports;
  // The two references differ in @unique alone: user gives the singular account_on_user, other the
  // plural accounts_on_other.
  auto n = Labelled(reports,
                    "type User @table { name: String }\n"
                    "type Account @table { user: User! @unique, other: User }");
  ASSERT_NE(n.model, nullptr);
  EXPECT_TRUE(HasGenerated(n.model->FindObject("User"), "account_on_user"));
  EXPECT_TRUE(HasGenerated(n.model->FindObject("User"), "accounts_on_other"));
}

TEST(GenerateTest, RootOperationsAndStaticFields) {
  // The fields are picked to separate the rules: embedding and embeddings differ in being a list,
  // body gives no search language while title does, meta and score differ in the aggregates they
  // support, and Top is a view.
  const std::string schema = R"(
type Post @table {
  title: String @searchable(language: "simple")
  body: String @searchable
  embedding: Vector @col(size: 3)
  embeddings: [Vector] @col(size: 3)
  meta: Any
  score: Float
}
type Top @view(sql: "SELECT 1 AS n") { n: Int }
)";
  Reports reports;
  auto n = Labelled(reports, schema);
  ASSERT_NE(n.model, nullptr);
  const Model& m = *n.model;
  // ElementsAre fixes the order as well as the set. The list of vectors, embeddings, gets no
  // similarity query, two searchable fields still give one posts_search, and the view contributes
  // only tops.
  EXPECT_THAT(Generated(m.Query), ElementsAre("post", "posts", "tops", "posts_embedding_similarity", "posts_search"));
  // All eight mutations belong to Post; a view adds none.
  EXPECT_THAT(Generated(m.Mutation), ElementsAre("post_insert", "post_insertMany", "post_upsert", "post_upsertMany",
                                                 "post_update", "post_updateMany", "post_delete", "post_deleteMany"));
  std::vector<std::string> post = Generated(m.FindObject("Post"));
  EXPECT_THAT(post, ::testing::Contains("__typename"));
  EXPECT_THAT(post, ::testing::Contains("meta_count"));
  // An Any field can be counted, but it must not offer a minimum or maximum.
  EXPECT_THAT(post, Not(::testing::Contains("meta_max")));
  EXPECT_THAT(post, Not(::testing::Contains("meta_min")));
  // A superset check, because `post` also holds the static fields and the aggregates of the other
  // columns.
  EXPECT_THAT(post, ::testing::IsSupersetOf({"score_count", "score_sum", "score_avg", "score_min", "score_max"}));
  // A view gets static fields and aggregates just as a table does. No reference in the schema
  // points at Top, so the list holds no relation field.
  EXPECT_THAT(Generated(m.FindObject("Top")),
              ElementsAre("_metadata", "_count", "n_count", "n_sum", "n_avg", "n_min", "n_max", "__typename"));

  // The search column follows the field order (body before title, not the
  // source order) and the language of the last searchable field in it.
  auto s = SearchableFieldsOf(*m.FindObject("Post"));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Language, "simple");
  // One language applies to the whole column, so body is indexed with simple although its own
  // directive names none.
  EXPECT_EQ(SearchColumnExpression(s->Fields, s->Language),
            "(to_tsvector('simple'::regconfig, COALESCE(body, ''::text)) || "
            "to_tsvector('simple'::regconfig, COALESCE(title, ''::text)))");
  EXPECT_FALSE(SearchableFieldsOf(*m.FindObject("Top")).has_value());

  // No searchable field: no search query.
  Reports plain;
  auto p = Labelled(plain, "type Post @table { title: String }");
  ASSERT_NE(p.model, nullptr);
  EXPECT_THAT(Generated(p.model->Query), ElementsAre("post", "posts"));

  // Without the flags: no __typename, no search query.
  Reports off;
  auto o = Labelled(off, "type Post @table { title: String }",
                    modeltest::Env({{"typename", false}, {"full_text_search", false}}));
  ASSERT_NE(o.model, nullptr);
  EXPECT_THAT(Generated(o.model->FindObject("Post")), Not(::testing::Contains("__typename")));
  EXPECT_THAT(Generated(o.model->Query), ElementsAre("post", "posts"));
}

TEST(GenerateTest, CollisionKeepsTheAuthorsField) {
  Reports reports;
  // Calls Normalize directly because the author's name already draws a report there, which
  // Labelled would count as a failure. The count aggregate of title would also be called
  // title_count, hence the collision.
  auto n = modeltest::Normalize(reports, "type Post @table { title: String, title_count: Int }");
  ASSERT_NE(n.model, nullptr);
  AddGenerateLabels(*n.model);
  // (The author's name is also refused for its "_".)
  EXPECT_THAT(reports.Texts(), ::testing::Contains(HasSubstr("On Post.title_count: Cannot generate query field because "
                                                             "it's already defined. Consider renaming it?")));
  // A null label shows that the field found is still the author's and was not replaced by a
  // generated one.
  EXPECT_EQ(n.model->FindObject("Post")->FindField("title_count")->GenFieldLabel(), nullptr);
}

}  // namespace
}  // namespace tessaro::model
