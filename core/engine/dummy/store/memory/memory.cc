/*
 * Each table is a list of rows kept together with the indexes built over exactly that list, and a
 * change replaces the whole set rather than editing it. A transaction keeps its replaced tables in
 * its own map and reads the store's map for the rest, so it sees its own writes first. Insert,
 * Update and Delete derive a new list and hand it to SaveTable, which rebuilds the indexes;
 * UpsertOne goes through Update or Insert. Commit checks references, then puts the replaced tables
 * into the store. The store's lock must be held throughout, since reads go straight to the shared
 * map.
 */
#include "core/engine/dummy/store/memory/memory.h"

#include "absl/container/flat_hash_map.h"
#include "core/ev/ev.h"
#include "lib/base/exit.h"

namespace tessaro::memory {

namespace {

// RowsOf returns a reference, so a missing table needs an empty list that outlives the call. It is
// never freed, which keeps the reference valid even during process exit.
const std::vector<store::Row>& NoRows() {
  static const auto* const kEmpty = new std::vector<store::Row>();
  return *kEmpty;
}

// Keeps list order. The result shares the row objects with the list, so a caller that wants to
// change one has to clone it first.
std::vector<store::Row> FilterRows(const std::vector<store::Row>& rows, const store::FilterFunc& filter) {
  std::vector<store::Row> out;
  for (const store::Row& r : rows) {
    if (filter(r)) out.push_back(r);
  }
  return out;
}

}  // namespace

// The transaction takes no snapshot: it keeps a pointer to the store, so a table it has not saved
// is read as it stands at the moment of the read.
std::unique_ptr<store::Txn> Store::BeginTxn(std::shared_ptr<const store::Constraints> constraints) {
  mu_.AssertHeld();
  return std::make_unique<Txn>(this, std::move(constraints));
}

// Sees committed tables only; what an open transaction has saved stays invisible here until its
// Commit.
std::vector<store::Row> Store::Load(std::string_view table, const store::FilterFunc& filter) {
  mu_.AssertHeld();
  auto it = tables_.find(table);
  if (it == tables_.end()) return {};
  return FilterRows(*it->second.rows, filter);
}

const Store::Table* Txn::CurrentTable(std::string_view name) const {
  if (auto it = tables_.find(name); it != tables_.end()) return &it->second;
  if (auto it = prior_->tables_.find(name); it != prior_->tables_.end()) return &it->second;
  return nullptr;
}

// The reference is good only until the table is saved again, because SaveTable drops the
// transaction's previous list. Callers copy the list or finish reading it before they save.
const std::vector<store::Row>& Txn::RowsOf(std::string_view name) const {
  const Store::Table* t = CurrentTable(name);
  return t != nullptr ? *t->rows : NoRows();
}

// Both failures of the limits and those of the uniques return before tables_ is assigned, so the
// previous version of the table stays in place.
base::Error Txn::SaveTable(std::string_view name, std::vector<store::Row> rows) {
  if (rows.size() > static_cast<size_t>(store::kMaxRows)) {
    return base::Errorf("EPHERMAL_SERVICE: too many rows in table %q: %d, at most %d", name, rows.size(),
                        store::kMaxRows);
  }
  auto tc = schema_->Tables.find(name);
  if (tc == schema_->Tables.end()) return base::Errorf("EPHERMAL_SERVICE: table %q not found in schema", name);
  auto indexes = std::make_shared<std::vector<index::Index>>();
  // NewAll yields one index per unique in the same order. IndexAt depends on that, since a
  // reference names its unique by position.
  BASE_RETURN_IF_ERROR(index::NewAll(tc->second.Uniques, rows, indexes.get()));
  auto refs = std::make_shared<std::vector<index::RefIndex>>();
  for (const store::ForeignRefPtr& r : tc->second.ForeignRefs) {
    bool seen = false;
    // Two references over the same field list would have identical indexes, so the second is
    // skipped. The order of the fields counts in this comparison.
    for (const index::RefIndex& x : *refs) seen = seen || x.fields() == r->Fields;
    if (!seen) refs->emplace_back(r->Fields, rows);
  }
  // The rows are moved only now, after both kinds of index were built from them. Positions in the
  // indexes therefore describe this very list, and the three parts must be replaced together.
  tables_[std::string(name)] = Store::Table{std::make_shared<const std::vector<store::Row>>(std::move(rows)),
                                            std::move(indexes), std::move(refs)};
  return base::Error();
}

const index::Index& Txn::IndexAt(std::string_view name, int idx) const {
  static const auto* const kEmpty = new index::Index();
  const Store::Table* t = CurrentTable(name);
  // A table that has never had rows has an empty index.
  if (t == nullptr) return *kEmpty;
  // A reference that matches no unique carries -1, which ends up here once the referenced table
  // exists.
  if (idx < 0 || static_cast<size_t>(idx) >= t->indexes->size()) {
    base::BrokenInvariant("index idx %d is out of range for table %q", idx, name);
  }
  return (*t->indexes)[idx];
}

std::vector<store::Row> Txn::Load(std::string_view table, const store::FilterFunc& filter) {
  prior_->mu_.AssertHeld();
  return FilterRows(this->RowsOf(table), filter);
}

const index::Index* Txn::IndexOver(std::string_view name, const std::vector<std::string>& fields) const {
  const Store::Table* t = CurrentTable(name);
  if (t == nullptr) return nullptr;
  for (const index::Index& idx : *t->indexes) {
    // The match is on the fields and their order, not on position or name, so an index built under
    // other constraints is still usable when it covers the same list.
    if (idx.fields() == fields) return &idx;
  }
  return nullptr;
}

// Pins only choose which rows to test; the filter still decides. A scan applies the filter alone,
// so the filter has to imply the pins for the indexed and the scanned answers to agree.
std::vector<store::Row> Txn::LoadPinned(std::string_view table, const store::Pinned& pinned,
                                        const store::FilterFunc& filter) {
  prior_->mu_.AssertHeld();
  auto tc = schema_->Tables.find(table);
  if (tc == schema_->Tables.end()) return Load(table, filter);
  for (const store::Unique& u : tc->second.Uniques) {
    auto probe = std::make_shared<base::Object>();
    for (const std::string& f : u.Fields) {
      auto v = pinned.find(f);
      // Leaving the loop early keeps the probe shorter than the field list, and the size test
      // below then skips this unique. A null pin counts as missing because rows with a null key
      // are not in the index.
      if (v == pinned.end() || v->second.is_null()) break;
      probe->Set(f, v->second);
    }
    if (probe->size() != u.Fields.size()) continue;
    // The committed indexes were built under the constraints of the last
    // commit, which an engine compiled against another schema may not share.
    const index::Index* idx = IndexOver(table, u.Fields);
    // Another unique, or a reference further down, may still be covered by the pins, so the search
    // goes on rather than falling back to a scan at once.
    if (idx == nullptr) continue;
    std::optional<size_t> at = idx->Find(index::BuildKey(probe, u.Fields));
    // The unique is fully pinned, so at most one row can hold the key, and a miss is a final
    // answer without a scan.
    if (!at.has_value()) return {};
    const store::Row& row = this->RowsOf(table)[*at];
    if (!filter(row)) return {};
    return {row};
  }
  // A reference's fields, all pinned to values: the rows holding them, in
  // list order.
  const Store::Table* t = CurrentTable(table);
  // Reached when no usable unique was fully pinned. Here a key may belong to several rows, and
  // their ascending positions give the same order as a scan.
  if (t != nullptr && t->refs != nullptr) {
    for (const index::RefIndex& idx : *t->refs) {
      auto probe = std::make_shared<base::Object>();
      for (const std::string& f : idx.fields()) {
        auto v = pinned.find(f);
        if (v == pinned.end() || v->second.is_null()) break;
        probe->Set(f, v->second);
      }
      if (probe->size() != idx.fields().size()) continue;
      const std::vector<size_t>* at = idx.Find(index::BuildKey(probe, idx.fields()));
      if (at == nullptr) return {};
      const std::vector<store::Row>& rows = *t->rows;
      std::vector<store::Row> out;
      for (size_t i : *at) {
        if (filter(rows[i])) out.push_back(rows[i]);
      }
      return out;
    }
  }
  return Load(table, filter);
}

base::Error Txn::CheckRow(std::string_view table, const store::Row& row) const {
  for (const auto& [field, v] : *row) BASE_RETURN_IF_ERROR(store::CheckText(v));
  // An unknown table fails when it is saved.
  auto tc = schema_->Tables.find(table);
  return tc == schema_->Tables.end() ? base::Error() : tc->second.CheckNonNull(row);
}

namespace {

// A table's unique keys while one statement changes it, checked as the
// database checks them: row after row, each row's keys in the order of the
// uniques, against the rows changed before it and those not changed yet.
class StatementKeys {
 public:
  // With no uniques there are no maps, and Change then accepts any row. Rows stored under other
  // constraints may already share a key; emplace keeps the first position and ignores the later
  // ones.
  StatementKeys(const std::vector<store::Unique>* uniques, const std::vector<store::Row>& rows)
      : uniques_(uniques), keys_(uniques == nullptr ? 0 : uniques->size()) {
    for (size_t u = 0; u < keys_.size(); ++u) {
      for (size_t i = 0; i < rows.size(); ++i) {
        index::Key k = index::BuildKey(rows[i], (*uniques_)[u].Fields);
        if (!index::IsNull(k)) keys_[u].emplace(std::move(k), i);
      }
    }
  }

