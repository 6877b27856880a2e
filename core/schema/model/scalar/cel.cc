// CEL types and CEL results of the built-in scalars. Both go by name only, so
// they never touch the behaviour registry.

#include "core/cel/util/errors.h"
#include "core/schema/model/scalar/coerce/coerce.h"
#include "core/schema/model/scalar/scalar.h"
#include "lib/cel/host.h"

namespace tessaro::scalar {

// No value means the scalar has no CEL type here. Int and Int64 share CEL's single 64-bit integer,
// and Date shares Timestamp, so the narrower forms are enforced only in ParseCELResult.
std::optional<::cel::Type> Scalar::CELType() const {
  if (name_ == "String" || name_ == "UUID") return ::cel::Type::String();
  if (name_ == "Int" || name_ == "Int64") return ::cel::Type::Int();
  if (name_ == "Float") return ::cel::Type::Double();
  if (name_ == "Boolean") return ::cel::Type::Bool();
  if (name_ == "Date" || name_ == "Timestamp") return ::cel::Type::Timestamp();
  if (name_ == "Any") return ::cel::Type::Any();
  if (name_ == "Vector") return ::cel::Type::List(::cel::Type::Double());
  return std::nullopt;
}

namespace {

base::Error WrongType() { return celutil::WrongResultTypeError::New(std::nullopt, {}); }

// Applied at each level of nesting, so an error two lists deep carries this text twice.
base::Error NotJSON(const base::Error& err) {
  return celutil::RuntimeError::New(
      base::Errorf("any type value must only contain JSON compatible types, got error(%v)", err.Message()));
}

// The JSON-compatible form of an Any result: lists and string-keyed maps
// element by element, everything else through ToAny.
base::Result<base::Value> parseAny(const ::cel::Value& v) {
  if (v.is_null()) return base::Value();
  if (v.is_list()) {
    const ::cel::ListRep& list = v.list();
    base::List out;
    out.reserve(list.size());
    for (size_t i = 0; i < list.size(); ++i) {
      base::Result<base::Value> e = parseAny(list.Get(i));
      if (!e.ok()) return NotJSON(e.error());
      out.push_back(std::move(e).value());
    }
    // The elements are converted by now; the finished list still goes through ToAny as a whole,
    // like any single value.
    return coerce::ToAny(base::Value(std::move(out)));
  }
  if (v.is_map()) {
    const ::cel::MapRep& map = v.map();
    base::Object out;
    for (size_t i = 0; i < map.size(); ++i) {
      // Keys are not converted: {1: "a"} fails rather than becoming {"1": "a"}.
      if (!map.KeyAt(i).is_string()) return celutil::RuntimeError::New(base::New("any type key must be a string"));
      base::Result<base::Value> e = parseAny(map.ValueAt(i));
      if (!e.ok()) return NotJSON(e.error());
      out.Set(map.KeyAt(i).string_value(), std::move(e).value());
    }
    return coerce::ToAny(base::Value(std::move(out)));
  }
  BASE_ASSIGN_OR_RETURN(base::Value host, ::cel::ToHost(v));
  return coerce::ToAny(host);
}

}  // namespace

// Checks the CEL kind first and then coerces. A wrong kind gives WrongType, while a value of the
// right kind that does not convert usually gives the coercion's own error.
base::Result<base::Value> Scalar::ParseCELResult(const ::cel::Value& v) const {
  if (name_ == "Any") return parseAny(v);
  if (name_ == "Int") {
    if (!v.is_int()) return WrongType();
    // A CEL integer such as 3000000000 does not fit in 32 bits, so narrowing goes through ToInt
    // and its error is passed on.
    BASE_ASSIGN_OR_RETURN(int32_t i, coerce::ToInt(base::Value::Int64(v.int_value())));
    return base::Value::Int(i);
  }
  if (name_ == "Int64") {
    if (!v.is_int()) return WrongType();
    return base::Value::Int64(v.int_value());
  }
  if (name_ == "Float") {
    base::Value host;
    // Integers are accepted as well, so an expression yielding 1 gives 1.0.
    if (v.is_int()) {
      host = base::Value::Int64(v.int_value());
    } else if (v.is_double()) {
      host = base::Value::Float(v.double_value());
    } else {
      return WrongType();
    }
    BASE_ASSIGN_OR_RETURN(double f, coerce::ToFloat(host));
    return base::Value::Float(f);
  }
  if (name_ == "String") {
    if (!v.is_string()) return WrongType();
    return base::Value(v.string_value());
  }
  if (name_ == "UUID") {
    if (!v.is_string()) return WrongType();
    // Any string passes the kind check; whether the text is a UUID is decided here.
    BASE_ASSIGN_OR_RETURN(base::UUID u, coerce::ToUUID(base::Value(v.string_value())));
    return base::Value(u);
  }
  if (name_ == "Boolean") {
    if (!v.is_bool()) return WrongType();
    return base::Value(v.bool_value());
  }
  if (name_ == "Date" || name_ == "Timestamp") {
    if (v.is_null() || v.is_error() || v.is_unknown()) return WrongType();
    base::Result<base::Value> host = ::cel::ToHost(v);
    // A failed host conversion counts as a wrong type, unlike failures of ToDate and ToTimestamp
    // below, which keep their own error.
    if (!host.ok()) return WrongType();
    if (name_ == "Date") {
      BASE_ASSIGN_OR_RETURN(base::Date d, coerce::ToDate(*host));
      return base::Value(d);
    }
    BASE_ASSIGN_OR_RETURN(base::Timestamp t, coerce::ToTimestamp(*host));
    return base::Value(t);
  }
  if (name_ == "Vector") {
    if (!v.is_list()) return WrongType();
    // The elements are left to the list type over Float, so Vector follows the same rules as an
    // ordinary list of Float.
    return value::List(Float()).ParseCELResult(v);
  }
  // Names not handled above end here, whatever the value.
  return WrongType();
}

}  // namespace tessaro::scalar
