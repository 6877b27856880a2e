/*
 * Converts between protobuf messages and the gateway's JSON, in both directions trying a direct
 * pass over reflection first and turning to the protobuf runtime when that pass returns false.
 * Decoding scans the whole body into a JNode tree before the message is touched, and that tree
 * then serves the field check, the direct decoder and the runtime. Encoding through the runtime
 * scans the printed text again and lays it out anew with Emit. Status details take a path of their
 * own, read field by field from their wire form.
 */
#include "lib/http/json.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/struct.pb.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/unicode.h"
#include "lib/base/value_json.h"
#include "lib/http/http.h"
#include "lib/http/internal/json.h"

namespace http {
namespace {

namespace pb = google::protobuf;

using internal::AnyJson;
using internal::CheckFields;
using internal::DirectMessage;
using internal::Emit;
using internal::JNode;
using internal::PrintMessage;
using internal::Scanner;

}  // namespace

// Compares JSON names only: a field `user_id` with the default JSON name is found as "userId",
// while "user_id" gives null.
const pb::FieldDescriptor* FieldByJsonName(const pb::Descriptor* d, std::string_view name) {
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->json_name() == name) return d->field(i);
  }
  return nullptr;
}

namespace {

base::Error Decode(std::string_view body, google::protobuf::Message* msg, bool direct,
                   const internal::ValueField* as_value = nullptr) {
  Scanner sc(body);
  sc.set_max_values(kMaxJsonValues);
  sc.SkipSpace();
  if (sc.AtEnd()) return {};
  JNode root;
  // The root is depth 0, so arrays nested 101 deep still pass and a value inside the innermost
  // one, at depth 101, is refused.
  BASE_RETURN_IF_ERROR(sc.Value(&root, 0));
  // One value is the whole body: anything after it is a mistake (or a
  // second request smuggled behind the first).
  sc.SkipSpace();
  // For the body `{} x` the error names x at offset 3, counted from the start of the body.
  if (!sc.AtEnd()) return sc.Unexpected("after top-level value");
  BASE_RETURN_IF_ERROR(CheckFields(root, msg->GetDescriptor()));
  if (direct) {
    msg->Clear();  // as the runtime's parser does
    if (DirectMessage(root, msg, 0, as_value)) return {};
    // False is no error, but the attempt may have filled part of both outputs. They start over
    // here, so a body the runtime then refuses leaves the object empty.
    msg->Clear();
    if (as_value != nullptr) as_value->out->reset();
  }
  pb::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto status = pb::util::JsonStringToMessage(pb::StringPiece(root.raw.data(), root.raw.size()), msg, opts);
  if (!status.ok()) return base::New(std::string(status.message()));
  // The runtime took the body: its values, but no number through a double.
  if (as_value != nullptr) internal::TakeValueField(root, msg, *as_value);
  return {};
}

}  // namespace

base::Error DecodeJson(std::string_view body, google::protobuf::Message* msg) { return Decode(body, msg, true); }

base::Error DecodeJson(std::string_view body, google::protobuf::Message* msg,
                       const google::protobuf::FieldDescriptor* as_value, std::optional<base::Object>* value) {
  // Reset up front, because an empty body or a scan error returns before anything else would clear
  // a value from an earlier call.
  value->reset();
  internal::ValueField field{as_value, value};
  return Decode(body, msg, true, &field);
}

base::Error internal::RuntimeDecodeJson(std::string_view body, google::protobuf::Message* msg) {
  return Decode(body, msg, false);
}

base::Result<std::string> EncodeJson(const google::protobuf::Message& msg) { return EncodeJson(msg, JsonFields()); }

namespace {

base::Result<std::string> RuntimeEncode(const google::protobuf::Message& msg, const JsonFields* given) {
  pb::util::JsonPrintOptions opts;
  opts.always_print_primitive_fields = true;
  std::string printed;
  auto status = pb::util::MessageToJsonString(msg, &printed, opts);
  if (!status.ok()) return base::New(std::string(status.message()));
  Scanner sc(printed);
  JNode root;
  // The request limits do not apply to our own output: from this starting depth the scanner's
  // check trips only 1,000,101 levels below the root, and the value count stays unbounded. The
  // nodes are views into `printed`, which has to live until Emit is done.
  if (base::Error err = sc.Value(&root, -1'000'000)) return err;
  std::string out;
  out.reserve(printed.size() + 64);
  Emit(root, msg.GetDescriptor(), &out, given);
  return out;
}

}  // namespace

base::Result<std::string> EncodeJson(const google::protobuf::Message& msg, const JsonFields& given) {
  size_t size = 64;
  for (const auto& [name, text] : given) size += text.size();
  std::string out;
  out.reserve(size);
  // A false return may leave half a message in `out`; it is dropped, and RuntimeEncode builds its
  // own string.
  if (PrintMessage(msg, &out, 0, given.empty() ? nullptr : &given)) return out;
  return RuntimeEncode(msg, given.empty() ? nullptr : &given);
}

base::Result<std::string> internal::RuntimeEncodeJson(const google::protobuf::Message& msg) {
  return RuntimeEncode(msg, nullptr);
}

std::string StatusJson(int code, std::string_view message, std::string_view details) {
  std::string out = base::Sprintf("{\"code\":%d,\"message\":", code);
  out += QuoteJson(message);
  out += ",\"details\":[";
  // google.rpc.Status: 1 code, 2 message, 3 repeated Any details.
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(details.data()), static_cast<int>(details.size()));
  bool first = true;
  // ReadTag gives 0 at the end of the input and also for a malformed tag, so either ends the loop.
  while (uint32_t tag = in.ReadTag()) {
    // Field 3 with wire type 2 (length-delimited) is tag 26.
    if (tag == ((3 << 3) | 2)) {
      std::string bytes;
      uint32_t len;
      // Truncated details end the list early; the entries already printed stay, and the closing
      // brackets below still complete the JSON.
      if (!in.ReadVarint32(&len) || !in.ReadString(&bytes, static_cast<int>(len))) break;
      pb::Any any;
      // An unparsable entry is passed over before `first` changes, so it leaves no stray comma.
      if (!any.ParseFromString(bytes)) continue;
      if (!first) out.push_back(',');
      first = false;
      out += AnyJson(any);
    } else if (!pb::internal::WireFormatLite::SkipField(&in, tag)) {
      break;
    }
  }
  out += "]}";
  return out;
}

std::string QuoteJson(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20) {
            out += base::Sprintf("\\u%04x", static_cast<int>(c));
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // A well-formed UTF-8 sequence passes as it is; anything else is U+FFFD.
    size_t size;
    char32_t r = base::utf8::Decode(s.substr(i), &size);
    // The size tells a bad byte from a real U+FFFD in the text, which decodes to the same rune but
    // takes three bytes and is copied below. Each bad byte gets its own replacement.
    if (r == base::utf8::kRuneError && size == 1) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(s.substr(i, size));
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

}  // namespace http
