#pragma once

// JSON and google.protobuf.Value forms of base::Value.

#include <string>
#include <string_view>

#include "google/protobuf/struct.pb.h"
#include "lib/base/result.h"
#include "lib/base/value.h"

namespace base {

struct JSONParseOptions {
  enum class Numbers {
    kFloat,    // every number becomes a Float (the default of Go's decoder)
    kInt64,    // integer literals that fit become Int64, the rest Float
    kInt,      // integer literals that fit 32 bits become Int, then Int64, then Float
    kExact,    // every number as base::NumberValue reads it: a Float, or a
               // NumberText where a double would change it (never out of range)
  };
  Numbers numbers = Numbers::kFloat;
  int max_depth = 1000;  // arrays and objects nested at most this deep
};

// Parses one JSON document (RFC 8259; surrounding white space allowed).
// Objects keep their key order; a repeated key keeps the last value.
Result<Value> ParseJSON(std::string_view text, const JSONParseOptions& options = {});

struct JSONWriteOptions {
  bool sort_keys = false;    // write object keys in byte order
  bool escape_html = false;  // write <, > and & as \u003c, \u003e, \u0026
  std::string indent;        // non-empty: one entry per line, indented by this
};

// Writes `v` as JSON: timestamps in RFC 3339 with nanoseconds, dates as
// "YYYY-MM-DD", UUIDs canonical, bytes in standard base64, enums as their text,
// floats as the shortest text that reads back (exponent form below 1e-6 and
// from 1e21), numbers kept as text as written. NaN and infinities, and the
// removal marker, are errors.
Result<std::string> ToJSON(const Value& v, const JSONWriteOptions& options = {});
// Appends the JSON string literal of `s` (invalid UTF-8 becomes U+FFFD).
void AppendJSONString(std::string* out, std::string_view s, bool escape_html = false);
// The JSON text of a double; empty for NaN and infinities.
std::string JSONNumber(double d);

// google.protobuf.Value: numbers become Float; Int, Int64 and numbers kept
// as text become numbers (doubles); other scalar kinds become their JSON text
// form.
Value FromProtoValue(const google::protobuf::Value& v);
Value FromProtoStruct(const google::protobuf::Struct& s);
Result<google::protobuf::Value> ToProtoValue(const Value& v);
// Appends the protobuf encoding of ToProtoValue(object)'s Struct, written in
// one pass with the entries in the object's order, and returns true; false
// (with `out` as it was) for what only the message decides: the removal
// marker, NaN and infinities, text that is not UTF-8.
bool AppendProtoStruct(const Object& object, std::string* out);

}  // namespace base
