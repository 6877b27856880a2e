#pragma once

// The GraphQL lexer (internal to the parser). It works on the bytes of a UTF-8
// source, keeps string values as views into the source where no escape had to
// be resolved, and reports errors by throwing SyntaxError, which the parser's
// entry points turn into a GraphQL error.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace graphql::internal {

enum class TokenKind : uint8_t {
  kSOF,
  kEOF,
  kBang,
  kDollar,
  kAmp,
  kParenL,
  kParenR,
  kSpread,
  kColon,
  kEquals,
  kAt,
  kBracketL,
  kBracketR,
  kBraceL,
  kPipe,
  kBraceR,
  kName,
  kInt,
  kFloat,
  kString,
  kBlockString,
};

// The description of a kind in messages: "Name", "<EOF>", "\"{\"", ...
std::string_view TokenKindDesc(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::kSOF;
  uint32_t start = 0;  // byte offsets into the source
  uint32_t end = 0;
  uint32_t line = 1;        // line of `start`
  uint32_t line_start = 0;  // byte offset of that line's first byte
  // Names and numbers: their text. Strings: the value (escapes resolved, block
  // strings dedented); it stays valid until the token after next is read.
  std::string_view value;
};

// A syntax error at a byte offset; `line` and `line_start` locate the offset.
struct SyntaxError {
  uint32_t offset;
  uint32_t line;
  uint32_t line_start;
  std::string message;  // without the "Syntax Error: " prefix
};

class Lexer {
 public:
  explicit Lexer(std::string_view text);

  const Token& token() const { return token_; }
  // Moves to the next token (comments are skipped) and returns it.
  const Token& Advance();
  // The token after the current one, without moving.
  const Token& Lookahead();

  // 1-based column of a byte offset on the line that starts at `line_start`,
  // counted in UTF-16 code units. Calls must not go backwards on one line for
  // the counting to stay linear; they may (it is only slower).
  uint32_t Column(uint32_t line_start, uint32_t offset);

  std::string_view text() const { return text_; }

  // From now on, the byte range of every comment skipped is appended to
  // `sink` ("#" included, the line break not); null stops recording.
  void RecordComments(std::vector<std::pair<uint32_t, uint32_t>>* sink) { comments_ = sink; }

 private:
  void Lex(Token& tok, int buffer);
  void ReadNumber(Token& tok, uint32_t start);
  void ReadString(Token& tok, uint32_t start, int buffer);
  void ReadBlockString(Token& tok, uint32_t start, int buffer);
  uint32_t ReadDigits(uint32_t pos);
  uint32_t ReadEscape(uint32_t pos, std::string& out);
  uint32_t Utf8Size(uint32_t pos, const char* where) const;
  [[noreturn]] void Fail(uint32_t offset, std::string message) const;
  std::string DescribeAt(uint32_t offset) const;
  void NewLine(uint32_t next_line_start) {
    ++line_;
    line_start_ = next_line_start;
  }

  std::string_view text_;
  uint32_t pos_ = 0;
  uint32_t line_ = 1;
  uint32_t line_start_ = 0;
  Token token_;
  Token next_;
  bool has_next_ = false;
  int next_buffer_ = 0;
  std::string buffers_[2];
  std::vector<std::pair<uint32_t, uint32_t>>* comments_ = nullptr;

  // Column cache: the last offset measured on the line starting at col_line_.
  uint32_t col_line_ = UINT32_MAX;
  uint32_t col_offset_ = 0;
  uint32_t col_units_ = 0;
};

}  // namespace graphql::internal
