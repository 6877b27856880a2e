#pragma once

// PostgreSQL's answers to the generic differ: each rule decides whether one
// property counts as changed after putting both sides into one normal form
// (casts and quoting of defaults, schema qualifiers of type names, parentheses
// around expressions, and the server's defaults for attributes left out).

#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "sql/internal/sqlx/diff.h"
#include "sql/postgres/internal/conn.h"
#include "sql/postgres/types.h"

namespace tessaro::postgres::internal {

using sqlschema::ChangeKind;
using sqlschema::Changes;

// The diff rules; shared by the driver (and extended by the CockroachDB rules).
class DiffRules : public sqlx::DiffDriver, public sqlx::ChangesAnnotator {
 public:
  // The connection is not owned.
  explicit DiffRules(Conn* c) : conn(c) {}

  base::Result<ChangeKind> ColumnChange(sqlschema::Table* from_table, sqlschema::Column* from,
                                        sqlschema::Column* to) override;
  bool IndexAttrChanged(const sqlschema::AttrList& from, const sqlschema::AttrList& to) override;
  bool IndexPartAttrChanged(sqlschema::Index* from, sqlschema::Index* to, int i) override;
  bool IsGeneratedIndexName(sqlschema::Table* t, sqlschema::Index* idx) override;
  bool ReferenceChanged(const sqlschema::ReferenceOption& from, const sqlschema::ReferenceOption& to) override;
  Changes SchemaAttrDiff(sqlschema::Schema* from, sqlschema::Schema* to) override;
  base::Result<Changes> TableAttrDiff(sqlschema::Table* from, sqlschema::Table* to) override;
  // Schema objects: enum types pair by name.
  base::Result<Changes> RealmObjectDiff(sqlschema::Realm* from, sqlschema::Realm* to) override;
  base::Result<Changes> SchemaObjectDiff(sqlschema::Schema* from, sqlschema::Schema* to) override;
  bool ViewAttrChanged(sqlschema::View* from, sqlschema::View* to) override;

  // Marks index changes inside table modifications as concurrent when the
  // options' Extra (an ExtraSettings block) asks for it.
  base::Error AnnotateChanges(Changes& changes, const sqlschema::DiffOptions& opts) override;

  Conn* conn;

 protected:
  base::Result<bool> TypeChanged(sqlschema::Table* from_table, sqlschema::Column* from, sqlschema::Column* to);
  base::Result<bool> DefaultChanged(sqlschema::Column* from, sqlschema::Column* to);
  // Asks the server whether two default expressions are equal.
  base::Result<bool> DefaultEqual(sqlschema::Expr* from, sqlschema::Expr* to);
};

// "PARTITION BY <T> (<parts>)".
base::Result<std::string> FormatPartition(const Partition* p);
// The storage parameters when present and not at the server's defaults.
IndexStorageParams* StorageParamsOf(const sqlschema::AttrList& attrs);
// The identity of a column, completed with the server's defaults (BY DEFAULT,
// start 1, increment 1); a present sequence is completed in place.
std::optional<Identity> IdentityOf(const sqlschema::AttrList& attrs);
// The first unique ("u") or exclusion ("x") constraint attribute.
Constraint* UniqueConst(const sqlschema::AttrList& attrs);
Constraint* ExcludeConst(const sqlschema::AttrList& attrs);

// The text without everything after its last "::" when that is only letters and
// spaces: 'abc'::text and 'abc'::character varying both give 'abc'.
std::string TrimCast(std::string_view s);
// The single-quoted SQL literal of the text `s` (a comment, an enum label, a
// name): enclosed in single quotes with every single quote doubled, whatever it
// holds. Backslashes are plain characters, as every connection runs with
// standard_conforming_strings on.
std::string Quote(std::string_view s);
// A literal default value as SQL: a text that already is exactly one
// standard-conforming literal ('abc', as the database reports defaults) stays
// as it is; any other is quoted.
std::string AsLiteral(std::string_view s);

}  // namespace tessaro::postgres::internal
