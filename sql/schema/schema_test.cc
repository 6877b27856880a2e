/*
 * Pins down how the in-memory schema model behaves when it is built and edited through chained
 * setters. The tests build small object graphs in an arena, then compare mainly pointers, so that
 * identity counts and not just equal content. Ownership stays with the arena while the objects
 * refer to one another by raw pointer: a parent lists its children, and adders such as AddTables
 * also set the child's link back. The rules that are easy to break are about duplicates: which
 * lists keep them, which back-links are set once, and whether an edit touches the first matching
 * record or every one.
 */
#include "sql/schema/schema.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "lib/base/format.h"

namespace tessaro::sqlschema {
namespace {

using ::testing::ElementsAre;

class SchemaModelTest : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so objects made here are never shared between
  // tests. They must not be used after the fixture is gone.
  Arena a;
};

// An array-like wrapper, standing in for the database-specific wrappers.
class Wrapper final : public Type, public TypeUnwrapper {
 public:
  explicit Wrapper(Type* inner) : inner_(inner) {}
  // Peels one layer only; the inner type may itself be a wrapper, so reaching the innermost type
  // takes a loop in the caller.
  Type* Underlying() const override { return inner_; }
  std::string_view TypeName() const override { return "*test.Wrapper"; }

 private:
  Type* inner_;
};

TEST_F(SchemaModelTest, AddersSetLinksAndChain) {
  Realm* r = a.New<Realm>();
  Schema* s = a.New<Schema>("public");
  Table* t = a.New<Table>("users");
  View* v = a.New<View>("v", "SELECT 1");
  Func* f = a.New<Func>("fn");
  Proc* p = a.New<Proc>("pr");
  EXPECT_EQ(r->AddSchemas({s}), r);
  EXPECT_EQ(s->AddTables({t})->AddViews({v})->AddFuncs({f})->AddProcs({p}), s);
  EXPECT_EQ(s->Realm, r);
  EXPECT_EQ(t->Schema, s);
  EXPECT_EQ(v->Schema, s);
  EXPECT_EQ(f->Schema, s);
  EXPECT_EQ(p->Schema, s);

  // AddObjects sets no link; SetRealm does not touch the realm's list.
  EnumType* e = a.New<EnumType>("status", std::vector<std::string>{"a"});
  s->AddObjects({e});
  EXPECT_EQ(e->Schema, nullptr);
  Schema* other = a.New<Schema>("x")->SetRealm(r);
  EXPECT_EQ(other->Realm, r);
  EXPECT_THAT(r->Schemas, ElementsAre(s));

  // Adders with no items change nothing.
  s->AddTables({});
  EXPECT_EQ(s->Tables.size(), 1u);
}

TEST_F(SchemaModelTest, AttributeReplacementAndRemoval) {
  Table* t = a.New<Table>("t");
  Check* c1 = a.New<Check>("c1", "a > 0");
  t->SetComment("one");
  // The same pointer is added twice on purpose: attribute lists keep duplicates, which gives one
  // comment plus two checks, three records in all.
  t->AddChecks({c1, c1});
  t->SetComment("two");
  ASSERT_EQ(t->Attrs.size(), 3u);
  // The second comment takes the first one's place.
  EXPECT_EQ(dynamic_cast<Comment*>(t->Attrs[0])->Text, "two");
  EXPECT_EQ(t->Attrs[1], c1);
  EXPECT_EQ(t->Attrs[2], c1);

  // ReplaceOrAppend replaces the first record of the same kind only.
  Check* c2 = a.New<Check>("c2", "b > 0");
  ReplaceOrAppend(&t->Attrs, c2);
  EXPECT_THAT(t->Attrs, ElementsAre(t->Attrs[0], c2, c1));

  Column* c = a.New<Column>("c");
  c->AddAttrs({a.New<Charset>("a"), a.New<Charset>("b")});
  c->SetCollation("C");
  // Removes only the first charset: [a, b, C] becomes [b, C], so the later record "b" is now the
  // one in force at index 0.
  c->UnsetCharset();
  ASSERT_EQ(c->Attrs.size(), 2u);
  EXPECT_EQ(dynamic_cast<Charset*>(c->Attrs[0])->V, "b");
  // The second call finds no collation left and must be a harmless no-op that still returns the
  // column.
  c->UnsetCollation()->UnsetCollation();
  EXPECT_EQ(c->Attrs.size(), 1u);

  View* v = a.New<View>("v", "");
  v->AddAttrs({a.New<Materialized>(), a.New<Comment>("x"), a.New<Materialized>()});
  EXPECT_TRUE(v->Materialized());
  // Unlike UnsetCharset, this clears every matching record: both Materialized entries go and the
  // comment between them stays.
  v->SetMaterialized(false);
  EXPECT_FALSE(v->Materialized());
  ASSERT_EQ(v->Attrs.size(), 1u);
  // Repeated setters replace their own record, so the list ends as comment, materialized mark,
  // check option: three entries, not five.
  v->SetMaterialized(true)->SetMaterialized(true)->SetCheckOption("LOCAL")->SetCheckOption("CASCADED");
  EXPECT_EQ(v->Attrs.size(), 3u);
  EXPECT_EQ(dynamic_cast<ViewCheckOption*>(v->Attrs[2])->V, "CASCADED");
}

TEST_F(SchemaModelTest, IndexPartsNumberAndLinkColumnsOnce) {
  Column* c = a.New<Column>("c");
  Column* d = a.New<Column>("d");
  Index* i = a.New<Index>("i");
  // A repeated column makes two parts, numbered 0 and 1, but the column lists the index once.
  i->AddColumns({c, c});
  ASSERT_EQ(i->Parts.size(), 2u);
  EXPECT_EQ(i->Parts[0]->SeqNo, 0);
  EXPECT_EQ(i->Parts[1]->SeqNo, 1);
  EXPECT_THAT(c->Indexes, ElementsAre(i));

  RawExpr* x = a.New<RawExpr>("lower(c)");
  i->AddExprs({x});
  EXPECT_EQ(i->Parts[2]->SeqNo, 2);
  EXPECT_EQ(i->Parts[2]->X, x);

  IndexPart* p = a.New<IndexPart>();
  // A number set by hand does not survive: AddParts overwrites 40 with the part's position, 3,
  // after the three parts already there.
  p->SeqNo = 40;
  p->SetColumn(d)->SetDesc(true);
  EXPECT_TRUE(d->Indexes.empty());  // SetColumn sets no back-link
  i->AddParts({p});
  EXPECT_EQ(p->SeqNo, 3);
  EXPECT_THAT(d->Indexes, ElementsAre(i));
}

TEST_F(SchemaModelTest, ForeignKeyLinksOwnColumnsOnly) {
  Column* c = a.New<Column>("c");
  Column* ref = a.New<Column>("id");
  ForeignKey* fk = a.New<ForeignKey>("fk");
  fk->AddColumns({c, c})->AddRefColumns({ref})->SetOnDelete("CASCADE");
  EXPECT_THAT(c->ForeignKeys, ElementsAre(fk));
  EXPECT_THAT(fk->Columns, ElementsAre(c, c));
  EXPECT_TRUE(ref->ForeignKeys.empty());
  EXPECT_EQ(fk->Column("c"), c);
  EXPECT_EQ(fk->RefColumn("id"), ref);
  EXPECT_EQ(fk->RefColumn("ID"), nullptr);

  Table* t = a.New<Table>("t");
  t->AddForeignKeys({fk});
  EXPECT_EQ(fk->Table, t);
  EXPECT_EQ(t->ForeignKey("fk"), fk);
}

TEST_F(SchemaModelTest, SetPrimaryKeyAddsMissingColumnsByName) {
  Table* t = a.New<Table>("t");
  Column* id = a.New<Column>("id");
  t->AddColumns({id});
  Column* same_name = a.New<Column>("id");
  Column* extra = a.New<Column>("extra");
  Index* pk = a.New<Index>("", true);
  // Three cases in one key: a different object whose name the table already has, a column it
  // lacks, and an expression part that has no column. Only "extra" is appended, and the table
  // keeps its own "id" object.
  pk->AddColumns({same_name, extra})->AddExprs({a.New<RawExpr>("x")});
  t->SetPrimaryKey(pk);
  EXPECT_EQ(t->PrimaryKey, pk);
  EXPECT_EQ(pk->Table, t);
  EXPECT_THAT(t->Columns, ElementsAre(id, extra));
  EXPECT_TRUE(t->Indexes.empty());
  EXPECT_EQ(t->Index(""), nullptr);  // the key is not among the indexes
}

TEST_F(SchemaModelTest, LookupsFirstMatchExactBytes) {
  Schema* s = a.New<Schema>("s");
  Table* t1 = a.New<Table>("t");
  Table* t2 = a.New<Table>("t");
  View* plain = a.New<View>("v", "");
  View* mat = a.New<View>("v", "")->SetMaterialized(true);
  // The materialized view goes first, so the plain lookup has to skip it despite the equal name.
  s->AddTables({t1, t2})->AddViews({mat, plain});
  EXPECT_EQ(s->Table("t"), t1);
  EXPECT_EQ(s->Table("T"), nullptr);
  EXPECT_EQ(s->View("v"), plain);
  EXPECT_EQ(s->Materialized("v"), mat);
  EXPECT_EQ(s->Func("f"), nullptr);

  Realm* r = a.New<Realm>();
  EXPECT_EQ(r->Schema("s"), nullptr);
  EnumType* e = a.New<EnumType>("e", std::vector<std::string>{});
  // The table precedes the enum, so the search must go on past an object the predicate rejects.
  r->AddObjects({t1, e});
  EXPECT_EQ(r->Object([](Object* o) { return dynamic_cast<EnumType*>(o) != nullptr; }), e);
}

TEST_F(SchemaModelTest, ColumnTypeCreatedOnDemand) {
  Column* c = a.New<Column>("c");
  // With no type set yet, this creates the holder that carries the null flag, its inner type still
  // null. SetType below must fill that holder rather than replace it, or the flag would be lost.
  c->SetNull(true);
  ASSERT_NE(c->Type, nullptr);
  EXPECT_EQ(c->Type->Type, nullptr);
  EXPECT_TRUE(c->Type->Null);
  IntegerType* it = a.New<IntegerType>("int");
  c->SetType(it);
  EXPECT_EQ(c->Type->Type, it);
  EXPECT_TRUE(c->Type->Null);

  GeneratedExpr* g1 = a.New<GeneratedExpr>("a");
  GeneratedExpr* g2 = a.New<GeneratedExpr>("b");
  c->SetComment("x")->SetGeneratedExpr(g1)->SetGeneratedExpr(g2);
  EXPECT_THAT(c->Attrs, ElementsAre(c->Attrs[0], g2));
}

TEST_F(SchemaModelTest, UnderlyingTypeUnwrapsRepeatedly) {
  IntegerType* it = a.New<IntegerType>("integer");
  // Two layers, because unwrapping just once would return the inner Wrapper instead of the integer
  // type.
  Wrapper* w = a.New<Wrapper>(a.New<Wrapper>(it));
  EXPECT_EQ(UnderlyingType(w), it);
  EXPECT_EQ(UnderlyingType(it), it);
  EXPECT_EQ(UnderlyingType(nullptr), nullptr);
  RawExpr* x = a.New<RawExpr>("1");
  EXPECT_EQ(UnderlyingExpr(x), x);
}

TEST_F(SchemaModelTest, AsTableSharesColumns) {
  Schema* s = a.New<Schema>("s");
  View* v = a.New<View>("v", "SELECT 1");
  Column* c = a.New<Column>("c");
  s->AddViews({v});
  v->AddColumns({c});
  // The table holds the view's own column pointers, not copies, so a change to a column through
  // one shows in the other.
  Table* t = v->AsTable();
  EXPECT_EQ(t->Name, "v");
  EXPECT_EQ(t->Schema, s);
  EXPECT_THAT(t->Columns, ElementsAre(c));
  EXPECT_TRUE(v->Indexes.empty());
}

TEST_F(SchemaModelTest, TypeNamesForMessages) {
  // The cast makes the static type Type*, so the printed name has to come from the object's
  // dynamic type.
  EXPECT_EQ(base::Sprintf("%T", static_cast<Type*>(a.New<EnumType>())), "*schema.EnumType");
  EXPECT_EQ(base::Sprintf("%T", a.New<Table>("t")), "*schema.Table");
  EXPECT_EQ(base::Sprintf("%T", static_cast<Attr*>(nullptr)), "<nil>");
}

}  // namespace
}  // namespace tessaro::sqlschema
