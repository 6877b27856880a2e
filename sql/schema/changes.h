#pragma once

// The vocabulary in which two schema descriptions are compared and reconciled:
// change records (add, drop, modify or rename of one object), the bit set of the
// properties that differ, operations over change lists, the options of a
// comparison, and the options, mode bits and not-found error of inspection.
//
// A change record points into the descriptions it reconciles: *from* is the
// current state (normally the inspected database), *to* the desired one. Change
// records are shared (ChangePtr) and identity decides whether two are the same.
// Records a change needs for itself (an emptied comment, an added clause) live in
// the change's own arena.

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "sql/schema/querier.h"
#include "sql/schema/schema.h"

namespace tessaro::sqlschema {

// ---- ChangeKind ----

// The properties of a modified object that differ.
enum ChangeKind : uint64_t {
  NoChange = 0,
  ChangeAttr = 1 << 0,
  ChangeCharset = 1 << 1,
  ChangeCollate = 1 << 2,
  ChangeComment = 1 << 3,
  ChangeNull = 1 << 4,
  ChangeType = 1 << 5,
  ChangeDefault = 1 << 6,
  ChangeGenerated = 1 << 7,
  ChangeUnique = 1 << 8,
  ChangeParts = 1 << 9,
  ChangeColumn = 1 << 10,
  ChangeRefColumn = 1 << 11,
  ChangeRefTable = 1 << 12,
  ChangeUpdateAction = 1 << 13,
  ChangeDeleteAction = 1 << 14,
};

constexpr ChangeKind operator|(ChangeKind a, ChangeKind b) {
  return static_cast<ChangeKind>(static_cast<uint64_t>(a) | static_cast<uint64_t>(b));
}
constexpr ChangeKind operator&(ChangeKind a, ChangeKind b) {
  return static_cast<ChangeKind>(static_cast<uint64_t>(a) & static_cast<uint64_t>(b));
}
constexpr ChangeKind operator~(ChangeKind a) { return static_cast<ChangeKind>(~static_cast<uint64_t>(a)); }
inline ChangeKind& operator|=(ChangeKind& a, ChangeKind b) { return a = a | b; }
inline ChangeKind& operator&=(ChangeKind& a, ChangeKind b) { return a = a & b; }

// The name of a single listed value, else "ChangeKind(<decimal>)".
std::string String(ChangeKind k);
// True when k equals c, or when they share a bit.
bool Is(ChangeKind k, ChangeKind c);
void GoFormat(base::Printer& p, ChangeKind k, const base::FormatSpec& spec);

// ---- change records ----

class Change {
 public:
  virtual ~Change() = default;
  // The name printed by %T, e.g. "*schema.AddTable".
  virtual std::string_view TypeName() const = 0;
  // Storage for records this change made for itself.
  Arena& Owned();

 private:
  std::unique_ptr<Arena> owned_;
};

using ChangePtr = std::shared_ptr<Change>;

std::string GoTypeName(const Change* c);
std::string GoTypeName(const ChangePtr& c);
// %v prints the kind name; changes have no textual form of their own.
void GoFormat(base::Printer& p, const Change* c, const base::FormatSpec& spec);
void GoFormat(base::Printer& p, const ChangePtr& c, const base::FormatSpec& spec);

// A list of changes with the searches of the differ and the planner. Each search
// returns a position, or -1.
class Changes : public std::vector<ChangePtr> {
 public:
  using std::vector<ChangePtr>::vector;

