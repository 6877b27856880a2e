/*
 * Pins the exact results of converting type texts to records and back. Table-driven tests parse a
 * text, check the dynamic type of the record and format that same record again. Others read single
 * fields the canonical text hides, compare complete error messages, or skip the parser and hand
 * built records to FormatType and catalogue descriptions to ColumnTypeOf. Records come from an
 * Arena local to the test or loop pass, so a record pointer must not be used beyond that scope.
 */
#include "sql/postgres/internal/convert.h"

#include "gtest/gtest.h"

namespace tessaro::postgres::internal {
namespace {

// One row states a normalisation, not an identity: "int4" goes in and "integer" is expected out,
// so the input and the formatted text are kept apart.
struct RoundTrip {
  std::string in;
  std::string kind;       // %T of the parsed record
  std::string formatted;  // FormatType of it
};

// Rows where the output differs from the input carry the rules. A precision of 6 is the default
// for timestamps and is dropped, while 3 stays; float(10) becomes real and float(30) double
// precision; int[][] shrinks to one pair of brackets. Array elements keep their written spelling,
// so varchar(10)[3] gives varchar(10)[] and not character varying(10)[].
TEST(ParseTypeTest, EveryFormRoundTrips) {
  const RoundTrip cases[] = {
      {"integer", "*schema.IntegerType", "integer"},
      {"int", "*schema.IntegerType", "integer"},
      {"int4", "*schema.IntegerType", "integer"},
      {"int2", "*schema.IntegerType", "smallint"},
      {"int8", "*schema.IntegerType", "bigint"},
      {"smallint", "*schema.IntegerType", "smallint"},
      {"bigint", "*schema.IntegerType", "bigint"},
      {"INT", "*schema.IntegerType", "integer"},
      {"real", "*schema.FloatType", "real"},
      {"float4", "*schema.FloatType", "real"},
      {"float8", "*schema.FloatType", "double precision"},
      {"double precision", "*schema.FloatType", "double precision"},
      {"float", "*schema.FloatType", "double precision"},
      {"float(10)", "*schema.FloatType", "real"},
      {"float(30)", "*schema.FloatType", "double precision"},
      {"numeric", "*schema.DecimalType", "numeric"},
      {"numeric(10)", "*schema.DecimalType", "numeric(10)"},
      {"numeric(10,2)", "*schema.DecimalType", "numeric(10,2)"},
      {"decimal", "*schema.DecimalType", "numeric"},
      {"decimal(5, 1)", "*schema.DecimalType", "numeric(5,1)"},
      {"char", "*schema.StringType", "character(1)"},
      {"character(10)", "*schema.StringType", "character(10)"},
      {"varchar", "*schema.StringType", "character varying"},
      {"varchar(255)", "*schema.StringType", "character varying(255)"},
      {"character varying", "*schema.StringType", "character varying"},
      {"character varying(20)", "*schema.StringType", "character varying(20)"},
      {"text", "*schema.StringType", "text"},
      {"name", "*schema.StringType", "name"},
      {"bool", "*schema.BoolType", "boolean"},
      {"boolean", "*schema.BoolType", "boolean"},
      {"date", "*schema.TimeType", "date"},
      {"time", "*schema.TimeType", "time"},
      {"timetz(2)", "*schema.TimeType", "timetz(2)"},
      {"time without time zone", "*schema.TimeType", "time"},
      {"timestamp", "*schema.TimeType", "timestamp"},
      {"timestamp(3)", "*schema.TimeType", "timestamp(3)"},
      {"timestamp(6)", "*schema.TimeType", "timestamp"},
      {"timestamptz", "*schema.TimeType", "timestamptz"},
      {"timestamp with time zone", "*schema.TimeType", "timestamptz"},
      {"timestamp(3) with time zone", "*schema.TimeType", "timestamptz(3)"},
      {"TIMESTAMP WITH TIME ZONE", "*schema.TimeType", "timestamptz"},
      {"interval", "*postgres.IntervalType", "interval"},
      {"interval(3)", "*postgres.IntervalType", "interval(3)"},
      {"interval(7)", "*postgres.IntervalType", "interval"},
      {"interval year", "*postgres.IntervalType", "interval year"},
      {"interval day to second(3)", "*postgres.IntervalType", "interval day to second(3)"},
      {"bit", "*postgres.BitType", "bit"},
      {"bit(8)", "*postgres.BitType", "bit(8)"},
      {"bit varying", "*postgres.BitType", "bit varying"},
      {"bit varying(5)", "*postgres.BitType", "bit varying(5)"},
      {"serial", "*postgres.SerialType", "serial"},
      {"serial2", "*postgres.SerialType", "smallserial"},
      {"serial4", "*postgres.SerialType", "serial"},
      {"serial8", "*postgres.SerialType", "bigserial"},
      {"smallserial", "*postgres.SerialType", "smallserial"},
      {"bigserial", "*postgres.SerialType", "bigserial"},
      {"uuid", "*schema.UUIDType", "uuid"},
      {"json", "*schema.JSONType", "json"},
      {"jsonb", "*schema.JSONType", "jsonb"},
      {"bytea", "*schema.BinaryType", "bytea"},
      {"point", "*schema.SpatialType", "point"},
      {"geometry", "*schema.SpatialType", "geometry"},
      {"xml", "*postgres.XMLType", "xml"},
      {"money", "*postgres.CurrencyType", "money"},
      {"inet", "*postgres.NetworkType", "inet"},
      {"macaddr8", "*postgres.NetworkType", "macaddr8"},
      {"tsvector", "*postgres.TextSearchType", "tsvector"},
      {"tsquery", "*postgres.TextSearchType", "tsquery"},
      {"int4range", "*postgres.RangeType", "int4range"},
      {"datemultirange", "*postgres.RangeType", "datemultirange"},
      {"oid", "*postgres.OIDType", "oid"},
      {"regclass", "*postgres.OIDType", "regclass"},
      {"anyelement", "*postgres.PseudoType", "anyelement"},
      {"text[]", "*postgres.ArrayType", "text[]"},
      {"text ARRAY", "*postgres.ArrayType", "text[]"},
      {"int[][]", "*postgres.ArrayType", "int[]"},
      {"varchar(10)[3]", "*postgres.ArrayType", "varchar(10)[]"},
      {"vector(768)", "*postgres.UserDefinedType", "vector(768)"},
      {"citext", "*postgres.UserDefinedType", "citext"},
      {"MyType", "*postgres.UserDefinedType", "mytype"},
  };
  for (const RoundTrip& c : cases) {
    Arena a;
    auto t = ParseType(a, c.in);
    // ASSERT leaves the whole test at the first text that fails to parse, because the lines below
    // dereference the result. The EXPECT checks let the remaining rows run.
    ASSERT_TRUE(t.ok()) << c.in << ": " << t.error().Message();
    // Checked apart from the formatted text, so a row that yields the wrong kind of record fails
    // even if that record happens to format alike.
    EXPECT_EQ(base::Sprintf("%T", *t), c.kind) << c.in;
    auto f = FormatType(*t);
    ASSERT_TRUE(f.ok()) << c.in << ": " << f.error().Message();
    EXPECT_EQ(*f, c.formatted) << c.in;
  }
}

// Covers what formatting would mask: T keeps "varchar" here, although FormatType writes the same
// type as "character varying".
TEST(ParseTypeTest, ParsedMembers) {
  Arena a;
  auto* s = dynamic_cast<sqlschema::StringType*>(*ParseType(a, "varchar(255)"));
  EXPECT_EQ(s->T, "varchar");
  EXPECT_EQ(s->Size, 255);
  // The precision stands in the middle of the text, yet the record separates the two: the words
  // around it become the short name and 3 goes to Precision.
  auto* ts = dynamic_cast<sqlschema::TimeType*>(*ParseType(a, "timestamp(3) with time zone"));
  EXPECT_EQ(ts->T, "timestamptz");
  EXPECT_EQ(ts->Precision, 3);
  // An upper-case text stays in T exactly as written, neither shortened nor lower-cased.
  // FormatType still gives "timestamptz" for it, as the round-trip table shows.
  auto* caps = dynamic_cast<sqlschema::TimeType*>(*ParseType(a, "TIMESTAMP WITH TIME ZONE"));
  EXPECT_EQ(caps->T, "TIMESTAMP WITH TIME ZONE");
  // The "(3)" is split off the restriction: F holds only the words, and the number is stored once,
  // in Precision.
  auto* iv = dynamic_cast<IntervalType*>(*ParseType(a, "interval day to second(3)"));
  EXPECT_EQ(iv->F, "day to second");
  EXPECT_EQ(iv->Precision, 3);
  auto* arr = dynamic_cast<ArrayType*>(*ParseType(a, "text[]"));
  EXPECT_EQ(dynamic_cast<sqlschema::StringType*>(arr->Type)->T, "text");
  // An element name that is not built in parses like any unknown name, so the array holds a
  // UserDefinedType rather than failing.
  auto* enum_arr = dynamic_cast<ArrayType*>(*ParseType(a, "status[]"));
  EXPECT_EQ(dynamic_cast<UserDefinedType*>(enum_arr->Type)->T, "status");
  // A bare "bit" has length 1 in the record, although its canonical text is written without a
  // length.
  EXPECT_EQ(dynamic_cast<BitType*>(*ParseType(a, "bit"))->Len, 1);
  EXPECT_EQ(dynamic_cast<sqlschema::FloatType*>(*ParseType(a, "real"))->Precision, 24);
}

// Messages are compared whole, including the quoted piece that failed to parse. An error in an
// array's element comes through unchanged: "numeric(x)[]" reports the same text as "numeric(x)".
// Blanks and parentheses with no word among them count as an empty type.
TEST(ParseTypeTest, Errors) {
  struct Case {
    std::string in, err;
  };
  for (const Case& c : {
           Case{"", "postgres: unexpected empty column type"},
           Case{" () ", "postgres: unexpected empty column type"},
           Case{"numeric(x)", "postgres: parse precision \"x\": invalid syntax"},
           Case{"numeric(10,x)", "postgres: parse scale \"x\": invalid syntax"},
           Case{"timestamp(3x)", "postgres: parse time precision \"3x\": invalid syntax"},
           Case{"varchar(x)", "postgres: parse size \"x\": invalid syntax"},
           Case{"bit(x)", "postgres: parse size \"x\": invalid syntax"},
           Case{"numeric(x)[]", "postgres: parse precision \"x\": invalid syntax"},
       }) {
    Arena a;
    auto t = ParseType(a, c.in);
    // Must stop the test on success, since the next line reads the error.
    ASSERT_FALSE(t.ok()) << c.in;
    EXPECT_EQ(t.error().Message(), c.err);
  }
}

// A type outside both the schema and the postgres families, so FormatType recognises it as none of
// its own and has to refuse it. The name given here is what appears in the expected message.
class Foreign final : public sqlschema::Type {
 public:
  // Returning a view is fine because a string literal lives for the whole program.
  std::string_view TypeName() const override { return "*test.Foreign"; }
};

// The records are built by hand because parsing does not lead to such states: "money" parses to a
// CurrencyType, so a DecimalType of that name has to be constructed.
TEST(FormatTypeTest, Refusals) {
  Arena a;
  struct Case {
    const sqlschema::Type* t;
    std::string err;
  };
  // Decimal limits are checked with a scale present: 10 with scale -1 fails on the scale, and 0
  // with scale 2 fails on the precision, though a bare "numeric" formats without trouble. A null
  // record is refused with a message as well, not dereferenced.
  const Case cases[] = {
      {a.New<sqlschema::FloatType>("float", 60), "postgres: precision for type float must be between 1 and 53: 60"},
      {a.New<sqlschema::DecimalType>("money"), "postgres: unexpected decimal type: \"money\""},
      {a.New<sqlschema::DecimalType>("numeric", 10, -1), "postgres: decimal type must have scale >= 0: -1"},
      {a.New<sqlschema::DecimalType>("numeric", 0, 2),
       "postgres: decimal type must have precision between 1 and 1000: 0"},
      {a.New<sqlschema::StringType>("blob"), "postgres: unexpected string type: \"blob\""},
      {a.New<SerialType>("serial16"), "postgres: unexpected serial type: \"serial16\""},
      {a.New<OIDType>("regfoo"), "postgres: unsupported object identifier type: \"regfoo\""},
      {a.New<RangeType>("foorange"), "postgres: unsupported range type: \"foorange\""},
      {a.New<TextSearchType>("tsfoo"), "postgres: unsupported text search type: \"tsfoo\""},
      {a.New<sqlschema::EnumType>(), "postgres: missing enum type name"},
      {a.New<DomainType>(), "postgres: missing domain type name"},
      {a.New<CompositeType>(), "postgres: missing composite type name"},
      {a.New<sqlschema::UnsupportedType>("x"), "postgres: unsupported type: \"x\""},
      {nullptr, "postgres: invalid schema type: <nil>"},
      {a.New<Foreign>(), "postgres: invalid schema type: *test.Foreign"},
  };
  for (const Case& c : cases) {
    auto f = FormatType(c.t);
    // The expected message labels the row, as the record itself is only a pointer.
    ASSERT_FALSE(f.ok()) << c.err;
    EXPECT_EQ(f.error().Message(), c.err);
  }
  // Names of the model's own objects keep their case.
  EXPECT_EQ(*FormatType(a.New<sqlschema::EnumType>("MyEnum", std::vector<std::string>{})), "MyEnum");
  // Only the name is needed to format a domain; the null second argument does not cause a refusal.
  // The kept capital differs from a parsed "MyType", which formats as "mytype".
  EXPECT_EQ(*FormatType(a.New<DomainType>("Dom", nullptr)), "Dom");
}

// Fills ColumnDesc as catalogue rows would, leaving the other fields at their defaults, so each
// case shows which field decides the resulting record.
TEST(ColumnTypeTest, CatalogueDescriptions) {
  Arena a;
  // Class "e" gives a UserDefinedType rather than an EnumType.
  ColumnDesc enum_col{.typ = "USER-DEFINED", .fmtype = "status", .typtype = "e"};
  EXPECT_EQ(base::Sprintf("%T", *ColumnTypeOf(a, enum_col)), "*postgres.UserDefinedType");

  // The type class outranks the type name: typ alone says integer, but class "d" makes the record
  // a UserDefinedType named after fmtype.
  ColumnDesc domain_col{.typ = "integer", .fmtype = "posint", .typtype = "d"};
  EXPECT_EQ(dynamic_cast<UserDefinedType*>(*ColumnTypeOf(a, domain_col))->T, "posint");

  // The formatted name wins over typ here, which keeps bpchar distinct from character.
  ColumnDesc bpchar{.typ = "character", .fmtype = "bpchar"};
  EXPECT_EQ(dynamic_cast<sqlschema::StringType*>(*ColumnTypeOf(a, bpchar))->T, "bpchar");

  // typ says only that the column is an array. The element is found by parsing fmtype without its
  // brackets, so "integer[]" yields an IntegerType inside.
  ColumnDesc array{.typ = "ARRAY", .fmtype = "integer[]"};
  auto* at = dynamic_cast<ArrayType*>(*ColumnTypeOf(a, array));
  ASSERT_NE(at, nullptr);
  EXPECT_EQ(at->T, "integer[]");
  EXPECT_EQ(base::Sprintf("%T", at->Type), "*schema.IntegerType");

  // F loses the "(3)" but keeps its capitals; FormatType lower-cases the words and writes the
  // precision back after them.
  ColumnDesc interval{.typ = "interval", .time_precision = 3, .interval = "DAY TO SECOND(3)"};
  auto* it = dynamic_cast<IntervalType*>(*ColumnTypeOf(a, interval));
  ASSERT_NE(it, nullptr);
  EXPECT_EQ(it->F, "DAY TO SECOND");
  EXPECT_EQ(*FormatType(it), "interval day to second(3)");
  // An unknown restriction is not an error: the call succeeds with an UnsupportedType that carries
  // the restriction's text.
  ColumnDesc odd_interval{.typ = "interval", .interval = "FORTNIGHT"};
  EXPECT_EQ(dynamic_cast<sqlschema::UnsupportedType*>(*ColumnTypeOf(a, odd_interval))->T, "FORTNIGHT");

  // Unlike ParseType, which turns an unknown name into a UserDefinedType, a description with
  // nothing but an unknown typ becomes an UnsupportedType.
  ColumnDesc unknown{.typ = "weird"};
  EXPECT_EQ(base::Sprintf("%T", *ColumnTypeOf(a, unknown)), "*schema.UnsupportedType");
}

// Absence is nullopt, not an empty string, for both optional helpers. ArrayTypeOf removes all
// dimensions at once, so "int[][]" gives "int" and not "int[]". TimeAlias lower-cases even a name
// it has no shorter form for.
TEST(TypeTextTest, Helpers) {
  EXPECT_EQ(TimeAlias("Timestamp Without Time Zone"), "timestamp");
  EXPECT_EQ(TimeAlias("time with time zone"), "timetz");
  EXPECT_EQ(TimeAlias("DATE"), "date");
  EXPECT_EQ(ArrayTypeOf("int[][]"), "int");
  EXPECT_EQ(ArrayTypeOf("text ARRAY[4]"), "text");
  EXPECT_EQ(ArrayTypeOf("text"), std::nullopt);
  EXPECT_EQ(IntervalField("interval hour to minute"), "hour to minute");
  EXPECT_EQ(IntervalField("interval"), std::nullopt);
}

}  // namespace
}  // namespace tessaro::postgres::internal
