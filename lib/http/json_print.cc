/*
 * Writes messages as JSON with fields in declaration order, sorted keys in Struct values and null
 * for absent message fields outside a oneof. Two routes lead to that layout. PrintMessage reads
 * the message by reflection through PrintField and answers false when it meets something it does
 * not cover, possibly with part of the text already in `out`. Emit instead rearranges a parsed
 * tree of the runtime's own output. Both accept ready-made texts for top-level fields. AnyJson
 * stands apart and prints a single Any.
 */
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

namespace http::internal {

namespace pb = google::protobuf;


// Object members in byte order of their keys: maps and Struct values have no
// order of their own, and the printer's would change from run to run.
std::vector<const std::pair<std::string, JNode>*> Sorted(const JNode& n) {
  // The pointers refer to members of `n`, so the result is usable only while the tree lives
  // unchanged. Order is by byte value, not by alphabet: B (0x42) comes before a (0x61).
  std::vector<const std::pair<std::string, JNode>*> out;
  for (const auto& m : n.members) out.push_back(&m);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

// Plain JSON (Struct, Value, ListValue) with sorted object keys.
void EmitSorted(const JNode& n, std::string* out) {
  // Keys are quoted afresh, while scalars are copied from their raw text, so a number keeps its
  // spelling: {"b":1.50,"a":[2]} becomes {"a":[2],"b":1.50}.
  if (n.kind == JNode::kArray) {
    out->push_back('[');
    for (size_t i = 0; i < n.items.size(); ++i) {
      if (i > 0) out->push_back(',');
      EmitSorted(n.items[i], out);
    }
    out->push_back(']');
  } else if (n.kind == JNode::kObject) {
    out->push_back('{');
    bool first = true;
    for (const auto* m : Sorted(n)) {
      if (!first) out->push_back(',');
      first = false;
      out->append(QuoteJson(m->first));
      out->push_back(':');
      EmitSorted(m->second, out);
    }
    out->push_back('}');
  } else {
    out->append(n.raw);
  }
}

bool IsStructLike(const pb::Descriptor* d) {
  const std::string& name = d->full_name();
  return name == "google.protobuf.Struct" || name == "google.protobuf.Value" || name == "google.protobuf.ListValue";
}

// Scalars and lists of scalars hold nothing to reorder and are copied as printed. Nested messages
// go back to Emit without `given`, so a ready-made text cannot replace a field of the same name
// further down.
void EmitField(const JNode& value, const pb::FieldDescriptor* f, std::string* out) {
  if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) {
    out->append(value.raw);
    return;
  }
  if (f->is_map()) {
    const auto* vf = f->message_type()->map_value();
    if (vf->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE || value.kind != JNode::kObject) {
      EmitSorted(value, out);
      return;
    }
    out->push_back('{');
    bool first = true;
    for (const auto* m : Sorted(value)) {
      if (!first) out->push_back(',');
      first = false;
      out->append(QuoteJson(m->first));
      out->push_back(':');
      Emit(m->second, vf->message_type(), out);
    }
    out->push_back('}');
    return;
  }
  if (f->is_repeated()) {
    if (value.kind != JNode::kArray) {
      out->append(value.raw);
      return;
    }
    out->push_back('[');
    for (size_t i = 0; i < value.items.size(); ++i) {
      if (i > 0) out->push_back(',');
      Emit(value.items[i], f->message_type(), out);
    }
    out->push_back(']');
    return;
  }
  Emit(value, f->message_type(), out);
}

// The ready-made text of field `f`, or null.
const std::string* GivenText(const JsonFields* given, const pb::FieldDescriptor* f) {
  // Entries are matched by JSON name, so one filed under a differing declared name is not found.
  // The first match counts, and the pointer refers into `given`.
  if (given == nullptr) return nullptr;
  for (const auto& [name, text] : *given) {
    if (name == f->json_name()) return &text;
  }
  return nullptr;
}

// Prints the runtime's output again, in declaration order, with null for every
// absent message field; fields in `given` (top level only) as their text says.
void Emit(const JNode& n, const pb::Descriptor* d, std::string* out, const JsonFields* given) {
  // Has to come before the IsWellKnown test, whose branch copies the raw text and would leave
  // object keys unsorted.
  if (IsStructLike(d)) {
    EmitSorted(n, out);
    return;
  }
  if (IsWellKnown(d) || n.kind != JNode::kObject) {
    out->append(n.raw);
    return;
  }
  out->push_back('{');
  bool first = true;
  auto key = [&](std::string_view name) {
    if (!first) out->push_back(',');
    first = false;
    out->append(QuoteJson(name));
    out->push_back(':');
  };
  std::set<std::string_view> printed;
  // Order comes from the descriptor, not from the tree. With a message a, a string b and an int32
  // c declared in that order, {"c":1,"b":"x"} becomes {"a":null,"b":"x","c":1}.
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    const JNode* value = nullptr;
    for (const auto& [k, v] : n.members) {
      if (k == f->json_name()) value = &v;
    }
    // A given text wins over what the runtime printed and is copied verbatim, so it must be
    // complete JSON. Marking the name as printed keeps the last loop from adding the runtime's
    // version too.
    if (const std::string* text = GivenText(given, f)) {
      key(f->json_name());
      out->append(*text);
      printed.insert(f->json_name());
    } else if (value != nullptr) {
      key(f->json_name());
      EmitField(*value, f, out);
      printed.insert(f->json_name());
    } else if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated() &&
               f->real_containing_oneof() == nullptr) {
      key(f->json_name());
      out->append("null");
    }
  }
  for (const auto& [k, v] : n.members) {
    if (printed.count(k) == 0) {  // extensions and the like, as printed
      key(k);
      out->append(v.raw);
    }
  }
  out->push_back('}');
}

