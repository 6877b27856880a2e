/*
 * Converts base::Value to and from JSON text and the protobuf Struct form. Reading is a recursive
 * descent over a single cursor, and writing is a recursive walk that appends to a single string;
 * both stop at the first error. The protobuf message conversions recurse the same way and send
 * kinds without a protobuf counterpart through their JSON text. A separate encoder produces the
 * bytes of a Struct without building messages: it walks the object once to record sizes and again
 * to write, so both walks must meet the values in the same order.
 */
#include "lib/base/value_json.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "absl/strings/escaping.h"
#include "lib/base/number.h"
#include "lib/base/unicode.h"

namespace base {

namespace {

// Holds a view of the text and a reference to the options, so both must outlive the parser. The
// parse methods share pos_: each is entered with it on the first character of its construct and,
// on success, leaves it just past the last one.
class Parser {
 public:
  Parser(std::string_view text, const JSONParseOptions& opts) : s_(text), opts_(opts) {}

  Result<Value> Document() {
    SkipSpace();
    Value v;
    if (Error e = ParseValue(&v, 0)) return e;
    SkipSpace();
    // Whitespace alone may follow the value: "1 2" parses the 1 and then fails here at offset 2.
    if (pos_ != s_.size()) return Fail("invalid character " + CharText() + " after top-level value");
    return v;
  }

 private:
  // The offset is wherever pos_ stands at the call, so moving the cursor before a failure changes
  // the position reported.
  Error Fail(const std::string& what) { return Errorf("invalid JSON at offset %d: %s", pos_, what); }

  // Quotes a single byte, so a multi-byte character is represented by its first byte.
  std::string CharText() {
    if (pos_ >= s_.size()) return "end of input";
    return Sprintf("%q", std::string_view(&s_[pos_], 1));
  }

  void SkipSpace() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
  }

  // `depth` counts the arrays and objects around the value.
  Error ParseValue(Value* out, int depth) {
    if (pos_ >= s_.size()) return Fail("unexpected end of input");
    char c = s_[pos_];
    // Checked before descending, which bounds the recursion. With max_depth 2, "[[1]]" passes
    // because the scalar at depth 2 is not tested, while "[[[" fails at its third bracket.
    if ((c == '{' || c == '[') && depth >= opts_.max_depth) return Fail("nesting too deep");
    switch (c) {
      case '{':
        return ParseObject(out, depth);
      case '[':
        return ParseArray(out, depth);
      case '"': {
        std::string str;
        if (Error e = ParseString(&str)) return e;
        *out = Value(std::move(str));
        return Error();
      }
      case 't':
        return Literal("true", Value(true), out);
      case 'f':
        return Literal("false", Value(false), out);
      case 'n':
        return Literal("null", Value(), out);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return ParseNumber(out);
        return Fail("invalid character " + CharText() + " looking for beginning of value");
    }
  }

  // Does not look at what follows the word: "truex" yields true here and the caller then rejects
  // the "x". Near the end of the text substr returns fewer characters, so a cut-off "tru" simply
  // compares unequal.
  Error Literal(std::string_view word, Value v, Value* out) {
    if (s_.substr(pos_, word.size()) != word) return Fail("invalid literal");
    pos_ += word.size();
    *out = std::move(v);
    return Error();
  }

