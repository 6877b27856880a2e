#pragma once

// The in-memory database of a service configured without PostgreSQL: one
// list of rows per table type, transactions whose changes appear at commit,
// and the constraints the data model implies (primary key and unique field
// lists, references with their delete rules, at most 1000 rows per table).
//
// Rows are keyed by GraphQL field names; a field that is absent and a field
// that holds null are the same. Row lists keep insertion order and are never
// changed in place: a change makes a new list, and rows that no change touched
// are shared between the store and its transactions. Rows handed out by Load,
// Insert and Delete are the stored objects themselves: read them, never
// change them.
//
// Neither a store nor its transactions take a lock of their own. Every engine
// over one store runs each operation under the store's one lock (Lock()), and
// within one operation transactions are used one after another. The lock
// check holds callers of a store to that; a transaction, reached through the
// run graph where the check cannot follow, asserts it at each entry point.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "lib/base/result.h"
#include "lib/base/value.h"

namespace tessaro::model {
class Model;
}  // namespace tessaro::model

namespace tessaro::store {

// The lock of one store. Standard primitives underneath, because the thread
// checker sees them (the system's Abseil is not instrumented, so an
// absl::Mutex would hide races from it); a capability for the lock check;
// it knows the thread holding it, so that code the check cannot follow can
// assert it; and a wait for it can give up (LockUnless), since a request
// whose caller left or whose deadline passed must not wait behind long
// operations of others.
class ABSL_LOCKABLE StoreLock {
 public:
  StoreLock() = default;
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

  void Lock() ABSL_EXCLUSIVE_LOCK_FUNCTION();
  // Takes the lock unless `give_up()` says so first: asked before the wait
  // and at least once per kGiveUpLook while it waits. Whether it was taken.
  bool LockUnless(const std::function<bool()>& give_up) ABSL_EXCLUSIVE_TRYLOCK_FUNCTION(true);
  void Unlock() ABSL_UNLOCK_FUNCTION();
  // Ends the process (a broken invariant) unless the calling thread holds
  // the lock; from here on the check takes it as held.
  void AssertHeld() const ABSL_ASSERT_EXCLUSIVE_LOCK();

  static constexpr std::chrono::milliseconds kGiveUpLook{20};

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;  // under mu_
  // Written only by the holder: a thread reads its own id here only if it
  // holds the lock.
  std::atomic<std::thread::id> holder_{};
};

// Holds a StoreLock for its scope: takes it, or adopts it once taken
// (LockUnless).
class ABSL_SCOPED_LOCKABLE StoreLockHolder {
 public:
  explicit StoreLockHolder(StoreLock& lock) ABSL_EXCLUSIVE_LOCK_FUNCTION(lock) : lock_(lock) { lock_.Lock(); }
  StoreLockHolder(StoreLock& lock, std::adopt_lock_t) ABSL_EXCLUSIVE_LOCKS_REQUIRED(lock) : lock_(lock) {}
  ~StoreLockHolder() ABSL_UNLOCK_FUNCTION() { lock_.Unlock(); }
  StoreLockHolder(const StoreLockHolder&) = delete;
  StoreLockHolder& operator=(const StoreLockHolder&) = delete;

 private:
  StoreLock& lock_;
};

// A row: field name to value.
using Row = std::shared_ptr<base::Object>;
// A deep copy sharing no list or object with `row`.
Row Clone(const Row& row);
// The value of a field; null when absent.
const base::Value& FieldOf(const Row& row, std::string_view field);

// Text the database cannot hold: a value (or an element or entry of one)
// whose string holds a NUL character fails as PostgreSQL refuses it,
// "invalid byte sequence for encoding "UTF8": 0x00".
base::Error CheckText(const base::Value& v);

// A predicate on one row.
using FilterFunc = std::function<bool(const Row&)>;
// Values that a filter pins, by field: every row for which the filter holds
// has these values (as a unique index's keys compare them).
using Pinned = std::map<std::string, base::Value, std::less<>>;
// Turns a private copy of a row into the row to store.
using UpdateFunc = std::function<base::Result<Row>(Row)>;

// The most rows one table may hold.
inline constexpr int kMaxRows = 1000;

struct Unique {
  // The constraint name that messages report.
  std::string Name;
  // GraphQL field names in key order.
  std::vector<std::string> Fields;
  friend bool operator==(const Unique&, const Unique&) = default;
};

// A reference of rows of Table to rows of RefTable.
struct ForeignRef {
  std::string Name;
  std::string Table;
  // The reference field is non-null: deleting the referenced row deletes the
  // referencing rows; otherwise their reference fields become null.
  bool NonNull = false;
  // The referencing fields, in the order of the referenced fields.
  std::vector<std::string> Fields;
  std::string RefTable;
  // The position in RefTable's Uniques of the unique over the referenced
  // fields; -1 for none.
  int RefUniqueIdx = -1;
  friend bool operator==(const ForeignRef&, const ForeignRef&) = default;
};

using ForeignRefPtr = std::shared_ptr<const ForeignRef>;

// A field whose column is NOT NULL in the database schema of the same model.
struct NonNullField {
  std::string Field;
  // The SQL column name, which messages report.
  std::string Column;
  friend bool operator==(const NonNullField&, const NonNullField&) = default;
};

struct TableConstraint {
  // The SQL table name, which messages report.
  std::string SQLName;
  // The primary key first.
  std::vector<Unique> Uniques;
  // The references this table's rows hold.
  std::vector<ForeignRefPtr> ForeignRefs;
  // The references, of any table, that point at this table.
  std::vector<ForeignRefPtr> OnDelete;
  // The fields a row must not leave null.
  std::vector<NonNullField> NonNull;

