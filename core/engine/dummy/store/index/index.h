#pragma once

// Indexes over a list of rows: unique ones, the keys of the rows on the
// index's fields each with the position of its row in the list, and those
// of references, whose keys many rows may share.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "core/engine/dummy/store/store.h"

namespace tessaro::index {

// The key of a row on some fields; the empty text is the null key (every
// value null). Each value is written with its kind and its length, so that
// keys of different value lists never coincide, whatever the texts hold.
using Key = std::string;
inline bool IsNull(const Key& k) { return k.empty(); }

// The key of `row` on `fields`, in order.
Key BuildKey(const store::Row& row, const std::vector<std::string>& fields);

class Index {
 public:
  Index() = default;
  bool Has(const Key& k) const { return values_.contains(k); }
  // The position of the row with key `k` in the list the index was built
  // over; none when no row has it.
  std::optional<size_t> Find(const Key& k) const {
    auto it = values_.find(k);
    if (it == values_.end()) return std::nullopt;
    return it->second;
  }
  size_t size() const { return values_.size(); }
  const std::vector<std::string>& fields() const { return fields_; }

 private:
  friend base::Error New(std::string name, std::vector<std::string> fields, const std::vector<store::Row>& rows,
                         Index* out);
  friend base::Error NewAll(const std::vector<store::Unique>& uniques, const std::vector<store::Row>& rows,
                            std::vector<Index>* out);
  std::vector<std::string> fields_;
  std::string unique_constraint_name_;
  absl::flat_hash_map<Key, size_t> values_;
};

// An index over fields that several rows may share (a reference's fields):
// each non-null key with the positions of its rows, in ascending order.
class RefIndex {
 public:
  RefIndex() = default;
  RefIndex(std::vector<std::string> fields, const std::vector<store::Row>& rows);
  // The positions of the rows with key `k`; none when no row has it.
  const std::vector<size_t>* Find(const Key& k) const {
    auto it = positions_.find(k);
    return it == positions_.end() ? nullptr : &it->second;
  }
  const std::vector<std::string>& fields() const { return fields_; }

 private:
  std::vector<std::string> fields_;
  absl::flat_hash_map<Key, std::vector<size_t>> positions_;
};

// "violates SQL unique constraint: <name>" (code 6).
base::Error UniqueViolation(const std::string& name);

// Builds the index of the rows' non-null keys into `out`. Two rows with one
// non-null key fail with "violates SQL unique constraint: <name>" (code 6);
// `out` then holds the index built so far.
base::Error New(std::string name, std::vector<std::string> fields, const std::vector<store::Row>& rows, Index* out);
// The indexes of a table's uniques over its rows, one per unique. Rows are
// taken in order and each row's keys in the order of the uniques, as the
// database checks a statement's rows: the first conflict met fails as New's.
base::Error NewAll(const std::vector<store::Unique>& uniques, const std::vector<store::Row>& rows,
                   std::vector<Index>* out);

}  // namespace tessaro::index
