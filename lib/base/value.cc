/*
 * Implements a dynamically typed value with Go-like type names and formatting, along with its
 * timestamp, date, UUID and ordered object types. A Value holds one alternative of a variant;
 * kind() reads which one, and cloning, comparison, type names and formatting each switch on it
 * before they call the matching checked accessor. Lists and objects sit behind shared pointers, so
 * an independent copy has to be made with Clone. Object keeps its entries in a vector in insertion
 * order and adds a hash index once it is large. The parsers take fixed layouts and return an error
 * for anything else.
 */
#include "lib/base/value.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "absl/container/flat_hash_map.h"
#include "absl/strings/str_format.h"
#include "lib/base/exit.h"
#include "lib/base/number.h"
#include "lib/base/strings.h"

namespace base {

// ---- Timestamp, Date, UUID ----

namespace {

// The offset is in seconds east of UTC.
absl::TimeZone ZoneFor(int offset_seconds) {
  if (offset_seconds == 0) return absl::UTCTimeZone();
  return absl::FixedTimeZone(offset_seconds);
}

// Splits the absolute value so that the remainder is not negative: -19800 gives 5 and 30, hence
// "-05:30", or "-0530" without the colon. Seconds below a full minute are dropped.
std::string OffsetText(int offset, bool colon) {
  char sign = offset < 0 ? '-' : '+';
  int a = std::abs(offset);
  int h = a / 3600, m = (a % 3600) / 60;
  return colon ? absl::StrFormat("%c%02d:%02d", sign, h, m) : absl::StrFormat("%c%02d%02d", sign, h, m);
}

// Pads to four digits within 0 to 9999 (33 gives "0033"); other years print in full, with a minus
// sign if negative.
std::string YearText(int64_t y) {
  if (y >= 0 && y <= 9999) return absl::StrFormat("%04d", y);
  return absl::StrFormat("%d", y);
}

// Fraction of the second in nanoseconds.
int64_t Nanos(absl::Time t, absl::TimeZone tz) {
  // Abseil counts the subsecond from the start of the civil second, so it is not negative for
  // times before 1970 either.
  absl::TimeZone::CivilInfo ci = tz.At(t);
  return absl::ToInt64Nanoseconds(ci.subsecond);
}

// Pads to nine digits and cuts to `digits`, so the value is truncated, not rounded: 1500 with six
// digits gives ".000001". With `trim`, trailing zeros go and zero gives no fraction at all:
// 120000000 becomes ".12". The callers that trim ask for nine digits, so a nonzero value keeps at
// least one.
std::string Fraction(int64_t nanos, bool trim, int digits) {
  if (trim && nanos == 0) return "";
  std::string s = absl::StrFormat("%09d", nanos);
  s.resize(digits);
  if (trim) {
    while (!s.empty() && s.back() == '0') s.pop_back();
  }
  return "." + s;
}

std::string DateTimeText(const absl::CivilSecond& cs, char sep) {
  return absl::StrFormat("%s-%02d-%02d%c%02d:%02d:%02d", YearText(cs.year()), cs.month(), cs.day(), sep, cs.hour(),
                         cs.minute(), cs.second());
}

}  // namespace

// The wall clock at the timestamp's own offset; `time` itself is an absolute instant, and the
// offset just decides how it is shown.
absl::CivilSecond Timestamp::Civil() const { return absl::ToCivilSecond(time, ZoneFor(offset_seconds)); }

// The length varies: a whole second has no fraction, and offset 0 prints as "Z".
std::string Timestamp::RFC3339Nano() const {
  absl::TimeZone tz = ZoneFor(offset_seconds);
  std::string out = DateTimeText(absl::ToCivilSecond(time, tz), 'T') + Fraction(Nanos(time, tz), true, 9);
  out += offset_seconds == 0 ? "Z" : OffsetText(offset_seconds, true);
  return out;
}

// The fraction has six digits even when zero; finer digits are cut off.
std::string Timestamp::RFC3339Micro() const {
  absl::TimeZone tz = ZoneFor(offset_seconds);
  std::string out = DateTimeText(absl::ToCivilSecond(time, tz), 'T') + Fraction(Nanos(time, tz), false, 6);
  out += offset_seconds == 0 ? "Z" : OffsetText(offset_seconds, true);
  return out;
}

// Follows the layout of Go's time.Time, such as "2024-05-01 12:00:00.5 +0200 +0200". Where Go puts
// a zone name the offset is repeated, since no name is stored; offset 0 prints "+0000 UTC".
std::string Timestamp::String() const {
  absl::TimeZone tz = ZoneFor(offset_seconds);
  std::string out = DateTimeText(absl::ToCivilSecond(time, tz), ' ') + Fraction(Nanos(time, tz), true, 9);
  out += " " + OffsetText(offset_seconds, false);
  out += offset_seconds == 0 ? " UTC" : " " + OffsetText(offset_seconds, false);
  return out;
}

std::string Date::String() const { return absl::StrFormat("%s-%02d-%02d", YearText(year), month, day); }

bool Date::Valid() const {
  if (month < 1 || month > 12 || day < 1 || day > 31) return false;
  // CivilDay normalizes a day past the end of the month: 30 February 2023 turns into 2 March, so a
  // date that comes back changed did not exist.
  absl::CivilDay d(year, month, day);
  return d.year() == year && d.month() == month && d.day() == day;
}

std::string UUID::String() const {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give the groups 8-4-4-4-12, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

std::string UUID::Hex() const {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(32);
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// Accepts the 36-character hyphenated form, bare, in braces or after a urn:uuid: prefix, and 32
// plain hex digits, in either letter case. The wrappers are stripped first, then the remaining
// length picks the form. Errors quote the whole input, not the stripped rest.
Result<UUID> UUID::Parse(std::string_view text) {
  auto bad = [&]() { return Errorf("invalid uuid: '%s'", text); };
  std::string_view s = text;
  // The prefix must be entirely lower or entirely upper case; a mixed one stays in place and fails
  // on length.
  if (s.size() == 36 + 9 && (s.substr(0, 9) == "urn:uuid:" || s.substr(0, 9) == "URN:UUID:")) s.remove_prefix(9);
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') s = s.substr(1, 36);
  auto hexval = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  UUID u;
  if (s.size() == 36) {
    if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') return bad();
    // Where the two digits of each byte start. The step is 2 within a group and 3 across a hyphen,
    // as from 6 to 9 over the one at 8.
    static const int kPos[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
    for (int i = 0; i < 16; ++i) {
      int hi = hexval(s[kPos[i]]), lo = hexval(s[kPos[i] + 1]);
      if (hi < 0 || lo < 0) return bad();
      u.bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return u;
  }
  if (s.size() == 32) {
    for (int i = 0; i < 16; ++i) {
      int hi = hexval(s[2 * i]), lo = hexval(s[2 * i + 1]);
      if (hi < 0 || lo < 0) return bad();
      u.bytes[i] = static_cast<uint8_t>(hi * 16 + lo);
    }
    return u;
  }
  return bad();
}

// ---- Object ----

// Below this size a linear search is as fast as hashing.
constexpr size_t kIndexedObjectSize = 16;

// Maps a key to its place in `entries_`. The keys are copies, so they survive the vector's
// reallocation, but the places hold just as long as no entry shifts: code that reorders or erases
// entries must drop the index.
struct Object::Index {
  absl::flat_hash_map<std::string, size_t> positions;
};

Object::Object() = default;
// Defined after Index is complete, because destroying what `index_` owns needs the full type.
Object::~Object() = default;
// The index is not copied; the new object builds its own when a lookup first needs it.
Object::Object(const Object& other) : entries_(other.entries_) {}
Object::Object(Object&& other) noexcept : entries_(std::move(other.entries_)), index_(std::move(other.index_)) {
  // A moved-from vector has unspecified contents. Clearing it matches the index that was moved
  // away and leaves `other` a usable empty object.
  other.entries_.clear();
}
Object& Object::operator=(const Object& other) {
  if (this != &other) {
    entries_ = other.entries_;
    // The old index describes the entries just replaced.
    index_.reset();
  }
  return *this;
}
Object& Object::operator=(Object&& other) noexcept {
  // Without this test a self-move would end by clearing the object's own entries.
  if (this != &other) {
    entries_ = std::move(other.entries_);
    index_ = std::move(other.index_);
    other.entries_.clear();
  }
  return *this;
}

Object::Object(std::initializer_list<Entry> entries) {
  // Going through Set keeps keys unique: a repeated key stays at its first place and takes the
  // last value.
  for (const auto& e : entries) Set(e.first, e.second);
}

// Returns npos if the key is absent. Small objects are scanned; from 16 entries on, the first
// lookup builds the index and later ones reuse it. This fills `index_` although the method is
// const, so threads that share an object need a lock even for lookups.
size_t Object::Position(std::string_view key) const {
  if (entries_.size() < kIndexedObjectSize) {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (entries_[i].first == key) return i;
    }
    return std::string::npos;
  }
  if (!index_) {
    index_ = std::make_unique<Index>();
    index_->positions.reserve(entries_.size());
    for (size_t i = 0; i < entries_.size(); ++i) index_->positions.emplace(entries_[i].first, i);
  }
  auto it = index_->positions.find(AsAbsl(key));
  return it == index_->positions.end() ? std::string::npos : it->second;
}

// The pointer goes into the entry vector, so adding or removing a key may invalidate it.
const Value* Object::Find(std::string_view key) const {
  size_t i = Position(key);
  return i == std::string::npos ? nullptr : &entries_[i].second;
}

Value* Object::Find(std::string_view key) {
  size_t i = Position(key);
  return i == std::string::npos ? nullptr : &entries_[i].second;
}

// Replaces the value of a known key in place, so its position in the order stays; a new key goes
// to the end.
void Object::Set(std::string key, Value value) {
  if (size_t i = Position(key); i != std::string::npos) {
    entries_[i].second = std::move(value);
    return;
  }
  // Must come before the append: the current size is the place the new entry will get (20 entries,
  // place 20), and the next statement moves `key` away.
  if (index_) index_->positions.emplace(key, entries_.size());
  entries_.emplace_back(std::move(key), std::move(value));
}

bool Object::Remove(std::string_view key) {
  size_t i = Position(key);
  if (i == std::string::npos) return false;
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(i));
  // Later entries have moved down by one, so their indexed places are wrong; the next lookup on a
  // large object rebuilds the index.
  index_.reset();
  return true;
}

void Object::Clear() {
  entries_.clear();
  index_.reset();
}

// Copies the keys and sorts them by byte value; the entries keep their order.
std::vector<std::string> Object::SortedKeys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// Reorders the entries themselves, so later iteration follows key order and the indexed places no
// longer hold.
void Object::SortByKey() {
  std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
  index_.reset();
}

// ---- Value ----

Value Value::Bytes(std::string bytes) {
  Value v;
  v.v_ = BytesBox{std::move(bytes)};
  return v;
}

// The numbers are const behind the shared pointer, which is why Clone may share them instead of
// copying.
Value Value::Vector(std::vector<double> d) {
  Value v;
  v.v_ = std::shared_ptr<const std::vector<double>>(std::make_shared<std::vector<double>>(std::move(d)));
  return v;
}

// The enumerators of Kind must stay in the same order as the alternatives of `v_`; adding or
// moving one means changing both.
Value::Kind Value::kind() const { return static_cast<Kind>(v_.index()); }

namespace {
// Being noreturn, it lets the accessors end without a return value. They expect the caller to have
// checked kind() first: a mismatch counts as a broken invariant, not as an error to hand back.
[[noreturn]] void WrongKind(const Value& v, const char* want) {
  BrokenInvariant("base::Value: want %s, have %s", want, v.TypeName());
}
}  // namespace

bool Value::bool_value() const {
  if (auto* p = std::get_if<bool>(&v_)) return *p;
  WrongKind(*this, "bool");
}
int32_t Value::int_value() const {
  if (auto* p = std::get_if<int32_t>(&v_)) return *p;
  WrongKind(*this, "int32");
}
int64_t Value::int64_value() const {
  if (auto* p = std::get_if<int64_t>(&v_)) return *p;
  WrongKind(*this, "int64");
}
double Value::float_value() const {
  if (auto* p = std::get_if<double>(&v_)) return *p;
  WrongKind(*this, "float64");
}
// Serves strings and bytes alike; a caller that must tell them apart has to look at kind().
const std::string& Value::string_value() const {
  if (auto* p = std::get_if<std::string>(&v_)) return *p;
  if (auto* p = std::get_if<BytesBox>(&v_)) return p->bytes;
  WrongKind(*this, "string");
}
const Timestamp& Value::timestamp_value() const {
  if (auto* p = std::get_if<Timestamp>(&v_)) return *p;
  WrongKind(*this, "time.Time");
}
const Date& Value::date_value() const {
  if (auto* p = std::get_if<Date>(&v_)) return *p;
  WrongKind(*this, "civil.Date");
}
const UUID& Value::uuid_value() const {
  if (auto* p = std::get_if<UUID>(&v_)) return *p;
  WrongKind(*this, "uuid.UUID");
}
const CalendarDuration& Value::duration_value() const {
  if (auto* p = std::get_if<CalendarDuration>(&v_)) return *p;
  WrongKind(*this, "duration");
}
const EnumText& Value::enum_value() const {
  if (auto* p = std::get_if<EnumText>(&v_)) return *p;
  WrongKind(*this, "enum");
}
const std::shared_ptr<List>& Value::list() const {
  if (auto* p = std::get_if<std::shared_ptr<List>>(&v_)) return *p;
  WrongKind(*this, "[]interface {}");
}
const std::shared_ptr<Object>& Value::object() const {
  if (auto* p = std::get_if<std::shared_ptr<Object>>(&v_)) return *p;
  WrongKind(*this, "map[string]interface {}");
}
const std::shared_ptr<const std::vector<double>>& Value::vector() const {
  if (auto* p = std::get_if<std::shared_ptr<const std::vector<double>>>(&v_)) return *p;
  WrongKind(*this, "[]float64");
}
const NumberText& Value::number() const {
  if (auto* p = std::get_if<NumberText>(&v_)) return *p;
  WrongKind(*this, "json.Number");
}

// Copies lists and objects all the way down, so changing the clone's containers leaves the
// original alone. Object entries go through Set in order, which preserves that order. The
// recursion follows the nesting, so a container that holds itself would not end.
Value Value::Clone() const {
  switch (kind()) {
    case Kind::kList: {
      auto out = std::make_shared<List>();
      out->reserve(list()->size());
      for (const Value& e : *list()) out->push_back(e.Clone());
      return Value(std::move(out));
    }
    case Kind::kObject: {
      auto out = std::make_shared<Object>();
      for (const auto& [k, e] : *object()) out->Set(k, e.Clone());
      return Value(std::move(out));
    }
    // The remaining kinds are listed without a default, which lets the compiler warn when a new
    // Kind is not handled.
    case Kind::kNull:
    case Kind::kBool:
    case Kind::kInt:
    case Kind::kInt64:
    case Kind::kFloat:
    case Kind::kString:
    case Kind::kBytes:
    case Kind::kTimestamp:
    case Kind::kDate:
    case Kind::kUUID:
    case Kind::kDuration:
    case Kind::kEnum:
    case Kind::kVector:
    case Kind::kRemove:
    case Kind::kNumber:
      return *this;
  }
  return *this;
}

// Gives Go's name for the type, as %T would print it; an enum reports the type name it carries.
std::string Value::TypeName() const {
  switch (kind()) {
    case Kind::kNull:
      return "<nil>";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int32";
    case Kind::kInt64:
      return "int64";
    case Kind::kFloat:
      return "float64";
    case Kind::kString:
      return "string";
    case Kind::kBytes:
      return "[]uint8";
    case Kind::kTimestamp:
      return "time.Time";
    case Kind::kDate:
      return "civil.Date";
    case Kind::kUUID:
      return "uuid.UUID";
    case Kind::kDuration:
      return "graphtime.Duration";
    case Kind::kEnum:
      return std::string(enum_value().type);
    case Kind::kList:
      return "[]interface {}";
    case Kind::kObject:
      return "map[string]interface {}";
    case Kind::kVector:
      return "[]float64";
    case Kind::kRemove:
      return "jq.removeMarker";
    case Kind::kNumber:
      return "json.Number";
  }
  return "?";
}

bool DeepEqual(const Value& a, const Value& b) {
  // A Float and a number kept as text are one kind here, equal when they
  // denote the same number.
  if (a.is_number() || b.is_number()) return IsJSONNumber(a) && IsJSONNumber(b) && CompareNumbers(a, b) == 0;
  // Past the number check the kinds must match exactly: a string and bytes with the same contents
  // are not equal.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Value::Kind::kNull:
    case Value::Kind::kRemove:
      return true;
    case Value::Kind::kBool:
      return a.bool_value() == b.bool_value();
    case Value::Kind::kInt:
      return a.int_value() == b.int_value();
    case Value::Kind::kInt64:
      return a.int64_value() == b.int64_value();
    case Value::Kind::kFloat:
      // Plain floating-point comparison: NaN differs from itself, and 0.0 equals -0.0. Vector
      // elements compare the same way.
      return a.float_value() == b.float_value();
    case Value::Kind::kString:
    case Value::Kind::kBytes:
      return a.string_value() == b.string_value();
    case Value::Kind::kTimestamp:
      return a.timestamp_value() == b.timestamp_value();
    case Value::Kind::kDate:
      return a.date_value() == b.date_value();
    case Value::Kind::kUUID:
      return a.uuid_value() == b.uuid_value();
    case Value::Kind::kDuration:
      return a.duration_value() == b.duration_value();
    case Value::Kind::kEnum:
      return a.enum_value() == b.enum_value();
    case Value::Kind::kVector:
      return *a.vector() == *b.vector();
    case Value::Kind::kNumber:
      return CompareNumbers(a, b) == 0;
    case Value::Kind::kList: {
      const List& x = *a.list();
      const List& y = *b.list();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!DeepEqual(x[i], y[i])) return false;
      }
      return true;
    }
    case Value::Kind::kObject: {
      const Object& x = *a.object();
      const Object& y = *b.object();
      // Keys are unique, so with equal sizes it is enough to find each key of `x` in `y`. Entry
      // order plays no part.
      if (x.size() != y.size()) return false;
      for (const auto& [k, v] : x) {
        const Value* w = y.Find(k);
        if (!w || !DeepEqual(v, *w)) return false;
      }
      return true;
    }
  }
  return false;
}

