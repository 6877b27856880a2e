/*
 * Feeds whole schema texts through modeltest::Normalize and checks what comes out: the diagnostics
 * gathered in a Reports, and the finished model read through FindObject, FindField and their
 * accessors. Many tests are tables that pair a small schema with the messages it must give, where
 * an empty list means that nothing may be reported. The order of the messages is part of the
 * expectation and follows the phases of Normalize. The preview flags embed and resolver are off
 * unless a test passes an Env that turns them on. Object and Field pointers belong to the model,
 * so the result of Normalize has to stay in scope while they are used.
 */
#include "core/schema/model/model.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/operation/node/value/sql.h"
#include "core/schema/model/modeltest.h"

namespace tessaro::model {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using tree::treetest::Reports;

// Compares with the golden file, or rewrites it with TESSARO_UPDATE_GOLDEN=1.
void ExpectGolden(const std::string& got, const std::string& name) {
  // Only the presence of the variable counts, so any value, even 0, switches to rewriting. In that
  // mode nothing is compared and the check cannot fail, so the changed golden file has to be read
  // by a person.
  std::string path = std::string(TESSARO_MODEL_TESTDATA "/") + name;
  if (std::getenv("TESSARO_UPDATE_GOLDEN") != nullptr) {
    // The temporary stream is closed at the end of the statement, which puts the text on disk
    // before the function returns.
    std::ofstream(path) << got;
    return;
  }
  EXPECT_EQ(got, tree::treetest::ReadFile(path)) << "golden " << name;
}

// The reports are checked apart from the dump, so a schema that normalises to the right model but
// gives a message still fails. A deliberate change to what Normalize fills in shows up here as a
// golden difference.
TEST(ModelTest, FixtureNormalises) {
  Reports reports;
  auto n = modeltest::Normalize(reports, tree::treetest::ReadFile(TESSARO_MODEL_TESTDATA "/fixture.gql"));
  ASSERT_NE(n.model, nullptr);
  EXPECT_THAT(reports.Texts(), IsEmpty());
  ExpectGolden(modeltest::Dump(*n.model), "fixture.dump");
}

}  // namespace
}  // namespace tessaro::model

namespace tessaro::model {
namespace {

std::vector<std::string> Texts(const Reports& reports) { return reports.Texts(); }

TEST(ModelTest, ExampleProjectNormalises) {
  source::Sources user;
  // Both files go into one source map and are normalised as a single schema, so types in one may
  // refer to types in the other.
  for (const char* name : {"movies.gql", "reviews.gql"}) {
    user[name] = tree::treetest::ReadFile(std::string(TESSARO_MODEL_EXAMPLES "/movies/schema/") + name);
  }
  Reports reports;
  auto n = modeltest::Normalize(reports, user);
  ASSERT_NE(n.model, nullptr);
  EXPECT_THAT(reports.Texts(), IsEmpty());
  Object* movie_actor = n.model->FindObject("MovieActor");
  ASSERT_NE(movie_actor, nullptr);
  // The key must hold the column fields, in key order, and not the names of reference fields.
  EXPECT_THAT(movie_actor->DTable()->key(), ElementsAre("movieId", "actorId"));
  // ElementsAre demands exactly this list, so a second extension or a repeated one fails the test.
  EXPECT_THAT(n.model->Metadata.RequiredExtensions, ElementsAre("uuid-ossp"));
}

// One schema, the diagnostics it gets, as users read them.
struct NegativeCase {
  // Printed when the case fails; it plays no part in the comparison.
  const char* name;
  std::string schema;
  // The expected messages in the order they are reported; an empty list asks for a schema without
  // problems.
  std::vector<std::string> want;
};

TEST(ModelTest, Diagnostics) {
  // The NUL cases write the escape with a doubled backslash. The schema text therefore holds the
  // six characters of a GraphQL escape, and the NUL comes into being only when the GraphQL string
  // is decoded.
  for (const NegativeCase& c : std::vector<NegativeCase>{
           {"key cycle",
            "type A @table(key: \"b\") { b: B! }\ntype B @table(key: \"a\") { a: A! }",
            {"schema.gql:1:1: unexpected cycle of required reference fields: A -> B -> A"}},
           {"self key cycle",
            "type A @table(key: \"a\") { a: A! }",
            {"schema.gql:1:1: unexpected cycle of required reference fields: A -> A"}},
           {"nullable key",
            "type T @table { id: String }",
            {"schema.gql:1:1: On T @table(key): Reference a nullable field: id"}},
           {"singular equals plural",
            "type T @table(singular: \"x\", plural: \"x\") { a: Int }",
            {"schema.gql:1:1: On T @table(plural): Must differ from its singular name \"x\""}},
           {"UUID with text",
            "type T @table {\n  u: UUID @col(dataType: \"text\")\n}",
            {"schema.gql:2:3: On T.u: UUID field must use dataType:\"uuid\""}},
           {"value five on Int",
            "type T @table {\n  n: Int @default(value: \"five\")\n}",
            {"schema.gql:2:3: On T.n @default(value): scalar Int got unexpected value: five with type: string"}},
           {"two default arguments",
            "type T @table {\n  n: Int @default(value: 1, expr: \"2\")\n}",
            {"schema.gql:2:3: On T.n @default: Only one of (expr, value) may be specified"}},
           {"fields and references of different lengths",
            "type B @table(key: [\"x\", \"y\"]) { x: Int! y: Int! }\n"
            "type A @table {\n  b: B @ref(fields: [\"bx\"], references: [\"x\", \"y\"])\n  bx: Int\n}",
            {"schema.gql:3:3: On A.b @ref(fields): Must have the same length as referenced fields on B:[x y]"}},
           {"root field without resolver",
            "type T @table { a: Int }\nextend type Query {\n  hello: String\n}",
            {"schema.gql:3:3: On Query.hello: No support for customized resolver yet."}},
           {"Int! to Int64!",
            "type B @table(key: \"id\") { id: Int64! }\n"
            "type A @table {\n  b: B! @ref(fields: [\"bId\"])\n  bId: Int!\n}",
            {"schema.gql:3:3: On A.b @ref(fields): Incompatible foreign key reference A.bId -> B.id: type mismatch "
             "Int! -> Int64!"}},
           {"searchable list",
            "type T @table {\n  tags: [String] @searchable\n}",
            {"schema.gql:2:3: On T.tags @searchable: Full-text search is only supported on String fields"}},
           {"searchable Int",
            "type T @table {\n  n: Int @searchable\n}",
            {"schema.gql:2:3: On T.n @searchable: Full-text search is only supported on String fields"}},
           {"bad data type",
            "type T @table {\n  s: String @col(dataType: \"text DEFAULT 'x'\")\n}",
            {"schema.gql:2:3: On T.s @col(data_type): Unsupported dataType \"text DEFAULT 'x'\". Use a PostgreSQL type "
             "name such as text, varchar(36), numeric(10, 2) or integer[]."}},
           {"NUL in view SQL",
            "type V @view(sql: \"SELECT 1\\u0000\") { a: Int }",
            {"schema.gql:1:1: On V @view(sql): SQL text must not contain a NUL character"}},
           {"NUL in default SQL",
            "type T @table {\n  n: Int @default(sql: \"1\\u0000\")\n}",
            {"schema.gql:2:3: On T.n @default(sql): SQL text must not contain a NUL character"}},
       }) {
    // A new Reports for each case keeps the messages of one schema out of the next comparison.
    Reports reports;
    auto n = modeltest::Normalize(reports, c.schema);
    EXPECT_EQ(Texts(reports), c.want) << c.name;
  }
}

}  // namespace
}  // namespace tessaro::model

