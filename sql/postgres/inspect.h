#pragma once

// Reading the live schema of a PostgreSQL database from its catalogues into a
// schema description: schemas with their comments, enum types, tables with
// columns, indexes and primary keys, partition keys, foreign keys and checks.
//
// Queries run per realm (schemas, enum types, tables) or per schema (columns,
// indexes, foreign keys, checks), never per table: a schema's tables travel as
// one list of positional parameters ($1 the schema, $2 onward the tables).
// Every inspection builds a new description in an arena of its own.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "lib/base/result.h"
#include "sql/internal/sqlx/diff.h"
#include "sql/postgres/conn.h"
#include "sql/postgres/diff.h"
#include "sql/postgres/types.h"

namespace tessaro::postgres {

class inspect : public sqlschema::Inspector {
 public:
  // The connection is not owned.
  explicit inspect(postgres::conn* c) : conn(c) {}

  // A schema name that does not exist gives a realm without it and no error.
  base::Result<sqlschema::Owned<sqlschema::Realm>> InspectRealm(const sqlschema::Context& ctx,
                                                                const sqlschema::InspectRealmOption* opts) override;
  // An empty name means the connection's current schema.
  base::Result<sqlschema::Owned<sqlschema::Schema>> InspectSchema(const sqlschema::Context& ctx, std::string_view name,
                                                                  const sqlschema::InspectOptions* opts) override;

  postgres::conn* conn;

 protected:
  base::Result<std::vector<sqlschema::Schema*>> schemas(const sqlschema::Context& ctx, sqlschema::Arena& arena,
                                                        const sqlschema::InspectRealmOption* opts);
  base::Error inspectEnums(const sqlschema::Context& ctx, sqlschema::Realm* r);
  base::Error inspectTables(const sqlschema::Context& ctx, sqlschema::Realm* r, const sqlschema::InspectOptions* opts);
  base::Error tables(const sqlschema::Context& ctx, sqlschema::Realm* r, const sqlschema::InspectOptions* opts);
  base::Error columns(const sqlschema::Context& ctx, sqlschema::Schema* s);
  base::Error addColumn(sqlschema::Schema* s, sqlschema::Rows& rows);
  sqlschema::Type* underlyingType(sqlschema::Schema* s, UserDefinedType* t);
  base::Error indexes(const sqlschema::Context& ctx, sqlschema::Schema* s);
  base::Error addIndexes(sqlschema::Schema* s, sqlschema::Rows& rows);
  base::Error crdbIndexes(const sqlschema::Context& ctx, sqlschema::Schema* s);
  base::Error partitions(sqlschema::Schema* s);
  base::Error fks(const sqlschema::Context& ctx, sqlschema::Schema* s);
  base::Error checks(const sqlschema::Context& ctx, sqlschema::Schema* s);
  base::Error addChecks(sqlschema::Schema* s, sqlschema::Rows& rows);
  // Runs a per-schema query whose "%s" takes the table parameters.
  base::Result<std::unique_ptr<sqlschema::Rows>> querySchema(const sqlschema::Context& ctx, std::string_view query,
                                                             sqlschema::Schema* s);
};

// The CockroachDB inspector: the PostgreSQL one, then the corrections of
// patchSchema.
class crdbInspect : public inspect {
 public:
  using inspect::inspect;
  base::Result<sqlschema::Owned<sqlschema::Realm>> InspectRealm(const sqlschema::Context& ctx,
                                                                const sqlschema::InspectRealmOption* opts) override;
  base::Result<sqlschema::Owned<sqlschema::Schema>> InspectSchema(const sqlschema::Context& ctx, std::string_view name,
                                                                  const sqlschema::InspectOptions* opts) override;
};

// The CockroachDB diff rules: both tables of every comparison are brought
// into one form first, and serial columns compare as bigint.
class crdbDiff : public diff, public sqlx::Normalizer {
 public:
  using diff::diff;
  base::Result<ChangeKind> ColumnChange(sqlschema::Table* from_table, sqlschema::Column* from,
                                        sqlschema::Column* to) override;
  base::Error Normalize(sqlschema::Table* from, sqlschema::Table* to) override;
};

// Identity columns of an inspected CockroachDB schema: defaults filled, the
// generation normalised, the column default cleared.
void patchSchema(sqlschema::Schema* s);
// The form both sides of a CockroachDB comparison are put into.
void normalize(sqlschema::Table* t);

// Hands an inspected index to its table: as the primary key, or to its list.
void attachIndex(sqlschema::Table* t, sqlschema::Index* idx, bool primary);
// "$start+1, $start+2, …, $start+n".
std::string nArgs(int start, int n);
// A nullable catalogue text is set when present, not empty and not "null" in
// any letter case.
bool isSet(const std::optional<std::string>& v);
// (qualifier, name) of a formatted type name, quotes undone.
std::pair<std::string, std::string> parseFmtType(std::string_view t);
// Sets the column's default from its catalogue text, or turns an integer
// column fed by a serial-style sequence into a serial column.
void columnDefault(sqlschema::Column* c, std::string_view text);
// A Literal for a literal default (a cast literal reduced when the column type
// allows), else a RawExpr.
sqlschema::Expr* defaultExpr(sqlschema::Arena& arena, const sqlschema::Type* t, std::string_view text);
std::pair<std::string, bool> canConvert(const sqlschema::Type* t, std::string_view text);
// Records an operator class on a part when it is not the default one or has
// parameters.
base::Error mayAppendOps(sqlschema::IndexPart* part, std::string_view name, std::string_view params, bool is_default);

}  // namespace tessaro::postgres
