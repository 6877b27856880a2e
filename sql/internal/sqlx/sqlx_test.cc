/*
 * Exercises the expression-text functions on boundary inputs, the query helpers against in-memory
 * rows and small fake queriers, and the foreign-key helpers on a hand-built pair of schemas.
 * MemRows stands in for a database result: it takes a column count, the rows and optionally an
 * error to report once the rows run out, and it records whether it was closed. The foreign-key
 * test runs in stages on shared objects, so the order of its steps matters.
 */
#include "sql/internal/sqlx/sqlx.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tessaro::sqlx {
namespace {

using sqlschema::MemRows;
using ::testing::ElementsAre;

TEST(ExprTextTest, IsQuoted) {
  // Two characters are the shortest quoted text; a single quote character cannot be both ends.
  EXPECT_TRUE(IsQuoted("''", "'"));
  EXPECT_FALSE(IsQuoted("'", "'"));
  EXPECT_TRUE(IsQuoted("'it''s'", "'"));
  EXPECT_FALSE(IsQuoted("'a'b'", "'"));
  // With two candidate quotes, the single quote fails on the first character and the double quote
  // is then tried.
  EXPECT_TRUE(IsQuoted(R"("a\"b")", "'\""));
  EXPECT_FALSE(IsQuoted("abc", "'\""));
  // The loose test the comparison helpers rely on: a backslash escapes.
  EXPECT_TRUE(IsQuoted(R"('x\' b')", "'"));
}

TEST(ExprTextTest, IsLiteralNumber) {
  // The third value has 17 hex digits but only one after the leading zeros, so it still fits in 64
  // bits.
  for (const char* yes :
       {"0x1F", "0XFFFFFFFFFFFFFFFF", "0x00000000000000001", "42", "-1.5e-3", "+.5", "5.", "Inf", "-infinity", "NaN"}) {
    EXPECT_TRUE(IsLiteralNumber(yes)) << yes;
  }
  // The third value needs 65 bits, and "1e400" is well formed but exceeds a double.
  for (const char* no : {"0x", "0x1G", "0x10000000000000000", "abc", "", "1e", "1e400", "1_000", "- 1"}) {
    EXPECT_FALSE(IsLiteralNumber(no)) << no;
  }
}

TEST(ExprTextTest, ExprLastIndexAndMayWrap) {
  EXPECT_EQ(ExprLastIndex("f(a, b), c"), 6);
  EXPECT_EQ(ExprLastIndex("a"), 0);
  // The comma at 2 is inside the quotes, so the item ends at the closing quote, index 4.
  EXPECT_EQ(ExprLastIndex("'a,b', c"), 4);
  EXPECT_EQ(ExprLastIndex("a)"), -1);
  EXPECT_EQ(ExprLastIndex("'abc"), -1);
  // An empty list has no last character, and MayWrap depends on this -1 to leave "()" alone.
  EXPECT_EQ(ExprLastIndex(""), -1);
  EXPECT_EQ(ExprLastIndex("(a"), -1);

  EXPECT_EQ(MayWrap("name"), "(name)");
  EXPECT_EQ(MayWrap("(x > 0)"), "(x > 0)");
  // The first and last characters are parentheses but belong to different pairs, so a new pair is
  // added.
  EXPECT_EQ(MayWrap("(a) AND (b)"), "((a) AND (b))");
  EXPECT_EQ(MayWrap("()"), "()");
  // The inner text is a list whose first item ends at 0, not 3, so the existing pair does not
  // count as enclosing one expression.
  EXPECT_EQ(MayWrap("(a, b)"), "((a, b))");
}

TEST(ExprTextTest, DefaultValue) {
  sqlschema::Arena a;
  auto* c = a.New<sqlschema::Column>("c");
  EXPECT_EQ(DefaultValue(c), std::make_pair(std::string(), false));
  c->SetDefault(a.New<sqlschema::RawExpr>("now()"));
  EXPECT_EQ(DefaultValue(c), std::make_pair(std::string("now()"), true));
  c->SetDefault(a.New<sqlschema::Literal>("'x'"));
  EXPECT_EQ(DefaultValue(c), std::make_pair(std::string("'x'"), true));
}

TEST(QueryHelpersTest, ScanOne) {
  MemRows empty(1);
  bool b = false;
  EXPECT_EQ(ScanOne(empty, &b), sqlschema::ErrNoRows());
  EXPECT_TRUE(empty.closed());

  // The second row is never read: b stays true from the first one, and the rows are closed all the
  // same.
  MemRows two(1, {{"t"}, {"f"}});
  EXPECT_FALSE(ScanOne(two, &b));
  EXPECT_TRUE(b);
  EXPECT_TRUE(two.closed());

  base::Error boom = base::New("boom");
  // With no row and a failed iteration, the failure wins over ErrNoRows.
  MemRows failed(1, {}, boom);
  EXPECT_EQ(ScanOne(failed, &b), boom);
}

TEST(QueryHelpersTest, ScanStrings) {
  MemRows rows(1, {{"150018"}, {"v23"}});
  auto got = ScanStrings(rows);
  ASSERT_TRUE(got.ok());
  EXPECT_THAT(*got, ElementsAre("150018", "v23"));
  EXPECT_TRUE(rows.closed());

  // A null cannot be scanned into a plain string, so the whole call fails.
  MemRows nulls(1, {{std::nullopt}});
  EXPECT_FALSE(ScanStrings(nulls).ok());
  // One row is read before the failure, yet the result is the error and not a list of one.
  MemRows broken(1, {{"1"}}, base::New("connection lost"));
  EXPECT_EQ(ScanStrings(broken).error().Message(), "connection lost");
}

// Is neither a pool, a transaction nor a single connection, so SingleConn refuses it. The counter
// shows whether a statement reached this object through a wrapper.
class Plain : public sqlschema::ExecQuerier {
 public:
  base::Result<sqlschema::ExecResult> ExecContext(const sqlschema::Context&, std::string_view,
                                                  const sqlschema::Args&) override {
    ++execs;
    return sqlschema::ExecResult{};
  }
  base::Result<std::unique_ptr<sqlschema::Rows>> QueryContext(const sqlschema::Context&, std::string_view,
                                                              const sqlschema::Args&) override {
    return std::unique_ptr<sqlschema::Rows>(std::make_unique<MemRows>(0));
  }
  int execs = 0;
};

// Adds only the transaction interface to Plain, which is what makes SingleConn accept it.
class Tx : public Plain, public sqlschema::TxQuerier {
 public:
  base::Error Commit() override { return {}; }
  base::Error Rollback() override { return {}; }
};

TEST(QueryHelpersTest, SingleConn) {
  Tx tx;
  auto conn = SingleConn(sqlschema::Context::Background(), &tx);
  ASSERT_TRUE(conn.ok());
  // Goes through the wrapper; the count checked below proves that the call reached tx itself.
  ASSERT_TRUE((*conn)->ExecContext({}, "SELECT 1", {}).ok());
  EXPECT_FALSE((*conn)->Close());
  EXPECT_EQ(tx.execs, 1);

  Plain plain;
  auto err = SingleConn({}, &plain);
  ASSERT_FALSE(err.ok());
  EXPECT_THAT(err.error().Message(), ::testing::StartsWith("cannot obtain a single connection from "));
}

TEST(QueryHelpersTest, NoRows) {
  EXPECT_EQ(NoRows()->QueryContext({}, "SELECT 1", {}).error(), sqlschema::ErrNoRows());
  EXPECT_EQ(NoRows()->ExecContext({}, "SELECT 1", {}).error().Message(),
            "cannot execute statements without a database connection. use Open to create a new Driver");
}

// An action code read as its text, upper-cased.
class Action final : public sqlschema::Scanner {
 public:
  base::Error ScanValue(std::optional<std::string_view> v) override {
    // Keeps the text as it arrives and turns a null into an empty string.
    text = v ? std::string(*v) : "";
    return {};
  }
  std::string String() const { return text; }
  std::string text;
};

// The values follow the order in which TypedSchemaFKs scans its nine columns; the update action
// comes before the delete action, and both are the same for every row.
MemRows::Row FKRow(std::string name, std::string table, std::string column, std::string schema, std::string ref_table,
                   std::string ref_column, std::string ref_schema) {
  return {name, table, column, schema, ref_table, ref_column, ref_schema, "CASCADE", "NO ACTION"};
}

TEST(InspectHelpersTest, TypedSchemaFKsAndLinking) {
  sqlschema::Arena a;
  auto* s = a.New<sqlschema::Schema>("s");
  auto* other = a.New<sqlschema::Schema>("o");
  auto* t = a.New<sqlschema::Table>("t");
  auto* id = a.New<sqlschema::Column>("id");
  auto* pid = a.New<sqlschema::Column>("pid");
  auto* oid = a.New<sqlschema::Column>("oid");
  auto* oid2 = a.New<sqlschema::Column>("oid2");
  t->AddColumns({id, pid, oid, oid2});
  s->AddTables({t});
  auto* ot = a.New<sqlschema::Table>("ot");
  auto* ot_a = a.New<sqlschema::Column>("a");
  auto* ot_b = a.New<sqlschema::Column>("b");
  ot->AddColumns({ot_a, ot_b});
  // Added to the list directly, leaving the table's Schema pointer for LinkSchemaTables to set, as
  // checked after linking.
  other->Tables.push_back(ot);

  // The two "cross" rows share a constraint name, so they build one key with two column pairs;
  // three rows give two keys.
  MemRows rows(9, {
                      FKRow("self", "t", "pid", "s", "t", "id", "s"),
                      FKRow("cross", "t", "oid", "s", "ot", "a", "o"),
                      FKRow("cross", "t", "oid2", "s", "ot", "b", "o"),
                  });
  ASSERT_FALSE(TypedSchemaFKs<Action>(s, rows));
  ASSERT_EQ(t->ForeignKeys.size(), 2u);
  sqlschema::ForeignKey* self = t->ForeignKeys[0];
  EXPECT_EQ(self->RefTable, t);
  // A self-reference uses the real column at once and needs no linking.
  EXPECT_THAT(self->RefColumns, ElementsAre(id));
  EXPECT_EQ(self->OnUpdate, "CASCADE");
  EXPECT_THAT(pid->ForeignKeys, ElementsAre(self));
  sqlschema::ForeignKey* cross = t->ForeignKeys[1];
  EXPECT_THAT(cross->Columns, ElementsAre(oid, oid2));
  EXPECT_NE(cross->RefTable, ot);  // a placeholder until linked
  EXPECT_EQ(cross->RefTable->Schema->Name, "o");

  // Both schemas are passed, since a parent is found only among the schemas given.
  LinkSchemaTables({s, other});
  EXPECT_EQ(cross->RefTable, ot);
  EXPECT_THAT(cross->RefColumns, ElementsAre(ot_a, ot_b));
  EXPECT_EQ(ot->Schema, other);

  MemRows missing_table(9, {FKRow("fk", "nope", "c", "s", "t", "id", "s")});
  EXPECT_EQ(TypedSchemaFKs<Action>(s, missing_table).Message(), "table \"nope\" was not found in schema");
  // The key is attached to t before its column is looked up, so this failing run still leaves "fk"
  // behind; the count of two above holds only before this point.
  MemRows missing_column(9, {FKRow("fk", "t", "nope", "s", "t", "id", "s")});
  EXPECT_EQ(TypedSchemaFKs<Action>(s, missing_column).Message(), "column \"nope\" was not found for fk \"fk\"");
  // A new name and an existing column get this row past the earlier checks, so the missing parent
  // column is what fails.
  MemRows missing_ref(9, {FKRow("fk2", "t", "id", "s", "t", "nope", "s")});
  EXPECT_EQ(TypedSchemaFKs<Action>(s, missing_ref).Message(),
            "referenced column \"nope\" was not found for fk \"fk2\"");
}

}  // namespace
}  // namespace tessaro::sqlx