// ---- formatting ----

namespace {

// Two integers print as "[1 2]" with %v and as "[]interface {}{1, 2}" with %#v. The spec is handed
// on to each element, so a width applies to the elements and not to the list.
void FormatList(Printer& p, const List& l, const FormatSpec& spec) {
  bool go_syntax = spec.sharp && spec.verb == 'v';
  p.Write(go_syntax ? "[]interface {}{" : "[");
  for (size_t i = 0; i < l.size(); ++i) {
    if (i) p.Write(go_syntax ? ", " : " ");
    GoFormat(p, l[i], spec);
  }
  p.Write(go_syntax ? "}" : "]");
}

void FormatObject(Printer& p, const Object& o, const FormatSpec& spec) {
  bool go_syntax = spec.sharp && spec.verb == 'v';
  p.Write(go_syntax ? "map[string]interface {}{" : "map[");
  bool first = true;
  // Sorted keys, as Go's fmt prints maps, make the text independent of insertion order.
  for (const std::string& k : o.SortedKeys()) {
    if (!first) p.Write(go_syntax ? ", " : " ");
    first = false;
    FormatSpec ks = spec;
    p.String(k, ks);
    p.Write(":");
    // Find cannot return null here, as `k` was just taken from the same object.
    GoFormat(p, *o.Find(k), spec);
  }
  p.Write(go_syntax ? "}" : "]");
}

}  // namespace

