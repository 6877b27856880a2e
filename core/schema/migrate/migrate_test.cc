// The desired schema of a fixture as DDL text (golden), the COMPATIBLE rules,
// the destructive marks, the printed plan, the extension statements and the
// error text of a forced migration.

#include "core/schema/migrate/migrate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "core/schema/migrate/force/force.h"
#include "core/schema/migrate/migratetest.h"
#include "lib/base/strings.h"
#include "core/execution/graph/time/time.h"
#include "core/operation/node/value/sql.h"
#include "core/schema/model/scalar/scalar.h"
#include "sql/postgres/types.h"

namespace tessaro::migrate {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace sqlschema;

// The statements that create `desired` in an empty database, one per line.
std::string CreateStatements(sqlmigrate::Driver& d, Realm* desired) {
  // The changes may point into the empty realm, so its arena stays alive until the statements are
  // written.
  auto arena = std::make_shared<Arena>();
  Realm* empty = arena->New<Realm>();
  // Compared with an empty realm, everything in the desired one comes out as an addition.
  base::Result<Changes> changes = d.RealmDiff(empty, desired, {});
  EXPECT_TRUE(changes.ok()) << changes.error().Message();
  // The failure is already recorded; the empty text lets a function that returns a string stop
  // here.
  if (!changes.ok()) return "";
  auto plan = d.PlanChanges(Context::Background(), "public_plan", *changes, {});
  EXPECT_TRUE(plan.ok()) << plan.error().Message();
  if (!plan.ok()) return "";
  std::string out;
  for (const auto& c : (*plan)->Changes) out += c->Cmd + ";\n";
  return out;
}

// The environment has no database: the desired schema comes from the model alone, and the driver
// further down runs on a recorded querier.
TEST(ModelToSchemaTest, FixtureGolden) {
  auto n = migratetest::Load({{"fixture.gql", migratetest::TestData("fixture.gql")},
                              {"vector.gql", migratetest::TestData("vector.gql")}},
                             migratetest::Env(nullptr, "public"));
  ASSERT_NE(n.model, nullptr);
  base::Result<Owned<Realm>> realm = modelToSchema(*n.model, "public");
  ASSERT_TRUE(realm.ok()) << realm.error().Message();
  ASSERT_EQ((*realm)->Schemas.size(), 1u);
  Schema* s = (*realm)->Schemas[0];
  EXPECT_EQ(s->Realm, realm->get());

  std::vector<std::string> tables;
  for (Table* t : s->Tables) tables.push_back(t->Name);
  // ElementsAre checks the order too: tables are listed by name, capitals before lower case.
  EXPECT_THAT(tables, ElementsAre("Tags", "coupon", "customer", "doc", "invoice", "product", "product_tag"));
  // The enum checks below address the two records by position, color first and the status enum
  // second.
  ASSERT_EQ(s->Objects.size(), 2u);
  EXPECT_EQ(dynamic_cast<EnumType*>(s->Objects[0])->T, "color");
  EXPECT_THAT(dynamic_cast<EnumType*>(s->Objects[1])->Values, ElementsAre("OPEN", "SHIPPED", "CANCELLED"));

  Table* customer = s->Table("customer");
  // The key has no name (the database names it) and is linked from its column.
  EXPECT_EQ(customer->PrimaryKey->Name, "");
  EXPECT_THAT(customer->Column("id")->Indexes, ElementsAre(customer->PrimaryKey));
  // The search column comes last: a stored tsvector from the model's expression.
  Column* search = customer->Columns.back();
  EXPECT_EQ(dynamic_cast<postgres::TextSearchType*>(search->Type->Type)->T, "tsvector");
  EXPECT_FALSE(search->Type->Null);
  // The search column's index takes the column's name with "_idx" added, and its first part must
  // point to that same column record.
  EXPECT_EQ(customer->Index(search->Name + "_idx")->Parts[0]->C, search);
  // The enum columns use the schema's own enum records.
  EXPECT_EQ(customer->Column("status")->Type->Type, dynamic_cast<EnumType*>(s->Objects[1]));
  EXPECT_EQ(dynamic_cast<postgres::ArrayType*>(customer->Column("colors")->Type->Type)->Type,
            dynamic_cast<EnumType*>(s->Objects[0]));
  for (Table* t : s->Tables) {
    for (ForeignKey* fk : t->ForeignKeys) EXPECT_EQ(fk->OnUpdate, "") << fk->Symbol;
  }

  // The driver is given a raw pointer, so the querier is declared first and is destroyed after the
  // driver.
  auto q = std::make_unique<migratetest::Recorded>();
  auto d = migratetest::Driver(q.get());
  ASSERT_NE(d, nullptr);
  std::string got = CreateStatements(*d, realm->get());
  std::string golden = std::string(TESSARO_MIGRATE_TESTDATA) + "/desired.sql";
  // With the variable set to any value, the golden file is rewritten from the current output
  // before it is compared. The temporary stream closes at the end of the statement, so the file is
  // complete when the next line reads it.
  if (std::getenv("TESSARO_UPDATE_GOLDEN") != nullptr) std::ofstream(golden) << got;
  EXPECT_EQ(got, migratetest::TestData("desired.sql"));
}

// A view defined by SQL gives neither a table nor an object, yet the schema itself must still be
// described so that it gets created.
TEST(ModelToSchemaTest, NoTablesGiveOneEmptySchema) {
  auto n = migratetest::Load({{"schema.gql", "type V @view(sql: \"SELECT 1 AS n\") { n: Int }"}},
                             migratetest::Env(nullptr, "svc"));
  ASSERT_NE(n.model, nullptr);
  base::Result<Owned<Realm>> realm = modelToSchema(*n.model, "svc");
  ASSERT_TRUE(realm.ok()) << realm.error().Message();
  ASSERT_EQ((*realm)->Schemas.size(), 1u);
  EXPECT_EQ((*realm)->Schemas[0]->Name, "svc");
  EXPECT_THAT((*realm)->Schemas[0]->Tables, IsEmpty());
  EXPECT_THAT((*realm)->Schemas[0]->Objects, IsEmpty());
  EXPECT_THAT((*realm)->Attrs, IsEmpty());
}

// Hand-made live records for the change rules.
class ChangesTest : public ::testing::Test {
 protected:
  // A null def means no default at all, which differs from a default text such as "0". The
  // COMPATIBLE rules depend on this difference for NOT NULL columns.
  Column* Col(const std::string& name, bool null, const char* def = nullptr) {
    Column* c = a.New<Column>(name)->SetType(a.New<IntegerType>("integer"))->SetNull(null);
    if (def != nullptr) c->SetDefault(a.New<RawExpr>(def));
    return c;
  }
  // The arena must stay the first member: t and s are allocated from it by their initializers, and
  // members are initialized in the order of declaration.
  Arena a;
  Table* t = a.New<Table>("t");
  Schema* s = a.New<Schema>("public");
};

// Writes changes as type names, with nested ones in brackets, such as
// *schema.ModifyTable[*schema.DropIndex]. An emptied modification prints "[]" and so stays
// distinct from a change that was left out, which prints nothing.
std::string Kinds(const Changes& changes) {
  std::vector<std::string> out;
  for (const ChangePtr& c : changes) {
    std::string k = base::Sprintf("%T", c);
    if (auto* mt = dynamic_cast<ModifyTable*>(c.get())) k += "[" + Kinds(mt->Changes) + "]";
    if (auto* ms = dynamic_cast<ModifySchema*>(c.get())) k += "[" + Kinds(ms->Changes) + "]";
    out.push_back(k);
  }
  return base::Join(out, " ");
}

// The three column cases follow from what an insert that does not know the column would meet. A
// nullable column takes NULL and a defaulted one its default, so both can stay as they are; a NOT
// NULL column without a default would refuse the row and has to be made nullable.
TEST_F(ChangesTest, CompatibleModeKeepsWhatTheModelLacks) {
  struct Case {
    ChangePtr change;
    // Empty when the filter should return no change at all.
    std::string want;
  } cases[] = {
      {std::make_shared<DropSchema>(s), ""},
      {std::make_shared<DropTable>(t), ""},
      {std::make_shared<DropColumn>(Col("nullable", true)), ""},
      {std::make_shared<DropColumn>(Col("defaulted", false, "0")), ""},
      {std::make_shared<DropColumn>(Col("required", false)), "*schema.ModifyColumn"},
      {std::make_shared<DropIndex>(a.New<Index>("i")), "*schema.DropIndex"},
      {std::make_shared<DropForeignKey>(a.New<ForeignKey>("fk")), "*schema.DropForeignKey"},
      {std::make_shared<AddTable>(t), "*schema.AddTable"},
      {std::make_shared<ModifyTable>(
           t, Changes{std::make_shared<DropColumn>(Col("n", true)), std::make_shared<DropIndex>(a.New<Index>("i"))}),
       "*schema.ModifyTable[*schema.DropIndex]"},
      // Emptied modifications stay, with no changes (the planner writes nothing).
      {std::make_shared<ModifySchema>(
           s, Changes{std::make_shared<ModifyTable>(t, Changes{std::make_shared<DropColumn>(Col("n", true))})}),
       "*schema.ModifySchema[*schema.ModifyTable[]]"},
  };
  for (const Case& c : cases) EXPECT_EQ(Kinds(onlyRequiredChange(c.change)), c.want) << Kinds({c.change});

  // Looks inside the replacement that the loop above names only by type. It starts from the live
  // column itself, and its target has the same name and the same type record with just the null
  // flag turned on.
  Column* live = Col("required", false);
  Changes kept = onlyRequiredChange(std::make_shared<DropColumn>(live));
  // Entry 0 exists because the same kind of column already gave one ModifyColumn in the table
  // above.
  auto* mc = dynamic_cast<ModifyColumn*>(kept[0].get());
  EXPECT_EQ(mc->From, live);
  EXPECT_EQ(mc->Change, ChangeNull);
  EXPECT_EQ(mc->To->Name, "required");
  EXPECT_EQ(mc->To->Type->Type, live->Type->Type);
  EXPECT_TRUE(mc->To->Type->Null);
}

// Covers plain changes and nested ones. A table modification that only adds a column is harmless,
// one DropForeignKey beside the addition marks the whole modification, and the last case finds a
// dropped column two levels down. Making a column nullable does not count as a loss.
TEST_F(ChangesTest, DestructiveChanges) {
  // One record serves for adding, dropping and modifying, since the answer depends on the kind of
  // change and not on the column.
  Column* c = Col("c", true);
  struct Case {
    ChangePtr change;
    bool want;
  } cases[] = {
      {nullptr, false},
      {std::make_shared<DropSchema>(s), true},
      {std::make_shared<DropTable>(t), true},
      {std::make_shared<DropColumn>(c), true},
      {std::make_shared<DropIndex>(a.New<Index>("i")), true},
      {std::make_shared<DropCheck>(a.New<Check>("k", "true")), true},
      {std::make_shared<DropAttr>(a.New<Comment>("x")), true},
      {std::make_shared<AddTable>(t), false},
      {std::make_shared<AddColumn>(c), false},
      {std::make_shared<ModifyColumn>(c, c, ChangeNull), false},
      {std::make_shared<ModifyTable>(t, Changes{std::make_shared<AddColumn>(c)}), false},
      {std::make_shared<ModifyTable>(
           t, Changes{std::make_shared<AddColumn>(c), std::make_shared<DropForeignKey>(a.New<ForeignKey>("f"))}),
       true},
      {std::make_shared<ModifySchema>(s, Changes{std::make_shared<ModifyTable>(t, Changes{std::make_shared<DropColumn>(c)})}),
       true},
  };
  // The first case passes a null pointer, which must answer false and not be followed.
  for (const Case& k : cases) EXPECT_EQ(isSchemaChangeDestructive(k.change.get()), k.want) << Kinds({k.change});
}

TEST_F(ChangesTest, PrintedPlan) {
  auto ddl = std::make_shared<sqlmigrate::Plan>();
  // Printing needs neither an environment nor a driver, so both are null. This plan shares ddl
  // with the one built below, so its checks have to come before ddl is filled; afterwards it would
  // list two statements as well.
  Plan empty(nullptr, ddl, nullptr, {});
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_EQ(empty.String(), "");
  EXPECT_THAT(empty.SQLSchemaDiffs(), IsEmpty());

  auto drop = std::make_shared<sqlmigrate::Change>();
  drop->Cmd = "ALTER TABLE \"t\" DROP CONSTRAINT \"f\"";
  drop->Comment = "modify \"t\" table";
  // The destructive mark comes from this Source, where the dropped foreign key sits inside a table
  // modification, and not from the statement's text.
  drop->Source = std::make_shared<ModifyTable>(t, Changes{std::make_shared<DropForeignKey>(a.New<ForeignKey>("f"))});
  // The extension statement has no Source, which gives the listing one harmless and one
  // destructive entry.
  ddl->Changes = {extensionChange("vector"), drop};
  Plan two(nullptr, ddl, nullptr, {});
  EXPECT_EQ(two.String(),
            "Step 1: CREATE EXTENSION IF NOT EXISTS \"vector\"\n"
            "Step 2: ALTER TABLE \"t\" DROP CONSTRAINT \"f\"\n");
  std::vector<SQLSchemaDiff> diffs = two.SQLSchemaDiffs();
  ASSERT_EQ(diffs.size(), 2u);
  EXPECT_EQ(diffs[0].SQL, "CREATE EXTENSION IF NOT EXISTS \"vector\"");
  EXPECT_EQ(diffs[0].Description, "Install Postgres extension \"vector\"");
  EXPECT_FALSE(diffs[0].Destructive);
  EXPECT_EQ(diffs[1].Description, "modify \"t\" table");
  EXPECT_TRUE(diffs[1].Destructive);

  // The error of a forced migration lists each plan it carries.
  base::Error cause = base::New("diffs remaining");
  // The error holds its plans by shared pointer, so it gets copies of the local plan; the copies
  // share the same DDL.
  base::Error err(std::make_shared<force::SQLMigrationError>(cause, std::make_shared<Plan>(two),
                                                             std::make_shared<Plan>(two)));
  // A printed plan ends with a line break of its own, so the break before the second heading
  // leaves a blank line between the two plans.
  EXPECT_EQ(err.Message(),
            "SQL migration error: diffs remaining\nOriginal plan:\n" + two.String() +
                "\nPost-apply verification plan:\n" + two.String());
  // The original cause must still be found through the wrapping error, so callers can test for it.
  EXPECT_TRUE(base::Is(err, cause));
  // Without plans the message ends after the cause, with no headings.
  EXPECT_EQ(base::Error(std::make_shared<force::SQLMigrationError>(cause)).Message(),
            "SQL migration error: diffs remaining");
}

// Runs the extension check against recorded rows in place of a server, then the two ways in which
// reading the installed names can fail.
TEST(ExtensionsTest, MissingOnesInOrder) {
  const std::string both = R"gql(
type A @table(key: "id") {
  id: UUID! @default(expr: "uuidV4()")
  v: Vector @col(size: 3)
})gql";
  // Needs uuid-ossp for its default but has no vector column, which shows that the integration
  // switch alone adds nothing.
  const std::string uuid_only = R"gql(type A @table(key: "id") { id: UUID! @default(expr: "uuidV4()") })gql";
  struct Case {
    std::string schema;
    // The names the recorded pg_extension query returns, one row each.
    std::vector<std::string> installed;
    // The environment's switch for the in-database embedding extension. In the third case vector
    // is installed and the switch is on, so uuid-ossp and the integration are wanted but not
    // vector.
    bool ml;
    std::vector<std::string> want;
  } cases[] = {
      {both, {"plpgsql"}, false, {"uuid-ossp", "vector"}},
      {both, {"plpgsql", "vector", "uuid-ossp"}, false, {}},
      {both, {"vector"}, true, {"uuid-ossp", "halvorn_ml_integration"}},
      {both, {"vector", "uuid-ossp", "halvorn_ml_integration"}, true, {}},
      {uuid_only, {}, true, {"uuid-ossp"}},
      {"type A @table(key: \"n\") { n: Int! }", {}, true, {}},
  };
  for (const Case& c : cases) {
    auto n = migratetest::Load({{"schema.gql", c.schema}},
                               migratetest::Env(nullptr, "public", engineenv::SchemaValidationMode::UNSET, c.ml));
    ASSERT_NE(n.model, nullptr);
    // A new recorder for each case, so the list of queries checked at the end belongs to this case
    // alone and must hold exactly one.
    migratetest::Recorded q;
    for (const std::string& name : c.installed) q.rows.push_back({name});
    Migrator m(migratetest::Driver(&q));
    base::Result<sqlmigrate::ChangeList> got = m.missingExtensions(Context::Background(), *n.model);
    ASSERT_TRUE(got.ok()) << got.error().Message();
    std::vector<std::string> want, cmds;
    for (const std::string& name : c.want) want.push_back("CREATE EXTENSION IF NOT EXISTS \"" + name + "\"");
    for (const auto& ch : *got) {
      cmds.push_back(ch->Cmd);
      // A null Source keeps the statement from being taken for the schema's creation when the plan
      // is put in order.
      EXPECT_EQ(ch->Source, nullptr);
      EXPECT_THAT(ch->Args, IsEmpty());
    }
    // Compares whole lists, so the order counts as well as the names.
    EXPECT_EQ(cmds, want) << c.schema << " ml=" << c.ml;
    EXPECT_THAT(q.queries, ElementsAre("SELECT extname FROM pg_extension"));
  }

