/*
 * Checks how a PostgreSQL catalogue is turned into a tree of schemas, tables, columns, enums,
 * indexes and keys, without a server. A scripted handle answers catalogue queries with canned
 * rows; the inspector runs over it, and the tests then look at the resulting realm, the error text
 * or the recorded queries. The fixture supplies the handle, a connection with a server version,
 * and the inspector, while tests load answers into the script before they inspect. Later tests
 * call the parsing helpers directly on text and finally compare operator classes of a live and a
 * desired index.
 */
#include "sql/postgres/internal/inspect.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "sql/internal/sqlx/attrs.h"
#include "sql/postgres/internal/convert.h"

namespace tessaro::postgres::internal {
namespace {

using namespace sqlschema;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using Row = MemRows::Row;

// A database handle that answers each query by the first script entry whose
// marker the query text contains, and records what it was asked.
class ScriptedDB : public ExecQuerier {
 public:
  // An answer is not used up: the same entry serves every later query that matches it, so one
  // entry can answer for several schemas or several inspections.
  struct Answer {
    std::string marker;
    // The width is given apart from the rows because an empty result has no row to take it from.
    int columns;
    std::vector<Row> rows;
    // When set, only queries whose first argument is this text.
    std::string first_arg;
  };
  // Inspection is expected to read and never to execute statements, so an execution comes back as
  // an error.
  base::Result<ExecResult> ExecContext(const Context&, std::string_view q, const Args&) override {
    return base::Errorf("unexpected statement %s", q);
  }
  base::Result<std::unique_ptr<Rows>> QueryContext(const Context&, std::string_view q, const Args& args) override {
    // Recorded before the script is searched, so a query that ends in an error is in the list too,
    // and queries[i] and args[i] belong together.
    queries.emplace_back(q);
    std::vector<std::string> texts;
    for (const base::Value& v : args) texts.push_back(v.string_value());
    // The parameter hides the member of the same name, hence this->.
    this->args.push_back(texts);
    // The first match wins. A second entry for the same marker is reached only if the first is
    // limited to another first argument; tests that need a different answer clear the script.
    for (const Answer& a : script) {
      if (q.find(a.marker) != std::string_view::npos &&
          (a.first_arg.empty() || (!texts.empty() && texts[0] == a.first_arg))) {
        return std::unique_ptr<Rows>(std::make_unique<MemRows>(a.columns, a.rows));
      }
    }
    // An unscripted query fails the inspection instead of looking like an empty result, so a
    // forgotten answer shows up in the error text.
    return base::Errorf("unexpected query %s", q);
  }
  void Answer_(std::string marker, int columns, std::vector<Row> rows, std::string first_arg = "") {
    script.push_back({std::move(marker), columns, std::move(rows), std::move(first_arg)});
  }
  std::vector<Answer> script;
  std::vector<std::string> queries;
  std::vector<std::vector<std::string>> args;
};

// Markers are fragments of the query text. If a query is reworded so that its fragment disappears,
// the tests that script it fail with "unexpected query" until the marker is changed as well.
constexpr const char* kSchemas = "obj_description(oid) AS comment";
constexpr const char* kEnums = "enum_value";
constexpr const char* kTables = "partition_strategy";
constexpr const char* kColumns = "format_type(a.atttypid";
constexpr const char* kIndexes = "opclass_default";
constexpr const char* kFKs = "confdeltype";
constexpr const char* kChecks = "no_inherit";

// SQL NULL in a row, as opposed to an empty string.
std::optional<std::string> N() { return std::nullopt; }

// One row of the column query, with the fields a test sets by name.
struct ColumnRow {
  // Defaults describe a plain NOT NULL integer column c of table t. Designated initializers must
  // follow the order of declaration, so moving a field here can stop the tests below from
  // compiling.
  std::string table = "t", name = "c", data_type = "integer", fmtype = "integer", nullable = "NO";
  std::optional<std::string> def, interval, collation, is_identity = "NO", start, increment, last, generation,
                                                       generated, comment, typtype = "b";
  std::optional<std::string> size, precision, time_precision, scale;
  Row Get() const {
    // The inspector reads by position: these 23 values match the width of 23 given with the column
    // answers. Positions 11, 21 and 22, counted from 0, have no field and are NULL in every row.
    return Row{table,          name,       data_type, fmtype,  nullable,  def,         size,  precision,
               time_precision, scale,      interval,  N(),     collation, is_identity, start, increment,
               last,           generation, generated, comment, typtype,   N(),         N()};
  }
};

class InspectTest : public ::testing::Test {
 protected:
  // A failed inspection is reported here and yields a null realm. The expectation does not stop
  // the caller, which therefore has to assert that the pointer is not null before using it.
  Owned<Realm> Realm_(const std::vector<std::string>& schemas = {"s"}) {
    InspectRealmOption o;
    o.Schemas = schemas;
    auto r = insp.InspectRealm(Context::Background(), &o);
    EXPECT_TRUE(r.ok()) << r.error().Message();
    return r.ok() ? *r : nullptr;
  }
  // Success gives the text "no error", so a test that expects a failure shows a readable mismatch.
  std::string RealmError() {
    InspectRealmOption o;
    o.Schemas = {"s"};
    auto r = insp.InspectRealm(Context::Background(), &o);
    return r.ok() ? "no error" : r.error().Message();
  }
  // Scripts the steps up to the columns: schema s, no enums, and table t with OID 1. Index,
  // foreign key and check answers are left to the caller, either through NoKeys or one by one.
  void OneTable(std::vector<Row> columns) {
    db.Answer_(kSchemas, 2, {{"s", N()}});
    db.Answer_(kEnums, 4, {});
    db.Answer_(kTables, 7, {{"1", "s", "t", N(), N(), N(), N()}});
    db.Answer_(kColumns, 23, std::move(columns));
  }
  // Empty but present answers: the queries are allowed and find nothing.
  void NoKeys() {
    db.Answer_(kIndexes, 20, {});
    db.Answer_(kFKs, 9, {});
    db.Answer_(kChecks, 6, {});
  }

