#pragma once

// The parts of the gateway's JSON codec (lib/http/json.h) that its files
// share: the scanner, which every path reads a body or the runtime's output
// with, and the entries of the direct decoder and printer.

#include <google/protobuf/any.pb.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/format.h"
#include "lib/base/result.h"
#include "lib/http/json.h"

namespace http::internal {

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
inline char SingleEscape(char e) {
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
inline bool IsWellKnown(const google::protobuf::Descriptor* d) { return d->file()->package() == "google.protobuf"; }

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
inline constexpr int kDirectDepth = 32;

inline bool IsEmpty(const google::protobuf::Descriptor* d) { return d->full_name() == "google.protobuf.Empty"; }

// The decoder's check for what the protobuf parser would let pass: a field
// named twice under its two names.
base::Error CheckFields(const JNode& n, const google::protobuf::Descriptor* d);
// A top-level Struct field read into a base object in place of the message.
struct ValueField {
  const google::protobuf::FieldDescriptor* field;
  std::optional<base::Object>* out;
};
// Decodes an object into `msg` the runtime's way, the field of `as_value`
// (top level only) into its object; false when the runtime has to (then `msg`
// and the object hold part of it).
bool DirectMessage(const JNode& n, google::protobuf::Message* msg, int depth, const ValueField* as_value = nullptr);
// After the runtime's parser decoded the body `root` into `msg`: the field of
// `as_value`, when set, into its object, numbers read from their text in
// `root` as the direct decoder reads them, and cleared in `msg`.
void TakeValueField(const JNode& root, google::protobuf::Message* msg, const ValueField& as_value);

// Prints the runtime's output again, in declaration order, with null for every
// absent message field; fields in `given` (top level only) as their text says.
void Emit(const JNode& n, const google::protobuf::Descriptor* d, std::string* out,
          const JsonFields* given = nullptr);
// Every field in declaration order, as Emit lays out the runtime's output;
// false when the runtime has to print `m`.
bool PrintMessage(const google::protobuf::Message& m, std::string* out, int depth,
                  const JsonFields* given = nullptr);
// A string value and a number as the runtime prints them; false when only
// the runtime can.
bool PrintString(std::string_view s, std::string* out);
bool PrintDouble(double v, std::string* out);
// An Any detail of a status.
std::string AnyJson(const google::protobuf::Any& any);

}  // namespace http::internal
