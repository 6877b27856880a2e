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
#include "sql/postgres/internal/conn.h"
#include "sql/postgres/internal/diff.h"
#include "sql/postgres/types.h"

namespace tessaro::postgres::internal {

class SchemaInspector : public sqlschema::Inspector {
 public:
  // The connection is not owned.
  explicit SchemaInspector(Conn* c) : conn(c) {}

  // A schema name that does not exist gives a realm without it and no error.
  base::Result<sqlschema::Owned<sqlschema::Realm>> InspectRealm(const sqlschema::Context& ctx,
                                                                const sqlschema::InspectRealmOption* opts) override;
  // An empty name means the connection's current schema.
  base::Result<sqlschema::Owned<sqlschema::Schema>> InspectSchema(const sqlschema::Context& ctx, std::string_view name,
                                                                  const sqlschema::InspectOptions* opts) override;

  Conn* conn;

 protected:
  base::Result<std::vector<sqlschema::Schema*>> Schemas(const sqlschema::Context& ctx, sqlschema::Arena& arena,
                                                        const sqlschema::InspectRealmOption* opts);
  base::Error InspectEnums(const sqlschema::Context& ctx, sqlschema::Realm* r);
  base::Error InspectTables(const sqlschema::Context& ctx, sqlschema::Realm* r, const sqlschema::InspectOptions* opts);
  base::Error Tables(const sqlschema::Context& ctx, sqlschema::Realm* r, const sqlschema::InspectOptions* opts);
  base::Error Columns(const sqlschema::Context& ctx, sqlschema::Schema* s);
  base::Error AddColumn(sqlschema::Schema* s, sqlschema::Rows& rows);
  sqlschema::Type* UnderlyingType(sqlschema::Schema* s, UserDefinedType* t);
  base::Error Indexes(const sqlschema::Context& ctx, sqlschema::Schema* s);
  base::Error AddIndexes(sqlschema::Schema* s, sqlschema::Rows& rows);
  base::Error CrdbIndexes(const sqlschema::Context& ctx, sqlschema::Schema* s);
  base::Error Partitions(sqlschema::Schema* s);
  base::Error ForeignKeys(const sqlschema::Context& ctx, sqlschema::Schema* s);
  base::Error Checks(const sqlschema::Context& ctx, sqlschema::Schema* s);
  base::Error AddChecks(sqlschema::Schema* s, sqlschema::Rows& rows);
  // Runs a per-schema query whose "%s" takes the table parameters.
  base::Result<std::unique_ptr<sqlschema::Rows>> QuerySchema(const sqlschema::Context& ctx, std::string_view query,
                                                             sqlschema::Schema* s);
};

// The CockroachDB inspector: the PostgreSQL one, then the corrections of
// PatchSchema.
class CrdbSchemaInspector : public SchemaInspector {
 public:
  using SchemaInspector::SchemaInspector;
  base::Result<sqlschema::Owned<sqlschema::Realm>> InspectRealm(const sqlschema::Context& ctx,
                                                                const sqlschema::InspectRealmOption* opts) override;
  base::Result<sqlschema::Owned<sqlschema::Schema>> InspectSchema(const sqlschema::Context& ctx, std::string_view name,
                                                                  const sqlschema::InspectOptions* opts) override;
};

// The CockroachDB diff rules: both tables of every comparison are brought
// into one form first, and serial columns compare as bigint.
class CrdbDiffRules : public DiffRules, public sqlx::Normalizer {
 public:
  using DiffRules::DiffRules;
  base::Result<ChangeKind> ColumnChange(sqlschema::Table* from_table, sqlschema::Column* from,
                                        sqlschema::Column* to) override;
  base::Error Normalize(sqlschema::Table* from, sqlschema::Table* to) override;
};

// Identity columns of an inspected CockroachDB schema: defaults filled, the
// generation normalised, the column default cleared.
void PatchSchema(sqlschema::Schema* s);
// The form both sides of a CockroachDB comparison are put into.
void NormalizeTable(sqlschema::Table* t);

// Hands an inspected index to its table: as the primary key, or to its list.
void AttachIndex(sqlschema::Table* t, sqlschema::Index* idx, bool primary);
// "$start+1, $start+2, …, $start+n".
std::string NArgs(int start, int n);
// A nullable catalogue text is set when present, not empty and not "null" in
// any letter case.
bool IsSet(const std::optional<std::string>& v);
// (qualifier, name) of a formatted type name, quotes undone.
std::pair<std::string, std::string> ParseFmtType(std::string_view t);
// Sets the column's default from its catalogue text, or turns an integer
// column fed by a serial-style sequence into a serial column.
void ColumnDefault(sqlschema::Column* c, std::string_view text);
// A Literal for a literal default (a cast literal reduced when the column type
// allows), else a RawExpr.
sqlschema::Expr* DefaultExpr(sqlschema::Arena& arena, const sqlschema::Type* t, std::string_view text);
std::pair<std::string, bool> CanConvert(const sqlschema::Type* t, std::string_view text);
// Records an operator class on a part when it is not the default one or has
// parameters.
base::Error MayAppendOps(sqlschema::IndexPart* part, std::string_view name, std::string_view params, bool is_default);

}  // namespace tessaro::postgres::internal
