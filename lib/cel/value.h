#pragma once

// Run-time values of CEL.
//
// A Value is 16 bytes: scalars (null, bool, int, uint, double, timestamp,
// duration) are stored inline; strings, bytes, lists, maps, type values,
// errors and unknowns point at an immutable, reference-counted representation,
// so copying a value never copies its contents. Values may be shared between
// threads.
//
// Errors and unknowns are values too: an error carries the host's base::Error
// with its cause chain (so callers can still test for the system's sentinels
// after an evaluation failed), an unknown carries the expression ids and
// attribute trails that made the result unknown.

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "absl/time/time.h"
#include "lib/base/error.h"

namespace cel {

enum class ValueKind : uint8_t {
  kNull,
  kBool,
  kInt,
  kUint,
  kDouble,
  kString,
  kBytes,
  kTimestamp,
  kDuration,
  kList,
  kMap,
  kType,
  kError,
  kUnknown,
};

// The name of a kind as CEL's type() names it ("int", "google.protobuf.Timestamp", ...).
std::string_view KindTypeName(ValueKind kind);

class Value;

// The shared part of heap values. Representations are immutable once a Value
// points at them.
class Rep {
 public:
  Rep() = default;
  Rep(const Rep&) = delete;
  Rep& operator=(const Rep&) = delete;
  virtual ~Rep() = default;

 private:
  friend class Value;
  mutable std::atomic<int32_t> refs_{1};
};

class StringRep final : public Rep {
 public:
  explicit StringRep(std::string s) : s(std::move(s)) {}
  const std::string s;
};

class TypeRep final : public Rep {
 public:
  explicit TypeRep(std::string name) : name(std::move(name)) {}
  const std::string name;
};

class ErrorRep final : public Rep {
 public:
  explicit ErrorRep(base::Error e) : error(std::move(e)) {}
  const base::Error error;
};

// A list. Elements live as long as the list.
class ListRep : public Rep {
 public:
  virtual size_t size() const = 0;
  virtual const Value& Get(size_t i) const = 0;
};

// A map with keys of kind bool, int, uint or string; int and uint keys of equal
// value are the same key. Entries keep an order (insertion order for maps built
// by expressions) so that iteration is deterministic.
class MapRep : public Rep {
 public:
  virtual size_t size() const = 0;
  // The value under `key`, or nullptr. Keys of other kinds are never found;
  // integral doubles find the equal int or uint key. Entries live as long as
  // the map.
  virtual const Value* Find(const Value& key) const = 0;
  // Find for a string key (field selection).
  virtual const Value* FindString(std::string_view key) const;
  virtual const Value& KeyAt(size_t i) const = 0;
  virtual const Value& ValueAt(size_t i) const = 0;
};

// One qualifier of an attribute trail: a field name or a map key / list index.
class Qualifier {
 public:
  enum class Kind : uint8_t { kString, kInt, kUint, kBool };
  Qualifier() = default;
  static Qualifier String(std::string s) {
    Qualifier q;
    q.s_ = std::move(s);
    return q;
  }
  static Qualifier Int(int64_t v) {
    Qualifier q;
    q.kind_ = Kind::kInt;
    q.i_ = v;
    return q;
  }
  static Qualifier Uint(uint64_t v) {
    Qualifier q;
    q.kind_ = Kind::kUint;
    q.i_ = static_cast<int64_t>(v);
    return q;
  }
  static Qualifier Bool(bool v) {
    Qualifier q;
    q.kind_ = Kind::kBool;
    q.i_ = v;
    return q;
  }
  // The qualifier a map key or list index value stands for; nothing for other kinds.
  static std::optional<Qualifier> FromValue(const Value& v);

  Kind kind() const { return kind_; }
  const std::string& string_value() const { return s_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return static_cast<uint64_t>(i_); }
  bool bool_value() const { return i_ != 0; }
  // "name", 3, 3u, true.
  std::string ToString() const;

  friend bool operator==(const Qualifier& a, const Qualifier& b) {
    return a.kind_ == b.kind_ && a.i_ == b.i_ && a.s_ == b.s_;
  }

 private:
  Kind kind_ = Kind::kString;
  int64_t i_ = 0;
  std::string s_;
};

// The path by which an expression reached a value: a variable name (possibly
// dotted, or empty for values that come from no variable, such as a function
// result) and the qualifiers applied to it.
struct AttributeTrail {
  std::string variable;
  std::vector<Qualifier> qualifiers;

