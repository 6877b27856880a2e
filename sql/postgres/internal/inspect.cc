/*
 * Builds a schema description in stages, each relying on what the earlier ones left in the arena.
 * InspectRealm and InspectSchema first select the schemas, then read enum types, and then, if the
 * mode asks for tables, load the tables of all schemas at once and go through the schemas one by
 * one for columns, indexes, partition keys, foreign keys and checks. Rows refer to schemas, tables
 * and columns by name, so a later stage finds its objects by lookup and reports a miss as an
 * error. Exclusion patterns are applied last, to the finished description. A failure at any stage
 * returns before the arena is shared, so no partial description gets out.
 */
#include "sql/postgres/internal/inspect.h"

#include <map>

#include "absl/strings/ascii.h"
#include "lib/base/strings.h"
#include "sql/internal/sqlx/attrs.h"
#include "sql/internal/sqlx/sqlx.h"
#include "sql/schema/exclude.h"

namespace tessaro::postgres::internal {

using sqlschema::Arena;
using sqlschema::Column;
using sqlschema::Context;
using sqlschema::Owned;
using sqlschema::Realm;
using sqlschema::Rows;
using sqlschema::Schema;
using sqlschema::Table;

namespace {

// The slot takes a whole condition, chosen in Schemas.
constexpr const char* kSchemasQuery =
    "SELECT nspname AS schema_name, pg_catalog.obj_description(oid) AS comment "
    "FROM pg_catalog.pg_namespace WHERE %s ORDER BY nspname";

// This text enters the schema query as an argument, not as a format, so its percent signs reach
// LIKE unchanged. The pattern drops the temporary schemas of sessions, for example pg_temp_3 and
// pg_toast_temp_3.
constexpr const char* kAllSchemas =
    "nspname NOT IN ('information_schema', 'pg_catalog', 'pg_toast', 'crdb_internal', 'pg_extension') "
    "AND nspname NOT LIKE 'pg_%temp_%'";

// Sorting by enumsortorder matters: InspectEnums appends labels as they arrive, and a label added
// later in the middle of a type has a higher oid but a sort order between its neighbours.
constexpr const char* kEnumsQuery =
    "SELECT n.nspname AS schema_name, e.enumtypid AS enum_id, t.typname AS enum_name, e.enumlabel AS enum_value "
    "FROM pg_enum e JOIN pg_type t ON e.enumtypid = t.oid JOIN pg_namespace n ON t.typnamespace = n.oid "
    "WHERE n.nspname IN (%s) ORDER BY n.nspname, e.enumtypid, e.enumsortorder";

// The first slot takes the schema parameters, the second an optional table filter that brings its
// own AND. Partitions are left out and only their partitioned parent is listed. The pg_depend join
// matches tables that belong to an extension, and the final IS NULL test removes them.
constexpr const char* kTablesQuery =
    "SELECT t3.oid, t1.table_schema, t1.table_name, pg_catalog.obj_description(t3.oid, 'pg_class') AS comment, "
    "t4.partattrs AS partition_attrs, t4.partstrat AS partition_strategy, "
    "pg_get_expr(t4.partexprs, t4.partrelid) AS partition_exprs "
    "FROM INFORMATION_SCHEMA.TABLES AS t1 "
    "JOIN pg_catalog.pg_namespace AS t2 ON t2.nspname = t1.table_schema "
    "JOIN pg_catalog.pg_class AS t3 ON t3.relnamespace = t2.oid AND t3.relname = t1.table_name "
    "LEFT JOIN pg_catalog.pg_partitioned_table AS t4 ON t4.partrelid = t3.oid "
    "LEFT JOIN pg_depend AS t5 ON t5.classid = 'pg_catalog.pg_class'::regclass::oid AND t5.objid = t3.oid "
    "AND t5.deptype = 'e' "
    "WHERE t1.table_type = 'BASE TABLE' AND NOT COALESCE(t3.relispartition, false) AND t1.table_schema IN (%s)%s "
    "AND t5.objid IS NULL ORDER BY t1.table_schema, t1.table_name";

// The two unnest calls and the series advance together, pairing each column with the one it
// references. A key (a, b) referencing (x, y) gives a with x at ord 1 and b with y at ord 2, and
// the sort keeps that order.
constexpr const char* kFKsQuery =
    "SELECT fk.constraint_name, fk.table_name, a1.attname AS column_name, fk.schema_name, "
    "fk.referenced_table_name, a2.attname AS referenced_column_name, fk.referenced_schema_name, fk.confupdtype, "
    "fk.confdeltype FROM (SELECT con.conname AS constraint_name, con.conrelid, con.confrelid, "
    "t1.relname AS table_name, ns1.nspname AS schema_name, t2.relname AS referenced_table_name, "
    "ns2.nspname AS referenced_schema_name, generate_series(1,array_length(con.conkey,1)) as ord, "
    "unnest(con.conkey) AS conkey, unnest(con.confkey) AS confkey, con.confupdtype, con.confdeltype "
    "FROM pg_constraint con JOIN pg_class t1 ON t1.oid = con.conrelid JOIN pg_class t2 ON t2.oid = con.confrelid "
    "JOIN pg_namespace ns1 on t1.relnamespace = ns1.oid JOIN pg_namespace ns2 on t2.relnamespace = ns2.oid "
    "WHERE ns1.nspname = $1 AND t1.relname IN (%s) AND con.contype = 'f') AS fk "
    "JOIN pg_attribute a1 ON a1.attnum = fk.conkey AND a1.attrelid = fk.conrelid "
    "JOIN pg_attribute a2 ON a2.attnum = fk.confkey AND a2.attrelid = fk.confrelid "
    "ORDER BY fk.conrelid, fk.constraint_name, fk.ord";

// Gives one row per column that a check refers to, repeating the expression each time; AddChecks
// folds them back into one check.
constexpr const char* kChecksQuery =
    "SELECT rel.relname AS table_name, t1.conname AS constraint_name, "
    "pg_get_expr(t1.conbin, t1.conrelid) as expression, t2.attname as column_name, t1.conkey as column_indexes, "
    "t1.connoinherit as no_inherit FROM pg_constraint t1 "
    "JOIN pg_attribute t2 ON t2.attrelid = t1.conrelid AND t2.attnum = ANY (t1.conkey) "
    "JOIN pg_class rel ON rel.oid = t1.conrelid JOIN pg_namespace nsp ON nsp.oid = t1.connamespace "
    "WHERE t1.contype = 'c' AND nsp.nspname = $1 AND rel.relname IN (%s) "
    "ORDER BY t1.conname, array_position(t1.conkey, t2.attnum)";

// The realm's mode, zero standing for everything.
sqlschema::InspectMode ModeOf(sqlschema::InspectMode m) { return m == 0 ? sqlschema::InspectAll : m; }

// The rows' failure, or the failure of closing them.
base::Error Finish(Rows& rows) {
  // The iteration failure is read before closing and takes precedence, so an error from Close
  // cannot hide what cut the rows short.
  base::Error err = rows.Err();
  base::Error close = rows.Close();
  return err ? err : close;
}

// Closes the rows whatever way the step ends.
class CloseRows {
 public:
  // Holds a reference only, so it must be declared after the pointer that owns the rows; it is
  // then destroyed first. Where Finish has already closed the rows, the destructor closes them a
  // second time.
  explicit CloseRows(Rows& rows) : rows_(rows) {}
  ~CloseRows() { rows_.Close(); }