namespace tessaro::model {
namespace {

// A table keyed by a reference resolves the same whichever type sorts first.
TEST(ModelTest, KeyReferencesResolveWhateverTheTypeNames) {
  // Objects are visited in name order. Profile sorts before User, while Zprofile sorts after
  // Auser, so the two pairs make the keyed table come first once and last once; the result must
  // not depend on it.
  for (const auto& [profile, user] :
       std::vector<std::pair<std::string, std::string>>{{"Profile", "User"}, {"Zprofile", "Auser"}}) {
    // The first pair gives a Profile keyed by "owner: User!" and a User with "profile: Profile".
    // The types refer to each other, but only one of the references is part of a key, so there is
    // no cycle of keys.
    std::string schema = base::Sprintf(
        "type %s @table(key: \"owner\") { owner: %s! bio: String }\n"
        "type %s @table { name: String profile: %s }",
        profile, user, user, profile);
    Reports reports;
    auto n = modeltest::Normalize(reports, schema);
    ASSERT_NE(n.model, nullptr) << schema;
    EXPECT_THAT(reports.Texts(), IsEmpty()) << schema;
    // The key named the reference owner and is rewritten to its foreign-key field: User has the
    // implicit key id, so owner becomes ownerId.
    EXPECT_THAT(n.model->FindObject(profile)->DTable()->key(), ElementsAre("ownerId")) << schema;
    Field* ref = n.model->FindObject(user)->FindField("profile");
    EXPECT_THAT(ref->DRef()->references(), ElementsAre("ownerId")) << schema;
    // The generated name joins the reference and the referenced field with a capital between them:
    // profile and ownerId give profileOwnerId. This works only if the key of the other table was
    // rewritten before this reference was resolved.
    EXPECT_THAT(ref->DRef()->fields(), ElementsAre("profileOwnerId")) << schema;
    // An assertion instead of an expectation, because the next check reads element 0.
    ASSERT_EQ(ref->FKReferences().size(), 1u);
    EXPECT_EQ(ref->FKReferences()[0]->Name(), "ownerId");
  }
}

// Checks both sides of the limit of 63 bytes. A name the schema spells out is reported when it is
// too long and is not cut, and so is the derived column name of an enum field; the derived column
// name of a scalar field is cut without a message.
TEST(ModelTest, NamesPostgreSQLWouldCut) {
  // 63 bytes is the longest name accepted, and the first case expects no report for it.
  std::string n63(63, 'c');
  std::string n64(64, 'c');
  std::string field64 = "f" + std::string(63, 'x');  // a derived enum column name of 64 bytes
  struct Case {
    std::string schema;
    std::vector<std::string> want;
  };
  for (const Case& c : std::vector<Case>{
           {"type T @table { a: Int @col(name: \"" + n63 + "\") }", {}},
           {"type T @table { a: Int @col(name: \"" + n64 + "\") }",
            {"schema.gql:1:17: On T.a @col(name): Column name \"" + n64 + "\" should be shorter than 64 bytes."}},
           {"enum E { A }\ntype T @table { " + field64 + ": E }",
            {"schema.gql:2:17: On T." + field64 + " @col(name): Column name \"" + field64 +
             "\" should be shorter than 64 bytes."}},
           {"type T @table(name: \"" + n64 + "\") { a: Int }",
            {"schema.gql:1:1: On T @table(name): Table name \"" + n64 + "\" should be shorter than 64 bytes."}},
           {"type V @view(name: \"" + n64 + "\") { a: Int }",
            {"schema.gql:1:1: On V @view(name): View name \"" + n64 + "\" should be shorter than 64 bytes."}},
       }) {
    Reports reports;
    // The returned model is ignored, since these cases are about the messages alone.
    modeltest::Normalize(reports, c.schema);
    EXPECT_EQ(reports.Texts(), c.want) << c.schema;
  }
  // A derived scalar column name is cut to its first 40 and last 23 bytes.
  Reports reports;
  auto n = modeltest::Normalize(reports, "type T @table { " + field64 + ": Int }");
  EXPECT_THAT(reports.Texts(), IsEmpty());
  // The field name has no capitals, so camelToSnake leaves its 64 bytes as they are and only the
  // cut changes it.
  std::string column = n.model->FindObject("T")->FindField(field64)->DBColumn();
  // The tail starts at 64 - 23 = 41, so exactly the byte at offset 40 is missing and the column
  // has 63 bytes.
  EXPECT_EQ(column, field64.substr(0, 40) + field64.substr(41));
}

// BLUE is not a value of Color. The problem is reported while the field is parsed, and the model
// is still returned, because only a cycle of keys stops Normalize.
TEST(ModelTest, EnumDefaultIsReportedOnceWhenTheModelIsBuilt) {
  Reports reports;
  auto n =
      modeltest::Normalize(reports, "enum Color { RED GREEN }\ntype T @table {\n  c: Color @default(value: BLUE)\n}");
  ASSERT_NE(n.model, nullptr);
  ASSERT_EQ(reports.errs.size(), 1u);
  EXPECT_THAT(reports.Texts()[0], testing::HasSubstr("On T.c @default(value): enum Color got unable to resolve Color"));
  Field* c = n.model->FindObject("T")->FindField("c");
  // DBDefault hands out the stored result. If it worked out the default on each read, these calls
  // would add three more reports.
  for (int i = 0; i < 3; ++i) c->DBDefault();
  EXPECT_EQ(reports.errs.size(), 1u);
}

// Goes through the ways to write a default: a literal value, an explicit null, a CEL expression
// and raw SQL. The expression on a Vector field is the one form here that is refused.
TEST(ModelTest, DefaultForms) {
  Reports reports;
  auto n = modeltest::Normalize(reports,
                                "type T @table {\n"
                                "  a: Int @default(value: 5)\n"
                                "  b: String @default(value: null)\n"
                                "  c: String @default(expr: \"uuidV4()\")\n"
                                "  d: Timestamp @default(sql: \"now()\")\n"
                                "  e: Vector @col(size: 2) @default(expr: \"x\")\n"
                                "}");
  ASSERT_NE(n.model, nullptr);
  // The type opens on the first line of the schema, so e, the fifth field, stands at 6:3. The
  // exact list also shows that the other four defaults pass without a message.
  EXPECT_THAT(reports.Texts(),
              ElementsAre("schema.gql:6:3: On T.e @default(expr): Not supported on fields of type `Vector` for now"));
  Object* t = n.model->FindObject("T");
  EXPECT_EQ(base::Sprintf("%v", t->FindField("a")->DBDefault()), "5");
  // An explicit null on a nullable field is accepted but leaves no default, the same result as a
  // field without @default.
  EXPECT_EQ(t->FindField("b")->DBDefault(), nullptr);
  // The expression is not kept as text: uuidV4() on a String field is compiled into a literal node
  // that yields the UUID as a string.
  EXPECT_EQ(base::Sprintf("%T", t->FindField("c")->DBDefault()), "*literal.StringifyUUID");
  // SQL text is carried over as written and takes its type from the field, here Timestamp.
  auto sql = std::dynamic_pointer_cast<const value::SQLLiteral>(t->FindField("d")->DBDefault());
  ASSERT_NE(sql, nullptr);
  EXPECT_EQ(sql->Raw.String(), "now()");
  EXPECT_EQ(base::Sprintf("%v", sql->Type), "Timestamp");
  // `e` carries @col, so it comes first in the field order and is parsed first.
  EXPECT_THAT(n.model->Metadata.RequiredExtensions, ElementsAre("vector", "uuid-ossp"));
}

// Covers one field for each kind: first authored fields, then generated ones added to the finished
// model. It checks the kind, the metric name and the scalar for each of them, and afterwards the
// selects built from relations, references and embeds.
TEST(ModelTest, FieldKindsAndMetricNames) {
  Reports reports;
  // Both flags are needed: without embed the field em would be classified as a Ref, and without
  // resolver the field hi would be reported.
  auto n = modeltest::Normalize(reports,
                                "enum E { A }\n"
                                "type Em { x: Int }\n"
                                "type R @table { n: Int }\n"
                                "type T @table {\n"
                                "  s: String\n  ss: [String]\n  e: E\n  es: [E]\n  em: Em @embed\n  ems: [Em] @embed\n"
                                "  r: R\n"
                                "}\n"
                                "extend type Query { hi: Int @resolver }",
                                modeltest::Env({{"embed", true}, {"resolver", true}}));
  ASSERT_NE(n.model, nullptr);
  EXPECT_THAT(reports.Texts(), IsEmpty());
  Object* t = n.model->FindObject("T");
  Object* r = n.model->FindObject("R");
  // Generated fields, with the types the generated API gives them.
  auto generate = [&](Object* o, label::GeneratedFieldPtr l, graphql::Type type) {
    // The name is copied first because the next statement moves the label away, and the field has
    // to be found again by that name.
    std::string name = l->GenFieldContext().Name;
    o->generateField(reports.reporter(), std::move(l), {});
    // generateField is not given a type, so the test sets it on the definition afterwards.
    // ScalarTo and the metric key depend on it.
    o->FindField(name)->TField().definition->type = std::move(type);
  };
  using label::GenFieldKind;
  generate(t, std::make_shared<label::MetadataField>("_metadata", "T"), graphql::Type::Named("_Metadata"));
  generate(t, std::make_shared<label::TypeNameField>("__typename", "T"), graphql::Type::Named("String", true));
  // A table count belongs to no field, hence the empty last argument. The aggregates below name
  // the field n they are computed from.
  generate(t, std::make_shared<label::AggregateField>("_count", "T", GenFieldKind::kTableCount, ""),
           graphql::Type::Named("Int", true));
  for (auto [kind, suffix] : std::vector<std::pair<GenFieldKind, std::string>>{{GenFieldKind::kFieldCount, "_count"},
                                                                               {GenFieldKind::kSum, "_sum"},
                                                                               {GenFieldKind::kAvg, "_avg"},
                                                                               {GenFieldKind::kMin, "_min"},
                                                                               {GenFieldKind::kMax, "_max"}}) {
    // The names come from the field and the suffix, so n with _sum becomes n_sum on R.
    generate(r, std::make_shared<label::AggregateField>("n" + suffix, "R", kind, "n"), graphql::Type::Named("Int"));
  }
  // The relation sits on R and is named after the reference T.r that points at R. One R can have
  // many T rows, so the type is a list; the one-to-one relation below has the plain type T.
  generate(r, std::make_shared<label::QueryOneToManyField>("ts_on_r", "r", "T"),
           graphql::Type::ListOf(graphql::Type::Named("T", true), true));
  generate(r, std::make_shared<label::QueryOneToOneField>("t_on_r", "r", "T"), graphql::Type::Named("T"));
  generate(r, std::make_shared<label::QueryManyToManyField>("ts_via_T", "r", "T", "r", "T"),
           graphql::Type::ListOf(graphql::Type::Named("T", true), true));
  // Adding the generated fields must not report anything either.
  EXPECT_THAT(reports.Texts(), IsEmpty());

  struct Case {
    Object* object;
    const char* field;
    // The text that "%v" prints for the FieldKind.
    const char* kind;
    const char* metric;
    // Empty for fields whose type is not a scalar: enums, embeds, references, relations and
    // _metadata.
    const char* scalar;
  };
  Object* query = n.model->Query;
  for (const Case& c : std::vector<Case>{
           {query, "hi", "Resolver", "nested.resolver", "Int"},
           {t, "s", "Scalar", "nested.scalar", "String"},
           {t, "ss", "ScalarList", "nested.scalar_list", "String"},
           {t, "e", "Enum", "nested.enum", ""},
           {t, "es", "EnumList", "nested.enum_list", ""},
           {t, "em", "Embed", "nested.embed", ""},
           {t, "ems", "EmbedList", "nested.embed_list", ""},
           {t, "r", "Ref", "nested.ref", ""},
           {t, "_metadata", "Metadata", "nested.metadata", ""},
           {t, "__typename", "TypeName", "nested.typename", "String"},
           {t, "_count", "TableCount", "nested.agg_table_count", "Int"},
           {r, "n_count", "FieldCount", "nested.agg_field_count", "Int"},
           {r, "n_sum", "Sum", "nested.agg_sum", "Int"},
           {r, "n_avg", "Avg", "nested.agg_avg", "Int"},
           {r, "n_min", "Min", "nested.agg_min", "Int"},
           {r, "n_max", "Max", "nested.agg_max", "Int"},
           {r, "ts_on_r", "RelationOneToManyField", "nested.relation_one_to_many", ""},
           {r, "t_on_r", "RelationOneToOneField", "nested.relation_one_to_one", ""},
           {r, "ts_via_T", "RelationManyToManyField", "nested.relation_many_to_many", ""},
       }) {
    Field* f = c.object->FindField(c.field);
    // A missing field ends the whole test here, since the checks below would read through a null
    // pointer.
    ASSERT_NE(f, nullptr) << c.field;
    EXPECT_EQ(base::Sprintf("%v", f->FieldKind()), c.kind) << c.field;
    feature::Key key = f->MetricLabels(reports.reporter())->Key();
    EXPECT_EQ(key.Feature, c.metric) << c.field;
    EXPECT_EQ(key.ScalarType, c.scalar) << c.field;
    // T and R are both tables, so the query root is the one object in this list with another type.
    EXPECT_EQ(key.ObjectType, c.object == query ? "query" : "table") << c.field;
  }
  // Relation selects: one-to-many joins the related rows' foreign key to the
  // parent's key; many-to-many tests for join-table rows.
  std::shared_ptr<node::Select> many = r->FindField("ts_on_r")->NewRelSelect(nullptr);
  // Without a filter from the caller, Where is the bare join condition. That is why the cast below
  // expects a ColumnEq and not an And around it.
  ASSERT_NE(many, nullptr);
  EXPECT_EQ(many->SelectionSet->Mode, gql::ModeList);
  EXPECT_EQ(many->From->Name, "t");
  auto eq = std::dynamic_pointer_cast<const filter::ColumnEq>(many->Where);
  ASSERT_NE(eq, nullptr);
  // The foreign key of T.r is the field rId, made from r and the implicit key id of R, and its
  // column is r_id. It is matched with the id of the parent row.
  EXPECT_EQ(eq->Column->Column, "r_id");
  EXPECT_EQ(eq->ParentColumn->Column, "id");
  // Only the identity of this filter matters: the test looks for the same pointer inside the built
  // condition, so it needs no column.
  auto user = std::make_shared<filter::IsNull>(nullptr);
  std::shared_ptr<node::Select> via = r->FindField("ts_via_T")->NewRelSelect(user);
  // The condition is nested: a Field filter holds an Exist, whose count is compared with ">", and
  // the And inside it holds the caller's filter first. Each cast is asserted because the next one
  // reads through it.
  auto exists = std::dynamic_pointer_cast<const filter::Field>(via->Where);
  ASSERT_NE(exists, nullptr);
  auto exist = std::dynamic_pointer_cast<const filter::Exist>(exists->Filter);
  ASSERT_NE(exist, nullptr);
  EXPECT_EQ(exist->Count->Kind, ">");
  auto joined = std::dynamic_pointer_cast<const filter::And>(exist->Filter);
  ASSERT_NE(joined, nullptr);
  EXPECT_EQ(joined->Filters.front(), user);
  // A reference's own select, with the caller's filter first.
  std::shared_ptr<node::Select> ref = t->FindField("r")->NewRelSelect(user);
  auto both = std::dynamic_pointer_cast<const filter::And>(ref->Where);
  ASSERT_NE(both, nullptr);
  // The caller's filter and the join condition; losing either would select the wrong rows.
  EXPECT_EQ(both->Filters.size(), 2u);
  // A reference leads to at most one row, so the mode is single, while the one-to-many relation
  // above uses the list mode.
  EXPECT_EQ(ref->SelectionSet->Mode, gql::ModeSingle);
  // An embed is read from a column of its own table, here ems, and no other table is joined. The
  // list type of the field gives the list mode.
  std::shared_ptr<node::Embed> embed = t->FindField("ems")->NewEmbed();
  EXPECT_EQ(embed->Column->Column, "ems");
  EXPECT_EQ(embed->SelectionSet->TypeName, "Em");
  EXPECT_EQ(embed->SelectionSet->Mode, gql::ModeList);

  // A list of a table type is a RefList; a plain object type is a Ref while
  // `embed` is off.
  Reports off;
  // No Env is passed, so embed is off. The reports are left unchecked on purpose of this test's
  // scope: a list of a table type is refused as a column of a table, yet the model is returned and
  // the field still has a kind.
  auto m = modeltest::Normalize(off, "type Em { x: Int }\ntype T @table { em: Em rs: [T] }");
  EXPECT_EQ(base::Sprintf("%v", m.model->FindObject("T")->FindField("em")->FieldKind()), "Ref");
  Field* rs = m.model->FindObject("T")->FindField("rs");
  EXPECT_EQ(base::Sprintf("%v", rs->FieldKind()), "RefList");
  EXPECT_EQ(rs->MetricLabels(off.reporter())->Key().Feature, "nested.ref_list");
  EXPECT_EQ(m.model->FindObject("Em")->Type(), "embed");
}

// Reads the SQL side of the model from the fixture: tables with their key columns, views by SQL
// and by name, column types, the select of a reference, key matching and the field order.
TEST(ModelTest, Accessors) {
  Reports reports;
  auto n = modeltest::Normalize(reports, tree::treetest::ReadFile(TESSARO_MODEL_TESTDATA "/fixture.gql"));
  ASSERT_NE(n.model, nullptr);
  Model& m = *n.model;
  Object* tag = m.FindObject("ProductTag");
  erm::TablePtr table = tag->DBTable();
  EXPECT_EQ(table->Name, "product_tag");
  // ProductTag has a key of two fields. The columns must follow the order of the key, which the
  // checks by index rely on.
  ASSERT_EQ(table->PKColumns.size(), 2u);
  EXPECT_EQ(table->PKColumns[0]->Column, "product_sku");
  EXPECT_EQ(table->PKColumns[1]->DBDataType, "uuid");
  // A view defined by SQL carries its text in RawSQL; Person below is a view that is read by its
  // name instead.
  EXPECT_EQ(m.FindObject("TopProduct")->DBTable()->RawSQL,
            "SELECT sku, title FROM product ORDER BY price DESC LIMIT 10");
  EXPECT_EQ(m.FindObject("Person")->DBTable()->Name, "people_view");
  EXPECT_EQ(m.FindObject("Person")->Type(), "view");
  // The size given for the column becomes part of the type: vector(3).
  EXPECT_EQ(m.FindObject("Product")->FindField("embedding")->ColumnDataType()->ToSQLDataType().String(), "vector(3)");
  // An enum type is written as a quoted identifier, and a list field adds the brackets after the
  // closing quote.
  EXPECT_EQ(m.FindObject("Customer")->FindField("statuses")->ColumnDataType()->ToSQLDataType().String(),
            "\"order_status\"[]");

  // The relation select of a composite reference joins on both columns.
  Field* product = tag->FindField("product");
  std::shared_ptr<node::Select> sel = product->NewRelSelect(nullptr);
  ASSERT_NE(sel, nullptr);
  EXPECT_EQ(sel->SelectionSet->Mode, gql::ModeSingle);
  EXPECT_EQ(sel->From->Name, "product");
  // No filter is passed, so Where is a single ColumnEq: the sku of the target against the
  // product_sku of the owner, the first column of ProductTag's key.
  auto eq = std::dynamic_pointer_cast<const filter::ColumnEq>(sel->Where);
  ASSERT_NE(eq, nullptr);
  EXPECT_EQ(eq->Column->Column, "sku");
  EXPECT_EQ(eq->ParentColumn->Column, "product_sku");
  EXPECT_TRUE(m.FindObject("Product")->HasPKorUniqueIndex({"sku"}));
  // The same two names in the other order do not match the key, because HasPKorUniqueIndex
  // compares position by position.
  EXPECT_FALSE(tag->HasPKorUniqueIndex({"tagId", "productSku"}));
  EXPECT_TRUE(tag->HasPKorUniqueIndex({"productSku", "tagId"}));

  // The orders are settled: a second read gives the same list.
  EXPECT_EQ(tag->SortedFields(), tag->SortedFields());
  EXPECT_EQ(tag->SortedFields().front()->Name(), "productSku");
}

TEST(ModelTest, SQLNames) {
  EXPECT_EQ(camelToSnake("UserProfile"), "user_profile");
  // Each capital gets its own underscore, so a run of capitals is split letter by letter: SQLView
  // becomes _s_q_l_view and then loses the first underscore.
  EXPECT_EQ(camelToSnake("SQLView"), "s_q_l_view");
  EXPECT_EQ(camelToSnake("userId"), "user_id");
  EXPECT_EQ(camelToSnake("ABC"), "a_b_c");
  // A name without capitals passes through unchanged, and its own underscore is kept.
  EXPECT_EQ(camelToSnake("plain_name"), "plain_name");

  Reports reports;
  auto n = modeltest::Normalize(reports,
                                "type UserProfile @table { a: Int }\ntype Person @table { a: Int }\n"
                                "type Advice @table { a: Int }\ntype Status @table { a: Int }");
  // Read from the @table message, which shows that the derived name was written back into the
  // directive and is not just computed on request.
  EXPECT_EQ(n.model->FindObject("UserProfile")->DTable()->name(), "user_profile");
  EXPECT_EQ(n.model->FindObject("UserProfile")->Plural(), "userProfiles");
  // The plural follows English and not a fixed suffix: person gives people, advice takes an s and
  // status takes es.
  EXPECT_EQ(n.model->FindObject("Person")->Plural(), "people");
  EXPECT_EQ(n.model->FindObject("Advice")->Plural(), "advices");
  EXPECT_EQ(n.model->FindObject("Status")->Plural(), "statuses");
}

TEST(ModelTest, TypeNames) {
  // Accepted forms: several words, a modifier with one or two numbers, words after the modifier,
  // array brackets with or without a length, a schema qualifier and quoted identifiers with
  // spaces.
  for (const char* ok :
       {"text", "varchar(36)", "character varying(36)", "numeric(10, 2)", "numeric(10,2)", "double precision",
        "timestamp with time zone", "timestamp(3) with time zone", "integer[]", "int[][]", "int[3]", "\"char\"",
        "public.citext", "\"my type\"", "vector(768)", "serial", "bit varying(8)"}) {
    EXPECT_TRUE(IsTypeName(ok)) << ok;
  }
  // Refused forms: empty text or an empty quoted name, unbalanced brackets or quotes, a modifier
  // with three numbers or a negative one, a missing part between dots, a line feed, and words or
  // signs that would carry on the column definition or end the statement.
  for (const char* bad :
       {"", "text DEFAULT 'x'", "int NOT NULL", "text; DROP TABLE t", "varchar(36", "int)", "numeric(1, 2, 3)",
        "int[]]", "text -- x", "\"unterminated", "\"\"", "int PRIMARY KEY", "text COLLATE \"C\"", "int REFERENCES t",
        "(3)", "varchar(-1)", "text\ntext", "a..b", "int4 GENERATED ALWAYS AS IDENTITY"}) {
    EXPECT_FALSE(IsTypeName(bad)) << bad;
  }
  // The length is passed explicitly because a view made from the literal alone would stop at the
  // NUL and test just "te". All five bytes have to be seen for the NUL to be refused.
  EXPECT_FALSE(IsTypeName(std::string_view("te\0xt", 5)));
}

}  // namespace
}  // namespace tessaro::model