  Error ParseObject(Value* out, int depth) {
    ++pos_;
    auto obj = std::make_shared<Object>();
    SkipSpace();
    // The empty object is settled before the loop, so inside it a key is mandatory. That is what
    // rejects a trailing comma: after "{"a":1," a "}" is not a quote.
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      *out = Value(std::move(obj));
      return Error();
    }
    while (true) {
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != '"') return Fail("expected object key, found " + CharText());
      std::string key;
      if (Error e = ParseString(&key)) return e;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':') return Fail("expected ':' after object key, found " + CharText());
      ++pos_;
      SkipSpace();
      Value v;
      if (Error e = ParseValue(&v, depth + 1)) return e;
      // A repeated key keeps its first position and takes its last value: {"a":1,"b":2,"a":3}
      // gives a=3, then b=2.
      obj->Set(std::move(key), std::move(v));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == '}') {
        ++pos_;
        break;
      }
      return Fail("expected ',' or '}' in object, found " + CharText());
    }
    *out = Value(std::move(obj));
    return Error();
  }

  Error ParseArray(Value* out, int depth) {
    ++pos_;
    auto list = std::make_shared<List>();
    SkipSpace();
    // As with objects, "[]" is handled up front; in "[1,]" the loop asks ParseValue for a value at
    // "]", which fails.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      *out = Value(std::move(list));
      return Error();
    }
    while (true) {
      SkipSpace();
      Value v;
      if (Error e = ParseValue(&v, depth + 1)) return e;
      list->push_back(std::move(v));
      SkipSpace();
      if (pos_ < s_.size() && s_[pos_] == ',') {
        ++pos_;
        continue;
      }
      if (pos_ < s_.size() && s_[pos_] == ']') {
        ++pos_;
        break;
      }
      return Fail("expected ',' or ']' in array, found " + CharText());
    }
    *out = Value(std::move(list));
    return Error();
  }

  // Returns -1 for a character that is not a hex digit.
  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Takes a position instead of using pos_, so ParseString can probe for a second escape and leave
  // the cursor alone if it does not fit. Fewer than four remaining characters give false.
  bool Hex4(size_t at, uint32_t* out) {
    if (at + 4 > s_.size()) return false;
    uint32_t v = 0;
    for (size_t i = at; i < at + 4; ++i) {
      int h = Hex(s_[i]);
      if (h < 0) return false;
      v = v * 16 + h;
    }
    *out = v;
    return true;
  }

  // Alternates between copying a run of ordinary bytes and decoding one escape, until the closing
  // quote. The result is appended to *out, so callers pass an empty string.
  Error ParseString(std::string* out) {
    ++pos_;  // opening quote
    while (true) {
      size_t start = pos_;
      // The cast matters where char is signed: bytes from 0x80 up would be negative and count as
      // control characters.
      while (pos_ < s_.size() && s_[pos_] != '"' && s_[pos_] != '\\' && static_cast<unsigned char>(s_[pos_]) >= 0x20) {
        ++pos_;
      }
      // Invalid UTF-8 is replaced, as Go's decoder does.
      std::string_view chunk = s_.substr(start, pos_ - start);
      // A run ends at an ASCII byte or the end of the text, so it never cuts a valid multi-byte
      // sequence in two and can be checked on its own.
      if (utf8::Valid(chunk)) {
        out->append(chunk);
      } else {
        size_t i = 0;
        while (i < chunk.size()) {
          size_t n;
          char32_t r = utf8::Decode(chunk.substr(i), &n);
          utf8::Append(out, r);
          i += n;
        }
      }
      // The run stopped for one of four reasons, tested in turn: end of text, closing quote,
      // control character, or backslash.
      if (pos_ >= s_.size()) return Fail("unexpected end of input in string");
      char c = s_[pos_];
      if (c == '"') {
        ++pos_;
        return Error();
      }
      if (static_cast<unsigned char>(c) < 0x20) return Fail("invalid control character in string");
      // Escape.
      ++pos_;
      if (pos_ >= s_.size()) return Fail("unexpected end of input in string");
      // Steps past the escape letter, which leaves pos_ on the first hex digit for the "u" case.
      char e = s_[pos_++];
      switch (e) {
        case '"':
          *out += '"';
          break;
        case '\\':
          *out += '\\';
          break;
        case '/':
          *out += '/';
          break;
        case 'b':
          *out += '\b';
          break;
        case 'f':
          *out += '\f';
          break;
        case 'n':
          *out += '\n';
          break;
        case 'r':
          *out += '\r';
          break;
        case 't':
          *out += '\t';
          break;
        case 'u': {
          uint32_t cp;
          if (!Hex4(pos_, &cp)) return Fail("invalid \\u escape");
          pos_ += 4;
          if (cp >= 0xD800 && cp < 0xDC00) {
            uint32_t lo;
            if (pos_ + 1 < s_.size() && s_[pos_] == '\\' && s_[pos_ + 1] == 'u' && Hex4(pos_ + 2, &lo) &&
                lo >= 0xDC00 && lo < 0xE000) {
              pos_ += 6;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              // A high surrogate without its partner becomes the replacement character. Whatever
              // follows is not consumed, so a valid escape after it is still decoded on the next
              // pass.
              cp = utf8::kRuneError;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = utf8::kRuneError;
          }
          utf8::Append(out, cp);
          break;
        }
        default:
          return Fail("invalid escape in string");
      }
    }
  }

  // Scans the JSON grammar by hand before converting, because from_chars is more lenient and would
  // take "01" or "1.". For "01" the scan ends after the 0 and the caller rejects the leftover
  // digit.
  Error ParseNumber(Value* out) {
    size_t start = pos_;
    bool integral = true;
    if (s_[pos_] == '-') ++pos_;
    if (pos_ >= s_.size()) return Fail("invalid number");
    if (s_[pos_] == '0') {
      ++pos_;
    } else if (s_[pos_] >= '1' && s_[pos_] <= '9') {
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
    } else {
      return Fail("invalid number");
    }
    if (pos_ < s_.size() && s_[pos_] == '.') {
      integral = false;
      ++pos_;
      size_t d = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == d) return Fail("invalid number");
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < s_.size() && (s_[pos_] == '+' || s_[pos_] == '-')) ++pos_;
      size_t d = pos_;
      while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') ++pos_;
      if (pos_ == d) return Fail("invalid number");
    }
    std::string_view text = s_.substr(start, pos_ - start);
    // Exact mode passes the text on before any conversion, so no digit is lost here.
    if (opts_.numbers == JSONParseOptions::Numbers::kExact) {
      *out = NumberValue(text);
      return Error();
    }
    // Text with a fraction or exponent is a double even when whole, such as "1.0" or "1e3". Under
    // kInt, 2147483647 becomes an Int and 2147483648 an Int64. An integer too big for 64 bits,
    // such as 9223372036854775808, falls through to the double below.
    if (integral && opts_.numbers != JSONParseOptions::Numbers::kFloat) {
      int64_t i;
      auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), i);
      if (ec == std::errc() && p == text.data() + text.size()) {
        if (opts_.numbers == JSONParseOptions::Numbers::kInt && i >= INT32_MIN && i <= INT32_MAX) {
          *out = Value(static_cast<int32_t>(i));
        } else {
          *out = Value(i);
        }
        return Error();
      }
    }
    double d;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    // A number such as 1e999 is an error in this mode instead of turning into infinity.
    if (ec == std::errc::result_out_of_range) {
      return Fail(Sprintf("number %s is out of range", text));
    }
    if (ec != std::errc() || p != text.data() + text.size()) return Fail("invalid number");
    *out = Value(d);
    return Error();
  }

  std::string_view s_;
  const JSONParseOptions& opts_;
  size_t pos_ = 0;
};

