/*
 * Turns a base::Value into a compact byte string and back. Encode walks the value with Put, which
 * writes a tag byte and then the payload, recursing into lists and objects; Decode runs a Reader
 * that consumes the bytes from the front and must use them all. Both directions share the tag
 * numbers, the depth limit and a process-wide table of enum kinds. An enum's kind must be in that
 * table before it is written or read, and Register adds the kinds found in a sample value. No lock
 * guards the table, so registration belongs before concurrent use.
 */
#include "core/plan/step/graph/opaque.h"

#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "core/operation/node/value/builtin.h"
#include "lib/base/number.h"

namespace tessaro::stepgraph::opaque {
namespace {

// These numbers are the bytes written, so a new tag goes at the end: one inserted earlier would
// shift the rest, and bytes already encoded would decode as another kind. False and true have a
// tag each, so a boolean needs no payload.
enum Tag : uint8_t {
  kNull = 0,
  kFalse,
  kTrue,
  kInt,
  kInt64,
  kFloat,
  kString,
  kBytes,
  kTimestamp,
  kDate,
  kUUID,
  kDuration,
  kEnum,
  kList,
  kObject,
  kVector,
  kRemove,
  kNumber,
};

// How an instant is written: finite (seconds and quarter nanoseconds), or one
// of the two infinities.
enum TimeForm : uint8_t { kFinite = 0, kFuture, kPast };

// Maps an enum kind's name to the view that decoded values carry. The key is an owned copy, but
// the mapped view is not, so the text behind it must outlive the table. The map is never freed,
// and std::less<> allows lookup by string_view without building a string.
std::map<std::string, std::string_view, std::less<>>& EnumKinds() {
  static auto* kinds = [] {
    auto* m = new std::map<std::string, std::string_view, std::less<>>();
    for (std::string_view k : {value::kDirectionKind, value::kTimestampIntervalKind, value::kDateIntervalKind,
                               value::kVectorSimilarityMethodKind, value::kQueryFormatKind}) {
      m->emplace(std::string(k), k);
    }
    return m;
  }();
  return *kinds;
}

// ---- writing ----

void PutUvarint(std::string& out, uint64_t v) {
  // Seven bits go out at a time, lowest first, with the high bit set while more follow. 300
  // becomes 0xAC 0x02: its low seven bits are 0x2C, and 300 >> 7 is 2.
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void PutVarint(std::string& out, int64_t v) {
  // Zigzag coding keeps small negative numbers short: 0, -1, 1, -2 become 0, 1, 2, 3. For -3 the
  // shift gives -6, and the xor with all ones gives 5. The left shift is done unsigned so that
  // large values cannot overflow a signed type.
  PutUvarint(out, (static_cast<uint64_t>(v) << 1) ^ static_cast<uint64_t>(v >> 63));
}

void PutString(std::string& out, std::string_view s) {
  // The length in bytes comes first, so the text may hold any byte, zero included.
  PutUvarint(out, s.size());
  out.append(s);
}

void PutDouble(std::string& out, double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  // Writes the raw bits lowest byte first, so negative zero keeps its sign. 1.0 gives six zero
  // bytes, then 0xF0 0x3F.
  for (int i = 0; i < 8; ++i) out += static_cast<char>(bits >> (8 * i));
}

// One quarter of a nanosecond, the resolution of absl::Time.
absl::Duration Tick() { return absl::Nanoseconds(1) / 4; }

// Appends one value to `out`. The outermost value has depth 0 and each list or object adds one.
// After an error `out` may hold a partial value, which Encode discards.
base::Error Put(std::string& out, const base::Value& v, int depth) {
  // Decoding refuses deeper nesting, so writing must too.
  if (depth > kMaxDepth) return base::Errorf("values nested deeper than %d", kMaxDepth);
  switch (v.kind()) {
    case base::Value::Kind::kNull:
      out += static_cast<char>(kNull);
      return {};
    case base::Value::Kind::kBool:
      out += static_cast<char>(v.bool_value() ? kTrue : kFalse);
      return {};
    case base::Value::Kind::kInt:
      out += static_cast<char>(kInt);
      PutVarint(out, v.int_value());
      return {};
    case base::Value::Kind::kInt64:
      out += static_cast<char>(kInt64);
      PutVarint(out, v.int64_value());
      return {};
    case base::Value::Kind::kFloat:
      out += static_cast<char>(kFloat);
      PutDouble(out, v.float_value());
      return {};
    case base::Value::Kind::kString:
      out += static_cast<char>(kString);
      PutString(out, v.string_value());
      return {};
    case base::Value::Kind::kBytes:
      out += static_cast<char>(kBytes);
      PutString(out, v.string_value());
      return {};
    case base::Value::Kind::kTimestamp: {
      const base::Timestamp& t = v.timestamp_value();
      out += static_cast<char>(kTimestamp);
      // The infinities have no count of seconds, so they are told apart first and written as a
      // form byte alone.
      if (t.time == absl::InfiniteFuture()) {
        out += static_cast<char>(kFuture);
      } else if (t.time == absl::InfinitePast()) {
        out += static_cast<char>(kPast);
      } else {
        out += static_cast<char>(kFinite);
        // Seconds are rounded down, so the rest lies between zero and one second even before 1970.
        // Half a second before the epoch is written as -1 seconds and 2,000,000,000 ticks.
        int64_t seconds = absl::ToUnixSeconds(t.time);
        absl::Duration rest = t.time - absl::FromUnixSeconds(seconds);
        if (rest < absl::ZeroDuration()) {  // ToUnixSeconds rounds towards negative infinity already
          rest += absl::Seconds(1);
          --seconds;
        }
        absl::Duration unused;
        PutVarint(out, seconds);
        PutVarint(out, absl::IDivDuration(rest, Tick(), &unused));
      }
      // The offset follows in all three forms, and the reader expects it after the infinities too.
      PutVarint(out, t.offset_seconds);
      return {};
    }
    case base::Value::Kind::kDate:
      out += static_cast<char>(kDate);
      // Year, month and day travel as separate numbers with no calendar check, so an all-zero date
      // survives.
      PutVarint(out, v.date_value().year);
      PutVarint(out, v.date_value().month);
      PutVarint(out, v.date_value().day);
      return {};
    case base::Value::Kind::kUUID:
      out += static_cast<char>(kUUID);
      out.append(reinterpret_cast<const char*>(v.uuid_value().bytes.data()), 16);
      return {};
    case base::Value::Kind::kDuration: {
      const base::CalendarDuration& d = v.duration_value();
      out += static_cast<char>(kDuration);
      // The reader fills the parts in this same order; nothing in the bytes names them.
      for (int64_t part : {d.nanos, d.days, d.months, d.years}) PutVarint(out, part);
      return {};
    }
    case base::Value::Kind::kEnum: {
      const base::EnumText& e = v.enum_value();
      // Refused here because the reader could not resolve the kind either.
      if (!EnumKinds().contains(e.type)) return base::Errorf("enum kind %s is not registered", e.type);
      out += static_cast<char>(kEnum);
      PutString(out, e.type);
      PutString(out, e.text);
      return {};
    }
    case base::Value::Kind::kList:
      out += static_cast<char>(kList);
      PutUvarint(out, v.list()->size());
      for (const base::Value& e : *v.list()) BASE_RETURN_IF_ERROR(Put(out, e, depth + 1));
      return {};
    case base::Value::Kind::kObject:
      out += static_cast<char>(kObject);
      PutUvarint(out, v.object()->size());
      for (const auto& [k, e] : *v.object()) {
        PutString(out, k);
        BASE_RETURN_IF_ERROR(Put(out, e, depth + 1));
      }
      return {};
    case base::Value::Kind::kVector:
      out += static_cast<char>(kVector);
      // Elements carry no tag, unlike those of a list: three doubles take one tag byte, one count
      // byte and 24 bytes of data.
      PutUvarint(out, v.vector()->size());
      for (double d : *v.vector()) PutDouble(out, d);
      return {};
    case base::Value::Kind::kRemove:
      out += static_cast<char>(kRemove);
      return {};
    case base::Value::Kind::kNumber:
      out += static_cast<char>(kNumber);
      // The number travels as its text, so digits that a double cannot hold are kept.
      PutString(out, v.number().text);
      return {};
  }
  // The switch has no default, so compilers that warn about unhandled enum values can point out a
  // newly added kind.
  return base::Errorf("unknown value kind %d", static_cast<int>(v.kind()));
}

// ---- reading ----

class Reader {
 public:
  // Keeps a view, so the input must outlive the reader. Strings are copied out, so the decoded
  // value does not depend on the input.
  explicit Reader(std::string_view in) : in_(in) {}

  // Kept out of Value, whose frame every level of nesting pays for.
  [[gnu::noinline]] base::Result<base::Value> Number() {
    BASE_ASSIGN_OR_RETURN(std::string text, String());
    std::optional<base::NumberText> n = base::ParseNumberText(text);
    if (!n) return base::Errorf("%q is not a number", text);
    return base::Value(std::move(*n));
  }

  base::Result<base::Value> Value(int depth) {
    // Checked before any byte is read, which bounds the recursion however deep the input claims to
    // nest.
    if (depth > kMaxDepth) return base::Errorf("values nested deeper than %d", kMaxDepth);
    BASE_ASSIGN_OR_RETURN(uint8_t tag, Byte());
    switch (tag) {
      case kNull:
        return base::Value();
      case kFalse:
        return base::Value(false);
      case kTrue:
        return base::Value(true);
      case kInt: {
        // The range check makes the narrowing cast below lossless; a larger number is an error,
        // not a wrapped value.
        BASE_ASSIGN_OR_RETURN(int64_t i, Int(INT32_MIN, INT32_MAX));
        return base::Value(static_cast<int32_t>(i));
      }
      case kInt64: {
        BASE_ASSIGN_OR_RETURN(int64_t i, Varint());
        return base::Value(i);
      }
      case kFloat: {
        BASE_ASSIGN_OR_RETURN(double d, Double());
        return base::Value(d);
      }
      case kString: {
        BASE_ASSIGN_OR_RETURN(std::string s, String());
        return base::Value(std::move(s));
      }
      case kBytes: {
        BASE_ASSIGN_OR_RETURN(std::string s, String());
        return base::Value::Bytes(std::move(s));
      }
      case kTimestamp:
        return Timestamp();
      case kDate: {
        base::Date d;
        BASE_ASSIGN_OR_RETURN(int64_t y, Int(INT32_MIN, INT32_MAX));
        BASE_ASSIGN_OR_RETURN(int64_t m, Int(INT32_MIN, INT32_MAX));
        BASE_ASSIGN_OR_RETURN(int64_t day, Int(INT32_MIN, INT32_MAX));
        d.year = static_cast<int>(y);
        d.month = static_cast<int>(m);
        d.day = static_cast<int>(day);
        return base::Value(d);
      }
      case kUUID: {
        if (in_.size() < 16) return Truncated();
        base::UUID u;
        std::memcpy(u.bytes.data(), in_.data(), 16);
        in_.remove_prefix(16);
        return base::Value(u);
      }
      case kDuration: {
        base::CalendarDuration d;
        for (int64_t* part : {&d.nanos, &d.days, &d.months, &d.years}) {
          BASE_ASSIGN_OR_RETURN(*part, Varint());
        }
        return base::Value(d);
      }
      case kEnum: {
        BASE_ASSIGN_OR_RETURN(std::string type, String());
        BASE_ASSIGN_OR_RETURN(std::string text, String());
        auto it = EnumKinds().find(type);
        if (it == EnumKinds().end()) return base::Errorf("enum kind %s is not registered", type);
        // The view comes from the table and not from the local `type`, which is destroyed when
        // this case ends.
        return base::Value(base::EnumText{it->second, std::move(text)});
      }
      case kList: {
        // Every element takes at least one byte, which bounds the count.
        BASE_ASSIGN_OR_RETURN(uint64_t n, Count(1));
        auto l = std::make_shared<base::List>();
        l->reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
          BASE_ASSIGN_OR_RETURN(base::Value e, Value(depth + 1));
          l->push_back(std::move(e));
        }
        return base::Value(std::move(l));
      }
      case kObject: {
        // An entry takes at least two bytes, one for the key's length and one for the value's tag,
        // so five remaining bytes allow a count of two at most.
        BASE_ASSIGN_OR_RETURN(uint64_t n, Count(2));
        auto o = std::make_shared<base::Object>();
        for (uint64_t i = 0; i < n; ++i) {
          BASE_ASSIGN_OR_RETURN(std::string k, String());
          // A repeated key is an error, so no entry can silently take the place of an earlier one.
          if (o->Has(k)) return base::Errorf("object key %q appears twice", k);
          BASE_ASSIGN_OR_RETURN(base::Value e, Value(depth + 1));
          o->Set(std::move(k), std::move(e));
        }
        return base::Value(std::move(o));
      }
      case kVector: {
        BASE_ASSIGN_OR_RETURN(uint64_t n, Count(8));
        std::vector<double> v;
        v.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
          BASE_ASSIGN_OR_RETURN(double d, Double());
          v.push_back(d);
        }
        return base::Value::Vector(std::move(v));
      }
      case kRemove:
        return base::Value::Remove();
      case kNumber:
        return Number();
    }
    return base::Errorf("unknown value tag %d", static_cast<int>(tag));
  }

