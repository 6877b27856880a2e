// The strings extension: indexes and lengths count code points, as the
// language's size() does.

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "lib/base/format.h"
#include "lib/base/unicode.h"
#include "lib/cel/budget.h"
#include "lib/cel/builtins_internal.h"
#include "lib/cel/value_internal.h"

namespace cel {

namespace {

// Byte offsets of every code point of `s`, plus s.size() at the end.
std::vector<size_t> RuneOffsets(std::string_view s) {
  // No code point takes less than one byte, so size() + 1 is an upper bound and the vector does
  // not grow again. For "aéb" the result is {0, 1, 3, 4}: three code points and the end. Callers
  // get the code point count as size() - 1.
  std::vector<size_t> out;
  out.reserve(s.size() + 1);
  size_t i = 0;
  while (i < s.size()) {
    out.push_back(i);
    size_t n = 1;
    base::utf8::Decode(s.substr(i), &n);
    // Advances by at least one byte even if the decoder reports zero, or the loop would not end.
    i += n == 0 ? 1 : n;
  }
  out.push_back(s.size());
  return out;
}

// Turns a byte position back into a code point index by binary search, relying on the offsets
// being in ascending order. With {0, 1, 3, 4}, byte 3 gives index 2.
int64_t RuneIndexAt(const std::vector<size_t>& offsets, size_t byte) {
  return std::lower_bound(offsets.begin(), offsets.end(), byte) - offsets.begin();
}

Value OutOfRange(int64_t i) { return ErrorValue(base::Sprintf("index out of range: %d", i)); }

Value CharAt(std::span<const Value> a) {
  const std::string& s = a[0].string_value();
  std::vector<size_t> off = RuneOffsets(s);
  int64_t n = static_cast<int64_t>(off.size()) - 1;
  int64_t i = a[1].int_value();
  // The index equal to the length is accepted and yields the empty string. It needs its own branch
  // below, because off[i + 1] would lie past the end of the vector.
  if (i < 0 || i > n) return OutOfRange(i);
  if (i == n) return Value::String("");
  return Value::String(s.substr(off[i], off[i + 1] - off[i]));
}

// Serves both the two- and three-argument overloads; the start index defaults to 0. The search
// itself runs on bytes, with the start converted through the offsets and the match converted back.
Value IndexOf(std::span<const Value> a) {
  const std::string& s = a[0].string_value();
  const std::string& sub = a[1].string_value();
  std::vector<size_t> off = RuneOffsets(s);
  int64_t n = static_cast<int64_t>(off.size()) - 1;
  int64_t from = a.size() > 2 ? a[2].int_value() : 0;
  if (from < 0 || from > n) return OutOfRange(from);
  // An empty substring matches right where the search starts, including at the end of the text.
  if (sub.empty()) return Value::Int(from);
  size_t at = s.find(sub, off[from]);
  if (at == std::string::npos) return Value::Int(-1);
  return Value::Int(RuneIndexAt(off, at));
}

// Mirror of IndexOf: the start index defaults to the length, and the search goes backwards from
// it.
Value LastIndexOf(std::span<const Value> a) {
  const std::string& s = a[0].string_value();
  const std::string& sub = a[1].string_value();
  std::vector<size_t> off = RuneOffsets(s);
  int64_t n = static_cast<int64_t>(off.size()) - 1;
  int64_t from = a.size() > 2 ? a[2].int_value() : n;
  if (from < 0 || from > n) return OutOfRange(from);
  if (sub.empty()) return Value::Int(from);
  // rfind limits where a match may begin, not where it ends. In "abcabc" with a start index of 3,
  // "abc" is found at 3 although it extends to 6.
  size_t at = s.rfind(sub, off[from]);
  if (at == std::string::npos) return Value::Int(-1);
  return Value::Int(RuneIndexAt(off, at));
}

Value LowerAscii(std::span<const Value> a) {
  std::string s = a[0].string_value();
  // Bytes outside A to Z stay as they are, and no byte of a multi-byte UTF-8 sequence falls in
  // that range, so non-ASCII letters pass through unchanged.
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return Value::String(std::move(s));
}

Value UpperAscii(std::span<const Value> a) {
  std::string s = a[0].string_value();
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return Value::String(std::move(s));
}

// A negative or absent limit replaces every match, and a limit of 0 returns the text as it was.
// The search resumes after each match in the source, so text that was inserted is not searched
// again.
Value Replace(std::span<const Value> a) {
  const std::string& s = a[0].string_value();
  const std::string& from = a[1].string_value();
  const std::string& to = a[2].string_value();
  int64_t limit = a.size() > 3 ? a[3].int_value() : -1;
  std::string out;
  int64_t done = 0;
  if (from.empty()) {
    // An empty pattern matches before every code point and at the end.
    std::vector<size_t> off = RuneOffsets(s);
    size_t runes = off.size() - 1;
    for (size_t i = 0; i <= runes; ++i) {
      // Once the limit is used up the loop still runs on, to copy the remaining code points. "ab"
      // with "-" gives "-a-b-", and with limit 2 it gives "-a-b".
      if (limit < 0 || done < limit) {
        out += to;
        ++done;
        // Checked inside the loop so that a short text with a long replacement stops as soon as it
        // exceeds the budget, not after the whole result has been built.
        if (Value err = budget::CheckText(out.size()); err.is_error()) return err;
      }
      if (i < runes) out.append(s, off[i], off[i + 1] - off[i]);
    }
    return Value::String(std::move(out));
  }
  size_t pos = 0;
  while (limit < 0 || done < limit) {
    size_t at = s.find(from, pos);
    if (at == std::string::npos) break;
    out.append(s, pos, at - pos);
    out += to;
    pos = at + from.size();
    ++done;
    if (Value err = budget::CheckText(out.size()); err.is_error()) return err;
  }
  // Copies what follows the last replaced match; without any match this is the whole text.
  out.append(s, pos, std::string::npos);
  return Value::String(std::move(out));
}

// The limit bounds the number of parts, and the last part keeps the unsplit rest: "a,b,c" with
// limit 2 gives "a" and "b,c". Limit 0 gives an empty list, and a negative or absent limit splits
// everywhere.
Value Split(std::span<const Value> a) {
  const std::string& s = a[0].string_value();
  const std::string& sep = a[1].string_value();
  int64_t limit = a.size() > 2 ? a[2].int_value() : -1;
  std::vector<Value> parts;
  if (limit == 0) return Value::List(std::move(parts));
  // An empty separator splits into code points, so an empty text gives an empty list here, whereas
  // with a real separator it gives one empty part.
  if (sep.empty()) {
    std::vector<size_t> off = RuneOffsets(s);
    size_t runes = off.size() - 1;
    for (size_t i = 0; i < runes; ++i) {
      if (limit > 0 && static_cast<int64_t>(parts.size()) == limit - 1) {
        parts.push_back(Value::String(s.substr(off[i])));
        return Value::List(std::move(parts));
      }
      if (Value err = budget::CheckEntries(parts.size() + 2); err.is_error()) return err;
      parts.push_back(Value::String(s.substr(off[i], off[i + 1] - off[i])));
    }
    return Value::List(std::move(parts));
  }
  size_t pos = 0;
  while (limit < 0 || static_cast<int64_t>(parts.size()) < limit - 1) {
    size_t at = s.find(sep, pos);
    if (at == std::string::npos) break;
    // Counts the part about to be added and the rest that is appended after the loop.
    if (Value err = budget::CheckEntries(parts.size() + 2); err.is_error()) return err;
    parts.push_back(Value::String(s.substr(pos, at - pos)));
    pos = at + sep.size();
  }
  parts.push_back(Value::String(s.substr(pos)));
  return Value::List(std::move(parts));
}

// The end is exclusive and defaults to the length. Equal start and end give the empty string.
Value Substring(std::span<const Value> a) {
  const std::string& s = a[0].string_value();
  std::vector<size_t> off = RuneOffsets(s);
  int64_t n = static_cast<int64_t>(off.size()) - 1;
  int64_t start = a[1].int_value();
  int64_t end = a.size() > 2 ? a[2].int_value() : n;
  if (start < 0 || start > n) return OutOfRange(start);
  if (end < 0 || end > n) return OutOfRange(end);
  // Has to come before the subtraction below: the offsets are unsigned, and a start past the end
  // would wrap to a huge length.
  if (start > end) return ErrorValue(base::Sprintf("invalid substring range. start: %d, end: %d", start, end));
  return Value::String(s.substr(off[start], off[end] - off[start]));
}

// Removes Unicode white space, not just ASCII. The view avoids copying until the final range is
// known.
Value Trim(std::span<const Value> a) {
  std::string_view s = a[0].string_value();
  size_t begin = 0;
  while (begin < s.size()) {
    size_t n = 1;
    char32_t r = base::utf8::Decode(s.substr(begin), &n);
    if (!base::unicode::IsSpace(r)) break;
    begin += n;
  }
  size_t end = s.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    size_t n = 1;
    char32_t r = base::utf8::Decode(s.substr(start, end - start), &n);
    // The decoded length has to cover exactly the bytes stepped over. Otherwise the tail is
    // malformed, such as a stray continuation byte after a space, and trimming stops there.
    if (n != end - start || !base::unicode::IsSpace(r)) break;
    end = start;
  }
  return Value::String(std::string(s.substr(begin, end - begin)));
}

Value Join(std::span<const Value> a) {
  const ListRep& l = a[0].list();
  std::string sep = a.size() > 1 ? a[1].string_value() : "";
  std::string out;
  for (size_t i = 0; i < l.size(); ++i) {
    Value v = l.Get(i);
    if (!v.is_string()) return ErrorValue(base::Sprintf("join: list element %d is a %s, not a string", i, v.TypeName()));
    // Checked before appending, so the output does not grow past the budget first.
    if (Value err = budget::CheckText(out.size() + sep.size() + v.string_value().size()); err.is_error()) return err;
    if (i) out += sep;
    out += v.string_value();
  }
  return Value::String(std::move(out));
}

// Invalid UTF-8 becomes U+FFFD, one per bad byte.
std::string Sanitize(std::string_view s) {
  std::string out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n = 1;
    char32_t r = base::utf8::Decode(s.substr(i), &n);
    // A decoding failure and a genuine U+FFFD in the text give the same code point; the length
    // tells them apart, since the genuine one takes three bytes and is copied as is.
    if (r == base::utf8::kRuneError && n <= 1) {
      base::utf8::Append(&out, base::utf8::kRuneError);
      i += 1;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

Value Quote(std::span<const Value> a) {
  std::string s = Sanitize(a[0].string_value());
  std::string out = "\"";
  // Going byte by byte is enough, as every escaped character is ASCII and the bytes of longer
  // UTF-8 sequences are all 0x80 or above.
  for (char c : s) {
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default: out += c;
    }
  }
  out += '"';
  return Value::String(std::move(out));
}

Value Reverse(std::span<const Value> a) {
  const std::string& s = a[0].string_value();
  std::vector<size_t> off = RuneOffsets(s);
  std::string out;
  out.reserve(s.size());
  // Copies whole code points from last to first, so multi-byte characters stay intact. Combining
  // marks are separate code points and end up before their base character.
  for (size_t i = off.size() - 1; i > 0; --i) out.append(s, off[i - 1], off[i] - off[i - 1]);
  return Value::String(std::move(out));
}

// ---- format ----

std::string FormatSpecial(double d) {
  // Callers pass only non-finite values, so whatever is not NaN is an infinity and its sign
  // decides.
  if (std::isnan(d)) return "NaN";
  return d > 0 ? "Infinity" : "-Infinity";
}

// The %s form of a value; nothing for kinds it does not print.
std::optional<std::string> AsText(const Value& v) {
  switch (v.kind()) {
    case ValueKind::kNull: return "null";
    case ValueKind::kBool: return v.bool_value() ? "true" : "false";
    case ValueKind::kInt: return std::to_string(v.int_value());
    case ValueKind::kUint: return std::to_string(v.uint_value());
    case ValueKind::kDouble:
      if (!std::isfinite(v.double_value())) return FormatSpecial(v.double_value());
      return FormatDouble(v.double_value());
    case ValueKind::kString:
    case ValueKind::kBytes: return v.string_value();
    case ValueKind::kTimestamp: return FormatTimestamp(v);
    case ValueKind::kDuration: return FormatDuration(v.duration_nanos());
    case ValueKind::kType: return v.type_name();
    case ValueKind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < v.list().size(); ++i) {
        std::optional<std::string> e = AsText(v.list().Get(i));
        // One element that cannot be printed makes the whole container unprintable, at any depth,
        // and Format then reports the outer value's type.
        if (!e) return std::nullopt;
        if (i) out += ", ";
        out += *e;
      }
      return out + "]";
    }
    case ValueKind::kMap: {
      std::vector<std::pair<std::string, std::string>> entries;
      for (size_t i = 0; i < v.map().size(); ++i) {
        std::optional<std::string> k = AsText(v.map().KeyAt(i));
        std::optional<std::string> x = AsText(v.map().ValueAt(i));
        if (!k || !x) return std::nullopt;
        entries.emplace_back(std::move(*k), std::move(*x));
      }
      // Sorting by the printed key makes the output independent of the map's own order. The order
      // is textual, so key 10 comes before key 2.
      std::sort(entries.begin(), entries.end());
      std::string out = "{";
      for (size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += entries[i].first + ": " + entries[i].second;
      }
      return out + "}";
    }
    default: return std::nullopt;
  }
}