// Keeps a reference to the options, which must outlive it. After a failed Write the buffer holds
// partial text, which ToJSON discards.
class Writer {
 public:
  explicit Writer(const JSONWriteOptions& o) : o_(o) {}

  Error Write(const Value& v, int depth) {
    // Lists and objects are shared by reference, so one can end up containing itself; the limit
    // turns that endless recursion into an error.
    if (depth > 10000) return New("json: value nesting too deep");
    switch (v.kind()) {
      case Value::Kind::kNull:
        out_ += "null";
        return Error();
      case Value::Kind::kBool:
        out_ += v.bool_value() ? "true" : "false";
        return Error();
      case Value::Kind::kInt:
        out_ += std::to_string(v.int_value());
        return Error();
      case Value::Kind::kInt64:
        out_ += std::to_string(v.int64_value());
        return Error();
      case Value::Kind::kFloat: {
        std::string n = JSONNumber(v.float_value());
        // An empty result stands for NaN or an infinity, which JSON cannot express.
        if (n.empty()) return Errorf("json: unsupported value: %v", v.float_value());
        out_ += n;
        return Error();
      }
      case Value::Kind::kString:
        AppendJSONString(&out_, v.string_value(), o_.escape_html);
        return Error();
      case Value::Kind::kBytes:
        // HTML escaping is off since the base64 alphabet has none of the characters it affects.
        AppendJSONString(&out_, absl::Base64Escape(v.string_value()), false);
        return Error();
      case Value::Kind::kTimestamp:
        AppendJSONString(&out_, v.timestamp_value().RFC3339Nano(), false);
        return Error();
      case Value::Kind::kDate:
        AppendJSONString(&out_, v.date_value().String(), false);
        return Error();
      case Value::Kind::kUUID:
        AppendJSONString(&out_, v.uuid_value().String(), false);
        return Error();
      case Value::Kind::kEnum:
        AppendJSONString(&out_, v.enum_value().text, o_.escape_html);
        return Error();
      case Value::Kind::kDuration: {
        const CalendarDuration& d = v.duration_value();
        out_ += Sprintf("{\"Time\":%d,\"Day\":%d,\"Month\":%d,\"Year\":%d}", d.nanos, d.days, d.months, d.years);
        return Error();
      }
      // Elements are written without line breaks, so a vector stays on one line even when lists
      // are indented.
      case Value::Kind::kVector: {
        out_ += '[';
        bool first = true;
        for (double d : *v.vector()) {
          if (!first) out_ += ',';
          first = false;
          std::string n = JSONNumber(d);
          if (n.empty()) return Errorf("json: unsupported value: %v", d);
          out_ += n;
        }
        out_ += ']';
        return Error();
      }
      case Value::Kind::kList: {
        const List& l = *v.list();
        out_ += '[';
        for (size_t i = 0; i < l.size(); ++i) {
          if (i) out_ += ',';
          Newline(depth + 1);
          if (Error e = Write(l[i], depth + 1)) return e;
        }
        // The closing bracket gets its own line only after elements; an empty list stays "[]" in
        // indented output.
        if (!l.empty()) Newline(depth);
        out_ += ']';
        return Error();
      }
      case Value::Kind::kObject: {
        const Object& obj = *v.object();
        out_ += '{';
        bool first = true;
        // Writes one member, with the comma before it if it is not the first. Both orderings below
        // share it and its captured flag, so separators come out the same.
        auto entry = [&](const std::string& k, const Value& e) -> Error {
          if (!first) out_ += ',';
          first = false;
          Newline(depth + 1);
          AppendJSONString(&out_, k, o_.escape_html);
          out_ += o_.indent.empty() ? ":" : ": ";
          return Write(e, depth + 1);
        };
        if (o_.sort_keys) {
          for (const std::string& k : obj.SortedKeys()) {
            // Find cannot return null here, as the keys come from the same object.
            if (Error e = entry(k, *obj.Find(k))) return e;
          }
        } else {
          for (const auto& [k, e] : obj) {
            if (Error err = entry(k, e)) return err;
          }
        }
        if (!obj.empty()) Newline(depth);
        out_ += '}';
        return Error();
      }
      case Value::Kind::kRemove:
        return New("json: unsupported value: removal marker");
      case Value::Kind::kNumber:
        // Written unquoted and unchanged, so "1e3" stays "1e3" and long integers keep every digit.
        out_ += v.number().text;
        return Error();
    }
    return Error();
  }