  // auth.uid, request["auth"], items[0], uuidV4.
  std::string ToString() const;
  friend bool operator==(const AttributeTrail&, const AttributeTrail&) = default;
};

// What an unknown value depends on: expression ids (ascending), each with the
// distinct attribute trails that were unknown there.
class UnknownRep final : public Rep {
 public:
  struct Entry {
    int64_t expr_id = 0;
    std::vector<AttributeTrail> trails;
  };
  explicit UnknownRep(std::vector<Entry> entries) : entries(std::move(entries)) {}
  const std::vector<Entry> entries;
};

class Value {
 public:
  Value() : kind_(ValueKind::kNull), aux_(0), i_(0) {}
  Value(const Value& o) : kind_(o.kind_), aux_(o.aux_), i_(o.i_) {
    if (o.is_heap()) Ref(o.p_);
  }
  Value(Value&& o) noexcept : kind_(o.kind_), aux_(o.aux_), i_(o.i_) {
    o.kind_ = ValueKind::kNull;
    o.i_ = 0;
  }
  Value& operator=(const Value& o) {
    if (this != &o) {
      if (o.is_heap()) Ref(o.p_);
      Release();
      kind_ = o.kind_;
      aux_ = o.aux_;
      i_ = o.i_;
    }
    return *this;
  }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      Release();
      kind_ = o.kind_;
      aux_ = o.aux_;
      i_ = o.i_;
      o.kind_ = ValueKind::kNull;
      o.i_ = 0;
    }
    return *this;
  }
  ~Value() { Release(); }

  static Value Null() { return Value(); }
  static Value Bool(bool v) {
    Value r(ValueKind::kBool);
    r.b_ = v;
    return r;
  }
  static Value Int(int64_t v) {
    Value r(ValueKind::kInt);
    r.i_ = v;
    return r;
  }
  static Value Uint(uint64_t v) {
    Value r(ValueKind::kUint);
    r.u_ = v;
    return r;
  }
  static Value Double(double v) {
    Value r(ValueKind::kDouble);
    r.d_ = v;
    return r;
  }
  static Value String(std::string v) { return Heap(ValueKind::kString, new StringRep(std::move(v))); }
  static Value Bytes(std::string v) { return Heap(ValueKind::kBytes, new StringRep(std::move(v))); }
  // A timestamp; the caller keeps it within MinTimestamp..MaxTimestamp.
  static Value Timestamp(absl::Time t);
  static Value Duration(absl::Duration d);
  static Value DurationNanos(int64_t nanos) {
    Value r(ValueKind::kDuration);
    r.i_ = nanos;
    return r;
  }
  static Value List(std::vector<Value> elements);
  static Value List(Rep* rep) { return Heap(ValueKind::kList, rep); }
  // A map from its entries; the keys must be distinct (see MapBuilder).
  static Value Map(std::vector<std::pair<Value, Value>> entries);
  static Value Map(Rep* rep) { return Heap(ValueKind::kMap, rep); }
  static Value Type(std::string_view name);
  static Value Error(base::Error e) { return Heap(ValueKind::kError, new ErrorRep(std::move(e))); }
  static Value Unknown(std::vector<UnknownRep::Entry> entries) {
    return Heap(ValueKind::kUnknown, new UnknownRep(std::move(entries)));
  }
  // An unknown with one expression id and one trail.
  static Value Unknown(int64_t expr_id, AttributeTrail trail);

  ValueKind kind() const { return kind_; }
  bool is_null() const { return kind_ == ValueKind::kNull; }
  bool is_bool() const { return kind_ == ValueKind::kBool; }
  bool is_int() const { return kind_ == ValueKind::kInt; }
  bool is_uint() const { return kind_ == ValueKind::kUint; }
  bool is_double() const { return kind_ == ValueKind::kDouble; }
  bool is_string() const { return kind_ == ValueKind::kString; }
  bool is_bytes() const { return kind_ == ValueKind::kBytes; }
  bool is_timestamp() const { return kind_ == ValueKind::kTimestamp; }
  bool is_duration() const { return kind_ == ValueKind::kDuration; }
  bool is_list() const { return kind_ == ValueKind::kList; }
  bool is_map() const { return kind_ == ValueKind::kMap; }
  bool is_type() const { return kind_ == ValueKind::kType; }
  bool is_error() const { return kind_ == ValueKind::kError; }
  bool is_unknown() const { return kind_ == ValueKind::kUnknown; }
  // An error or an unknown: what strict functions pass on instead of running.
  bool is_error_or_unknown() const { return kind_ >= ValueKind::kError; }
  bool is_true() const { return kind_ == ValueKind::kBool && b_; }
  bool is_false() const { return kind_ == ValueKind::kBool && !b_; }

  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  uint64_t uint_value() const { return u_; }
  double double_value() const { return d_; }
  // The text of a string, the octets of bytes.
  const std::string& string_value() const { return static_cast<const StringRep*>(p_)->s; }
  absl::Time timestamp_value() const { return absl::FromUnixSeconds(i_) + absl::Nanoseconds(aux_); }
  int64_t timestamp_seconds() const { return i_; }
  int32_t timestamp_nanos() const { return static_cast<int32_t>(aux_); }
  int64_t duration_nanos() const { return i_; }
  absl::Duration duration_value() const { return absl::Nanoseconds(i_); }
  const ListRep& list() const { return *static_cast<const ListRep*>(p_); }
  const MapRep& map() const { return *static_cast<const MapRep*>(p_); }
  const std::string& type_name() const { return static_cast<const TypeRep*>(p_)->name; }
  const base::Error& error() const { return static_cast<const ErrorRep*>(p_)->error; }
  const UnknownRep& unknown() const { return *static_cast<const UnknownRep*>(p_); }
  // The representation of a heap value (for implementations of ListRep and MapRep).
  const Rep* rep() const { return is_heap() ? p_ : nullptr; }

  // The name of the value's CEL type ("int", "list", "google.protobuf.Duration").
  std::string_view TypeName() const { return kind_ == ValueKind::kType ? "type" : KindTypeName(kind_); }

  // A readable form for messages and tests: 1, 2u, 1.5, "s", b"\x00",
  // [1, 2], {"a": 1}, timestamp("2001-01-01T00:00:00Z"), duration("1.5s"),
  // int (a type), error(...), unknown(...).
  std::string DebugString() const;

 private:
  explicit Value(ValueKind k) : kind_(k), aux_(0), i_(0) {}
  static Value Heap(ValueKind k, Rep* rep) {
    Value r(k);
    r.p_ = rep;
    return r;
  }
  bool is_heap() const {
    return kind_ == ValueKind::kString || kind_ == ValueKind::kBytes || kind_ >= ValueKind::kList;
  }
  static void Ref(Rep* p) { p->refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (is_heap() && p_->refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete p_;
  }

  ValueKind kind_;
  // Timestamps: the nanoseconds within the second (seconds are in i_).
  uint32_t aux_;
  union {
    bool b_;
    int64_t i_;
    uint64_t u_;
    double d_;
    Rep* p_;
  };
};

