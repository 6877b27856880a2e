#include "lib/http/json.h"

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/wire_format_lite.h>

#include <algorithm>
#include <set>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/unicode.h"
#include "lib/http/http.h"

namespace http {
namespace {

namespace pb = google::protobuf;

// A scanned JSON value: its text and, for containers, its parts. Scalars keep
// only their text, so printing them back changes nothing.
struct JNode {
  enum Kind { kLiteral, kString, kNumber, kArray, kObject } kind = kLiteral;
  std::string_view raw;
  std::vector<std::pair<std::string, JNode>> members;  // decoded keys
  std::vector<JNode> items;
};

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool AtEnd() const { return pos_ >= s_.size(); }

  base::Error Value(JNode* out, int depth) {
    SkipSpace();
    if (AtEnd()) return base::New("unexpected end of JSON input");
    if (depth > kMaxJsonDepth) return base::Errorf("exceeded max recursion depth %d", kMaxJsonDepth);
    size_t start = pos_;
    char c = s_[pos_];
    base::Error err;
    if (c == '{') {
      out->kind = JNode::kObject;
      err = Object(out, depth);
    } else if (c == '[') {
      out->kind = JNode::kArray;
      err = Array(out, depth);
    } else if (c == '"') {
      out->kind = JNode::kString;
      std::string ignored;
      err = String(&ignored);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      out->kind = JNode::kNumber;
      err = Number();
    } else if (Literal("true") || Literal("false") || Literal("null")) {
      out->kind = JNode::kLiteral;
    } else {
      return Unexpected("looking for beginning of value");
    }
    if (err) return err;
    out->raw = s_.substr(start, pos_ - start);
    return {};
  }

  size_t pos() const { return pos_; }

 private:
  base::Error Unexpected(std::string_view context) {
    if (AtEnd()) return base::New("unexpected end of JSON input");
    return base::Errorf("invalid character %q at offset %d %s", std::string(1, s_[pos_]), pos_, context);
  }

