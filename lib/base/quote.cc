/*
 * Turns text into Go-style quoted literals and reads such literals back. QuoteWith walks the input
 * one rune at a time: it copies printable ASCII directly, writes undecodable bytes as \x escapes
 * and hands the rest to AppendEscapedRune, which QuoteRune also uses. Unquote goes the other way,
 * taking one character or escape at a time off the body with UnquoteChar. It stores its output
 * once the whole literal has proved valid, so a failed call leaves the caller's string as it was.
 */
#include "lib/base/quote.h"

#include "lib/base/unicode.h"

namespace base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

// Writes exactly `digits` hex digits, highest first, with leading zeros. For v = 0xE9 and 4 digits
// the shifts 12, 8, 4, 0 give 00e9.
void AppendHex(std::string* out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out->push_back(kLowerHex[(v >> shift) & 0xF]);
}

// Appends `r` as it appears inside a literal quoted with `quote`.
void AppendEscapedRune(std::string* out, char32_t r, char quote, bool ascii_only) {
  // The quote and the backslash are themselves printable, so this test has to come before the one
  // that copies printable runes as they are.
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out->push_back('\\');
    out->push_back(static_cast<char>(r));
    return;
  }
  if (ascii_only ? (r < 0x80 && unicode::IsPrint(r)) : unicode::IsPrint(r)) {
    utf8::Append(out, r);
    return;
  }
  switch (r) {
    case '\a': out->append("\\a"); return;
    case '\b': out->append("\\b"); return;
    case '\f': out->append("\\f"); return;
    case '\n': out->append("\\n"); return;
    case '\r': out->append("\\r"); return;
    case '\t': out->append("\\t"); return;
    case '\v': out->append("\\v"); return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    out->append("\\x");
    AppendHex(out, r, 2);
  } else {
    if (r > utf8::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::kRuneError;
    if (r < 0x10000) {
      out->append("\\u");
      AppendHex(out, r, 4);
    } else {
      out->append("\\U");
      AppendHex(out, r, 8);
    }
  }
}

std::string QuoteWith(std::string_view s, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Most text is printable ASCII; skip the rune machinery for it.
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    size_t size = 1;
    char32_t r = c < 0x80 ? c : utf8::Decode(s.substr(i), &size);
    // A failed decode is told from a real U+FFFD by its length: the real one takes three bytes.
    // Escaping the single bad byte and moving on by one keeps the original bytes recoverable.
    if (r == utf8::kRuneError && size == 1) {
      out.append("\\x");
      AppendHex(&out, c, 2);
    } else {
      AppendEscapedRune(&out, r, '"', ascii_only);
    }
    i += size;
  }
  out.push_back('"');
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes one character or escape at the front of `s` inside a literal quoted
// with `quote`. `multibyte` tells whether the value is a rune (appended as
// UTF-8) rather than a single byte (\x and octal escapes).
bool UnquoteChar(std::string_view* s, char quote, char32_t* value, bool* multibyte) {
  // Needs a non-empty `*s`, as in[0] is read without a check. Escapes are parsed on this copy, and
  // `*s` moves forward only after the escape has been accepted.
  std::string_view in = *s;
  unsigned char c = static_cast<unsigned char>(in[0]);
  // A bare quote inside the body means the literal closed too early, as in "a"b".
  if (c == static_cast<unsigned char>(quote) && (quote == '\'' || quote == '"')) return false;
  if (c >= 0x80) {
    size_t size;
    *value = utf8::Decode(in, &size);
    *multibyte = true;
    s->remove_prefix(size);
    return true;
  }
  if (c != '\\') {
    *value = c;
    *multibyte = false;
    s->remove_prefix(1);
    return true;
  }
  if (in.size() <= 1) return false;
  char e = in[1];
  in.remove_prefix(2);
  *multibyte = false;
  switch (e) {
    case 'a': *value = '\a'; break;
    case 'b': *value = '\b'; break;
    case 'f': *value = '\f'; break;
    case 'n': *value = '\n'; break;
    case 'r': *value = '\r'; break;
    case 't': *value = '\t'; break;
    case 'v': *value = '\v'; break;
    case 'x':
    case 'u':
    case 'U': {
      // The digit count is fixed, so \x4 fails while \x412 is the byte 0x41 followed by the
      // character 2. Eight digits fill the 32 bits of `v` exactly.
      size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
      if (in.size() < n) return false;
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int d = HexValue(in[i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<uint32_t>(d);
      }
      in.remove_prefix(n);
      if (e != 'x') {
        if (v > utf8::kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) return false;
        *multibyte = true;
      }
      *value = v;
      break;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      // An octal escape has exactly three digits, the first already in `e`: \101 gives (1 * 8 + 0)
      // * 8 + 1 = 65, an A. Three digits can reach 511, hence the check against 255 below.
      if (in.size() < 2) return false;
      uint32_t v = static_cast<uint32_t>(e - '0');
      for (size_t i = 0; i < 2; ++i) {
        if (in[i] < '0' || in[i] > '7') return false;
        v = (v << 3) | static_cast<uint32_t>(in[i] - '0');
      }
      if (v > 255) return false;
      in.remove_prefix(2);
      *value = v;
      break;
    }
    case '\\': *value = '\\'; break;
    case '\'':
    case '"':
      // A quote may be escaped only inside its own kind of literal: \' is refused between double
      // quotes.
      if (e != quote) return false;
      *value = static_cast<char32_t>(e);
      break;
    default:
      return false;
  }
  *s = in;
  return true;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, false); }

