// The column step of catalogue inspection: every column of a schema's tables
// with its type, nullability, default, identity, generated expression, comment,
// character set and collation.

#include "lib/base/strings.h"
#include "re2/re2.h"
#include "sql/internal/sqlx/sqlx.h"
#include "sql/postgres/internal/convert.h"
#include "sql/postgres/internal/inspect.h"

namespace tessaro::postgres::internal {

using sqlschema::Arena;
using sqlschema::Column;
using sqlschema::Context;
using sqlschema::Rows;
using sqlschema::Schema;
using sqlschema::Table;

namespace {

// ColumnsQuery puts three identity columns between this head and the tail, which makes 14 + 3 + 6
// = 23 selected values. AddColumn scans them by position, so a change to the order or number here
// needs the same change in its Scan call.
constexpr const char* kColumnsQueryHead =
    "SELECT t1.table_name, t1.column_name, t1.data_type, "
    "pg_catalog.format_type(a.atttypid, a.atttypmod) AS format_type, t1.is_nullable, t1.column_default, "
    "t1.character_maximum_length, t1.numeric_precision, t1.datetime_precision, t1.numeric_scale, "
    "t1.interval_type, t1.character_set_name, t1.collation_name, t1.is_identity, ";

// The t4 columns selected here come from a join that ColumnsQuery appends after the tail, because
// the two servers join pg_type differently.
constexpr const char* kColumnsQueryTail =
    "t1.identity_generation, t1.generation_expression, col_description(t3.oid, \"ordinal_position\") AS comment, "
    "t4.typtype, t4.typelem, t4.oid "
    "FROM \"information_schema\".\"columns\" AS t1 "
    "JOIN pg_catalog.pg_namespace AS t2 ON t2.nspname = t1.table_schema "
    "JOIN pg_catalog.pg_class AS t3 ON t3.relnamespace = t2.oid AND t3.relname = t1.table_name "
    "JOIN pg_catalog.pg_attribute AS a ON a.attrelid = t3.oid AND a.attname = t1.column_name ";

// AddColumn appends columns in row order, so sorting by ordinal_position is what gives each table
// its columns in declared order.
constexpr const char* kColumnsQueryWhere =
    "WHERE t1.table_schema = $1 AND t1.table_name IN (%s) ORDER BY t1.table_name, t1.ordinal_position";

// Both texts are built once and returned by reference. Each must yield identity start, increment
// and last value in that order, since the same scan reads either result.
const std::string& ColumnsQuery(bool crdb) {
  // The CASE has no ELSE, so identity_last is null for a column that is not an identity. Both
  // sides of the sequence comparison are quoted, so names that need quotes still match.
  static const std::string pg =
      std::string(kColumnsQueryHead) +
      "t1.identity_start, t1.identity_increment, (CASE WHEN t1.is_identity = 'YES' THEN (SELECT last_value FROM "
      "pg_sequences WHERE quote_ident(schemaname) || '.' || quote_ident(sequencename) = "
      "pg_get_serial_sequence(quote_ident(t1.table_schema) || '.' || quote_ident(t1.table_name), t1.column_name)) "
      "END) AS identity_last, " +
      kColumnsQueryTail + "LEFT JOIN pg_catalog.pg_type AS t4 ON t4.oid = a.atttypid " + kColumnsQueryWhere;
  // Here the identity values come from a LEFT JOIN on the sequence named in the column default, so
  // a column without such a sequence still gives a row, with nulls.
  static const std::string cockroach =
      std::string(kColumnsQueryHead) +
      "t5.start_value as identity_start, t5.increment_by as identity_increment, t5.last_value AS identity_last, " +
      kColumnsQueryTail +
      "LEFT JOIN pg_catalog.pg_type AS t4 ON t1.udt_name = t4.typname "
      "LEFT JOIN pg_sequences AS t5 ON quote_ident(t5.schemaname) || '.' || quote_ident(t5.sequencename) = "
      "btrim(btrim(t1.column_default, 'nextval('''), '''::REGCLASS)') " +
      kColumnsQueryWhere;
  return crdb ? cockroach : pg;
}

// The match is exact, so "True" passes while "tRUE" and "yes" do not.
bool IsBoolSpelling(std::string_view s) {
  for (std::string_view b : {"1", "t", "T", "TRUE", "true", "True", "0", "f", "F", "FALSE", "false", "False"}) {
    if (s == b) return true;
  }
  return false;
}

// A null pointer gives false, which lets CanConvert take a column whose type is not set.
template <class T>
bool Is(const sqlschema::Type* t) {
  return dynamic_cast<const T*>(t) != nullptr;
}

// An identifier part of a qualified type name: a plain word or a quoted name
// with its doubled quotes undone.
std::string Unquoted(std::string s) {
  // Doubled quotes are undone before the outer pair is cut: "a""b" with its quotes becomes "a"b"
  // and then a"b. The size test keeps a lone quote character as it is.
  s = base::ReplaceAll(s, "\"\"", "\"");
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
  return s;
}

}  // namespace

// Splits public.state into {public, state}, and plain state into an empty qualifier and state.
// Text that does not fit the pattern, such as character varying with its bare space, comes back
// whole as the name.
std::pair<std::string, std::string> ParseFmtType(std::string_view t) {
  static const RE2 re(R"re(^(?:(\w+|".+")\.)?(\w+|".+")$)re");
  std::string qualifier, name;
  if (!RE2::FullMatch(t, re, &qualifier, &name)) return {"", std::string(t)};
  return {Unquoted(qualifier), Unquoted(name)};
}

// Reduces a quoted default with a cast to its literal, if the column type allows it. The cut is at
// the last "::", so 'a::b'::text keeps the "::" inside the quotes. The flag tells a refusal apart
// from an empty result.
std::pair<std::string, bool> CanConvert(const sqlschema::Type* t, std::string_view text) {
  size_t i = text.rfind("::");
  if (i == std::string_view::npos) return {"", false};
  std::string_view quoted = text.substr(0, i);
  if (!sqlx::IsQuoted(quoted, "'")) return {"", false};
  std::string_view inner = quoted.substr(1, quoted.size() - 2);
  if (Is<sqlschema::BoolType>(t)) {
    if (IsBoolSpelling(inner)) return {std::string(inner), true};
    return {"", false};
  }
  // Numbers lose their quotes: '10'::bigint on an integer column gives 10. Quoted text that is not
  // a number is refused and stays a raw expression.
  if (Is<sqlschema::IntegerType>(t) || Is<sqlschema::DecimalType>(t) || Is<sqlschema::FloatType>(t)) {
    if (sqlx::IsLiteralNumber(inner)) return {std::string(inner), true};
    return {"", false};
  }
  // These types need the quotes to remain a valid literal, so 'draft'::state on an enum column
  // gives 'draft' with its quotes.
  if (Is<ArrayType>(t) || Is<NetworkType>(t) || Is<XMLType>(t) || Is<sqlschema::BinaryType>(t) ||
      Is<sqlschema::JSONType>(t) || Is<sqlschema::SpatialType>(t) || Is<sqlschema::StringType>(t) ||
      Is<sqlschema::TimeType>(t) || Is<sqlschema::UUIDType>(t) || Is<sqlschema::EnumType>(t)) {
    return {std::string(quoted), true};
  }
  return {"", false};
}

// Tries the plain literal first, then a literal under a cast, and keeps anything else, such as
// now(), as a raw expression. The cast is dropped in the second case because the column type
// already implies it.
sqlschema::Expr* DefaultExpr(Arena& arena, const sqlschema::Type* t, std::string_view text) {
  if (IsBoolSpelling(text) || sqlx::IsLiteralNumber(text) || sqlx::IsQuoted(text, "'")) {
    return arena.New<sqlschema::Literal>(std::string(text));
  }
  if (auto [v, ok] = CanConvert(t, text); ok) return arena.New<sqlschema::Literal>(v);
  return arena.New<sqlschema::RawExpr>(std::string(text));
}

// Either sets the default or turns an integer column into a serial one. The column type must be
// resolved before the call, since both outcomes depend on it. A sequence name without the two
// underscores, as in nextval('counter'::regclass), does not match and becomes a raw default.
void ColumnDefault(Column* c, std::string_view text) {
  // nextval('[schema.]table_column_seq'::regclass). Names that need quoting
  // (any character outside letters, digits, "_" and "$") come quoted, with
  // their quotes doubled.
  static const RE2 re(
      R"re((?i) *nextval\('(?:"?[\w$]+"?\.|"(?:[^"]|"")+"\.)?(?:"?([\w$]+_[\w$]+_seq)"?|"((?:[^"]|"")+_(?:[^"]|"")+_seq)")'(?:::regclass)* *\) *$)re");
  std::string plain, quoted;
  Arena& arena = sqlschema::ArenaOf(c);
  sqlschema::Type* t = c->Type != nullptr ? c->Type->Type : nullptr;
  if (!RE2::PartialMatch(text, re, &plain, &quoted)) {
    c->Default = DefaultExpr(arena, t, text);
    return;
  }
  // For a matching nextval default on any other type, the column is left as it was and gets no
  // Default.
  auto* integer = dynamic_cast<sqlschema::IntegerType*>(t);
  if (integer == nullptr) return;
  auto* serial = arena.New<SerialType>();
  serial->SetType(integer);
  // The name sits in a string literal (quotes doubled) as a quoted identifier
  // (double quotes doubled).
  serial->SequenceName = plain.empty() ? base::ReplaceAll(base::ReplaceAll(quoted, "''", "'"), "\"\"", "\"") : plain;
  // Type and Raw change together so that both describe the serial. Raw is read after SetType has
  // been given the integer type.
  c->Type->Type = serial;
  c->Type->Raw = serial->T;
}

// Stops at the first row that fails. Once the query has succeeded, every way out closes the rows.
base::Error SchemaInspector::Columns(const Context& ctx, Schema* s) {
  base::Result<std::unique_ptr<Rows>> rows = QuerySchema(ctx, ColumnsQuery(conn->crdb), s);
  if (!rows.ok()) return base::Errorf("postgres: querying schema %q columns: %w", s->Name, rows.error());
  Rows& r = **rows;
  while (r.Next()) {
    if (base::Error err = AddColumn(s, r)) {
      r.Close();
      return base::Errorf("postgres: %w", err);
    }
  }
  // The iteration error is read before closing and wins over a close error, because it tells why
  // rows may be lacking.
  base::Error err = r.Err();
  base::Error close = r.Close();
  return err ? err : close;
}

// Turns one row into a column. The table must already be in the schema. The column is appended as
// the last step, so a failed scan or an unknown table leaves the table's column list untouched.
base::Error SchemaInspector::AddColumn(Schema* s, Rows& rows) {
  std::string table, name;
  std::optional<std::string> data_type, fmtype, nullable, default_, interval, charset, collation, is_identity,
      generation, generated, comment, typtype;
  std::optional<int64_t> size, precision, time_precision, scale, id_start, id_increment, id_last, typelem, typid;
  BASE_RETURN_IF_ERROR(rows.Scan(&table, &name, &data_type, &fmtype, &nullable, &default_, &size, &precision,
                                 &time_precision, &scale, &interval, &charset, &collation, &is_identity, &id_start,
                                 &id_increment, &id_last, &generation, &generated, &comment, &typtype, &typelem,
                                 &typid));
  Table* t = s->Table(table);
  if (t == nullptr) return base::Errorf("table %q was not found in schema", table);
  Arena& arena = sqlschema::ArenaOf(s);
  ColumnDesc d;
  d.typ = data_type.value_or("");
  d.fmtype = fmtype.value_or("");
  d.size = size.value_or(0);
  d.typtype = typtype.value_or("");
  d.typelem = typelem.value_or(0);
  d.typid = typid.value_or(0);
  d.precision = precision.value_or(0);
  // A null becomes a set value of 0 here, so the fallback of 6 in ColumnTypeOf does not apply to
  // inspected columns.
  d.time_precision = time_precision.value_or(0);
  d.scale = scale.value_or(0);
  d.interval = interval.value_or("");

  auto* c = arena.New<Column>(name);
  c->Type = arena.New<sqlschema::ColumnType>();
  // For a domain, data_type names the type beneath it, so the formatted name is kept instead.
  c->Type->Raw = d.typtype == "d" ? d.fmtype : d.typ;
  c->Type->Null = nullable.value_or("") == "YES";
  // Only an array element text that cannot be read fails the mapping; such a
  // column keeps its formatted type as a type of its own, which compares by
  // name.
  base::Result<sqlschema::Type*> typ = ColumnTypeOf(arena, d);
  c->Type->Type = typ.ok() ? *typ : arena.New<UserDefinedType>(d.fmtype);
  // Names are swapped for the schema's own objects, inside an array as well as at the top. An
  // array whose element was not read has a null Type, which the inner cast skips.
  if (auto* arr = dynamic_cast<ArrayType*>(c->Type->Type)) {
    if (auto* elem = dynamic_cast<UserDefinedType*>(arr->Type)) arr->Type = UnderlyingType(s, elem);
  } else if (auto* udt = dynamic_cast<UserDefinedType*>(c->Type->Type)) {
    sqlschema::Type* u = UnderlyingType(s, udt);
    // Getting the same pointer back means that no object was found, and then Raw keeps its earlier
    // text.
    if (u != udt) {
      c->Type->Raw = udt->T;
      c->Type->Type = u;
    }
  }
  // This has to follow the lookup above: 'draft'::state becomes a literal once the type is the
  // enum, but stays a raw expression while it is just a user-defined name.
  if (default_.has_value()) ColumnDefault(c, *default_);
  if (is_identity.value_or("") == "YES") {
    auto* seq = arena.New<Sequence>(id_start.value_or(0), id_increment.value_or(0));
    seq->Last = id_last.value_or(0);
    c->Attrs.push_back(arena.New<Identity>(generation.value_or(""), seq));
  }
  if (IsSet(generated)) c->Attrs.push_back(arena.New<sqlschema::GeneratedExpr>(*generated));
  if (IsSet(comment)) c->SetComment(*comment);
  if (IsSet(charset)) c->SetCharset(*charset);
  if (IsSet(collation)) c->SetCollation(*collation);
  t->Columns.push_back(c);
  return {};
}

// Finds the enum, domain or composite that a type name refers to, and returns t itself if there is
// none. The result is the schema's own object, so columns of one enum share it. Those objects must
// be loaded before columns are inspected.
sqlschema::Type* SchemaInspector::UnderlyingType(Schema* s, UserDefinedType* t) {
  auto [qualifier, name] = ParseFmtType(t->T);
  const bool unbound = conn->schema.empty();
  sqlschema::Realm* realm = s->Realm;
  std::vector<Schema*> candidates;
  // Without a qualifier, an unbound connection looks in public first and then in s, so public wins
  // if both hold the name. With a qualifier, an unbound connection looks just in the named schema,
  // and a bound one has no candidates and keeps t.
  if (qualifier.empty()) {
    if (unbound && realm != nullptr) {
      if (Schema* pub = realm->Schema("public")) candidates.push_back(pub);
    }
    candidates.push_back(s);
  } else if (unbound && realm != nullptr) {
    if (Schema* q = realm->Schema(qualifier)) candidates.push_back(q);
  }
  for (Schema* c : candidates) {
    for (sqlschema::Object* o : c->Objects) {
      if (auto* e = dynamic_cast<sqlschema::EnumType*>(o); e != nullptr && e->T == name) return e;
      if (auto* d = dynamic_cast<DomainType*>(o); d != nullptr && d->T == name) return d;
      if (auto* ct = dynamic_cast<CompositeType*>(o); ct != nullptr && ct->T == name) return ct;
    }
  }
  return t;
}

}  // namespace tessaro::postgres::internal
