// The index step of catalogue inspection: one row per key position (and per
// INCLUDE column) of every index on a schema's tables, turned into indexes,
// parts and primary keys.

#include <map>

#include "lib/base/strings.h"
#include "nlohmann/json.hpp"
#include "sql/internal/sqlx/attrs.h"
#include "sql/internal/sqlx/sqlx.h"
#include "sql/postgres/internal/inspect.h"
#include "sql/postgres/internal/postgresop/postgresop.h"

namespace tessaro::postgres::internal {

using sqlschema::Arena;
using sqlschema::Column;
using sqlschema::Context;
using sqlschema::Index;
using sqlschema::IndexPart;
using sqlschema::Rows;
using sqlschema::Schema;
using sqlschema::Table;

namespace {

// The two slots are filled by server version (INCLUDE columns from 11, NULLS
// NOT DISTINCT from 15); the third takes the table parameters.
constexpr const char* kIndexesQuery =
    "SELECT t.relname AS table_name, i.relname AS index_name, am.amname AS index_type, a.attname AS column_name, "
    "%s AS included, idx.indisprimary AS primary, idx.indisunique AS unique, "
    "(CASE WHEN idx.indisexclusion THEN (SELECT conexclop[idx.ord]::regoper FROM pg_constraint WHERE conindid = "
    "idx.indexrelid) END) AS excoper, con.nametypes AS constraints, "
    "pg_get_expr(idx.indpred, idx.indrelid) AS predicate, "
    "pg_get_indexdef(idx.indexrelid, idx.ord, false) AS expression, "
    "pg_index_column_has_property(idx.indexrelid, idx.ord, 'desc') AS isdesc, "
    "pg_index_column_has_property(idx.indexrelid, idx.ord, 'nulls_first') AS nulls_first, "
    "pg_index_column_has_property(idx.indexrelid, idx.ord, 'nulls_last') AS nulls_last, "
    "obj_description(i.oid, 'pg_class') AS comment, i.reloptions AS options, op.opcname AS opclass_name, "
    "op.opcdefault AS opclass_default, a2.attoptions AS opclass_params, %s AS indnullsnotdistinct "
    "FROM (select *, generate_series(1,array_length(i.indkey,1)) as ord, unnest(i.indkey) AS key from pg_index i) "
    "idx JOIN pg_class i ON i.oid = idx.indexrelid JOIN pg_class t ON t.oid = idx.indrelid "
    "JOIN pg_namespace n ON n.oid = t.relnamespace "
    "LEFT JOIN (select conindid, jsonb_object_agg(conname, contype) AS nametypes from pg_constraint group by "
    "conindid) con ON con.conindid = idx.indexrelid "
    "LEFT JOIN pg_attribute a ON (a.attrelid, a.attnum) = (idx.indrelid, idx.key) "
    "JOIN pg_am am ON am.oid = i.relam LEFT JOIN pg_opclass op ON op.oid = idx.indclass[idx.ord-1] "
    "LEFT JOIN pg_attribute a2 ON (a2.attrelid, a2.attnum) = (idx.indexrelid, idx.ord) "
    "WHERE n.nspname = $1 AND t.relname IN (%%s) ORDER BY table_name, index_name, idx.ord";

// Formatting happens twice. This pass fills the two version slots and turns the doubled percent
// sign into a plain "%s", which QuerySchema later fills with the table parameters. A server too
// old for a feature gets the literal false in its slot, so the result columns stay the same for
// every version and one Scan serves them all.
std::string IndexesQuery(int version) {
  std::string included = "false", nnd = "false";
  // Key columns come first in an index, so a position past indnkeyatts is an INCLUDE column. An
  // index on (a) INCLUDE (b) has indnatts 2 and indnkeyatts 1: ord 1 is a key part, ord 2 is
  // included.
  if (version >= 110000)
    included = "(a.attname <> '' AND idx.indnatts > idx.indnkeyatts AND idx.ord > idx.indnkeyatts)";
  if (version >= 150000) nnd = "idx.indnullsnotdistinct";
  return base::Sprintf(kIndexesQuery, included, nnd);
}

}  // namespace

// The index goes to one place only: a primary key is not also put into the table's Indexes.
void AttachIndex(Table* t, Index* idx, bool primary) {
  idx->Table = t;
  if (primary) {
    t->SetPrimaryKey(idx);
  } else {
    t->Indexes.push_back(idx);
  }
}

base::Error MayAppendOps(IndexPart* part, std::string_view name, std::string_view params, bool is_default) {
  // A default class without parameters is left out, as a hand-written
  // description leaves it out, when the operator-class table knows it. The
  // table does not know the classes of extensions (vector's default class of
  // ivfflat), so those are recorded with the catalogue's mark: the differ then
  // matches them by name against a description that names them, and the DDL
  // leaves them out as defaults.
  if (name.empty() || (is_default && params.empty() && postgresop::HasClass(name))) return {};
  auto* op = sqlschema::ArenaOf(part).New<IndexOpClass>(std::string(name), is_default);
  // Parsing comes before the append, so parameters that fail to parse leave the part without a
  // half-filled operator class.
  BASE_RETURN_IF_ERROR(op->parseParams(params));
  part->Attrs.push_back(op);
  return {};
}

// The tables of s must be loaded and must not be empty, because QuerySchema builds the IN list
// from them. AddIndexes also looks columns up on those tables, so Columns has to run first.
base::Error SchemaInspector::Indexes(const Context& ctx, Schema* s) {
  if (conn->crdb) return CrdbIndexes(ctx, s);
  base::Result<std::unique_ptr<Rows>> rows = QuerySchema(ctx, IndexesQuery(conn->version), s);
  if (!rows.ok()) return base::Errorf("postgres: querying schema %q indexes: %w", s->Name, rows.error());
  // The outcome is held back while the rows are closed, so they are closed after a failure as well
  // as after a success.
  base::Error err = AddIndexes(s, **rows);
  (*rows)->Close();
  return err;
}

// Folds the rows into indexes: the first row of an index creates it with its index-wide attributes
// and attaches it to its table, and each row then adds one key part or one INCLUDE column. The
// parts come out in key order because the query sorts by idx.ord.
base::Error SchemaInspector::AddIndexes(Schema* s, Rows& rows) {
  Arena& arena = sqlschema::ArenaOf(s);
  // Index names are unique within a PostgreSQL schema and the query covers one schema, so the name
  // alone is a sufficient key.
  std::map<std::string, Index*> byname;
  while (rows.Next()) {
    std::string table, name, method;
    std::optional<std::string> column, excoper, constraints, predicate, expression, comment, options, opclass,
        opclass_params;
    std::optional<bool> included, primary, unique, desc, nulls_first, nulls_last, opclass_default, nnd;
    // The targets follow the select list of kIndexesQuery position by position; a column added to
    // one must be added at the same place in the other.
    if (base::Error err = rows.Scan(&table, &name, &method, &column, &included, &primary, &unique, &excoper,
                                    &constraints, &predicate, &expression, &desc, &nulls_first, &nulls_last, &comment,
                                    &options, &opclass, &opclass_default, &opclass_params, &nnd)) {
      return base::Errorf("postgres: scanning indexes for schema %q: %w", s->Name, err);
    }
    Table* t = s->Table(table);
    if (t == nullptr) return base::Errorf("table %q was not found in schema", table);
    // A reference into the map, so the assignment below also records the new index for the rows
    // that follow.
    Index*& idx = byname[name];
    if (idx == nullptr) {
      idx = arena.New<Index>(name, unique.value_or(false));
      idx->Attrs.push_back(arena.New<IndexType>(method));
      if (IsSet(comment)) idx->Attrs.push_back(arena.New<sqlschema::Comment>(*comment));
      if (IsSet(constraints)) {
        // The object maps constraint names to type letters, such as {"t_pkey": "p"}. Exceptions
        // are switched off in this call, so malformed text comes back as a discarded value and is
        // turned into an error below.
        nlohmann::json j = nlohmann::json::parse(*constraints, nullptr, false);
        if (j.is_discarded() || !j.is_object()) {
          return base::Errorf("postgres: unmarshaling index constraints: %w",
                              base::Errorf("invalid constraint object %q", *constraints));
        }
        for (const auto& [n, typ] : j.items()) {
          if (!typ.is_string()) {
            return base::Errorf("postgres: unmarshaling index constraints: %w",
                                base::Errorf("constraint %q has no type letter", n));
          }
          idx->Attrs.push_back(arena.New<Constraint>(n, typ.get<std::string>()));
        }
      }
      if (IsSet(predicate)) idx->Attrs.push_back(arena.New<IndexPredicate>(*predicate));
      if (IsSet(options)) {
        BASE_ASSIGN_OR_RETURN(IndexStorageParams params, newIndexStorage(*options));
        idx->Attrs.push_back(arena.New<IndexStorageParams>(params));
      }
      // The flag is inverted on its way in: the catalogue says "nulls not distinct", the attribute
      // says whether nulls are distinct. It is recorded only for the unusual case, so an index
      // without it has the default behaviour.
      if (nnd.value_or(false)) idx->Attrs.push_back(arena.New<IndexNullsDistinct>(false));
      idx->Table = t;
      AttachIndex(t, idx, primary.value_or(false));
    }
    auto* part = arena.New<IndexPart>();
    // Numbered from 1 by the key parts already stored. INCLUDE columns never enter Parts, so they
    // do not use up a number.
    part->SeqNo = static_cast<int64_t>(idx->Parts.size()) + 1;
    part->Desc = desc.value_or(false);
    // A null property counts as false, and when neither is true the part carries no null-ordering
    // attribute.
    if (nulls_first.value_or(false) || nulls_last.value_or(false)) {
      part->Attrs.push_back(arena.New<IndexColumnProperty>(nulls_first.value_or(false), nulls_last.value_or(false)));
    }
    if (IsSet(excoper)) part->Attrs.push_back(NewOperator(arena, conn->schema, *excoper));
    // Must be tested before the plain column case, since an INCLUDE row has a column name too and
    // would otherwise become a key part.
    if (included.value_or(false)) {
      Column* c = t->Column(column.value_or(""));
      if (c == nullptr) {
        return base::Errorf("postgres: INCLUDE column %q was not found for index %q", column.value_or(""), name);
      }
      // One IndexInclude gathers all the INCLUDE columns of an index: the first such row creates
      // it, later rows find it again. The part made for this row is not added to the index.
      auto* include = sqlx::Find<IndexInclude>(idx->Attrs);
      if (include == nullptr) {
        include = arena.New<IndexInclude>();
        sqlschema::ReplaceOrAppend(&idx->Attrs, include);
      }
      include->Columns.push_back(c);
    } else if (IsSet(column)) {
      // Part and column are linked both ways: the part points to its column, and the column lists
      // the index.
      Column* c = t->Column(*column);
      if (c == nullptr) return base::Errorf("postgres: column %q was not found for index %q", *column, name);
      part->C = c;
      c->Indexes.push_back(idx);
      idx->Parts.push_back(part);
    } else {
      // A key position holding an expression has key 0, which matches no attribute, so the column
      // name is null and the expression text describes the part. An index on lower(name) arrives
      // here with "lower(name)".
      if (!IsSet(expression)) return base::Errorf("postgres: invalid part for index %q", name);
      part->X = arena.New<sqlschema::RawExpr>(*expression);
      idx->Parts.push_back(part);
    }
    // A row without an operator class passes an empty name, which MayAppendOps answers by adding
    // nothing. INCLUDE rows are such a case, as indclass has entries for key columns only.
    BASE_RETURN_IF_ERROR(
        MayAppendOps(part, opclass.value_or(""), opclass_params.value_or(""), opclass_default.value_or(false)));
  }
  return rows.Err();
}

}  // namespace tessaro::postgres::internal