  std::string& out() { return out_; }

 private:
  // Does nothing without an indent, so callers need not check for compact output.
  void Newline(int depth) {
    if (o_.indent.empty()) return;
    out_ += '\n';
    for (int i = 0; i < depth; ++i) out_ += o_.indent;
  }

  const JSONWriteOptions& o_;
  std::string out_;
};

}  // namespace

Result<Value> ParseJSON(std::string_view text, const JSONParseOptions& options) {
  return Parser(text, options).Document();
}

Result<std::string> ToJSON(const Value& v, const JSONWriteOptions& options) {
  Writer w(options);
  if (Error e = w.Write(v, 0)) return e;
  // out() returns a reference; the move avoids copying the whole text.
  return std::move(w.out());
}

// Appends the quoted string to what *out already holds. ASCII bytes are handled one at a time, and
// longer sequences are decoded so that malformed ones can be replaced.
void AppendJSONString(std::string* out, std::string_view s, bool escape_html) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out->append("\\\"");
          break;
        case '\\':
          out->append("\\\\");
          break;
        case '\n':
          out->append("\\n");
          break;
        case '\r':
          out->append("\\r");
          break;
        case '\t':
          out->append("\\t");
          break;
        case '\b':
          out->append("\\b");
          break;
        case '\f':
          out->append("\\f");
          break;
        default:
          if (c < 0x20 || (escape_html && (c == '<' || c == '>' || c == '&'))) {
            out->append("\\u00");
            out->push_back(kHex[c >> 4]);
            out->push_back(kHex[c & 15]);
          } else {
            out->push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    size_t n;
    char32_t r = utf8::Decode(s.substr(i), &n);
    // The width tells the two cases apart: a malformed byte decodes with width one, while a
    // genuine U+FFFD in the text takes three bytes and is copied as it is.
    if (r == utf8::kRuneError && n == 1) {
      out->append("\\ufffd");
    } else if (r == 0x2028 || r == 0x2029) {
      // Kept escaped so the text is also valid JavaScript.
      out->append(r == 0x2028 ? "\\u2028" : "\\u2029");
    } else {
      out->append(s.substr(i, n));
    }
    i += n;
  }
  out->push_back('"');
}

