/*
 * Tests the engine schema, the normalized text and the extension texts of a tree, from adding
 * fields to printing them. The fixture parses a schema file, adds an implicit key and several
 * labelled fields, and leaves expansion to the tests that need it. Expansion goes through small
 * expanders defined here, which give labelled fields their types and return generated inputs and
 * scalars. Further tests pass the texts to a Node script when one can be run, and check that
 * contradictory documents or expander results end the process with code 2.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/schema/directive/proto/proto.h"
#include "core/schema/tree/tree.h"
#include "core/schema/tree/treetest.h"
#include "lib/graphql/printer.h"
#include "tests/testutil/subprocess.h"

namespace tessaro::tree {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using treetest::Reports;

std::unique_ptr<graphql::ArgumentDefinition> NewArg(std::string name, graphql::Type type) {
  auto a = std::make_unique<graphql::ArgumentDefinition>();
  a->name = std::move(name);
  a->type = std::move(type);
  return a;
}

std::unique_ptr<graphql::FieldDefinition> NewField(std::string name, graphql::Type type) {
  auto f = std::make_unique<graphql::FieldDefinition>();
  f->name = std::move(name);
  f->type = std::move(type);
  return f;
}

// Builds the message behind `@qtx_generated`. Stored in a field's `DMap`, it prints as the
// directive with `from` and `purpose`.
dmap::MessagePtr Generated(std::string from, std::string purpose) {
  auto m = std::make_shared<directive::proto::QTXGenerated>();
  m->set_from(std::move(from));
  m->set_purpose(std::move(purpose));
  return m;
}

// A small stand-in for the generated API: root and relation fields get a
// type, a `where` argument for lists, the label's description and
// `@qtx_generated`; tables get a filter input and a key output scalar, user
// enums a filter input.
class TestExpander final : public GeneratedLabelExpander {
 public:
  // Keeps a reference, so the tree has to outlive the expander.
  explicit TestExpander(Tree& t) : t_(t) {}

  // Completes a field that so far has only a name and a position. The label's context decides the
  // type, and the description and directive are filled in for every kind.
  void ExpandGeneratedField(const ev::Reporter&, Field& f) override {
    label::GenFieldContext ctx = f.GeneratedField->GenFieldContext();
    using K = label::GenFieldKind;
    switch (ctx.Kind) {
      case K::kQuerySingle:
        f.definition->type = graphql::Type::Named(ctx.Table);
        break;
      case K::kQueryMultiple:
      case K::kQueryMultipleOneToMany:
        // Both flags mark non-null, inside and outside the list: for `Movie` the type reads
        // `[Movie!]!`.
        f.definition->type = graphql::Type::ListOf(graphql::Type::Named(ctx.Table, true), true);
        f.definition->arguments.push_back(NewArg("where", graphql::Type::Named(ctx.ArgsTable() + "_Filter")));
        // Registers the argument just appended, so that the field's record lists it next to its
        // definition. The definition owns the argument; the record gets a raw pointer.
        f.RegisterArgument(f.definition->arguments.back().get());
        break;
      case K::kInsertSingle:
        f.definition->type = graphql::Type::Named(ctx.Table + "_KeyOutput", true);
        break;
      default:
        // Any other kind becomes `Int!`, which is the natural type for the count field and enough
        // for the rest in these tests.
        f.definition->type = graphql::Type::Named("Int", true);
    }
    f.definition->description = f.GeneratedField->Description();
    label::GenFieldContext::Metadata md = ctx.GeneratedMetadata();
    f.DMap.Set("qtx_generated", Generated(md.From, md.Purpose));
  }

  // The result is keyed by suffix without the type name: `Theme_Filter` is returned under
  // `Filter`.
  std::map<std::string, std::unique_ptr<graphql::Definition>> ExpandGeneratedInputPerEnum(
      const ev::Reporter& r, const userenum::Definition& e) override {
    std::map<std::string, std::unique_ptr<graphql::Definition>> out;
    auto def = newDefinition(r, e.Name() + "_Filter", graphql::DefinitionKind::kInputObject);
    // The clash has already been reported by the helper, so an empty map is enough.
    if (!def) return out;
    // `ne` goes before `eq` on purpose. An enum is no object of the tree, so sorting leaves its
    // input alone, and the expected text shows this written order.
    def->fields.push_back(NewField("ne", graphql::Type::Named(e.Name())));
    def->fields.push_back(NewField("eq", graphql::Type::Named(e.Name())));
    out.emplace("Filter", std::move(def));
    return out;
  }

  std::map<std::string, std::unique_ptr<graphql::Definition>> ExpandGeneratedInputPerTable(
      const ev::Reporter& r, std::string_view type_name) override {
    std::map<std::string, std::unique_ptr<graphql::Definition>> out;
    Object* o = t_.FindObject(type_name);
    // Object types without a table, such as the root types, get no inputs.
    if (o == nullptr || !o->DMap.Has("table")) return out;
    std::string name(type_name);
    if (auto def = newDefinition(r, name + "_Filter", graphql::DefinitionKind::kInputObject)) {
      for (const auto& [field_name, f] : o->DFields) {
        const std::string& type = f->definition->type.Name();
        // Generated and list fields have no filter, and the next check drops types without a
        // filter input in this test. `embedding`, a `Vector`, is therefore absent from
        // `Movie_Filter`.
        if (f->GeneratedField || f->definition->type.IsList()) continue;
        if (type != "String" && type != "Int" && type != "UUID") continue;
        def->fields.push_back(NewField(field_name, graphql::Type::Named(type + "_Filter")));
        // The extra `_expr` field gives the sorter a variant to place: `releaseYear_expr` has to
        // end up right behind `releaseYear`.
        if (type == "Int") def->fields.push_back(NewField(field_name + "_expr", graphql::Type::Named("Int_Expr")));
      }
      // The two logical fields are appended last and in reverse, while the printed text expects
      // `_and`, then `_or`, ahead of the table's fields.
      def->fields.push_back(NewField("_or", graphql::Type::ListOf(graphql::Type::Named(name + "_Filter", true))));
      def->fields.push_back(NewField("_and", graphql::Type::ListOf(graphql::Type::Named(name + "_Filter", true))));
      // The input takes the position of its table, which lets a message about it point into the
      // user's source.
      def->position = o->Position();
      out.emplace("Filter", std::move(def));
    }
    // Checked separately from the filter input, so a name clash on one does not suppress the
    // other.
    if (auto def = newDefinition(r, name + "_KeyOutput", graphql::DefinitionKind::kScalar)) {
      def->position = o->Position();
      out.emplace("KeyOutput", std::move(def));
    }
    return out;
  }

 private:
  // The module checks every name it generates first.
  std::unique_ptr<graphql::Definition> newDefinition(const ev::Reporter& r, std::string name,
                                                     graphql::DefinitionKind kind) {
    // The error converts to true when the name is taken. It is then reported through `r`, and the
    // null result tells the caller to skip this definition.
    if (base::Error err = t_.TypeNameAvailable(name)) {
      r({ev::Message("Cannot generate input type because %v", err)});
      return nullptr;
    }
    auto def = std::make_unique<graphql::Definition>();
    def->kind = kind;
    def->name = std::move(name);
    return def;
  }

  Tree& t_;
};

preview::Flags FixtureFlags() { return {{"embed", true}, {"resolver", true}}; }

// The fixture with an implicit key, labelled root, relation and aggregate
// fields, expanded by the test expander.
class SchemaTest : public ::testing::Test {
 protected:
  // The order matters: the author text is saved first, then the implicit key is added, then the
  // labelled fields. Each stage asserts that nothing was reported, so a failure shows up here and
  // not as a confusing mismatch in a test.
  void SetUp() override {
    env_ = treetest::Env(FixtureFlags());
    t_ = treetest::Build(reports_, {{"fixture.gql", treetest::ReadFile(TESSARO_TREE_TESTDATA "/fixture.gql")}}, env_);
    ASSERT_NE(t_, nullptr);
    ASSERT_THAT(reports_.Texts(), IsEmpty());
    // Saved before any field is added, so that a later comparison can tell whether the merge
    // touched the author schema.
    author_before_ = graphql::FormatSchema(t_->Author());

    Object* review = t_->FindObject("Review");
    dmap::DMap dm;
    dm.Set("qtx_generated", Generated("Review", "IMPLICIT_KEY_FIELD"));
    // The call returns an error, and false means there was none. The field is not marked as a
    // primary key here, so `id` ranks as a plain field and prints after `body`.
    ASSERT_FALSE(review->AddImplicitField(NewField("id", graphql::Type::Named("UUID", true)), dm));

    ev::Reporter r = reports_.reporter();
    Object* query = t_->FindObject("Query");
    Object* mutation = t_->FindObject("Mutation");
    Object* movie = t_->FindObject("Movie");
    using K = label::GenFieldKind;
    // Generated fields are placed at the table they are made from and not at the type that
    // receives them, so `films` on `Query` points to `Movie`.
    const graphql::Position& mpos = movie->Position();
    const graphql::Position& rpos = review->Position();
    // The root fields are added in the reverse of their printed order. The kind puts `film` first,
    // and the table puts `films` before `reviews`.
    query->GenerateField(r, std::make_shared<label::RootField>(K::kQueryMultiple, "reviews", "Review", "Review", ""),
                         rpos);
    query->GenerateField(r, std::make_shared<label::RootField>(K::kQueryMultiple, "films", "Movie", "Movie", ""), mpos);
    query->GenerateField(r, std::make_shared<label::RootField>(K::kQuerySingle, "film", "Movie", "Movie", ""), mpos);
    mutation->GenerateField(
        r, std::make_shared<label::RootField>(K::kInsertSingle, "film_insert", "Movie", "Movie", ""), mpos);
    // The field sits on `Movie` but lists `Review` objects, hence the review's position.
    movie->GenerateField(r, std::make_shared<label::QueryOneToManyField>("reviews_on_movie", "movie", "Review"), rpos);
    movie->GenerateField(r, std::make_shared<label::AggregateField>("_count", "Movie", K::kTableCount, ""), mpos);
    movie->GenerateField(r, std::make_shared<label::TypeNameField>("__typename", "Movie"), mpos);
    ASSERT_THAT(reports_.Texts(), IsEmpty());
  }

  // Kept apart from the setup so that a test can look at labelled fields before they have a type.
  void Expand() {
    TestExpander expander(*t_);
    t_->ExpandGeneratedLabels(reports_.reporter(), expander);
    ASSERT_THAT(reports_.Texts(), IsEmpty());
  }

  Reports reports_;
  std::shared_ptr<const engineenv::Env> env_;
  std::unique_ptr<Tree> t_;
  std::string author_before_;
};

// The two ways of adding a field fail differently: an implicit field returns its error, a
// generated one reports it and leaves the existing field in place.
TEST_F(SchemaTest, NameClashes) {
  Object* movie = t_->FindObject("Movie");
  base::Error err = movie->AddImplicitField(NewField("title", graphql::Type::Named("String")), dmap::DMap());
  EXPECT_EQ(err.Message(), "field `Movie.title` already exists, cannot add an implicit field");
  // The rejected field was a nullable `String`; the non-null type shows that the authored field
  // survived.
  EXPECT_EQ(movie->FindField("title")->definition->type.String(), "String!");

  // A generated field may not take an authored, implicit or generated name.
  ev::Reporter r = ev::Then(reports_.reporter(), {ev::On({.Object = "Query"})});
  // `recommended` is written by the user in the fixture, while `id` below is the implicit key from
  // the setup, so both sources of names are covered.
  t_->FindObject("Query")->GenerateField(
      r, std::make_shared<label::RootField>(label::GenFieldKind::kQuerySingle, "recommended", "Movie", "Movie", ""),
      movie->Position());
  t_->FindObject("Review")->GenerateField(
      ev::Then(reports_.reporter(), {ev::On({.Object = "Review"})}),
      std::make_shared<label::AggregateField>("id", "Review", label::GenFieldKind::kTableCount, ""), movie->Position());
  EXPECT_THAT(reports_.Texts(),
              ElementsAre("input: On Query.recommended: Cannot generate query field because it's already defined. "
                          "Consider renaming it?",
                          "input: On Review.id: Cannot generate query field because it's already defined. "
                          "Consider renaming it?"));
  // Without a label the record is still the user's own field, so the refused call did not
  // half-convert it.
  EXPECT_EQ(t_->FindObject("Query")->FindField("recommended")->GeneratedField, nullptr);

  // Names of the tree's types are taken; scalars are not consulted.
  EXPECT_EQ(t_->TypeNameAvailable("Int_Filter").Message(), "Int_Filter conflicts with an existing input type");
  EXPECT_EQ(t_->TypeNameAvailable("Movie").Message(), "Movie conflicts with an existing object type");
  EXPECT_EQ(t_->TypeNameAvailable("Theme").Message(), "Theme conflicts with an existing enum type");
  // `Int` exists as a scalar, yet no error comes back.
  EXPECT_FALSE(t_->TypeNameAvailable("Int"));
}

TEST_F(SchemaTest, ImplicitAndGeneratedFieldsLiveInTheirDocuments) {
  Object* review = t_->FindObject("Review");
  Field* id = review->FindField("id");
  ASSERT_NE(id, nullptr);
  // An implicit field carries no label, which is why the normalized schema keeps it while skipping
  // generated ones.
  EXPECT_EQ(id->GeneratedField, nullptr);
  EXPECT_THAT(review->DMap.Get<directive::proto::Table>("table"), Not(nullptr));
  EXPECT_EQ(id->DMap.Get<directive::proto::QTXGenerated>("qtx_generated")->purpose(), "IMPLICIT_KEY_FIELD");
  ASSERT_EQ(id->definition->directives.size(), 1u);
  // Argument 0 is `from` and argument 1 is `purpose`, the order in which the directive prints
  // them.
  EXPECT_EQ(graphql::PrintValue(*id->definition->directives[0].arguments[1].value), "IMPLICIT_KEY_FIELD");
  // The field is known to the record and held by the implicit extension, but the type the user
  // wrote does not contain it.
  EXPECT_EQ(review->definition->FindField("id"), nullptr);
  EXPECT_EQ(t_->Implicit().extensions.size(), 1u);
  // A second implicit field joins the same extension, in order.
  ASSERT_FALSE(review->AddImplicitField(NewField("code", graphql::Type::Named("String")), dmap::DMap()));
  EXPECT_EQ(t_->Implicit().extensions.size(), 1u);
  EXPECT_EQ(review->ImplicitExtension()->fields.back()->name, "code");
  // An empty `DMap` produces no directives on the definition.
  EXPECT_TRUE(review->FindField("code")->definition->directives.empty());
  EXPECT_EQ(t_->FindObject("Movie")->ImplicitExtension(), nullptr);

  // A labelled field has a name and a position until it is expanded.
  Field* films = t_->FindObject("Query")->FindField("films");
  // The label alone does not set a type. The pointer stays usable across the expansion, which
  // fills in the same record.
  EXPECT_TRUE(films->definition->type.Empty());
  EXPECT_EQ(films->Position().line, t_->FindObject("Movie")->Position().line);
  Expand();
  EXPECT_EQ(films->definition->type.String(), "[Movie!]!");
  EXPECT_THAT(films->DArgs, testing::SizeIs(1));
  // The three are `Query`, `Mutation` and `Movie`. `Review` received only an implicit field, and
  // that one lives in the other document.
  EXPECT_EQ(t_->Generated().extensions.size(), 3u);

  // Generated inputs are registered; generated scalars are not.
  EXPECT_NE(t_->FindInput("Movie_Filter"), nullptr);
  EXPECT_NE(t_->FindInput("MovieGenre_Filter"), nullptr);
  EXPECT_EQ(t_->TypeNameAvailable("Movie_Filter").Message(), "Movie_Filter conflicts with an existing input type");
  // The name still counts as free after the scalar was generated, because only objects, inputs and
  // enums are looked up.
  EXPECT_FALSE(t_->TypeNameAvailable("Movie_KeyOutput"));
}

TEST_F(SchemaTest, Extensions) {
  Expand();
  std::map<std::string, std::string> docs = t_->Extensions();
  std::vector<std::string> keys;
  for (const auto& [k, v] : docs) keys.push_back(k);
  // The keys come from a `std::map` and are therefore alphabetical, whatever order the documents
  // were added in.
  EXPECT_THAT(keys, ElementsAre("implicit", "input", "mutation", "query", "relation"));
  EXPECT_EQ(docs["implicit"],
            "extend type Review {\n  id: UUID! @qtx_generated(from: \"Review\", purpose: IMPLICIT_KEY_FIELD)\n}\n");
  // `film` precedes `films` by kind, and `films` precedes `reviews` by table, the reverse of how
  // the setup added them.
  EXPECT_EQ(docs["query"],
            "extend type Query {\n"
            "  \"\"\"\n"
            "  ✨ Look up a single `Movie` based on `id`, `key` or `first` and return selected fields (or `null` if "
            "not found).\n"
            "  \"\"\"\n"
            "  film: Movie @qtx_generated(from: \"Movie\", purpose: QUERY_SINGLE)\n"
            "  \"\"\"\n"
            "  ✨ List `Movie` objects in the table and return selected fields, optionally filtered by `where` "
            "conditions\n"
            "  \"\"\"\n"
            "  films(where: Movie_Filter): [Movie!]! @qtx_generated(from: \"Movie\", purpose: QUERY_MULTIPLE)\n"
            "  \"\"\"\n"
            "  ✨ List `Review` objects in the table and return selected fields, optionally filtered by `where` "
            "conditions\n"
            "  \"\"\"\n"
            "  reviews(where: Review_Filter): [Review!]! @qtx_generated(from: \"Review\", purpose: QUERY_MULTIPLE)\n"
            "}\n");
  // Scalars first, then inputs by base name; fields in the table's order
  // (the data model has marked no key here, so `uid` is a plain field),
  // variants after their field, fields of no table field first; the inputs
  // of enums as the module wrote them.
  EXPECT_EQ(docs["input"],
            "scalar Movie_KeyOutput\n\n"
            "scalar Review_KeyOutput\n\n"
            "input Movie_Filter {\n"
            "  _and: [Movie_Filter!]\n"
            "  _or: [Movie_Filter!]\n"
            "  title: String_Filter\n"
            "  legacyCode: String_Filter\n"
            "  releaseYear: Int_Filter\n"
            "  releaseYear_expr: Int_Expr\n"
            "  summary: String_Filter\n"
            "  uid: UUID_Filter\n"
            "}\n\n"
            "input MovieGenre_Filter {\n"
            "  ne: MovieGenre\n"
            "  eq: MovieGenre\n"
            "}\n\n"
            "input Review_Filter {\n"
            "  _and: [Review_Filter!]\n"
            "  _or: [Review_Filter!]\n"
            "  author: String_Filter\n"
            "  body: String_Filter\n"
            "  id: UUID_Filter\n"
            "  movieUid: UUID_Filter\n"
            "  stars: Int_Filter\n"
            "  stars_expr: Int_Expr\n"
            "}\n\n"
            "input Theme_Filter {\n"
            "  ne: Theme\n"
            "  eq: Theme\n"
            "}\n");
  EXPECT_THAT(docs["relation"], HasSubstr("extend type Movie {\n  \"\"\"\n  ✨ List `Review` objects in a one-to-many"));
  // The closing brace right after the count shows that it is the last field printed, with the
  // one-to-many field ahead of it.
  EXPECT_THAT(docs["relation"], HasSubstr("_count: Int! @qtx_generated(from: \"Movie\", purpose: QUERY_COUNT)\n}\n"));
  // The type name field was added and expanded like the others, but the printed document leaves it
  // out.
  EXPECT_THAT(docs["relation"], Not(HasSubstr("__typename")));
  EXPECT_THAT(docs["mutation"], HasSubstr("  film_insert: Movie_KeyOutput! @qtx_generated"));

  // Another indentation when asked; printing twice gives the same texts.
  EXPECT_THAT(t_->Extensions({graphql::WithIndent("\t")})["implicit"], HasSubstr("\n\tid: UUID!"));
  // Run after the call with tabs, this also shows that neither the options nor the sorting of one
  // call carry over to the next.
  EXPECT_EQ(t_->Extensions(), docs);
}

TEST(TreeExtensionsTest, OnlyDocumentsWithSomething) {
  Reports reports;
  auto t = treetest::Build(reports, "type T @table(key: \"a\") { a: Int! }");
  ASSERT_NE(t, nullptr);
  // Nothing was expanded and no implicit field added, so the map is empty and has no keys with
  // blank texts.
  EXPECT_THAT(t->Extensions(), IsEmpty());
  auto normalized = t->NormalizedSchema();
  ASSERT_TRUE(normalized.ok());
  // Without user root fields the text ends with the last type.
  EXPECT_EQ(*normalized, "type T @table(key: [\"a\"]) {\n  a: Int!\n}\n");
}

TEST_F(SchemaTest, EngineSchemaMergesACopy) {
  Expand();
  t_->BuildEngineSchema();
  // Comparing the whole text covers every type at once, while the next check singles out a
  // generated field.
  EXPECT_EQ(graphql::FormatSchema(t_->Author()), author_before_);
  EXPECT_EQ(t_->Author().FindType("Query")->FindField("films"), nullptr);

  graphql::Schema& engine = t_->Schema();
  EXPECT_NE(&engine, &t_->Author());
  // The root pointer has to lead to the copy's own `Query`. If it still led to the author's type,
  // the lookup of `films` below would find nothing.
  EXPECT_EQ(engine.query, engine.FindType("Query"));
  const graphql::FieldDefinition* films = engine.query->FindField("films");
  ASSERT_NE(films, nullptr);
  EXPECT_EQ(films->type.String(), "[Movie!]!");
  EXPECT_NE(graphql::FindDirective(films->directives, "qtx_generated"), nullptr);
  // An authored root field is still there beside the generated ones, so the merge adds to the type
  // and does not replace it.
  EXPECT_NE(engine.query->FindField("recommended"), nullptr);
  EXPECT_NE(engine.FindType("Review")->FindField("id"), nullptr);
  EXPECT_NE(engine.FindType("Movie_Filter"), nullptr);
  EXPECT_NE(engine.FindType("Movie_KeyOutput"), nullptr);
  // Generated definitions keep the position of what they come from.
  EXPECT_EQ(engine.FindType("Movie_Filter")->position.SourceName(), "fixture.gql");
  // The tree's records still point into the author schema and documents.
  EXPECT_EQ(t_->FindObject("Movie")->definition, t_->Author().FindType("Movie"));
}

TEST_F(SchemaTest, NormalizedSchema) {
  Expand();
  // What normalisation writes into a directive's message prints.
  t_->FindObject("Review")->DMap.Get<directive::proto::Table>("table")->set_name("reviews");
  // The name set just above exists only in the message, not in the parsed directive, so finding it
  // in the text proves that directives are rebuilt.
  auto text = t_->NormalizedSchema();
  ASSERT_TRUE(text.ok()) << text.error().Message();
  // Resolved directives, in their printed form.
  EXPECT_THAT(*text, HasSubstr("type Movie @index(fields: [\"genre\", \"releaseYear\"], order: [ASC, DESC])"));
  EXPECT_THAT(*text, HasSubstr("@table(name: \"films\", singular: \"film\", plural: \"films\", key: [\"uid\"])"));
  EXPECT_THAT(*text, HasSubstr("title: String! @col(name: \"movie_title\", dataType: \"varchar(200)\") "
                               "@searchable(language: \"english\")"));
  // `@col` fields first, then the plain ones by name.
  EXPECT_THAT(*text, HasSubstr("{\n  embedding: Vector @col(size: 3) @index(type: HNSW, vector_method: COSINE)\n"
                               "  title: String!"));
  // The implicit key, in the field order; no generated fields.
  EXPECT_THAT(*text, HasSubstr("type Review @table(name: \"reviews\") @unique(fields: [\"movie\", \"author\"]) {\n"
                               "  movie: Movie! @ref("));
  // `id` has no key mark in this fixture and sorts by name after `body`. It carries its directive
  // even though the user's file does not declare it.
  EXPECT_THAT(*text, HasSubstr("  body: String\n  id: UUID! @qtx_generated"));
  // Generated fields are absent although the tree has been expanded, both on tables and on the
  // root types.
  EXPECT_THAT(*text, Not(HasSubstr("reviews_on_movie")));
  EXPECT_THAT(*text, Not(HasSubstr("films(where")));
  // The user's root fields close the text.
  EXPECT_THAT(*text, testing::EndsWith("  uid: UUID\n}\nextend type Query {\n"
                                       "  \"Films picked by the developer's own code.\"\n"
                                       "  recommended(limit: Int = 10 @deprecated(reason: \"Fixed size.\")): "
                                       "[Movie!] @resolver\n}\n"));
}

// The texts build on the prelude in the reference GraphQL implementation:
// the normalized schema with the documents introspection serves after it,
// and the user's sources with every extension document.
TEST_F(SchemaTest, ReferenceImplementationBuildsTheTexts) {
  // An empty path means that the build found no node; the test is then skipped and does not fail.
  if (std::string(TESSARO_TREE_NODE).empty()) GTEST_SKIP() << "node is not installed";
  Expand();
  auto normalized = t_->NormalizedSchema();
  ASSERT_TRUE(normalized.ok());
  std::map<std::string, std::string> docs = t_->Extensions();

  std::filesystem::path dir = std::filesystem::path(::testing::TempDir()) / "tree_sdl";
  std::filesystem::create_directories(dir);
  auto write = [&](const std::string& name, const std::string& text) {
    // The stream is a temporary that is flushed and closed at the end of this statement, so the
    // script finds the complete file.
    std::ofstream(dir / name) << text;
    return (dir / name).string();
  };
  // Collects the names of the enabled preview sources, each followed by a comma. With `embed` and
  // `resolver` enabled the result looks like `embed,resolver,`.
  std::string flags;
  for (const auto& s : prelude::Default().Preview()) {
    if (env_->Has(s->name)) flags += s->name + ",";
  }
  std::vector<std::string> base{TESSARO_TREE_NODE, TESSARO_TREE_SOURCE "/tests/tree/check_sdl.mjs", "--flags", flags};

  // The normalized text already contains the implicit fields, so the `implicit` document is left
  // out of this run; adding it would declare them a second time.
  std::vector<std::string> served = base;
  served.push_back(write("normalized.gql", *normalized));
  for (const char* key : {"input", "relation", "query", "mutation"})
    served.push_back(write(std::string(key) + ".gql", docs[key]));
  testutil::RunResult run = testutil::Run(served);
  // The script's output is appended to the failure, since the status alone would not tell which
  // text was rejected.
  EXPECT_EQ(run.status, 0) << run.out << run.err;

  std::vector<std::string> project = base;
  // The user's file knows nothing of the implicit fields, so this run takes all documents,
  // `implicit` included.
  project.push_back(TESSARO_TREE_TESTDATA "/fixture.gql");
  for (const auto& [key, text] : docs) project.push_back(write(key + ".gql", text));
  run = testutil::Run(project);
  EXPECT_EQ(run.status, 0) << run.out << run.err;
}

// ---- broken invariants ----

TEST(IncludeSchemaTest, RefusesWhatNoInputReaches) {
  // Each case loads its own schema because merging changes it in place.
  auto load = [] {
    std::vector<graphql::SourcePtr> sources{graphql::StandardSource(),
                                            graphql::NewSource("s", "type Query { a: Int }\nenum E { A }")};
    auto schema = graphql::LoadSchema(sources);
    EXPECT_TRUE(schema.ok());
    return std::move(schema).value();
  };
  // Makes a document with a single empty type, as an extension or as a definition, so each case
  // differs only in the kind, the name and this flag.
  auto doc = [](graphql::DefinitionKind kind, std::string name, bool extension) {
    graphql::SchemaDocument d;
    auto def = std::make_unique<graphql::Definition>();
    def->kind = kind;
    def->name = std::move(name);
    (extension ? d.extensions : d.definitions).push_back(std::move(def));
    return d;
  };
  // `Query` exists already, so defining it again must end the process. The call runs in a child
  // process and the test goes on.
  EXPECT_EXIT(IncludeSchema(*load(), doc(graphql::DefinitionKind::kObject, "Query", false)),
              ::testing::ExitedWithCode(2), "cannot define type Query twice");
  // `E` is an enum in the loaded schema and the extension is an object, which triggers the kind
  // check and not the name check.
  EXPECT_EXIT(IncludeSchema(*load(), doc(graphql::DefinitionKind::kObject, "E", true)), ::testing::ExitedWithCode(2),
              "cannot extend type E because the base type is a ENUM, not OBJECT");
  // An extension of a type the schema lacks makes the type.
  auto schema = load();
  // Here the extension has to succeed, so it runs in the test process itself and the schema can be
  // inspected afterwards.
  IncludeSchema(*schema, doc(graphql::DefinitionKind::kObject, "New", true));
  EXPECT_NE(schema->FindType("New"), nullptr);
}

// Returns an enum where an input or a scalar is expected, under the key `Order` and for `T` only.
// The key and the type name both appear in the expected message.
class WrongKindExpander final : public GeneratedLabelExpander {
 public:
  void ExpandGeneratedField(const ev::Reporter&, Field&) override {}
  std::map<std::string, std::unique_ptr<graphql::Definition>> ExpandGeneratedInputPerEnum(
      const ev::Reporter&, const userenum::Definition&) override {
    return {};
  }
  std::map<std::string, std::unique_ptr<graphql::Definition>> ExpandGeneratedInputPerTable(
      const ev::Reporter&, std::string_view type_name) override {
    std::map<std::string, std::unique_ptr<graphql::Definition>> out;
    // The other types get an empty result, so `T` alone can cause the exit.
    if (type_name != "T") return out;
    auto def = std::make_unique<graphql::Definition>();
    def->kind = graphql::DefinitionKind::kEnum;
    def->name = "T_Order";
    out.emplace("Order", std::move(def));
    return out;
  }
};

// Returns a filter input whose name the tree has already (the module checks
// names first, so only a broken module gets here).
class TakenNameExpander final : public GeneratedLabelExpander {
 public:
  void ExpandGeneratedField(const ev::Reporter&, Field&) override {}
  std::map<std::string, std::unique_ptr<graphql::Definition>> ExpandGeneratedInputPerEnum(
      const ev::Reporter&, const userenum::Definition&) override {
    std::map<std::string, std::unique_ptr<graphql::Definition>> out;
    auto def = std::make_unique<graphql::Definition>();
    def->kind = graphql::DefinitionKind::kInputObject;
    // This input is already in the tree before expansion starts, so registering the returned one
    // is what fails.
    def->name = "Int_Filter";
    out.emplace("Filter", std::move(def));
    return out;
  }
  std::map<std::string, std::unique_ptr<graphql::Definition>> ExpandGeneratedInputPerTable(const ev::Reporter&,
                                                                                           std::string_view) override {
    return {};
  }
};

TEST(ExpandTest, UnexpectedKindIsABrokenInvariant) {
  Reports reports;
  auto t = treetest::Build(reports, "type T @table { a: Int }");
  ASSERT_NE(t, nullptr);
  WrongKindExpander expander;
  // The expected text is a regular expression, hence the escaped parentheses and brackets.
  EXPECT_EXIT(t->ExpandGeneratedLabels(reports.reporter(), expander), ::testing::ExitedWithCode(2),
              "expandGeneratedInputsPerTable\\(T\\)\\[Order\\] has unexpected def.Kind: ENUM");

  Reports with_enum;
  // Replaces the first tree. This schema declares an enum, which is what gets the expander's
  // per-enum method called.
  t = treetest::Build(with_enum, "enum E { A }");
  ASSERT_NE(t, nullptr);
  TakenNameExpander taken;
  EXPECT_EXIT(t->ExpandGeneratedLabels(with_enum.reporter(), taken), ::testing::ExitedWithCode(2),
              "cannot register input `Int_Filter` twice");
}

}  // namespace
}  // namespace tessaro::tree
