/*
 * Runs the DDL planner over hand-built schema objects and compares the statements, comments,
 * reverses and error messages it returns, with no database involved. A test makes columns, tables
 * and enum types in the fixture's arena, hangs tables and enums under the shared schema "s", wraps
 * them in change objects and hands these to PlanChanges through the fixture's helpers. Statement
 * texts are compared whole, so altered spacing, quoting or clause order in the planner shows up
 * here. Some tests plan the same object several times and edit it in between, so their steps
 * depend on order.
 */
#include "sql/postgres/internal/plan.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sql/postgres/internal/convert.h"

namespace tessaro::postgres::internal {
namespace {

using namespace sqlschema;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// GoogleTest builds a fresh fixture for each test, so tables added to the schema or comments set
// on it in one test don't reach the next.
class PlanTest : public ::testing::Test {
 protected:
  // The schema's name is what puts "s". in front of the expected table, type and index names when
  // no qualifier option is given.
  PlanTest() {
    s = a.New<Schema>("s");
    a.New<Realm>()->AddSchemas({s});
  }

  // The type goes through ParseType, so the plan prints its canonical spelling: "varchar(8)" comes
  // out as character varying(8). Pass only texts that parse, as the result is dereferenced right
  // after the check. Columns are NOT NULL unless null is true.
  Column* Col(const std::string& name, const std::string& type, bool null = false) {
    auto t = ParseType(a, type);
    EXPECT_TRUE(t.ok()) << type;
    return a.New<Column>(name)->SetType(*t)->SetNull(null);
  }
  // Joining the schema gives the table its qualifier but plans nothing by itself. Only the changes
  // passed to Plan produce statements.
  Table* T(const std::string& name, std::vector<Column*> cols) {
    Table* t = a.New<Table>(name)->AddColumns(cols);
    s->AddTables({t});
    return t;
  }
  // Returns the base pointer type, so one braced list can mix different kinds of change. Tests
  // that must reach a field of the concrete change use std::make_shared directly.
  template <class C, class... A>
  ChangePtr Make(A... args) {
    return std::make_shared<C>(args...);
  }
  base::Result<std::shared_ptr<sqlmigrate::Plan>> Plan(const Changes& changes,
                                                       std::vector<sqlmigrate::PlanOption> opts = {}) {
    return planner.PlanChanges(Context::Background(), "p", changes, opts);
  }
  // The statements of a plan that must succeed.
  std::vector<std::string> Cmds(const Changes& changes, std::vector<sqlmigrate::PlanOption> opts = {}) {
    auto p = Plan(changes, std::move(opts));
    // The message is streamed only when the check fails, so error() is not asked of a successful
    // result. A failed plan then yields an empty list and the test goes on to report the mismatch
    // too.
    EXPECT_TRUE(p.ok()) << p.error().Message();
    std::vector<std::string> out;
    if (p.ok()) {
      for (const auto& c : (*p)->Changes) out.push_back(c->Cmd);
    }
    return out;
  }
  // The inverse of Cmds: a plan that unexpectedly succeeds returns "no error", which makes the
  // failed comparison readable.
  std::string Error(const Changes& changes) {
    auto p = Plan(changes);
    return p.ok() ? "no error" : p.error().Message();
  }

