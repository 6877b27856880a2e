/*
 * Splits expression text into tokens in one forward pass, stopping at the first lexical error. Run
 * skips blanks and comments, then Next picks a scanner by the first character; the scanner moves
 * the cursor past the token and pushes it. The cursor is kept twice, as a byte position for
 * slicing and as a code point count for reported offsets, and Advance moves both together. A
 * failing scanner fills in the issue through Fail, and its false return travels up through Run to
 * the caller of Tokenize.
 */
#include "lib/cel/lexer.h"

#include "lib/base/format.h"
#include "lib/base/quote.h"
#include "lib/base/unicode.h"

namespace cel::lex {

namespace {

bool IsLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsOctal(char c) { return c >= '0' && c <= '7'; }
// The caller must have checked IsHex first; a character outside that set yields a meaningless
// number.
int HexValue(char c) {
  if (IsDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}
bool IsQuotedIdentChar(char c) {
  return IsLetter(c) || IsDigit(c) || c == '.' || c == '-' || c == '/' || c == ' ';
}

class Lexer {
 public:
  Lexer(std::string_view text, std::vector<Token>* out, Issue* error) : text_(text), out_(out), error_(error) {}

  bool Run() {
    for (;;) {
      SkipSpaceAndComments();
      if (pos_ >= text_.size()) {
        Push(Tok::kEof, pos_, cp_);
        return true;
      }
      if (!Next()) return false;
    }
  }

 private:
  // Gives a NUL past the end, which matches no digit, quote or operator, so lookahead needs no
  // bounds checks of its own.
  char At(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  // Moves over n bytes, counting code points.
  void Advance(size_t n) {
    // Both counters change only here. Changing pos_ alone would shift the offset of every later
    // token and issue.
    for (size_t i = 0; i < n && pos_ < text_.size(); ++i, ++pos_) {
      if ((static_cast<unsigned char>(text_[pos_]) & 0xC0) != 0x80) ++cp_;
    }
  }

  void SkipSpaceAndComments() {
    while (pos_ < text_.size()) {
      char c = text_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f') {
        Advance(1);
      } else if (c == '/' && At(pos_ + 1) == '/') {
        while (pos_ < text_.size() && text_[pos_] != '\n') Advance(1);
      } else {
        return;
      }
    }
  }

  // The token text runs from start to the current position, so the whole token must be consumed
  // before this call. The returned reference holds only until the next Push, which may reallocate
  // the vector.
  Token& Push(Tok kind, size_t start, int32_t start_cp) {
    Token& t = out_->emplace_back();
    t.kind = kind;
    t.offset = start_cp;
    t.text = text_.substr(start, pos_ - start);
    return t;
  }

  bool Fail(int32_t offset, std::string message) {
    error_->offset = offset;
    error_->message = "Syntax error: " + std::move(message);
    return false;
  }

  // Expects pos_ to be inside the text and on neither a blank nor a comment, as
  // SkipSpaceAndComments leaves it.
  bool Next() {
    size_t start = pos_;
    int32_t start_cp = cp_;
    char c = text_[pos_];
    if (IsLetter(c)) return Word(start, start_cp);
    // A dot begins a number only when a digit follows: ".5" is one double, while ".size" starts
    // with kDot.
    if (IsDigit(c) || (c == '.' && IsDigit(At(pos_ + 1)))) return Number(start, start_cp);
    if (c == '"' || c == '\'') return String(start, start_cp, /*raw=*/false, /*bytes=*/false);
    if (c == '`') return QuotedIdent(start, start_cp);
    Tok kind;
    size_t len = 1;
    char n = At(pos_ + 1);
    switch (c) {
      case '.': kind = Tok::kDot; break;
      case ',': kind = Tok::kComma; break;
      case ':': kind = Tok::kColon; break;
      case '?': kind = Tok::kQuestion; break;
      case '[': kind = Tok::kLBracket; break;
      case ']': kind = Tok::kRBracket; break;
      case '(': kind = Tok::kLParen; break;
      case ')': kind = Tok::kRParen; break;
      case '{': kind = Tok::kLBrace; break;
      case '}': kind = Tok::kRBrace; break;
      case '+': kind = Tok::kPlus; break;
      case '-': kind = Tok::kMinus; break;
      case '*': kind = Tok::kStar; break;
      case '/': kind = Tok::kSlash; break;
      case '%': kind = Tok::kPercent; break;
      case '!':
        kind = n == '=' ? Tok::kNotEq : Tok::kNot;
        len = n == '=' ? 2 : 1;
        break;
      case '<':
        kind = n == '=' ? Tok::kLessEq : Tok::kLess;
        len = n == '=' ? 2 : 1;
        break;
      case '>':
        kind = n == '=' ? Tok::kGreaterEq : Tok::kGreater;
        len = n == '=' ? 2 : 1;
        break;
      case '=':
        if (n != '=') return Fail(start_cp, "unexpected character '=' (equality is '==')");
        kind = Tok::kEqEq;
        len = 2;
        break;
      case '&':
        if (n != '&') return Fail(start_cp, "unexpected character '&' (logical and is '&&')");
        kind = Tok::kAnd;
        len = 2;
        break;
      case '|':
        if (n != '|') return Fail(start_cp, "unexpected character '|' (logical or is '||')");
        kind = Tok::kOr;
        len = 2;
        break;
      default: {
        // Decodes the whole code point, so that the message shows the character and not just its
        // first byte.
        size_t size = 0;
        char32_t r = base::utf8::Decode(text_.substr(pos_), &size);
        return Fail(start_cp, base::Sprintf("unexpected character %s", base::QuoteRune(r)));
      }
    }
    Advance(len);
    Push(kind, start, start_cp);
    return true;
  }

  bool Word(size_t start, int32_t start_cp) {
    while (pos_ < text_.size() && (IsLetter(text_[pos_]) || IsDigit(text_[pos_]))) Advance(1);
    std::string_view word = text_.substr(start, pos_ - start);
    char q = At(pos_);
    // A prefix counts only when the quote follows directly; in "r 'x'" the r is an ordinary
    // identifier.
    if (q == '"' || q == '\'') {
      // String prefixes: r (raw), b (bytes), and b followed by r.
      std::string lower;
      // Setting bit 0x20 lowercases ASCII letters, so R, B, Br and bR work as well. "rb" matches
      // none of the cases below and stays an identifier followed by a plain string.
      for (char ch : word) lower += static_cast<char>(ch | 0x20);
      if (lower == "r") return String(start, start_cp, true, false);
      if (lower == "b") return String(start, start_cp, false, true);
      if (lower == "br") return String(start, start_cp, true, true);
    }
    Tok kind = Tok::kIdent;
    if (word == "true") {
      kind = Tok::kTrue;
    } else if (word == "false") {
      kind = Tok::kFalse;
    } else if (word == "null") {
      kind = Tok::kNull;
    } else if (word == "in") {
      kind = Tok::kIn;
    }
    Push(kind, start, start_cp).value = std::string(word);
    return true;
  }

  bool Number(size_t start, int32_t start_cp) {
    // Needs at least one hex digit after the x; otherwise "0x" falls through and becomes the
    // integer 0 followed by the identifier x.
    if (text_[pos_] == '0' && At(pos_ + 1) == 'x' && IsHex(At(pos_ + 2))) {
      Advance(2);
      while (IsHex(At(pos_))) Advance(1);
      std::string digits(text_.substr(start, pos_ - start));
      if (At(pos_) == 'u' || At(pos_) == 'U') {
        Advance(1);
        // The value leaves out the suffix but the token text includes it: "0x1Fu" has the value
        // "0x1F".
        Push(Tok::kUint, start, start_cp).value = std::move(digits);
      } else {
        Push(Tok::kInt, start, start_cp).value = std::move(digits);
      }
      return true;
    }
    bool is_double = false;
    while (IsDigit(At(pos_))) Advance(1);
    // The digit after the dot is required, so "1.size" is read as 1, a dot and a name instead of a
    // broken double.
    if (At(pos_) == '.' && IsDigit(At(pos_ + 1))) {
      is_double = true;
      Advance(1);
      while (IsDigit(At(pos_))) Advance(1);
    }
    char e = At(pos_);
    if (e == 'e' || e == 'E') {
      // Looks past the optional sign before consuming anything. In "1e+5" digits_at is two past
      // the 1 and the exponent is taken; in "1em" no digit follows, so the token ends as the
      // integer 1.
      size_t digits_at = pos_ + 1;
      if (At(digits_at) == '+' || At(digits_at) == '-') ++digits_at;
      if (IsDigit(At(digits_at))) {
        is_double = true;
        Advance(digits_at - pos_);
        while (IsDigit(At(pos_))) Advance(1);
      }
    }
    std::string literal(text_.substr(start, pos_ - start));
    // A double takes no suffix: in "1.5u" the u begins a separate identifier.
    if (!is_double && (At(pos_) == 'u' || At(pos_) == 'U')) {
      Advance(1);
      Push(Tok::kUint, start, start_cp).value = std::move(literal);
      return true;
    }
    Push(is_double ? Tok::kDouble : Tok::kInt, start, start_cp).value = std::move(literal);
    return true;
  }

  bool QuotedIdent(size_t start, int32_t start_cp) {
    Advance(1);
    size_t name_start = pos_;
    while (pos_ < text_.size() && text_[pos_] != '`') {
      if (!IsQuotedIdentChar(text_[pos_])) {
        // Points at the offending character, whereas the two failures below point at the opening
        // backquote.
        return Fail(cp_, "quoted identifiers may hold only letters, digits and _ . - / and space");
      }
      Advance(1);
    }
    if (pos_ >= text_.size()) return Fail(start_cp, "unterminated quoted identifier");
    if (pos_ == name_start) return Fail(start_cp, "empty quoted identifier");
    std::string name(text_.substr(name_start, pos_ - name_start));
    Advance(1);
    Push(Tok::kQuotedIdent, start, start_cp).value = std::move(name);
    return true;
  }

  // The opening quote is at pos_ (after any prefix, which starts at `start`).
  bool String(size_t start, int32_t start_cp, bool raw, bool bytes) {
    char q = text_[pos_];
    // An empty literal '' has no third quote and so is not taken for the start of a triple-quoted
    // one.
    bool triple = At(pos_ + 1) == q && At(pos_ + 2) == q;
    Advance(triple ? 3 : 1);
    std::string value;
    for (;;) {
      if (pos_ >= text_.size()) return Fail(start_cp, "unterminated string literal");
      char c = text_[pos_];
      // Inside triple quotes, single quotes and line breaks are content; only three quotes in a
      // row end the literal.
      if (triple) {
        if (c == q && At(pos_ + 1) == q && At(pos_ + 2) == q) {
          Advance(3);
          break;
        }
      } else {
        if (c == q) {
          Advance(1);
          break;
        }
        if (c == '\n' || c == '\r') return Fail(start_cp, "unterminated string literal (newline before the closing quote)");
      }
      // In raw literals the backslash is copied as it is and does not protect a following quote,
      // so r'\' is complete and holds one backslash.
      if (c == '\\' && !raw) {
        if (!Escape(&value, bytes)) return false;
        continue;
      }
      value += c;
      Advance(1);
    }
    Push(bytes ? Tok::kBytes : Tok::kString, start, start_cp).value = std::move(value);
    return true;
  }

  // Decodes the escape sequence at pos_ (a backslash). In strings, \x and octal
  // escapes name code points U+0000..U+00FF; in bytes they name single octets.
  bool Escape(std::string* out, bool bytes) {
    // Escape errors are reported at the backslash, not at the start of the literal.
    int32_t at = cp_;
    char e = At(pos_ + 1);
    auto simple = [&](char v) {
      *out += v;
      Advance(2);
      return true;
    };
    switch (e) {
      case 'a': return simple('\a');
      case 'b': return simple('\b');
      case 'f': return simple('\f');
      case 'n': return simple('\n');
      case 'r': return simple('\r');
      case 't': return simple('\t');
      case 'v': return simple('\v');
      case '\\': return simple('\\');
      case '?': return simple('?');
      case '"': return simple('"');
      case '\'': return simple('\'');
      case '`': return simple('`');
      default: break;
    }
    uint32_t v = 0;
    size_t len = 0;
    bool octet = false;  // \x and octal
    if (e == 'x' || e == 'X') {
      len = 4;
      octet = true;
      if (!IsHex(At(pos_ + 2)) || !IsHex(At(pos_ + 3))) return BadEscape(at, 2);
      v = HexValue(At(pos_ + 2)) * 16 + HexValue(At(pos_ + 3));
    } else if (e == 'u' || e == 'U') {
      size_t digits = e == 'u' ? 4 : 8;
      len = 2 + digits;
      for (size_t i = 0; i < digits; ++i) {
        if (!IsHex(At(pos_ + 2 + i))) return BadEscape(at, 2 + i);
        v = v * 16 + HexValue(At(pos_ + 2 + i));
      }
      // Surrogates and values above U+10FFFF are not valid code points. Eight hex digits fill
      // exactly 32 bits, so v cannot have overflowed before this check.
      if ((v >= 0xD800 && v <= 0xDFFF) || v > 0x10FFFF) {
        return Fail(at, base::Sprintf("invalid code point in escape sequence %q", std::string(text_.substr(pos_, len))));
      }
    } else if (e >= '0' && e <= '3') {
      len = 4;
      octet = true;
      if (!IsOctal(At(pos_ + 2)) || !IsOctal(At(pos_ + 3))) return BadEscape(at, 2);
      // Three digits with the first at most 3 keep the result within one octet: \101 is 64 + 0 + 1
      // = 65, and \377 is 192 + 56 + 7 = 255.
      v = (e - '0') * 64 + (At(pos_ + 2) - '0') * 8 + (At(pos_ + 3) - '0');
    } else {
      return BadEscape(at, 2);
    }
    if (bytes && octet) {
      *out += static_cast<char>(v);
    } else {
      base::utf8::Append(out, static_cast<char32_t>(v));
    }
    Advance(len);
    return true;
  }

  bool BadEscape(int32_t at, size_t shown) {
    // Clamped because the backslash may be the last byte of the text.
    std::string seq(text_.substr(pos_, std::min(shown, text_.size() - pos_)));
    return Fail(at, base::Sprintf("invalid escape sequence %q", seq));
  }

  std::string_view text_;
  std::vector<Token>* out_;
  Issue* error_;
  size_t pos_ = 0;
  int32_t cp_ = 0;
};

}  // namespace

// The tokens hold views into `text`, which must outlive them. After a failure `out` still has the
// tokens read before the error, without a kEof; after success `error` is untouched.
bool Tokenize(std::string_view text, std::vector<Token>* out, Issue* error) {
  out->clear();
  return Lexer(text, out, error).Run();
}

std::string Describe(const Token& t) {
  if (t.kind == Tok::kEof) return "end of input";
  std::string_view text = t.text;
  // The limit counts code points, so the cut below never splits a multi-byte character. Exactly 40
  // are shown whole; with 41, the first 40 are followed by "...".
  if (base::utf8::RuneCount(text) > 40) {
    size_t cut = 0;
    for (int i = 0; i < 40; ++i) {
      size_t size = 0;
      base::utf8::Decode(text.substr(cut), &size);
      cut += size;
    }
    return "'" + std::string(text.substr(0, cut)) + "...'";
  }
  return "'" + std::string(text) + "'";
}

}  // namespace cel::lex
