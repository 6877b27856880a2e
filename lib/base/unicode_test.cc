/*
 * Checks the UTF-8 routines, the character classes and the simple case mappings against tables of
 * known values and with loops over whole code point ranges. The tables pick the edges where a
 * decoder or a range table tends to slip, and the loops catch gaps between such edges. Failure
 * messages give escaped bytes or hexadecimal code points, because many inputs have no visible
 * form.
 */
#include "lib/base/unicode.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(Utf8Test, Decode) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t size;
  };
  // The valid rows include edges such as U+0080, the first two-byte rune, U+D7FF, the last before
  // the surrogates, and U+10FFFF, the last of all. For "\xc3\xa9" the low bits 0x03 and 0x29 join
  // as 0x03 * 64 + 0x29 = 0xE9, and the "x" after it must stay unread. A properly encoded U+FFFD
  // yields the same rune as an error, so just the size, 3 against 1, tells them apart.
  const std::vector<Case> cases = {
      {"", utf8::kRuneError, 0},
      {"a", 'a', 1},
      {"\xc2\x80", 0x80, 2},
      {"\xc3\xa9x", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xed\x9f\xbf", 0xD7FF, 3},
      {"\xef\xbf\xbd", 0xFFFD, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      // Each of these is one bad byte.
      {"\x80", utf8::kRuneError, 1},
      {"\xc0\x80", utf8::kRuneError, 1},          // overlong
      {"\xc1\xbf", utf8::kRuneError, 1},          // overlong
      {"\xe0\x9f\xbf", utf8::kRuneError, 1},      // overlong
      {"\xf0\x8f\xbf\xbf", utf8::kRuneError, 1},  // overlong
      {"\xed\xa0\x80", utf8::kRuneError, 1},      // surrogate
      {"\xf4\x90\x80\x80", utf8::kRuneError, 1},  // above U+10FFFF
      {"\xf5\x80\x80\x80", utf8::kRuneError, 1},
      {"\xff", utf8::kRuneError, 1},
      {"\xc3", utf8::kRuneError, 1},  // truncated
      {"\xe2\x82", utf8::kRuneError, 1},
      {"\xf0\x9f\x98", utf8::kRuneError, 1},
      {"\xc3\x28", utf8::kRuneError, 1},  // bad continuation
  };
  for (const Case& c : cases) {
    // A size that no row expects, so the check fails if Decode leaves it unset, also for empty
    // input.
    size_t size = 99;
    EXPECT_EQ(utf8::Decode(c.in, &size), c.rune) << testing::PrintToString(c.in);
    EXPECT_EQ(size, c.size) << testing::PrintToString(c.in);
  }
}

TEST(Utf8Test, EncodeRoundTripsEveryRune) {
  for (char32_t r = 0; r <= utf8::kMaxRune; ++r) {
    // Surrogates have no UTF-8 form; Encode turns them into U+FFFD, so they could not round trip.
    if (r >= 0xD800 && r <= 0xDFFF) continue;
    std::string s = utf8::Encode(r);
    size_t size;
    // ASSERT ends the test at the first mismatch; EXPECT could report more than a million.
    ASSERT_EQ(utf8::Decode(s, &size), r);
    ASSERT_EQ(size, s.size());
    // One byte carries 7 bits of the rune, two carry 11, three carry 16, which gives the limits
    // 0x80, 0x800 and 0x10000.
    ASSERT_EQ(size, r < 0x80 ? 1u : r < 0x800 ? 2u : r < 0x10000 ? 3u : 4u);
  }
  EXPECT_EQ(utf8::Encode(0xD800), "\xef\xbf\xbd");
  EXPECT_EQ(utf8::Encode(0x110000), "\xef\xbf\xbd");
  std::string out = "x";
  // U+07FF is the last two-byte rune: its upper five bits 0x1F give 0xDF and its lower six 0x3F
  // give 0xBF. The "x" shows that Append keeps what the string already holds.
  utf8::Append(&out, 0x7FF);
  EXPECT_EQ(out, "x\xdf\xbf");
}

TEST(Utf8Test, ValidAndRuneCount) {
  // Each bad byte counts as a rune of its own, as in Decode: the truncated "\xe2\x82" counts two
  // and the encoded surrogate three. "日本語" is nine bytes but three runes.
  const std::vector<std::tuple<std::string, bool, size_t>> cases = {
      {"", true, 0},          {"abc", true, 3},        {"日本語", true, 3},
      {"a\xffz", false, 3},   {"\xe2\x82", false, 2},  {"\xed\xa0\x80", false, 3},
      {"é\xc3", false, 2},    {"😀😀", true, 2},
  };
  for (const auto& [s, valid, count] : cases) {
    EXPECT_EQ(utf8::Valid(s), valid) << testing::PrintToString(s);
    EXPECT_EQ(utf8::RuneCount(s), count) << testing::PrintToString(s);
  }
}

// Rows are chosen where classes part ways. U+00A0 is graphic but not print, U+00B2 is a number but
// not a digit, U+01C5 is a letter but neither upper nor lower, and U+2028 is a space but not
// graphic. Pairs such as U+D7A3 and U+D7A4 straddle the end of a range, and values outside Unicode
// belong to no class.
TEST(UnicodeTest, Classes) {
  using namespace unicode;
  struct Case {
    char32_t r;
    // The rows fill these fields by position, and all of them are bool, so a changed order would
    // still compile but test the wrong class.
    bool print, graphic, letter, upper, lower, title, digit, number, punct, mark, space;
  };
  // clang-format off
  const std::vector<Case> cases = {
      //  r        print  graph  letter upper  lower  title  digit  number punct  mark   space
      {'a',      true,  true,  true,  false, true,  false, false, false, false, false, false},
      {'Z',      true,  true,  true,  true,  false, false, false, false, false, false, false},
      {'5',      true,  true,  false, false, false, false, true,  true,  false, false, false},
      {'!',      true,  true,  false, false, false, false, false, false, true,  false, false},
      {'+',      true,  true,  false, false, false, false, false, false, false, false, false},
      {' ',      true,  true,  false, false, false, false, false, false, false, false, true},
      {'\t',     false, false, false, false, false, false, false, false, false, false, true},
      {0x1C,     false, false, false, false, false, false, false, false, false, false, false},
      {0x7F,     false, false, false, false, false, false, false, false, false, false, false},
      {0x85,     false, false, false, false, false, false, false, false, false, false, true},
      {0xA0,     false, true,  false, false, false, false, false, false, false, false, true},
      {0xAD,     false, false, false, false, false, false, false, false, false, false, false},
      {0xB2,     true,  true,  false, false, false, false, false, true,  false, false, false},
      {0xDF,     true,  true,  true,  false, true,  false, false, false, false, false, false},
      {0xC9,     true,  true,  true,  true,  false, false, false, false, false, false, false},
      {0x1C5,    true,  true,  true,  false, false, true,  false, false, false, false, false},
      {0x300,    true,  true,  false, false, false, false, false, false, false, true,  false},
      {0x378,    false, false, false, false, false, false, false, false, false, false, false},
      {0x660,    true,  true,  false, false, false, false, true,  true,  false, false, false},
      {0x903,    true,  true,  false, false, false, false, false, false, false, true,  false},
      {0x1680,   false, true,  false, false, false, false, false, false, false, false, true},
      {0x180E,   false, false, false, false, false, false, false, false, false, false, false},
      {0x200B,   false, false, false, false, false, false, false, false, false, false, false},
      {0x2028,   false, false, false, false, false, false, false, false, false, false, true},
      {0x2160,   true,  true,  false, false, false, false, false, true,  false, false, false},
      {0x3000,   false, true,  false, false, false, false, false, false, false, false, true},
      {0x3001,   true,  true,  false, false, false, false, false, false, true,  false, false},
      {0x4E00,   true,  true,  true,  false, false, false, false, false, false, false, false},
      {0xD7A3,   true,  true,  true,  false, false, false, false, false, false, false, false},
      {0xD7A4,   false, false, false, false, false, false, false, false, false, false, false},
      {0xD800,   false, false, false, false, false, false, false, false, false, false, false},
      {0xE000,   false, false, false, false, false, false, false, false, false, false, false},
      {0xFEFF,   false, false, false, false, false, false, false, false, false, false, false},
      {0xFFFD,   true,  true,  false, false, false, false, false, false, false, false, false},
      {0x1F600,  true,  true,  false, false, false, false, false, false, false, false, false},
      {0x2A6DF,  true,  true,  true,  false, false, false, false, false, false, false, false},
      {0x2A6E0,  false, false, false, false, false, false, false, false, false, false, false},
      {0x323AF,  true,  true,  true,  false, false, false, false, false, false, false, false},
      {0xE0001,  false, false, false, false, false, false, false, false, false, false, false},
      {0x10FFFD, false, false, false, false, false, false, false, false, false, false, false},
      {0x110000, false, false, false, false, false, false, false, false, false, false, false},
  };
  // clang-format on
  for (const Case& c : cases) {
    // The eleven checks below read the same for each row; the trace adds the code point to a
    // failure. The cast makes it print as a number.
    SCOPED_TRACE(testing::Message() << "U+" << std::hex << static_cast<uint32_t>(c.r));
    EXPECT_EQ(IsPrint(c.r), c.print);
    EXPECT_EQ(IsGraphic(c.r), c.graphic);
    EXPECT_EQ(IsLetter(c.r), c.letter);
    EXPECT_EQ(IsUpper(c.r), c.upper);
    EXPECT_EQ(IsLower(c.r), c.lower);
    EXPECT_EQ(IsTitle(c.r), c.title);
    EXPECT_EQ(IsDigit(c.r), c.digit);
    EXPECT_EQ(IsNumber(c.r), c.number);
    EXPECT_EQ(IsPunct(c.r), c.punct);
    EXPECT_EQ(IsMark(c.r), c.mark);
    EXPECT_EQ(IsSpace(c.r), c.space);
  }
}

// A table built from the listed entries alone would hold the two ends and miss what lies between,
// so each code point is tried; the first loop covers 20992 of them.
TEST(UnicodeTest, RangesOfTheDatabaseAreWhole) {
  // Blocks listed only by their first and last code point.
  for (char32_t r = 0x4E00; r <= 0x9FFF; ++r) ASSERT_TRUE(unicode::IsLetter(r)) << std::hex << uint32_t{r};
  for (char32_t r = 0xAC00; r <= 0xD7A3; ++r) ASSERT_TRUE(unicode::IsPrint(r)) << std::hex << uint32_t{r};
  // Private-use code points lie in none of the categories that IsPrint accepts.
  for (char32_t r = 0xF0000; r <= 0xFFFFD; ++r) ASSERT_FALSE(unicode::IsPrint(r)) << std::hex << uint32_t{r};
}

// The two mappings are not inverses: U+017F goes up to 'S', whose lower case is 's', and U+212A
// goes down to 'k', whose upper case is 'K'. A rune without a mapping comes back unchanged, and so
// does a value above U+10FFFF.
TEST(UnicodeTest, CaseMappings) {
  const std::vector<std::tuple<char32_t, char32_t, char32_t>> cases = {
      // r, ToUpper, ToLower
      {'a', 'A', 'a'},
      {'A', 'A', 'a'},
      {'1', '1', '1'},
      {0xE9, 0xC9, 0xE9},
      {0xDF, 0xDF, 0xDF},       // no single-rune upper case
      {0xFF, 0x178, 0xFF},
      {0x100, 0x100, 0x101},    // alternating upper/lower blocks
      {0x101, 0x100, 0x101},
      {0x12F, 0x12E, 0x12F},
      {0x130, 0x130, 'i'},
      {0x17F, 'S', 0x17F},
      {0x1C4, 0x1C4, 0x1C6},
      {0x1C5, 0x1C4, 0x1C6},    // title case maps both ways
      {0x3B1, 0x391, 0x3B1},
      {0x212A, 0x212A, 'k'},
      {0x10400, 0x10400, 0x10428},
      {0x10428, 0x10400, 0x10428},
      {0x1F600, 0x1F600, 0x1F600},
      {0x110000, 0x110000, 0x110000},
  };
  for (const auto& [r, upper, lower] : cases) {
    EXPECT_EQ(unicode::ToUpper(r), upper) << std::hex << static_cast<uint32_t>(r);
    EXPECT_EQ(unicode::ToLower(r), lower) << std::hex << static_cast<uint32_t>(r);
  }
}

}  // namespace
}  // namespace base