// The verbs v, s and q format the text of String(), %#v wraps it in time.Date(...), and other
// verbs go to BadVerb with the type name.
void GoFormat(Printer& p, const Timestamp& v, const FormatSpec& spec) {
  if (spec.sharp && spec.verb == 'v') {
    p.Write("time.Date(" + v.String() + ")");
    return;
  }
  if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q') {
    p.String(v.String(), spec, "time.Time");
    return;
  }
  p.BadVerb(spec, "time.Time", v.String());
}

void GoFormat(Printer& p, const Date& v, const FormatSpec& spec) {
  if (spec.sharp && spec.verb == 'v') {
    p.Write(absl::StrFormat("civil.Date{Year:%d, Month:%d, Day:%d}", v.year, v.month, v.day));
    return;
  }
  if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q') {
    p.String(v.String(), spec, "civil.Date");
    return;
  }
  p.BadVerb(spec, "civil.Date", v.String());
}

void GoFormat(Printer& p, const UUID& v, const FormatSpec& spec) {
  if (spec.verb == 'v' || spec.verb == 's' || spec.verb == 'q') {
    FormatSpec s = spec;
    // %#v prints the UUID as a quoted string. The fresh spec drops the other flags, so a width
    // given with %#v has no effect.
    if (s.sharp && s.verb == 'v') s = FormatSpec{.verb = 'q'};
    p.String(v.String(), s, "uuid.UUID");
    return;
  }
  p.BadVerb(spec, "uuid.UUID", v.String());
}