namespace tessaro::model {
namespace {

// SDL appends the input, relation, query and mutation documents only when they exist. Right after
// Normalize there are none, so the result must equal the tree's own normalized schema byte for
// byte.
TEST(ModelTest, SDLIsTheNormalizedSchemaWithoutGeneratedDocuments) {
  Reports reports;
  auto n = modeltest::Normalize(reports, "type T @table { a: Int }");
  ASSERT_NE(n.model, nullptr);
  base::Result<std::string> sdl = n.model->SDL();
  base::Result<std::string> normalized = n.tree->NormalizedSchema();
  // Both results are dereferenced below, which is allowed only when neither holds an error.
  ASSERT_TRUE(sdl.ok() && normalized.ok());
  EXPECT_EQ(*sdl, *normalized);
  // The author wrote a bare @table. Finding name: "t" in the text shows that the completed values
  // are printed as well.
  EXPECT_NE(sdl->find("type T @table(name: \"t\""), std::string::npos) << *sdl;
}

}  // namespace
}  // namespace tessaro::model

namespace tessaro::model {
namespace {

// The rules of tables, views, fields, defaults and references, one schema
// each; only the messages are compared.
TEST(ModelTest, RuleMessages) {
  // The name has 61 bytes. The derived constraint name is a_, the field and _id_fkey, so 2 + 61 +
  // 8 = 71 bytes, and the test wants it reported instead of cut.
  std::string long_field = "f" + std::string(60, 'x');
  // Two cases expect silence. A negative size on a String is ignored, since a size only counts
  // above zero. A serial key may be referenced by an integer column, while the bigint key in the
  // case after it clashes with the integer that Int gives. The expression on a list expects two
  // messages from one default.
  for (const NegativeCase& c : std::vector<NegativeCase>{
           {"view with name and sql",
            "type V @view(name: \"v\", sql: \"SELECT 1\") { a: Int }",
            {"Please specify only one of @view(name) or @view(sql)"}},
           {"non-null view field",
            "type V @view(name: \"v\") { a: Int! }",
            {"View type fields should all be nullable."}},
           {"table references a view",
            "type V @view(name: \"v\") { a: Int }\ntype T @table { v: V }",
            {"Table type cannot reference fields on views."}},
           {"list reference on a table",
            "type A @table { a: Int }\ntype T @table { as: [A] }",
            {"Does not support array reference field. For one-to-many relation, define the singular reference field "
             "like A.t: T!"}},
           {"ID on a table", "type T @table { x: ID }", {"Unsupported type ID. Did you mean UUID or String?"}},
           {"Vector without size",
            "type T @table { v: Vector }",
            {"Vector field must have @col directive with a non-zero size."}},
           {"size on String",
            "type T @table { s: String @col(size: 10) }",
            {"Setting @col(size) is currently not supported for non Vector fields."}},
           {"negative size on String", "type T @table { s: String @col(size: -1) }", {}},
           {"shared column name",
            "type T @table { a: Int @col(name: \"x\") b: Int @col(name: \"x\") }",
            {"Column name \"x\" is assigned to multiple fields: a, b"}},
           {"repeated key", "type T @table(key: [\"id\", \"id\"]) { id: Int! }", {"Duplicated value: id"}},
           {"unknown key", "type T @table(key: \"nope\") { a: Int }", {"Reference an unknown field: nope"}},
           {"list key", "type T @table(key: \"a\") { a: [Int!]! }", {"Reference an array field: a"}},
           {"nullable foreign key of a required reference",
            "type B @table { a: Int }\ntype A @table { b: B! @ref(fields: [\"bId\"]) bId: UUID }",
            {"Required reference must have required foreign key, but A.bId is nullable"}},
           {"required foreign key of a nullable reference",
            "type B @table { a: Int }\ntype A @table { b: B @ref(fields: [\"bId\"]) bId: UUID! }",
            {"Nullable reference must have at least one nullable foreign key, but A.bId is required"}},
           {"missing foreign key",
            "type B @table { a: Int }\ntype A @table { b: B @ref(fields: [\"bId\"]) }",
            {"Reference missing field A.bId"}},
           {"missing referenced field",
            "type B @table { a: Int }\ntype A @table { b: B @ref(references: [\"x\"]) }",
            {"Reference missing field B.x"}},
           {"reference to a list field",
            "type B @table { a: [Int] }\ntype A @table { b: B @ref(references: [\"a\"]) }",
            {"Reference an array field B.a"}},
           {"reference to a non-key field",
            "type B @table { a: Int }\ntype A @table { b: B @ref(references: [\"a\"]) }",
            {"Reference fields a on B must be a primary key or a unique index"}},
           {"long constraint name",
            "type B @table { a: Int }\ntype A @table { " + long_field + ": B }",
            {"Foreign Key constraint name \"a_" + camelToSnake(long_field) +
             "_id_fkey\" should be shorter than 64 bytes."}},
           {"serial key, integer foreign key",
            "type B @table(key: \"n\") { n: Int! @col(dataType: \"serial\") }\n"
            "type A @table { b: B! @ref(fields: [\"bn\"]) bn: Int! }",
            {}},
           {"data type mismatch",
            "type B @table(key: \"n\") { n: Int! @col(dataType: \"bigint\") }\n"
            "type A @table { b: B! @ref(fields: [\"bn\"]) bn: Int! }",
            {"Incompatible foreign key reference A.bn -> B.n: data type mismatch integer -> bigint"}},
           {"underscore in a type name",
            "type A_B @table { a: Int }",
            {"type name must not contain '_', we recommend PascalCase"}},
           {"type name linter", "type movie @table { a: Int }", {"Type name should be in PascalCase"}},
           {"field name linter", "type T @table { Title: String }", {"Field name should be in camelCase"}},
           {"underscore in a field name",
            "type T @table { a_b: Int }",
            {"field name must not contain '_', we recommend camelCase"}},
           {"field arguments", "type T @table { a(x: Int): Int }", {"Fields must not have arguments"}},
           {"nested list", "type T @table { a: [[Int]] }", {"Does not support nested array"}},
           {"default on an object field",
            "type B @table { a: Int }\ntype T @table { b: B @default(value: 1) }",
            {"On T.b @default: Unexpected directive"}},
           {"null default on a required field",
            "type T @table { a: Int! @default(value: null) }",
            {"Cannot default to null on non-nullable field"}},
           {"empty default", "type T @table { a: Int @default }", {"One of the default args must be specified"}},
           {"expr on a list",
            "type T @table { a: [Int] @default(expr: \"[1]\") }",
            {"Not supported on array fields for now", "Failed to compile"}},
           {"enum column of another type",
            "enum E { A }\ntype T @table { e: E @col(dataType: \"text\") }",
            {"Enum field can only use the user defined Postgres enum type \"e\""}},
           {"object without table or view", "type Em { a: Int }", {"Should be annotated with @table or @view"}},
           {"both table and view",
            "type T @table @view(name: \"t\") { a: Int }",
            {"Only allow one of @view or @table"}},
       }) {
    Reports reports;
    modeltest::Normalize(reports, c.schema);
    std::vector<std::string> got;
    // The message holds the "On Type.field" prefix where there is one, but not the file and
    // position, so the cases need not state where the problem is.
    for (const auto& e : reports.errs) got.push_back(e->message);
    // The counts are compared first, which keeps the index into want valid and catches an extra
    // message that a substring check would miss. A mismatch ends the test, so the cases after it
    // do not run.
    ASSERT_EQ(got.size(), c.want.size()) << c.name << ": " << testing::PrintToString(got);
    for (size_t i = 0; i < got.size(); ++i) EXPECT_THAT(got[i], testing::HasSubstr(c.want[i])) << c.name;
  }
}

// With the resolver flag on, each root field breaks one rule except ok, which takes a scalar
// argument and returns a nullable view and so gives no message.
TEST(ModelTest, CustomResolvers) {
  Reports reports;
  modeltest::Normalize(reports,
                       "type T @table { a: Int }\ntype V @view(name: \"v\") { a: Int }\n"
                       "input In { x: Int }\n"
                       "extend type Query {\n"
                       "  ok(x: Int): V @resolver\n"
                       "  list: [String!] @resolver\n"
                       "  arg(i: In): Int @resolver\n"
                       "  table: T @resolver\n"
                       "  missing: Int\n"
                       "  bad_name: Int @resolver\n"
                       "}",
                       modeltest::Env({{"resolver", true}}));
  std::vector<std::string> got;
  for (const auto& e : reports.errs) got.push_back(e->message);
  // Apart from the first message the fields appear in name order, not in the order they were
  // written. bad_name carries @resolver but gets just the message about its name, because
  // parseRoot moves on before it reaches the resolver checks.
  EXPECT_THAT(got, ElementsAre("Unsupported GQL type kind input_object: In",
                               "On Query.arg(i): Customized resolver does not support argument type: In",
                               "On Query.bad_name: field name must not contain '_', we recommend camelCase",
                               "On Query.list: Customized resolver response should be nullable.",
                               "On Query.missing: missing handler. Consider adding @resolver?",
                               "On Query.table: Customized resolver should return a non-table type, but T has @table"));
}

}  // namespace
}  // namespace tessaro::model

