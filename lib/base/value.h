#pragma once

// base::Value: the dynamic value that flows through requests, plans and the
// in-memory store (the "any" of the data model).
//
// Kinds: null, bool, Int (32-bit), Int64, Float (double), string, bytes,
// timestamp (an instant plus the UTC offset it was written with), civil date,
// UUID, calendar duration, typed enum text, list, ordered object, vector (a list
// of doubles), the removal marker, and a JSON number kept as written (one whose
// value no double holds; see NumberText). An absent value is not a Value: it is
// the error "is missing" of the execution graph.
//
// Lists and objects are shared by reference, like Go's slices and maps: copying
// a Value copies the reference; Clone() copies deeply.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "absl/time/civil_time.h"
#include "absl/time/time.h"
#include "lib/base/format.h"
#include "lib/base/result.h"

namespace base {

class Value;

// An instant with the fixed UTC offset it carries (Go's time.Time in a fixed zone).
struct Timestamp {
  absl::Time time;
  int offset_seconds = 0;  // east of UTC

  // RFC 3339 with as many fractional digits as needed ("2006-01-02T15:04:05.123Z").
  std::string RFC3339Nano() const;
  // RFC 3339 with exactly six fractional digits.
  std::string RFC3339Micro() const;
  // Go's time.Time.String(): "2006-01-02 15:04:05.999999999 -0700 MST".
  std::string String() const;
  absl::CivilSecond Civil() const;
  friend bool operator==(const Timestamp& a, const Timestamp& b) {
    return a.time == b.time && a.offset_seconds == b.offset_seconds;
  }
};

// A calendar date without zone (Go's civil.Date).
struct Date {
  int year = 1;
  int month = 1;
  int day = 1;

  static Date FromCivil(absl::CivilDay d) { return Date{static_cast<int>(d.year()), d.month(), d.day()}; }
  absl::CivilDay Civil() const { return absl::CivilDay(year, month, day); }
  // "2006-01-02" (years outside 0..9999 keep their sign and digits).
  std::string String() const;
  bool Valid() const;
  friend auto operator<=>(const Date&, const Date&) = default;
};

struct UUID {
  std::array<uint8_t, 16> bytes{};

  // Canonical 36-character form, lower case.
  std::string String() const;
  // 32 lower-case hex digits.
  std::string Hex() const;
  // Accepts the 36-character form, 32 hex digits, the braced form and
  // "urn:uuid:" prefixed forms.
  static Result<UUID> Parse(std::string_view text);
  friend auto operator<=>(const UUID&, const UUID&) = default;
};

// A span of clock time plus calendar days, months and years.
struct CalendarDuration {
  int64_t nanos = 0;
  int64_t days = 0;
  int64_t months = 0;
  int64_t years = 0;
  friend bool operator==(const CalendarDuration&, const CalendarDuration&) = default;
};

// An enum value of a built-in enum kind; `type` names the kind (printed by %T)
// and keeps kinds apart.
struct EnumText {
  std::string_view type;  // static storage
  std::string text;
  friend bool operator==(const EnumText&, const EnumText&) = default;
};

// A JSON number kept as its text, for a number that a double would change:
// an integer beyond ±2^53, more digits than a double keeps, a magnitude
// beyond a double's range. Values read where every digit must reach its
// destination (request variables, jsonb read back) hold such numbers in this
// form and every other number as a Float (see base::NumberValue). Equal when
// they denote the same decimal number ("1e3" and "1000" are equal).
struct NumberText {
  std::string text;  // a valid JSON number
  // The nearest double (an infinity beyond the range, ±0 below it).
  double ToDouble() const;
};

// The removal marker of response transforms.
struct RemoveMarker {
  friend bool operator==(const RemoveMarker&, const RemoveMarker&) = default;
};

// An insertion-ordered map from text to Value. Large objects keep a hash
// index of their keys beside the entries, so reading a JSON document or a
// query result with many keys stays linear. Keys must not be changed through
// the iterators (values may).
class Object {
 public:
  using Entry = std::pair<std::string, Value>;

  Object();
  Object(std::initializer_list<Entry> entries);
  Object(const Object& other);
  Object(Object&& other) noexcept;
  Object& operator=(const Object& other);
  Object& operator=(Object&& other) noexcept;
  ~Object();

  size_t size() const;
  bool empty() const;
  const Value* Find(std::string_view key) const;
  Value* Find(std::string_view key);
  bool Has(std::string_view key) const { return Find(key) != nullptr; }
  // Replaces the value of an existing key in place, or appends.
  void Set(std::string key, Value value);
  bool Remove(std::string_view key);
  void Clear();

  std::vector<Entry>::iterator begin();
  std::vector<Entry>::iterator end();
  std::vector<Entry>::const_iterator begin() const;
  std::vector<Entry>::const_iterator end() const;
  const std::vector<Entry>& entries() const { return entries_; }
  std::vector<std::string> SortedKeys() const;
  // Sorts the entries by key (byte order).
  void SortByKey();

 private:
  struct Index;
  // The position of `key` in entries_, or npos.
  size_t Position(std::string_view key) const;

  std::vector<Entry> entries_;
  // Built on demand once the object is large; dropped when positions move.
  mutable std::unique_ptr<Index> index_;
};

using List = std::vector<Value>;

class Value {
 public:
  enum class Kind : uint8_t {
    kNull,
    kBool,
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