std::string Radix(uint64_t v, int base, bool upper) {
  // The loop below would give an empty string for zero. It produces the lowest digit first, hence
  // the final reversal: 10 in base 2 is collected as "0101" and returned as "1010".
  if (v == 0) return "0";
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  while (v) {
    out += digits[v % base];
    v /= base;
  }
  std::reverse(out.begin(), out.end());
  return out;
}

std::optional<std::string> Integer(const Value& v, int base, bool upper) {
  if (v.is_int()) {
    int64_t i = v.int_value();
    // Negates in unsigned arithmetic, because the magnitude of INT64_MIN, 2^63, does not fit in
    // int64_t.
    uint64_t mag = i < 0 ? 0 - static_cast<uint64_t>(i) : static_cast<uint64_t>(i);
    return (i < 0 ? "-" : "") + Radix(mag, base, upper);
  }
  if (v.is_uint()) return Radix(v.uint_value(), base, upper);
  return std::nullopt;
}

// Takes doubles and the three spellings that FormatSpecial writes. An int is rejected, so "%f"
// with the argument 1 is an error while 1.0 works.
std::optional<double> FloatArg(const Value& v) {
  if (v.is_double()) return v.double_value();
  if (v.is_string()) {
    if (v.string_value() == "NaN") return std::nan("");
    if (v.string_value() == "Infinity") return INFINITY;
    if (v.string_value() == "-Infinity") return -INFINITY;
  }
  return std::nullopt;
}

