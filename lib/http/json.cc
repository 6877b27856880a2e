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

namespace http {
namespace {

namespace pb = google::protobuf;

// A scanned JSON value: its text and, for containers, its parts. Scalars keep
// only their text, so printing them back changes nothing.
struct JNode {
  // Written out: clang (the lock check) cannot default it while `members`
  // names the incomplete JNode in a pair.
  JNode() {}
  enum Kind { kLiteral, kString, kNumber, kArray, kObject } kind = kLiteral;
  std::string_view raw;
  std::vector<std::pair<std::string, JNode>> members;  // decoded keys
  std::vector<JNode> items;
};

// The character of a one-letter JSON escape ("\\n" → '\n'); 0 for others.
char SingleEscape(char e) {
  switch (e) {
    case '"': return '"';
    case '\\': return '\\';
    case '/': return '/';
    case 'b': return '\b';
    case 'f': return '\f';
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    default: return 0;
  }
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool AtEnd() const { return pos_ >= s_.size(); }

  // Reading more values than `max` fails.
  void set_max_values(size_t max) { max_values_ = max; }

  base::Error Value(JNode* out, int depth) {
    SkipSpace();
    if (AtEnd()) return base::New("unexpected end of JSON input");
    if (depth > kMaxJsonDepth) return base::Errorf("exceeded max recursion depth %d", kMaxJsonDepth);
    if (++values_ > max_values_) return base::Errorf("the request body holds more than %d JSON values", max_values_);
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

  base::Error Unexpected(std::string_view context) {
    if (AtEnd()) return base::New("unexpected end of JSON input");
    return base::Errorf("invalid character %q at offset %d %s", std::string(1, s_[pos_]), pos_, context);
  }

 private:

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
      if (char c = SingleEscape(e)) {
        out->push_back(c);
        continue;
      }
      switch (e) {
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
  size_t values_ = 0;
  size_t max_values_ = static_cast<size_t>(-1);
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

void Emit(const JNode& n, const pb::Descriptor* d, std::string* out, const JsonFields* given = nullptr);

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

// The ready-made text of field `f`, or null.
const std::string* GivenText(const JsonFields* given, const pb::FieldDescriptor* f) {
  if (given == nullptr) return nullptr;
  for (const auto& [name, text] : *given) {
    if (name == f->json_name()) return &text;
  }
  return nullptr;
}

// Prints the runtime's output again, in declaration order, with null for every
// absent message field; fields in `given` (top level only) as their text says.
void Emit(const JNode& n, const pb::Descriptor* d, std::string* out, const JsonFields* given) {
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

// ---- The direct forms ----
//
// The runtime's JSON utilities go through a type resolver and the binary
// form, which costs more than everything else a gateway call does. The
// common cases are decoded and printed here over reflection instead, with
// exactly the runtime's results (the tests compare the two); whatever is not
// plainly one of them (well-known types other than Struct, Value, ListValue
// and Empty, maps in requests, floats, nulls, quoted numbers, \u escapes,
// non-finite numbers, …) goes the runtime's way.

// Deeper documents take the runtime's way, whose own depth rules then apply.
constexpr int kDirectDepth = 32;

bool IsEmpty(const pb::Descriptor* d) { return d->full_name() == "google.protobuf.Empty"; }

// A JSON string's text for a field, when it has no \u escape and is UTF-8.
bool DirectString(const JNode& n, std::string* out) {
  if (n.kind != JNode::kString) return false;
  std::string_view raw = n.raw.substr(1, n.raw.size() - 2);
  out->clear();
  out->reserve(raw.size());
  bool ascii = true;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (static_cast<unsigned char>(c) >= 0x80) ascii = false;
    if (c != '\\') {
      out->push_back(c);
      continue;
    }
    char e = SingleEscape(raw[++i]);
    if (e == 0) return false;
    out->push_back(e);
  }
  return ascii || base::utf8::Valid(*out);
}

// An integer literal (no fraction, no exponent) of at most `max_digits` digits.
bool PlainInteger(const JNode& n, size_t max_digits) {
  if (n.kind != JNode::kNumber) return false;
  std::string_view v = n.raw;
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  if (v.empty() || v.size() > max_digits) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool DirectDouble(const JNode& n, double* out) {
  if (n.kind != JNode::kNumber) return false;
  bool integer = n.raw.find_first_of(".eE") == std::string_view::npos;
  if (integer && !PlainInteger(n, 15)) return false;
  std::string text(n.raw);
  *out = std::strtod(text.c_str(), nullptr);
  return std::isfinite(*out);
}

bool DirectValue(const JNode& n, pb::Value* v, int depth);

bool DirectStruct(const JNode& n, pb::Struct* s, int depth) {
  if (n.kind != JNode::kObject || depth > kDirectDepth) return false;
  auto& fields = *s->mutable_fields();
  for (const auto& [key, value] : n.members) {
    if (!DirectValue(value, &fields[key], depth + 1)) return false;
  }
  return true;
}

bool DirectList(const JNode& n, pb::ListValue* l, int depth) {
  if (n.kind != JNode::kArray || depth > kDirectDepth) return false;
  for (const JNode& item : n.items) {
    if (!DirectValue(item, l->add_values(), depth + 1)) return false;
  }
  return true;
}

bool DirectValue(const JNode& n, pb::Value* v, int depth) {
  switch (n.kind) {
    case JNode::kObject: return DirectStruct(n, v->mutable_struct_value(), depth);
    case JNode::kArray: return DirectList(n, v->mutable_list_value(), depth);
    case JNode::kString: return DirectString(n, v->mutable_string_value());
    case JNode::kNumber: {
      double d;
      if (!DirectDouble(n, &d)) return false;
      v->set_number_value(d);
      return true;
    }
    case JNode::kLiteral:
      if (n.raw == "null") {
        v->set_null_value(pb::NULL_VALUE);
      } else {
        v->set_bool_value(n.raw == "true");
      }
      return true;
  }
  return false;
}

bool DirectMessage(const JNode& n, pb::Message* msg, int depth);

// Whether the runtime's parser takes a value it then ignores (it still reads
// its strings and numbers).
bool Ignorable(const JNode& n, int depth) {
  if (depth > kDirectDepth) return false;
  std::string scratch;
  double d;
  switch (n.kind) {
    case JNode::kString: return DirectString(n, &scratch);
    case JNode::kNumber: return DirectDouble(n, &d);
    case JNode::kLiteral: return true;
    case JNode::kArray:
      for (const JNode& item : n.items) {
        if (!Ignorable(item, depth + 1)) return false;
      }
      return true;
    case JNode::kObject:
      for (const auto& [key, value] : n.members) {
        if (!Ignorable(value, depth + 1)) return false;
      }
      return true;
  }
  return false;
}

// One value of field `f` (an element, for lists).
bool DirectField(const JNode& n, pb::Message* msg, const pb::FieldDescriptor* f, int depth) {
  const pb::Reflection* r = msg->GetReflection();
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: {
      if (f->type() == pb::FieldDescriptor::TYPE_BYTES) return false;
      std::string v;
      if (!DirectString(n, &v)) return false;
      rep ? r->AddString(msg, f, std::move(v)) : r->SetString(msg, f, std::move(v));
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_BOOL:
      if (n.kind != JNode::kLiteral || n.raw == "null") return false;
      rep ? r->AddBool(msg, f, n.raw == "true") : r->SetBool(msg, f, n.raw == "true");
      return true;
    case pb::FieldDescriptor::CPPTYPE_INT32:
    case pb::FieldDescriptor::CPPTYPE_INT64: {
      if (!PlainInteger(n, 18)) return false;
      long long v = std::strtoll(std::string(n.raw).c_str(), nullptr, 10);
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_INT32) {
        if (v < INT32_MIN || v > INT32_MAX) return false;
        rep ? r->AddInt32(msg, f, static_cast<int32_t>(v)) : r->SetInt32(msg, f, static_cast<int32_t>(v));
      } else {
        rep ? r->AddInt64(msg, f, v) : r->SetInt64(msg, f, v);
      }
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_UINT32:
    case pb::FieldDescriptor::CPPTYPE_UINT64: {
      if (!PlainInteger(n, 19) || n.raw[0] == '-') return false;
      unsigned long long v = std::strtoull(std::string(n.raw).c_str(), nullptr, 10);
      if (f->cpp_type() == pb::FieldDescriptor::CPPTYPE_UINT32) {
        if (v > UINT32_MAX) return false;
        rep ? r->AddUInt32(msg, f, static_cast<uint32_t>(v)) : r->SetUInt32(msg, f, static_cast<uint32_t>(v));
      } else {
        rep ? r->AddUInt64(msg, f, v) : r->SetUInt64(msg, f, v);
      }
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_DOUBLE: {
      double v;
      if (!DirectDouble(n, &v)) return false;
      rep ? r->AddDouble(msg, f, v) : r->SetDouble(msg, f, v);
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return false;
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
      if (n.kind != JNode::kString || n.raw.find('\\') != std::string_view::npos) return false;
      const auto* ev = f->enum_type()->FindValueByName(std::string(n.raw.substr(1, n.raw.size() - 2)));
      if (ev == nullptr) return false;
      rep ? r->AddEnum(msg, f, ev) : r->SetEnum(msg, f, ev);
      return true;
    }
    case pb::FieldDescriptor::CPPTYPE_MESSAGE: {
      const pb::Descriptor* d = f->message_type();
      pb::Message* sub = rep ? r->AddMessage(msg, f) : r->MutableMessage(msg, f);
      if (d == pb::Struct::descriptor()) return DirectStruct(n, static_cast<pb::Struct*>(sub), depth);
      if (d == pb::Value::descriptor()) return n.raw != "null" && DirectValue(n, static_cast<pb::Value*>(sub), depth);
      if (d == pb::ListValue::descriptor()) return DirectList(n, static_cast<pb::ListValue*>(sub), depth);
      if (IsWellKnown(d) && !IsEmpty(d)) return false;
      return DirectMessage(n, sub, depth);
    }
  }
  return false;
}

// Decodes an object into `msg` the runtime's way; false when the runtime has
// to (then `msg` holds part of it).
bool DirectMessage(const JNode& n, pb::Message* msg, int depth) {
  if (n.kind != JNode::kObject || depth > kDirectDepth) return false;
  const pb::Descriptor* d = msg->GetDescriptor();
  if (d->file()->syntax() != pb::FileDescriptor::SYNTAX_PROTO3) return false;
  const pb::Reflection* r = msg->GetReflection();
  for (const auto& [key, value] : n.members) {
    const pb::FieldDescriptor* f = FieldByKey(d, key);
    if (f == nullptr) {  // unknown keys are ignored
      if (!Ignorable(value, depth + 1)) return false;
      continue;
    }
    if (f->is_map() || value.raw == "null") return false;
    if (const auto* oneof = f->real_containing_oneof(); oneof && r->HasOneof(*msg, oneof)) return false;
    if (f->is_repeated()) {
      if (value.kind != JNode::kArray) return false;
      for (const JNode& item : value.items) {
        if (!DirectField(item, msg, f, depth + 1)) return false;
      }
    } else if (!DirectField(value, msg, f, depth + 1)) {
      return false;
    }
  }
  return true;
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
  if (!std::isfinite(v)) return false;
  char buf[32];
  // Whole numbers below 10^15 (most numbers a response holds) print as %.15g
  // prints them, plain digits, without formatting and reading back.
  if (std::fabs(v) < 1e15 && std::trunc(v) == v && !(v == 0 && std::signbit(v))) {
    char* end = std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v)).ptr;
    out->append(buf, end);
    return true;
  }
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

bool PrintMessage(const pb::Message& m, std::string* out, int depth, const JsonFields* given = nullptr);

// One value of field `f` (element `i` of a list, or -1).
bool PrintField(const pb::Message& m, const pb::FieldDescriptor* f, int i, std::string* out, int depth) {
  const pb::Reflection* r = m.GetReflection();
  bool rep = i >= 0;
  switch (f->cpp_type()) {
    case pb::FieldDescriptor::CPPTYPE_STRING: {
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
      out->append("\"" + std::to_string(rep ? r->GetRepeatedInt64(m, f, i) : r->GetInt64(m, f)) + "\"");
      return true;
    case pb::FieldDescriptor::CPPTYPE_UINT64:
      out->append("\"" + std::to_string(rep ? r->GetRepeatedUInt64(m, f, i) : r->GetUInt64(m, f)) + "\"");
      return true;
    case pb::FieldDescriptor::CPPTYPE_DOUBLE:
      return PrintDouble(rep ? r->GetRepeatedDouble(m, f, i) : r->GetDouble(m, f), out);
    case pb::FieldDescriptor::CPPTYPE_FLOAT: return false;
    case pb::FieldDescriptor::CPPTYPE_ENUM: {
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
    if (f->containing_oneof() != nullptr && !f->is_repeated()) {
      if (!r->HasField(m, f)) {
        if (f->real_containing_oneof() == nullptr) return false;  // unset optional fields: the runtime's way
        continue;
      }
    }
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
      out->append("null");
    } else if (!PrintField(m, f, -1, out, depth)) {
      return false;
    }
  }
  out->push_back('}');
  return true;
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

namespace {

base::Error Decode(std::string_view body, google::protobuf::Message* msg, bool direct) {
  Scanner sc(body);
  sc.set_max_values(kMaxJsonValues);
  sc.SkipSpace();
  if (sc.AtEnd()) return {};
  JNode root;
  BASE_RETURN_IF_ERROR(sc.Value(&root, 0));
  // One value is the whole body: anything after it is a mistake (or a
  // second request smuggled behind the first).
  sc.SkipSpace();
  if (!sc.AtEnd()) return sc.Unexpected("after top-level value");
  BASE_RETURN_IF_ERROR(CheckFields(root, msg->GetDescriptor()));
  if (direct) {
    msg->Clear();  // as the runtime's parser does
    if (DirectMessage(root, msg, 0)) return {};
    msg->Clear();
  }
  pb::util::JsonParseOptions opts;
  opts.ignore_unknown_fields = true;
  auto status = pb::util::JsonStringToMessage(pb::StringPiece(root.raw.data(), root.raw.size()), msg, opts);
  if (!status.ok()) return base::New(std::string(status.message()));
  return {};
}

}  // namespace

base::Error DecodeJson(std::string_view body, google::protobuf::Message* msg) { return Decode(body, msg, true); }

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
  if (PrintMessage(msg, &out, 0, given.empty() ? nullptr : &given)) return out;
  return RuntimeEncode(msg, given.empty() ? nullptr : &given);
}

base::Result<std::string> internal::RuntimeEncodeJson(const google::protobuf::Message& msg) {
  return RuntimeEncode(msg, nullptr);
}

bool AppendValueJson(const base::Value& v, std::string* out) {
  switch (v.kind()) {
    case base::Value::Kind::kNull: out->append("null"); return true;
    case base::Value::Kind::kBool: out->append(v.bool_value() ? "true" : "false"); return true;
    case base::Value::Kind::kInt: return PrintDouble(v.int_value(), out);
    // Through a double, as the Struct form carries every number.
    case base::Value::Kind::kInt64: return PrintDouble(static_cast<double>(v.int64_value()), out);
    case base::Value::Kind::kFloat: return PrintDouble(v.float_value(), out);
    case base::Value::Kind::kString: return PrintString(v.string_value(), out);
    case base::Value::Kind::kList: {
      out->push_back('[');
      bool first = true;
      for (const base::Value& e : *v.list()) {
        if (!first) out->push_back(',');
        first = false;
        if (!AppendValueJson(e, out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case base::Value::Kind::kObject: {
      out->push_back('{');
      bool first = true;
      for (const auto& [key, e] : *v.object()) {
        if (!base::utf8::Valid(key)) return false;
        if (!first) out->push_back(',');
        first = false;
        out->append(QuoteJson(key));
        out->push_back(':');
        if (!AppendValueJson(e, out)) return false;
      }
      out->push_back('}');
      return true;
    }
    case base::Value::Kind::kVector: {
      out->push_back('[');
      bool first = true;
      for (double d : *v.vector()) {
        if (!first) out->push_back(',');
        first = false;
        if (!PrintDouble(d, out)) return false;
      }
      out->push_back(']');
      return true;
    }
    case base::Value::Kind::kRemove: return false;
    default: {
      // Timestamps, dates, UUIDs, bytes and enum texts: their JSON text read
      // back, as the Struct form takes them.
      base::Result<std::string> text = base::ToJSON(v);
      if (!text.ok()) return false;
      base::Result<base::Value> back = base::ParseJSON(*text);
      return back.ok() && AppendValueJson(*back, out);
    }
  }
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
