#pragma once

// Bringing a hand-written schema description into the form the database
// reports: the described objects are created in a scratch database, inspected
// back, and the scratch database is restored to its recorded state. Types and
// defaults then read in the catalogue's notation, so the result compares with
// an inspected description without differences of spelling.

#include <functional>

#include "lib/base/result.h"
#include "sql/migrate/migrate.h"

namespace tessaro::sqlx {

// The driver of a scratch database: a migration driver that can record and
// restore the database's state and check that it is clean.
class ScratchDriver : public sqlmigrate::Driver, public sqlmigrate::Snapshoter, public sqlmigrate::CleanChecker {};

class DevDriver {
 public:
  // Not owned.
  sqlx::ScratchDriver* ScratchDriver = nullptr;
  // Called with a schema and one of its objects before NormalizeSchema creates
  // the object; may be empty.
  std::function<void(sqlschema::Schema*, sqlschema::Object*)> AdjustObject;

  // The realm as the scratch database reports it. `out` is set whenever the
  // inspection succeeded, even when restoring the database failed afterwards.
  base::Error NormalizeRealm(const sqlschema::Context& ctx, sqlschema::Realm* r,
                             sqlschema::Owned<sqlschema::Realm>* out);
  // The schema as the scratch database reports it, under the given schema's
  // name and with its attributes. The given schema is renamed to the scratch
  // database's current schema, and its tables, views and the enum types of
  // its columns point at it afterwards.
  base::Error NormalizeSchema(const sqlschema::Context& ctx, sqlschema::Schema* s,
                              sqlschema::Owned<sqlschema::Schema>* out);

 private:
  base::Error applyAndInspectRealm(const sqlschema::Context& ctx, sqlschema::Realm* r,
                                   sqlschema::Owned<sqlschema::Realm>* out);
  base::Error applyAndInspectSchema(const sqlschema::Context& ctx, sqlschema::Schema* s,
                                    sqlschema::Owned<sqlschema::Schema>* out);
  // Runs `body` between a snapshot and its restore.
  base::Error restoring(const sqlschema::Context& ctx, const std::function<base::Error()>& body);
};

}  // namespace tessaro::sqlx
