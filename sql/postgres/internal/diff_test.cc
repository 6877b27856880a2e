/*
 * Checks the PostgreSQL diff rules from single properties up to whole realms. Most tests build a
 * "from" and a "to" object by hand in an arena, pass the pair to one DiffRules method and compare
 * the change kind, the change list or the error text. The rules reach a scripted database handle
 * through a Conn, and the queries it records show which default comparisons were left to the
 * server. The last fixture builds the same model twice, once spelled as inspection reports it and
 * once as the data model writes it, and runs both through sqlx::Diff, where differing spellings
 * must yield no change and real edits must appear in a fixed order.
 */
#include "sql/postgres/internal/diff.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sql/postgres/internal/convert.h"

namespace tessaro::postgres::internal {
namespace {

using namespace sqlschema;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A database handle that answers the default comparison from a script and
// records what it was asked.
class FakeDB : public sqlschema::ExecQuerier, public sqlschema::ReadOnlyQuerier {
 public:
  // Fails on purpose, as does QueryContext below: the rules may reach the server through the
  // read-only path alone, and any other call surfaces as an error in the test that caused it.
  base::Result<ExecResult> ExecContext(const Context&, std::string_view q, const Args&) override {
    return base::Errorf("unexpected statement %s", q);
  }
  base::Result<std::unique_ptr<Rows>> QueryContext(const Context&, std::string_view q, const Args&) override {
    return base::Errorf("unexpected query %s", q);
  }
  // The query is recorded before the failure switch is looked at, so a failing call is logged too.
  // A successful answer is one row with one column, "t" or "f", standing for the server's boolean.
  base::Result<std::unique_ptr<Rows>> QueryReadOnlyContext(const Context&, std::string_view q, const Args&) override {
    queries.emplace_back(q);
    if (fail) return base::New("server gone");
    return std::unique_ptr<Rows>(std::make_unique<MemRows>(1, std::vector<MemRows::Row>{{equal ? "t" : "f"}}));
  }
  std::vector<std::string> queries;
  // The answer can be flipped between two calls, which lets one test see the same pair of defaults
  // judged both ways.
  bool equal = true;
  bool fail = false;
};

// A handle without the read-only capability.
class PlainDB : public sqlschema::ExecQuerier {
 public:
  base::Result<ExecResult> ExecContext(const Context&, std::string_view, const Args&) override { return ExecResult{}; }
  // The error differs from the refusal that the test expects, so a fallback to an ordinary query
  // would show up as a wrong message.
  base::Result<std::unique_ptr<Rows>> QueryContext(const Context&, std::string_view, const Args&) override {
    return base::New("must not be asked");
  }
};

// Fixture for single rules. The table sits in schema "public" because type comparison drops the
// qualifier of the table's own schema. Members are built in declaration order and destroyed in
// reverse, so the arena outlives the handle, connection and rules, which point at one another.
class PgDiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pub = a.New<Schema>("public");
    table = a.New<Table>("t");
    pub->AddTables({table});
  }

  // Types go through ParseType, so a test can write any spelling the parser knows. Columns are NOT
  // NULL unless asked otherwise, which keeps nullability out of comparisons about something else.
  Column* Col(const std::string& name, const std::string& type, bool null = false) {
    auto t = ParseType(a, type);
    EXPECT_TRUE(t.ok()) << type;
    return a.New<Column>(name)->SetType(*t)->SetNull(null);
  }
  // Takes a ready type object, for enums and for types that the parser would not produce.
  // Nullability matches Col's default, so a difference found is down to the type.
  Column* WithType(Type* t) { return a.New<Column>("c")->SetType(t)->SetNull(false); }
  base::Result<ChangeKind> Change(Column* from, Column* to) { return rules.ColumnChange(table, from, to); }
  // An error is reported by the EXPECT here and then turned into NoChange, so a test that expects
  // an error has to call Change instead.
  ChangeKind Kind(Column* from, Column* to) {
    auto k = Change(from, to);
    EXPECT_TRUE(k.ok()) << k.error().Message();
    return k.ok() ? *k : NoChange;
  }

  Arena a;
  Schema* pub;
  Table* table;
  FakeDB db;
  Conn c{&db};
  DiffRules rules{&c};
};

// ---- columns ----

TEST_F(PgDiffTest, ColumnProperties) {
  Column* plain = Col("c", "text");
  EXPECT_EQ(Kind(plain, Col("c", "text")->SetComment("x")), ChangeComment);
  EXPECT_EQ(Kind(plain, Col("c", "text", true)), ChangeNull);
  EXPECT_EQ(Kind(Col("c", "varchar(10)"), Col("c", "varchar(20)")), ChangeType);
  // Aliases count as one type: varchar and character varying here, int4 and integer below, and
  // timestamptz(3) against its long form with the precision in the middle.
  EXPECT_EQ(Kind(Col("c", "varchar"), Col("c", "character varying")), NoChange);
  EXPECT_EQ(Kind(Col("c", "int4"), Col("c", "integer")), NoChange);
  // A serial column is a type of its own and does not equal the integer it is stored as.
  EXPECT_EQ(Kind(Col("c", "integer"), Col("c", "serial")), ChangeType);
  EXPECT_EQ(Kind(Col("c", "timestamp(3) with time zone"), Col("c", "timestamptz(3)")), NoChange);
  EXPECT_EQ(Kind(Col("c", "text[]"), Col("c", "varchar[]")), ChangeType);
  EXPECT_EQ(Kind(Col("c", "int[]"), Col("c", "integer[]")), NoChange);
  // The kinds are bits joined with |, so one call reports the comment, nullability and type
  // differences together instead of stopping at the first.
  EXPECT_EQ(Kind(Col("c", "text", true)->SetComment("a"), Col("c", "integer")),
            ChangeComment | ChangeNull | ChangeType);
}