  int IndexAddTable(std::string_view name) const;
  int IndexDropTable(std::string_view name) const;
  int LastIndexAddTable(std::string_view name) const;
  int LastIndexDropTable(std::string_view name) const;
  int IndexAddColumn(std::string_view name) const;
  int IndexDropColumn(std::string_view name) const;
  // By the name of the From column.
  int IndexModifyColumn(std::string_view name) const;
  int IndexAddIndex(std::string_view name) const;
  int IndexDropIndex(std::string_view name) const;
  // Keeps, in order, every change whose position (before the call) is not given.
  void RemoveIndex(const std::vector<int>& positions);
};

#define TESSARO_SQLSCHEMA_CHANGE_NAME(name) \
  std::string_view TypeName() const override { return "*schema." #name; }

// Schemas.
class AddSchema final : public Change {
 public:
  explicit AddSchema(sqlschema::Schema* s, ClauseList extra = {}) : S(s), Extra(std::move(extra)) {}
  sqlschema::Schema* S;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(AddSchema)
};
class DropSchema final : public Change {
 public:
  explicit DropSchema(sqlschema::Schema* s, ClauseList extra = {}) : S(s), Extra(std::move(extra)) {}
  sqlschema::Schema* S;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(DropSchema)
};
// The nested changes are attribute changes of the (to) schema.
class ModifySchema final : public Change {
 public:
  ModifySchema(sqlschema::Schema* s, sqlschema::Changes changes) : S(s), Changes(std::move(changes)) {}
  sqlschema::Schema* S;
  sqlschema::Changes Changes;
  TESSARO_SQLSCHEMA_CHANGE_NAME(ModifySchema)
};

// Tables.
class AddTable final : public Change {
 public:
  explicit AddTable(sqlschema::Table* t, ClauseList extra = {}) : T(t), Extra(std::move(extra)) {}
  sqlschema::Table* T;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(AddTable)
};
class DropTable final : public Change {
 public:
  explicit DropTable(sqlschema::Table* t, ClauseList extra = {}) : T(t), Extra(std::move(extra)) {}
  sqlschema::Table* T;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(DropTable)
};
// T is the (to) table; the nested changes are column, index, key, check and
// attribute changes.
class ModifyTable final : public Change {
 public:
  ModifyTable(sqlschema::Table* t, sqlschema::Changes changes) : T(t), Changes(std::move(changes)) {}
  sqlschema::Table* T;
  sqlschema::Changes Changes;
  TESSARO_SQLSCHEMA_CHANGE_NAME(ModifyTable)
};
class RenameTable final : public Change {
 public:
  RenameTable(sqlschema::Table* from, sqlschema::Table* to) : From(from), To(to) {}
  sqlschema::Table* From;
  sqlschema::Table* To;
  TESSARO_SQLSCHEMA_CHANGE_NAME(RenameTable)
};

// Views.
class AddView final : public Change {
 public:
  explicit AddView(sqlschema::View* v, ClauseList extra = {}) : V(v), Extra(std::move(extra)) {}
  sqlschema::View* V;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(AddView)
};
class DropView final : public Change {
 public:
  explicit DropView(sqlschema::View* v, ClauseList extra = {}) : V(v), Extra(std::move(extra)) {}
  sqlschema::View* V;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(DropView)
};
class ModifyView final : public Change {
 public:
  ModifyView(sqlschema::View* from, sqlschema::View* to, sqlschema::Changes changes = {})
      : From(from), To(to), Changes(std::move(changes)) {}
  sqlschema::View* From;
  sqlschema::View* To;
  sqlschema::Changes Changes;
  TESSARO_SQLSCHEMA_CHANGE_NAME(ModifyView)
};
class RenameView final : public Change {
 public:
  RenameView(sqlschema::View* from, sqlschema::View* to) : From(from), To(to) {}
  sqlschema::View* From;
  sqlschema::View* To;
  TESSARO_SQLSCHEMA_CHANGE_NAME(RenameView)
};

// Functions.
class AddFunc final : public Change {
 public:
  explicit AddFunc(sqlschema::Func* f, ClauseList extra = {}) : F(f), Extra(std::move(extra)) {}
  sqlschema::Func* F;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(AddFunc)
};
class DropFunc final : public Change {
 public:
  explicit DropFunc(sqlschema::Func* f, ClauseList extra = {}) : F(f), Extra(std::move(extra)) {}
  sqlschema::Func* F;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(DropFunc)
};
class ModifyFunc final : public Change {
 public:
  ModifyFunc(sqlschema::Func* from, sqlschema::Func* to, sqlschema::Changes changes = {})
      : From(from), To(to), Changes(std::move(changes)) {}
  sqlschema::Func* From;
  sqlschema::Func* To;
  sqlschema::Changes Changes;
  TESSARO_SQLSCHEMA_CHANGE_NAME(ModifyFunc)
};
class RenameFunc final : public Change {
 public:
  RenameFunc(sqlschema::Func* from, sqlschema::Func* to) : From(from), To(to) {}
  sqlschema::Func* From;
  sqlschema::Func* To;
  TESSARO_SQLSCHEMA_CHANGE_NAME(RenameFunc)
};

// Procedures.
class AddProc final : public Change {
 public:
  explicit AddProc(sqlschema::Proc* p, ClauseList extra = {}) : P(p), Extra(std::move(extra)) {}
  sqlschema::Proc* P;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(AddProc)
};
class DropProc final : public Change {
 public:
  explicit DropProc(sqlschema::Proc* p, ClauseList extra = {}) : P(p), Extra(std::move(extra)) {}
  sqlschema::Proc* P;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(DropProc)
};
class ModifyProc final : public Change {
 public:
  ModifyProc(sqlschema::Proc* from, sqlschema::Proc* to, sqlschema::Changes changes = {})
      : From(from), To(to), Changes(std::move(changes)) {}
  sqlschema::Proc* From;
  sqlschema::Proc* To;
  sqlschema::Changes Changes;
  TESSARO_SQLSCHEMA_CHANGE_NAME(ModifyProc)
};
class RenameProc final : public Change {
 public:
  RenameProc(sqlschema::Proc* from, sqlschema::Proc* to) : From(from), To(to) {}
  sqlschema::Proc* From;
  sqlschema::Proc* To;
  TESSARO_SQLSCHEMA_CHANGE_NAME(RenameProc)
};

// Schema objects (enum, domain and composite types).
class AddObject final : public Change {
 public:
  explicit AddObject(sqlschema::Object* o, ClauseList extra = {}) : O(o), Extra(std::move(extra)) {}
  sqlschema::Object* O;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(AddObject)
};
class DropObject final : public Change {
 public:
  explicit DropObject(sqlschema::Object* o, ClauseList extra = {}) : O(o), Extra(std::move(extra)) {}
  sqlschema::Object* O;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(DropObject)
};
class ModifyObject final : public Change {
 public:
  ModifyObject(sqlschema::Object* from, sqlschema::Object* to) : From(from), To(to) {}
  sqlschema::Object* From;
  sqlschema::Object* To;
  TESSARO_SQLSCHEMA_CHANGE_NAME(ModifyObject)
};
class RenameObject final : public Change {
 public:
  RenameObject(sqlschema::Object* from, sqlschema::Object* to) : From(from), To(to) {}
  sqlschema::Object* From;
  sqlschema::Object* To;
  TESSARO_SQLSCHEMA_CHANGE_NAME(RenameObject)
};

// Triggers.
class AddTrigger final : public Change {
 public:
  explicit AddTrigger(sqlschema::Trigger* t, ClauseList extra = {}) : T(t), Extra(std::move(extra)) {}
  sqlschema::Trigger* T;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(AddTrigger)
};
class DropTrigger final : public Change {
 public:
  explicit DropTrigger(sqlschema::Trigger* t, ClauseList extra = {}) : T(t), Extra(std::move(extra)) {}
  sqlschema::Trigger* T;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(DropTrigger)
};
class ModifyTrigger final : public Change {
 public:
  ModifyTrigger(sqlschema::Trigger* from, sqlschema::Trigger* to, sqlschema::Changes changes = {})
      : From(from), To(to), Changes(std::move(changes)) {}
  sqlschema::Trigger* From;
  sqlschema::Trigger* To;
  sqlschema::Changes Changes;
  TESSARO_SQLSCHEMA_CHANGE_NAME(ModifyTrigger)
};
class RenameTrigger final : public Change {
 public:
  RenameTrigger(sqlschema::Trigger* from, sqlschema::Trigger* to) : From(from), To(to) {}
  sqlschema::Trigger* From;
  sqlschema::Trigger* To;
  TESSARO_SQLSCHEMA_CHANGE_NAME(RenameTrigger)
};

// Columns.
class AddColumn final : public Change {
 public:
  explicit AddColumn(sqlschema::Column* c) : C(c) {}
  sqlschema::Column* C;
  TESSARO_SQLSCHEMA_CHANGE_NAME(AddColumn)
};
class DropColumn final : public Change {
 public:
  explicit DropColumn(sqlschema::Column* c) : C(c) {}
  sqlschema::Column* C;
  TESSARO_SQLSCHEMA_CHANGE_NAME(DropColumn)
};
// Change says which properties differ.
class ModifyColumn final : public Change {
 public:
  ModifyColumn(sqlschema::Column* from, sqlschema::Column* to, ChangeKind change, ClauseList extra = {})
      : From(from), To(to), Change(change), Extra(std::move(extra)) {}
  sqlschema::Column* From;
  sqlschema::Column* To;
  ChangeKind Change;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(ModifyColumn)
};
class RenameColumn final : public Change {
 public:
  RenameColumn(sqlschema::Column* from, sqlschema::Column* to) : From(from), To(to) {}
  sqlschema::Column* From;
  sqlschema::Column* To;
  TESSARO_SQLSCHEMA_CHANGE_NAME(RenameColumn)
};

// Indexes.
class AddIndex final : public Change {
 public:
  explicit AddIndex(sqlschema::Index* i, ClauseList extra = {}) : I(i), Extra(std::move(extra)) {}
  sqlschema::Index* I;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(AddIndex)
};
class DropIndex final : public Change {
 public:
  explicit DropIndex(sqlschema::Index* i, ClauseList extra = {}) : I(i), Extra(std::move(extra)) {}
  sqlschema::Index* I;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(DropIndex)
};
class ModifyIndex final : public Change {
 public:
  ModifyIndex(sqlschema::Index* from, sqlschema::Index* to, ChangeKind change) : From(from), To(to), Change(change) {}
  sqlschema::Index* From;
  sqlschema::Index* To;
  ChangeKind Change;
  TESSARO_SQLSCHEMA_CHANGE_NAME(ModifyIndex)
};
class RenameIndex final : public Change {
 public:
  RenameIndex(sqlschema::Index* from, sqlschema::Index* to) : From(from), To(to) {}
  sqlschema::Index* From;
  sqlschema::Index* To;
  TESSARO_SQLSCHEMA_CHANGE_NAME(RenameIndex)
};

// Primary keys.
class AddPrimaryKey final : public Change {
 public:
  explicit AddPrimaryKey(sqlschema::Index* p) : P(p) {}
  sqlschema::Index* P;
  TESSARO_SQLSCHEMA_CHANGE_NAME(AddPrimaryKey)
};
class DropPrimaryKey final : public Change {
 public:
  explicit DropPrimaryKey(sqlschema::Index* p) : P(p) {}
  sqlschema::Index* P;
  TESSARO_SQLSCHEMA_CHANGE_NAME(DropPrimaryKey)
};
class ModifyPrimaryKey final : public Change {
 public:
  ModifyPrimaryKey(sqlschema::Index* from, sqlschema::Index* to, ChangeKind change)
      : From(from), To(to), Change(change) {}
  sqlschema::Index* From;
  sqlschema::Index* To;
  ChangeKind Change;
  TESSARO_SQLSCHEMA_CHANGE_NAME(ModifyPrimaryKey)
};

// Foreign keys.
class AddForeignKey final : public Change {
 public:
  explicit AddForeignKey(sqlschema::ForeignKey* f, ClauseList extra = {}) : F(f), Extra(std::move(extra)) {}
  sqlschema::ForeignKey* F;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(AddForeignKey)
};
class DropForeignKey final : public Change {
 public:
  explicit DropForeignKey(sqlschema::ForeignKey* f, ClauseList extra = {}) : F(f), Extra(std::move(extra)) {}
  sqlschema::ForeignKey* F;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(DropForeignKey)
};
class ModifyForeignKey final : public Change {
 public:
  ModifyForeignKey(sqlschema::ForeignKey* from, sqlschema::ForeignKey* to, ChangeKind change)
      : From(from), To(to), Change(change) {}
  sqlschema::ForeignKey* From;
  sqlschema::ForeignKey* To;
  ChangeKind Change;
  TESSARO_SQLSCHEMA_CHANGE_NAME(ModifyForeignKey)
};

// Checks.
class AddCheck final : public Change {
 public:
  explicit AddCheck(sqlschema::Check* c, ClauseList extra = {}) : C(c), Extra(std::move(extra)) {}
  sqlschema::Check* C;
  ClauseList Extra;
  TESSARO_SQLSCHEMA_CHANGE_NAME(AddCheck)
};
class DropCheck final : public Change {
 public:
  explicit DropCheck(sqlschema::Check* c) : C(c) {}
  sqlschema::Check* C;
  TESSARO_SQLSCHEMA_CHANGE_NAME(DropCheck)
};
class ModifyCheck final : public Change {
 public:
  ModifyCheck(sqlschema::Check* from, sqlschema::Check* to, ChangeKind change = NoChange)
      : From(from), To(to), Change(change) {}
  sqlschema::Check* From;
  sqlschema::Check* To;
  ChangeKind Change;
  TESSARO_SQLSCHEMA_CHANGE_NAME(ModifyCheck)
};

// Attributes of the enclosing object (a comment, for example).
class AddAttr final : public Change {
 public:
  explicit AddAttr(Attr* a) : A(a) {}
  Attr* A;
  TESSARO_SQLSCHEMA_CHANGE_NAME(AddAttr)
};
class DropAttr final : public Change {
 public:
  explicit DropAttr(Attr* a) : A(a) {}
  Attr* A;
  TESSARO_SQLSCHEMA_CHANGE_NAME(DropAttr)
};
class ModifyAttr final : public Change {
 public:
  ModifyAttr(Attr* from, Attr* to) : From(from), To(to) {}
  Attr* From;
  Attr* To;
  TESSARO_SQLSCHEMA_CHANGE_NAME(ModifyAttr)
};

#undef TESSARO_SQLSCHEMA_CHANGE_NAME

// ---- comparison options ----

struct DiffOptions {
  // Samples whose kinds the comparison must not produce; only their kinds count.
  std::vector<ChangePtr> SkipChanges;
  // Driver-specific options; empty on every road of this system.
  std::any Extra;
  // Asks a question with choices; never called by this system.
  std::function<base::Result<std::string>(std::string_view question, const std::vector<std::string>& choices)> AskFunc;

  // True when some sample has the same record kind as `c`.
  bool Skipped(const Change& c) const;
  // Appends each change that is not skipped, in order.
  Changes& AddOrSkip(Changes& list, std::initializer_list<ChangePtr> changes) const;
};

using DiffOption = std::function<void(DiffOptions&)>;

// The form of driver settings carried in DiffOptions.Extra: an object of
// settings, nested settings blocks being objects themselves
// ({"concurrent_index": {"drop": true}}).
struct ExtraSettings {
  base::Value Settings;
};

// A fresh record with `opts` applied in order.
DiffOptions NewDiffOptions(const std::vector<DiffOption>& opts);

// ---- inspection options ----

// What an inspection reads. 0 stands for everything (the seven lowest bits).
enum InspectMode : uint64_t {
  InspectSchemas = 1 << 0,
  InspectTables = 1 << 1,
  InspectViews = 1 << 2,
  InspectFuncs = 1 << 3,
  InspectTypes = 1 << 4,
  InspectObjects = 1 << 5,
  InspectTriggers = 1 << 6,
};
inline constexpr InspectMode InspectAll = static_cast<InspectMode>(127);

constexpr InspectMode operator|(InspectMode a, InspectMode b) {
  return static_cast<InspectMode>(static_cast<uint64_t>(a) | static_cast<uint64_t>(b));
}
// True when the two share a bit (so asking for 0 is always false).
bool Is(InspectMode mode, InspectMode m);

struct InspectRealmOption {
  InspectMode Mode = static_cast<InspectMode>(0);
  // Empty: every schema that is not a system schema.
  std::vector<std::string> Schemas;
  std::vector<std::string> Exclude;
};

struct InspectOptions {
  InspectMode Mode = static_cast<InspectMode>(0);
  // Empty: all tables.
  std::vector<std::string> Tables;
  std::vector<std::string> Exclude;
};

// Marks a failure that means the object looked for does not exist. Its text is
// Err's text; callers recognise it with base::As<NotExistError>.
class NotExistError final : public base::ErrorBase {
 public:
  explicit NotExistError(base::Error err) : Err(std::move(err)) {}
  base::Error Err;
  std::string Message() const override { return Err.Message(); }
  std::vector<base::Error> Causes() const override { return {Err}; }
  std::string_view TypeName() const override { return "*schema.NotExistError"; }
};

base::Error NewNotExistError(base::Error err);

// ---- the interfaces a driver is made of ----

class Inspector {
 public:
  virtual ~Inspector() = default;
  virtual base::Result<Owned<Realm>> InspectRealm(const Context& ctx, const InspectRealmOption* opts) = 0;
  virtual base::Result<Owned<Schema>> InspectSchema(const Context& ctx, std::string_view name,
                                                    const InspectOptions* opts) = 0;
};

// The changes turn *from* into *to*.
class Differ {
 public:
  virtual ~Differ() = default;
  virtual base::Result<Changes> RealmDiff(Realm* from, Realm* to, const std::vector<DiffOption>& opts) = 0;
  virtual base::Result<Changes> SchemaDiff(Schema* from, Schema* to, const std::vector<DiffOption>& opts) = 0;
  virtual base::Result<Changes> TableDiff(Table* from, Table* to, const std::vector<DiffOption>& opts) = 0;
};

// Releases a lock.
using UnlockFunc = std::function<base::Error()>;

}  // namespace tessaro::sqlschema