namespace tessaro::model {
namespace {

// The tree's fixture uses every schema directive; normalising it reports
// only what the model refuses: a custom resolver returning non-null table
// rows, and @deprecated on a column.
TEST(ModelTest, TreeFixtureNormalises) {
  Reports reports;
  // This call passes a map of sources, so the diagnostics carry the name fixture.gql given here.
  auto n = modeltest::Normalize(reports,
                                {{"fixture.gql", tree::treetest::ReadFile(TESSARO_MODEL_TREE_TESTDATA "/fixture.gql")}},
                                modeltest::Env({{"embed", true}, {"resolver", true}}));
  ASSERT_NE(n.model, nullptr);
  // The messages at 57 come before the one at 26 because root fields are checked before the fields
  // of the other objects. The field recommended gets two messages, so the resolver check goes on
  // after its first finding.
  EXPECT_THAT(reports.Texts(),
              ElementsAre("fixture.gql:57:3: On Query.recommended: Customized resolver response should be nullable.",
                          "fixture.gql:57:3: On Query.recommended: Customized resolver should return a non-table type, "
                          "but Movie has @table",
                          "fixture.gql:26:3: On Movie.legacyCode @deprecated: Unexpected directive"));
  // Keys are compared after normalisation, and despite the reported problems the model holds them
  // in full.
  EXPECT_THAT(n.model->FindObject("Review")->DTable()->key(), ElementsAre("id"));
  EXPECT_THAT(n.model->FindObject("Movie")->DTable()->key(), ElementsAre("uid"));
}

}  // namespace
}  // namespace tessaro::model