TEST_F(PgDiffTest, EnumAndUserDefinedTypes) {
  auto* e1 = a.New<EnumType>("status", std::vector<std::string>{"a", "b"});
  auto* e2 = a.New<EnumType>("status", std::vector<std::string>{"a", "b", "c"});
  auto* other_name = a.New<EnumType>("state", std::vector<std::string>{"a"});
  EXPECT_EQ(Kind(WithType(e1), WithType(e2)), NoChange);  // values are compared as objects
  EXPECT_EQ(Kind(WithType(e1), WithType(other_name)), ChangeType);
  // The pair that gave NoChange above now differs by schema alone: public.status against
  // other.status. Up to here neither enum had a schema, so the names decided.
  e1->Schema = pub;
  e2->Schema = a.New<Schema>("other");
  EXPECT_EQ(Kind(WithType(e1), WithType(e2)), ChangeType);

  // User-defined types are compared once schema qualifiers are gone.
  EXPECT_EQ(Kind(Col("c", "vector(768)"), Col("c", "vector(1536)")), ChangeType);
  // A missing modifier is not a wildcard: vector and vector(768) are different types.
  EXPECT_EQ(Kind(Col("c", "vector"), Col("c", "vector(768)")), ChangeType);
  // The qualifier is dropped because "public" is the schema of the fixture's table. The next check
  // shows the same for pg_catalog, and that letter case does not count.
  EXPECT_EQ(Kind(Col("c", "public.citext"), Col("c", "citext")), NoChange);
  EXPECT_EQ(Kind(Col("c", "pg_catalog.citext"), Col("c", "CITEXT")), NoChange);
  EXPECT_EQ(Kind(Col("c", "dom_a"), Col("c", "dom_b")), ChangeType);
  // "other" is neither the table's schema nor pg_catalog, so its qualifier stays and other.dom_a
  // differs from dom_a.
  EXPECT_EQ(Kind(Col("c", "other.dom_a"), Col("c", "dom_a")), ChangeType);
  EXPECT_EQ(Kind(Col("c", "citext"), Col("c", "text")), ChangeType);
  // The column's own schema qualifier, quoted or not.
  Schema* svc = a.New<Schema>("My Svc");
  // From here on the table belongs to "My Svc", so checks that rely on "public" being its schema
  // must come before this line. The space in the name forces the quoted form of the qualifier.
  svc->AddTables({table});
  EXPECT_EQ(Kind(Col("c", "\"My Svc\".dom"), Col("c", "dom")), NoChange);
}

TEST_F(PgDiffTest, TypeErrors) {
  Column* untyped = a.New<Column>("untyped");
  // A column without a type is an error and not a ChangeType, so an incomplete model cannot turn
  // into a type change. The message names the column at fault.
  EXPECT_EQ(Change(untyped, Col("c", "text")).error().Message(),
            "postgres: missing type information for column \"untyped\"");
  EXPECT_EQ(Change(a.New<Column>("nt")->SetNull(true), Col("c", "text", true)).error().Message(),
            "postgres: missing type information for column \"nt\"");
  auto* u1 = a.New<UnsupportedType>("x");
  auto* u2 = a.New<UnsupportedType>("y");
  EXPECT_EQ(Change(WithType(u1), WithType(u2)).error().Message(), "unsupported type *schema.UnsupportedType");
  // Both sides are serial types, yet an unknown name such as serial16 is reported as an error and
  // not as a difference from serial.
  EXPECT_EQ(Change(WithType(a.New<SerialType>("serial16")), WithType(a.New<SerialType>("serial"))).error().Message(),
            "postgres: unexpected serial type: \"serial16\"");
}

TEST_F(PgDiffTest, Defaults) {
  struct Case {
    Expr* from;
    Expr* to;
    ChangeKind want;
  };
  // These pairs are settled by text. In the first, the cast is cut from 'abc'::text and the bare
  // abc is quoted, so both read 'abc'. In the third, 'it''s' is already one literal and stays,
  // while it's becomes 'it''s'. A default present on one side alone is a change, and one missing
  // on both sides is not.
  const Case cases[] = {
      {a.New<RawExpr>("'abc'::text"), a.New<Literal>("abc"), NoChange},
      {a.New<RawExpr>("'abc'::character varying"), a.New<RawExpr>("'abc'"), NoChange},
      {a.New<Literal>("'it''s'"), a.New<Literal>("it's"), NoChange},
      {nullptr, a.New<Literal>("1"), ChangeDefault},
      {a.New<Literal>("1"), nullptr, ChangeDefault},
      {nullptr, nullptr, NoChange},
      {a.New<Literal>("1"), a.New<Literal>("2"), ChangeDefault},  // literals never ask the server
  };
  for (const Case& c : cases) {
    Column* from = Col("c", "text")->SetDefault(c.from);
    Column* to = Col("c", "text")->SetDefault(c.to);
    EXPECT_EQ(Kind(from, to), c.want);
  }
  // The handle would have answered "equal", so this check is what proves that the cases above were
  // decided without it.
  EXPECT_THAT(db.queries, IsEmpty());
}

