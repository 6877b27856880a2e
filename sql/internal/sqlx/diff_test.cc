/*
 * Exercises the differ through its public methods, with a stub driver that gives fixed, simple
 * answers. Each test builds a *from* and a *to* description in the fixture's arena, runs one of
 * the three entry points and checks the kinds of the changes in order, sometimes also the payload
 * of a single change. Separate Column and Table objects are built for the two sides, so pairing
 * has to work by name and not by identity. Both drivers also implement optional capabilities,
 * which the differ discovers by dynamic_cast.
 */
#include "sql/internal/sqlx/diff.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/base/strings.h"
#include "sql/internal/sqlx/attrs.h"

namespace tessaro::sqlx {
namespace {

using namespace sqlschema;

// A plain driver: columns differ by their raw type text, indexes carry no
// dialect attributes, names ending in "_key" are generated.
class StubDriver : public DiffDriver, public ChangesAnnotator {
 public:
  base::Result<ChangeKind> ColumnChange(Table*, Column* from, Column* to) override {
    // Checked before the types, so the error appears even for columns that are equal.
    if (from->Name == fail_column) return base::New("column rule failed");
    return from->Type->Raw == to->Type->Raw ? NoChange : ChangeType;
  }
  bool IndexAttrChanged(const AttrList&, const AttrList&) override { return false; }
  bool IndexPartAttrChanged(Index*, Index*, int) override { return false; }
  bool IsGeneratedIndexName(Table*, Index* idx) override { return idx->Name.ends_with("_key"); }
  base::Result<Changes> RealmObjectDiff(Realm*, Realm*) override { return Changes{}; }
  bool ReferenceChanged(const ReferenceOption& from, const ReferenceOption& to) override { return from != to; }
  Changes SchemaAttrDiff(Schema*, Schema*) override { return {}; }
  base::Result<Changes> SchemaObjectDiff(Schema*, Schema*) override { return Changes{}; }
  // Check constraints are the one table attribute the stub compares; the skip test depends on
  // that.
  base::Result<Changes> TableAttrDiff(Table* from, Table* to) override { return CheckDiff(from, to); }
  bool ViewAttrChanged(View*, View*) override { return false; }
  base::Error AnnotateChanges(Changes&, const DiffOptions&) override {
    // Counts calls, which lets a test tell one annotation per request from one per nested level.
    ++annotated;
    return {};
  }

  std::string fail_column;
  int annotated = 0;
};

// A driver whose table lookup pairs tables by a case-insensitive name.
class FoldingDriver : public StubDriver, public TableFinder {
 public:
  // The differ asks this in both directions, once per table of either side, and the folding makes
  // "Users" and "users" find each other both times.
  base::Result<Table*> FindTable(Schema* s, std::string_view name) override {
    for (Table* t : s->Tables) {
      if (base::EqualFold(t->Name, name)) return t;
    }
    // The wrapping marks plain absence. A bare error here would abort the comparison instead of
    // leading to a drop or an add.
    return NewNotExistError(base::New("absent"));
  }
};

// GoogleTest builds a fresh fixture for every test, so the counter and the failing column name of
// `driver` start at their defaults each time.
class DiffTest : public ::testing::Test {
 protected:
  Column* Col(const std::string& name, const std::string& type = "int") {
    Column* c = a.New<Column>(name)->SetNull(false);
    // The raw text is all that the stub's ColumnChange looks at in a type.
    c->Type->Raw = type;
    return c;
  }
  Table* Tab(const std::string& name, std::vector<Column*> cols) { return a.New<Table>(name)->AddColumns(cols); }
  Schema* Sch(const std::string& name, std::vector<Table*> tables) { return a.New<Schema>(name)->AddTables(tables); }
  Realm* Rlm(std::vector<Schema*> schemas) { return a.New<Realm>()->AddSchemas(schemas); }

  // The kinds of the changes, in order.
  static std::vector<std::string> Kinds(const Changes& changes) {
    std::vector<std::string> out;
    for (const ChangePtr& c : changes) out.emplace_back(c->TypeName());
    return out;
  }

