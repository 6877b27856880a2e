#pragma once

// The database-neutral schema differ. It compares a *from* description (the
// state the database is in) with a *to* description (the wanted state) and
// returns the changes that turn one into the other; every question whose answer
// depends on the dialect is put to a DiffDriver.
//
// Objects pair by name only; no rename is ever inferred. Output order is always
// the *from* side in list order, then the additions of the *to* side in list
// order. Two effects on the inputs are part of the behaviour: compared indexes
// have their parts sorted by SeqNo (stably), and a *from* table paired under
// another name carries the *to* name only while it is compared.

#include <functional>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "sql/schema/changes.h"

namespace tessaro::sqlx {

using sqlschema::ChangeKind;
using sqlschema::Changes;

// The dialect's answers.
class DiffDriver {
 public:
  virtual ~DiffDriver() = default;
  // Which properties of two same-named columns differ.
  virtual base::Result<ChangeKind> ColumnChange(sqlschema::Table* from_table, sqlschema::Column* from,
                                                sqlschema::Column* to) = 0;
  // Whether index-level attributes differ.
  virtual bool IndexAttrChanged(const sqlschema::AttrList& from, const sqlschema::AttrList& to) = 0;
  // Whether the attributes of the parts at position i differ.
  virtual bool IndexPartAttrChanged(sqlschema::Index* from, sqlschema::Index* to, int i) = 0;
  // Whether the index's name is one the database generates on its own.
  virtual bool IsGeneratedIndexName(sqlschema::Table* t, sqlschema::Index* idx) = 0;
  virtual base::Result<Changes> RealmObjectDiff(sqlschema::Realm* from, sqlschema::Realm* to) = 0;
  // Whether two ON UPDATE or ON DELETE actions differ.
  virtual bool ReferenceChanged(const sqlschema::ReferenceOption& from, const sqlschema::ReferenceOption& to) = 0;
  virtual Changes SchemaAttrDiff(sqlschema::Schema* from, sqlschema::Schema* to) = 0;
  virtual base::Result<Changes> SchemaObjectDiff(sqlschema::Schema* from, sqlschema::Schema* to) = 0;
  virtual base::Result<Changes> TableAttrDiff(sqlschema::Table* from, sqlschema::Table* to) = 0;
  virtual bool ViewAttrChanged(sqlschema::View* from, sqlschema::View* to) = 0;
};

// Optional capabilities; the differ tests for each when it needs it and falls
// back to its own behaviour otherwise.

class ChangesAnnotator {
 public:
  virtual ~ChangesAnnotator() = default;
  // May edit the changes of the finished list.
  virtual base::Error AnnotateChanges(Changes& changes, const sqlschema::DiffOptions& opts) = 0;
};

class DropSchemaChanger {
 public:
  virtual ~DropSchemaChanger() = default;
  virtual Changes DropSchemaChange(sqlschema::Schema* s) = 0;
};

class Normalizer {
 public:
  virtual ~Normalizer() = default;
  // Adjusts two tables before they are compared.
  virtual base::Error Normalize(sqlschema::Table* from, sqlschema::Table* to) = 0;
};

class ProcFuncsDiffer {
 public:
  virtual ~ProcFuncsDiffer() = default;
  virtual base::Result<Changes> ProcFuncsDiff(sqlschema::Schema* from, sqlschema::Schema* to,
                                              const sqlschema::DiffOptions& opts) = 0;
};

class TableFinder {
 public:
  virtual ~TableFinder() = default;
  // A NotExistError means the table is absent.
  virtual base::Result<sqlschema::Table*> FindTable(sqlschema::Schema* s, std::string_view name) = 0;
};

class ViewDefChanger {
 public:
  virtual ~ViewDefChanger() = default;
  virtual bool ViewDefChanged(sqlschema::View* from, sqlschema::View* to) = 0;
};

class GeneratedIndexFinder {
 public:
  virtual ~GeneratedIndexFinder() = default;
  // The counterpart of an index with a generated name, or null.
  virtual sqlschema::Index* FindGeneratedIndex(sqlschema::Table* t, sqlschema::Index* idx) = 0;
};

class Diff : public sqlschema::Differ {
 public:
  // The driver is not owned.
  explicit Diff(DiffDriver* driver) : driver_(driver) {}

  base::Result<Changes> RealmDiff(sqlschema::Realm* from, sqlschema::Realm* to,
                                  const std::vector<sqlschema::DiffOption>& opts) override;
  base::Result<Changes> SchemaDiff(sqlschema::Schema* from, sqlschema::Schema* to,
                                   const std::vector<sqlschema::DiffOption>& opts) override;
  // The changes inside one table, not wrapped in a ModifyTable.
  base::Result<Changes> TableDiff(sqlschema::Table* from, sqlschema::Table* to,
                                  const std::vector<sqlschema::DiffOption>& opts) override;

  // The driver whose operations the differ forwards to.
  DiffDriver* driver() const { return driver_; }

 private:
  base::Result<Changes> diffSchema(sqlschema::Schema* from, sqlschema::Schema* to, const sqlschema::DiffOptions& o);
  base::Result<Changes> diffTable(sqlschema::Table* from, sqlschema::Table* to, const sqlschema::DiffOptions& o);
  base::Error columnDiff(Changes& changes, sqlschema::Table* from, sqlschema::Table* to,
                         const sqlschema::DiffOptions& o);
  void pkDiff(Changes& changes, sqlschema::Table* from, sqlschema::Table* to, const sqlschema::DiffOptions& o);
  void indexDiffT(Changes& changes, sqlschema::Table* from, sqlschema::Table* to, const sqlschema::DiffOptions& o);
  void indexDiffV(Changes& changes, sqlschema::View* from, sqlschema::View* to, const sqlschema::DiffOptions& o);
  // Pairs indexes by name; an unpaired *from* index is matched by
  // `unnamed_counterpart` when it answers one, else dropped.
  void indexDiff(Changes& changes, const sqlschema::DiffOptions& o, const std::vector<sqlschema::Index*>& from,
                 const std::vector<sqlschema::Index*>& to,
                 const std::function<sqlschema::Index*(sqlschema::Index*)>& unnamed_counterpart);
  void fkDiff(Changes& changes, sqlschema::Table* from, sqlschema::Table* to, const sqlschema::DiffOptions& o);
  ChangeKind indexChange(sqlschema::Index* from, sqlschema::Index* to);
  ChangeKind partsChange(sqlschema::Index* from, sqlschema::Index* to);
  ChangeKind fkChange(sqlschema::ForeignKey* from, sqlschema::ForeignKey* to);
  sqlschema::Index* similarUnnamedIndex(sqlschema::Table* t, sqlschema::Index* idx);
  base::Result<sqlschema::Table*> findTable(sqlschema::Schema* s, std::string_view name);
  sqlschema::View* findView(sqlschema::Schema* s, sqlschema::View* v);
  bool viewDefChanged(sqlschema::View* from, sqlschema::View* to);
  base::Error mayAnnotate(Changes& changes, const sqlschema::DiffOptions& o);

  DiffDriver* driver_;
};

}  // namespace tessaro::sqlx
