#pragma once

// Tokens of CEL source text. Internal to lib/cel.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/cel/issues.h"

namespace cel::lex {

enum class Tok : uint8_t {
  kEof,
  kIdent,
  kQuotedIdent,  // `name with-other.chars`, for field names
  kInt,          // digits or 0x digits; the text is the literal
  kUint,         // the same with a u or U suffix (not part of the text)
  kDouble,
  kString,  // decoded into value
  kBytes,   // decoded into value
  kTrue,
  kFalse,
  kNull,
  kIn,
  kDot,
  kComma,
  kColon,
  kQuestion,
  kLBracket,
  kRBracket,
  kLParen,
  kRParen,
  kLBrace,
  kRBrace,
  kPlus,
  kMinus,
  kStar,
  kSlash,
  kPercent,
  kNot,
  kLess,
  kLessEq,
  kGreater,
  kGreaterEq,
  kEqEq,
  kNotEq,
  kAnd,
  kOr,
};

struct Token {
  Tok kind = Tok::kEof;
  int32_t offset = 0;     // code points from the start of the text
  std::string_view text;  // the source text of the token
  std::string value;      // identifier names, numeric literal text, decoded strings and bytes
};

// Splits `text` (valid UTF-8) into tokens ending with kEof. On a lexical error
// it returns false with the issue filled in.
bool Tokenize(std::string_view text, std::vector<Token>* out, Issue* error);

// How a token is shown in messages: "'+'", "'foo'", "end of input".
std::string Describe(const Token& t);

}  // namespace cel::lex