  bool AtEnd() const { return in_.empty(); }

 private:
  static base::Error Truncated() { return base::New("truncated value"); }

  base::Result<uint8_t> Byte() {
    if (in_.empty()) return Truncated();
    uint8_t b = static_cast<uint8_t>(in_.front());
    in_.remove_prefix(1);
    return b;
  }

  base::Result<uint64_t> Uvarint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      BASE_ASSIGN_OR_RETURN(uint8_t b, Byte());
      // Nine bytes supply 63 bits, so the tenth may add only bit 63 and must be 0 or 1.
      if (shift == 63 && b > 1) return base::New("varint overflows 64 bits");
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if (b < 0x80) return v;
    }
    return base::New("varint overflows 64 bits");
  }

  base::Result<int64_t> Varint() {
    BASE_ASSIGN_OR_RETURN(uint64_t u, Uvarint());
    // Undoes the zigzag: 5 is odd, so 5 >> 1 = 2 is xored with -1 and gives -3.
    return static_cast<int64_t>(u >> 1) ^ -static_cast<int64_t>(u & 1);
  }

  base::Result<int64_t> Int(int64_t lo, int64_t hi) {
    BASE_ASSIGN_OR_RETURN(int64_t v, Varint());
    if (v < lo || v > hi) return base::Errorf("number %d out of range", v);
    return v;
  }

  // A count of items that take at least `min_size` bytes each.
  base::Result<uint64_t> Count(uint64_t min_size) {
    BASE_ASSIGN_OR_RETURN(uint64_t n, Uvarint());
    // Dividing the bytes left avoids the overflow that n * min_size could have. With 20 bytes left
    // and 8 per item, a count of 3 is refused before anything is reserved for it.
    if (n > in_.size() / min_size) return Truncated();
    return n;
  }

  base::Result<std::string> String() {
    BASE_ASSIGN_OR_RETURN(uint64_t n, Count(1));
    std::string s(in_.substr(0, n));
    in_.remove_prefix(n);
    return s;
  }

  base::Result<double> Double() {
    if (in_.size() < 8) return Truncated();
    uint64_t bits = 0;
    // The cast to uint8_t comes first because char may be signed, and a byte such as 0xF0 would
    // then spread ones over the higher bits.
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(static_cast<uint8_t>(in_[i])) << (8 * i);
    in_.remove_prefix(8);
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
  }

  base::Result<base::Value> Timestamp() {
    BASE_ASSIGN_OR_RETURN(uint8_t form, Byte());
    base::Timestamp t;
    switch (form) {
      case kFuture:
        t.time = absl::InfiniteFuture();
        break;
      case kPast:
        t.time = absl::InfinitePast();
        break;
      case kFinite: {
        BASE_ASSIGN_OR_RETURN(int64_t seconds, Varint());
        // Four ticks to a nanosecond make 4,000,000,000 to a second, so a larger count would
        // belong in the seconds. 1.5 nanoseconds is 6 ticks.
        BASE_ASSIGN_OR_RETURN(int64_t ticks, Int(0, 4'000'000'000 - 1));
        t.time = absl::FromUnixSeconds(seconds) + ticks * Tick();
        break;
      }
      default:
        return base::Errorf("unknown time form %d", static_cast<int>(form));
    }
    BASE_ASSIGN_OR_RETURN(int64_t offset, Int(INT32_MIN, INT32_MAX));
    t.offset_seconds = static_cast<int>(offset);
    return base::Value(t);
  }

  // The bytes not read yet; each successful read drops what it used from the front.
  std::string_view in_;
};

// Walks nested lists and object values to find each enum inside the sample. The remaining kinds
// are spelled out instead of caught by a default, so a new container kind gets noticed here.
void RegisterKinds(const base::Value& v) {
  switch (v.kind()) {
    case base::Value::Kind::kEnum:
      // A kind already in the table keeps its first view. A new one stores the value's own view,
      // whose text must therefore live as long as the table.
      EnumKinds().try_emplace(std::string(v.enum_value().type), v.enum_value().type);
      break;
    case base::Value::Kind::kList:
      for (const base::Value& e : *v.list()) RegisterKinds(e);
      break;
    case base::Value::Kind::kObject:
      for (const auto& [k, e] : *v.object()) RegisterKinds(e);
      break;
    case base::Value::Kind::kNull:
    case base::Value::Kind::kBool:
    case base::Value::Kind::kInt:
    case base::Value::Kind::kInt64:
    case base::Value::Kind::kFloat:
    case base::Value::Kind::kString:
    case base::Value::Kind::kBytes:
    case base::Value::Kind::kTimestamp:
    case base::Value::Kind::kDate:
    case base::Value::Kind::kUUID:
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kVector:
    case base::Value::Kind::kRemove:
    case base::Value::Kind::kNumber:
      break;
  }
}

}  // namespace

base::Result<std::string> Encode(const base::Value& v) {
  std::string out;
  BASE_RETURN_IF_ERROR(Put(out, v, 0));
  return out;
}

base::Result<base::Value> Decode(std::string_view bytes) {
  Reader r(bytes);
  BASE_ASSIGN_OR_RETURN(base::Value v, r.Value(0));
  // Leftover bytes are an error, so the input must be exactly one encoded value.
  if (!r.AtEnd()) return base::New("bytes after the value");
  return v;
}

void Register(const base::Value& v) { RegisterKinds(v); }

}  // namespace tessaro::stepgraph::opaque