static_assert(sizeof(Value) == 16);

// The list of a vector of values.
class VectorListRep final : public ListRep {
 public:
  explicit VectorListRep(std::vector<Value> v) : items(std::move(v)) {}
  size_t size() const override { return items.size(); }
  const Value& Get(size_t i) const override { return items[i]; }
  const std::vector<Value> items;
};

// Builds map values from expression literals and host objects: refuses keys of
// other kinds and repeated keys (1 and 1u are the same key).
class MapBuilder {
 public:
  // An error value when the key is not allowed or repeated; null otherwise.
  Value Add(Value key, Value value);
  Value Build();
  size_t size() const { return entries_.size(); }

 private:
  std::vector<std::pair<Value, Value>> entries_;
};

// Heterogeneous equality of the language: numbers compare by value across
// int, uint and double (NaN equals nothing); other kinds must match; lists and
// maps compare element by element; types by name. Errors and unknowns are
// never equal to anything (callers pass them on before comparing).
bool Equal(const Value& a, const Value& b);

// The ordering of values of the same kind, and of numbers across kinds (an int
// or uint compared with a double is compared as a double). Nothing when the
// kinds cannot be ordered or a NaN is involved.
std::optional<int> Compare(const Value& a, const Value& b);

// The error value of a failed operation, from text.
Value ErrorValue(std::string message);
// "no such overload" / "no matching overload for 'f' applied to (int, string)".
Value NoSuchOverload(std::string_view function, std::span<const Value> args);
// Merges the unknowns among `values` into one (ids and trails unioned); null
// when none is unknown.
Value MergeUnknowns(std::span<const Value> values);
Value MergeUnknowns(const Value& a, const Value& b);

// The printed form of an unknown, used in messages ("unknown result due to %s"):
// the trails by expression id, "auth.uid (expr 3), vars.limit (expr 7)".
std::string UnknownString(const UnknownRep& u);

}  // namespace cel