  // Members are built in the order of declaration. The connection points to db and the inspector
  // to the connection, so these three lines cannot be reordered.
  ScriptedDB db;
  Conn c{&db, 150000};
  SchemaInspector insp{&c};
};

// No names means all but the system schemas, one empty name means the current schema, one name an
// equality, and several names an IN list. The expected filters end in ORDER, which pins down that
// no further condition follows.
TEST_F(InspectTest, SchemaFilters) {
  db.Answer_(kSchemas, 2, {});
  struct Case {
    std::vector<std::string> names;
    std::string filter;
    std::vector<std::string> args;
  } cases[] = {
      {{},
       "nspname NOT IN ('information_schema', 'pg_catalog', 'pg_toast', 'crdb_internal', 'pg_extension') AND "
       "nspname NOT LIKE 'pg_%temp_%' ORDER",
       {}},
      {{""}, "nspname = CURRENT_SCHEMA() ORDER", {}},
      {{"a"}, "nspname = $1 ORDER", {"a"}},
      {{"a", "b"}, "nspname IN ($1, $2) ORDER", {"a", "b"}},
  };
  // The records are cleared in each round so that index 0 is the query of the current case; the
  // empty schema answer stays and serves all four.
  for (const Case& cs : cases) {
    db.queries.clear();
    db.args.clear();
    InspectRealmOption o;
    o.Schemas = cs.names;
    auto r = insp.InspectRealm(Context::Background(), &o);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    // No schema found: no enum or table query.
    ASSERT_EQ(db.queries.size(), 1u);
    EXPECT_THAT(db.queries[0], HasSubstr(cs.filter));
    EXPECT_EQ(db.args[0], cs.args);
    EXPECT_THAT((*r)->Schemas, IsEmpty());
  }
}

// With the mode limited to schemas, the enums are still loaded but tables are not. No table answer
// is scripted, so a table query would fail the inspection.
TEST_F(InspectTest, SchemasAndEnumsOnly) {
  db.Answer_(kSchemas, 2, {{"a", "it's"}, {"s", N()}});
  // The rows of the two enums alternate. Values must be gathered per enum and not per run of
  // neighbouring rows, and keep their order: e gets x, y and f gets p, q.
  db.Answer_(kEnums, 4, {{"a", "10", "e", "x"}, {"s", "11", "f", "p"}, {"a", "10", "e", "y"}, {"s", "11", "f", "q"}});
  InspectRealmOption o;
  o.Schemas = {"a", "s"};
  o.Mode = InspectSchemas;
  auto r = insp.InspectRealm(Context::Background(), &o);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  ASSERT_EQ((*r)->Schemas.size(), 2u);
  EXPECT_EQ(db.queries.size(), 2u);
  // The names of the schemas are bound as parameters, one placeholder for each of the two.
  EXPECT_THAT(db.queries[1], HasSubstr("n.nspname IN ($1, $2)"));
  Schema* a = (*r)->Schemas[0];
  // Links point both ways: the schema to its realm, and below, the enum to its schema.
  EXPECT_EQ(a->Realm, r->get());
  EXPECT_EQ(sqlx::Find<Comment>(a->Attrs)->Text, "it's");
  ASSERT_EQ(a->Objects.size(), 1u);
  auto* e = dynamic_cast<EnumType*>(a->Objects[0]);
  EXPECT_EQ(e->T, "e");
  EXPECT_EQ(e->Schema, a);
  EXPECT_THAT(e->Values, ElementsAre("x", "y"));
  EXPECT_THAT(dynamic_cast<EnumType*>((*r)->Schemas[1]->Objects[0])->Values, ElementsAre("p", "q"));
}

// A single schema must match exactly one row. No row gives a not-found error, worded differently
// for a named schema and for the current one, and two rows give an error with the count.
TEST_F(InspectTest, InspectSchemaNotFound) {
  db.Answer_(kSchemas, 2, {});
  auto named = insp.InspectSchema(Context::Background(), "x", nullptr);
  EXPECT_EQ(named.error().Message(), "postgres: schema \"x\" was not found");
  // The type of the error matters besides its text, since callers can tell a missing schema from a
  // failed query by it.
  EXPECT_NE(base::As<NotExistError>(named.error()), nullptr);
  EXPECT_EQ(insp.InspectSchema(Context::Background(), "", nullptr).error().Message(),
            "postgres: current_schema() defined in search_path was not found");
  // Without the clearing, the earlier empty answer would keep matching first.
  db.script.clear();
  db.Answer_(kSchemas, 2, {{"x", N()}, {"x", N()}});
  EXPECT_EQ(insp.InspectSchema(Context::Background(), "x", nullptr).error().Message(),
            "postgres: 2 schemas were found for \"x\"");
}

TEST_F(InspectTest, TablesPartitionsAndChecks) {
  db.Answer_(kSchemas, 2, {{"s", N()}});
  db.Answer_(kEnums, 4, {});
  // Table p has the partition key "2 0 0". Number 2 is its second column, k; each 0 takes the next
  // entry of the expression list, so the parts become k, lower(k) and (a + 1).
  db.Answer_(kTables, 7,
             {{"7", "s", "p", "NULL", "2 0 0", "r", "lower(k), (a + 1)"}, {"8", "s", "t", "hi", N(), N(), N()}});
  db.Answer_(kColumns, 23,
             {ColumnRow{.table = "p", .name = "a"}.Get(), ColumnRow{.table = "p", .name = "k"}.Get(),
              ColumnRow{.table = "t", .name = "x"}.Get(), ColumnRow{.table = "t", .name = "y"}.Get()});
  db.Answer_(kIndexes, 20, {});
  db.Answer_(kFKs, 9, {});
  // One row per column of a check: the two rows of "both" become one check with columns x and y,
  // while "pos" has a single row. The last field tells whether the check is NO INHERIT.
  db.Answer_(kChecks, 6,
             {{"t", "both", "(x < y)", "x", "{1,2}", "f"},
              {"t", "both", "(x < y)", "y", "{1,2}", "f"},
              {"t", "pos", "(x > 0)", "x", "{1}", "t"}});
  Owned<Realm> r = Realm_();
  ASSERT_NE(r, nullptr);
  Schema* s = r->Schemas[0];
  Table* p = s->Table("p");
  EXPECT_EQ(sqlx::Find<Comment>(p->Attrs), nullptr);  // "NULL" is no comment
  EXPECT_EQ(sqlx::Find<OID>(p->Attrs)->V, 7);
  auto* part = sqlx::Find<Partition>(p->Attrs);
  ASSERT_NE(part, nullptr);
  EXPECT_EQ(part->T, "RANGE");
  ASSERT_EQ(part->Parts.size(), 3u);
  // The part refers to the column object of the table itself, not to a lookalike, hence the
  // comparison of pointers.
  EXPECT_EQ(part->Parts[0]->C, p->Column("k"));
  EXPECT_EQ(dynamic_cast<RawExpr*>(part->Parts[1]->X)->X, "lower(k)");
  EXPECT_EQ(dynamic_cast<RawExpr*>(part->Parts[2]->X)->X, "(a + 1)");

  // The tables of a schema travel as one parameter list.
  EXPECT_THAT(db.queries[3], HasSubstr("t1.table_name IN ($2, $3)"));
  // Argument $1 is the schema, so the placeholders of the table names start at $2. The query is
  // the fourth, after those for schemas, enums and tables.
  EXPECT_THAT(db.args[3], ElementsAre("s", "p", "t"));

  Table* t = s->Table("t");
  EXPECT_EQ(sqlx::Find<Comment>(t->Attrs)->Text, "hi");
  std::vector<Check*> checks;
  for (Attr* a : t->Attrs) {
    if (auto* c = dynamic_cast<Check*>(a)) checks.push_back(c);
  }
  // Three rows, two checks: the rows of one name were merged.
  ASSERT_EQ(checks.size(), 2u);
  EXPECT_EQ(checks[0]->Name, "both");
  EXPECT_THAT(dynamic_cast<CheckColumns*>(checks[0]->Attrs[0])->Columns, ElementsAre("x", "y"));
  EXPECT_EQ(sqlx::Find<NoInherit>(checks[0]->Attrs), nullptr);
  EXPECT_NE(sqlx::Find<NoInherit>(checks[1]->Attrs), nullptr);
  // The check hangs on the columns it uses as well as on the table, and it is the same object in
  // both places.
  EXPECT_EQ(sqlx::Find<Check>(t->Column("y")->Attrs), checks[0]);
}

// Each row breaks one rule: an empty table name, a schema outside the realm, an unknown strategy,
// a key index that is no number, one beyond the table's single column, and an expression whose
// parenthesis is not closed.
TEST_F(InspectTest, TableAndPartitionErrors) {
  struct Case {
    Row table;
    std::string error;
  } cases[] = {
      {{"1", "s", "", N(), N(), N(), N()}, "invalid schema or table name: \"s\".\"\""},
      {{"1", "x", "t", N(), N(), N(), N()}, "schema \"x\" was not found in realm"},
      {{"1", "s", "t", N(), "1", "z", N()}, "postgres: unexpected partition strategy \"z\""},
      {{"1", "s", "t", N(), "1 x", "l", N()}, "postgres: faild parsing partition key index \"x\""},
      {{"1", "s", "t", N(), "9", "h", N()}, "postgres: unexpected column index 9"},
      {{"1", "s", "t", N(), "0", "r", "lower(k"}, "postgres: no expression found in partition key: \"lower(k\""},
  };
  for (const Case& cs : cases) {
    // A script from the previous round would answer first with the old table row.
    db.script.clear();
    db.Answer_(kSchemas, 2, {{"s", N()}});
    db.Answer_(kEnums, 4, {});
    db.Answer_(kTables, 7, {cs.table});
    db.Answer_(kColumns, 23, {ColumnRow{}.Get()});
    NoKeys();
    // Messages are compared as a whole, so a change of wording in the inspector has to be repeated
    // in the cases above.
    EXPECT_EQ(RealmError(), cs.error);
  }
}

TEST_F(InspectTest, ColumnTypesAndDefaults) {
  db.Answer_(kSchemas, 2, {{"public", N()}, {"s", N()}});
  // The name mood exists in both schemas and only_s in s alone, which lets the test see where a
  // name without a qualifier is looked up.
  db.Answer_(kEnums, 4, {{"public", "1", "mood", "x"}, {"s", "2", "mood", "y"}, {"s", "3", "only_s", "z"}});
  db.Answer_(kTables, 7, {{"1", "s", "t", N(), N(), N(), N()}});
  // Each column stands for one way a type or default is reported: sequence defaults first, then
  // literals and casts, enums, an array, a domain, an identity and a generated column.
  db.Answer_(
      kColumns, 23,
      {
          ColumnRow{.name = "ser", .def = "nextval('s.t_ser_seq'::regclass)"}.Get(),
          ColumnRow{.name = "big", .data_type = "bigint", .def = "nextval('t_big_seq'::regclass)"}.Get(),
          ColumnRow{.name = "txt", .data_type = "text", .fmtype = "text", .def = "nextval('t_txt_seq'::regclass)"}
              .Get(),
          ColumnRow{.name = "other", .def = "nextval('counter'::regclass)"}.Get(),
          ColumnRow{.name = "lit", .data_type = "text", .fmtype = "text", .def = "'it''s'::text"}.Get(),
          ColumnRow{.name = "num", .def = "'5'::integer"}.Get(),
          ColumnRow{.name = "flag", .data_type = "boolean", .fmtype = "boolean", .def = "true"}.Get(),
          ColumnRow{.name = "twice", .data_type = "text", .fmtype = "text", .def = "'1'::text::varchar"}.Get(),
          ColumnRow{.name = "m", .data_type = "USER-DEFINED", .fmtype = "mood", .typtype = "e"}.Get(),
          ColumnRow{.name = "o", .data_type = "USER-DEFINED", .fmtype = "s.only_s", .typtype = "e"}.Get(),
          ColumnRow{.name = "ms", .data_type = "ARRAY", .fmtype = "only_s[]"}.Get(),
          ColumnRow{.name = "dom", .data_type = "integer", .fmtype = "posint", .typtype = "d"}.Get(),
          ColumnRow{.name = "id",
                    .data_type = "bigint",
                    .fmtype = "bigint",
                    .is_identity = "YES",
                    .start = "10",
                    .increment = "2",
                    .last = N(),
                    .generation = "ALWAYS",
                    .comment = "nUlL"}
              .Get(),
          ColumnRow{.name = "g", .nullable = "YES", .generated = "(a * 2)", .comment = "c"}.Get(),
      });
  NoKeys();
  Owned<Realm> r = Realm_({"public", "s"});
  ASSERT_NE(r, nullptr);
  Table* t = r->Schemas[1]->Table("t");
  auto type = [&](const std::string& c) { return t->Column(c)->Type->Type; };

  auto* ser = dynamic_cast<SerialType*>(type("ser"));
  ASSERT_NE(ser, nullptr);
  EXPECT_EQ(ser->T, "serial");
  // The schema in front of the sequence name is dropped: 's.t_ser_seq' is recorded as t_ser_seq.
  EXPECT_EQ(ser->SequenceName, "t_ser_seq");
  EXPECT_EQ(t->Column("ser")->Type->Raw, "serial");
  // The serial type stands for the sequence default, so keeping the default too would state it
  // twice.
  EXPECT_EQ(t->Column("ser")->Default, nullptr);
  EXPECT_EQ(dynamic_cast<SerialType*>(type("big"))->T, "bigserial");
  // A sequence default on a non-integer column records nothing.
  EXPECT_NE(dynamic_cast<StringType*>(type("txt")), nullptr);
  EXPECT_EQ(t->Column("txt")->Default, nullptr);
  // The sequence name counter does not turn the column into a serial one; its default stays as a
  // raw expression.
  EXPECT_EQ(dynamic_cast<RawExpr*>(t->Column("other")->Default)->X, "nextval('counter'::regclass)");
  // A text literal loses its cast but keeps its quotes and the doubled quote inside.
  EXPECT_EQ(dynamic_cast<Literal*>(t->Column("lit")->Default)->V, "'it''s'");
  // For a number the quotes go as well: '5'::integer becomes 5.
  EXPECT_EQ(dynamic_cast<Literal*>(t->Column("num")->Default)->V, "5");
  EXPECT_EQ(dynamic_cast<Literal*>(t->Column("flag")->Default)->V, "true");
  // With two casts in a row the text is kept unchanged as a raw expression.
  EXPECT_EQ(dynamic_cast<RawExpr*>(t->Column("twice")->Default)->X, "'1'::text::varchar");

  // Unqualified enum names look in public first when the driver is unbound.
  EXPECT_EQ(type("m"), dynamic_cast<Type*>(r->Schemas[0]->Objects[0]));
  EXPECT_EQ(t->Column("m")->Type->Raw, "mood");
  // The qualifier leads straight to schema s, where only_s is the second enum, at index 1.
  EXPECT_EQ(type("o"), dynamic_cast<Type*>(r->Schemas[1]->Objects[1]));
  auto* arr = dynamic_cast<ArrayType*>(type("ms"));
  ASSERT_NE(arr, nullptr);
  // The name only_s[] has no qualifier and is not in public, so the search goes on to s; the array
  // then holds that very enum object as its element type.
  EXPECT_EQ(arr->Type, dynamic_cast<Type*>(r->Schemas[1]->Objects[1]));
  EXPECT_EQ(t->Column("ms")->Type->Raw, "ARRAY");
  // The type mark d wins over the reported data type: the domain keeps its own name posint and is
  // not reduced to integer.
  EXPECT_EQ(dynamic_cast<UserDefinedType*>(type("dom"))->T, "posint");
  EXPECT_EQ(t->Column("dom")->Type->Raw, "posint");

  auto* id = sqlx::Find<Identity>(t->Column("id")->Attrs);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->Generation, "ALWAYS");
  EXPECT_EQ(id->Sequence->Start, 10);
  EXPECT_EQ(id->Sequence->Increment, 2);
  // A sequence that was never used reports NULL as its last value, which is read as 0.
  EXPECT_EQ(id->Sequence->Last, 0);
  // The text nUlL counts as no comment, whatever its case.
  EXPECT_EQ(sqlx::Find<Comment>(t->Column("id")->Attrs), nullptr);
  EXPECT_EQ(sqlx::Find<GeneratedExpr>(t->Column("g")->Attrs)->Expr, "(a * 2)");
  EXPECT_TRUE(t->Column("g")->Type->Null);
  EXPECT_EQ(sqlx::Find<Comment>(t->Column("g")->Attrs)->Text, "c");
}

TEST_F(InspectTest, ColumnErrors) {
  // The row names a table that was not among the inspected ones.
  OneTable({ColumnRow{.table = "nope"}.Get()});
  NoKeys();
  EXPECT_EQ(RealmError(), "postgres: table \"nope\" was not found in schema");
  db.script.clear();
  db.Answer_(kSchemas, 2, {{"s", N()}});
  db.Answer_(kEnums, 4, {});
  db.Answer_(kTables, 7, {{"1", "s", "t", N(), N(), N(), N()}});
  // Here the column query has no answer. Its failure must come out wrapped with the schema's name;
  // the rest of the text is the query itself, so only the beginning is matched.
  EXPECT_THAT(RealmError(), HasSubstr("postgres: querying schema \"s\" columns: unexpected query"));
}

// One row of the index query.
Row IndexRow(std::string index, std::optional<std::string> column, std::string primary = "f",
             std::string unique = "f") {
  // Tests overwrite fields by position, counted from 0: 2 is the method, 4 the INCLUDE mark, 7 the
  // exclusion operator, 8 the constraints as JSON, 9 the predicate, 11 to 13 the sort order, 14
  // the comment, 15 the storage parameters, 16 to 18 the operator class, its default mark and its
  // parameters, 19 NULLS NOT DISTINCT. Without a column the part is the expression lower(b).
  return Row{"t",
             index,
             "btree",
             column,
             "f",
             primary,
             unique,
             N(),
             N(),
             N(),
             column ? N() : std::optional<std::string>("lower(b)"),
             "f",
             "f",
             "t",
             N(),
             N(),
             "int4_ops",
             "t",
             N(),
             "f"};
}

// All variants share one table, so the test also shows that rows are sorted into the right index
// by name, and how the primary key is kept apart from the others.
TEST_F(InspectTest, Indexes) {
  OneTable({ColumnRow{.name = "a"}.Get(), ColumnRow{.name = "b", .data_type = "text", .fmtype = "text"}.Get(),
            ColumnRow{.name = "r", .data_type = "tsrange", .fmtype = "tsrange"}.Get()});
  Row pk = IndexRow("t_pkey", "a", "t", "t");
  // The JSON object maps constraint names to their type letters. The second entry has another name
  // than the index, and both are expected on the key.
  pk[8] = R"({"t_pkey": "p", "u_fk": "f"})";
  Row uniq = IndexRow("t_b_key", "b", "f", "t");
  uniq[8] = R"({"t_b_key": "u"})";
  uniq[19] = "t";  // NULLS NOT DISTINCT
  uniq[16] = "text_ops";
  Row expr = IndexRow("t_expr", N());
  expr[11] = "t";  // descending, NULLS FIRST
  expr[12] = "t";
  expr[13] = "f";
  expr[14] = "comment";
  expr[9] = "(a > 0)";
  expr[16] = "text_pattern_ops";
  expr[17] = "f";
  Row incl_key = IndexRow("t_incl", "a");
  // Included columns arrive as rows of their own with the mark set. They must end up in the
  // INCLUDE list and not among the key parts.
  Row incl_b = IndexRow("t_incl", "b");
  incl_b[4] = "t";
  Row incl_r = IndexRow("t_incl", "r");
  incl_r[4] = "t";
  Row brin = IndexRow("t_brin", "a");
  brin[2] = "brin";
  // NULL instead of a sort order: no order property is recorded for this part.
  brin[12] = N();
  brin[13] = N();
  brin[15] = "{pages_per_range=16,autosummarize=on}";
  Row sig = IndexRow("t_sig", "b");
  sig[2] = "gist";
  // The row keeps the default mark "t" from IndexRow, yet the class is expected to be recorded,
  // because its parameter siglen=32 would otherwise be lost.
  sig[16] = "gist_trgm_ops";
  sig[18] = "{siglen=32}";
  Row excl = IndexRow("t_excl", "r");
  excl[2] = "gist";
  // The operator comes qualified by its schema; the name alone is kept.
  excl[7] = "pg_catalog.&&";
  excl[8] = R"({"t_excl": "x"})";
  // The order of the rows is the order in which indexes are attached to columns, which the check
  // on column a below relies on.
  db.Answer_(kIndexes, 20, {brin, expr, incl_key, incl_b, incl_r, pk, sig, uniq, excl});
  db.Answer_(kFKs, 9, {});
  db.Answer_(kChecks, 6, {});
  Owned<Realm> r = Realm_();
  ASSERT_NE(r, nullptr);
  Table* t = r->Schemas[0]->Table("t");

  ASSERT_NE(t->PrimaryKey, nullptr);
  EXPECT_EQ(t->PrimaryKey->Name, "t_pkey");
  // The primary key is reached through its own field and cannot be looked up among the indexes.
  EXPECT_EQ(t->Index("t_pkey"), nullptr);
  std::vector<std::string> constraints;
  for (Attr* a : t->PrimaryKey->Attrs) {
    if (auto* c = dynamic_cast<Constraint*>(a)) constraints.push_back(c->N + ":" + c->T);
  }
  EXPECT_THAT(constraints, ElementsAre("t_pkey:p", "u_fk:f"));
  // Default classes without parameters are left out.
  EXPECT_EQ(sqlx::Find<IndexOpClass>(t->PrimaryKey->Parts[0]->Attrs), nullptr);
  EXPECT_NE(sqlx::Find<IndexColumnProperty>(t->PrimaryKey->Parts[0]->Attrs), nullptr);

  Index* u = t->Index("t_b_key");
  EXPECT_TRUE(u->Unique);
  EXPECT_TRUE(sqlx::Find<Constraint>(u->Attrs)->IsUnique());
  // The mark in the row is the negation: "t" for NULLS NOT DISTINCT gives a distinct value of
  // false.
  EXPECT_FALSE(sqlx::Find<IndexNullsDistinct>(u->Attrs)->V);

  Index* e = t->Index("t_expr");
  EXPECT_EQ(dynamic_cast<RawExpr*>(e->Parts[0]->X)->X, "lower(b)");
  EXPECT_TRUE(e->Parts[0]->Desc);
  EXPECT_EQ(sqlx::Find<Comment>(e->Attrs)->Text, "comment");
  EXPECT_EQ(sqlx::Find<IndexPredicate>(e->Attrs)->P, "(a > 0)");
  EXPECT_EQ(sqlx::Find<IndexOpClass>(e->Parts[0]->Attrs)->Name, "text_pattern_ops");
  EXPECT_EQ(sqlx::Find<IndexType>(e->Attrs)->T, "btree");

  Index* incl = t->Index("t_incl");
  ASSERT_EQ(incl->Parts.size(), 1u);
  EXPECT_EQ(incl->Parts[0]->SeqNo, 1);
  EXPECT_THAT(sqlx::Find<IndexInclude>(incl->Attrs)->Columns, ElementsAre(t->Column("b"), t->Column("r")));
  // Column a lists the indexes that use it as a key, the primary key included.
  EXPECT_THAT(t->Column("a")->Indexes, ElementsAre(t->Index("t_brin"), incl, t->PrimaryKey));

  Index* b = t->Index("t_brin");
  EXPECT_TRUE(sqlx::Find<IndexStorageParams>(b->Attrs)->AutoSummarize);
  EXPECT_EQ(sqlx::Find<IndexStorageParams>(b->Attrs)->PagesPerRange, 16);
  EXPECT_EQ(sqlx::Find<IndexColumnProperty>(b->Parts[0]->Attrs), nullptr);

  auto* op = sqlx::Find<IndexOpClass>(t->Index("t_sig")->Parts[0]->Attrs);
  EXPECT_EQ(op->String(), "gist_trgm_ops(siglen=32)");
  EXPECT_EQ(sqlx::Find<Operator>(t->Index("t_excl")->Parts[0]->Attrs)->Name, "&&");
}

// INCLUDE columns came with PostgreSQL 11 and NULLS NOT DISTINCT with 15. For older servers the
// query selects the constant false under the same alias, so the result keeps its 20 columns.
TEST_F(InspectTest, IndexQueryByServerVersion) {
  struct Case {
    int version;
    std::string included, nnd;
  } cases[] = {
      {100000, "false AS included", "false AS indnullsnotdistinct"},
      {110000, "idx.ord > idx.indnkeyatts) AS included", "false AS indnullsnotdistinct"},
      {150000, "idx.ord > idx.indnkeyatts) AS included", "idx.indnullsnotdistinct AS indnullsnotdistinct"},
  };
  for (const Case& cs : cases) {
    db.script.clear();
    db.queries.clear();
    // The inspector holds a pointer to this connection, so the new version applies to the next
    // inspection.
    c.version = cs.version;
    OneTable({ColumnRow{}.Get()});
    NoKeys();
    ASSERT_NE(Realm_(), nullptr);
    std::string query;
    // The index query is picked by its marker, which keeps the test independent of the number of
    // queries before it.
    for (const std::string& q : db.queries) {
      if (q.find(kIndexes) != std::string::npos) query = q;
    }
    EXPECT_THAT(query, HasSubstr(cs.included));
    EXPECT_THAT(query, HasSubstr(cs.nnd));
    // Placeholder $1 is taken by the schema name.
    EXPECT_THAT(query, HasSubstr("t.relname IN ($2)"));
  }
}

// The table has the single column c, so zz cannot be resolved, either as a key or as an INCLUDE
// column.
TEST_F(InspectTest, IndexErrors) {
  Row bad_json = IndexRow("i", "c");
  bad_json[8] = "{not json";
  Row no_column = IndexRow("i", "zz");
  Row no_include = IndexRow("i", "zz");
  no_include[4] = "t";
  Row no_part = IndexRow("i", N());
  // Neither a column nor an expression is left, so there is nothing to build the part from.
  no_part[10] = N();
  Row bad_storage = IndexRow("i", "c");
  // A storage parameter needs the form name=value.
  bad_storage[15] = "{autosummarize}";
  struct Case {
    Row row;
    std::string error;
  } cases[] = {
      {bad_json, "postgres: unmarshaling index constraints: "},
      {no_column, "postgres: column \"zz\" was not found for index \"i\""},
      {no_include, "postgres: INCLUDE column \"zz\" was not found for index \"i\""},
      {no_part, "postgres: invalid part for index \"i\""},
      {bad_storage, "invalid index storage parameter: autosummarize"},
  };
  for (const Case& cs : cases) {
    db.script.clear();
    OneTable({ColumnRow{}.Get()});
    // No foreign key or check answers follow, since the inspection is expected to stop at the
    // index row.
    db.Answer_(kIndexes, 20, {cs.row});
    EXPECT_THAT(RealmError(), HasSubstr(cs.error));
  }
}

// Columns and foreign keys are asked per schema, so their answers are told apart by the first
// argument. The key in schema a points to a table of schema b, which works only if tables of both
// are loaded before keys are linked.
TEST_F(InspectTest, ForeignKeysAcrossSchemas) {
  db.Answer_(kSchemas, 2, {{"a", N()}, {"b", N()}});
  db.Answer_(kEnums, 4, {});
  db.Answer_(kTables, 7, {{"1", "a", "child", N(), N(), N(), N()}, {"2", "b", "parent", N(), N(), N(), N()}});
  db.Answer_(kColumns, 23, {ColumnRow{.table = "child", .name = "p"}.Get()}, "a");
  db.Answer_(kColumns, 23, {ColumnRow{.table = "parent", .name = "id"}.Get()}, "b");
  db.Answer_(kFKs, 9, {{"fk", "child", "p", "a", "parent", "id", "b", "c", "N"}}, "a");
  db.Answer_(kFKs, 9, {}, "b");
  db.Answer_(kIndexes, 20, {});
  db.Answer_(kChecks, 6, {});
  Owned<Realm> r = Realm_({"a", "b"});
  ASSERT_NE(r, nullptr);
  Table* child = r->Schemas[0]->Table("child");
  Table* parent = r->Schemas[1]->Table("parent");
  ASSERT_EQ(child->ForeignKeys.size(), 1u);
  ForeignKey* fk = child->ForeignKeys[0];
  // The reference leads to the inspected table object and not to a placeholder with the same name.
  EXPECT_EQ(fk->RefTable, parent);
  EXPECT_THAT(fk->RefColumns, ElementsAre(parent->Column("id")));
  EXPECT_THAT(fk->Columns, ElementsAre(child->Column("p")));
  EXPECT_EQ(fk->OnUpdate, "CASCADE");
  EXPECT_EQ(fk->OnDelete, "SET NULL");

  // Entry 5 is the foreign key answer of schema a and field 7 its update action. Adding an answer
  // above it shifts this index.
  db.script[5].rows[0][7] = "q";
  EXPECT_EQ(RealmError(), "postgres: unknown reference option: \"q\"");
}

TEST(InspectHelpersTest, Texts) {
  EXPECT_EQ(NArgs(0, 0), "");
  // The first number counts the placeholders already used, the second those wanted: after one,
  // three more run from $2 to $4.
  EXPECT_EQ(NArgs(1, 3), "$2, $3, $4");
  EXPECT_FALSE(IsSet(std::nullopt));
  EXPECT_FALSE(IsSet(""));
  EXPECT_FALSE(IsSet("NuLL"));
  EXPECT_TRUE(IsSet("x"));

  // One dot splits qualifier and name, and dots or doubled quotes inside quoted parts belong to
  // the name. A text with three parts is returned whole, with no qualifier.
  struct Case {
    std::string text, qualifier, name;
  } cases[] = {
      {"mood", "", "mood"},
      {"s.mood", "s", "mood"},
      {R"("My ""S"""."t y")", "My \"S\"", "t y"},
      {"a.b.c", "", "a.b.c"},
  };
  for (const Case& c : cases) {
    auto [q, n] = ParseFmtType(c.text);
    EXPECT_EQ(q, c.qualifier) << c.text;
    EXPECT_EQ(n, c.name) << c.text;
  }
}

// Whether a quoted text with a cast becomes a literal depends on the type: 'true' is accepted for
// a boolean and 'yes' is not, '1.5' is accepted for a number and 'x' is not. What is not accepted
// keeps its full text, cast included.
TEST(InspectHelpersTest, DefaultExpressions) {
  Arena a;
  struct Case {
    std::string type, text, want;
    bool literal;
  } cases[] = {
      {"boolean", "t", "t", true},
      {"integer", "-1.5e3", "-1.5e3", true},
      {"text", "'x'", "'x'", true},
      {"boolean", "'true'::boolean", "true", true},
      {"boolean", "'yes'::boolean", "'yes'::boolean", false},
      {"numeric", "'1.5'::numeric", "1.5", true},
      {"integer", "'x'::integer", "'x'::integer", false},
      {"jsonb", "'{}'::jsonb", "'{}'", true},
      {"uuid", "gen_random_uuid()", "gen_random_uuid()", false},
      {"interval", "'1 day'::interval", "'1 day'::interval", false},
  };
  for (const Case& c : cases) {
    Expr* x = DefaultExpr(a, *ParseType(a, c.type), c.text);
    if (c.literal) {
      ASSERT_NE(dynamic_cast<Literal*>(x), nullptr) << c.text;
      EXPECT_EQ(dynamic_cast<Literal*>(x)->V, c.want);
    } else {
      ASSERT_NE(dynamic_cast<RawExpr*>(x), nullptr) << c.text;
      EXPECT_EQ(dynamic_cast<RawExpr*>(x)->X, c.want);
    }
  }
}

// The third case is unescaped on two levels: the SQL string turns '' into a single quote, and the
// quoted identifier turns each "" into one double quote. The function name matches in either case
// of letters.
TEST(InspectHelpersTest, SerialDefaults) {
  Arena a;
  struct Case {
    std::string type, def, serial, sequence;
  } cases[] = {
      {"smallint", "nextval('t_c_seq'::regclass)", "smallserial", "t_c_seq"},
      {"integer", "NEXTVAL('\"S\".\"t_c_seq\"'::regclass)", "serial", "t_c_seq"},
      {"bigint", "nextval('\"my s\".\"we''ird \"\"t\"\"_c_seq\"'::regclass)", "bigserial", "we'ird \"t\"_c_seq"},
      {"integer", "nextval('seq'::regclass)", "", ""},
  };
  for (const Case& c : cases) {
    // The column is called c and belongs to no table, so the decision rests on the default text
    // and the column itself.
    Column* col = a.New<Column>("c")->SetType(*ParseType(a, c.type));
    ColumnDefault(col, c.def);
    auto* s = dynamic_cast<SerialType*>(col->Type->Type);
    if (c.serial.empty()) {
      // A default that is not taken for a serial one leaves the type alone and must be kept.
      EXPECT_EQ(s, nullptr) << c.def;
      EXPECT_NE(col->Default, nullptr) << c.def;
      continue;
    }
    ASSERT_NE(s, nullptr) << c.def;
    EXPECT_EQ(s->T, c.serial);
    EXPECT_EQ(s->SequenceName, c.sequence);
    EXPECT_EQ(col->Default, nullptr);
  }
}

}  // namespace
}  // namespace tessaro::postgres::internal

namespace tessaro::postgres::internal {
namespace {

// Operator classes of vector indexes as the catalogue reports them (recorded
// rows of the vector server). The operator-class table does not know the
// extension's classes, so a class the catalogue marks default is recorded with
// its mark: against a desired part that names the class, or names none, the
// part is unchanged; against another class it changed. The DDL leaves a
// marked class out, as the server prints it.
TEST(VectorOperatorClassesTest, CatalogueDefaultsCompareByName) {
  struct Case {
    std::string method, live;
    bool is_default;
    std::string desired;  // empty: the desired part names no class
    bool changed;
  } cases[] = {
      {"ivfflat", "vector_l2_ops", true, "vector_l2_ops", false},
      {"ivfflat", "vector_l2_ops", true, "", false},
      {"ivfflat", "vector_l2_ops", true, "vector_cosine_ops", true},
      {"ivfflat", "vector_cosine_ops", false, "vector_cosine_ops", false},
      {"ivfflat", "vector_cosine_ops", false, "", true},
      {"hnsw", "vector_l2_ops", false, "vector_l2_ops", false},
      {"hnsw", "vector_ip_ops", false, "vector_l2_ops", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.live + " / " + c.desired);
    Arena a;
    Column* col = a.New<Column>("v")->SetType(*ParseType(a, "vector(3)"));
    // Builds a new index for each side, so that attributes added to the live part cannot show up
    // in the desired one.
    auto make = [&] {
      Index* idx = a.New<Index>("i")->AddColumns({col});
      idx->AddAttrs({a.New<IndexType>(c.method)});
      return idx;
    };
    Index* live = make();
    // An error object converts to true when it holds an error, so false means success.
    ASSERT_FALSE(MayAppendOps(live->Parts[0], c.live, "", c.is_default));
    auto* recorded = sqlx::Find<IndexOpClass>(live->Parts[0]->Attrs);
    ASSERT_NE(recorded, nullptr);
    EXPECT_EQ(recorded->Default, c.is_default);
    // The class is unknown to the built-in table, so the answer has to come from the recorded
    // mark.
    EXPECT_EQ(*recorded->DefaultFor(live, live->Parts[0]), c.is_default);
    Index* desired = make();
    // An empty name leaves the part without a class, which stands for the default. It therefore
    // equals a live class marked default and differs from one that is not.
    if (!c.desired.empty()) desired->Parts[0]->AddAttrs({a.New<IndexOpClass>(c.desired)});
    Conn cn;
    DiffRules rules(&cn);
    EXPECT_EQ(rules.IndexPartAttrChanged(live, desired, 0), c.changed);
  }
  // A built-in default class stays unrecorded, as before.
  Arena a;
  Index* idx = a.New<Index>("i")->AddColumns({a.New<Column>("n")->SetType(*ParseType(a, "integer"))});
  // For an integer column int4_ops is a known default, so recording it would add nothing.
  ASSERT_FALSE(MayAppendOps(idx->Parts[0], "int4_ops", "", true));
  EXPECT_EQ(sqlx::Find<IndexOpClass>(idx->Parts[0]->Attrs), nullptr);
}

}  // namespace
}  // namespace tessaro::postgres::internal