  auto n = migratetest::Load({{"schema.gql", both}}, migratetest::Env(nullptr, "public"));
  ASSERT_NE(n.model, nullptr);
  migratetest::Recorded failing;
  // Makes the query itself fail, which gives the message that quotes the statement.
  failing.err = base::New("boom");
  Migrator m(migratetest::Driver(&failing));
  EXPECT_EQ(m.missingExtensions(Context::Background(), *n.model).error().Message(),
            "error running query \"SELECT extname FROM pg_extension\": boom");
  // Here the query succeeds and reading the row fails, because a NULL name cannot be scanned into
  // a string. That takes the other error path, with its own message.
  migratetest::Recorded null_row;
  null_row.rows.push_back({std::nullopt});
  Migrator m2(migratetest::Driver(&null_row));
  EXPECT_THAT(m2.findInstalledExtensions(Context::Background()).error().Message(),
              ::testing::StartsWith("error fetching list of installs extensions "));
}

TEST(ExtensionsTest, NameIsAQuotedIdentifier) {
  EXPECT_EQ(extensionChange("uuid-ossp")->Cmd, "CREATE EXTENSION IF NOT EXISTS \"uuid-ossp\"");
  EXPECT_EQ(extensionChange("uuid-ossp")->Comment, "Install Postgres extension \"uuid-ossp\"");
  // The inner quote is doubled, so the name stays one identifier.
  EXPECT_EQ(extensionChange("a\"b")->Cmd, "CREATE EXTENSION IF NOT EXISTS \"a\"\"b\"");
}

}  // namespace
}  // namespace tessaro::migrate