 private:
  Rows& rows_;
};

}  // namespace

// NArgs(2, 3) gives "$3, $4, $5". With n at 0 the result is empty, and "IN ()" is not valid SQL,
// so callers make sure there is something to list.
std::string NArgs(int start, int n) {
  std::vector<std::string> args;
  for (int i = 1; i <= n; ++i) args.push_back("$" + std::to_string(start + i));
  return base::Join(args, ", ");
}

bool IsSet(const std::optional<std::string>& v) { return v.has_value() && !v->empty() && !base::EqualFold(*v, "null"); }

base::Result<Owned<Realm>> SchemaInspector::InspectRealm(const Context& ctx,
                                                         const sqlschema::InspectRealmOption* opts) {
  auto arena = std::make_shared<Arena>();
  // Schemas accepts null options, so it can run before the default is put in place below.
  BASE_ASSIGN_OR_RETURN(std::vector<Schema*> list, Schemas(ctx, *arena, opts));
  sqlschema::InspectRealmOption none;
  if (opts == nullptr) opts = &none;
  Realm* r = arena->New<Realm>();
  r->AddSchemas(list);
  // With no schema the table query would have an empty IN list, so the steps are skipped and the
  // realm is returned empty.
  if (!r->Schemas.empty()) {
    BASE_RETURN_IF_ERROR(InspectEnums(ctx, r));
    if (sqlschema::Is(ModeOf(opts->Mode), sqlschema::InspectTables)) {
      BASE_RETURN_IF_ERROR(InspectTables(ctx, r, nullptr));
      // Takes the whole schema list, so it waits until InspectTables has gone through every
      // schema.
      sqlx::LinkSchemaTables(r->Schemas);
    }
  }
  BASE_RETURN_IF_ERROR(sqlschema::ExcludeRealm(r, opts->Exclude).error());
  // The description lives in the arena, whose local owner ends with this method, so the two are
  // handed over together.
  return sqlschema::Share(arena, r);
}

base::Result<Owned<Schema>> SchemaInspector::InspectSchema(const Context& ctx, std::string_view name,
                                                   const sqlschema::InspectOptions* opts) {
  auto arena = std::make_shared<Arena>();
  sqlschema::InspectRealmOption ropts;
  // The name is passed on even when empty: one empty entry selects the current schema, whereas an
  // empty list would select every schema outside the system ones.
  ropts.Schemas = {std::string(name)};
  BASE_ASSIGN_OR_RETURN(std::vector<Schema*> list, Schemas(ctx, *arena, &ropts));
  if (list.size() > 1) {
    return base::Errorf("postgres: %d schemas were found for %q", static_cast<int>(list.size()), name);
  }
  if (list.empty()) {
    base::Error err = name.empty() ? base::New("postgres: current_schema() defined in search_path was not found")
                                   : base::Errorf("postgres: schema %q was not found", name);
    // Unlike InspectRealm, a missing schema is an error here, and it gets its own kind so that a
    // caller can tell it from a failed query.
    return sqlschema::NewNotExistError(err);
  }
  sqlschema::InspectOptions none;
  if (opts == nullptr) opts = &none;
  // The shared steps work on a realm, so the single schema is wrapped in one; only the schema
  // itself is returned.
  Realm* r = arena->New<Realm>();
  r->AddSchemas(list);
  BASE_RETURN_IF_ERROR(InspectEnums(ctx, r));
  if (sqlschema::Is(ModeOf(opts->Mode), sqlschema::InspectTables)) {
    // The options go along so that their table list narrows the query; InspectRealm passes null
    // and gets all tables.
    BASE_RETURN_IF_ERROR(InspectTables(ctx, r, opts));
    sqlx::LinkSchemaTables(r->Schemas);
  }
  BASE_RETURN_IF_ERROR(sqlschema::ExcludeSchema(list[0], opts->Exclude).error());
  return sqlschema::Share(arena, list[0]);
}

base::Result<std::vector<Schema*>> SchemaInspector::Schemas(const Context& ctx, Arena& arena,
                                                    const sqlschema::InspectRealmOption* opts) {
  // No names means every schema outside the system ones, one empty name the current schema, one
  // name an equality, and several a list: two names give "nspname IN ($1, $2)". Names travel as
  // parameters and never become part of the query text.
  std::string filter = kAllSchemas;
  sqlschema::Args args;
  if (opts != nullptr && !opts->Schemas.empty()) {
    if (opts->Schemas.size() == 1 && opts->Schemas[0].empty()) {
      filter = "nspname = CURRENT_SCHEMA()";
    } else if (opts->Schemas.size() == 1) {
      filter = "nspname = $1";
      args.emplace_back(opts->Schemas[0]);
    } else {
      filter = "nspname IN (" + NArgs(0, static_cast<int>(opts->Schemas.size())) + ")";
      for (const std::string& s : opts->Schemas) args.emplace_back(s);
    }
  }
  base::Result<std::unique_ptr<Rows>> rows = conn->QueryContext(ctx, base::Sprintf(kSchemasQuery, filter), args);
  if (!rows.ok()) return base::Errorf("postgres: querying schemas: %w", rows.error());
  CloseRows closer(**rows);
  std::vector<Schema*> out;
  while ((*rows)->Next()) {
    std::string name;
    std::optional<std::string> comment;
    BASE_RETURN_IF_ERROR((*rows)->Scan(&name, &comment));
    Schema* s = arena.New<Schema>(name);
    if (comment.has_value()) s->SetComment(*comment);
    out.push_back(s);
  }
  // Next also stops on a failure, so the list is returned only after the rows have been checked.
  BASE_RETURN_IF_ERROR(Finish(**rows));
  return out;
}

// Reads the enum types of all the realm's schemas in one query, one row per label. A type with the
// labels 'low' and 'high' gives two rows, which become one EnumType with two values.
base::Error SchemaInspector::InspectEnums(const Context& ctx, Realm* r) {
  if (r->Schemas.empty()) return {};
  sqlschema::Args args;
  for (Schema* s : r->Schemas) args.emplace_back(s->Name);
  std::string query = base::Sprintf(kEnumsQuery, NArgs(0, static_cast<int>(r->Schemas.size())));
  base::Result<std::unique_ptr<Rows>> rows = conn->QueryContext(ctx, query, args);
  if (!rows.ok()) return base::Errorf("postgres: querying enum values: %w", rows.error());
  CloseRows closer(**rows);
  Arena& arena = sqlschema::ArenaOf(r);
  // Keyed by the type's oid, since two schemas may each have an enum of the same name.
  std::map<int64_t, sqlschema::EnumType*> byid;
  while ((*rows)->Next()) {
    std::string schema, name, value;
    int64_t id = 0;
    if (base::Error err = (*rows)->Scan(&schema, &id, &name, &value)) {
      return base::Errorf("postgres: scanning enum label: %w", err);
    }
    // A null entry marks the first label of a type; only then is the type created and added to its
    // schema's objects.
    sqlschema::EnumType*& e = byid[id];
    if (e == nullptr) {
      e = arena.New<sqlschema::EnumType>();
      e->T = name;
      Schema* s = r->Schema(schema);
      if (s == nullptr) {
        return base::Errorf("postgres: schema %q for enum %q was not found in inspection", schema, name);
      }
      e->Schema = s;
      s->Objects.push_back(e);
    }
    e->Values.push_back(value);
  }
  return {};
}

base::Error SchemaInspector::InspectTables(const Context& ctx, Realm* r, const sqlschema::InspectOptions* opts) {
  // Loads the tables of every schema before the loop, because the queries inside it are built from
  // each schema's table names.
  BASE_RETURN_IF_ERROR(Tables(ctx, r, opts));
  for (Schema* s : r->Schemas) {
    // Without tables QuerySchema would produce an empty IN list.
    if (s->Tables.empty()) continue;
    // Columns must come first: indexes, partition keys and checks all look up columns on the
    // tables.
    BASE_RETURN_IF_ERROR(Columns(ctx, s));
    BASE_RETURN_IF_ERROR(Indexes(ctx, s));
    // Sends no query; it resolves the raw partition data that Tables stored.
    BASE_RETURN_IF_ERROR(Partitions(s));
    BASE_RETURN_IF_ERROR(ForeignKeys(ctx, s));
    BASE_RETURN_IF_ERROR(Checks(ctx, s));
  }
  return {};
}

base::Error SchemaInspector::Tables(const Context& ctx, Realm* r, const sqlschema::InspectOptions* opts) {
  sqlschema::Args args;
  for (Schema* s : r->Schemas) args.emplace_back(s->Name);
  const int nschemas = static_cast<int>(r->Schemas.size());
  std::string table_filter;
  if (opts != nullptr && !opts->Tables.empty()) {
    // Table parameters are numbered after the schema ones, matching the order in which args is
    // filled. With two schemas and one table the filter uses "$3".
    table_filter = " AND t1.table_name IN (" + NArgs(nschemas, static_cast<int>(opts->Tables.size())) + ")";
    for (const std::string& t : opts->Tables) args.emplace_back(t);
  }
  std::string query = base::Sprintf(kTablesQuery, NArgs(0, nschemas), table_filter);
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<Rows> rows, conn->QueryContext(ctx, query, args));
  CloseRows closer(*rows);
  Arena& arena = sqlschema::ArenaOf(r);
  while (rows->Next()) {
    std::optional<int64_t> oid;
    std::optional<std::string> schema, name, comment, attrs, strategy, exprs;
    if (base::Error err = rows->Scan(&oid, &schema, &name, &comment, &attrs, &strategy, &exprs)) {
      return base::Errorf("scan table information: %w", err);
    }
    if (!IsSet(schema) || !IsSet(name)) {
      return base::Errorf("invalid schema or table name: %q.%q", schema.value_or(""), name.value_or(""));
    }
    Schema* s = r->Schema(*schema);
    if (s == nullptr) return base::Errorf("schema %q was not found in realm", *schema);
    Table* t = arena.New<Table>(*name);
    s->AddTables({t});
    if (oid.has_value()) t->Attrs.push_back(arena.New<OID>(*oid));
    if (IsSet(comment)) t->SetComment(*comment);
    // The left join leaves this null for a table that is not partitioned. The key is stored as raw
    // text for now, because it refers to columns that have not been read yet; Partitions finishes
    // it.
    if (IsSet(attrs)) {
      auto* p = arena.New<Partition>();
      p->start = strategy.value_or("");
      p->attrs = *attrs;
      p->exprs = exprs.value_or("");
      t->Attrs.push_back(p);
    }
  }
  return Finish(*rows);
}