// More fraction digits than a double carries are noise; the bound keeps the
// printed form within a fixed buffer.
constexpr int kMaxPrecision = 100;

// Walks the format text once, taking the next list element for each clause except "%%". Each verb
// fills in text or leaves it empty to signal an unsuitable argument, which is reported in one
// place after the switch.
Value Format(std::span<const Value> a) {
  const std::string& f = a[0].string_value();
  const ListRep& args = a[1].list();
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') {
      out += f[i];
      continue;
    }
    if (++i >= f.size()) return ErrorValue("format: unterminated formatting clause at the end of the text");
    if (f[i] == '%') {
      out += '%';
      continue;
    }
    int precision = -1;
    if (f[i] == '.') {
      precision = 0;
      ++i;
      while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
        precision = precision * 10 + (f[i++] - '0');
        // Checking after every digit keeps the int from overflowing on a long run of digits. A "."
        // without digits means precision 0. The value is accepted before any verb but used only by
        // f and e.
        if (precision > kMaxPrecision) {
          return ErrorValue(base::Sprintf("format: precision above %d is not supported", kMaxPrecision));
        }
      }
      if (i >= f.size()) return ErrorValue("format: unterminated formatting clause at the end of the text");
    }
    char verb = f[i];
    if (std::string_view("sdfebxXo").find(verb) == std::string_view::npos) {
      return ErrorValue(base::Sprintf("format: unrecognized formatting clause %q", std::string(1, verb)));
    }
    if (next >= args.size()) return ErrorValue(base::Sprintf("format: index %d out of range", next));
    Value v = args.Get(next++);
    std::optional<std::string> text;
    switch (verb) {
      case 's':
        text = AsText(v);
        break;
      case 'd':
        text = Integer(v, 10, false);
        break;
      case 'b':
        if (v.is_bool()) {
          text = v.bool_value() ? "1" : "0";
        } else {
          text = Integer(v, 2, false);
        }
        break;
      case 'o':
        text = Integer(v, 8, false);
        break;
      case 'x':
      case 'X':
        if (v.is_string() || v.is_bytes()) {
          std::string hex;
          for (unsigned char c : v.string_value()) {
            // Both halves of the byte are printed separately, so each byte gives exactly two
            // digits: 0x0a becomes "0a".
            hex += Radix(c >> 4, 16, verb == 'X');
            hex += Radix(c & 15, 16, verb == 'X');
          }
          text = hex;
        } else {
          text = Integer(v, 16, verb == 'X');
        }
        break;
      case 'f':
      case 'e': {
        std::optional<double> d = FloatArg(v);
        if (!d) break;
        if (!std::isfinite(*d)) {
          text = FormatSpecial(*d);
          break;
        }
        int p = precision < 0 ? 6 : precision;
        const char* spec = verb == 'f' ? "%.*f" : "%.*e";
        // The first snprintf call only measures. The extra byte holds the terminating NUL, which
        // the resize after the second call cuts off again.
        std::string buf(static_cast<size_t>(std::snprintf(nullptr, 0, spec, p, *d)) + 1, '\0');
        buf.resize(static_cast<size_t>(std::snprintf(buf.data(), buf.size(), spec, p, *d)));
        text = std::move(buf);
        break;
      }
    }
    if (!text) {
      return ErrorValue(base::Sprintf("format: invalid argument for %%%c: %s", verb, v.TypeName()));
    }
    out += *text;
    if (Value err = budget::CheckText(out.size()); err.is_error()) return err;
  }
  // Left-over arguments are an error, just as missing ones are.
  if (next < args.size()) {
    return ErrorValue(base::Sprintf("format: %d arguments given, %d used", args.size(), next));
  }
  return Value::String(std::move(out));
}

}  // namespace

// Ids that differ only in an optional argument share one function, which tells them apart by
// a.size(). The functions read their arguments by position without checking the count, so each
// must be registered only under ids whose declared signature fits; a member's receiver is a[0].
void AddStringsExtension(const std::function<void(std::string id, NativeFn fn)>& add) {
  add("string_char_at_int", CharAt);
  add("string_index_of_string", IndexOf);
  add("string_index_of_string_int", IndexOf);
  add("string_last_index_of_string", LastIndexOf);
  add("string_last_index_of_string_int", LastIndexOf);
  add("string_lower_ascii", LowerAscii);
  add("string_upper_ascii", UpperAscii);
  add("string_replace_string_string", Replace);
  add("string_replace_string_string_int", Replace);
  add("string_split_string", Split);
  add("string_split_string_int", Split);
  add("string_substring_int", Substring);
  add("string_substring_int_int", Substring);
  add("string_trim", Trim);
  add("list_join", Join);
  add("list_join_string", Join);
  add("strings_quote", Quote);
  add("string_format", Format);
  add("string_reverse", Reverse);
}

}  // namespace cel