// The runtime's escaping of string values: control characters, '"', '\\',
// '<', '>', DEL and a set of invisible or format characters are escaped, the
// rest of valid UTF-8 passes as it is.
bool EscapedRune(char32_t r) {
  return (r >= 0x80 && r <= 0x9F) || r == 0xAD || (r >= 0x600 && r <= 0x603) || r == 0x6DD || r == 0x70F ||
         (r >= 0x17B4 && r <= 0x17B5) || (r >= 0x200B && r <= 0x200F) || (r >= 0x2028 && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x2064) || (r >= 0x206A && r <= 0x206F) || r == 0xFEFF ||
         (r >= 0xFFF9 && r <= 0xFFFB) || (r >= 0x1D173 && r <= 0x1D17A) || r == 0xE0001 ||
         (r >= 0xE0020 && r <= 0xE007F);
}

void AppendU(std::string* out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  char buf[6] = {'\\', 'u', kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
  out->append(buf, 6);
}

bool PrintString(std::string_view s, std::string* out) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '<' && c != '>') {
      out->push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out->append("\\\""); break;
        case '\\': out->append("\\\\"); break;
        case '\b': out->append("\\b"); break;
        case '\t': out->append("\\t"); break;
        case '\n': out->append("\\n"); break;
        case '\f': out->append("\\f"); break;
        case '\r': out->append("\\r"); break;
        default: AppendU(out, c);
      }
      ++i;
      continue;
    }
    size_t size;
    char32_t r = base::utf8::Decode(s.substr(i), &size);
    // The same rune can also stand properly encoded in the input; it then takes more than one byte
    // and is kept. Only the size tells a decoding failure apart.
    if (r == base::utf8::kRuneError && size <= 1) return false;  // not UTF-8: the runtime's way
    if (!EscapedRune(r)) {
      out->append(s.substr(i, size));
    } else if (r < 0x10000) {
      AppendU(out, r);
    } else {
      AppendU(out, 0xD800 + ((r - 0x10000) >> 10));
      AppendU(out, 0xDC00 + ((r - 0x10000) & 0x3FF));
    }
    i += size;
  }
  out->push_back('"');
  return true;
}