// Picks the printer call for the kind held. Lists and objects come back here for each element, so
// nested values print to any depth.
void GoFormat(Printer& p, const Value& v, const FormatSpec& spec) {
  switch (v.kind()) {
    case Value::Kind::kNull:
      p.Nil(spec);
      return;
    case Value::Kind::kBool:
      p.Bool(v.bool_value(), spec);
      return;
    case Value::Kind::kInt:
      p.Int(v.int_value(), spec, "int32");
      return;
    case Value::Kind::kInt64:
      p.Int(v.int64_value(), spec, "int64");
      return;
    case Value::Kind::kFloat:
      p.Float(v.float_value(), 64, spec);
      return;
    case Value::Kind::kString:
      p.String(v.string_value(), spec);
      return;
    case Value::Kind::kBytes:
      p.Bytes(v.string_value(), spec);
      return;
    case Value::Kind::kTimestamp:
      GoFormat(p, v.timestamp_value(), spec);
      return;
    case Value::Kind::kDate:
      GoFormat(p, v.date_value(), spec);
      return;
    case Value::Kind::kUUID:
      GoFormat(p, v.uuid_value(), spec);
      return;
    case Value::Kind::kDuration: {
      const CalendarDuration& d = v.duration_value();
      // Prints nanoseconds, days, months and years in that order, whatever the verb: two months
      // and a day give "{0 1 2 0}".
      p.Write(absl::StrFormat("{%d %d %d %d}", d.nanos, d.days, d.months, d.years));
      return;
    }
    case Value::Kind::kEnum:
      p.String(v.enum_value().text, spec, v.enum_value().type);
      return;
    case Value::Kind::kList:
      FormatList(p, *v.list(), spec);
      return;
    case Value::Kind::kObject:
      FormatObject(p, *v.object(), spec);
      return;
    case Value::Kind::kVector: {
      bool go_syntax = spec.sharp && spec.verb == 'v';
      p.Write(go_syntax ? "[]float64{" : "[");
      const auto& vec = *v.vector();
      for (size_t i = 0; i < vec.size(); ++i) {
        if (i) p.Write(go_syntax ? ", " : " ");
        p.Float(vec[i], 64, spec);
      }
      p.Write(go_syntax ? "}" : "]");
      return;
    }
    case Value::Kind::kRemove:
      p.Write("<remove>");
      return;
    case Value::Kind::kNumber:
      // A number prints as written, whatever the verb.
      p.Write(v.number().text);
      return;
  }
}

