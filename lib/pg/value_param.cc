/*
 * Turns a dynamically typed value into the text form of a PostgreSQL parameter, choosing the form
 * by the value's kind. Strings, enum text and JSON pass through a NUL check first, since
 * PostgreSQL text cannot hold that byte. Lists recurse element by element, so one failing element
 * fails the whole list.
 */
#include "lib/base/value_json.h"
#include "lib/pg/pg.h"

namespace pg {
namespace {

base::Result<Param> Checked(std::string text) {
  if (text.find('\0') != std::string::npos) {
    return base::Errorf("parameter %q must not contain NUL (\\x00) characters", text);
  }
  return Param(std::move(text));
}

}  // namespace

base::Result<Param> ValueParam(const base::Value& v) {
  switch (v.kind()) {
    case base::Value::Kind::kNull:
      return Null();
    case base::Value::Kind::kBool:
      return Bool(v.bool_value());
    case base::Value::Kind::kInt:
      return Int(v.int_value());
    case base::Value::Kind::kInt64:
      return Int(v.int64_value());
    case base::Value::Kind::kFloat:
      return Float(v.float_value());
    case base::Value::Kind::kNumber:
      return Param(v.number().text);  // as written: numeric keeps every digit
    case base::Value::Kind::kString:
      return Checked(v.string_value());
    case base::Value::Kind::kEnum:
      return Checked(v.enum_value().text);
    case base::Value::Kind::kBytes: {
      static const char kHex[] = "0123456789abcdef";
      std::string out = "\\x";
      // Reading as unsigned char keeps both table indexes within 0 to 15 for bytes of 0x80 and
      // above. Bytes 0x0a 0xff become \x0aff, so a zero byte is written as 00 and needs no NUL
      // check.
      for (unsigned char c : v.string_value()) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
      return Param(std::move(out));
    }
    case base::Value::Kind::kTimestamp:
      return Param(v.timestamp_value().RFC3339Nano());
    case base::Value::Kind::kDate:
      return Param(v.date_value().String());
    case base::Value::Kind::kUUID:
      return Param(v.uuid_value().String());
    case base::Value::Kind::kList: {
      std::vector<std::optional<std::string>> elems;
      for (const base::Value& e : *v.list()) {
        BASE_ASSIGN_OR_RETURN(Param p, ValueParam(e));
        elems.push_back(std::move(p));
      }
      return Param(ArrayLiteral(elems));
    }
    case base::Value::Kind::kVector: {
      std::string out = "[";
      for (double d : *v.vector()) {
        // Size 1 means only the bracket is there, so the first number gets no comma; an empty
        // vector gives [].
        if (out.size() > 1) out += ',';
        out += *Float(d);
      }
      return Param(out + "]");
    }
    case base::Value::Kind::kObject: {
      BASE_ASSIGN_OR_RETURN(std::string json, base::ToJSON(v));
      return Checked(std::move(json));
    }
    // These kinds have no parameter form and fall out to the error below.
    case base::Value::Kind::kDuration:
    case base::Value::Kind::kRemove:
      break;
  }
  return base::Errorf("cannot bind %s %v as a SQL parameter", v.TypeName(), v);
}

}  // namespace pg