  Arena a;
  Schema* s;
  // The planner keeps a plain pointer to this connection without owning it. Declared before the
  // planner, it is destroyed after it.
  Conn c;
  PlanApply planner{&c};
};

// Two tables that refer to each other can't both be created with their keys inline, since the
// first would name a table that doesn't exist yet. The plan must create both tables bare and add
// the two keys afterwards with ALTER TABLE.
TEST_F(PlanTest, NewSchemaEnumAndTablesWithAForeignKeyCycle) {
  s->SetComment("it's");
  auto* e = a.New<EnumType>("mood", std::vector<std::string>{"a", "it's"});
  e->Schema = s;
  Column* aid = Col("id", "bigint");
  Column* ab = Col("b_id", "bigint", true);
  Column* am = a.New<Column>("m")->SetType(e)->SetNull(true);
  Table* ta = T("a", {aid, ab, am});
  ta->SetPrimaryKey(a.New<Index>("", true)->AddColumns({aid}));
  Column* bid = Col("id", "bigint");
  Column* ba = Col("a_id", "bigint", true);
  Table* tb = T("b", {bid, ba});
  ta->AddForeignKeys({a.New<ForeignKey>("a_b")->AddColumns({ab})->SetRefTable(tb)->AddRefColumns({bid})});
  tb->AddForeignKeys(
      {a.New<ForeignKey>("b_a")->AddColumns({ba})->SetRefTable(ta)->AddRefColumns({aid})->SetOnDelete("CASCADE")});
  // The enum is passed last on purpose. Column "m" of table "a" uses it, so dependency order has
  // to move its creation ahead of that table.
  auto p = Plan({Make<AddSchema>(s), Make<AddTable>(ta), Make<AddTable>(tb), Make<AddObject>(e)});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::vector<std::string> cmds, comments;
  for (const auto& c : (*p)->Changes) {
    cmds.push_back(c->Cmd);
    comments.push_back(c->Comment);
  }
  EXPECT_THAT(
      cmds,
      ElementsAre(
          R"(CREATE SCHEMA "s")", R"(COMMENT ON SCHEMA "s" IS 'it''s')",
          R"(CREATE TYPE "s"."mood" AS ENUM ('a', 'it''s'))",
          R"(CREATE TABLE "s"."a" ("id" bigint NOT NULL, "b_id" bigint NULL, "m" "s"."mood" NULL, PRIMARY KEY ("id")))",
          R"(CREATE TABLE "s"."b" ("id" bigint NOT NULL, "a_id" bigint NULL))",
          R"(ALTER TABLE "s"."a" ADD CONSTRAINT "a_b" FOREIGN KEY ("b_id") REFERENCES "s"."b" ("id"))",
          R"(ALTER TABLE "s"."b" ADD CONSTRAINT "b_a" FOREIGN KEY ("a_id") REFERENCES "s"."a" ("id") ON DELETE CASCADE)"));
  // The split-off foreign keys count as modifications of their tables, hence two "modify" comments
  // although the input holds no ModifyTable.
  EXPECT_THAT(comments,
              ElementsAre("Add new schema named \"s\"", "set comment to schema: \"s\"", "create enum type \"mood\"",
                          "create \"a\" table", "create \"b\" table", "modify \"a\" table", "modify \"b\" table"));
  EXPECT_EQ((*p)->Name, "p");
  EXPECT_TRUE((*p)->Transactional);
  EXPECT_EQ((*p)->Version, "");
  EXPECT_TRUE((*p)->Reversible);
  // Reverse is a std::any. A single undo statement is held as a plain string, so the cast to
  // std::string would throw if a list were stored here.
  EXPECT_EQ(std::any_cast<std::string>((*p)->Changes[0]->Reverse), R"(DROP SCHEMA "s" CASCADE)");
  // The new schema had no earlier comment, so undoing it sets the empty text.
  EXPECT_EQ(std::any_cast<std::string>((*p)->Changes[1]->Reverse), R"(COMMENT ON SCHEMA "s" IS '')");
}

TEST_F(PlanTest, SchemaStatements) {
  // "public" normally exists in a PostgreSQL database already, so its creation gets IF NOT EXISTS
  // without the change asking for it. The schema "s" in the test above gets no such clause.
  Schema* pub = a.New<Schema>("public");
  auto drop = std::make_shared<DropSchema>(s);
  // For a drop, IF EXISTS appears because of this extra clause. The object is allocated through
  // the change itself, not the fixture's arena.
  drop->Extra.push_back(drop->Owned().New<IfExists>());
  auto p = Plan({Make<AddSchema>(pub), drop});
  ASSERT_TRUE(p.ok());
  EXPECT_EQ((*p)->Changes[0]->Cmd, R"(CREATE SCHEMA IF NOT EXISTS "public")");
  EXPECT_EQ((*p)->Changes[1]->Cmd, R"(DROP SCHEMA IF EXISTS "s" CASCADE)");
  EXPECT_EQ((*p)->Changes[1]->Comment, "Drop schema named \"s\"");
  // Dropping a schema has no statement that brings its contents back, and one such change is
  // enough to make the whole plan irreversible.
  EXPECT_FALSE((*p)->Reversible);

  auto* old_e = a.New<EnumType>("old", std::vector<std::string>{});
  old_e->Schema = s;
  // The new type has no schema. The statement takes its qualifier from the old type, and RENAME TO
  // accepts only a bare name.
  auto* new_e = a.New<EnumType>("new", std::vector<std::string>{});
  EXPECT_THAT(Cmds({Make<RenameObject>(old_e, new_e)}), ElementsAre(R"(ALTER TYPE "s"."old" RENAME TO "new")"));
  EXPECT_EQ(Error({Make<RenameObject>(old_e, a.New<Table>("t"))}),
            "unsupported rename types *schema.EnumType -> *schema.Table");
  EXPECT_EQ(Error({Make<ModifySchema>(s, Changes{Make<AddAttr>(a.New<Charset>("x"))})}),
            "unexpected schema AddAttr: *schema.Charset");
  // Removing a comment attribute is refused, while changing its text, as in the next check, is
  // planned as a COMMENT statement.
  EXPECT_EQ(Error({Make<ModifySchema>(s, Changes{Make<DropAttr>(a.New<Comment>("x"))})}),
            "unsupported ModifySchema change: *schema.DropAttr");
  EXPECT_THAT(Cmds({Make<ModifySchema>(s, Changes{Make<ModifyAttr>(a.New<Comment>("a"), a.New<Comment>("b"))})}),
              ElementsAre(R"(COMMENT ON SCHEMA "s" IS 'b')"));
}

TEST_F(PlanTest, DroppedTableReversesToItsCreation) {
  Column* id = Col("id", "integer");
  Column* name = Col("name", "text", true);
  Table* t = T("t", {id, name});
  t->SetComment("c");
  // DROP TABLE removes indexes and comments along with the table, so the drop is one statement but
  // its reverse needs four: the table, both indexes and the table comment, in that order because
  // the later ones need the table to exist.
  t->AddIndexes({a.New<Index>("t_name")->AddColumns({name}), a.New<Index>("t_both", true)->AddColumns({id, name})});
  auto p = Plan({Make<DropTable>(t)});
  ASSERT_TRUE(p.ok());
  ASSERT_EQ((*p)->Changes.size(), 1u);
  EXPECT_EQ((*p)->Changes[0]->Cmd, R"(DROP TABLE "s"."t")");
  EXPECT_THAT(
      *(*p)->Changes[0]->ReverseStmts(),
      ElementsAre(R"(CREATE TABLE "s"."t" ("id" integer NOT NULL, "name" text NULL))",
                  R"(CREATE INDEX "t_name" ON "s"."t" ("name"))",
                  R"(CREATE UNIQUE INDEX "t_both" ON "s"."t" ("id", "name"))", R"(COMMENT ON TABLE "s"."t" IS 'c')"));
  // Without indexes or comments the reverse is one text.
  Table* u = T("u", {Col("id", "integer")});
  auto q = Plan({Make<DropTable>(u)});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(std::any_cast<std::string>((*q)->Changes[0]->Reverse), R"(CREATE TABLE "s"."u" ("id" integer NOT NULL))");
}

TEST_F(PlanTest, TableBodies) {
  Column* id = a.New<Column>("id")->SetType(*ParseType(a, "bigint"))->SetNull(false);
  // Sequence options equal to 1 are left out: start 10 with increment 1 prints only START WITH 10.
  id->AddAttrs({a.New<Identity>("ALWAYS", a.New<Sequence>(10, 1))});
  // A bare literal x is quoted to 'x'. The defaults of the next two columns already carry quotes
  // and are kept as written, so '5' and 'it''s' are not quoted twice.
  Column* code = Col("code", "varchar(8)")->SetDefault(a.New<Literal>("x"));
  code->SetCollation("C");
  Column* n = Col("n", "integer")->SetDefault(a.New<Literal>("'5'"));
  Column* quoted = Col("q", "text")->SetDefault(a.New<Literal>("'it''s'"));
  // The nextval default must not be printed, because PostgreSQL sets up the sequence and the
  // default itself for a serial column and rejects a second default.
  Column* ser = Col("ser", "serial")->SetDefault(a.New<RawExpr>("nextval('t_ser_seq'::regclass)"));
  Column* gen = Col("g", "integer", true);
  gen->SetGeneratedExpr(a.New<GeneratedExpr>("n * 2"));
  Table* t = T("t", {id, code, n, quoted, ser, gen});
  // The name "t_pkey" is missing from the statement. It is the name PostgreSQL gives the primary
  // key of table "t" by itself.
  t->SetPrimaryKey(a.New<Index>("t_pkey", true)->AddColumns({id}));
  Index* uniq = a.New<Index>("t_code_key", true)->AddColumns({code});
  // The constraint attribute has an empty name, so the index's own name is used. Being a
  // constraint, the index goes inside the table body instead of getting a CREATE INDEX statement.
  uniq->AddAttrs({a.New<Constraint>("", "u"), a.New<IndexNullsDistinct>(false), a.New<IndexType>("btree")});
  t->AddIndexes({uniq});
  // Parentheses are added only where they are missing: n > 0 becomes (n > 0) while (n < 10) stays
  // as it is. A check without a name is written without CONSTRAINT.
  t->AddChecks({a.New<Check>("", "n > 0"), a.New<Check>("ck", "(n < 10)")->AddAttrs({a.New<NoInherit>()})});
  EXPECT_THAT(
      Cmds({Make<AddTable>(t)}),
      ElementsAre(
          R"(CREATE TABLE "s"."t" ("id" bigint NOT NULL GENERATED ALWAYS AS IDENTITY (START WITH 10), "code" character varying(8) NOT NULL DEFAULT 'x' COLLATE "C", "n" integer NOT NULL DEFAULT '5', "q" text NOT NULL DEFAULT 'it''s', "ser" serial NOT NULL, "g" integer NULL GENERATED ALWAYS AS (n * 2) STORED, PRIMARY KEY ("id"), CONSTRAINT "t_code_key" UNIQUE NULLS NOT DISTINCT ("code"), CHECK (n > 0), CONSTRAINT "ck" CHECK (n < 10) NO INHERIT))"));

  // With an empty qualifier nothing is qualified; with another one every table.
  Table* u = T("u", {Col("id", "integer")});
  EXPECT_THAT(Cmds({Make<AddTable>(u)}, {[](sqlmigrate::PlanOptions& o) { o.SchemaQualifier = ""; }}),
              ElementsAre(R"(CREATE TABLE "u" ("id" integer NOT NULL))"));
  EXPECT_THAT(Cmds({Make<AddTable>(u)}, {[](sqlmigrate::PlanOptions& o) { o.SchemaQualifier = "x"; }}),
              ElementsAre(R"(CREATE TABLE "x"."u" ("id" integer NOT NULL))"));
  // Without a qualifier option the table's own schema is used again, since options hold for one
  // call only. An indent puts the column on its own line and the closing parenthesis on another.
  EXPECT_THAT(Cmds({Make<AddTable>(u)}, {[](sqlmigrate::PlanOptions& o) { o.Indent = "  "; }}),
              ElementsAre("CREATE TABLE \"s\".\"u\" (\n  \"id\" integer NOT NULL\n)"));
}

TEST_F(PlanTest, TableBodyErrors) {
  // Two faulty columns show that the messages are gathered and joined with a comma, rather than
  // planning stopping at the first.
  Column* s1 = Col("a", "serial", true);
  Column* s2 = Col("b", "bigserial", true);
  Table* t = T("t", {s1, s2});
  EXPECT_EQ(Error({Make<AddTable>(t)}),
            "create table \"t\": NOT NULL constraint is required for serial column \"a\", NOT NULL constraint is "
            "required for bigserial column \"b\"");
  Column* both = Col("c", "integer");
  both->AddAttrs({a.New<Identity>(), a.New<GeneratedExpr>("1")});
  EXPECT_THAT(Error({Make<AddTable>(T("u", {both}))}),
              HasSubstr("both identity and generation expression specified for column \"c\""));
  Column* odd = Col("c", "integer");
  // An attribute the planner can't express on a column is an error, so nothing asked for is
  // silently lost.
  odd->AddAttrs({a.New<OID>(1)});
  EXPECT_THAT(Error({Make<AddTable>(T("v", {odd}))}), HasSubstr("unexpected column attribute: *postgres.OID"));

  // A key constraint takes plain column lists only.
  Column* k = Col("k", "text");
  Table* w = T("w", {k});
  Index* desc = a.New<Index>("w_k_key", true)->AddColumns({k});
  // PostgreSQL's UNIQUE constraint syntax has no place for DESC. Leaving it out would build a
  // different index than the one described, so planning fails.
  desc->Parts[0]->Desc = true;
  desc->AddAttrs({a.New<Constraint>("w_k_key", "u")});
  w->AddIndexes({desc});
  EXPECT_EQ(Error({Make<AddTable>(w)}),
            "create table \"w\": postgres: index \"w_k_key\" cannot be written as a key constraint: a descending part");
}

TEST_F(PlanTest, IndexClauses) {
  Column* a1 = Col("a", "integer");
  Column* b1 = Col("b", "text");
  Column* c1 = Col("c", "integer");
  Table* t = T("t", {a1, b1, c1});
  Index* full = a.New<Index>("full")->AddColumns({a1})->AddExprs({a.New<RawExpr>("lower(b)")});
  // NULLS FIRST on an ascending part and NULLS LAST on a descending one are both the opposite of
  // PostgreSQL's default for that direction, so they have to be written out.
  full->Parts[0]->AddAttrs({a.New<IndexColumnProperty>(true, false)});
  full->Parts[1]->SetDesc(true)->AddAttrs({a.New<IndexColumnProperty>(false, true)});
  // The method is compared without regard to case: "BTREE" is recognised as the default and no
  // USING clause appears. The INCLUDE list comes before WHERE, as PostgreSQL's grammar requires.
  full->AddAttrs(
      {a.New<IndexInclude>(std::vector<Column*>{c1}), a.New<IndexPredicate>("a > 0"), a.New<IndexType>("BTREE")});
  Index* brin = a.New<Index>("brin")->AddColumns({a1});
  // Only the autosummarize setting reaches the WITH clause. The next index has it off with the
  // same second value, and its WITH clause disappears altogether.
  brin->AddAttrs({a.New<IndexType>("brin"), a.New<IndexStorageParams>(true, 128)});
  Index* plain_brin = a.New<Index>("plain")->AddColumns({a1});
  plain_brin->AddAttrs({a.New<IndexType>("brin"), a.New<IndexStorageParams>(false, 128)});
  Index* ops = a.New<Index>("ops")->AddColumns({b1, a1});
  // The operator class is attached before the collation, yet COLLATE must be printed first,
  // because the grammar fixes that order whatever the order of attributes. On the integer part,
  // int4_ops is the type's default class and is left out.
  ops->Parts[0]->AddAttrs({a.New<IndexOpClass>("text_pattern_ops"), a.New<Collation>("C")});
  ops->Parts[1]->AddAttrs({a.New<IndexOpClass>("int4_ops")});
  t->AddIndexes({full, brin, plain_brin, ops});
  auto add = std::make_shared<AddTable>(t);
  EXPECT_THAT(
      Cmds({add}),
      ElementsAre(
          R"(CREATE TABLE "s"."t" ("a" integer NOT NULL, "b" text NOT NULL, "c" integer NOT NULL))",
          R"(CREATE INDEX "full" ON "s"."t" ("a" NULLS FIRST, (lower(b)) DESC NULLS LAST) INCLUDE ("c") WHERE a > 0)",
          R"(CREATE INDEX "brin" ON "s"."t" USING brin ("a") WITH (autosummarize = true))",
          R"(CREATE INDEX "plain" ON "s"."t" USING brin ("a"))",
          R"(CREATE INDEX "ops" ON "s"."t" ("b" COLLATE "C" text_pattern_ops, "a"))"));

  // Exclusion constraints need an operator on every part.
  Column* r = Col("r", "tsrange");
  Table* x = T("x", {r});
  Index* ex = a.New<Index>("x_excl")->AddColumns({r});
  // The same index is planned three times: without an operator, with an empty one and with a
  // usable one. The predicate is put in parentheses here, which EXCLUDE demands, unlike the WHERE
  // of CREATE INDEX above.
  ex->AddAttrs({a.New<IndexType>("gist"), a.New<Constraint>("x_excl", "x"), a.New<IndexPredicate>("r IS NOT NULL")});
  x->AddIndexes({ex});
  EXPECT_EQ(Error({Make<AddTable>(x)}), "create table \"x\": missing operator for exclude constraint \"x_excl\"");
  ex->Parts[0]->AddAttrs({a.New<Operator>("")});
  EXPECT_EQ(Error({Make<AddTable>(x)}), "create table \"x\": empty operator for exclude constraint \"x_excl\"");
  // Edits the operator in place so that the part still has exactly one. It relies on the operator
  // being the part's first attribute.
  dynamic_cast<Operator*>(ex->Parts[0]->Attrs[0])->Name = "&&";
  EXPECT_THAT(
      Cmds({Make<AddTable>(x)}),
      ElementsAre(
          R"(CREATE TABLE "s"."x" ("r" tsrange NOT NULL, CONSTRAINT "x_excl" EXCLUDE USING gist ("r" WITH &&) WHERE (r IS NOT NULL)))"));
}

TEST_F(PlanTest, ColumnChanges) {
  Column* from = Col("c", "varchar(10)", true);
  Column* to = Col("c", "varchar(20)")->SetDefault(a.New<RawExpr>("'x'"));
  Column* other = Col("d", "text");
  Table* t = T("t", {to, other});
  // The combined flags name the aspects that differ, and each one becomes a clause of a single
  // ALTER TABLE, in the order type, nullability, default.
  auto p = Plan({Make<ModifyTable>(t, Changes{Make<ModifyColumn>(from, to, ChangeType | ChangeNull | ChangeDefault)})});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  ASSERT_EQ((*p)->Changes.size(), 1u);
  EXPECT_EQ(
      (*p)->Changes[0]->Cmd,
      R"(ALTER TABLE "s"."t" ALTER COLUMN "c" TYPE character varying(20), ALTER COLUMN "c" SET NOT NULL, ALTER COLUMN "c" SET DEFAULT 'x')");
  // The reverse is the same change with the two columns swapped: back to length 10, nullable
  // again, and no default because the old column had none.
  EXPECT_EQ(
      std::any_cast<std::string>((*p)->Changes[0]->Reverse),
      R"(ALTER TABLE "s"."t" ALTER COLUMN "c" TYPE character varying(10), ALTER COLUMN "c" DROP NOT NULL, ALTER COLUMN "c" DROP DEFAULT)");

  // A comment alone is one comment statement.
  Column* commented = Col("d", "text");
  commented->SetComment("new");
  // The blank before ."d" belongs to the expected text. PostgreSQL reads a qualified name the same
  // way with or without it.
  EXPECT_THAT(Cmds({Make<ModifyTable>(t, Changes{Make<ModifyColumn>(other, commented, ChangeComment)})}),
              ElementsAre(R"(COMMENT ON COLUMN "s"."t" ."d" IS 'new')"));
  // The flag claims a comment change, but neither column has a comment. The planner looks for the
  // actual difference and fails when there is none.
  EXPECT_EQ(Error({Make<ModifyTable>(t, Changes{Make<ModifyColumn>(other, other, ChangeComment)})}),
            "unexpected change <nil>");

  // Generation expressions can only be dropped, which cannot be undone.
  Column* gen = Col("g", "integer");
  gen->SetGeneratedExpr(a.New<GeneratedExpr>("1"));
  Column* plain = Col("g", "integer");
  auto q = Plan({Make<ModifyTable>(t, Changes{Make<ModifyColumn>(gen, plain, ChangeGenerated)})});
  ASSERT_TRUE(q.ok());
  EXPECT_EQ((*q)->Changes[0]->Cmd, R"(ALTER TABLE "s"."t" ALTER COLUMN "g" DROP EXPRESSION)");
  EXPECT_FALSE((*q)->Reversible);
  EXPECT_EQ(
      Error({Make<ModifyTable>(t, Changes{Make<ModifyColumn>(plain, gen, ChangeGenerated)})}),
      "alter table \"t\": unexpected generation expression change (expect DROP EXPRESSION): [*schema.GeneratedExpr]");
  // The error prints the numeric value of the flag, so renumbering the change kinds would break
  // this expectation.
  EXPECT_EQ(Error({Make<ModifyTable>(t, Changes{Make<ModifyColumn>(plain, gen, ChangeUnique)})}),
            "alter table \"t\": unexpected column change: 256");
  // A serial column is NOT NULL by definition, so making one nullable is refused here just as it
  // is when a table is created.
  Column* ser = Col("s", "serial");
  Column* nullable_ser = Col("s", "serial", true);
  EXPECT_EQ(Error({Make<ModifyTable>(t, Changes{Make<ModifyColumn>(ser, nullable_ser, ChangeNull)})}),
            "alter table \"t\": NOT NULL constraint is required for serial column \"s\"");
}

TEST_F(PlanTest, IdentityChanges) {
  // The table has no columns at all: the clauses are built from the two columns in the change, not
  // looked up in the table.
  Table* t = T("t", {});
  Column* none = Col("id", "bigint");
  Column* always = Col("id", "bigint");
  always->AddAttrs({a.New<Identity>("ALWAYS", a.New<Sequence>(5, 2))});
  Column* by_default = Col("id", "bigint");
  by_default->AddAttrs({a.New<Identity>("BY DEFAULT", a.New<Sequence>(1, 1))});
  // Adding an identity lists its options in parentheses, whereas altering one needs a separate SET
  // for each. RESTART goes with the altered form because a new START value alone doesn't move the
  // sequence's current position.
  struct Case {
    Column* from;
    Column* to;
    std::string cmd;
  } cases[] = {
      {none, always,
       R"(ALTER TABLE "s"."t" ALTER COLUMN "id" ADD GENERATED ALWAYS AS IDENTITY (START WITH 5 INCREMENT BY 2))"},
      {always, none, R"(ALTER TABLE "s"."t" ALTER COLUMN "id" DROP IDENTITY)"},
      {by_default, always,
       R"(ALTER TABLE "s"."t" ALTER COLUMN "id" SET GENERATED ALWAYS SET START WITH 5 SET INCREMENT BY 2 RESTART)"},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(Cmds({Make<ModifyTable>(t, Changes{Make<ModifyColumn>(c.from, c.to, ChangeAttr)})}),
                ElementsAre(c.cmd));
  }
}

TEST_F(PlanTest, SerialChanges) {
  Column* plain = Col("c", "integer");
  Column* ser = Col("c", "serial");
  Table* t = T("t", {ser});
  // Serial is shorthand that only works when a column is created, so the change is spelled out:
  // create the owned sequence, then point the default at it. There is no TYPE clause because a
  // serial column already is an integer. The sequence name is built from table and column:
  // t_c_seq.
  EXPECT_THAT(Cmds({Make<ModifyTable>(t, Changes{Make<ModifyColumn>(plain, ser, ChangeType)})}),
              ElementsAre(R"(CREATE SEQUENCE IF NOT EXISTS "s"."t_c_seq" OWNED BY "s"."t"."c")",
                          R"(ALTER TABLE "s"."t" ALTER COLUMN "c" SET DEFAULT nextval('"s"."t_c_seq"'))"));
  Column* big = Col("c", "bigint");
  // Here the order matters: the default depends on the sequence, and PostgreSQL refuses to drop a
  // sequence still in use. The default goes first, within the ALTER TABLE, and the sequence after
  // it.
  EXPECT_THAT(Cmds({Make<ModifyTable>(t, Changes{Make<ModifyColumn>(ser, big, ChangeType)})}),
              ElementsAre(R"(ALTER TABLE "s"."t" ALTER COLUMN "c" DROP DEFAULT, ALTER COLUMN "c" TYPE bigint)",
                          R"(DROP SEQUENCE IF EXISTS "s"."t_c_seq")"));
  Column* bigser = Col("c", "bigserial");
  // A sequence name set on the type replaces the derived "t_c_seq". Going from integer to
  // bigserial also widens the column, which adds the TYPE bigint clause.
  dynamic_cast<SerialType*>(bigser->Type->Type)->SequenceName = "own_seq";
  EXPECT_THAT(
      Cmds({Make<ModifyTable>(t, Changes{Make<ModifyColumn>(plain, bigser, ChangeType)})}),
      ElementsAre(
          R"(CREATE SEQUENCE IF NOT EXISTS "s"."own_seq" OWNED BY "s"."t"."c")",
          R"(ALTER TABLE "s"."t" ALTER COLUMN "c" SET DEFAULT nextval('"s"."own_seq"'), ALTER COLUMN "c" TYPE bigint)"));
}

TEST_F(PlanTest, EnumValues) {
  auto* from = a.New<EnumType>("e", std::vector<std::string>{"a", "b"});
  from->Schema = s;
  // The target type is given no schema, so the qualifier in these statements comes from the
  // existing type.
  auto values = [&](std::vector<std::string> v) {
    return Cmds({Make<ModifyObject>(from, a.New<EnumType>("e", std::move(v)))});
  };
  // A new value is placed relative to its neighbours. "x" has none before it and is put BEFORE
  // 'a', while "c" comes last and needs no position, since ADD VALUE appends.
  EXPECT_THAT(values({"x", "a", "b", "c"}),
              ElementsAre(R"(ALTER TYPE "s"."e" ADD VALUE 'x' BEFORE 'a')", R"(ALTER TYPE "s"."e" ADD VALUE 'c')"));
  EXPECT_THAT(values({"a", "x", "b"}), ElementsAre(R"(ALTER TYPE "s"."e" ADD VALUE 'x' AFTER 'a')"));
  // PostgreSQL can neither reorder nor remove the labels of an existing enum, so both requests
  // fail during planning.
  EXPECT_EQ(Error({Make<ModifyObject>(from, a.New<EnumType>("e", std::vector<std::string>{"b", "a"}))}),
            "reordering enum \"e\" value \"b\" is not supported");
  EXPECT_EQ(Error({Make<ModifyObject>(from, a.New<EnumType>("e", std::vector<std::string>{"a"}))}),
            "dropping value \"b\" from enum \"e\" is not supported");
  auto p = Plan({Make<ModifyObject>(from, a.New<EnumType>("e", std::vector<std::string>{"a", "b", "c"}))});
  ASSERT_TRUE(p.ok());
  // With no statement to remove a label, an added value has no undo.
  EXPECT_FALSE((*p)->Reversible);
  EXPECT_EQ((*p)->Changes[0]->Comment, "add value to enum type: \"e\"");
}

// Comments and enum labels are data: a text that looks like a literal keeps
// its quotes. Names and texts with a NUL character are refused.
TEST_F(PlanTest, TextsAreQuotedAsTheyAre) {
  // The quotes are part of the text: each one is doubled and an outer pair added, so 'a' becomes
  // '''a'''. Column defaults behave differently, as an already quoted literal is kept there.
  s->SetComment("'a'");
  auto* e = a.New<EnumType>("e", std::vector<std::string>{"'a'", "b"});
  e->Schema = s;
  EXPECT_THAT(Cmds({Make<AddSchema>(s), Make<AddObject>(e)}),
              ElementsAre(R"(CREATE SCHEMA "s")", R"(COMMENT ON SCHEMA "s" IS '''a''')",
                          R"(CREATE TYPE "s"."e" AS ENUM ('''a''', 'b'))"));
  EXPECT_THAT(Cmds({Make<ModifyObject>(e, a.New<EnumType>("e", std::vector<std::string>{"'a'", "'c'", "b"}))}),
              ElementsAre(R"(ALTER TYPE "s"."e" ADD VALUE '''c''' AFTER '''a''')"));

  // The explicit length is needed: built from the bare literal, the string would end at the NUL
  // and the name would be just "t".
  Table* t = T(std::string("t\0x", 3), {Col("id", "integer")});
  EXPECT_THAT(Error({Make<AddTable>(t)}), HasSubstr("holds a NUL (\\x00) character"));
  auto* nul_label = a.New<EnumType>("n", std::vector<std::string>{std::string("a\0b", 3)});
  nul_label->Schema = s;
  EXPECT_THAT(Error({Make<AddObject>(nul_label)}), HasSubstr("holds a NUL (\\x00) character"));
}

TEST_F(PlanTest, DroppedColumnTakesItsIndexAndKey) {
  Column* id = Col("id", "integer");
  Column* ref = Col("ref", "integer");
  Table* t = T("t", {id, ref});
  Index* idx = a.New<Index>("t_ref")->AddColumns({ref});
  ForeignKey* fk = a.New<ForeignKey>("t_ref_fkey")->SetTable(t)->AddColumns({ref})->SetRefTable(t)->AddRefColumns({id});
  // PostgreSQL removes a column's index and foreign key together with the column. Dropping them
  // separately would be redundant, so only DROP COLUMN remains of the three changes.
  EXPECT_THAT(
      Cmds({Make<ModifyTable>(t, Changes{Make<DropIndex>(idx), Make<DropForeignKey>(fk), Make<DropColumn>(ref)})}),
      ElementsAre(R"(ALTER TABLE "s"."t" DROP COLUMN "ref")"));
}

TEST_F(PlanTest, TableModificationOrder) {
  Column* id = Col("id", "integer");
  Column* name = Col("name", "text");
  Table* t = T("t", {id, name});
  Index* old_idx = a.New<Index>("t_old")->AddColumns({name});
  Index* new_idx = a.New<Index>("t_new")->AddColumns({name});
  new_idx->SetComment("fresh");
  Index* uniq = a.New<Index>("t_name_key", true)->AddColumns({name});
  uniq->AddAttrs({a.New<Constraint>("t_name_key", "u")});
  // The key has no name, so dropping it uses PostgreSQL's default, "t_pkey". The reverse adds it
  // back without a name.
  Index* pk = a.New<Index>("", true)->AddColumns({id});
  Check* ck = a.New<Check>("ck", "id > 0");
  // The changes are shuffled on purpose, as the planner must sort them by kind. The index comment
  // needs the index to exist, and the column rename comes late because the new index still refers
  // to the column as "name". The unique index is a constraint, so it joins the ALTER TABLE instead
  // of the index creations.
  auto p = Plan({Make<ModifyTable>(
      t, Changes{Make<AddAttr>(a.New<Comment>("table")), Make<AddIndex>(new_idx), Make<AddCheck>(ck),
                 Make<RenameColumn>(name, Col("label", "text")), Make<DropIndex>(old_idx), Make<DropPrimaryKey>(pk),
                 Make<AddIndex>(uniq), Make<RenameIndex>(old_idx, a.New<Index>("t_older"))})});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  std::vector<std::string> cmds;
  for (const auto& c : (*p)->Changes) cmds.push_back(c->Cmd);
  EXPECT_THAT(
      cmds,
      ElementsAre(
          R"(DROP INDEX "s"."t_old")",
          R"(ALTER TABLE "s"."t" DROP CONSTRAINT "t_pkey", ADD CONSTRAINT "ck" CHECK (id > 0), ADD CONSTRAINT "t_name_key" UNIQUE ("name"))",
          R"(CREATE INDEX "t_new" ON "s"."t" ("name"))", R"(COMMENT ON TABLE "s"."t" IS 'table')",
          R"(COMMENT ON INDEX "s"."t_new" IS 'fresh')", R"(ALTER TABLE "s"."t" RENAME COLUMN "name" TO "label")",
          R"(ALTER INDEX "s"."t_old" RENAME TO "t_older")"));
  EXPECT_EQ(std::any_cast<std::string>((*p)->Changes[0]->Reverse), R"(CREATE INDEX "t_old" ON "s"."t" ("name"))");
  // The undo clauses run backwards: the constraint added last is dropped first, and the dropped
  // primary key returns at the end.
  EXPECT_EQ(std::any_cast<std::string>((*p)->Changes[1]->Reverse),
            R"(ALTER TABLE "s"."t" DROP CONSTRAINT "t_name_key", DROP CONSTRAINT "ck", ADD PRIMARY KEY ("id"))");

  // An unnamed check cannot be dropped again: the statement has no reverse.
  auto q = Plan({Make<ModifyTable>(t, Changes{Make<AddCheck>(a.New<Check>("", "id > 0"))})});
  ASSERT_TRUE(q.ok());
  EXPECT_FALSE((*q)->Reversible);
  EXPECT_EQ(Error({Make<ModifyTable>(t, Changes{Make<DropAttr>(a.New<Comment>("x"))})}),
            "unsupported change type: *schema.DropAttr");
  // A changed check is matched by name, so two different names can't describe one change. With the
  // same name and the same expression, as in the next case, there is nothing to alter, which is an
  // error too.
  EXPECT_EQ(Error({Make<ModifyTable>(t, Changes{Make<ModifyCheck>(ck, a.New<Check>("other", "id > 1"))})}),
            "alter table \"t\": mismatch check constraint names: \"ck\" != \"other\"");
  EXPECT_EQ(Error({Make<ModifyTable>(t, Changes{Make<ModifyCheck>(ck, a.New<Check>("ck", "id > 0"))})}),
            "alter table \"t\": unknown check constraint change");
  // A check's expression can't be edited in place. Dropping and adding it within one ALTER TABLE
  // keeps the replacement in a single statement.
  EXPECT_THAT(Cmds({Make<ModifyTable>(t, Changes{Make<ModifyCheck>(ck, a.New<Check>("ck", "id > 1"))})}),
              ElementsAre(R"(ALTER TABLE "s"."t" DROP CONSTRAINT "ck", ADD CONSTRAINT "ck" CHECK (id > 1))"));
}

TEST_F(PlanTest, OtherObjectsPlanNothing) {
  View* v = a.New<View>("v", "SELECT 1");
  auto* f = a.New<Func>("f");
  // Views, functions and modified objects that aren't enums are passed over without an error and
  // without a statement, so callers get no sign that they were skipped.
  EXPECT_THAT(Cmds({Make<AddView>(v), Make<DropFunc>(f), Make<ModifyObject>(a.New<Table>("x"), a.New<Table>("y"))}),
              ElementsAre());
  // A column change is understood only inside a ModifyTable. On its own it doesn't say which table
  // to alter, and it is rejected rather than skipped.
  EXPECT_EQ(Error({Make<AddColumn>(a.New<Column>("c"))}), "unsupported change *schema.AddColumn");
}

}  // namespace
}  // namespace tessaro::postgres::internal