// The shortest of %.15g and %.17g that reads back, as the runtime prints.
bool PrintDouble(double v, std::string* out) {
  // JSON numbers cannot express infinity or NaN, so these are refused before anything is written.
  if (!std::isfinite(v)) return false;
  char buf[32];
  // Whole numbers below 10^15 (most numbers a response holds) print as %.15g
  // prints them, plain digits, without formatting and reading back.
  if (std::fabs(v) < 1e15 && std::trunc(v) == v && !(v == 0 && std::signbit(v))) {
    // The 10^15 limit keeps the cast in range. Negative zero is kept out of this branch because
    // the cast would lose its sign; it prints below as -0.
    char* end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v)).ptr;
    out->append(buf, end);
    return true;
  }
  // 0.1 reads back from 15 digits and stays 0.1. The sum 0.1 + 0.2 gives 0.3 at 15 digits, which
  // is another double, so it is printed again as 0.30000000000000004.
  snprintf(buf, sizeof buf, "%.15g", v);
  if (std::strtod(buf, nullptr) != v) snprintf(buf, sizeof buf, "%.17g", v);
  out->append(buf);
  return true;
}

bool PrintValue(const pb::Value& v, std::string* out);

bool PrintStruct(const pb::Struct& s, std::string* out) {
  std::vector<const pb::MapPair<std::string, pb::Value>*> fields;
  fields.reserve(s.fields().size());
  for (const auto& kv : s.fields()) fields.push_back(&kv);
  std::sort(fields.begin(), fields.end(), [](auto* a, auto* b) { return a->first < b->first; });
  out->push_back('{');
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out->push_back(',');
    // PrintString tests its own input, but keys go through QuoteJson, so their UTF-8 is tested
    // here first.
    if (!base::utf8::Valid(fields[i]->first)) return false;
    out->append(QuoteJson(fields[i]->first));
    out->push_back(':');
    if (!PrintValue(fields[i]->second, out)) return false;
  }
  out->push_back('}');
  return true;
}

bool PrintList(const pb::ListValue& l, std::string* out) {
  out->push_back('[');
  for (int i = 0; i < l.values_size(); ++i) {
    if (i > 0) out->push_back(',');
    if (!PrintValue(l.values(i), out)) return false;
  }
  out->push_back(']');
  return true;
}

// Recurses with PrintStruct and PrintList, and a false at any level passes straight up. A Value
// with no kind set has no JSON form and falls to the default.
bool PrintValue(const pb::Value& v, std::string* out) {
  switch (v.kind_case()) {
    case pb::Value::kNullValue: out->append("null"); return true;
    case pb::Value::kNumberValue: return PrintDouble(v.number_value(), out);
    case pb::Value::kStringValue: return PrintString(v.string_value(), out);
    case pb::Value::kBoolValue: out->append(v.bool_value() ? "true" : "false"); return true;
    case pb::Value::kStructValue: return PrintStruct(v.struct_value(), out);
    case pb::Value::kListValue: return PrintList(v.list_value(), out);
    default: return false;
  }
}