TEST_F(PgDiffTest, DefaultsTheServerDecides) {
  Column* from = Col("c", "timestamptz")->SetDefault(a.New<RawExpr>("now()"));
  Column* to = Col("c", "timestamptz")->SetDefault(a.New<RawExpr>("CURRENT_TIMESTAMP"));
  // The two texts differ, so the server is asked, and its "t" makes them equal. With the answer
  // flipped below, the same pair becomes a change.
  EXPECT_EQ(Kind(from, to), NoChange);
  db.equal = false;
  EXPECT_EQ(Kind(from, to), ChangeDefault);
  // Each side stays one operand; a literal side is quoted.
  Column* lit = Col("c", "text")->SetDefault(a.New<Literal>("it's"));
  Column* raw = Col("c", "text")->SetDefault(a.New<RawExpr>("1 < 2"));
  EXPECT_EQ(Kind(lit, raw), ChangeDefault);
  // The first query appears twice because the comparison was made twice and its answer is not
  // kept. Without the parentheses the last one would read 'it''s' = 1 < 2 and no longer compare
  // two whole operands.
  EXPECT_THAT(db.queries, ElementsAre("SELECT (now()) = (CURRENT_TIMESTAMP)", "SELECT (now()) = (CURRENT_TIMESTAMP)",
                                      "SELECT ('it''s') = (1 < 2)"));

  // A failed query must reach the caller as an error; read as "not equal", it would plan a change
  // that may not be needed.
  db.fail = true;
  EXPECT_EQ(Change(from, to).error().Message(), "server gone");

  // Without a handle the texts alone decide.
  Conn none;
  DiffRules offline(&none);
  EXPECT_EQ(*offline.ColumnChange(table, from, to), ChangeDefault);
  // A handle that cannot run the comparison read-only is refused.
  PlainDB plain;
  Conn plain_conn(&plain);
  DiffRules unsafe(&plain_conn);
  // A handle that lacks the capability is an error, unlike having no handle at all, where the
  // differing texts give ChangeDefault.
  EXPECT_EQ(unsafe.ColumnChange(table, from, to).error().Message(),
            "postgres: the database handle cannot compare column defaults");
}

TEST_F(PgDiffTest, Identity) {
  auto with_identity = [&](Identity* id) { return Col("c", "bigint")->AddAttrs({id}); };
  // An empty generation stands for BY DEFAULT, so it differs from ALWAYS.
  EXPECT_EQ(Kind(with_identity(a.New<Identity>("ALWAYS")), with_identity(a.New<Identity>(""))), ChangeAttr);
  // Left out on one side and written out on the other, BY DEFAULT with start 1 and increment 1 is
  // the same identity.
  EXPECT_EQ(
      Kind(with_identity(a.New<Identity>("")), with_identity(a.New<Identity>("BY DEFAULT", a.New<Sequence>(1, 1)))),
      NoChange);
  EXPECT_EQ(Kind(with_identity(a.New<Identity>("")), Col("c", "bigint")), ChangeAttr);
  EXPECT_EQ(Kind(with_identity(a.New<Identity>("", a.New<Sequence>(1, 2))),
                 with_identity(a.New<Identity>("", a.New<Sequence>(1, 1)))),
            ChangeAttr);
  // Zero start and increment are completed in the shared sequence itself.
  auto* seq = a.New<Sequence>(0, 0);
  std::optional<Identity> id = IdentityOf({a.New<Identity>("", seq)});
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->Generation, "BY DEFAULT");
  // This reads the sequence passed in, not the returned copy of the identity: the caller's object
  // itself went from 0 to 1, which matters to anyone who still holds it.
  EXPECT_EQ(seq->Start, 1);
  EXPECT_EQ(seq->Increment, 1);
  EXPECT_FALSE(IdentityOf({}).has_value());
}

TEST_F(PgDiffTest, GeneratedColumns) {
  auto generated = [&](const std::string& x) {
    return Col("c", "tsvector")->SetGeneratedExpr(a.New<GeneratedExpr>(x));
  };
  // Direction matters. Turning a generated column into a plain one is an ordinary change, while
  // plain to generated, or one expression to another, fails with an error. Outer parentheses
  // around the expression do not count as a difference.
  EXPECT_EQ(Kind(generated("to_tsvector(t)"), Col("c", "tsvector")), ChangeGenerated);
  EXPECT_EQ(Kind(generated("(to_tsvector(t))"), generated("to_tsvector(t)")), NoChange);
  EXPECT_EQ(Change(Col("c", "tsvector"), generated("x")).error().Message(),
            "changing column \"c\" to generated column is not supported (drop and add is required)");
  EXPECT_EQ(Change(generated("x"), generated("y")).error().Message(),
            "changing the generation expression for a column \"c\" is not supported");
}

