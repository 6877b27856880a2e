/*
 * Implements the lock around an in-memory store, the helpers that copy, read and check rows, and
 * the builder of the constraints that rows must meet. The lock is a flag under a mutex held only
 * for moments, plus the holding thread's id for assertions. Constraints are built in order: Table,
 * then Unique and NonNull, then Ref, which records the position of the unique it points at and so
 * needs the earlier calls done.
 */
#include "core/engine/dummy/store/store.h"

#include "lib/base/exit.h"

namespace tessaro::store {

void StoreLock::Lock() {
  {
    std::unique_lock<std::mutex> l(mu_);
    free_.wait(l, [this] { return !held_; });
    held_ = true;
  }
  // Relaxed order is enough: a thread compares the id only with its own, and it sees its own
  // writes in order.
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
}

bool StoreLock::LockUnless(const std::function<bool()>& give_up) {
  {
    std::unique_lock<std::mutex> l(mu_);
    // A free lock is taken without asking give_up. A woken waiter either finds the flag clear and
    // takes it, or goes round and asks again.
    while (held_) {
      // Asked without mu_: it may look at a socket.
      l.unlock();
      if (give_up()) return false;
      l.lock();
      // Tested again because Unlock may have run while mu_ was free; its notification is then
      // gone, and waiting would waste up to kGiveUpLook.
      if (held_) free_.wait_for(l, kGiveUpLook);
    }
    held_ = true;
  }
  holder_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  return true;
}

void StoreLock::Unlock() {
  // Cleared while the lock is still held: done after held_ drops, it could wipe the id of the next
  // holder, whose AssertHeld would then end the process.
  holder_.store(std::thread::id(), std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> l(mu_);
    held_ = false;
  }
  free_.notify_one();
}

void StoreLock::AssertHeld() const {
  if (holder_.load(std::memory_order_relaxed) != std::this_thread::get_id()) {
    base::BrokenInvariant("the in-memory store is used without its lock");
  }
}

// A null row gives a new empty object, so the caller can set fields at once.
Row Clone(const Row& row) {
  if (row == nullptr) return std::make_shared<base::Object>();
  return base::Value(row).Clone().object();
}

const base::Value& FieldOf(const Row& row, std::string_view field) {
  // Never freed, so the returned reference stays valid; a reference to a present field lasts only
  // as long as the row keeps that value.
  static const base::Value* const kNull = new base::Value();
  const base::Value* v = row != nullptr ? row->Find(field) : nullptr;
  return v != nullptr ? *v : *kNull;
}

base::Error CheckText(const base::Value& v) {
  switch (v.kind()) {
    case base::Value::Kind::kString:
      if (v.string_value().find('\0') != std::string::npos) {
        return base::New("invalid byte sequence for encoding \"UTF8\": 0x00");
      }
      return base::Error();
    case base::Value::Kind::kList:
      for (const base::Value& e : *v.list()) BASE_RETURN_IF_ERROR(CheckText(e));
      return base::Error();
    case base::Value::Kind::kObject:
      for (const auto& [k, e] : *v.object()) {
        // The key is wrapped as a value so that the string case tests it too.
        BASE_RETURN_IF_ERROR(CheckText(base::Value(k)));
        BASE_RETURN_IF_ERROR(CheckText(e));
      }
      return base::Error();
    case base::Value::Kind::kNull:
    case base::Value::Kind::kBool:
    case base::Value::Kind::kInt:
    case base::Value::Kind::kInt64:
    case base::Value::Kind::kFloat:
    case base::Value::Kind::kBytes:
    case base::Value::Kind::kTimestamp:
    case base::Value::Kind::kDate:
    case base::Value::Kind::kUUID:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kEnum:
    case base::Value::Kind::kVector:
    case base::Value::Kind::kRemove:
    case base::Value::Kind::kNumber:
      return base::Error();
  }
  return base::Error();
}

// Order counts: {"a", "b"} does not match a unique over {"b", "a"}.
int TableConstraint::IndexOf(const std::vector<std::string>& fields) const {
  for (size_t i = 0; i < Uniques.size(); ++i) {
    if (Uniques[i].Fields == fields) return static_cast<int>(i);
  }
  return -1;
}

base::Error TableConstraint::CheckNonNull(const Row& row) const {
  for (const NonNullField& f : NonNull) {
    if (FieldOf(row, f.Field).is_null()) {
      return base::Errorf("null value in column %q of relation %q violates not-null constraint", f.Column, SQLName);
    }
  }
  return base::Error();
}

namespace {

// Compares what the pointers refer to, since separate builds allocate separate references.
bool SameRefs(const std::vector<ForeignRefPtr>& a, const std::vector<ForeignRefPtr>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!(*a[i] == *b[i])) return false;
  }
  return true;
}

}  // namespace

bool Constraints::SameRules(const Constraints& other) const {
  if (Tables.size() != other.Tables.size()) return false;
  // Both maps are sorted by type name, so equal key sets line up; the size test keeps b from
  // running past its end.
  for (auto a = Tables.begin(), b = other.Tables.begin(); a != Tables.end(); ++a, ++b) {
    if (a->first != b->first || a->second.Uniques != b->second.Uniques ||
        !SameRefs(a->second.ForeignRefs, b->second.ForeignRefs)) {
      return false;
    }
  }
  return true;
}

ConstraintsBuilder& ConstraintsBuilder::Table(const std::string& type, std::string_view sql_name,
                                              std::vector<std::string> key_fields) {
  TableConstraint& t = c_.Tables[type];
  t.SQLName = std::string(sql_name);
  // Goes in front to keep the primary key at position 0. This shifts the other uniques, so it must
  // not happen after a Ref has recorded a position.
  t.Uniques.insert(t.Uniques.begin(), store::Unique{std::string(sql_name) + "_pkey", std::move(key_fields)});
  return *this;
}

ConstraintsBuilder& ConstraintsBuilder::Unique(const std::string& type, std::string name,
                                               std::vector<std::string> fields) {
  auto t = c_.Tables.find(type);
  if (t == c_.Tables.end()) base::BrokenInvariant("unique %s of table %q added before the table", name, type);
  t->second.Uniques.push_back(store::Unique{std::move(name), std::move(fields)});
  return *this;
}

ConstraintsBuilder& ConstraintsBuilder::NonNull(const std::string& type, std::string field, std::string column) {
  auto t = c_.Tables.find(type);
  if (t == c_.Tables.end()) base::BrokenInvariant("non-null field %s of table %q added before the table", field, type);
  t->second.NonNull.push_back(NonNullField{std::move(field), std::move(column)});
  return *this;
}

ConstraintsBuilder& ConstraintsBuilder::Ref(std::string name, const std::string& table, bool non_null,
                                            std::vector<std::string> fields, const std::string& ref_table,
                                            const std::vector<std::string>& ref_fields) {
  auto from = c_.Tables.find(table);
  auto to = c_.Tables.find(ref_table);
  if (from == c_.Tables.end() || to == c_.Tables.end()) {
    base::BrokenInvariant("reference %s from %q to %q added before its tables", name, table, ref_table);
  }
  // Both tables share one object. With uniques over {id} and then {email}, ref_fields {email}
  // records 1; a unique added later would leave it at -1.
  auto ref = std::make_shared<const ForeignRef>(
      ForeignRef{std::move(name), table, non_null, std::move(fields), ref_table, to->second.IndexOf(ref_fields)});
  from->second.ForeignRefs.push_back(ref);
  to->second.OnDelete.push_back(ref);
  return *this;
}

}  // namespace tessaro::store
