/*
 * Checks the ordering, splitting, scope and apply functions on small schemas built in memory, with
 * no database. The fixture owns the records in an arena and offers helpers for tables and keys;
 * Kinds then turns a resulting list into one line of text, so an expected order can be read as a
 * string. The tests for reversibility and applying do without the fixture: one fills a plan by
 * hand, the other uses a fake planner whose third statement fails.
 */
#include "sql/internal/sqlx/plan.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tessaro::sqlx {
namespace {

using namespace sqlschema;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A type wrapping another, as arrays do.
class Wrapper final : public Type, public TypeUnwrapper {
 public:
  explicit Wrapper(Type* t) : elem(t) {}
  Type* elem;
  Type* Underlying() const override { return elem; }
  std::string_view TypeName() const override { return "*test.Wrapper"; }
};

// "AddTable(a) ModifyTable(b: AddForeignKey) …" for comparing orders.
std::string Kinds(const Changes& changes) {
  std::string out;
  for (const ChangePtr& c : changes) {
    if (!out.empty()) out += " ";
    // Cuts the eight characters of the *schema. prefix, so *schema.AddTable becomes AddTable.
    std::string kind(c->TypeName().substr(8));
    if (auto* x = dynamic_cast<AddTable*>(c.get())) {
      out += kind + "(" + x->T->Name + (x->T->ForeignKeys.empty() ? "" : "+fk") + ")";
    } else if (auto* x = dynamic_cast<DropTable*>(c.get())) {
      out += kind + "(" + x->T->Name + (x->T->ForeignKeys.empty() ? "" : "+fk") + ")";
    } else if (auto* x = dynamic_cast<ModifyTable*>(c.get())) {
      out += kind + "(" + x->T->Name + ":";
      for (const ChangePtr& inner : x->Changes) out += " " + std::string(inner->TypeName().substr(8));
      out += ")";
    } else if (auto* x = dynamic_cast<AddView*>(c.get())) {
      out += kind + "(" + x->V->Name + ")";
    } else {
      out += kind;
    }
  }
  return out;
}

class PlanOrderTest : public ::testing::Test {
 protected:
  PlanOrderTest() { s = a.New<Schema>("s"); }

  // Gives the table one int column, id, so that Ref has a column to link, and registers it in s,
  // so that the schemas match when tables are compared.
  Table* T(const std::string& name) {
    Table* t = a.New<Table>(name);
    t->AddColumns({a.New<Column>("id")->SetType(a.New<IntegerType>("int"))});
    s->AddTables({t});
    return t;
  }
  ForeignKey* Ref(Table* child, Table* parent, const std::string& symbol) {
    // Links the first columns of both tables, so each needs a column already. The key is appended
    // to the child, so the order of the calls decides its index in ForeignKeys.
    ForeignKey* fk = a.New<ForeignKey>(symbol)->SetTable(child)->AddColumns({child->Columns[0]});
    fk->SetRefTable(parent)->AddRefColumns({parent->Columns[0]});
    child->AddForeignKeys({fk});
    return fk;
  }
  template <class C, class... A>
  ChangePtr Make(A... args) {
    return std::make_shared<C>(args...);
  }