// ---- indexes ----

TEST_F(PgDiffTest, IndexAttributes) {
  struct Case {
    AttrList from, to;
    bool changed;
  };
  Column* c1 = Col("a", "int");
  Column* c2 = Col("b", "int");
  // A missing attribute equals the server's default: btree, nulls distinct, and storage parameters
  // (false, 128). Zero is not completed once the other parameter is set, so (true, 0) differs from
  // (true, 128). Included columns are matched by name, so column "a" matches "a" whatever its
  // type. Parentheses around a predicate are overlooked on the from side, but the reverse pair
  // counts as changed.
  const Case cases[] = {
      {{a.New<IndexType>("btree")}, {}, false},
      {{a.New<IndexType>("hash")}, {}, true},
      {{a.New<IndexType>("gin")}, {a.New<IndexType>("GIN")}, false},
      {{a.New<IndexNullsDistinct>(false)}, {}, true},
      {{a.New<IndexNullsDistinct>(true)}, {}, false},
      {{a.New<IndexPredicate>("(a > 0)")}, {a.New<IndexPredicate>("a > 0")}, false},
      {{a.New<IndexPredicate>("a > 0")}, {a.New<IndexPredicate>("(a > 0)")}, true},
      {{a.New<IndexPredicate>("a > 0")}, {}, true},
      {{a.New<IndexInclude>(std::vector<Column*>{c1})}, {}, true},
      {{a.New<IndexInclude>(std::vector<Column*>{c1})}, {a.New<IndexInclude>(std::vector<Column*>{c2})}, true},
      {{a.New<IndexInclude>(std::vector<Column*>{c1})},
       {a.New<IndexInclude>(std::vector<Column*>{Col("a", "x")})},
       false},
      {{a.New<IndexStorageParams>(false, 128)}, {}, false},
      {{a.New<IndexStorageParams>(false, 16)}, {}, true},
      {{a.New<IndexStorageParams>(true, 0)}, {a.New<IndexStorageParams>(true, 128)}, true},
      {{a.New<IndexStorageParams>(true, 16)}, {a.New<IndexStorageParams>(true, 16)}, false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(rules.IndexAttrChanged(cases[i].from, cases[i].to), cases[i].changed) << "case " << i;
  }
}

TEST_F(PgDiffTest, IndexPartAttributes) {
  // Builds an index with a single part. Part attributes and index attributes are kept apart
  // because the constraint that switches the comparison mode sits on the index, while operators
  // and classes sit on the part.
  auto index = [&](bool desc, std::vector<Attr*> part_attrs, std::vector<Attr*> index_attrs = {}) {
    Index* idx = a.New<Index>("i")->AddColumns({Col("c", "text")})->AddAttrs(index_attrs);
    idx->Parts[0]->SetDesc(desc)->AddAttrs(part_attrs);
    return idx;
  };
  auto changed = [&](Index* from, Index* to) { return rules.IndexPartAttrChanged(from, to, 0); };
  // PostgreSQL puts nulls first in descending order and last in ascending order unless told
  // otherwise. Spelling out (true, false) on a descending part therefore changes nothing, and
  // neither does (false, true) on an ascending one.
  EXPECT_FALSE(changed(index(true, {}), index(true, {a.New<IndexColumnProperty>(true, false)})));
  EXPECT_TRUE(changed(index(true, {}), index(true, {a.New<IndexColumnProperty>(false, true)})));
  EXPECT_FALSE(changed(index(false, {a.New<IndexColumnProperty>(false, true)}), index(false, {})));
  // Operator classes: the default one may be left out.
  EXPECT_FALSE(changed(index(false, {}), index(false, {a.New<IndexOpClass>("text_ops")})));
  // The class is not the default for text, so leaving it out on one side is a real difference,
  // unlike text_ops above.
  EXPECT_TRUE(changed(index(false, {}), index(false, {a.New<IndexOpClass>("text_pattern_ops")})));
  EXPECT_FALSE(changed(index(false, {a.New<IndexOpClass>("text_pattern_ops")}),
                       index(false, {a.New<IndexOpClass>("text_pattern_ops")})));
  auto* with_params = a.New<IndexOpClass>("gist_trgm_ops");
  with_params->Params.push_back({"siglen", "32"});
  // The class names agree; the siglen parameter on one side is enough to count as a change.
  EXPECT_TRUE(changed(index(false, {a.New<IndexOpClass>("gist_trgm_ops")}), index(false, {with_params})));
  // An exclusion constraint compares operators only.
  AttrList exclude{a.New<Constraint>("ex", "x")};
  // The operator class present on one side alone is ignored here, although for an ordinary index
  // it could count as a difference.
  EXPECT_FALSE(changed(index(false, {a.New<Operator>("="), a.New<IndexOpClass>("a_ops")}, exclude),
                       index(false, {a.New<Operator>("=")}, exclude)));
  EXPECT_TRUE(changed(index(false, {a.New<Operator>("=")}, exclude), index(false, {a.New<Operator>("&&")}, exclude)));
}

TEST_F(PgDiffTest, GeneratedIndexNames) {
  Table* users = a.New<Table>("users");
  Column* email = Col("email", "text");
  auto named = [&](const std::string& n) { return a.New<Index>(n)->AddColumns({email}); };
  // A generated name is the table, the column and "key", joined by underscores, with an optional
  // number that must be positive: key2 passes, while key0 and key-1 do not. A bare positive number
  // such as 7 is accepted as well, but 0 is not.
  for (const char* yes : {"users_email_key", "users_email_key2", "7"}) {
    EXPECT_TRUE(rules.IsGeneratedIndexName(users, named(yes))) << yes;
  }
  for (const char* no : {"users_email_key0", "users_email_idx", "0", "users_email_key-1"}) {
    EXPECT_FALSE(rules.IsGeneratedIndexName(users, named(no))) << no;
  }
  // The name has the generated form, but an expression part has no column name to build it from,
  // so the index counts as named by the user.
  Index* expr = a.New<Index>("users_email_key")->AddExprs({a.New<RawExpr>("lower(email)")});
  EXPECT_FALSE(rules.IsGeneratedIndexName(users, expr));
}

TEST_F(PgDiffTest, ReferenceActions) {
  // An empty action means the server's default, NO ACTION.
  EXPECT_FALSE(rules.ReferenceChanged("", "NO ACTION"));
  EXPECT_TRUE(rules.ReferenceChanged("", "CASCADE"));
  // The comparison is case-sensitive, so both sides must bring their actions in the same spelling.
  EXPECT_TRUE(rules.ReferenceChanged("CASCADE", "cascade"));
}

// ---- schemas, tables and objects ----

TEST_F(PgDiffTest, SchemaComments) {
  // PostgreSQL itself puts this comment on the public schema. A model that does not mention it
  // must not cause a change, but the same text on schema "app" below is treated like any other
  // comment.
  Schema* live_public = a.New<Schema>("public")->SetComment("standard public schema");
  EXPECT_THAT(rules.SchemaAttrDiff(live_public, a.New<Schema>("public")), IsEmpty());
  Schema* live_other = a.New<Schema>("app")->SetComment("standard public schema");
  Changes changes = rules.SchemaAttrDiff(live_other, a.New<Schema>("app"));
  ASSERT_EQ(changes.size(), 1u);
  auto m = std::dynamic_pointer_cast<ModifyAttr>(changes[0]);
  ASSERT_NE(m, nullptr);
  // A removed comment is expressed as a modification to the empty text, not as a dropped
  // attribute.
  EXPECT_EQ(dynamic_cast<Comment*>(m->To)->Text, "");
}

TEST_F(PgDiffTest, PartitionKeys) {
  auto partitioned = [&](const std::string& kind, const std::string& name) {
    Table* t = a.New<Table>(name);
    auto* p = a.New<Partition>(kind);
    auto* part = a.New<PartitionPart>();
    part->C = Col("created_at", "timestamptz");
    p->Parts.push_back(part);
    return t->AddAttrs({p});
  };
  Table* range = partitioned("range", "logs");
  EXPECT_EQ(*FormatPartition(dynamic_cast<Partition*>(range->Attrs[0])), R"(PARTITION BY RANGE ("created_at"))");
  auto* by_expr = a.New<Partition>("LIST");
  auto* ep = a.New<PartitionPart>();
  ep->X = a.New<RawExpr>("lower(name)");
  // The same part is used twice, since the test needs two entries and not two objects. An
  // expression gets its own parentheses inside the list, while a column is written as a quoted
  // name.
  by_expr->Parts = {ep, ep};
  EXPECT_EQ(*FormatPartition(by_expr), "PARTITION BY LIST ((lower(name)), (lower(name)))");
  // The kind is checked before the parts: this partition has no parts either, yet the error is
  // about the unknown type. The kind is upper-cased first, which is why the message says TREE.
  EXPECT_EQ(FormatPartition(a.New<Partition>("tree")).error().Message(), "unknown partition type: \"TREE\"");
  EXPECT_EQ(FormatPartition(a.New<Partition>("hash")).error().Message(), "missing parts for partition key");

  // "range" and "RANGE" format to the same clause, so the tables agree. Adding, dropping or
  // changing a key is an error and not a change, because the table would have to be recreated.
  EXPECT_THAT(*rules.TableAttrDiff(range, partitioned("RANGE", "logs")), IsEmpty());
  EXPECT_EQ(rules.TableAttrDiff(range, partitioned("LIST", "logs")).error().Message(),
            "partition key of table \"logs\" cannot be changed from PARTITION BY RANGE (\"created_at\") to "
            "PARTITION BY LIST (\"created_at\") (drop and add is required)");
  EXPECT_EQ(rules.TableAttrDiff(a.New<Table>("logs"), range).error().Message(),
            "partition key cannot be added to \"logs\" (drop and add is required)");
  EXPECT_EQ(rules.TableAttrDiff(range, a.New<Table>("logs")).error().Message(),
            "partition key cannot be dropped from \"logs\" (drop and add is required)");
}

TEST_F(PgDiffTest, TableCommentsAndChecks) {
  Table* from = a.New<Table>("t")->SetComment("old");
  Table* to = a.New<Table>("t")->SetComment("new");
  // Checks pair by name. The two "ck" expressions differ by outer parentheses alone, so the
  // ModifyCheck expected below comes from NO INHERIT. The unnamed check has no counterpart and
  // becomes an AddCheck.
  Check* ck = a.New<Check>("ck", "(a > 0)");
  Check* ck_no_inherit = a.New<Check>("ck", "a > 0")->AddAttrs({a.New<NoInherit>()});
  from->AddChecks({ck, a.New<Check>("gone", "b > 0")});
  to->AddChecks({ck_no_inherit, a.New<Check>("", "c > 0")});
  Changes changes = *rules.TableAttrDiff(from, to);
  ASSERT_EQ(changes.size(), 4u);
  EXPECT_EQ(base::Sprintf("%T %T %T %T", changes[0], changes[1], changes[2], changes[3]),
            "*schema.ModifyAttr *schema.ModifyCheck *schema.DropCheck *schema.AddCheck");
  auto m = std::dynamic_pointer_cast<ModifyCheck>(changes[1]);
  // The change points at the objects passed in, not at copies, so the tables must live as long as
  // the changes do.
  EXPECT_EQ(m->From, ck);
  EXPECT_EQ(m->To, ck_no_inherit);
}

TEST_F(PgDiffTest, EnumObjects) {
  auto enum_type = [&](const std::string& name, std::vector<std::string> values) {
    return a.New<EnumType>(name, std::move(values));
  };
  Schema* from = a.New<Schema>("s");
  Schema* to = a.New<Schema>("s");
  EnumType* same_from = enum_type("same", {"a", "b"});
  EnumType* grown_from = enum_type("grown", {"a"});
  EnumType* grown_to = enum_type("grown", {"a", "b"});
  EnumType* gone = enum_type("gone", {"x"});
  // Names are matched with their case, so "gone" and "Gone" are a drop and an add, not one enum.
  EnumType* cased = enum_type("Gone", {"x"});
  from->AddObjects({same_from, grown_from, gone, a.New<DomainType>("dom", nullptr)});
  // The domain on one side and the sequence on the other yield no change here, which the count of
  // three below confirms.
  to->AddObjects({enum_type("same", {"a", "b"}), grown_to, cased, a.New<Sequence>(1, 1)});
  Changes changes = *rules.SchemaObjectDiff(from, to);
  ASSERT_EQ(changes.size(), 3u);
  auto modify = std::dynamic_pointer_cast<ModifyObject>(changes[0]);
  ASSERT_NE(modify, nullptr);
  EXPECT_EQ(modify->From, grown_from);
  EXPECT_EQ(modify->To, grown_to);
  EXPECT_EQ(std::dynamic_pointer_cast<DropObject>(changes[1])->O, gone);
  EXPECT_EQ(std::dynamic_pointer_cast<AddObject>(changes[2])->O, cased);
  // Reordered labels are a modification too.
  Schema* reordered = a.New<Schema>("s")->AddObjects({enum_type("same", {"b", "a"})});
  Schema* same = a.New<Schema>("s")->AddObjects({same_from});
  EXPECT_EQ(rules.SchemaObjectDiff(same, reordered)->size(), 1u);
  // Null realms are accepted and give no changes; enums are compared per schema, through
  // SchemaObjectDiff.
  EXPECT_THAT(*rules.RealmObjectDiff(nullptr, nullptr), IsEmpty());
}

TEST_F(PgDiffTest, AnnotateChanges) {
  Index* dropped = a.New<Index>("d");
  Index* added = a.New<Index>("n");
  auto drop = std::make_shared<DropIndex>(dropped);
  auto add = std::make_shared<AddIndex>(added);
  auto outside = std::make_shared<DropIndex>(dropped);
  // The test keeps shared pointers to the changes it puts in the list, so marks made in place can
  // be read directly. The last entry stands outside any table modification and must stay unmarked.
  Changes changes{std::make_shared<ModifyTable>(table, Changes{drop, add}), outside};

  sqlschema::DiffOptions none;
  // An Error that converts to false means success. Without Extra the list is left as it was.
  ASSERT_FALSE(rules.AnnotateChanges(changes, none));
  EXPECT_THAT(drop->Extra, IsEmpty());

  // The block asks for concurrent drops and says nothing about adds, so the added index must
  // remain unmarked.
  base::Object block{{"drop", base::Value(true)}};
  sqlschema::DiffOptions opts;
  opts.Extra = ExtraSettings{base::Value(base::Object{{"concurrent_index", base::Value(block)}})};
  ASSERT_FALSE(rules.AnnotateChanges(changes, opts));
  ASSERT_EQ(drop->Extra.size(), 1u);
  EXPECT_EQ(base::Sprintf("%T", drop->Extra[0]), "*postgres.Concurrently");
  EXPECT_THAT(add->Extra, IsEmpty());
  EXPECT_THAT(outside->Extra, IsEmpty());

  sqlschema::DiffOptions wrong;
  wrong.Extra = 42;
  EXPECT_EQ(rules.AnnotateChanges(changes, wrong).Message(), "postgres: unexpected DiffOptions.Extra type int");
  sqlschema::DiffOptions bad_flag;
  bad_flag.Extra = ExtraSettings{
      base::Value(base::Object{{"concurrent_index", base::Value(base::Object{{"add", base::Value("yes")}})}})};
  // The string "yes" is not taken as true: a flag of the wrong type is an error that names its
  // full path.
  EXPECT_EQ(rules.AnnotateChanges(changes, bad_flag).Message(),
            "postgres: decoding extra settings: concurrent_index.add must be a boolean");
}

TEST(QuoteTest, SafeLiterals) {
  // Texts are always quoted, even when they look like a literal already.
  EXPECT_EQ(Quote("abc"), "'abc'");
  // The same input passes through AsLiteral unchanged below. Texts such as comments and labels
  // need Quote, because their own quotes are part of the content.
  EXPECT_EQ(Quote("'abc'"), "'''abc'''");
  EXPECT_EQ(Quote("it's"), "'it''s'");
  // Literal defaults pass through when they are exactly one literal.
  EXPECT_EQ(AsLiteral("abc"), "'abc'");
  EXPECT_EQ(AsLiteral("'abc'"), "'abc'");
  EXPECT_EQ(AsLiteral("'it''s'"), "'it''s'");
  EXPECT_EQ(AsLiteral("it's"), "'it''s'");
  // Looks quoted to a backslash-escaping reader, but is not one literal.
  EXPECT_EQ(AsLiteral(R"('x\' ; DROP TABLE t; --')"), R"('''x\'' ; DROP TABLE t; --''')");
  // A lone quote opens a literal and never closes it, so it is quoted as text: the quote doubled
  // plus the two enclosing ones makes four.
  EXPECT_EQ(AsLiteral("'"), "''''");
  EXPECT_EQ(TrimCast("'abc'::text"), "'abc'");
  EXPECT_EQ(TrimCast("'abc'::character varying"), "'abc'");
  // The brackets after "::" are neither letters nor spaces, so the cast stays. The digits and
  // parentheses of varchar(10) below keep theirs for the same reason.
  EXPECT_EQ(TrimCast("'{}'::integer[]"), "'{}'::integer[]");
  EXPECT_EQ(TrimCast("'a'::varchar(10)"), "'a'::varchar(10)");
  EXPECT_EQ(TrimCast("now()"), "now()");
}

// ---- whole realms ----

class ConvergenceTest : public ::testing::Test {
 protected:
  // users(id bigint pk, email varchar(255) unique, name text default 'anon',
  //       created_at timestamptz default now(), status status, team_id bigint fk)
  // teams(id bigint pk); enum status(active, gone); index on (created_at DESC).
  // The live side spells everything as inspection reports it; the desired side
  // as the data model writes it.
  Realm* Build(bool live) {
    // Both forms come from one function, so an edit to the model reaches both sides, and the
    // places that branch on `live` are the differences in spelling that the rules must see
    // through.
    Realm* r = a.New<Realm>();
    Schema* s = a.New<Schema>("public");
    r->AddSchemas({s});
    if (live) s->SetComment("standard public schema");
    auto* status = a.New<EnumType>("status", std::vector<std::string>{"active", "gone"});
    status->Schema = s;
    s->AddObjects({status});

    Table* teams = a.New<Table>("teams");
    Column* team_pk = Column_(live ? "int8" : "bigint");
    team_pk->Name = "id";
    teams->AddColumns({team_pk})->SetPrimaryKey(Key(live, "teams_pkey", {team_pk}));

    Table* users = a.New<Table>("users");
    Column* id = Column_("bigint");
    id->Name = "id";
    Column* email = Column_(live ? "character varying(255)" : "varchar(255)");
    email->Name = "email";
    // The live default is a literal that still carries its cast, the desired one a raw expression.
    // Both come down to 'anon' by text, so this column does not add a query.
    Column* name = Column_("text")->SetDefault(live ? static_cast<Expr*>(a.New<Literal>("'anon'::text"))
                                                    : static_cast<Expr*>(a.New<RawExpr>("'anon'")));
    name->Name = "name";
    Column* created = Column_("timestamptz")->SetDefault(a.New<RawExpr>(live ? "now()" : "CURRENT_TIMESTAMP"));
    created->Name = "created_at";
    Column* st = a.New<Column>("status")->SetType(status)->SetNull(true);
    Column* team = Column_("bigint", true);
    team->Name = "team_id";
    users->AddColumns({id, email, name, created, st, team})->SetPrimaryKey(Key(live, "users_pkey", {id}));

    // The desired index has no name. It can still pair with the live one because users_email_key
    // has the form the server generates for this table and column.
    Index* unique = a.New<Index>(live ? "users_email_key" : "", true)->AddColumns({email});
    Index* by_time = a.New<Index>("users_created_at_idx");
    if (live) {
      unique->AddAttrs({a.New<IndexType>("btree"), a.New<Constraint>("users_email_key", "u")});
      // These are the defaults for an ascending part, so the desired side leaves them out.
      unique->Parts[0]->AddAttrs({a.New<IndexColumnProperty>(false, true)});
      by_time->AddAttrs({a.New<IndexType>("btree")})->AddColumns({created});
      by_time->Parts[0]->SetDesc(true)->AddAttrs({a.New<IndexColumnProperty>(true, false)});
      for (IndexPart* p : by_time->Parts) p->SeqNo = 1;
    } else {
      auto* part = a.New<IndexPart>();
      part->C = created;
      part->Desc = true;
      by_time->Parts.push_back(part);
    }
    users->AddIndexes({unique, by_time});
    ForeignKey* fk = a.New<ForeignKey>("users_team_id_fkey")->AddColumns({team})->SetRefTable(teams);
    fk->AddRefColumns({team_pk})->SetOnDelete(live ? "SET NULL" : "SET NULL");
    // Inspection spells out the default action where the model leaves it empty.
    if (live) fk->SetOnUpdate("NO ACTION");
    users->AddForeignKeys({fk});
    s->AddTables({teams, users});
    return r;
  }

  // The column is named "c" until the caller renames it. The parse result is used unchecked, so
  // the type must be one that ParseType accepts.
  Column* Column_(const std::string& type, bool null = false) {
    return a.New<Column>("c")->SetType(*ParseType(a, type))->SetNull(null);
  }

  // The live key has a name, the unique flag, the index type and a "p" constraint; the desired one
  // has just its columns. None of this may count as a difference.
  Index* Key(bool live, const std::string& name, std::vector<Column*> cols) {
    Index* pk = a.New<Index>(live ? name : "", live)->AddColumns(cols);
    if (live) pk->AddAttrs({a.New<IndexType>("btree"), a.New<Constraint>(name, "p")});
    return pk;
  }

  Arena a;
  FakeDB db;
  Conn c{&db};
  DiffRules rules{&c};
  sqlx::Diff differ{&rules};
};

TEST_F(ConvergenceTest, LiveAndModelFormsDiffToNothing) {
  // The two calls share the arena but no objects, so nothing can match merely by being the same
  // pointer.
  auto changes = differ.RealmDiff(Build(true), Build(false), {});
  ASSERT_TRUE(changes.ok()) << changes.error().Message();
  EXPECT_THAT(*changes, IsEmpty());
  // Only now() against CURRENT_TIMESTAMP needed the server.
  EXPECT_THAT(db.queries, ElementsAre("SELECT (now()) = (CURRENT_TIMESTAMP)"));
}

TEST_F(ConvergenceTest, DesignedDifferences) {
  Realm* live = Build(true);
  Realm* desired = Build(false);
  Schema* s = desired->Schemas[0];
  Table* users = s->Table("users");
  // Enum value added, email widened and nullable, status dropped, a new column,
  // the time index ascending, the foreign key cascading, a new table.
  dynamic_cast<EnumType*>(s->Objects[0])->Values.push_back("banned");
  Column* email = users->Column("email");
  email->SetType(*ParseType(a, "varchar(320)"))->SetNull(true);
  // Position 4 is "status", after id, email, name and created_at.
  users->Columns.erase(users->Columns.begin() + 4);
  users->AddColumns({Column_("text", true)});
  users->Columns.back()->Name = "bio";
  users->Index("users_created_at_idx")->Parts[0]->Desc = false;
  users->ForeignKeys[0]->SetOnDelete("CASCADE");
  s->AddTables({a.New<Table>("audit")->AddColumns({Column_("jsonb")})});

  // The handle still answers "equal", so the differing created_at defaults do not add a change to
  // the users table.
  auto changes = differ.RealmDiff(live, desired, {});
  ASSERT_TRUE(changes.ok()) << changes.error().Message();
  ASSERT_EQ(changes->size(), 3u);
  // The order is part of the check: the enum modification comes before the table changes, and the
  // new table comes last.
  EXPECT_EQ(base::Sprintf("%T %T %T", (*changes)[0], (*changes)[1], (*changes)[2]),
            "*schema.ModifyObject *schema.ModifyTable *schema.AddTable");
  auto mt = std::dynamic_pointer_cast<ModifyTable>((*changes)[1]);
  ASSERT_EQ(mt->Changes.size(), 5u);
  EXPECT_EQ(
      base::Sprintf("%T %T %T %T %T", mt->Changes[0], mt->Changes[1], mt->Changes[2], mt->Changes[3], mt->Changes[4]),
      "*schema.ModifyColumn *schema.DropColumn *schema.AddColumn *schema.ModifyIndex *schema.ModifyForeignKey");
  // Both edits to email arrive as one ModifyColumn with two bits set, not as two changes.
  EXPECT_EQ(std::dynamic_pointer_cast<ModifyColumn>(mt->Changes[0])->Change, ChangeNull | ChangeType);
  EXPECT_EQ(std::dynamic_pointer_cast<DropColumn>(mt->Changes[1])->C->Name, "status");
  EXPECT_EQ(std::dynamic_pointer_cast<AddColumn>(mt->Changes[2])->C->Name, "bio");
  EXPECT_EQ(std::dynamic_pointer_cast<ModifyIndex>(mt->Changes[3])->Change, ChangeParts);
  EXPECT_EQ(std::dynamic_pointer_cast<ModifyForeignKey>(mt->Changes[4])->Change, ChangeDeleteAction);
}

}  // namespace
}  // namespace tessaro::postgres::internal
