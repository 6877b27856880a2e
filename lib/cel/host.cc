/*
 * Converts dynamic values between the host's type and CEL's by a switch on the kind, calling
 * itself for the elements of lists and maps. The two directions treat failure differently. Going
 * in, a value without a CEL form becomes an error value at its own place, so a list can hold one
 * bad element among good ones. Going out, the first element that fails ends the whole conversion
 * with its error.
 */
#include "lib/cel/host.h"

#include "lib/base/format.h"
#include "lib/cel/time.h"

namespace cel {

namespace {

// Shared by timestamps and dates, so both report a time outside the range as an error value.
Value Timestamp(absl::Time t) {
  if (!TimestampInRange(t)) return ErrorValue("timestamp out of range (years 0001 to 9999)");
  return Value::Timestamp(t);
}

}  // namespace

Value FromHost(const base::Value& v) {
  using K = base::Value::Kind;
  switch (v.kind()) {
    case K::kNull: return Value();
    case K::kBool: return Value::Bool(v.bool_value());
    case K::kInt: return Value::Int(v.int_value());
    case K::kInt64: return Value::Int(v.int64_value());
    case K::kFloat: return Value::Double(v.float_value());
    // CEL's numbers are doubles: the nearest one.
    case K::kNumber: return Value::Double(v.number().ToDouble());
    case K::kString: return Value::String(v.string_value());
    case K::kBytes: return Value::Bytes(v.string_value());
    case K::kTimestamp: return Timestamp(v.timestamp_value().time);
    case K::kDate: return Timestamp(absl::FromCivil(v.date_value().Civil(), absl::UTCTimeZone()));
    case K::kUUID: return Value::String(v.uuid_value().Hex());
    case K::kEnum: return Value::String(v.enum_value().text);
    case K::kDuration: {
      const base::CalendarDuration& d = v.duration_value();
      // CEL's duration is built from the nanoseconds alone, so calendar parts must be refused
      // here: one month with zero nanoseconds would otherwise turn into a duration of 0.
      if (d.days || d.months || d.years) return ErrorValue("a calendar duration has no CEL form");
      return Value::DurationNanos(d.nanos);
    }
    case K::kList: {
      std::vector<Value> out;
      out.reserve(v.list()->size());
      for (const base::Value& e : *v.list()) out.push_back(FromHost(e));
      return Value::List(std::move(out));
    }
    case K::kObject: {
      std::vector<std::pair<Value, Value>> out;
      out.reserve(v.object()->size());
      for (const auto& [k, e] : *v.object()) out.emplace_back(Value::String(k), FromHost(e));
      return Value::Map(std::move(out));
    }
    case K::kVector: {
      std::vector<Value> out;
      for (double d : *v.vector()) out.push_back(Value::Double(d));
      return Value::List(std::move(out));
    }
    case K::kRemove: return ErrorValue("the removal marker has no CEL form");
  }
  // Reached only when the kind is none of the enumerators listed above.
  return ErrorValue("unknown host value");
}

base::Result<base::Value> ToHost(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull: return base::Value();
    case ValueKind::kBool: return base::Value(v.bool_value());
    case ValueKind::kInt: return base::Value::Int64(v.int_value());
    case ValueKind::kUint:
      // The largest uint that converts is 9223372036854775807; one more is an error, where the
      // cast below would give a negative number.
      if (v.uint_value() > static_cast<uint64_t>(INT64_MAX)) {
        return base::Errorf("uint value %d does not fit a 64-bit integer", v.uint_value());
      }
      return base::Value::Int64(static_cast<int64_t>(v.uint_value()));
    case ValueKind::kDouble: return base::Value::Float(v.double_value());
    case ValueKind::kString: return base::Value(v.string_value());
    case ValueKind::kBytes: return base::Value::Bytes(v.string_value());
    case ValueKind::kTimestamp: return base::Value(base::Timestamp{v.timestamp_value(), 0});
    case ValueKind::kDuration: return base::Value(base::CalendarDuration{v.duration_nanos(), 0, 0, 0});
    case ValueKind::kType: return base::Value(v.type_name());
    case ValueKind::kList: {
      base::List out;
      out.reserve(v.list().size());
      for (size_t i = 0; i < v.list().size(); ++i) {
        // Returns from ToHost as soon as an element fails, dropping what was collected in `out`.
        BASE_ASSIGN_OR_RETURN(base::Value e, ToHost(v.list().Get(i)));
        out.push_back(std::move(e));
      }
      return base::Value(std::move(out));
    }
    case ValueKind::kMap: {
      base::Object out;
      for (size_t i = 0; i < v.map().size(); ++i) {
        Value k = v.map().KeyAt(i);
        // The key is tested before its value is converted, so a map such as {1: "a"} fails on the
        // key.
        if (!k.is_string()) return base::Errorf("map key %s is not a string", k.DebugString());
        BASE_ASSIGN_OR_RETURN(base::Value e, ToHost(v.map().ValueAt(i)));
        out.Set(k.string_value(), std::move(e));
      }
      return base::Value(std::move(out));
    }
    case ValueKind::kError: return v.error();
    case ValueKind::kUnknown: return base::Errorf("unknown result due to %s", UnknownString(v.unknown()));
  }
  return base::New("unknown CEL value");
}

}  // namespace cel