  Arena a;
  StubDriver driver;
  Diff diff{&driver};
};

TEST_F(DiffTest, EqualRealmsGiveNothingButAnnotate) {
  Realm* from = Rlm({Sch("s", {Tab("t", {Col("a")})})});
  Realm* to = Rlm({Sch("s", {Tab("t", {Col("a")})})});
  auto changes = diff.RealmDiff(from, to, {});
  ASSERT_TRUE(changes.ok());
  EXPECT_TRUE(changes->empty());
  // One call, although the walk passed through realm, schema and table: annotation belongs to the
  // entry point, and it happens for an empty list too.
  EXPECT_EQ(driver.annotated, 1);
}

TEST_F(DiffTest, WholeSchemasAddedAndDropped) {
  Schema* added = Sch("new", {});
  Table* t = Tab("t", {});
  t->Triggers = {a.New<Trigger>("tr1"), a.New<Trigger>("tr2")};
  View* v = a.New<View>("v", "SELECT 1");
  v->Triggers = {a.New<Trigger>("tr3")};
  // Tables and views are attached before functions, procedures and objects, so the order expected
  // below comes from the differ and not from the order of construction.
  added->AddTables({t})->AddViews({v})->AddFuncs({a.New<Func>("f")})->AddProcs({a.New<Proc>("p")});
  added->AddObjects({a.New<EnumType>("e", std::vector<std::string>{"x"})});
  // The dropped schema holds a table, yet only DropSchema is expected for it: the contents of a
  // dropped schema are not listed.
  auto changes = diff.RealmDiff(Rlm({Sch("old", {Tab("x", {})})}), Rlm({added}), {});
  ASSERT_TRUE(changes.ok());
  EXPECT_THAT(Kinds(*changes),
              ::testing::ElementsAre("*schema.DropSchema", "*schema.AddSchema", "*schema.AddObject", "*schema.AddFunc",
                                     "*schema.AddProc", "*schema.AddTable", "*schema.AddTrigger", "*schema.AddTrigger",
                                     "*schema.AddView", "*schema.AddTrigger"));
}

TEST_F(DiffTest, TablesAndColumnsPairByName) {
  Column* old_name = Col("old");
  Column* changed_from = Col("c", "int");
  Column* changed_to = Col("c", "bigint");
  Column* new_name = Col("new");
  // Equal on both sides, so no ModifyTable may appear for it.
  Table* kept_from = Tab("same", {Col("a")});
  Table* kept_to = Tab("same", {Col("a")});
  Table* t_from = Tab("t", {old_name, changed_from});
  Table* t_to = Tab("t", {changed_to, new_name});
  Table* only_to = Tab("only_to", {});
  // Two triggers show that a new table in an existing schema brings its triggers along, as one in
  // a new schema does.
  only_to->Triggers = {a.New<Trigger>("tr1"), a.New<Trigger>("tr2")};
  auto changes = diff.SchemaDiff(Sch("s", {kept_from, t_from}), Sch("s", {kept_to, t_to, only_to}), {});
  ASSERT_TRUE(changes.ok());
  EXPECT_THAT(Kinds(*changes), ::testing::ElementsAre("*schema.ModifyTable", "*schema.AddTable", "*schema.AddTrigger",
                                                      "*schema.AddTrigger"));
  auto mt = std::dynamic_pointer_cast<ModifyTable>((*changes)[0]);
  // The change points at the wanted table, not at the existing one.
  EXPECT_EQ(mt->T, t_to);
  EXPECT_THAT(Kinds(mt->Changes),
              ::testing::ElementsAre("*schema.DropColumn", "*schema.ModifyColumn", "*schema.AddColumn"));
  auto mc = std::dynamic_pointer_cast<ModifyColumn>(mt->Changes[1]);
  EXPECT_EQ(mc->From, changed_from);
  EXPECT_EQ(mc->To, changed_to);
  EXPECT_EQ(mc->Change, ChangeType);
  EXPECT_EQ(std::dynamic_pointer_cast<AddColumn>(mt->Changes[2])->C, new_name);
}

// The names "users_email_key" and "" do not match, so the pairing rests on the "_key" ending
// together with equal uniqueness and the equal column name.
TEST_F(DiffTest, GeneratedIndexNameMatchesUnnamedIndex) {
  Column* email_from = Col("email");
  Column* email_to = Col("email");
  Table* from = Tab("users", {email_from});
  Table* to = Tab("users", {email_to});
  from->AddIndexes({a.New<Index>("users_email_key", true)->AddColumns({email_from})});
  Index* unnamed = a.New<Index>("", true)->AddColumns({email_to});
  to->AddIndexes({unnamed});
  auto changes = diff.TableDiff(from, to, {});
  ASSERT_TRUE(changes.ok());
  EXPECT_TRUE(changes->empty());

  // With uniqueness no longer equal the unnamed index stops being a counterpart. The generated one
  // is then dropped and the unnamed one added, rather than one being modified into the other.
  unnamed->Unique = false;
  changes = diff.TableDiff(from, to, {});
  ASSERT_TRUE(changes.ok());
  EXPECT_THAT(Kinds(*changes), ::testing::ElementsAre("*schema.DropIndex", "*schema.AddIndex"));
}

TEST_F(DiffTest, PrimaryKeyUniqueFlagAlone) {
  Column* id_from = Col("id");
  Column* id_to = Col("id");
  Table* from = Tab("t", {id_from});
  Table* to = Tab("t", {id_to});
  from->SetPrimaryKey(a.New<Index>("", true)->AddColumns({id_from}));
  to->SetPrimaryKey(a.New<Index>("", false)->AddColumns({id_to}));
  // The flags are true and false while the parts agree, so the sole difference is the one that
  // pkDiff masks out.
  EXPECT_TRUE(diff.TableDiff(from, to, {})->empty());
  to->PrimaryKey = nullptr;
  EXPECT_THAT(Kinds(*diff.TableDiff(from, to, {})), ::testing::ElementsAre("*schema.DropPrimaryKey"));
}

// Covers two rules of the part comparison: the position comes from SeqNo and not from the list,
// and outer parentheses are ignored on the *from* side alone.
TEST_F(DiffTest, PartsCompareInSeqNoOrderAndWrappedExpressions) {
  Column* x_from = Col("x");
  Column* y_from = Col("y");
  Column* x_to = Col("x");
  Column* y_to = Col("y");
  Table* from = Tab("t", {x_from, y_from});
  Table* to = Tab("t", {x_to, y_to});
  Index* i_from = a.New<Index>("i")->AddColumns({x_from, y_from});
  Index* i_to = a.New<Index>("i")->AddColumns({x_to, y_to});
  std::swap(i_to->Parts[0], i_to->Parts[1]);  // listed out of order, numbered right
  from->AddIndexes({i_from});
  to->AddIndexes({i_to});
  // Without the sort, x would be compared with y at position 0 and a ModifyIndex would come out.
  EXPECT_TRUE(diff.TableDiff(from, to, {})->empty());
  EXPECT_EQ(i_to->Parts[0]->C, x_to);  // sorted in place

  auto expr_index = [&](Table* t, const std::string& x) {
    // Replaces the whole index list, so the column index used above no longer takes part.
    t->Indexes = {a.New<Index>("e")->AddExprs({a.New<RawExpr>(x)})};
  };
  expr_index(from, "(lower(name))");
  expr_index(to, "lower(name)");
  EXPECT_TRUE(diff.TableDiff(from, to, {})->empty());
  // The same two texts with the sides exchanged now count as a change, since just the wanted text
  // is tried in wrapped form.
  expr_index(from, "lower(name)");
  expr_index(to, "(lower(name))");
  auto changes = diff.TableDiff(from, to, {});
  ASSERT_EQ(changes->size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<ModifyIndex>((*changes)[0])->Change, ChangeParts);
}

TEST_F(DiffTest, ForeignKeyReferencedTableChange) {
  Column* c_from = Col("c");
  Column* c_to = Col("c");
  Table* from = Tab("t", {c_from});
  Table* to = Tab("t", {c_to});
  // Both parents name their column "id", so ChangeRefColumn in the result can come only from the
  // change of table.
  Table* p1 = Tab("p1", {Col("id")});
  Table* p2 = Tab("p2", {Col("id")});
  from->AddForeignKeys({a.New<ForeignKey>("fk")->AddColumns({c_from})->SetRefTable(p1)->AddRefColumns(p1->Columns)});
  to->AddForeignKeys({a.New<ForeignKey>("fk")
                          ->AddColumns({c_to})
                          ->SetRefTable(p2)
                          ->AddRefColumns(p2->Columns)
                          ->SetOnDelete("CASCADE")});
  auto changes = diff.TableDiff(from, to, {});
  ASSERT_EQ(changes->size(), 1u);
  // All differences of one key are combined in a single ModifyForeignKey. The delete action
  // differs because it is set on the wanted side alone.
  EXPECT_EQ(std::dynamic_pointer_cast<ModifyForeignKey>((*changes)[0])->Change,
            ChangeRefTable | ChangeRefColumn | ChangeDeleteAction);
}

TEST_F(DiffTest, SkipChangesButNeverTableAttrChanges) {
  Table* from = Tab("t", {Col("gone")});
  from->AddChecks({a.New<Check>("ck", "a > 0")});
  Table* to = Tab("t", {});
  // The sample is built with a null pointer, as it stands for a kind of change and not for a
  // particular object.
  auto skip = [&](ChangePtr sample) { return [sample](DiffOptions& o) { o.SkipChanges.push_back(sample); }; };
  // Two kinds are skipped with different outcomes. The DropTable for "dropped" passes through the
  // options and disappears, while the DropCheck is in the list that TableAttrDiff returns, which
  // is not filtered, and so stays ahead of the DropColumn.
  auto changes =
      diff.SchemaDiff(Sch("s", {from, Tab("dropped", {})}), Sch("s", {to}),
                      {skip(std::make_shared<DropTable>(nullptr)), skip(std::make_shared<DropCheck>(nullptr))});
  ASSERT_TRUE(changes.ok());
  ASSERT_EQ(changes->size(), 1u);
  auto mt = std::dynamic_pointer_cast<ModifyTable>((*changes)[0]);
  EXPECT_THAT(Kinds(mt->Changes), ::testing::ElementsAre("*schema.DropCheck", "*schema.DropColumn"));
}

TEST_F(DiffTest, Errors) {
  EXPECT_EQ(diff.TableDiff(Tab("a", {}), Tab("b", {}), {}).error().Message(), "mismatched table names: \"a\" != \"b\"");
  EXPECT_EQ(diff.SchemaDiff(Sch("a", {}), Sch("b", {}), {}).error().Message(),
            "mismatched schema names: \"a\" != \"b\"");
  driver.fail_column = "bad";
  // The first two tables compare as equal and the failure comes in the third, so the message has
  // to travel up through the table and schema levels unchanged.
  Realm* from = Rlm({Sch("s", {Tab("t1", {Col("a")}), Tab("t2", {Col("a")}), Tab("t3", {Col("bad")})})});
  Realm* to = Rlm({Sch("s", {Tab("t1", {Col("a")}), Tab("t2", {Col("a")}), Tab("t3", {Col("bad")})})});
  EXPECT_EQ(diff.RealmDiff(from, to, {}).error().Message(), "column rule failed");
}

// Uses SchemaDiff because TableDiff would refuse the differing names. The column types differ so
// that the pairing shows up as a ModifyTable instead of an empty result.
TEST_F(DiffTest, BorrowedNameIsRestored) {
  FoldingDriver folding;
  Diff d(&folding);
  Table* from = Tab("Users", {Col("a")});
  Table* to = Tab("users", {Col("a", "text")});
  auto changes = d.SchemaDiff(Sch("s", {from}), Sch("s", {to}), {});
  ASSERT_TRUE(changes.ok());
  EXPECT_THAT(Kinds(*changes), ::testing::ElementsAre("*schema.ModifyTable"));
  EXPECT_EQ(from->Name, "Users");
  // The second run leaves the table comparison through an error in the middle of the column step,
  // where the name must be put back too.
  folding.fail_column = "a";
  EXPECT_FALSE(d.SchemaDiff(Sch("s", {from}), Sch("s", {to}), {}).ok());
  EXPECT_EQ(from->Name, "Users");
}

// Name and body are equal at first and just the materialization differs, which is enough to keep
// the views from pairing.
TEST_F(DiffTest, ViewsPairByMaterialization) {
  View* plain = a.New<View>("v", "SELECT 1");
  View* mat = a.New<View>("v", "SELECT 1")->SetMaterialized(true);
  Schema* from = Sch("s", {})->AddViews({plain});
  Schema* to = Sch("s", {})->AddViews({mat});
  EXPECT_THAT(Kinds(*diff.SchemaDiff(from, to, {})), ::testing::ElementsAre("*schema.DropView", "*schema.AddView"));
  // A line break, extra spaces and a closing semicolon do not count as a changed definition,
  // whereas the different value in the next case does.
  Schema* to_plain = Sch("s", {})->AddViews({a.New<View>("v", "SELECT\n  1;")});
  EXPECT_TRUE(diff.SchemaDiff(from, to_plain, {})->empty());
  Schema* to_changed = Sch("s", {})->AddViews({a.New<View>("v", "SELECT 2")});
  EXPECT_THAT(Kinds(*diff.SchemaDiff(from, to_changed, {})), ::testing::ElementsAre("*schema.ModifyView"));
}

}  // namespace
}  // namespace tessaro::sqlx
