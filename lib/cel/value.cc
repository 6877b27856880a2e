/*
 * Implements run-time values: building them, looking up map entries, merging unknowns, comparing
 * and printing. Map lookup rests on MapKey, which brings equal numbers of different kinds to one
 * form, and equality of maps goes through the same lookup. Failures are returned as error values
 * rather than thrown, so callers have to test results before using them.
 */
#include "lib/cel/value.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <typeinfo>

#include "absl/container/flat_hash_map.h"
#include "lib/base/format.h"
#include "lib/base/quote.h"
#include "lib/base/strings.h"
#include "lib/cel/value_internal.h"

namespace cel {

std::string_view KindTypeName(ValueKind kind) {
  switch (kind) {
    case ValueKind::kNull: return "null_type";
    case ValueKind::kBool: return "bool";
    case ValueKind::kInt: return "int";
    case ValueKind::kUint: return "uint";
    case ValueKind::kDouble: return "double";
    case ValueKind::kString: return "string";
    case ValueKind::kBytes: return "bytes";
    case ValueKind::kTimestamp: return "google.protobuf.Timestamp";
    case ValueKind::kDuration: return "google.protobuf.Duration";
    case ValueKind::kList: return "list";
    case ValueKind::kMap: return "map";
    case ValueKind::kType: return "type";
    case ValueKind::kError: return "*error*";
    case ValueKind::kUnknown: return "*unknown*";
  }
  // Reached only if the kind is outside the enumerators, as every listed case returns.
  return "?";
}

// ---- keys ----

std::optional<MapKey> MapKey::Of(const Value& v) {
  // Normalizes a value into a class, an integer and a text. Int 1, uint 1 and double 1.0 all
  // become class 1 with 1, so each finds the entry stored under another. Strings are held as a
  // view, so the key must not outlive the text.
  switch (v.kind()) {
    case ValueKind::kBool:
      return MapKey{0, v.bool_value() ? 1 : 0, {}};
    case ValueKind::kInt:
      return MapKey{1, v.int_value(), {}};
    case ValueKind::kUint:
      if (v.uint_value() <= static_cast<uint64_t>(INT64_MAX)) return MapKey{1, static_cast<int64_t>(v.uint_value()), {}};
      // The bits are stored as a signed number and the class keeps them apart from real negatives:
      // the largest uint becomes {2, -1}, int -1 becomes {1, -1}.
      return MapKey{2, static_cast<int64_t>(v.uint_value()), {}};
    case ValueKind::kString:
      return MapKey{3, 0, v.string_value()};
    case ValueKind::kDouble: {
      double d = v.double_value();
      // NaN, infinities and fractions equal no integer key, so they have no key form.
      if (!std::isfinite(d) || d != std::trunc(d)) return std::nullopt;
      // The upper bounds are exclusive. Two to the 63rd is exact as a double but does not fit
      // int64, and casting it would be undefined.
      if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) return MapKey{1, static_cast<int64_t>(d), {}};
      if (d >= 0 && d < 18446744073709551616.0) {
        return MapKey{2, static_cast<int64_t>(static_cast<uint64_t>(d)), {}};
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// Fills keys_ and sigs_ in parallel with entries_, so one position serves all three. String keys
// view text owned by the entries, so entries_ must not change afterwards.
NativeMapRep::NativeMapRep(std::vector<std::pair<Value, Value>> entries) : entries_(std::move(entries)) {
  keys_.reserve(entries_.size());
  sigs_.reserve(entries_.size());
  for (const auto& e : entries_) {
    // Class 255 is not produced by MapKey::Of, so an entry with an unsupported key can be iterated
    // but not found.
    keys_.push_back(MapKey::Of(e.first).value_or(MapKey{255, 0, {}}));
    sigs_.push_back(keys_.back().cls == 3 ? TextSig::Of(keys_.back().s) : TextSig());
  }
  // Small maps are scanned and only larger ones get a hash index. emplace keeps the first of
  // duplicate keys, the same one the scan would return.
  if (entries_.size() > kLinear) {
    index_.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) index_.emplace(keys_[i], static_cast<uint32_t>(i));
  }
}

const Value* NativeMapRep::Find(const Value& key) const {
  std::optional<MapKey> k = MapKey::Of(key);
  // A value without a key form, such as 1.5 or a list, is simply absent from the map rather than
  // an error.
  if (!k) return nullptr;
  // An empty index means the map was small enough to stay unindexed, not that it has no entries.
  if (!index_.empty()) {
    auto it = index_.find(*k);
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  for (size_t i = 0; i < keys_.size(); ++i) {
    const MapKey& e = keys_[i];
    // The cheap class and integer comparisons come first, so text is compared only between keys of
    // the same class.
    if (e.cls == k->cls && e.i == k->i && SameText(e.s, k->s)) return &entries_[i].second;
  }
  return nullptr;
}

// Looks up a string without wrapping it in a Value. The prefix is computed once and passed to the
// test of each slot.
const Value* NativeMapRep::FindString(std::string_view key) const {
  if (!index_.empty()) {
    auto it = index_.find(MapKey{3, 0, key});
    return it == index_.end() ? nullptr : &entries_[it->second].second;
  }
  uint64_t prefix = FieldKey::PrefixOf(key);
  for (size_t i = 0; i < sigs_.size(); ++i) {
    if (Holds(i, key, prefix)) return &entries_[i].second;
  }
  return nullptr;
}

// Finds a field like FindString does and also leaves the position found in the key as a hint. A
// miss keeps the earlier hint.
const Value* NativeMapRep::SearchField(const FieldKey& key) const {
  uint32_t h = 0;
  const Value* found = nullptr;
  if (!index_.empty()) {
    auto it = index_.find(MapKey{3, 0, key.name()});
    if (it == index_.end()) return nullptr;
    h = it->second;
    found = &entries_[h].second;
  } else {
    for (size_t i = 0; i < sigs_.size(); ++i) {
      if (Holds(i, key.name(), key.prefix())) {
        h = static_cast<uint32_t>(i);
        found = &entries_[i].second;
        break;
      }
    }
  }
  if (found) key.set_hint(h);
  return found;
}

// Fallback for map representations without a string lookup of their own; it pays for a copy of the
// key.
const Value* MapRep::FindString(std::string_view key) const { return Find(Value::String(std::string(key))); }

const Value* FindFieldGeneral(const MapRep& m, const FieldKey& key) { return m.FindString(key.name()); }

Value Value::Timestamp(absl::Time t) {
  Value r(ValueKind::kTimestamp);
  absl::Duration since = t - absl::UnixEpoch();
  // IDivDuration truncates toward zero and leaves a remainder with the sign of the dividend. For
  // 1.5 seconds before the epoch that is -1 and -500000000 nanoseconds, which the correction turns
  // into -2 and 500000000. Nanoseconds thus stay within 0 to 999999999, so timestamps order by
  // seconds first and nanoseconds second.
  int64_t secs = absl::IDivDuration(since, absl::Seconds(1), &since);
  int64_t nanos = absl::ToInt64Nanoseconds(since);
  if (nanos < 0) {
    secs -= 1;
    nanos += 1000000000;
  }
  r.i_ = secs;
  r.aux_ = static_cast<uint32_t>(nanos);
  return r;
}

// Abseil saturates the conversion, so a duration beyond the int64 nanosecond range becomes the
// nearest limit.
Value Value::Duration(absl::Duration d) { return DurationNanos(absl::ToInt64Nanoseconds(d)); }

Value Value::List(std::vector<Value> elements) { return Heap(ValueKind::kList, new VectorListRep(std::move(elements))); }

Value Value::Map(std::vector<std::pair<Value, Value>> entries) {
  return Heap(ValueKind::kMap, new NativeMapRep(std::move(entries)));
}

Value Value::Type(std::string_view name) {
  // Built once on first use and not freed. Built-in type names share these values; any other name
  // allocates a new one. Both compare the same, since Equal looks at the type name.
  static const auto* interned = [] {
    auto* m = new absl::flat_hash_map<std::string, Value>();
    for (const char* n : {"null_type", "bool", "int", "uint", "double", "string", "bytes", "list", "map", "type",
                          "google.protobuf.Timestamp", "google.protobuf.Duration"}) {
      m->emplace(n, Heap(ValueKind::kType, new TypeRep(n)));
    }
    return m;
  }();
  if (auto it = interned->find(base::AsAbsl(name)); it != interned->end()) return it->second;
  return Heap(ValueKind::kType, new TypeRep(std::string(name)));
}

Value Value::Unknown(int64_t expr_id, AttributeTrail trail) {
  std::vector<UnknownRep::Entry> entries(1);
  entries[0].expr_id = expr_id;
  entries[0].trails.push_back(std::move(trail));
  return Unknown(std::move(entries));
}

// ---- qualifiers and trails ----

std::optional<Qualifier> Qualifier::FromValue(const Value& v) {
  // Only the kinds that can select a field, element or key are converted; a double gives nullopt
  // even when it is whole.
  switch (v.kind()) {
    case ValueKind::kString: return String(v.string_value());
    case ValueKind::kInt: return Int(v.int_value());
    case ValueKind::kUint: return Uint(v.uint_value());
    case ValueKind::kBool: return Bool(v.bool_value());
    default: return std::nullopt;
  }
}

std::string Qualifier::ToString() const {
  switch (kind_) {
    case Kind::kString: return s_;
    case Kind::kInt: return std::to_string(i_);
    // The suffix keeps an unsigned 1 distinct from a signed 1 in messages.
    case Kind::kUint: return std::to_string(uint_value()) + "u";
    case Kind::kBool: return i_ ? "true" : "false";
  }
  return "";
}

namespace {

bool IsIdentText(std::string_view s) {
  // The cast to unsigned char is needed because the character functions are undefined for negative
  // values, which bytes of non-ASCII text may have.
  if (s.empty() || std::isdigit(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_')) return false;
  }
  return true;
}

}  // namespace

// Writes the trail in source form: variable a with qualifiers "b", "x-y" and 0 gives
// a.b["x-y"][0]. A string that is no identifier is quoted in brackets.
std::string AttributeTrail::ToString() const {
  std::string out = variable;
  for (const Qualifier& q : qualifiers) {
    if (q.kind() == Qualifier::Kind::kString) {
      if (IsIdentText(q.string_value())) {
        // An empty variable gets no leading dot, so the text starts with the first qualifier.
        if (!out.empty()) out += '.';
        out += q.string_value();
      } else {
        out += "[" + base::Quote(q.string_value()) + "]";
      }
    } else {
      out += "[" + q.ToString() + "]";
    }
  }
  return out;
}

// Lists one item per trail, or the bare expression id for an entry without trails, for example
// "a.b (expr 3), expr 7".
std::string UnknownString(const UnknownRep& u) {
  std::string out;
  for (const auto& e : u.entries) {
    for (const AttributeTrail& t : e.trails) {
      if (!out.empty()) out += ", ";
      out += base::Sprintf("%s (expr %d)", t.variable.empty() && t.qualifiers.empty() ? "<unnamed>" : t.ToString(),
                           e.expr_id);
    }
    if (e.trails.empty()) {
      if (!out.empty()) out += ", ";
      out += base::Sprintf("expr %d", e.expr_id);
    }
  }
  return out;
}

Value MergeUnknowns(const Value& a, const Value& b) {
  // If only one side is unknown it is the result; if neither is, b comes back unchanged.
  if (!a.is_unknown()) return b;
  if (!b.is_unknown()) return a;
  std::vector<UnknownRep::Entry> merged = a.unknown().entries;
  for (const auto& e : b.unknown().entries) {
    // The binary search needs entries sorted by expression id, and inserting at the position found
    // keeps them so. Ids 2, 5 merged with 3, 5 give 2, 3, 5, with the trails of both 5s joined
    // without duplicates.
    auto it = std::lower_bound(merged.begin(), merged.end(), e.expr_id,
                               [](const UnknownRep::Entry& x, int64_t id) { return x.expr_id < id; });
    if (it == merged.end() || it->expr_id != e.expr_id) {
      merged.insert(it, e);
      continue;
    }
    for (const AttributeTrail& t : e.trails) {
      if (std::find(it->trails.begin(), it->trails.end(), t) == it->trails.end()) it->trails.push_back(t);
    }
  }
  return Value::Unknown(std::move(merged));
}

// Values that are not unknown are skipped. Without a single unknown the result is a
// default-constructed Value, so callers test it with is_unknown().
Value MergeUnknowns(std::span<const Value> values) {
  Value out;
  for (const Value& v : values) {
    if (v.is_unknown()) out = out.is_unknown() ? MergeUnknowns(out, v) : v;
  }
  return out;
}

// ---- builders ----

Value MapBuilder::Add(Value key, Value value) {
  // Doubles are refused as keys when a map is built, although MapKey::Of would accept 1.0; they
  // may only be used to look entries up.
  std::optional<MapKey> k = key.is_double() ? std::nullopt : MapKey::Of(key);
  if (!k) return ErrorValue(base::Sprintf("unsupported key type: %s", key.TypeName()));
  for (const auto& [ek, ev] : entries_) {
    // Keys are compared in normalized form, so 1 and 1u count as repeated. On either error the
    // builder keeps its earlier entries and drops the new one.
    if (*MapKey::Of(ek) == *k) return ErrorValue(base::Sprintf("Failed with repeated key: %s", key.DebugString()));
  }
  entries_.emplace_back(std::move(key), std::move(value));
  // A default value means success; the caller has to check for an error value instead.
  return Value();
}

// Moves the entries out, so the builder is empty afterwards.
Value MapBuilder::Build() { return Value::Map(std::move(entries_)); }

Value ErrorValue(std::string message) { return Value::Error(base::New(std::move(message))); }

// The message names the argument types, not their values: "no such overload: f(int, string)".
Value NoSuchOverload(std::string_view function, std::span<const Value> args) {
  std::string kinds;
  for (const Value& a : args) {
    if (!kinds.empty()) kinds += ", ";
    kinds += a.TypeName();
  }
  return ErrorValue(base::Sprintf("no such overload: %s(%s)", function, kinds));
}

// ---- equality and ordering ----

namespace {

int CompareDoubles(double a, double b) { return a < b ? -1 : a > b ? 1 : 0; }

template <class T>
int Cmp(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

bool IsNumber(ValueKind k) { return k == ValueKind::kInt || k == ValueKind::kUint || k == ValueKind::kDouble; }

std::optional<int> CompareNumbers(const Value& a, const Value& b) {
  ValueKind ka = a.kind();
  ValueKind kb = b.kind();
  if (ka == ValueKind::kDouble || kb == ValueKind::kDouble) {
    auto as_double = [](const Value& v) {
      switch (v.kind()) {
        case ValueKind::kInt: return static_cast<double>(v.int_value());
        case ValueKind::kUint: return static_cast<double>(v.uint_value());
        default: return v.double_value();
      }
    };
    double x = as_double(a);
    double y = as_double(b);
    // NaN has no order and has to leave here, because CompareDoubles would report it as equal to
    // everything.
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return CompareDoubles(x, y);
  }
  if (ka == kb) return ka == ValueKind::kInt ? Cmp(a.int_value(), b.int_value()) : Cmp(a.uint_value(), b.uint_value());
  if (ka == ValueKind::kInt) {
    // A negative int is below any uint. Without this test the cast below would turn -1 into the
    // largest uint.
    if (a.int_value() < 0) return -1;
    return Cmp(static_cast<uint64_t>(a.int_value()), b.uint_value());
  }
  if (b.int_value() < 0) return 1;
  return Cmp(a.uint_value(), static_cast<uint64_t>(b.int_value()));
}

}  // namespace

// Returns nullopt when the values have no order: different non-numeric kinds, NaN, or kinds such
// as lists and maps. Callers must not read that as equal.
std::optional<int> Compare(const Value& a, const Value& b) {
  if (IsNumber(a.kind()) && IsNumber(b.kind())) return CompareNumbers(a, b);
  if (a.kind() != b.kind()) return std::nullopt;
  switch (a.kind()) {
    case ValueKind::kBool: return Cmp(a.bool_value(), b.bool_value());
    case ValueKind::kString:
    case ValueKind::kBytes: {
      int c = a.string_value().compare(b.string_value());
      // compare() promises only a sign, so the result is reduced to -1, 0 or 1 like the others.
      return c < 0 ? -1 : c > 0 ? 1 : 0;
    }
    case ValueKind::kTimestamp:
      if (a.timestamp_seconds() != b.timestamp_seconds()) return Cmp(a.timestamp_seconds(), b.timestamp_seconds());
      return Cmp(a.timestamp_nanos(), b.timestamp_nanos());
    case ValueKind::kDuration: return Cmp(a.duration_nanos(), b.duration_nanos());
    default: return std::nullopt;
  }
}

// Gives false rather than an error for values of different kinds. Numbers are the exception, as 1,
// 1u and 1.0 are equal.
bool Equal(const Value& a, const Value& b) {
  if (IsNumber(a.kind()) && IsNumber(b.kind())) {
    std::optional<int> c = CompareNumbers(a, b);
    // An empty result means NaN was involved, which makes the values unequal.
    return c && *c == 0;
  }
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case ValueKind::kNull: return true;
    case ValueKind::kBool: return a.bool_value() == b.bool_value();
    case ValueKind::kString:
    case ValueKind::kBytes: return a.rep() == b.rep() || SameText(a.string_value(), b.string_value());
    case ValueKind::kTimestamp:
      return a.timestamp_seconds() == b.timestamp_seconds() && a.timestamp_nanos() == b.timestamp_nanos();
    case ValueKind::kDuration: return a.duration_nanos() == b.duration_nanos();
    case ValueKind::kType: return a.type_name() == b.type_name();
    case ValueKind::kList: {
      const ListRep& x = a.list();
      const ListRep& y = b.list();
      // Values sharing one representation are equal without a walk over the elements.
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!Equal(x.Get(i), y.Get(i))) return false;
      }
      return true;
    }
    case ValueKind::kMap: {
      const MapRep& x = a.map();
      const MapRep& y = b.map();
      if (&x == &y) return true;
      if (x.size() != y.size()) return false;
      // Order does not matter, since each key of x is looked up in y. One direction is enough when
      // the sizes match and the keys of each map are distinct.
      for (size_t i = 0; i < x.size(); ++i) {
        const Value* other = y.Find(x.KeyAt(i));
        if (!other || !Equal(x.ValueAt(i), *other)) return false;
      }
      return true;
    }
    // Errors and unknowns end here and are unequal even to themselves.
    default: return false;
  }
}

// ---- printing ----

std::string FormatDuration(int64_t nanos) {
  // Seconds with the fraction the value needs: "1.5s", "-0.000000001s", "3600s".
  bool neg = nanos < 0;
  // The sign is removed in unsigned arithmetic because the magnitude of INT64_MIN does not fit
  // int64.
  uint64_t mag = neg ? 0 - static_cast<uint64_t>(nanos) : static_cast<uint64_t>(nanos);
  std::string out = neg ? "-" : "";
  out += std::to_string(mag / 1000000000);
  uint64_t frac = mag % 1000000000;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores the leading zeros that to_string drops: 5000000 nanoseconds become "005000000", and
    // trimming the end leaves "0.005s".
    digits.insert(0, 9 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

std::string FormatTimestamp(const Value& v) {
  // RFC 3339 in UTC with as many fractional digits as the value needs.
  absl::Time t = v.timestamp_value();
  // Formats whole seconds only. The fraction comes from the stored nanoseconds, which count
  // forward even before the epoch.
  std::string out = absl::FormatTime("%Y-%m-%dT%H:%M:%S", t, absl::UTCTimeZone());
  if (int32_t n = v.timestamp_nanos(); n != 0) {
    std::string digits = std::to_string(n);
    digits.insert(0, 9 - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "Z";
}

std::string FormatDouble(double d) { return base::Sprintf("%v", d); }

std::string Value::DebugString() const {
  switch (kind_) {
    case ValueKind::kNull: return "null";
    case ValueKind::kBool: return b_ ? "true" : "false";
    case ValueKind::kInt: return std::to_string(i_);
    case ValueKind::kUint: return std::to_string(u_) + "u";
    case ValueKind::kDouble: {
      std::string s = FormatDouble(d_);
      // Keeps a whole double distinct from an int: 1.0 prints as "1.0" and not "1". Texts with an
      // exponent stay as they are, and so do infinities and NaN.
      if (std::isfinite(d_) && s.find_first_of(".eE") == std::string::npos) s += ".0";
      return s;
    }
    case ValueKind::kString: return base::Quote(string_value());
    case ValueKind::kBytes: return "b" + base::Quote(string_value());
    case ValueKind::kTimestamp: return "timestamp(\"" + FormatTimestamp(*this) + "\")";
    case ValueKind::kDuration: return "duration(\"" + FormatDuration(i_) + "\")";
    case ValueKind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < list().size(); ++i) {
        if (i) out += ", ";
        out += list().Get(i).DebugString();
      }
      return out + "]";
    }
    // Entries print in stored order, so two equal maps may print differently.
    case ValueKind::kMap: {
      std::string out = "{";
      for (size_t i = 0; i < map().size(); ++i) {
        if (i) out += ", ";
        out += map().KeyAt(i).DebugString() + ": " + map().ValueAt(i).DebugString();
      }
      return out + "}";
    }
    case ValueKind::kType: return type_name();
    case ValueKind::kError: return "error(" + error().Message() + ")";
    case ValueKind::kUnknown: return "unknown(" + UnknownString(unknown()) + ")";
  }
  return "?";
}

}  // namespace cel