  // The row at `at` becomes `after`; `before` is its old version, which no
  // longer counts (none for a new row).
  base::Error Change(size_t at, const store::Row& before, const store::Row& after) {
    // The old key goes before the new one is added, so a row that keeps its key does not clash
    // with itself. Order matters between rows: with ids 1 and 2 at positions 0 and 1, adding one
    // to each fails at the first row, since 2 is still held by position 1.
    for (size_t u = 0; u < keys_.size(); ++u) {
      const std::vector<std::string>& fields = (*uniques_)[u].Fields;
      if (before != nullptr) {
        auto it = keys_[u].find(index::BuildKey(before, fields));
        // The position is compared because, among rows that already shared a key, the entry may
        // belong to another row and must then stay.
        if (it != keys_[u].end() && it->second == at) keys_[u].erase(it);
      }
      index::Key k = index::BuildKey(after, fields);
      if (index::IsNull(k)) continue;
      if (!keys_[u].emplace(std::move(k), at).second) return index::UniqueViolation((*uniques_)[u].Name);
    }
    return base::Error();
  }

 private:
  // Not owned: it points into the transaction's constraints, which outlive the statement.
  const std::vector<store::Unique>* uniques_;
  std::vector<absl::flat_hash_map<index::Key, size_t>> keys_;
};

}  // namespace

const std::vector<store::Unique>* Txn::UniquesOf(std::string_view table) const {
  auto tc = schema_->Tables.find(table);
  // An unknown table fails when it is saved.
  return tc == schema_->Tables.end() ? nullptr : &tc->second.Uniques;
}

base::Result<std::vector<store::Row>> Txn::Insert(std::string_view table, std::vector<store::Row> rows) {
  prior_->mu_.AssertHeld();
  // The database refuses such text as it takes the statement's values,
  // before any row is written.
  for (const store::Row& row : rows) {
    // Texts of the whole batch are tested first, so bad text in the last row is reported ahead of
    // a unique conflict in the first.
    for (const auto& [field, v] : *row) BASE_RETURN_IF_ERROR(store::CheckText(v));
  }
  std::vector<store::Row> all = this->RowsOf(table);
  StatementKeys keys(UniquesOf(table), all);
  for (const store::Row& row : rows) {
    BASE_RETURN_IF_ERROR(CheckRow(table, row));
    // all.size() is the position the row takes on the next line, so the check has to come before
    // the push.
    BASE_RETURN_IF_ERROR(keys.Change(all.size(), nullptr, row));
    all.push_back(row);
  }
  BASE_RETURN_IF_ERROR(SaveTable(table, std::move(all)));
  return rows;
}

base::Result<std::vector<store::Row>> Txn::Update(std::string_view table, const store::FilterFunc& filter,
                                                  const store::UpdateFunc& update) {
  prior_->mu_.AssertHeld();
  std::vector<store::Row> all = this->RowsOf(table);
  StatementKeys keys(UniquesOf(table), all);
  std::vector<store::Row> updated;
  for (size_t i = 0; i < all.size(); ++i) {
    if (!filter(all[i])) continue;
    // The stored row may be shared with the committed list and with earlier results, so the update
    // function gets a clone it can change freely.
    BASE_ASSIGN_OR_RETURN(store::Row row, update(store::Clone(all[i])));
    BASE_RETURN_IF_ERROR(CheckRow(table, row));
    // Must run before all[i] is overwritten, as it needs the old version to release its keys.
    BASE_RETURN_IF_ERROR(keys.Change(i, all[i], row));
    all[i] = row;
    updated.push_back(std::move(row));
  }
  BASE_RETURN_IF_ERROR(SaveTable(table, std::move(all)));
  return updated;
}

base::Result<std::vector<store::Row>> Txn::UpsertOne(std::string_view table, const store::FilterFunc& filter,
                                                     const store::UpdateFunc& update, store::Row row) {
  prior_->mu_.AssertHeld();
  for (const store::Row& r : this->RowsOf(table)) {
    // Update changes each matching row, not just this one, and `row` is then ignored. Returning at
    // once also matters because Update replaces the list this loop is reading.
    if (filter(r)) return Update(table, filter, update);
  }
  return Insert(table, {std::move(row)});
}

base::Result<std::vector<store::Row>> Txn::Delete(std::string_view table, const store::FilterFunc& filter) {
  prior_->mu_.AssertHeld();
  std::vector<store::Row> deleted, kept;
  for (const store::Row& r : this->RowsOf(table)) (filter(r) ? deleted : kept).push_back(r);
  // Saved before the references are followed, so a table that refers to itself is seen by the
  // nested Delete without the rows already removed.
  BASE_RETURN_IF_ERROR(SaveTable(table, std::move(kept)));
  // Nothing removed, nothing to follow: a reference cycle would otherwise
  // recurse for ever.
  if (deleted.empty()) return deleted;

  auto tc = schema_->Tables.find(table);  // SaveTable found it
  for (const store::ForeignRefPtr& r : tc->second.OnDelete) {
    if (r->RefUniqueIdx < 0 || static_cast<size_t>(r->RefUniqueIdx) >= tc->second.Uniques.size()) {
      base::BrokenInvariant("index idx %d is out of range for table %q", r->RefUniqueIdx, table);
    }
    const store::Unique& u = tc->second.Uniques[r->RefUniqueIdx];
    index::Index gone;
    (void)index::New(u.Name, u.Fields, deleted, &gone);  // what was built is enough
    // Matches rows whose reference points at a deleted key. It captures locals of this iteration
    // by reference, so it must not be kept beyond it.
    store::FilterFunc refers = [&gone, &r](const store::Row& row) {
      index::Key k = index::BuildKey(row, r->Fields);
      return !index::IsNull(k) && gone.Has(k);
    };
    // A non-null reference cannot be cleared, so its rows are deleted too, and the nested call
    // follows their own references in turn. A nullable one is set to null and its row stays.
    if (r->NonNull) {
      BASE_RETURN_IF_ERROR(Delete(r->Table, refers).error());
      continue;
    }
    store::UpdateFunc unset = [&r](store::Row row) -> base::Result<store::Row> {
      for (const std::string& f : r->Fields) row->Set(f, base::Value());
      return row;
    };
    BASE_RETURN_IF_ERROR(Update(r->Table, refers, unset).error());
  }
  return deleted;
}

base::Error Txn::CheckRefs(const std::vector<store::Row>& rows, const std::vector<store::ForeignRefPtr>& refs,
                           const Store::TableMap* into) const {
  std::vector<store::ForeignRefPtr> checked;
  for (const store::ForeignRefPtr& r : refs) {
    // With `into` given, references to tables outside it are dropped up front, and if none is left
    // the rows are not visited.
    if (into == nullptr || into->contains(r->RefTable)) checked.push_back(r);
  }
  if (checked.empty()) return base::Error();
  for (const store::Row& row : rows) {
    for (const store::ForeignRefPtr& r : checked) {
      index::Key k = index::BuildKey(row, r->Fields);
      // A null key refers to nothing and passes. The lookup goes through the current table, so
      // rows inserted later in the same transaction count.
      if (index::IsNull(k) || IndexAt(r->RefTable, r->RefUniqueIdx).Has(k)) continue;
      return graphql::ListAsError({ev::BuildError({ev::Message("violates SQL foreign key constraint: %s", r->Name),
                                                   ev::Code(grpc::StatusCode::FAILED_PRECONDITION)})});
    }
  }
  return base::Error();
}

base::Error Txn::Commit() {
  prior_->mu_.AssertHeld();
  const bool same_rules = prior_->validated_ != nullptr && prior_->validated_->SameRules(*schema_);
  if (same_rules && tables_.empty()) return base::Error();  // read only: nothing to check or to publish

  if (!same_rules) {
    // Everything is checked again under these constraints; tables they do
    // not know are carried over as they are.
    for (const auto& [name, t] : prior_->tables_) {
      // Tables this transaction saved were already checked under its constraints. The others are
      // saved again, which rebuilds their indexes in the order of the new uniques and puts them in
      // tables_ for the reference checks below.
      if (tables_.contains(name) || !schema_->Tables.contains(name)) continue;
      BASE_RETURN_IF_ERROR(SaveTable(name, *t.rows));
    }
  }

  // Tables in ascending name order, rows in list order, references in order.
  // Under unchanged constraints an untouched table can only break its
  // references into the tables this transaction saved.
  for (const auto& [name, tc] : schema_->Tables) {
    if (auto saved = tables_.find(name); saved != tables_.end()) {
      BASE_RETURN_IF_ERROR(CheckRefs(*saved->second.rows, tc.ForeignRefs, nullptr));
    } else if (auto committed = prior_->tables_.find(name); same_rules && committed != prior_->tables_.end()) {
      // Passing tables_ limits the check to references whose target was replaced; the others were
      // validated by an earlier commit.
      BASE_RETURN_IF_ERROR(CheckRefs(*committed->second.rows, tc.ForeignRefs, &tables_));
    }
  }

  // The new map is completed aside and swapped in after the last check, so a failed commit leaves
  // the store untouched. Copying it copies pointers to the lists, not the rows.
  Store::TableMap next = prior_->tables_;
  for (auto& [name, t] : tables_) next[name] = std::move(t);
  prior_->tables_ = std::move(next);
  // Recorded together with the tables: the next Commit relies on it to decide what it can leave
  // unchecked.
  prior_->validated_ = schema_;
  tables_.clear();
  return base::Error();
}

}  // namespace tessaro::memory