  Value() = default;  // null
  Value(std::nullptr_t) {}
  explicit Value(bool v) : v_(v) {}
  explicit Value(int32_t v) : v_(v) {}
  explicit Value(int64_t v) : v_(v) {}
  explicit Value(double v) : v_(v) {}
  explicit Value(std::string v) : v_(std::move(v)) {}
  explicit Value(const char* v) : v_(std::string(v)) {}
  explicit Value(std::string_view v) : v_(std::string(v)) {}
  explicit Value(Timestamp v) : v_(v) {}
  explicit Value(Date v) : v_(v) {}
  explicit Value(UUID v) : v_(v) {}
  explicit Value(CalendarDuration v) : v_(v) {}
  explicit Value(EnumText v) : v_(std::move(v)) {}
  explicit Value(std::shared_ptr<List> v) : v_(std::move(v)) {}
  explicit Value(std::shared_ptr<Object> v) : v_(std::move(v)) {}
  explicit Value(List v) : v_(std::make_shared<List>(std::move(v))) {}
  explicit Value(Object v) : v_(std::make_shared<Object>(std::move(v))) {}
  explicit Value(RemoveMarker v) : v_(v) {}
  explicit Value(NumberText v) : v_(std::move(v)) {}

  static Value Int(int32_t v) { return Value(v); }
  static Value Int64(int64_t v) { return Value(v); }
  static Value Float(double v) { return Value(v); }
  static Value Bytes(std::string bytes);
  static Value Vector(std::vector<double> v);
  static Value Remove() { return Value(RemoveMarker{}); }
  static Value NewList() { return Value(std::make_shared<List>()); }
  static Value NewObject() { return Value(std::make_shared<Object>()); }

  Kind kind() const;
  bool is_null() const { return kind() == Kind::kNull; }
  bool is_bool() const { return kind() == Kind::kBool; }
  bool is_int() const { return kind() == Kind::kInt; }
  bool is_int64() const { return kind() == Kind::kInt64; }
  bool is_float() const { return kind() == Kind::kFloat; }
  bool is_string() const { return kind() == Kind::kString; }
  bool is_bytes() const { return kind() == Kind::kBytes; }
  bool is_timestamp() const { return kind() == Kind::kTimestamp; }
  bool is_date() const { return kind() == Kind::kDate; }
  bool is_uuid() const { return kind() == Kind::kUUID; }
  bool is_duration() const { return kind() == Kind::kDuration; }
  bool is_enum() const { return kind() == Kind::kEnum; }
  bool is_list() const { return kind() == Kind::kList; }
  bool is_object() const { return kind() == Kind::kObject; }
  bool is_vector() const { return kind() == Kind::kVector; }
  bool is_remove() const { return kind() == Kind::kRemove; }
  bool is_number() const { return kind() == Kind::kNumber; }

  // Accessors; calling one of the wrong kind is a broken invariant.
  bool bool_value() const;
  int32_t int_value() const;
  int64_t int64_value() const;
  double float_value() const;
  const std::string& string_value() const;  // also the bytes of kBytes
  const Timestamp& timestamp_value() const;
  const Date& date_value() const;
  const UUID& uuid_value() const;
  const CalendarDuration& duration_value() const;
  const EnumText& enum_value() const;
  const std::shared_ptr<List>& list() const;
  const std::shared_ptr<Object>& object() const;
  const std::shared_ptr<const std::vector<double>>& vector() const;
  const NumberText& number() const;

  // A deep copy: lists and objects are copied, not shared.
  Value Clone() const;
  // The Go type name printed by %T ("int32", "[]interface {}", ...).
  std::string TypeName() const;

 private:
  struct BytesBox {
    std::string bytes;
    friend bool operator==(const BytesBox&, const BytesBox&) = default;
  };
  std::variant<std::monostate, bool, int32_t, int64_t, double, std::string, BytesBox, Timestamp, Date, UUID,
               CalendarDuration, EnumText, std::shared_ptr<List>, std::shared_ptr<Object>,
               std::shared_ptr<const std::vector<double>>, RemoveMarker, NumberText>
      v_;
};

// Object's inline members need the complete Value.
inline size_t Object::size() const { return entries_.size(); }
inline bool Object::empty() const { return entries_.empty(); }
inline std::vector<Object::Entry>::iterator Object::begin() { return entries_.begin(); }
inline std::vector<Object::Entry>::iterator Object::end() { return entries_.end(); }
inline std::vector<Object::Entry>::const_iterator Object::begin() const { return entries_.begin(); }
inline std::vector<Object::Entry>::const_iterator Object::end() const { return entries_.end(); }

// Deep equality: same kinds (Int and Int64 are different kinds), equal contents;
// objects compare as maps (order ignored); NaN equals nothing; numbers kept as
// text by the decimal they denote.
bool DeepEqual(const Value& a, const Value& b);

// %v prints as Go prints the native value: "<nil>", "[a b]", "map[a:1 b:2]"
// (keys sorted), times as time.Time.String(); %#v gives a Go-syntax form.
void GoFormat(Printer& p, const Value& v, const FormatSpec& spec);
void GoFormat(Printer& p, const Timestamp& v, const FormatSpec& spec);
void GoFormat(Printer& p, const Date& v, const FormatSpec& spec);
void GoFormat(Printer& p, const UUID& v, const FormatSpec& spec);
inline std::string_view GoTypeName(const Timestamp&) { return "time.Time"; }
inline std::string_view GoTypeName(const Date&) { return "civil.Date"; }
inline std::string_view GoTypeName(const UUID&) { return "uuid.UUID"; }
inline std::string GoTypeName(const Value& v) { return v.TypeName(); }

// Parses RFC 3339 timestamps with any number of fractional digits.
Result<Timestamp> ParseRFC3339(std::string_view text);
// Parses "YYYY-MM-DD".
Result<Date> ParseDate(std::string_view text);

}  // namespace base
