#pragma once

// The gateway's JSON codec: the JSON mapping of Protocol Buffers with the
// gateway's own rules on top of the protobuf runtime's parser and printer.
//
// Decoding reads exactly one JSON value and refuses anything but white space
// after it; an empty body (only white space) leaves the message untouched; unknown keys are
// ignored; a key given twice in one object (also as its JSON name and its
// field name), a value of the wrong type or two members of one oneof fail.
// Encoding prints every field: absent message fields as null, empty lists as
// [], enums by name. Unset oneof members are left out.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/value.h"

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class Message;
}  // namespace google::protobuf

namespace http {

// Nesting deeper than this is refused before the protobuf parser sees it.
inline constexpr int kMaxJsonDepth = 100;
// A body with more values than this (every array element and member value
// counts, nested ones too) is refused while it is read, before the message is
// built: each value costs a few hundred bytes on its way to execution, so this
// bounds a request's memory at around 150 MB whatever its body's shape.
inline constexpr size_t kMaxJsonValues = 500'000;

// Decodes the JSON value that is `body` into `msg`. The error text is the
// decoder's message.
base::Error DecodeJson(std::string_view body, google::protobuf::Message* msg);

// DecodeJson for a method that wants one google.protobuf.Struct field of
// its request (top level, by its descriptor) as values: that field is read
// into `*value` (as base::FromProtoStruct would give its Struct, keys sorted,
// but every number read from its text by base::NumberValue, so that no digit
// changes: a Float, or a NumberText where a double would change the number)
// and left unset in `msg`. A body that only the protobuf runtime's parser
// decides (quoted numbers, \u escapes, numbers beyond a double's range, …)
// is accepted or refused as DecodeJson does, and its field's values are the
// runtime's, numbers again read from their text. Errors are DecodeJson's.
base::Error DecodeJson(std::string_view body, google::protobuf::Message* msg,
                       const google::protobuf::FieldDescriptor* as_value, std::optional<base::Object>* value);

// The JSON form of `msg` with every field printed.
base::Result<std::string> EncodeJson(const google::protobuf::Message& msg);

// The JSON text of some fields of a message, ready-made, by JSON name.
using JsonFields = std::vector<std::pair<std::string, std::string>>;

// EncodeJson with the fields of `given` written as their text says, at their
// places; they must be unset in `msg`.
base::Result<std::string> EncodeJson(const google::protobuf::Message& msg, const JsonFields& given);

// Appends the JSON of `v` as EncodeJson prints its google.protobuf.Value form
// (base::ToProtoValue: every number a double, other kinds as their JSON
// text), except that object keys keep the object's order and a number kept as
// text (base::NumberText) is written as it stands. False when only that form
// can decide: numbers that are not finite, text or keys that are not UTF-8,
// the removal marker (`out` then holds part of it).
bool AppendValueJson(const base::Value& v, std::string* out);

// {"code":N,"message":"…","details":[…]}: the JSON form of an RPC status.
// `details` is the serialized status message as it travels in gRPC's
// "grpc-status-details-bin" (empty for none); its details print as Any objects
// with "@type".
std::string StatusJson(int code, std::string_view message, std::string_view details = {});

// The field whose JSON name is `name`, or null.
const google::protobuf::FieldDescriptor* FieldByJsonName(const google::protobuf::Descriptor* d, std::string_view name);

// A JSON string literal of `s`; invalid UTF-8 becomes U+FFFD.
std::string QuoteJson(std::string_view s);

namespace internal {
// DecodeJson and EncodeJson through the protobuf runtime's JSON utilities
// alone. The two decode and print the common cases directly over reflection,
// which is several times faster; these are what they must agree with.
base::Error RuntimeDecodeJson(std::string_view body, google::protobuf::Message* msg);
base::Result<std::string> RuntimeEncodeJson(const google::protobuf::Message& msg);
}  // namespace internal

}  // namespace http
