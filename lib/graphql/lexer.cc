/*
 * Splits GraphQL text into tokens on demand, with one token of lookahead. Lex skips ignored
 * characters, notes where the token starts and passes on to a reader for numbers, strings or block
 * strings, which sets the kind, end and value and moves pos_ past the token. Values are views,
 * either of the source text or of one of two buffers that hold decoded strings, so the text must
 * outlive the tokens. Errors leave as a SyntaxError thrown by Fail.
 */
#include "lib/graphql/lexer.h"

#include <cstdio>
#include <vector>

#include "lib/base/unicode.h"

namespace graphql::internal {

namespace {

bool IsNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameContinue(unsigned char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// Takes an int so that the -1 CharAt gives past the end counts as no digit.
int HexDigit(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Leaves out the surrogates D800 to DFFF, which stand for no character on their own; negative
// input is refused too.
bool IsScalarValue(int64_t cp) { return (cp >= 0 && cp <= 0xD7FF) || (cp >= 0xE000 && cp <= 0x10FFFF); }

std::string CodePointName(char32_t cp) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", static_cast<unsigned>(cp));
  return buf;
}

std::string ByteName(unsigned char b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

}  // namespace

std::string_view TokenKindDesc(TokenKind kind) {
  switch (kind) {
    case TokenKind::kSOF:
      return "<SOF>";
    case TokenKind::kEOF:
      return "<EOF>";
    case TokenKind::kBang:
      return "\"!\"";
    case TokenKind::kDollar:
      return "\"$\"";
    case TokenKind::kAmp:
      return "\"&\"";
    case TokenKind::kParenL:
      return "\"(\"";
    case TokenKind::kParenR:
      return "\")\"";
    case TokenKind::kSpread:
      return "\"...\"";
    case TokenKind::kColon:
      return "\":\"";
    case TokenKind::kEquals:
      return "\"=\"";
    case TokenKind::kAt:
      return "\"@\"";
    case TokenKind::kBracketL:
      return "\"[\"";
    case TokenKind::kBracketR:
      return "\"]\"";
    case TokenKind::kBraceL:
      return "\"{\"";
    case TokenKind::kPipe:
      return "\"|\"";
    case TokenKind::kBraceR:
      return "\"}\"";
    case TokenKind::kName:
      return "Name";
    case TokenKind::kInt:
      return "Int";
    case TokenKind::kFloat:
      return "Float";
    case TokenKind::kString:
      return "String";
    case TokenKind::kBlockString:
      return "BlockString";
  }
  return "<EOF>";
}

// Until the first Advance the current token is kSOF, so a caller has to advance once to reach real
// input.
Lexer::Lexer(std::string_view text) : text_(text) {
  token_.kind = TokenKind::kSOF;
  // Offsets are 32-bit; the parser refuses larger texts before lexing.
}

// A token read ahead is copied, not lexed again. Its value may still point into a buffer, which is
// overwritten when the second string after it is lexed; copy the value to keep it longer.
const Token& Lexer::Advance() {
  if (has_next_) {
    token_ = next_;
    has_next_ = false;
  } else {
    Lex(token_, next_buffer_);
  }
  return token_;
}

// May throw for an error in the following token while the current one is fine. At the end of the
// text it returns the current token again.
const Token& Lexer::Lookahead() {
  if (!has_next_) {
    if (token_.kind == TokenKind::kEOF) return token_;
    Lex(next_, next_buffer_);
    has_next_ = true;
  }
  return next_;
}

// Gives a 1-based column counted in UTF-16 units. The last result is kept, so rising offsets on
// one line scan each byte once; another line or a smaller offset starts over from line_start.
uint32_t Lexer::Column(uint32_t line_start, uint32_t offset) {
  if (line_start != col_line_ || offset < col_offset_) {
    col_line_ = line_start;
    col_offset_ = line_start;
    col_units_ = 0;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(text_.data());
  uint32_t units = col_units_;
  for (uint32_t i = col_offset_; i < offset && i < text_.size(); ++i) {
    unsigned char c = p[i];
    // Continuation bytes add nothing, and a four-byte character adds two units. In a line holding
    // é, 😀 and x, the x is at byte 6; the units before it are 1 + 2, so its column is 4.
    if ((c & 0xC0) != 0x80) units += c >= 0xF0 ? 2 : 1;
  }
  col_offset_ = offset;
  col_units_ = units;
  return units + 1;
}

// Never returns, and callers count on that: several have no code for going on after a failure.
void Lexer::Fail(uint32_t offset, std::string message) const {
  // line_ and line_start_ always describe the scanning position, which is
  // where every lexical error is found.
  throw SyntaxError{offset, line_, line_start_, std::move(message)};
}

// What the reference tooling prints for the character at `offset`: "<EOF>",
// "\"x\"" for printable ASCII ('"' for a double quote), else U+XXXX.
std::string Lexer::DescribeAt(uint32_t offset) const {
  if (offset >= text_.size()) return "<EOF>";
  unsigned char c = text_[offset];
  if (c >= 0x20 && c <= 0x7E) {
    if (c == '"') return "'\"'";
    return std::string("\"") + static_cast<char>(c) + "\"";
  }
  if (c < 0x80) return CodePointName(c);
  size_t size = 0;
  char32_t r = base::utf8::Decode(text_.substr(offset), &size);
  // U+FFFD written out in the text takes three bytes, so the size tells it apart from a byte that
  // failed to decode.
  if (r == base::utf8::kRuneError && size <= 1) return ByteName(c);
  return CodePointName(r);
}

// The size of the UTF-8 sequence at `pos`. An invalid one fails with a
// message naming the byte followed by `where`, or gives 0 when `where` is null.
uint32_t Lexer::Utf8Size(uint32_t pos, const char* where) const {
  size_t size = 0;
  char32_t r = base::utf8::Decode(text_.substr(pos), &size);
  if (r == base::utf8::kRuneError && size <= 1) {
    if (!where) return 0;
    Fail(pos, "Invalid UTF-8 byte " + ByteName(static_cast<unsigned char>(text_[pos])) + where + ".");
  }
  return static_cast<uint32_t>(size);
}

// The buffer index is passed by value because next_buffer_ may flip while this token is being
// read.
void Lexer::Lex(Token& tok, int buffer) {
  const size_t n = text_.size();
  const char* s = text_.data();
  uint32_t pos = pos_;
  for (;;) {
    if (pos >= n) break;
    unsigned char c = s[pos];
    if (c == ' ' || c == '\t' || c == ',') {
      ++pos;
    } else if (c == '\n') {
      ++pos;
      NewLine(pos);
    } else if (c == '\r') {
      // A carriage return with a line feed is one line break; counting both would push later line
      // numbers off by one.
      pos += (pos + 1 < n && s[pos + 1] == '\n') ? 2 : 1;
      NewLine(pos);
    } else if (c == 0xEF && pos + 2 < n && static_cast<unsigned char>(s[pos + 1]) == 0xBB &&
               static_cast<unsigned char>(s[pos + 2]) == 0xBF) {
      pos += 3;  // byte order mark
    } else if (c == '#') {
      const uint32_t comment_start = pos;
      ++pos;
      while (pos < n) {
        unsigned char d = s[pos];
        if (d == '\n' || d == '\r') break;
        if (d < 0x80) {
          ++pos;
          continue;
        }
        size_t size = Utf8Size(pos, nullptr);
        // The byte isn't ignorable, so the outer loop stops on it and the check at the end of Lex
        // reports it.
        if (size == 0) break;  // reported as the next token
        pos += size;
      }
      // Stores a byte range from the '#' up to, but not including, the line break. Lookahead
      // doesn't cause duplicates, since its token is reused.
      if (comments_ != nullptr) comments_->emplace_back(comment_start, pos);
    } else {
      break;
    }
  }
  // Taken before any reader runs, because a block string moves line_ while it is read.
  tok.start = pos;
  tok.line = line_;
  tok.line_start = line_start_;
  tok.value = {};
  pos_ = pos;
  // pos_ stays at the end, so lexing again yields another kEOF.
  if (pos >= n) {
    tok.kind = TokenKind::kEOF;
    tok.end = pos;
    return;
  }
  auto punct = [&](TokenKind k, uint32_t len) {
    tok.kind = k;
    tok.end = pos + len;
    pos_ = tok.end;
  };
  unsigned char c = s[pos];
  switch (c) {
    case '!':
      return punct(TokenKind::kBang, 1);
    case '$':
      return punct(TokenKind::kDollar, 1);
    case '&':
      return punct(TokenKind::kAmp, 1);
    case '(':
      return punct(TokenKind::kParenL, 1);
    case ')':
      return punct(TokenKind::kParenR, 1);
    case ':':
      return punct(TokenKind::kColon, 1);
    case '=':
      return punct(TokenKind::kEquals, 1);
    case '@':
      return punct(TokenKind::kAt, 1);
    case '[':
      return punct(TokenKind::kBracketL, 1);
    case ']':
      return punct(TokenKind::kBracketR, 1);
    case '{':
      return punct(TokenKind::kBraceL, 1);
    case '|':
      return punct(TokenKind::kPipe, 1);
    case '}':
      return punct(TokenKind::kBraceR, 1);
    case '.':
      // One or two dots match nothing here and end in the unexpected character error below.
      if (pos + 2 < n && s[pos + 1] == '.' && s[pos + 2] == '.') return punct(TokenKind::kSpread, 3);
      break;
    case '"':
      if (pos + 2 < n && s[pos + 1] == '"' && s[pos + 2] == '"') {
        // Flips for each string, escaped or not, so two neighbouring string tokens never share a
        // buffer. If the current string uses buffer 0, the one looked ahead uses 1, and the next
        // after that may reuse 0.
        next_buffer_ ^= 1;
        return ReadBlockString(tok, pos, buffer);
      }
      next_buffer_ ^= 1;
      return ReadString(tok, pos, buffer);
    default:
      break;
  }
  if (IsDigit(c) || c == '-') return ReadNumber(tok, pos);
  if (IsNameStart(c)) {
    uint32_t end = pos + 1;
    while (end < n && IsNameContinue(s[end])) ++end;
    tok.kind = TokenKind::kName;
    tok.end = end;
    tok.value = text_.substr(pos, end - pos);
    pos_ = end;
    return;
  }
  if (c == '\'') {
    Fail(pos, "Unexpected single quote character ('), did you mean to use a double quote (\")?");
  }
  // Fails for a byte that isn't valid UTF-8, naming it as 0xFF, for example. A valid character
  // such as é passes and is reported below as U+00E9.
  if (c >= 0x80) Utf8Size(pos, "");
  Fail(pos, "Unexpected character: " + DescribeAt(pos) + ".");
}

// Demands at least one digit, which is what rejects "-", "1." and "1e".
uint32_t Lexer::ReadDigits(uint32_t pos) {
  if (pos >= text_.size() || !IsDigit(text_[pos])) {
    Fail(pos, "Invalid number, expected digit but got: " + DescribeAt(pos) + ".");
  }
  while (pos < text_.size() && IsDigit(text_[pos])) ++pos;
  return pos;
}

// Expects a digit or '-' at start. The number is checked but not converted, so its size can't
// overflow: "-0.5e+3" passes the sign, the 0, the fraction and the exponent, and becomes a kFloat
// with that same text.
void Lexer::ReadNumber(Token& tok, uint32_t start) {
  const size_t n = text_.size();
  uint32_t pos = start;
  bool is_float = false;
  if (text_[pos] == '-') ++pos;
  // A leading 0 must stand alone: "0" and "0.5" are fine, "01" fails.
  if (pos < n && text_[pos] == '0') {
    ++pos;
    if (pos < n && IsDigit(text_[pos])) {
      Fail(pos, "Invalid number, unexpected digit after 0: " + DescribeAt(pos) + ".");
    }
  } else {
    pos = ReadDigits(pos);
  }
  if (pos < n && text_[pos] == '.') {
    is_float = true;
    pos = ReadDigits(pos + 1);
  }
  if (pos < n && (text_[pos] == 'e' || text_[pos] == 'E')) {
    is_float = true;
    ++pos;
    if (pos < n && (text_[pos] == '+' || text_[pos] == '-')) ++pos;
    pos = ReadDigits(pos);
  }
  // Without this check "12ab" would split into a number and a name, and "1.2.3" would fail less
  // clearly at the second dot.
  if (pos < n && (text_[pos] == '.' || IsNameStart(text_[pos]))) {
    Fail(pos, "Invalid number, expected digit but got: " + DescribeAt(pos) + ".");
  }
  tok.kind = is_float ? TokenKind::kFloat : TokenKind::kInt;
  tok.end = pos;
  tok.value = text_.substr(start, pos - start);
  pos_ = pos;
}

namespace {

// The text of `count` characters from `offset` (fewer at the end), used to
// quote a bad escape sequence.
std::string_view Chars(std::string_view text, uint32_t offset, int count) {
  size_t end = offset;
  for (int i = 0; i < count && end < text.size(); ++i) {
    size_t size = 1;
    if (static_cast<unsigned char>(text[end]) >= 0x80) {
      base::utf8::Decode(text.substr(end), &size);
      // Keeps the loop moving forward even if nothing was decoded.
      if (size == 0) size = 1;
    }
    end += size;
  }
  return text.substr(offset, end - offset);
}

// Gives -1 past the end, which no byte equals, so escape parsing needs no bounds checks of its
// own.
int CharAt(std::string_view text, size_t i) { return i < text.size() ? static_cast<unsigned char>(text[i]) : -1; }

// Needs exactly four hex digits; fewer, or the end of the text, give -1.
int Read16BitHex(std::string_view text, size_t i) {
  int v = 0;
  for (int k = 0; k < 4; ++k) {
    int d = HexDigit(CharAt(text, i + k));
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

}  // namespace

// Resolves the escape at `pos` (a backslash) into `out`; returns the offset
// after it.
uint32_t Lexer::ReadEscape(uint32_t pos, std::string& out) {
  int c = CharAt(text_, pos + 1);
  if (c == 'u') {
    if (CharAt(text_, pos + 2) == '{') {
      // \u{...}: up to eight hex digits, read with 32-bit arithmetic so that
      // an overlong sequence is cut where the reference cuts it.
      int32_t point = 0;
      int size = 3;
      while (size < 12) {
        int d = CharAt(text_, pos + size++);
        if (d == '}') {
          if (size < 5 || !IsScalarValue(point)) break;
          base::utf8::Append(&out, static_cast<char32_t>(point));
          return pos + size;
        }
        int h = HexDigit(d);
        // A bad digit sets all bits, making point negative; so does an eighth digit that reaches
        // the sign bit. Either way the loop stops with size covering the offending character,
        // which the message then quotes.
        point = static_cast<int32_t>(static_cast<uint32_t>(point) << 4) | (h < 0 ? -1 : h);
        if (h < 0 || point < 0) break;
      }
      Fail(pos, "Invalid Unicode escape sequence: \"" + std::string(Chars(text_, pos, size)) + "\".");
    }
    int code = Read16BitHex(text_, pos + 2);
    if (code >= 0 && IsScalarValue(code)) {
      base::utf8::Append(&out, static_cast<char32_t>(code));
      return pos + 6;
    }
    if (code >= 0xD800 && code <= 0xDBFF && CharAt(text_, pos + 6) == '\\' && CharAt(text_, pos + 7) == 'u') {
      int trail = Read16BitHex(text_, pos + 8);
      if (trail >= 0xDC00 && trail <= 0xDFFF) {
        char32_t cp = 0x10000 + ((static_cast<char32_t>(code) - 0xD800) << 10) + (trail - 0xDC00);
        base::utf8::Append(&out, cp);
        return pos + 12;
      }
    }
    Fail(pos, "Invalid Unicode escape sequence: \"" + std::string(Chars(text_, pos, 6)) + "\".");
  }
  switch (c) {
    case '"':
      out += '"';
      break;
    case '\\':
      out += '\\';
      break;
    case '/':
      out += '/';
      break;
    case 'b':
      out += '\b';
      break;
    case 'f':
      out += '\f';
      break;
    case 'n':
      out += '\n';
      break;
    case 'r':
      out += '\r';
      break;
    case 't':
      out += '\t';
      break;
    default:
      // Also reached when the backslash is the last character of the text, as c is then -1.
      Fail(pos, "Invalid character escape sequence: \"" + std::string(Chars(text_, pos, 2)) + "\".");
  }
  return pos + 2;
}

// Without escapes the value is a view of the source and nothing is copied. At the first escape the
// text moves to the buffer, and chunk marks where the part not yet copied begins.
void Lexer::ReadString(Token& tok, uint32_t start, int buffer) {
  const size_t n = text_.size();
  const char* s = text_.data();
  uint32_t pos = start + 1;
  uint32_t chunk = pos;
  bool escaped = false;
  std::string& buf = buffers_[buffer];
  while (pos < n) {
    unsigned char c = s[pos];
    if (c == '"') {
      if (escaped) {
        buf.append(s + chunk, pos - chunk);
        tok.value = buf;
      } else {
        tok.value = text_.substr(chunk, pos - chunk);
      }
      tok.kind = TokenKind::kString;
      tok.end = pos + 1;
      pos_ = tok.end;
      return;
    }
    if (c == '\\') {
      // The buffer still holds an older string, so it is emptied once, at the first escape only.
      if (!escaped) buf.clear();
      escaped = true;
      buf.append(s + chunk, pos - chunk);
      pos = ReadEscape(pos, buf);
      chunk = pos;
      continue;
    }
    // A string can't span lines; the error points at the line break, not at the opening quote.
    if (c == '\n' || c == '\r') break;
    if (c < 0x80) {
      ++pos;
      continue;
    }
    pos += Utf8Size(pos, " within String");
  }
  Fail(pos, "Unterminated string.");
}

void Lexer::ReadBlockString(Token& tok, uint32_t start, int buffer) {
  const size_t n = text_.size();
  const char* s = text_.data();
  const uint32_t start_line = line_;
  const uint32_t start_line_start = line_start_;
  uint32_t pos = start + 3;
  uint32_t chunk = pos;
  // The raw lines (with \""" resolved), as offsets into `raw`.
  std::string raw;
  // Ranges into raw, end excluded. Line breaks aren't stored in raw; joining the lines later
  // writes '\n' for each, whichever form the source used.
  std::vector<std::pair<size_t, size_t>> lines;
  size_t line_begin = 0;
  while (pos < n) {
    unsigned char c = s[pos];
    if (c == '"' && pos + 2 < n && s[pos + 1] == '"' && s[pos + 2] == '"') {
      raw.append(s + chunk, pos - chunk);
      lines.emplace_back(line_begin, raw.size());
      // Dedent as the language defines block strings: the common indentation
      // of all lines but the first is removed, and leading and trailing blank
      // lines are dropped.
      size_t common = SIZE_MAX;
      size_t first = SIZE_MAX;
      size_t last = 0;
      bool any = false;
      for (size_t i = 0; i < lines.size(); ++i) {
        auto [b, e] = lines[i];
        size_t indent = 0;
        while (b + indent < e && (raw[b + indent] == ' ' || raw[b + indent] == '\t')) ++indent;
        // Blank lines neither lower the common indentation nor count as first or last. With the
        // lines "", "    a", "      b" and "  ", common is 4, first is 1, last is 2, and the value
        // is "a", a line break, and "  b".
        if (b + indent == e) continue;
        if (!any) first = i;
        any = true;
        last = i;
        // The first line starts right after the quotes, so its indentation says nothing about the
        // rest and is kept.
        if (i != 0 && indent < common) common = indent;
      }
      std::string& out = buffers_[buffer];
      out.clear();
      if (any) {
        for (size_t i = first; i <= last; ++i) {
          auto [b, e] = lines[i];
          // A blank line in the middle may be shorter than the common indentation; the minimum
          // then leaves it empty. common is set whenever a line after the first gets here, so the
          // sum doesn't overflow.
          if (i != 0) b = std::min(e, b + common);
          if (i != first) out += '\n';
          out.append(raw, b, e - b);
        }
      }
      tok.kind = TokenKind::kBlockString;
      tok.end = pos + 3;
      tok.value = out;
      // The token reports the line of its opening quotes, while line_ has moved on to that of the
      // closing ones.
      tok.line = start_line;
      tok.line_start = start_line_start;
      pos_ = tok.end;
      return;
    }
    // The scan meets the backslash before the quotes, so an escaped triple quote never reaches the
    // closing test above.
    if (c == '\\' && pos + 3 < n && s[pos + 1] == '"' && s[pos + 2] == '"' && s[pos + 3] == '"') {
      raw.append(s + chunk, pos - chunk);
      raw += "\"\"\"";
      pos += 4;
      chunk = pos;
      continue;
    }
    if (c == '\n' || c == '\r') {
      raw.append(s + chunk, pos - chunk);
      lines.emplace_back(line_begin, raw.size());
      line_begin = raw.size();
      pos += (c == '\r' && pos + 1 < n && s[pos + 1] == '\n') ? 2 : 1;
      // Called after pos has passed the whole break, since it needs the offset where the new line
      // begins.
      NewLine(pos);
      chunk = pos;
      continue;
    }
    if (c < 0x80) {
      ++pos;
      continue;
    }
    pos += Utf8Size(pos, " within String");
  }
  Fail(pos, "Unterminated string.");
}

}  // namespace graphql::internal