// Without a precision argument, to_chars gives the shortest digits that read back as the same
// double. NaN and infinities return an empty string, which callers must check for.
std::string JSONNumber(double d) {
  if (std::isnan(d) || std::isinf(d)) return "";
  double a = std::fabs(d);
  char buf[64];
  std::to_chars_result r;
  // Plain digits are used from 1e-6 up to but excluding 1e21: 1e20 prints as 100000000000000000000
  // and 1e21 as 1e+21. Keeping extreme magnitudes out of the fixed form also keeps its text well
  // within buf. Zero is excluded so it does not print with an exponent.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  if (exp) {
    r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::scientific);
  } else {
    r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  }
  std::string s(buf, r.ptr);
  if (exp) {
    // "1e-07" → "1e-7", as JavaScript writes it.
    size_t e = s.find('e');
    // to_chars pads exponents to two digits, so at most one zero has to go; s[e + 1] is the sign.
    // "1e-10" is untouched because its first exponent digit is 1.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && e + 3 < s.size()) s.erase(e + 2, 1);
  }
  return s;
}

// Numbers come back as Float even when whole, because protobuf's Value has a single number type, a
// double. A value with no kind set reads as null.
Value FromProtoValue(const google::protobuf::Value& v) {
  switch (v.kind_case()) {
    case google::protobuf::Value::kNullValue:
    case google::protobuf::Value::KIND_NOT_SET:
      return Value();
    case google::protobuf::Value::kNumberValue:
      return Value(v.number_value());
    case google::protobuf::Value::kStringValue:
      return Value(v.string_value());
    case google::protobuf::Value::kBoolValue:
      return Value(v.bool_value());
    case google::protobuf::Value::kStructValue:
      return FromProtoStruct(v.struct_value());
    case google::protobuf::Value::kListValue: {
      auto l = std::make_shared<List>();
      for (const auto& e : v.list_value().values()) l->push_back(FromProtoValue(e));
      return Value(std::move(l));
    }
  }
  return Value();
}

Value FromProtoStruct(const google::protobuf::Struct& s) {
  // protobuf maps have no order; sort for determinism.
  std::vector<std::string> keys;
  for (const auto& [k, _] : s.fields()) keys.push_back(k);
  std::sort(keys.begin(), keys.end());
  auto obj = std::make_shared<Object>();
  for (const auto& k : keys) obj->Set(k, FromProtoValue(s.fields().at(k)));
  return Value(std::move(obj));
}

