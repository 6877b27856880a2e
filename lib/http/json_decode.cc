/*
 * Decodes a parsed JSON tree into a protobuf message, covering the plain cases itself and
 * answering false for the rest. DirectMessage looks up the field for each key and hands the value
 * to DirectField, which comes back to DirectMessage for nested messages. A false at any depth ends
 * the whole walk and may leave the message half filled. One Struct field can be taken as a
 * base::Object instead: DirectMessage fills it during the walk, while TakeValueField moves it out
 * of a message already decoded. CheckFields separately reports fields given twice.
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
#include <map>
#include <set>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/number.h"
#include "lib/base/unicode.h"
#include "lib/base/value_json.h"
#include "lib/http/http.h"
#include "lib/http/internal/json.h"

namespace http::internal {

namespace pb = google::protobuf;

// The declared name is tried before the JSON name, so user_id and userId both reach a field
// declared as user_id; null when neither matches.
const pb::FieldDescriptor* FieldByKey(const pb::Descriptor* d, const std::string& key) {
  if (const auto* f = d->FindFieldByName(key)) return f;
  return FieldByJsonName(d, key);
}

// `seen` holds field numbers, not keys, so two spellings of one field count as a duplicate:
// {"user_id":1,"userId":2} fails at the second member. Each nested object gets a set of its own,
// and unknown keys are passed over even when repeated.
base::Error CheckFields(const JNode& n, const pb::Descriptor* d) {
  if (IsWellKnown(d) || n.kind != JNode::kObject) return {};
  std::set<int> seen;
  for (const auto& [key, value] : n.members) {
    const auto* f = FieldByKey(d, key);
    if (f == nullptr) continue;
    if (!seen.insert(f->number()).second) return base::Errorf("duplicate field %q", key);
    if (f->cpp_type() != pb::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (f->is_map()) {
      // Map keys are data, not field names, so only the values are checked, and only where they
      // are messages.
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
    // Stepping past the escaped character keeps the second backslash of a pair from starting
    // another escape. It relies on well-formed strings, where a character follows every backslash.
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
  // The sign does not count towards `max_digits`: with a limit of 15, -123456789012345 passes and
  // 1234567890123456 does not. A lone minus sign is refused as empty.
  if (!v.empty() && v[0] == '-') v.remove_prefix(1);
  if (v.empty() || v.size() > max_digits) return false;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Integers are held to 15 digits, which a double keeps exactly. With a fraction or an exponent any
// length goes to strtod; 1e400 overflows to infinity there and is refused.
bool DirectDouble(const JNode& n, double* out) {
  if (n.kind != JNode::kNumber) return false;
  bool integer = n.raw.find_first_of(".eE") == std::string_view::npos;
  if (integer && !PlainInteger(n, 15)) return false;
  std::string text(n.raw);
  *out = std::strtod(text.c_str(), nullptr);
  return std::isfinite(*out);
}

bool DirectValue(const JNode& n, pb::Value* v, int depth);

// Each object or array level adds one to `depth`, and the test comes before any recursion, which
// bounds the stack.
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

// The mutable_ calls select the oneof member before its content is decoded, so an empty object or
// array still comes out as a struct or list, not as an unset Value.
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

// Whether the runtime's parser takes a value it then ignores (it still reads
// its strings and numbers).
bool Ignorable(const JNode& n, int depth) {
  if (depth > kDirectDepth) return false;
  // The decoded results are thrown away; only whether the helpers accept the value counts. An
  // unknown key holding a 20-digit integer therefore still makes DirectMessage answer false.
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

// A value as base::FromProtoValue gives the Struct value DirectValue would
// decode, except that numbers are read from their text (base::NumberValue:
// a Float, or the text where a double would change the number); false where
// DirectValue is (but for numbers the runtime's parser takes), and for a key
// given twice in one object (whose Struct merges the two).
bool DirectBaseValue(const JNode& n, base::Value* out, int depth);

bool DirectBaseObject(const JNode& n, base::Object* out, int depth) {
  if (n.kind != JNode::kObject || depth > kDirectDepth) return false;
  // Sorting pointers leaves the tree unchanged and copies no subtree. It also brings equal keys
  // side by side, so comparing neighbours finds every duplicate: b, a, b becomes a, b, b and is
  // refused at the third.
  std::vector<const std::pair<std::string, JNode>*> members;
  members.reserve(n.members.size());
  for (const auto& m : n.members) members.push_back(&m);
  std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0 && members[i - 1]->first == members[i]->first) return false;
    base::Value v;
    if (!DirectBaseValue(members[i]->second, &v, depth + 1)) return false;
    out->Set(members[i]->first, std::move(v));
  }
  return true;
}

// Objects, lists and strings are built apart and assigned only on success, so a false leaves
// `*out` as it was. DirectBaseObject, by contrast, fills its argument as it goes.
bool DirectBaseValue(const JNode& n, base::Value* out, int depth) {
  switch (n.kind) {
    case JNode::kObject: {
      auto obj = std::make_shared<base::Object>();
      if (!DirectBaseObject(n, obj.get(), depth)) return false;
      *out = base::Value(std::move(obj));
      return true;
    }
    case JNode::kArray: {
      if (depth > kDirectDepth) return false;
      auto list = std::make_shared<base::List>();
      list->reserve(n.items.size());
      for (const JNode& item : n.items) {
        if (!DirectBaseValue(item, &list->emplace_back(), depth + 1)) return false;
      }
      *out = base::Value(std::move(list));
      return true;
    }
    case JNode::kString: {
      std::string s;
      if (!DirectString(n, &s)) return false;
      *out = base::Value(std::move(s));
      return true;
    }
    case JNode::kNumber: {
      // Beyond a double's range (either way) the runtime's parser decides.
      double d;
      // The double only tests the range; the value is made from the text. So 12345678901234567890
      // is accepted here although DirectDouble refuses its 20 digits, while 1e400 is refused by
      // both.
      auto [end, ec] = std::from_chars(n.raw.data(), n.raw.data() + n.raw.size(), d);
      if (ec != std::errc() || !std::isfinite(d)) return false;
      *out = base::NumberValue(n.raw);
      return true;
    }
    case JNode::kLiteral:
      *out = n.raw == "null" ? base::Value() : base::Value(n.raw == "true");
      return true;
  }
  return false;
}

namespace {

// `v` (decoded by the protobuf runtime from `n`) with its numbers read from
// their text in `n` instead.
base::Value ExactValue(const pb::Value& v, const JNode* n);

// Keys sorted, as base::FromProtoStruct gives them; each value converted
// once.
base::Value ExactStruct(const pb::Struct& s, const JNode* n) {
  // The body's members by key (the scanner refuses a key given twice).
  std::map<std::string_view, const JNode*> members;
  if (n != nullptr && n->kind == JNode::kObject) {
    for (const auto& [key, member] : n->members) members.emplace(key, &member);
  }
  std::vector<const std::string*> keys;
  keys.reserve(s.fields().size());
  for (const auto& [key, unused] : s.fields()) keys.push_back(&key);
  std::sort(keys.begin(), keys.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  auto out = std::make_shared<base::Object>();
  for (const std::string* key : keys) {
    auto it = members.find(*key);
    out->Set(*key, ExactValue(s.fields().at(*key), it == members.end() ? nullptr : it->second));
  }
  return base::Value(std::move(out));
}

// Walks the decoded value and the JSON tree side by side. Where they disagree in kind or length,
// the decoded value is used, so a mismatch costs the exact number text but not the value.
base::Value ExactValue(const pb::Value& v, const JNode* n) {
  if (n == nullptr) return base::FromProtoValue(v);
  switch (v.kind_case()) {
    case pb::Value::kNumberValue:
      return n->kind == JNode::kNumber ? base::NumberValue(n->raw) : base::FromProtoValue(v);
    case pb::Value::kStructValue:
      return ExactStruct(v.struct_value(), n);
    case pb::Value::kListValue: {
      // Elements are paired by index, so the counts must agree before items[i] may be read.
      if (n->kind != JNode::kArray || static_cast<int>(n->items.size()) != v.list_value().values_size()) {
        return base::FromProtoValue(v);
      }
      base::List out;
      out.reserve(n->items.size());
      for (int i = 0; i < v.list_value().values_size(); ++i) {
        out.push_back(ExactValue(v.list_value().values(i), &n->items[i]));
      }
      return base::Value(std::move(out));
    }
    default:
      return base::FromProtoValue(v);
  }
}

}  // namespace

// Needs a decoded `msg` and the tree it came from. When the field is unset or is not a Struct,
// both the message and `as_value.out` stay as they are.
void TakeValueField(const JNode& root, pb::Message* msg, const ValueField& as_value) {
  const pb::Reflection* r = msg->GetReflection();
  if (!r->HasField(*msg, as_value.field)) return;
  const auto* s = dynamic_cast<const pb::Struct*>(&r->GetMessage(*msg, as_value.field));
  if (s == nullptr) return;
  const JNode* n = nullptr;
  for (const auto& [key, value] : root.members) {
    if (FieldByKey(msg->GetDescriptor(), key) == as_value.field) n = &value;
  }
  base::Value v = ExactStruct(*s, n);
  as_value.out->emplace(std::move(*v.object()));
  // `s` points into the message, so the field may be cleared only after the conversion.
  r->ClearField(msg, as_value.field);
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
      // Eighteen digits stay below the int64 limit of about 9.2 * 10^18, so strtoll cannot
      // overflow. The int32 case needs its own range test: 3000000000 passes here and fails there.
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
      // Nineteen digits fit an unsigned 64-bit integer, whose largest value has twenty.
      // PlainInteger lets a minus sign through, so it is refused here; strtoull would wrap -1
      // round to the largest value.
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
      // The name is looked up as it stands between the quotes, so one written with an escape is
      // refused, as are numeric enum values.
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
      // DirectMessage turns away null for a whole field, but list elements arrive here without
      // that test, so it is made again for a Value.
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
bool DirectMessage(const JNode& n, pb::Message* msg, int depth, const ValueField* as_value) {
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
    // A second member of the same oneof is refused, since setting it would clear the first. A
    // proto3 optional field has no real oneof and skips this test.
    if (const auto* oneof = f->real_containing_oneof(); oneof && r->HasOneof(*msg, oneof)) return false;
    // This branch precedes the normal decoding, so the chosen field never enters `msg`.
    // DirectField passes no `as_value` on, which limits it to the top-level message.
    if (as_value != nullptr && f == as_value->field) {
      if (!DirectBaseObject(value, &as_value->out->emplace(), depth + 1)) return false;
      continue;
    }
    if (f->is_repeated()) {
      if (value.kind != JNode::kArray) return false;
      // Elements get the same depth as a single value would, so a list of messages adds one level,
      // not two.
      for (const JNode& item : value.items) {
        if (!DirectField(item, msg, f, depth + 1)) return false;
      }
    } else if (!DirectField(value, msg, f, depth + 1)) {
      return false;
    }
  }
  return true;
}

}  // namespace http::internal