// ---- parsing ----

namespace {

// Reads exactly `n` decimal digits at `pos`, with no sign or blank allowed. It checks the bounds
// itself and sets `*out` just on success. Callers ask for at most four digits, so the int cannot
// overflow.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

Result<Date> ParseDate(std::string_view text) {
  int y, m, d;
  // The length is tested first, so the fixed positions below exist.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-' || !Digits(text, 0, 4, &y) || !Digits(text, 5, 2, &m) ||
      !Digits(text, 8, 2, &d)) {
    return Errorf("cannot parse %q as a date (YYYY-MM-DD)", text);
  }
  Date date{y, m, d};
  // "2024-02-30" has the right shape but names no real day, so it gets an error of its own.
  if (!date.Valid()) return Errorf("date %q is out of range", text);
  return date;
}

// Reads a 19-character date and time, an optional fraction and a required zone, moving `pos` along
// the tail. The minimum of 20 characters is that head plus "Z". A lower-case "t" or a space may
// separate date and time.
Result<Timestamp> ParseRFC3339(std::string_view text) {
  auto bad = [&]() { return Errorf("cannot parse %q as an RFC 3339 timestamp", text); };
  int y, mo, d, h, mi, s;
  if (text.size() < 20 || !Digits(text, 0, 4, &y) || text[4] != '-' || !Digits(text, 5, 2, &mo) || text[7] != '-' ||
      !Digits(text, 8, 2, &d) || (text[10] != 'T' && text[10] != 't' && text[10] != ' ') || !Digits(text, 11, 2, &h) ||
      text[13] != ':' || !Digits(text, 14, 2, &mi) || text[16] != ':' || !Digits(text, 17, 2, &s)) {
    return bad();
  }
  // A leap second, written as 60, is refused.
  if (!Date{y, mo, d}.Valid() || h > 23 || mi > 59 || s > 59) return bad();
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    size_t start = pos;
    int digits = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are skipped without rounding, so a longer fraction is cut to
      // nanoseconds.
      if (digits < 9) {
        nanos = nanos * 10 + (text[pos] - '0');
        ++digits;
      }
      ++pos;
    }
    // A dot with no digit after it is an error.
    if (pos == start) return bad();
    // Scales a short fraction up to nanoseconds: ".5" reads 5 with one digit, and eight
    // multiplications make it 500000000.
    for (; digits < 9; ++digits) nanos *= 10;
  }
  if (pos >= text.size()) return bad();
  int offset = 0;
  if (text[pos] == 'Z' || text[pos] == 'z') {
    ++pos;
  } else if (text[pos] == '+' || text[pos] == '-') {
    int oh, om;
    // The first Digits call checks the hour digits, and the length test must come before text[pos
    // + 3] is read.
    if (!Digits(text, pos + 1, 2, &oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !Digits(text, pos + 4, 2, &om) || oh > 23 || om > 59) {
      return bad();
    }
    // "+05:30" gives 19800 and "-05:30" gives -19800.
    offset = (oh * 3600 + om * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  // Text after the zone makes the whole input invalid.
  if (pos != text.size()) return bad();
  // The fields are read as if they were UTC, then the offset is taken off: 12:00 at +02:00 is the
  // instant 10:00 UTC. The offset is stored beside it, so the timestamp prints at the offset it
  // was given with.
  absl::Time t = absl::FromCivil(absl::CivilSecond(y, mo, d, h, mi, s), absl::UTCTimeZone()) -
                 absl::Seconds(offset) + absl::Nanoseconds(nanos);
  return Timestamp{t, offset};
}

}  // namespace base