Result<google::protobuf::Value> ToProtoValue(const Value& v) {
  google::protobuf::Value out;
  switch (v.kind()) {
    case Value::Kind::kNull:
      out.set_null_value(google::protobuf::NULL_VALUE);
      break;
    case Value::Kind::kBool:
      out.set_bool_value(v.bool_value());
      break;
    case Value::Kind::kInt:
      out.set_number_value(v.int_value());
      break;
    case Value::Kind::kInt64:
      // Integers beyond 2^53 can be rounded: 9007199254740993 becomes 9007199254740992.
      out.set_number_value(static_cast<double>(v.int64_value()));
      break;
    case Value::Kind::kFloat:
      out.set_number_value(v.float_value());
      break;
    case Value::Kind::kNumber: {
      double d = v.number().ToDouble();
      // Text such as 1e999 has an infinity as its nearest double, so it is refused.
      if (!std::isfinite(d)) return Errorf("number %s is out of range", v.number().text);
      out.set_number_value(d);
      break;
    }
    case Value::Kind::kString:
      out.set_string_value(v.string_value());
      break;
    case Value::Kind::kList: {
      auto* l = out.mutable_list_value();
      for (const Value& e : *v.list()) {
        auto pv = ToProtoValue(e);
        // One element that cannot be converted fails the whole list.
        if (!pv.ok()) return pv.error();
        *l->add_values() = std::move(*pv);
      }
      break;
    }
    case Value::Kind::kObject: {
      auto* s = out.mutable_struct_value()->mutable_fields();
      for (const auto& [k, e] : *v.object()) {
        auto pv = ToProtoValue(e);
        if (!pv.ok()) return pv.error();
        (*s)[k] = std::move(*pv);
      }
      break;
    }
    case Value::Kind::kVector: {
      auto* l = out.mutable_list_value();
      for (double d : *v.vector()) l->add_values()->set_number_value(d);
      break;
    }
    case Value::Kind::kRemove:
      return New("cannot convert the removal marker to a protobuf value");
    case Value::Kind::kBytes:
    case Value::Kind::kTimestamp:
    case Value::Kind::kDate:
    case Value::Kind::kUUID:
    case Value::Kind::kDuration:
    // The JSON text of these kinds is a string, or for a duration an object of four numbers, so
    // the recursive call meets kinds handled above and ends.
    case Value::Kind::kEnum: {
      auto j = ToJSON(v);
      if (!j.ok()) return j.error();
      auto back = ParseJSON(*j);
      if (!back.ok()) return back.error();
      return ToProtoValue(*back);
    }
  }
  return out;
}

namespace {

// The Struct encoding in two walks over the value: the first measures every
// length-delimited part (in the order the second meets them) and turns the
// kinds that the Struct form carries as their JSON text into plain values;
// the second writes.
//   Struct   { map<string, Value> fields = 1; }   entries { key = 1; value = 2; }
//   Value    { null_value = 1; number_value = 2; string_value = 3; bool_value = 4;
//              struct_value = 5; list_value = 6; }
//   ListValue{ repeated Value values = 1; }
class StructEncoder {
 public:
  // Returns false if a key or value has no Struct encoding. The slot is taken before the members
  // are measured, putting a container's size ahead of its contents, the order in which WriteStruct
  // reads them.
  bool MeasureStruct(const Object& o, size_t* size) {
    size_t slot = Reserve();
    size_t total = 0;
    for (const auto& [key, e] : o) {
      if (!utf8::Valid(key)) return false;
      size_t value;
      if (!MeasureValue(e, &value)) return false;
      // Key and value are each a delimited field, and the entry wraps both. For {"a":true}: 3 for
      // the key plus 4 for the two-byte value is 7, and wrapping gives 9.
      total += Delimited(Delimited(key.size()) + Delimited(value));
    }
    *size = sizes_[slot] = total;
    return true;
  }

  // Needs a successful MeasureStruct on the same encoder and the unchanged object; otherwise the
  // sizes read here belong to other values.
  void WriteStruct(const Object& o, std::string* out) {
    ++next_;  // the struct's own size, written by its holder
    for (const auto& [key, e] : o) {
      // Read without advancing: the entry's length prefix needs the value's size before WriteValue
      // consumes that slot.
      size_t value = Peek();
      out->push_back(0x0a);
      Varint(Delimited(key.size()) + Delimited(value), out);
      out->push_back(0x0a);
      Varint(key.size(), out);
      out->append(key);
      out->push_back(0x12);
      Varint(value, out);
      WriteValue(e, out);
    }
  }

