/*
 * Checks quoting and unquoting with tables of inputs and expected texts, including invalid UTF-8,
 * unprintable runes and malformed literals. A round trip then feeds the quoted forms back through
 * Unquote, so both directions have to agree on the escapes. The last test covers ClipForMessage,
 * which comes from strings.h.
 */
#include "lib/base/quote.h"
#include "lib/base/strings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

// Expected texts are what Go's strconv returns for the same input.
TEST(QuoteTest, Quote) {
  // The fields are std::string because one input holds a NUL byte, at which a plain C string would
  // end.
  struct Case {
    std::string in;
    std::string quote;
    std::string ascii;
  };
  const std::vector<Case> cases = {
      {"", R"("")", R"("")"},
      {"plain 'text'", R"("plain 'text'")", R"("plain 'text'")"},
      {"\"\\", R"("\"\\")", R"("\"\\")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0\x1b\x7f", 3), R"("\x00\x1b\x7f")", R"("\x00\x1b\x7f")"},
      // Invalid UTF-8: stray, overlong, surrogate, truncated, out of range.
      {"\xff\xfe", R"("\xff\xfe")", R"("\xff\xfe")"},
      {"\xc0\x80", R"("\xc0\x80")", R"("\xc0\x80")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},
      {"a\xe2\x82", R"("a\xe2\x82")", R"("a\xe2\x82")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", R"("\xf4\x90\x80\x80")"},
      // Printable non-ASCII stays unless only ASCII is wanted.
      {"é日本", R"("é日本")", R"("\u00e9\u65e5\u672c")"},
      {"😀", R"("😀")", R"("\U0001f600")"},
      {"\xef\xbf\xbd", R"("�")", R"("\ufffd")"},  // a real U+FFFD is printable
      // Not printable: spaces other than U+0020, format and control characters,
      // separators, private use, unassigned.
      {"\u00a0", R"("\u00a0")", R"("\u00a0")"},
      {"\u00ad", R"("\u00ad")", R"("\u00ad")"},
      {"\u0085", R"("\u0085")", R"("\u0085")"},
      {"\u200b\u2028\u3000", R"("\u200b\u2028\u3000")", R"("\u200b\u2028\u3000")"},
      {"\ufeff", R"("\ufeff")", R"("\ufeff")"},
      {"\ue000", R"("\ue000")", R"("\ue000")"},
      {"\U000f0000", R"("\U000f0000")", R"("\U000f0000")"},
      {"\U000e0001", R"("\U000e0001")", R"("\U000e0001")"},
      {"\u0378", R"("\u0378")", R"("\u0378")"},
  };
  for (const Case& c : cases) {
    // The expected text is streamed rather than the input, which may hold unprintable bytes.
    EXPECT_EQ(Quote(c.in), c.quote) << c.quote;
    EXPECT_EQ(QuoteToASCII(c.in), c.ascii) << c.ascii;
  }
}

TEST(QuoteTest, QuoteRune) {
  // A double quote needs no escape between single quotes. The surrogate 0xD800 and the too large
  // 0x110000 both come out as U+FFFD, written here as its three UTF-8 bytes.
  const std::vector<std::pair<char32_t, std::string>> cases = {
      {'a', "'a'"},           {'\'', R"('\'')"},        {'"', R"('"')"},
      {'\n', R"('\n')"},      {0, R"('\x00')"},         {0x263A, "'☺'"},
      {0xFEFF, R"('\ufeff')"}, {0xD800, "'\xef\xbf\xbd'"}, {0x110000, "'\xef\xbf\xbd'"},
  };
  for (const auto& [r, want] : cases) EXPECT_EQ(QuoteRune(r), want) << want;
}

TEST(QuoteTest, CanBackquoteAndBackquoteOrQuote) {
  // U+2028 is accepted here although Quote escapes it: being unprintable does not by itself rule
  // out back-quotes.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"", true},       {"abc", true},  {"tab\there", true}, {"日本\u2028", true},
      {"a`b", false},   {"a\nb", false}, {"\x7f", false},     {"\xff", false},
      {"\ufeff", false}, {"\r", false},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(CanBackquote(s), want) << Quote(s);
  // A backslash is plain text between back-quotes and stays single, while a back-quote in the text
  // forces the double-quoted form.
  EXPECT_EQ(BackquoteOrQuote("a\\b"), "`a\\b`");
  EXPECT_EQ(BackquoteOrQuote("a`b"), "\"a`b\"");
}

TEST(QuoteTest, Unquote) {
  // In the last row a raw ff byte is invalid UTF-8 and reads as U+FFFD, whereas the escape \xff in
  // an earlier row stays one byte.
  const std::vector<std::pair<std::string, std::string>> good = {
      {R"("")", ""},
      {R"("a\tb")", "a\tb"},
      {R"("\"\\")", "\"\\"},
      {R"("\u65e5\U0001F600")", "日😀"},
      {R"("\x41\101\xff\377")", "AA\xff\xff"},  // \x and octal are bytes
      {R"("'")", "'"},
      {R"('a')", "a"},
      {R"('\'')", "'"},
      {R"('日')", "日"},
      {"`a\\b\"`", "a\\b\""},
      {"`a\r\nb`", "a\nb"},  // raw literals drop carriage returns
      {"\"\xff\\n\"", "\xef\xbf\xbd\n"},
  };
  for (const auto& [in, want] : good) {
    std::string out;
    ASSERT_TRUE(Unquote(in, &out)) << in;
    EXPECT_EQ(out, want) << in;
  }
  // Among these, \400 is 256, one more than a byte holds, and "a\" leaves a backslash with nothing
  // after it once the outer quotes are removed.
  const std::vector<std::string> bad = {
      "", "\"", "x", R"("a)", R"(a")", R"('ab')", "''", R"("\q")", R"("\'")", R"('\"')", "\"a\nb\"",
      "`a`b`", R"("\ud800")", R"("\U00110000")", R"("\400")", R"("\x4")", R"("a\")", "`\xff`", "'a",
  };
  for (const std::string& in : bad) {
    // The preset text shows that a failed call does not write to its output.
    std::string out = "untouched";
    EXPECT_FALSE(Unquote(in, &out)) << in;
    EXPECT_EQ(out, "untouched");
  }
}

TEST(QuoteTest, UnquoteReadsBackQuote) {
  const std::vector<std::string> samples = {
      "", "plain", std::string("\0\x01\x7f", 3), "\xff\xc0\x80", "é\u00a0\u2028\ufeff😀\U000e0001", "\"'`\\"};
  for (const std::string& s : samples) {
    // The back-quoted form can be read back exactly because CanBackquote refuses carriage returns,
    // which Unquote would drop from a raw literal.
    for (const std::string& q : {Quote(s), QuoteToASCII(s), BackquoteOrQuote(s)}) {
      std::string out;
      ASSERT_TRUE(Unquote(q, &out)) << q;
      EXPECT_EQ(out, s) << q;
    }
  }
}

TEST(QuoteTest, ClipForMessage) {
  // A text exactly as long as the limit is not cut and gets no mark.
  EXPECT_EQ(ClipForMessage("short", 5), "short");
  EXPECT_EQ(ClipForMessage("longer", 4), "long…");
  // "é" is two bytes: a cut inside it backs off to the character before.
  EXPECT_EQ(ClipForMessage("abé", 3), "ab…");
  // The limit counts the kept text alone, so the three bytes of the mark come on top: 256 + 3 =
  // 259.
  EXPECT_EQ(ClipForMessage(std::string(1 << 20, 'x')).size(), kMaxQuotedInput + std::string("…").size());
}

}  // namespace
}  // namespace base
