// The CockroachDB variant. Its catalogues follow PostgreSQL's, but identity
// columns, index definitions, some type names and tables without a declared
// primary key (which get a hidden rowid key) read differently; the inspector
// corrects what it reads and the diff rules bring both sides of a comparison
// into one form.

#include <map>

#include "absl/strings/ascii.h"
#include "lib/base/strings.h"
#include "re2/re2.h"
#include "sql/internal/sqlx/attrs.h"
#include "sql/internal/sqlx/sqlx.h"
#include "sql/postgres/internal/inspect.h"

namespace tessaro::postgres::internal {

using sqlschema::Arena;
using sqlschema::Column;
using sqlschema::Context;
using sqlschema::Index;
using sqlschema::IndexPart;
using sqlschema::Owned;
using sqlschema::Rows;
using sqlschema::Schema;
using sqlschema::Table;

namespace {

// Yields one row per index key: generate_series and unnest advance together, pairing each key with
// its position. The join to pg_attribute is a left join because an expression key matches no
// column and must still appear, with a null column name. The final sort by ord lets the reader
// append parts in key order, and the select list must keep the order in which CrdbAddIndexes scans
// it.
constexpr const char* kCrdbIndexesQuery =
    "SELECT t.relname AS table_name, i.relname AS index_name, a.attname AS column_name, "
    "idx.indisprimary AS primary, idx.indisunique AS unique, NULL AS constraints, pgi.indexdef create_stmt, "
    "pg_get_expr(idx.indpred, idx.indrelid) AS predicate, "
    "pg_get_indexdef(idx.indexrelid, idx.ord, false) AS expression, "
    "pg_catalog.obj_description(i.oid, 'pg_class') AS comment "
    "FROM (select *, generate_series(1,array_length(i.indkey,1)) as ord, unnest(i.indkey) AS key from pg_index i) "
    "idx JOIN pg_class i ON i.oid = idx.indexrelid JOIN pg_class t ON t.oid = idx.indrelid "
    "JOIN pg_namespace n ON n.oid = t.relnamespace "
    "LEFT JOIN pg_indexes pgi ON pgi.tablename = t.relname AND indexname = i.relname AND n.nspname = pgi.schemaname "
    "LEFT JOIN pg_attribute a ON (a.attrelid, a.attnum) = (idx.indrelid, idx.key) "
    "WHERE n.nspname = $1 AND t.relname IN (%s) ORDER BY table_name, index_name, idx.ord";

// Folds the rows into indexes: the first row of an index creates it and sets its attributes, and
// later rows only add parts. An error stops at once and leaves the indexes built so far on their
// tables.
base::Error CrdbAddIndexes(Schema* s, Rows& rows) {
  // Static, so the pattern is compiled once and not on every call.
  static const RE2 using_re("(?i)USING (BTREE|GIN|GIST)");
  Arena& arena = sqlschema::ArenaOf(s);
  std::map<std::string, Index*> byname;
  while (rows.Next()) {
    std::string table, name;
    std::optional<std::string> column, constraints, create, predicate, expression, comment;
    std::optional<bool> primary, unique;
    if (base::Error err = rows.Scan(&table, &name, &column, &primary, &unique, &constraints, &create, &predicate,
                                    &expression, &comment)) {
      return base::Errorf("cockroach: scanning indexes for schema %q: %w", s->Name, err);
    }
    Table* t = s->Table(table);
    if (t == nullptr) return base::Errorf("table %q was not found in schema", table);
    const std::string def = create.value_or("");
    // A reference into the map: a new key starts as null, and the assignment below fills the entry
    // for later rows. The table name is part of the key, so equal index names on two tables stay
    // apart.
    Index*& idx = byname[base::Sprintf("%s.%s", table, name)];
    if (idx == nullptr) {
      idx = arena.New<Index>(name, unique.value_or(false));
      idx->Table = t;
      std::string method;
      if (RE2::PartialMatch(def, using_re, &method)) idx->Attrs.push_back(arena.New<IndexType>(method));
      if (IsSet(comment)) idx->Attrs.push_back(arena.New<sqlschema::Comment>(*comment));
      if (IsSet(constraints)) idx->Attrs.push_back(arena.New<Constraint>("", *constraints));
      if (IsSet(predicate)) idx->Attrs.push_back(arena.New<IndexPredicate>(*predicate));
      // Attached while still without parts; the table and the map point to the same object, so
      // parts added by later rows show up there too.
      AttachIndex(t, idx, primary.value_or(false));
    }
    auto* part = arena.New<IndexPart>();
    // Counted from the parts already present, giving 1, 2, 3 in row order, which is why the query
    // has to sort by ord.
    part->SeqNo = static_cast<int64_t>(idx->Parts.size()) + 1;
    // The definition does not say which key is descending.
    part->Desc = def.find("DESC") != std::string::npos;
    // The column must be tested first, since pg_get_indexdef also returns text for a plain column
    // key; the other order would turn those keys into expressions.
    if (IsSet(column)) {
      Column* c = t->Column(*column);
      if (c == nullptr) return base::Errorf("cockroach: column %q was not found for index %q", *column, name);
      part->C = c;
      c->Indexes.push_back(idx);
    } else if (IsSet(expression)) {
      part->X = arena.New<sqlschema::RawExpr>(*expression);
    } else {
      return base::Errorf("cockroach: invalid part for index %q", name);
    }
    idx->Parts.push_back(part);
  }
  return {};
}

std::string Upper(std::string_view s) { return absl::AsciiStrToUpper(base::AsAbsl(s)); }

}  // namespace

base::Error SchemaInspector::CrdbIndexes(const Context& ctx, Schema* s) {
  base::Result<std::unique_ptr<Rows>> rows = QuerySchema(ctx, kCrdbIndexesQuery, s);
  if (!rows.ok()) return base::Errorf("postgres: querying schema %q indexes: %w", s->Name, rows.error());
  base::Error err = CrdbAddIndexes(s, **rows);
  // Next returning false can mean a failed read as well as the end of the rows, so the cursor is
  // asked too, unless an earlier error already explains the stop.
  if (!err) err = (*rows)->Err();
  (*rows)->Close();
  return err;
}

// Brings identity columns read from the catalogue into the plain form: no default, and a
// generation of just ALWAYS or BY DEFAULT.
void PatchSchema(Schema* s) {
  for (Table* t : s->Tables) {
    for (Column* c : t->Columns) {
      if (sqlx::Find<Identity>(c->Attrs) == nullptr) continue;
      std::optional<Identity> id = IdentityOf(c->Attrs);
      c->Default = nullptr;
      // Upper case makes the search ignore case: "generated by default as identity" becomes "BY
      // DEFAULT". Text with neither phrase is left as read.
      std::string g = Upper(id->Generation);
      if (g.find("ALWAYS") != std::string::npos) {
        id->Generation = "ALWAYS";
      } else if (g.find("BY DEFAULT") != std::string::npos) {
        id->Generation = "BY DEFAULT";
      }
      // The edits above were made to a copy, so it is written back, replacing the old attribute
      // instead of adding a second one.
      sqlschema::ReplaceOrAppend(&c->Attrs, sqlschema::ArenaOf(c).New<Identity>(*id));
    }
  }
}

base::Result<Owned<sqlschema::Realm>> CrdbSchemaInspector::InspectRealm(const Context& ctx,
                                                                const sqlschema::InspectRealmOption* opts) {
  // The shared inspection has to finish first, as the patch works on the columns it read; on
  // failure the macro returns before any patching.
  BASE_ASSIGN_OR_RETURN(Owned<sqlschema::Realm> r, SchemaInspector::InspectRealm(ctx, opts));
  for (Schema* s : r->Schemas) PatchSchema(s);
  return r;
}

base::Result<Owned<Schema>> CrdbSchemaInspector::InspectSchema(const Context& ctx, std::string_view name,
                                                       const sqlschema::InspectOptions* opts) {
  BASE_ASSIGN_OR_RETURN(Owned<Schema> s, SchemaInspector::InspectSchema(ctx, name, opts));
  PatchSchema(s.get());
  return s;
}

// Rewrites the table in place, giving spellings of one type a single name and precision so they do
// not show up as differences.
void NormalizeTable(Table* t) {
  Arena& arena = sqlschema::ArenaOf(t);
  if (t->PrimaryKey == nullptr) {
    Column* rowid = t->Column("rowid");
    // A column already named rowid is reused as the key, so no duplicate is added.
    if (rowid == nullptr) {
      rowid = arena.New<Column>("rowid");
      rowid->Type = arena.New<sqlschema::ColumnType>(arena.New<sqlschema::IntegerType>("bigint"), false);
      rowid->Attrs.push_back(arena.New<Identity>());
      t->Columns.push_back(rowid);
    }
    auto* pk = arena.New<Index>("primary", true);
    auto* part = arena.New<IndexPart>();
    part->SeqNo = 1;
    part->C = rowid;
    pk->Parts.push_back(part);
    t->SetPrimaryKey(pk);
  }
  for (Column* c : t->Columns) {
    if (c->Type == nullptr) continue;
    if (sqlx::Find<Identity>(c->Attrs) != nullptr && c->Default != nullptr) {
      c->Default = nullptr;
      continue;
    }
    sqlschema::Type* typ = c->Type->Type;
    if (auto* i = dynamic_cast<sqlschema::IntegerType*>(typ)) {
      // CockroachDB's plain integer is 64 bits wide, so "integer" joins "bigint" here. A name in
      // neither list, such as "int4", is left alone.
      if (i->T == "int" || i->T == "int8" || i->T == "int64" || i->T == "integer" || i->T == "bigint") {
        i->T = "bigint";
      } else if (i->T == "int2" || i->T == "smallint") {
        i->T = "smallint";
      }
    } else if (auto* tt = dynamic_cast<sqlschema::TimeType*>(typ)) {
      if (tt->T == "timestamp with time zone") {
        tt->T = "timestamptz";
      } else if (tt->T == "timestamp without time zone") {
        tt->T = "timestamp";
      }
    } else if (auto* f = dynamic_cast<sqlschema::FloatType*>(typ)) {
      if (f->T == "float") {
        // Up to 24 bits fit a real: float(10) becomes real with precision 24, and float(30) double
        // precision with 53.
        if (f->Precision < 25) {
          f->T = "real";
          f->Precision = 24;
        } else {
          f->T = "double precision";
          f->Precision = 53;
        }
      } else if (f->T == "real") {
        f->Precision = 24;
      } else if (f->T == "double precision") {
        f->Precision = 53;
      }
    } else if (dynamic_cast<SerialType*>(typ) != nullptr) {
      // The serial type itself stays for now; ColumnChange later replaces it and clears this
      // default.
      c->Default = arena.New<sqlschema::RawExpr>("unique_rowid()");
    } else if (auto* st = dynamic_cast<sqlschema::StringType*>(typ)) {
      if (st->T == "char" || st->T == "character") st->Size = 1;
    } else if (auto* j = dynamic_cast<sqlschema::JSONType*>(typ)) {
      // CockroachDB stores both names as one type, so they must not compare as different.
      if (j->T == "json") j->T = "jsonb";
    }
  }
}

base::Error CrdbDiffRules::Normalize(Table* from, Table* to) {
  NormalizeTable(from);
  NormalizeTable(to);
  return {};
}

// Compares a serial column as a plain bigint before handing over to the shared rules.
base::Result<ChangeKind> CrdbDiffRules::ColumnChange(Table* from_table, Column* from, Column* to) {
  for (Column* c : {from, to}) {
    if (c->Type == nullptr || dynamic_cast<SerialType*>(c->Type->Type) == nullptr) continue;
    c->Type->Type = sqlschema::ArenaOf(c).New<sqlschema::IntegerType>("bigint");
    // One serial side clears both defaults. A bigint with default unique_rowid() against a serial
    // thus ends as two bigints without defaults, where clearing one side would leave a false
    // default change.
    from->Default = nullptr;
    to->Default = nullptr;
  }
  return DiffRules::ColumnChange(from_table, from, to);
}

}  // namespace tessaro::postgres::internal