// Turns the raw key text into parts. With attrs "2 0" and exprs "lower(name)", the first part is
// the table's second column and the second part is the expression.
base::Error SchemaInspector::Partitions(Schema* s) {
  Arena& arena = sqlschema::ArenaOf(s);
  for (Table* t : s->Tables) {
    auto* found = sqlx::Find<Partition>(t->Attrs);
    if (found == nullptr) continue;
    // Works on a copy, so the table keeps the raw attribute unless the whole key has been parsed.
    Partition* p = arena.New<Partition>(*found);
    std::string strategy = absl::AsciiStrToLower(base::AsAbsl(p->start));
    if (strategy == "h") {
      p->T = "HASH";
    } else if (strategy == "l") {
      p->T = "LIST";
    } else if (strategy == "r") {
      p->T = "RANGE";
    } else {
      return base::Errorf("postgres: unexpected partition strategy %q", strategy);
    }
    // A view into p->exprs that shrinks from the front as expressions are consumed; p->exprs must
    // not change while the loop runs.
    std::string_view exprs = p->exprs;
    for (std::string_view piece : base::Split(base::TrimSpace(p->attrs), " ")) {
      int64_t n = 0;
      if (!base::ParseInt64(piece, &n)) return base::Errorf("postgres: faild parsing partition key index %q", piece);
      auto* part = arena.New<PartitionPart>();
      // A nonzero number counts columns from 1, and the range check keeps n - 1 inside the vector.
      // Zero stands for an expression, taken from the front of exprs.
      if (n != 0) {
        if (n < 0 || n > static_cast<int64_t>(t->Columns.size())) {
          return base::Errorf("postgres: unexpected column index %d", n);
        }
        part->C = t->Columns[n - 1];
      } else {
        // The index is that of the expression's last character. From "lower(a), (b + 1)" it is 7,
        // so eight characters are taken, the ", " is dropped, and "(b + 1)" is left for the next
        // zero.
        int last = sqlx::ExprLastIndex(exprs);
        if (last == -1) return base::Errorf("postgres: no expression found in partition key: %q", exprs);
        part->X = arena.New<sqlschema::RawExpr>(std::string(exprs.substr(0, last + 1)));
        exprs.remove_prefix(last + 1);
        if (exprs.starts_with(", ")) exprs.remove_prefix(2);
      }
      p->Parts.push_back(part);
    }
    sqlschema::ReplaceOrAppend(&t->Attrs, p);
  }
  return {};
}

