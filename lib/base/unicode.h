#pragma once

// UTF-8 and the Unicode character classes that Go's unicode package offers,
// generated from the Unicode Character Database (see scripts/gen_unicode_tables).

#include <cstddef>
#include <string>
#include <string_view>

namespace base::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Decodes the rune at the start of `s`; sets *size to the bytes used. Invalid or
// truncated input gives kRuneError with *size 1 (0 for empty input), as Go does.
char32_t Decode(std::string_view s, size_t* size);
// Appends the UTF-8 form of `r` (kRuneError for invalid runes).
void Append(std::string* out, char32_t r);
std::string Encode(char32_t r);
bool Valid(std::string_view s);
// Number of runes (an invalid byte counts as one).
size_t RuneCount(std::string_view s);

}  // namespace base::utf8

namespace base::unicode {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and U+0020.
bool IsPrint(char32_t r);
// Go's unicode.IsGraphic: IsPrint plus the Zs spaces.
bool IsGraphic(char32_t r);
bool IsLetter(char32_t r);  // category L
bool IsUpper(char32_t r);   // Lu
bool IsLower(char32_t r);   // Ll
bool IsTitle(char32_t r);   // Lt
bool IsDigit(char32_t r);   // Nd
bool IsNumber(char32_t r);  // N
bool IsPunct(char32_t r);   // P
bool IsMark(char32_t r);    // M
// Go's unicode.IsSpace: '\t' '\n' '\v' '\f' '\r' ' ' U+0085 U+00A0 and Z.
bool IsSpace(char32_t r);
// Simple case mappings of UnicodeData.txt.
char32_t ToUpper(char32_t r);
char32_t ToLower(char32_t r);

}  // namespace base::unicode