namespace tessaro::migrate {
namespace {

TEST(DefaultSQLTest, Forms) {
  auto env = migratetest::Env(nullptr, "public");
  auto ts = scalar::Timestamp();
  // Starts from the plain request time, lets the caller change one field and wraps the result as a
  // timestamp. Each case below thus shows what a single change does to the default.
  auto computed = [&](auto edit) {
    auto c = std::make_shared<graphtime::Computed>();
    edit(*c);
    return std::make_shared<value::Of>(c, ts);
  };
  auto text = [&](value::ValuePtr v) {
    base::Result<std::optional<std::string>> r = defaultSQL(*env, std::move(v));
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() && r->has_value() ? **r : std::string("<none>");
  };
  EXPECT_EQ(text(nullptr), "<none>");
  EXPECT_EQ(text(computed([](graphtime::Computed&) {})), "CURRENT_TIMESTAMP");
  EXPECT_EQ(text(computed([](graphtime::Computed& c) { c.IsDateOnly = true; })), "<none>");
  // Even a constant offset of one hour is enough to leave the column without a database default.
  EXPECT_EQ(text(computed([&](graphtime::Computed& c) {
              c.Add.Hour = std::make_shared<value::SQLLiteral>(nullptr, plansql::Format("1"), scalar::Int());
            })),
            "<none>");
  // Setting From at all, here to a null value, means the value no longer starts from the plain
  // request time.
  EXPECT_EQ(text(computed([&](graphtime::Computed& c) { c.From = value::Null(); })), "<none>");
  // SQL written in the schema comes through word for word, with the quotes and the cast intact.
  EXPECT_EQ(text(std::make_shared<value::SQLLiteral>(nullptr, plansql::SchemaSQL("now() - '1 day'::interval"), ts)),
            "now() - '1 day'::interval");

  base::Result<std::optional<std::string>> bad = defaultSQL(
      *env, std::make_shared<value::SQLLiteral>(nullptr, plansql::FromError(base::New("no SQL form")), ts));
  // The wrapper's beginning and the cause at the end are compared; the text between them is left
  // open.
  EXPECT_THAT(bad.error().Message(), ::testing::StartsWith("failed to convert default value "));
  EXPECT_THAT(bad.error().Message(), ::testing::EndsWith("no SQL form"));
}

}  // namespace
}  // namespace tessaro::migrate