// The query is used as a format string, so a literal percent sign in it has to be doubled. The
// schema name is $1 and the tables follow: two tables give "$2, $3". The schema must have at least
// one table.
base::Result<std::unique_ptr<Rows>> SchemaInspector::QuerySchema(const Context& ctx, std::string_view query,
                                                                 Schema* s) {
  sqlschema::Args args{base::Value(s->Name)};
  for (const Table* t : s->Tables) args.emplace_back(t->Name);
  return conn->QueryContext(ctx, base::Sprintf(query, NArgs(1, static_cast<int>(s->Tables.size()))), args);
}

base::Error SchemaInspector::ForeignKeys(const Context& ctx, Schema* s) {
  base::Result<std::unique_ptr<Rows>> rows = QuerySchema(ctx, kFKsQuery, s);
  if (!rows.ok()) return base::Errorf("postgres: querying schema %q foreign keys: %w", s->Name, rows.error());
  CloseRows closer(**rows);
  // The rows are read by a shared helper, so the select list of kFKsQuery has to keep the column
  // order that helper scans.
  if (base::Error err = sqlx::TypedSchemaFKs<ReferenceOption>(s, **rows)) return base::Errorf("postgres: %w", err);
  return (*rows)->Err();
}

base::Error SchemaInspector::Checks(const Context& ctx, Schema* s) {
  base::Result<std::unique_ptr<Rows>> rows = QuerySchema(ctx, kChecksQuery, s);
  if (!rows.ok()) return base::Errorf("postgres: querying schema %q check constraints: %w", s->Name, rows.error());
  CloseRows closer(**rows);
  return AddChecks(s, **rows);
}