 private:
  // Seven bits fit in a byte, so 127 takes one byte and 128 takes two.
  static size_t VarintSize(uint64_t v) {
    size_t n = 1;
    for (; v >= 0x80; v >>= 7) ++n;
    return n;
  }
  // Lowest seven bits first, with the top bit set on all but the last byte: 300 becomes 0xAC 0x02.
  static void Varint(uint64_t v, std::string* out) {
    for (; v >= 0x80; v >>= 7) out->push_back(static_cast<char>(v | 0x80));
    out->push_back(static_cast<char>(v));
  }
  // A length-delimited field of a one-byte tag holding n bytes.
  static size_t Delimited(size_t n) { return 1 + VarintSize(n) + n; }
  // Writes the number_value tag and eight bytes, nine in all, matching the size MeasureValue
  // records. Shifting yields little-endian order whatever the host's byte order.
  static void Double(double d, std::string* out) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    out->push_back(0x11);
    for (int i = 0; i < 8; ++i) out->push_back(static_cast<char>(bits >> (8 * i)));
  }

  // Returns an index because later reservations can reallocate the vector, which would invalidate
  // a reference.
  size_t Reserve() {
    sizes_.push_back(0);
    return sizes_.size() - 1;
  }
  // The encoded size of the value the writer meets next.
  // (A converted value's slots are its plain form's.)
  size_t Peek() const { return sizes_[next_]; }
  // Both walks branch on this test, so they agree on which values were converted. The removal
  // marker counts as plain so that MeasureValue's switch refuses it without trying JSON.
  static bool IsPlain(const Value& v) {
    switch (v.kind()) {
      case Value::Kind::kNull:
      case Value::Kind::kBool:
      case Value::Kind::kInt:
      case Value::Kind::kInt64:
      case Value::Kind::kFloat:
      case Value::Kind::kString:
      case Value::Kind::kList:
      case Value::Kind::kObject:
      case Value::Kind::kVector:
      case Value::Kind::kRemove:
        return true;
      case Value::Kind::kBytes:
      case Value::Kind::kTimestamp:
      case Value::Kind::kDate:
      case Value::Kind::kUUID:
      case Value::Kind::kDuration:
      case Value::Kind::kEnum:
      case Value::Kind::kNumber:
        return false;
    }
    return false;
  }

  // Every value gets a slot with its encoded size; lists, objects and
  // vectors a second one with their message's size.
  bool MeasureValue(const Value& v, size_t* size) {
    if (v.is_number()) {
      // A number kept as text: its double, as ToProtoValue takes it.
      double d = v.number().ToDouble();
      if (!std::isfinite(d)) return false;
      converted_.push_back(Value(d));
      Value plain = converted_.back();
      return MeasureValue(plain, size);
    }
    if (!IsPlain(v)) {
      // Timestamps, dates, UUIDs, bytes and enum texts: their JSON text read
      // back, as ToProtoValue takes them.
      Result<std::string> text = ToJSON(v);
      if (!text.ok()) return false;
      Result<Value> back = ParseJSON(*text);
      if (!back.ok()) return false;
      converted_.push_back(std::move(*back));
      // Measured through a copy: the nested call may append to converted_ and move its elements.
      // No slot is reserved for the original, since the call reserves one for the plain form.
      Value plain = converted_.back();
      return MeasureValue(plain, size);
    }
    size_t slot = Reserve();
    size_t n = 0;
    switch (v.kind()) {
      case Value::Kind::kNull:
      case Value::Kind::kBool: n = 2; break;
      // One tag byte plus the eight bytes of a double.
      case Value::Kind::kInt:
      case Value::Kind::kInt64: n = 9; break;
      case Value::Kind::kFloat:
        if (!std::isfinite(v.float_value())) return false;
        n = 9;
        break;
      case Value::Kind::kString:
        if (!utf8::Valid(v.string_value())) return false;
        n = Delimited(v.string_value().size());
        break;
      case Value::Kind::kObject: {
        size_t inner;
        if (!MeasureStruct(*v.object(), &inner)) return false;
        n = Delimited(inner);
        break;
      }
      case Value::Kind::kList: {
        // Taken straight after the list's own slot and before its elements, as WriteValue expects.
        size_t inner_slot = Reserve();
        size_t inner = 0;
        for (const Value& e : *v.list()) {
          size_t m;
          if (!MeasureValue(e, &m)) return false;
          inner += Delimited(m);
        }
        sizes_[inner_slot] = inner;
        n = Delimited(inner);
        break;
      }
      case Value::Kind::kVector: {
        for (double d : *v.vector()) {
          if (!std::isfinite(d)) return false;
        }
        // Each number takes 11 bytes: a tag, a length and nine bytes of value. Three numbers make
        // 33, and 35 with the outer tag and length. Elements get no slots of their own, as their
        // size is fixed.
        size_t inner = v.vector()->size() * Delimited(9);
        sizes_.push_back(inner);
        n = Delimited(inner);
        break;
      }
      case Value::Kind::kBytes:
      case Value::Kind::kTimestamp:
      case Value::Kind::kDate:
      case Value::Kind::kUUID:
      case Value::Kind::kDuration:
      case Value::Kind::kEnum:
      case Value::Kind::kRemove:
      case Value::Kind::kNumber: return false;  // the removal marker
    }
    *size = sizes_[slot] = n;
    return true;
  }

