#pragma once

// The in-memory store and its transactions. One store is made, empty, each
// time a service is configured for the in-memory database; all of its engines
// share it and its lock.
//
// A commit checks what the transaction could have broken: the row cap, the
// uniques and the references of every table it saved, and the references
// that point into those tables. The rest of the committed state was checked
// under the same constraints by an earlier commit and is taken as it is, so
// a commit costs what the transaction touched, and a read-only one nothing.
// When the constraints differ from those of the last commit (a schema change,
// or an engine compiled against an older schema), every table is checked
// again. Tables that the constraints do not know (dropped by a schema change)
// are carried over unchanged and never block a commit.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/engine/dummy/store/index/index.h"
#include "core/engine/dummy/store/store.h"

namespace tessaro::memory {

class Txn;

class Store final : public store::Store {
 public:
  std::unique_ptr<store::Txn> BeginTxn(std::shared_ptr<const store::Constraints> constraints)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) override;
  std::vector<store::Row> Load(std::string_view table, const store::FilterFunc& filter)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_) override;
  store::StoreLock& Lock() ABSL_LOCK_RETURNED(mu_) override { return mu_; }

 private:
  friend class Txn;

  // One table's rows, the indexes of its uniques in the order of the
  // constraints they were built under, and those of its references' fields
  // (each field list once), which serve reads that pin them.
  struct Table {
    std::shared_ptr<const std::vector<store::Row>> rows;
    std::shared_ptr<const std::vector<index::Index>> indexes;
    std::shared_ptr<const std::vector<index::RefIndex>> refs;
  };
  using TableMap = std::map<std::string, Table, std::less<>>;

  store::StoreLock mu_;
  TableMap tables_ ABSL_GUARDED_BY(mu_);
  // The constraints the committed state was last checked under; none before
  // the first commit.
  std::shared_ptr<const store::Constraints> validated_ ABSL_GUARDED_BY(mu_);
};

// A transaction of one operation. It reads the store it was begun on, which
// must outlive it, and writes it only when it commits. Every public entry
// asserts the store's lock (the run graph that calls them is beyond the lock
// check); the helpers behind them require it.
class Txn final : public store::Txn {
 public:
  Txn(Store* prior, std::shared_ptr<const store::Constraints> schema) : prior_(prior), schema_(std::move(schema)) {}

  std::vector<store::Row> Load(std::string_view table, const store::FilterFunc& filter) override;
  std::vector<store::Row> LoadPinned(std::string_view table, const store::Pinned& pinned,
                                     const store::FilterFunc& filter) override;
  base::Result<std::vector<store::Row>> Insert(std::string_view table, std::vector<store::Row> rows) override;
  base::Result<std::vector<store::Row>> Update(std::string_view table, const store::FilterFunc& filter,
                                               const store::UpdateFunc& update) override;
  base::Result<std::vector<store::Row>> UpsertOne(std::string_view table, const store::FilterFunc& filter,
                                                  const store::UpdateFunc& update, store::Row row) override;
  base::Result<std::vector<store::Row>> Delete(std::string_view table, const store::FilterFunc& filter) override;
  base::Error Commit() override;

 private:
  // The current table: the saved one, else the committed one, else none.
  const Store::Table* CurrentTable(std::string_view name) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(prior_->mu_);
  // The current rows: the saved list, else the committed one, else none.
  const std::vector<store::Row>& RowsOf(std::string_view name) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(prior_->mu_);
  // Checks the list under the constraints and keeps it with its indexes; a
  // failure leaves the transaction as it was.
  base::Error SaveTable(std::string_view name, std::vector<store::Row> rows) ABSL_EXCLUSIVE_LOCKS_REQUIRED(prior_->mu_);
  const index::Index& IndexAt(std::string_view name, int idx) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(prior_->mu_);
  // The current table's saved index over exactly `fields`; none when the
  // table has none (never saved, or saved under other constraints).
  const index::Index* IndexOver(std::string_view name, const std::vector<std::string>& fields) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(prior_->mu_);
  // The uniques of `table` under the constraints; none for a table they lack.
  const std::vector<store::Unique>* UniquesOf(std::string_view table) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(prior_->mu_);
  // A row of `table` that holds text the database cannot hold, or leaves a
  // non-null field null, fails.
  base::Error CheckRow(std::string_view table, const store::Row& row) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(prior_->mu_);
  // The references of `rows` (only those into `into` when given) whose key
  // the referenced table lacks.
  base::Error CheckRefs(const std::vector<store::Row>& rows, const std::vector<store::ForeignRefPtr>& refs,
                        const Store::TableMap* into) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(prior_->mu_);

  Store* prior_;
  std::shared_ptr<const store::Constraints> schema_;
  Store::TableMap tables_;
};

}  // namespace tessaro::memory