  // The position of the first unique whose fields are exactly `fields`; -1.
  int IndexOf(const std::vector<std::string>& fields) const;
  // A row that leaves a NonNull field null fails as the database's NOT NULL
  // constraint does: "null value in column "<column>" of relation "<table>"
  // violates not-null constraint", without a code.
  base::Error CheckNonNull(const Row& row) const;
};

// What the store enforces, built once per in-memory engine from the data
// model it was compiled against. Only table types have an entry.
struct Constraints {
  std::map<std::string, TableConstraint, std::less<>> Tables;

  // The same tables with the same uniques and references.
  bool SameRules(const Constraints& other) const;
};

// Fills a Constraints the way the data model describes tables: each table
// with its key, then its uniques; references once every table is added.
class ConstraintsBuilder {
 public:
  // A table whose primary key, named `sql_name` + "_pkey", is `key_fields`.
  ConstraintsBuilder& Table(const std::string& type, std::string_view sql_name, std::vector<std::string> key_fields);
  // One more unique of a table added before.
  ConstraintsBuilder& Unique(const std::string& type, std::string name, std::vector<std::string> fields);
  // A field of a table added before that must not be null.
  ConstraintsBuilder& NonNull(const std::string& type, std::string field, std::string column);
  // A reference from `fields` of `table` to `ref_fields` of `ref_table`:
  // appended to the referencing table's ForeignRefs and the referenced
  // table's OnDelete. Both tables must have been added.
  ConstraintsBuilder& Ref(std::string name, const std::string& table, bool non_null, std::vector<std::string> fields,
                          const std::string& ref_table, const std::vector<std::string>& ref_fields);
  std::shared_ptr<const Constraints> Build() { return std::make_shared<const Constraints>(std::move(c_)); }

 private:
  Constraints c_;
};

// The constraints of a compiled schema's data model: per table type, the
// primary key ("<sql table>_pkey" over the @table key fields), each @unique
// in the model's order and the non-null column fields; then, over the tables in name order and their
// fields in field order, each reference with its @ref constraint name.
std::shared_ptr<const Constraints> NewConstraints(const model::Model& m);

class Txn {
 public:
  virtual ~Txn() = default;
  // The current rows of the table for which `filter` holds, in list order.
  virtual std::vector<Row> Load(std::string_view table, const FilterFunc& filter) = 0;
  // Load of a filter that pins `pinned`: when the values (none of them null)
  // cover every field of one of the table's uniques, only the row with that
  // key can hold, and it is found through the unique's index; else when they
  // cover the fields of one of the table's references, only the rows holding
  // them are tested, found through the reference's index; otherwise every
  // row is tested. The same rows in the same order either way.
  virtual std::vector<Row> LoadPinned(std::string_view table, const Pinned& pinned, const FilterFunc& filter) = 0;
  // Appends the rows in order; returns them. A row that holds text the
  // database cannot hold (CheckText) or leaves a non-null field null
  // (CheckNonNull) fails, as does one of Update and UpsertOne.
  virtual base::Result<std::vector<Row>> Insert(std::string_view table, std::vector<Row> rows) = 0;
  // Replaces each matching row, in place in the list, by `update` of its copy;
  // the updated rows in list order. An update error saves nothing and is
  // returned unchanged.
  virtual base::Result<std::vector<Row>> Update(std::string_view table, const FilterFunc& filter,
                                                const UpdateFunc& update) = 0;
  // Update when some row matches, else Insert of `row`.
  virtual base::Result<std::vector<Row>> UpsertOne(std::string_view table, const FilterFunc& filter,
                                                   const UpdateFunc& update, Row row) = 0;
  // Removes the matching rows and follows the references to them (deleting
  // or nulling the referencing rows); the table's own deleted rows.
  virtual base::Result<std::vector<Row>> Delete(std::string_view table, const FilterFunc& filter) = 0;
  // Checks the references and makes every change visible at once. A
  // transaction that is never committed leaves the store untouched.
  virtual base::Error Commit() = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // A transaction over the store; the lock stays held while it is used.
  virtual std::unique_ptr<Txn> BeginTxn(std::shared_ptr<const Constraints> constraints)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(Lock()) = 0;
  // The committed rows of the table for which `filter` holds, in list order.
  virtual std::vector<Row> Load(std::string_view table, const FilterFunc& filter)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(Lock()) = 0;
  // The one lock that every engine over this store holds while it runs an
  // operation.
  virtual StoreLock& Lock() = 0;
};

}  // namespace tessaro::store
