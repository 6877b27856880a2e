#pragma once

// Helpers shared by the value, interpreter and library files. Internal to lib/cel.

#include <atomic>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/string_view.h"
#include "lib/cel/value.h"

namespace cel {

// Byte equality of short texts (names, field names, ids) without a library
// call, which costs more than the comparison itself at these lengths: a few
// word comparisons, the last word overlapping the one before.
inline __attribute__((always_inline)) bool SameText(std::string_view a, std::string_view b) {
  size_t n = a.size();
  if (n != b.size()) return false;
  const char* p = a.data();
  const char* q = b.data();
  auto word8 = [](const char* s) {
    uint64_t w;
    std::memcpy(&w, s, 8);
    return w;
  };
  auto word4 = [](const char* s) {
    uint32_t w;
    std::memcpy(&w, s, 4);
    return w;
  };
  if (n >= 8) {
    if (n > 32) return std::memcmp(p, q, n) == 0;
    for (size_t i = 0; i + 8 < n; i += 8) {
      if (word8(p + i) != word8(q + i)) return false;
    }
    return word8(p + n - 8) == word8(q + n - 8);
  }
  if (n >= 4) return word4(p) == word4(q) && word4(p + n - 4) == word4(q + n - 4);
  if (n == 0) return true;
  return p[0] == q[0] && p[n / 2] == q[n / 2] && p[n - 1] == q[n - 1];
}

// A field name prepared once for many lookups in string-keyed maps (a
// planned field selection): its length and first eight bytes, compared as two
// integers before any byte loop, and the position of the entry where it was
// found last. Values of one shape (the same request data read by every
// evaluation, the elements of one list) keep a field at the same position, so
// the position is checked first. The position is a hint shared by the threads
// that use the key: a wrong one costs a search, never a wrong answer.
class FieldKey {
 public:
  explicit FieldKey(std::string name) : name_(std::move(name)), prefix_(PrefixOf(name_)) {}
  FieldKey(const FieldKey& o) : FieldKey(o.name_) {}
  FieldKey& operator=(const FieldKey&) = delete;

  const std::string& name() const { return name_; }
  uint64_t prefix() const { return prefix_; }
  uint32_t hint() const { return hint_.load(std::memory_order_relaxed); }
  void set_hint(uint32_t i) const {
    if (hint() != i) hint_.store(i, std::memory_order_relaxed);
  }
  // The first eight bytes of any text as prefix() holds them (zero-padded).
  static uint64_t PrefixOf(std::string_view s) {
    uint64_t p = 0;
    if (s.size() >= 8) {
      std::memcpy(&p, s.data(), 8);
    } else {
      // Built in a register: a short copy into a stack word read back whole
      // stalls the load (no store forwarding from narrower stores).
      for (size_t i = 0; i < s.size(); ++i) p |= uint64_t{static_cast<uint8_t>(s[i])} << (8 * i);
    }
    return p;
  }

 private:
  std::string name_;
  uint64_t prefix_;
  mutable std::atomic<uint32_t> hint_{0};
};

// A map key in its normal form: int and uint keys of equal value (and
// integral doubles, when looking up) meet in one class.
struct MapKey {
  uint8_t cls = 0;  // 0 bool, 1 int (and uint up to INT64_MAX), 2 larger uint, 3 string
  int64_t i = 0;
  std::string_view s;

  static std::optional<MapKey> Of(const Value& v);
  friend bool operator==(const MapKey& a, const MapKey& b) { return a.cls == b.cls && a.i == b.i && a.s == b.s; }
  template <class H>
  friend H AbslHashValue(H h, const MapKey& k) {
    return H::combine(std::move(h), k.cls, k.i, absl::string_view(k.s.data(), k.s.size()));
  }
};

// The length and first eight bytes of a text, for comparing field names
// with two integer comparisons before any byte loop.
struct TextSig {
  uint64_t prefix = 0;
  size_t size = SIZE_MAX;  // no text

  static TextSig Of(std::string_view s) { return TextSig{FieldKey::PrefixOf(s), s.size()}; }
};

// Maps built by Value::Map. Small maps are searched linearly; larger ones
// get a hash index over their (immutable) keys.
class NativeMapRep final : public MapRep {
 public:
  explicit NativeMapRep(std::vector<std::pair<Value, Value>> entries);
  size_t size() const override { return entries_.size(); }
  const Value* Find(const Value& key) const override;
  const Value* FindString(std::string_view key) const override;
  const Value& KeyAt(size_t i) const override { return entries_[i].first; }
  const Value& ValueAt(size_t i) const override { return entries_[i].second; }

  // FindString for a prepared name, the entry at its hint first.
  __attribute__((always_inline)) const Value* FindField(const FieldKey& key) const {
    uint32_t h = key.hint();
    if (h < sigs_.size() && Holds(h, key.name(), key.prefix())) return &entries_[h].second;
    return SearchField(key);
  }

 private:
  // FindField past the hint, out of line so that the hit stays small.
  __attribute__((noinline)) const Value* SearchField(const FieldKey& key) const;
  // Whether entry i has the string key `key` whose PrefixOf is `prefix`.
  __attribute__((always_inline)) bool Holds(size_t i, std::string_view key, uint64_t prefix) const {
    return sigs_[i].size == key.size() && sigs_[i].prefix == prefix &&
           (key.size() <= 8 || SameText(keys_[i].s.substr(8), key.substr(8)));
  }

  static constexpr size_t kLinear = 8;
  const std::vector<std::pair<Value, Value>> entries_;
  // The keys in normal form; their texts point into the key values.
  std::vector<MapKey> keys_;
  std::vector<TextSig> sigs_;
  absl::flat_hash_map<MapKey, uint32_t> index_;
};

const Value* FindFieldGeneral(const MapRep& m, const FieldKey& key);

// m.FindString(key.name()), for maps built by Value::Map with the position
// of the last hit checked first. Maps of that type are recognised by the
// address of their type's type_info: one comparison, and a type_info not
// merged (never in one binary) only costs the general search.
inline __attribute__((always_inline)) const Value* FindField(const MapRep& m, const FieldKey& key) {
  if (&typeid(m) == &typeid(NativeMapRep)) return static_cast<const NativeMapRep&>(m).FindField(key);
  return FindFieldGeneral(m, key);
}

// "1.5s", "-0.000000001s", "3600s".
std::string FormatDuration(int64_t nanos);
// RFC 3339 in UTC, fraction as needed: "2009-02-13T23:31:30.5Z".
std::string FormatTimestamp(const Value& v);
// Go's shortest %v form of a double.
std::string FormatDouble(double d);

}  // namespace cel