// Merges the rows of each check into one object. CHECK (a < b) arrives as a row for a and a row
// for b, and ends as one check on the table, listed in the attributes of both columns.
base::Error SchemaInspector::AddChecks(Schema* s, Rows& rows) {
  Arena& arena = sqlschema::ArenaOf(s);
  // Check names are unique per table only, so the table name is part of the key.
  std::map<std::pair<std::string, std::string>, sqlschema::Check*> byname;
  while (rows.Next()) {
    std::string table, name, expr, column;
    std::optional<std::string> indexes;
    bool no_inherit = false;
    if (base::Error err = rows.Scan(&table, &name, &expr, &column, &indexes, &no_inherit)) {
      return base::Errorf("postgres: scanning check: %w", err);
    }
    Table* t = s->Table(table);
    if (t == nullptr) return base::Errorf("table %q was not found in schema", table);
    Column* c = t->Column(column);
    if (c == nullptr) return base::Errorf("postgres: column %q was not found for check %q", column, name);
    sqlschema::Check*& check = byname[{table, name}];
    if (check == nullptr) {
      check = arena.New<sqlschema::Check>(name, expr);
      // Must stay the first attribute: the line that adds column names reads Attrs[0] and
      // dereferences the cast without a test.
      check->Attrs.push_back(arena.New<CheckColumns>());
      if (no_inherit) check->Attrs.push_back(arena.New<NoInherit>());
      t->AddChecks({check});
    }
    c->Attrs.push_back(check);
    dynamic_cast<CheckColumns*>(check->Attrs[0])->Columns.push_back(column);
  }
  return rows.Err();
}

}  // namespace tessaro::postgres::internal