  void WriteValue(const Value& v, std::string* out) {
    if (!IsPlain(v)) {
      // Advances before recursing, because the plain form may itself contain converted values,
      // which were stored after it.
      Value plain = converted_[next_converted_++];
      WriteValue(plain, out);
      return;
    }
    ++next_;
    switch (v.kind()) {
      // The length is explicit because the second byte is zero and would end a C string.
      case Value::Kind::kNull: out->append("\x08\x00", 2); break;
      case Value::Kind::kBool:
        out->push_back(0x20);
        out->push_back(v.bool_value() ? 1 : 0);
        break;
      case Value::Kind::kInt: Double(v.int_value(), out); break;
      case Value::Kind::kInt64: Double(static_cast<double>(v.int64_value()), out); break;
      case Value::Kind::kFloat: Double(v.float_value(), out); break;
      case Value::Kind::kString:
        out->push_back(0x1a);
        Varint(v.string_value().size(), out);
        out->append(v.string_value());
        break;
      case Value::Kind::kObject:
        out->push_back(0x2a);
        // next_ is left in place here because WriteStruct skips this slot itself; the list and
        // vector cases advance past theirs.
        Varint(sizes_[next_], out);
        WriteStruct(*v.object(), out);
        break;
      case Value::Kind::kList:
        out->push_back(0x32);
        Varint(sizes_[next_++], out);
        for (const Value& e : *v.list()) {
          out->push_back(0x0a);
          Varint(Peek(), out);
          WriteValue(e, out);
        }
        break;
      case Value::Kind::kVector:
        out->push_back(0x32);
        Varint(sizes_[next_++], out);
        for (double d : *v.vector()) {
          out->push_back(0x0a);
          out->push_back(9);
          Double(d, out);
        }
        break;
      case Value::Kind::kBytes:
      case Value::Kind::kTimestamp:
      case Value::Kind::kDate:
      case Value::Kind::kUUID:
      case Value::Kind::kDuration:
      case Value::Kind::kEnum:
      case Value::Kind::kRemove:
      case Value::Kind::kNumber: break;
    }
  }

  // Encoded sizes in the order the values are met. For {"a":[true]} they are 13 for the struct, 6
  // for the list value, 4 for the list's message and 2 for true.
  std::vector<size_t> sizes_;
  size_t next_ = 0;
  // Plain forms of converted values, kept from the first walk so the second need not convert
  // again; next_converted_ is the writer's position in it.
  std::vector<Value> converted_;
  size_t next_converted_ = 0;
};

}  // namespace

// Appends the fields of the Struct with no outer tag or length, so a caller embedding it must add
// those. On false *out is unchanged, because measuring finishes before the first byte is written.
bool AppendProtoStruct(const Object& object, std::string* out) {
  StructEncoder encoder;
  size_t size;
  if (!encoder.MeasureStruct(object, &size)) return false;
  out->reserve(out->size() + size);
  encoder.WriteStruct(object, out);
  return true;
}

}  // namespace base