  bool Literal(std::string_view word) {
    if (s_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  base::Error Object(JNode* out, int depth) {
    ++pos_;
    SkipSpace();
    if (!AtEnd() && s_[pos_] == '}') {
      ++pos_;
      return {};
    }
    std::set<std::string> keys;
    for (;;) {
      SkipSpace();
      if (AtEnd() || s_[pos_] != '"') return Unexpected("looking for beginning of object key string");
      std::string key;
      BASE_RETURN_IF_ERROR(String(&key));
      if (!keys.insert(key).second) return base::Errorf("duplicate field %q", key);
      SkipSpace();
      if (AtEnd() || s_[pos_] != ':') return Unexpected("after object key");
      ++pos_;
      JNode value;
      BASE_RETURN_IF_ERROR(Value(&value, depth + 1));
      out->members.emplace_back(std::move(key), std::move(value));
      SkipSpace();
      if (AtEnd()) return base::New("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == '}') {
        ++pos_;
        return {};
      }
      return Unexpected("after object key:value pair");
    }
  }

  base::Error Array(JNode* out, int depth) {
    ++pos_;
    SkipSpace();
    if (!AtEnd() && s_[pos_] == ']') {
      ++pos_;
      return {};
    }
    for (;;) {
      JNode item;
      BASE_RETURN_IF_ERROR(Value(&item, depth + 1));
      out->items.push_back(std::move(item));
      SkipSpace();
      if (AtEnd()) return base::New("unexpected end of JSON input");
      if (s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (s_[pos_] == ']') {
        ++pos_;
        return {};
      }
      return Unexpected("after array element");
    }
  }

  bool Hex4(uint32_t* out) {
    if (pos_ + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_ + i];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    pos_ += 4;
    *out = v;
    return true;
  }

  base::Error String(std::string* out) {
    ++pos_;
    for (;;) {
      if (AtEnd()) return base::New("unexpected end of JSON input");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return {};
      }
      if (static_cast<unsigned char>(c) < 0x20) return Unexpected("in string literal");
      if (c != '\\') {
        out->push_back(c);
        ++pos_;
        continue;
      }
      ++pos_;
      if (AtEnd()) return base::New("unexpected end of JSON input");
      char e = s_[pos_++];
      switch (e) {
        case '"': out->push_back('"'); break;
        case '\\': out->push_back('\\'); break;
        case '/': out->push_back('/'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(&cp)) return Unexpected("in \\u hexadecimal character escape");
          if (cp >= 0xD800 && cp < 0xDC00 && s_.substr(pos_, 2) == "\\u") {
            size_t save = pos_;
            pos_ += 2;
            uint32_t lo;
            if (Hex4(&lo) && lo >= 0xDC00 && lo < 0xE000) {
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              pos_ = save;
            }
          }
          base::utf8::Append(out, static_cast<char32_t>(cp));
          break;
        }
        default:
          --pos_;
          return Unexpected("in string escape code");
      }
    }
  }

  base::Error Number() {
    auto digit = [&] { return !AtEnd() && s_[pos_] >= '0' && s_[pos_] <= '9'; };
    if (s_[pos_] == '-') ++pos_;
    if (!digit()) return Unexpected("in numeric literal");
    if (s_[pos_] == '0') {
      ++pos_;
    } else {
      while (digit()) ++pos_;
    }
    if (!AtEnd() && s_[pos_] == '.') {
      ++pos_;
      if (!digit()) return Unexpected("after decimal point in numeric literal");
      while (digit()) ++pos_;
    }
    if (!AtEnd() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      ++pos_;
      if (!AtEnd() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      if (!digit()) return Unexpected("in exponent of numeric literal");
      while (digit()) ++pos_;
    }
    return {};
  }

  std::string_view s_;
  size_t pos_ = 0;
};

// Well-known types have JSON forms of their own; the protobuf runtime handles them.
bool IsWellKnown(const pb::Descriptor* d) { return d->file()->package() == "google.protobuf"; }

const pb::FieldDescriptor* FieldByKey(const pb::Descriptor* d, const std::string& key) {
  if (const auto* f = d->FindFieldByName(key)) return f;
  return FieldByJsonName(d, key);
}

// Finds what the protobuf parser would let pass: a field named twice under
// its two names.
base::Error CheckFields(const JNode& n, const pb::Descriptor* d) {
  if (IsWellKnown(d) || n.kind != JNode::kObject) return {};
  std::set<int> seen;
  for (const auto& [key, value] : n.members) {
    const auto* f = FieldByKey(d, key);
    if (f == nullptr) continue;
    if (!seen.insert(f->number()).second) return base::Errorf("duplicate field %q", key);
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_map()) {
      const auto* vf = f->message_type()->map_value();
      if (vf->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
      for (const auto& [k, v] : value.members) BASE_RETURN_IF_ERROR(CheckFields(v, vf->message_type()));
    } else if (f->is_repeated()) {
      for (const auto& item : value.items) BASE_RETURN_IF_ERROR(CheckFields(item, f->message_type()));
    } else {
      BASE_RETURN_IF_ERROR(CheckFields(value, f->message_type()));
    }
  }
  return {};
}

void Emit(const JNode& n, const pb::Descriptor* d, std::string* out);

// Object members in byte order of their keys: maps and Struct values have no
// order of their own, and the printer's would change from run to run.
std::vector<const std::pair<std::string, JNode>*> Sorted(const JNode& n) {
  std::vector<const std::pair<std::string, JNode>*> out;
  for (const auto& m : n.members) out.push_back(&m);
  std::sort(out.begin(), out.end(), [](auto* a, auto* b) { return a->first < b->first; });
  return out;
}

// Plain JSON (Struct, Value, ListValue) with sorted object keys.
void EmitSorted(const JNode& n, std::string* out) {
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

// Prints the runtime's output again, in declaration order, with null for every
// absent message field.
void Emit(const JNode& n, const pb::Descriptor* d, std::string* out) {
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
  for (int i = 0; i < d->field_count(); ++i) {
    const auto* f = d->field(i);
    const JNode* value = nullptr;
    for (const auto& [k, v] : n.members) {
      if (k == f->json_name()) value = &v;
    }
    if (value != nullptr) {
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

std::string AnyJson(const pb::Any& any) {
  std::string out;
  if (pb::util::MessageToJsonString(any, &out).ok()) return out;
  // A detail of a type this program does not know: its bytes, as the
  // runtime prints Any values it cannot unpack.
  std::string b64 = Base64Encode(any.value());
  return "{\"@type\":" + QuoteJson(any.type_url()) + ",\"value\":" + QuoteJson(b64) + "}";
}

}  // namespace

const pb::FieldDescriptor* FieldByJsonName(const pb::Descriptor* d, std::string_view name) {
  for (int i = 0; i < d->field_count(); ++i) {
    if (d->field(i)->json_name() == name) return d->field(i);
  }
  return nullptr;
}

base::Error DecodeJson(std::string_view body, google::protobuf::Message* msg) {
  Scanner sc(body);
  sc.SkipSpace();
  if (sc.AtEnd()) return {};
  JNode root;
  BASE_RETURN_IF_ERROR(sc.Value(&root, 0));
  BASE_RETURN_IF_ERROR(CheckFields(root, msg->GetDescriptor()));
  pb::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto status = pb::util::JsonStringToMessage(pb::StringPiece(root.raw.data(), root.raw.size()), msg, opts);
  if (!status.ok()) return base::New(std::string(status.message()));
  return {};
}

base::Result<std::string> EncodeJson(const google::protobuf::Message& msg) {
  pb::util::JsonPrintOptions opts;
  opts.always_print_primitive_fields = true;
  std::string printed;
  auto status = pb::util::MessageToJsonString(msg, &printed, opts);
  if (!status.ok()) return base::New(std::string(status.message()));
  Scanner sc(printed);
  JNode root;
  if (base::Error err = sc.Value(&root, -1'000'000)) return err;
  std::string out;
  out.reserve(printed.size() + 64);
  Emit(root, msg.GetDescriptor(), &out);
  return out;
}

std::string StatusJson(int code, std::string_view message, std::string_view details) {
  std::string out = base::Sprintf("{\"code\":%d,\"message\":", code);
  out += QuoteJson(message);
  out += ",\"details\":[";
  // google.rpc.Status: 1 code, 2 message, 3 repeated Any details.
  pb::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(details.data()), static_cast<int>(details.size()));
  bool first = true;
  while (uint32_t tag = in.ReadTag()) {
    if (tag == ((3 << 3) | 2)) {
      std::string bytes;
      uint32_t len;
      if (!in.ReadVarint32(&len) || !in.ReadString(&bytes, static_cast<int>(len))) break;
      pb::Any any;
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