  Arena a;
  Schema* s;
};

TEST_F(PlanOrderTest, EmptyLists) {
  EXPECT_THAT(*DetachCycles({}), IsEmpty());
  EXPECT_THAT(SortChanges({}), IsEmpty());
  EXPECT_FALSE(CheckChangesScope(sqlmigrate::PlanOptions{}, {}));
}

TEST_F(PlanOrderTest, BaseOrderPutsViewsThenDropsLast) {
  Table* x = T("x");
  Table* t = T("t");
  View* v = a.New<View>("v", "SELECT 1");
  Changes in{Make<DropTable>(x), Make<AddView>(v), Make<AddTable>(t)};
  EXPECT_EQ(Kinds(SortChanges(in)), "AddTable(t) AddView(v) DropTable(x)");
}

TEST_F(PlanOrderTest, Dependencies) {
  // A table dropped and added again under the same name.
  Table* t = T("t");
  // A second record with the same name and schema: the match has to go by name, as the addresses
  // differ.
  Table* t2 = a.New<Table>("t");
  t2->Schema = s;
  EXPECT_EQ(Kinds(SortChanges({Make<AddTable>(t2), Make<DropTable>(t)})), "DropTable(t) AddTable(t)");

  // An enum created for a column of a new table.
  auto* e = a.New<EnumType>("e", std::vector<std::string>{"a"});
  Table* u = T("u");
  // The enum sits inside a wrapper, so a plain pointer comparison would miss it.
  u->AddColumns({a.New<Column>("c")->SetType(a.New<Wrapper>(e))});
  EXPECT_EQ(Kinds(SortChanges({Make<AddTable>(u), Make<AddObject>(e)})), "AddObject AddTable(u)");

  // A foreign key added to columns another modification adds.
  Table* p = T("p");
  Column* extra = a.New<Column>("extra");
  // Built by hand instead of with Ref, because the key points to extra, not to the first column,
  // and is carried by the change alone.
  auto fk = a.New<ForeignKey>("fk")->SetTable(t)->AddColumns({t->Columns[0]});
  fk->SetRefTable(p)->AddRefColumns({extra});
  Changes in{Make<ModifyTable>(t, Changes{Make<AddForeignKey>(fk)}),
             Make<ModifyTable>(p, Changes{Make<AddColumn>(extra)})};
  EXPECT_EQ(Kinds(SortChanges(in)), "ModifyTable(p: AddColumn) ModifyTable(t: AddForeignKey)");

  // A new table referencing a table that gets new columns.
  Table* n = T("n");
  // The key points to id, not to extra: a modification of the referenced table goes first
  // whichever columns it adds.
  Ref(n, p, "n_p");
  EXPECT_EQ(Kinds(SortChanges({Make<AddTable>(n), Make<ModifyTable>(p, Changes{Make<AddColumn>(extra)})})),
            "ModifyTable(p: AddColumn) AddTable(n+fk)");
}

TEST_F(PlanOrderTest, DetachCycles) {
  Table* a1 = T("a");
  Table* b1 = T("b");
  Ref(a1, b1, "a_b");
  Ref(b1, a1, "b_a");
  // The second key on a, hence index 1 below. The two keys before it make the cycle: a waits for b
  // and b for a.
  Ref(a1, a1, "a_self");
  auto added = DetachCycles({Make<AddTable>(a1), Make<AddTable>(b1)});
  ASSERT_TRUE(added.ok()) << added.error().Message();
  EXPECT_EQ(Kinds(*added), "AddTable(a+fk) AddTable(b) ModifyTable(a: AddForeignKey) ModifyTable(b: AddForeignKey)");
  // Only the self-reference stays inside the creation; the input is untouched.
  EXPECT_THAT(dynamic_cast<AddTable*>((*added)[0].get())->T->ForeignKeys, ElementsAre(a1->ForeignKeys[1]));
  EXPECT_EQ(a1->ForeignKeys.size(), 2u);

  // The keys between the tables are dropped first, and the tables follow without keys, so no +fk
  // is left. The self-reference gets no DropForeignKey, which is why the change of a lists one and
  // not two.
  auto dropped = DetachCycles({Make<DropTable>(a1), Make<DropTable>(b1)});
  ASSERT_TRUE(dropped.ok());
  EXPECT_EQ(Kinds(*dropped), "ModifyTable(a: DropForeignKey) ModifyTable(b: DropForeignKey) DropTable(a) DropTable(b)");
}

TEST_F(PlanOrderTest, DetachCyclesWithoutCycle) {
  Table* a1 = T("a");
  Table* b1 = T("b");
  // With one key the walk numbers b 0 and a 1, so sorting is enough and the key stays in the
  // creation of a.
  Ref(a1, b1, "a_b");
  auto sorted = DetachCycles({Make<AddTable>(a1), Make<AddTable>(b1)});
  ASSERT_TRUE(sorted.ok());
  EXPECT_EQ(Kinds(*sorted), "AddTable(b) AddTable(a+fk)");

  // A dropped self-referencing table is its own dependency: drops go last.
  Table* self = T("self");
  // The name waits for itself, so the walk reports a cycle and the list is split. As the key
  // points to no other table, the drop passes unchanged, behind the addition.
  Ref(self, self, "self_fk");
  Table* other = T("other");
  auto cut = DetachCycles({Make<DropTable>(self), Make<AddTable>(other)});
  ASSERT_TRUE(cut.ok());
  EXPECT_EQ(Kinds(*cut), "AddTable(other) DropTable(self+fk)");
}

TEST_F(PlanOrderTest, IncompleteForeignKey) {
  Table* a1 = T("a");
  Table* b1 = T("b");
  a1->AddForeignKeys({a.New<ForeignKey>("broken")->SetTable(a1)->AddColumns({a1->Columns[0]})->SetRefTable(b1)});
  EXPECT_EQ(DetachCycles({Make<AddTable>(a1)}).error().Message(),
            "missing [\"parent columns\"] for foreign key: \"broken\"");
}

TEST_F(PlanOrderTest, ScopeCheck) {
  sqlmigrate::PlanOptions scoped;
  scoped.SchemaQualifier = "";
  EXPECT_EQ(CheckChangesScope(scoped, {Make<AddSchema>(s)}).Message(),
            "*schema.AddSchema is not allowed when migration plan is scoped to one schema");
  EXPECT_EQ(CheckChangesScope(scoped, {Make<ModifySchema>(s, Changes{})}).Message(),
            "*schema.ModifySchema is not allowed when migration plan is scoped to one schema");
  scoped.Mode = sqlmigrate::PlanModeInPlace;
  EXPECT_FALSE(CheckChangesScope(scoped, {Make<ModifySchema>(s, Changes{})}));
  scoped.SchemaQualifier = "other";
  EXPECT_EQ(CheckChangesScope(scoped, {Make<ModifySchema>(s, Changes{})}).Message(),
            "modify schema s is not allowed when migration plan is scoped to schema other");

  Table* t1 = T("t1");
  Schema* b = a.New<Schema>("b");
  Table* t2 = a.New<Table>("t2");
  b->AddTables({t2});
  // The dropped table counts as well as the added one. The names come from a sorted set, so b is
  // listed before s whatever the order of the changes.
  EXPECT_EQ(CheckChangesScope(scoped, {Make<AddTable>(t2), Make<DropTable>(t1)}).Message(),
            "found 2 schemas when migration plan is scoped to one: [\"b\" \"s\"]");
}

TEST(SetReversibleTest, Cases) {
  sqlmigrate::Plan p;
  // False means no error here; the answer is in Reversible. A plan with no changes counts as
  // reversible.
  EXPECT_FALSE(SetReversible(&p));
  EXPECT_TRUE(p.Reversible);
  auto c = std::make_shared<sqlmigrate::Change>();
  c->Reverse = std::string("DROP TABLE t");
  p.Changes.push_back(c);
  EXPECT_FALSE(SetReversible(&p));
  EXPECT_TRUE(p.Reversible);
  p.Changes.push_back(std::make_shared<sqlmigrate::Change>());
  EXPECT_FALSE(SetReversible(&p));
  EXPECT_FALSE(p.Reversible);
  // A number is no reverse command, so ReverseStmts fails and its error comes back through
  // SetReversible.
  p.Changes.back()->Reverse = 3.5;
  EXPECT_EQ(SetReversible(&p).Message(), "sql/migrate: unexpected type float64 for reverse commands");
}

// Plans three fixed statements; executes until the one named "bad".
class FakePlanner : public ExecPlanner {
 public:
  base::Result<std::shared_ptr<sqlmigrate::Plan>> PlanChanges(const Context&, std::string_view name, const Changes&,
                                                              const std::vector<sqlmigrate::PlanOption>&) override {
    auto p = std::make_shared<sqlmigrate::Plan>();
    p->Name = std::string(name);
    for (const char* cmd : {"one", "two", "bad"}) {
      auto c = std::make_shared<sqlmigrate::Change>();
      c->Cmd = cmd;
      c->Comment = std::string("run ") + cmd;
      p->Changes.push_back(c);
    }
    plan_name = p->Name;
    return p;
  }
  base::Result<ExecResult> ExecContext(const Context&, std::string_view query, const Args&) override {
    ran.emplace_back(query);
    if (query == "bad") return cause;
    return ExecResult{};
  }
  // Kept as a member so the test can ask base::Is for this very error after two layers of
  // wrapping.
  base::Error cause = base::New("boom");
  std::string plan_name;
  std::vector<std::string> ran;
};

TEST(ApplyChangesTest, StopsAtTheFirstFailure) {
  FakePlanner p;
  base::Error err = ApplyChanges(Context::Background(), {}, &p, {});
  ASSERT_TRUE(err);
  EXPECT_EQ(p.plan_name, "apply");
  EXPECT_THAT(p.ran, ElementsAre("one", "two", "bad"));
  EXPECT_EQ(err.Message(), "run bad: boom");
  ASSERT_NE(base::As<ApplyError>(err), nullptr);
  // The count leaves out the failed statement: one and two succeeded, so it is 2.
  EXPECT_EQ(base::As<ApplyError>(err)->Applied(), 2);
  EXPECT_TRUE(base::Is(err, p.cause));
}

}  // namespace
}  // namespace tessaro::sqlx