// One value of field `f` (element `i` of a list, or -1).
bool PrintField(const pb::Message& m, const pb::FieldDescriptor* f, int i, std::string* out, int depth) {
  const pb::Reflection* r = m.GetReflection();
  bool rep = i >= 0;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      // The getter may return a reference to `scratch` when the field is not stored as a
      // std::string, so `scratch` must live as long as `v`.
      std::string scratch;
      const std::string& v = rep ? r->GetRepeatedStringReference(m, f, i, &scratch) : r->GetStringReference(m, f, &scratch);
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) {
        out->push_back('"');
        out->append(Base64Encode(v));
        out->push_back('"');
        return true;
      }
      return PrintString(v, out);
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      out->append((rep ? r->GetRepeatedBool(m, f, i) : r->GetBool(m, f)) ? "true" : "false");
      return true;
    case pb::FieldDescriptor::CPPTYPE_INT32:
      out->append(std::to_string(rep ? r->GetRepeatedInt32(m, f, i) : r->GetInt32(m, f)));
      return true;
    case pb::FieldDescriptor::CPPTYPE_UINT32:
      out->append(std::to_string(rep ? r->GetRepeatedUInt32(m, f, i) : r->GetUInt32(m, f)));
      return true;
    case pb::FieldDescriptor::CPPTYPE_INT64:
      // 64-bit integers are quoted, as protobuf's JSON mapping has it: a reader that holds numbers
      // as doubles would turn 9007199254740993 into 9007199254740992.
      out->append("\"" + std::to_string(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f)) + "\"");
      return true;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      out->append("\"" + std::to_string(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f)) + "\"");
      return true;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return PrintDouble(rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f), out);
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return false;
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      // A proto3 enum field can hold a number with no declared name. Reading the number rather
      // than a descriptor lets that case be seen and refused.
      int n = rep ? r->GetRepeatedEnumValue(m, f, i) : r->GetEnumValue(m, f);
      const auto* ev = f->enum_type()->FindValueByNumber(n);
      if (ev == nullptr) return false;
      out->push_back('"');
      out->append(ev->name());
      out->push_back('"');
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      const pb::Message& sub = rep ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f);
      const pb::Descriptor* d = f->message_type();
      if (d == pb::Struct::descriptor()) return PrintStruct(static_cast<const pb::Struct&>(sub), out);
      if (d == pb::Value::descriptor()) return PrintValue(static_cast<const pb::Value&>(sub), out);
      if (d == pb::ListValue::descriptor()) return PrintList(static_cast<const pb::ListValue&>(sub), out);
      if (IsWellKnown(d) && !IsEmpty(d)) return false;
      return PrintMessage(sub, out, depth + 1);
    }
  }
  return false;
}

// Every field in declaration order, as Emit lays out the runtime's output.
bool PrintMessage(const pb::Message& m, std::string* out, int depth, const JsonFields* given) {
  const pb::Descriptor* d = m.GetDescriptor();
  // What is tested here is refused before a character is written; refusals further down leave
  // partial text in `out`.
  if (depth > kDirectDepth || d->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3 ||
      d->extension_range_count() > 0) {
    return false;
  }
  const pb::Reflection* r = m.GetReflection();
  out->push_back('{');
  bool first = true;
  for (int i = 0; i < d->field_count(); ++i) {
    const pb::FieldDescriptor* f = d->field(i);
    if (f->is_map()) return false;
    bool message = f->cpp_type() == pb::FieldDescriptor::CPPTYPE_MESSAGE;
    // containing_oneof also covers the synthetic oneof behind a proto3 optional field. An unset
    // member of a real oneof is skipped before the comma is written, so none is left stray.
    if (f->containing_oneof() != nullptr && !f->is_repeated()) {
      if (!r->HasField(m, f)) {
        if (f->real_containing_oneof() == nullptr) return false;  // unset optional fields: the runtime's way
        continue;
      }
    }
    // Fields without presence get here whatever they hold, so defaults are printed: an int32 never
    // set gives 0 and an empty list gives [].
    if (!first) out->push_back(',');
    first = false;
    out->append(QuoteJson(f->json_name()));
    out->push_back(':');
    if (const std::string* text = GivenText(given, f)) {
      out->append(*text);
    } else if (f->is_repeated()) {
      out->push_back('[');
      int n = r->FieldSize(m, f);
      for (int j = 0; j < n; ++j) {
        if (j > 0) out->push_back(',');
        if (!PrintField(m, f, j, out, depth)) return false;
      }
      out->push_back(']');
    } else if (message && !r->HasField(m, f)) {
      // null stands for an absent message only; a present one goes on to PrintField even when it
      // is empty.
      out->append("null");
    } else if (!PrintField(m, f, -1, out, depth)) {
      return false;
    }
  }
  out->push_back('}');
  return true;
}

// The runtime has to find the type behind type_url to expand an Any. When that fails, `out` is
// dropped and a new string is built, so no half-written text reaches the result.
std::string AnyJson(const pb::Any& any) {
  std::string out;
  if (pb::util::MessageToJsonString(any, &out).ok()) return out;
  // A detail of a type this program does not know: its bytes, as the
  // runtime prints Any values it cannot unpack.
  std::string b64 = Base64Encode(any.value());
  return "{\"@type\":" + QuoteJson(any.type_url()) + ",\"value\":" + QuoteJson(b64) + "}";
}

}  // namespace http::internal