std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, true); }

std::string QuoteRune(char32_t r) {
  if (r > utf8::kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = utf8::kRuneError;
  std::string out = "'";
  AppendEscapedRune(&out, r, '\'', false);
  out.push_back('\'');
  return out;
}

bool CanBackquote(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < ' ' && c != '\t') || c == '`' || c == 0x7F) return false;
      ++i;
      continue;
    }
    size_t size;
    char32_t r = utf8::Decode(s.substr(i), &size);
    if (size == 1 || r == 0xFEFF) return false;  // invalid UTF-8 or a byte order mark
    i += size;
  }
  return true;
}

std::string BackquoteOrQuote(std::string_view s) {
  if (!CanBackquote(s)) return Quote(s);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('`');
  out.append(s);
  out.push_back('`');
  return out;
}

bool Unquote(std::string_view s, std::string* out) {
  // A lone quote would otherwise count as both the opening and the closing one.
  if (s.size() < 2) return false;
  char quote = s.front();
  if (quote != s.back()) return false;
  std::string_view body = s.substr(1, s.size() - 2);
  std::string result;
  if (quote == '`') {
    if (body.find('`') != std::string_view::npos || !utf8::Valid(body)) return false;
    // Raw literals drop carriage returns, as the compiler does.
    result.reserve(body.size());
    for (char c : body) {
      if (c != '\r') result.push_back(c);
    }
    *out = std::move(result);
    return true;
  }
  if (quote != '"' && quote != '\'') return false;
  if (body.find('\n') != std::string_view::npos) return false;
  // A valid body with nothing to unescape is its own value. Invalid UTF-8 has to take the loop
  // below, where bad bytes turn into U+FFFD.
  if (quote == '"' && body.find('\\') == std::string_view::npos && body.find('"') == std::string_view::npos &&
      utf8::Valid(body)) {
    *out = std::string(body);
    return true;
  }
  if (quote == '\'' && body.empty()) return false;
  result.reserve(body.size());
  while (!body.empty()) {
    char32_t value;
    bool multibyte;
    if (!UnquoteChar(&body, quote, &value, &multibyte)) return false;
    if (value < 0x80 || !multibyte) {
      result.push_back(static_cast<char>(value));
    } else {
      utf8::Append(&result, value);
    }
    // A rune literal holds exactly one character.
    if (quote == '\'' && !body.empty()) return false;
  }
  *out = std::move(result);
  return true;
}

}  // namespace base
