/*
 * Compares the text built by Sprintf, Sprint and the Printer primitives with fixed expected
 * strings. Most tests build a table with GO, which runs Sprintf while the table is being filled
 * and keeps the call's source text. Check then compares the stored pairs. Small local types reach
 * the formatter by its different routes: String(), GoString(), a GoFormat found by ADL, and the
 * two ways of naming a type. Wrapped errors, Sprint and direct Printer calls don't fit the table,
 * so those tests state their expectations one at a time. The tests share no mutable state and can
 * run in any order.
 */
#include "lib/base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "lib/base/error.h"

namespace base {
namespace {

// Expected texts are what Go's fmt prints for the same format and operands.
struct Case {
  const char* call;
  std::string got;
  std::string want;
};
// The expected text comes first so that the format and its operands can be variadic. Commas inside
// braces, as in std::vector<int>{10, 255}, split the macro arguments, but __VA_ARGS__ joins them
// again. Temporaries such as Named{} live until the full expression ends, which matters because
// FormatArg keeps only a pointer to a custom value.
#define GO(want, ...) Case{#__VA_ARGS__, Sprintf(__VA_ARGS__), want}

// EXPECT_EQ lets the remaining cases run after a mismatch. A failure is reported at this loop
// rather than at the table row, so the printed call text is what identifies the case.
void Check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << "Sprintf(" << c.call << ")";
}

// A Go Stringer with a fixed type name.
struct Named {
  // TypeName finds this member before it falls back to the C++ name, hence "%!d(main.Named=named)"
  // for a bad verb.
  static constexpr std::string_view kGoTypeName = "main.Named";
  std::string String() const { return "named"; }
};

// A type with both forms; %#v picks GoString.
struct Both {
  // FormatAny tests for GoString first and uses String() inside that branch for anything but %#v,
  // so a type with both needs both paths covered.
  std::string String() const { return "both"; }
  std::string GoString() const { return "main.Both{}"; }
};

// A []byte lookalike, formatted through the Printer primitives.
struct Blob {
  std::string data;
};
// Must stay in Blob's own namespace, since FormatAny finds it by argument-dependent lookup. That
// route is tried before the vector, map and String() ones.
void GoFormat(Printer& p, const Blob& b, const FormatSpec& spec) { p.Bytes(b.data, spec); }
// Type names are looked up separately from GoFormat, so %T needs this overload even though Bytes
// already defaults to the same name.
std::string_view GoTypeName(const Blob&) { return "[]uint8"; }

// Has no Go type name on purpose, which sends TypeName to its last branch, DemangledName.
struct Plain {
  std::string String() const { return "plain"; }
};

// Precision cuts before width pads: "%5.1s" turns "abc" into "a" and then adds four blanks. An
// invalid UTF-8 byte counts as one rune, so "%.1s" keeps just "\xff", while under %x precision
// counts bytes.
TEST(FormatTest, Strings) {
  // The string_view with length 6 is needed because a plain literal would end at its leading NUL.
  // %#q uses backquotes only where a raw Go string can hold the text: a tab is fine, but a
  // backquote, a newline or U+FEFF brings back double quotes.
  Check({
      GO("hello", "%s", "hello"),
      GO("hi", "%v", std::string("hi")),
      GO("abc            |", "%-15s|", "abc"),
      GO("            abc|", "%15s|", "abc"),
      GO("  日本語", "%5s", "日本語"),  // width counts runes
      GO("日本", "%.2s", "日本語"),     // so does precision
      GO("\xff", "%.1s", "\xff\xfe"),
      GO("    a|", "%5.1s|", "abc"),
      GO("000ab", "%05s", "ab"),
      GO("68656c6c6f", "%x", "hello"),
      GO("6869", "%X", "hi"),
      GO("68 69", "% x", "hi"),
      GO("0x6869", "%#x", "hi"),
      GO("0X68 0X69", "%# X", "hi"),
      GO("68", "%.1x", "hi"),
      GO("    6869|", "%8x|", "hi"),
      GO("6869    |", "%-8x|", "hi"),
      GO("    |", "%4x|", ""),
      GO(R"("hi")", "%q", "hi"),
      GO(R"("hi")", "%#v", "hi"),
      GO(R"(      "hi"|)", "%10q|", "hi"),
      GO(R"("\x00\x7f\n\t\"\\")", "%q", std::string_view("\0\x7f\n\t\"\\", 6)),
      GO(R"("\xff\xfe")", "%q", "\xff\xfe"),
      GO(R"("日本")", "%q", "日本"),
      GO(R"("\u65e5\u672c")", "%+q", "日本"),
      GO("`abc`", "%#q", "abc"),
      GO("`日本`", "%#+q", "日本"),
      GO("`tab\there`", "%#q", "tab\there"),
      GO(R"("a`b")", "%#q", "a`b"),
      GO(R"("a\nb")", "%#q", "a\nb"),
      GO(R"("\ufeff")", "%#q", "\ufeff"),
      GO("%!d(string=hi)", "%d", "hi"),
      GO("%!d(string=   hi)", "%5d", "hi"),  // the operand keeps the flags
      GO("%!t(string=x)", "%t", "x"),
  });
}

// Precision sets a minimum number of digits and turns zero padding off: "%08.3d" makes 007 and
// pads it with five blanks. The 0x prefix is not counted by the zero flag, so "%#08x" of 255 is
// ten characters wide. Under %#v only unsigned values turn to hex, so uint8_t 200 gives 0xc8 and
// int 200 stays 200. Values that are not valid code points print as U+FFFD under %c and %q.
TEST(FormatTest, Integers) {
  Check({
      GO("42", "%d", 42),
      GO(" 5", "%2d", 5),
      GO("123", "%2d", 123),
      GO("5   |", "%-4d|", 5),
      GO("-005", "%04d", -5),
      GO("+005", "%+04d", 5),
      GO("3    |", "%-05d|", 3),
      GO("+5 +0", "%+d %+d", 5, 0),
      GO(" 5", "% d", 5),
      GO("5 -5", "%+v %+v", 5, -5),  // + means field names under %v
      GO(" 5", "% v", 5),
      GO("ff FF 0xff 0XFF -ff", "%x %X %#x %#X %x", 255, 255, 255, 255, -255),
      GO("10 010 0o10 101 0b101", "%o %#o %O %b %#b", 8, 8, 8, 5, 5),
      GO("     007", "%08.3d", 7),  // precision wins over the zero flag
      GO("0x000000ff", "%#08x", 255),
      GO("||     |", "|%.0d|%5.0d|", 0, 0),  // precision 0 prints no digit for 0
      GO("-9223372036854775808", "%d", std::numeric_limits<int64_t>::min()),
      GO("ffffffffffffffff", "%x", std::numeric_limits<uint64_t>::max()),
      GO("18446744073709551615", "%v", std::numeric_limits<uint64_t>::max()),
      GO("200 0xc8 200 -1", "%v %#v %#v %#v", uint8_t{200}, uint8_t{200}, 200, -1),
      GO("A 😀 � �", "%c %c %c %c", 65, 0x1F600, -1, 0xD800),
      GO(R"('A' '☺' '\u263a' '\n' '�' '\'')", "%q %q %+q %q %q %q", 65, 0x263A, 0x263A, 10, 0x110000, 39),
      GO("U+0041 U+1F600 U+263A '☺' U+000A", "%U %U %#U %#U", 65, 0x1F600, 0x263A, 10),
      GO("U+000041|  U+0041|", "%.6U|%8U|", 65, 65),
      GO("120 x", "%v %c", 'x', 'x'),
      GO("true   true|false", "%v %6t|%t", true, true, false),
      GO("%!s(int=5) %!t(int=5) %!e(int=5)", "%s %t %e", 5, 5, 5),
      GO("%!s(int=+5)", "%+s", 5),
      GO("%!d(bool=true)", "%d", true),
      GO("c8", "%x", uint8_t{200}),
  });
}

// An explicit precision replaces 6 as the exponent limit: "%.3g" of 1234 has exponent 3, which
// reaches 3 and gives 1.23e+03, while 100 has exponent 2 and stays plain. The float32 cases need
// the operand's own width, because 0.1f widened to double has the longer shortest form
// 0.10000000149011612.
TEST(FormatTest, FloatShortestForms) {
  // %v and %g: shortest digits, exponent form when exp < -4 or exp >= 6.
  Check({
      GO("3e+09", "%v", 3e9),
      GO("1e+06", "%v", 1e6),
      GO("1.23456789e+08", "%v", 123456789.0),
      GO("100000", "%v", 100000.0),
      GO("123456", "%v", 123456.0),
      GO("1.234567e+06", "%v", 1234567.0),
      GO("0.1", "%v", 0.1),
      GO("0.0001", "%v", 0.0001),
      GO("1e-05", "%v", 0.00001),
      GO("1e+20 1e+21 1e+100", "%v %v %v", 1e20, 1e21, 1e100),
      GO("1 0 -0", "%v %v %v", 1.0, 0.0, -0.0),
      GO("5e-324", "%v", 5e-324),
      GO("1.7976931348623157e+308", "%v", std::numeric_limits<double>::max()),
      GO("0.1 3.14 0.10000000149011612", "%v %v %v", 0.1f, 3.14f, static_cast<double>(0.1f)),
      GO("1 1e+06", "%#v %#v", 1.0, 1e6),
      GO("1e+06 1E-07 100000", "%g %G %g", 1e6, 1e-7, 100000.0),
      GO("1.23e+03 100 1000000000 2", "%.3g %.3g %.10g %.0g", 1234.0, 100.0, 1e9, 2.5),
      GO("0.00012", "%.2g", 0.0001234),
      GO("3.14", "%.3v", 3.14159),
      GO("1.00000 1.00 1.00000e+06 0.00000", "%#g %#.3g %#g %#g", 1.0, 1.0, 1e6, 0.0),
  });
}

// The sign comes before the padding zeros, so -3.14159 under "%08.2f" is -0003.14. Rounding may
// carry into the exponent: 1.96875 is 0x1.f8p+00, and one hex digit rounds it up to 0x1.0p+01. %b
// prints the integer mantissa and a power of two, so 1.0 is 2^52 with p-52 for a double and 2^23
// with p-23 for a float.
TEST(FormatTest, FloatFixedForms) {
  Check({
      GO("1.234568e+03 1.234568E+03", "%e %E", 1234.5678, 1234.5678),
      GO("0.00e+00 1.000000e+100", "%.2e %e", 0.0, 1e100),
      GO(" 1.235e+03|", "%10.3e|", 1234.5678),
      GO("1.000000 1.500000", "%f %F", 1.0, 1.5),
      GO("3.14| 3.14|3.14    |", "%.2f|%5.2f|%-8.2f|", 3.14159, 3.14159, 3.14159),
      GO("-0003.14 +00003.142 000003.142", "%08.2f %+010.3f %010.3f", -3.14159, 3.14159, 3.14159),
      GO("+3.00  3.00", "%+.2f % .2f", 3.0, 3.0),
      // Ties round to even on the exact binary value.
      GO("0 2 2 0.1 1.00", "%.0f %.0f %.0f %.1f %.2f", 0.5, 1.5, 2.5, 0.05, 1.005),
      GO("100000000000000000000.000000", "%f", 1e20),
      GO("-0.000", "%.3f", -0.0),
      GO("  0.00|", "%6.2f|", 1e-10),
      GO("1. 1.e+00", "%#.0f %#.0e", 1.0, 1.0),
      GO("4503599627370496p-52 8388608p-23 0p-1074", "%b %b %b", 1.0, 1.0f, 0.0),
      GO("0x1p+00 0x1.8p+00 -0X1.4P+03 0x0p+00", "%x %x %X %x", 1.0, 1.5, -10.0, 0.0),
      GO("0x1.0p+01 0x1.000p+00", "%.1x %.3x", 1.96875, 1.0),
      GO("%!d(float64=1.5) %!s(float32=2.5)", "%d %s", 1.5, 2.5f),
  });
}

// Positive infinity carries its plus sign without any flag, whereas NaN gets one under %+f but not
// under %+v. Precision has no effect on either.
TEST(FormatTest, NaNAndInfinities) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  Check({
      GO("NaN +Inf -Inf", "%v %v %v", nan, inf, -inf),
      GO("NaN +NaN  NaN", "%+v %+f % f", nan, nan, nan),
      GO("+Inf +Inf NaN", "%f %.2e %g", inf, inf, nan),
      GO("  NaN| +Inf|-Inf  |", "%5v|%05v|%-6v|", nan, inf, -inf),  // no zero padding
      GO("%!d(float64=NaN)", "%d", nan),
  });
}

// A null const char* must print as nil rather than be read as text. The bad-verb form for nil has
// no "type=" part.
TEST(FormatTest, NilOperands) {
  Check({
      GO("<nil>", "%v", nullptr),
      GO(" <nil>|", "%6v|", nullptr),
      GO("%!s(<nil>) %!d(<nil>)", "%s %d", nullptr, nullptr),
      GO("<nil>", "%T", nullptr),
      GO("<nil>", "%v", static_cast<const char*>(nullptr)),
  });
}

// A bad '*' operand is reported and consumed, and formatting goes on with the next one: "%*s" with
// 4.5 and "hi" still prints hi. A negative '*' width means left alignment, but a negative '*'
// precision is rejected. An index must come directly before the verb or a '*', so "%[1]2d" fails.
TEST(FormatTest, ArgumentErrors) {
  Check({
      GO("%!d(MISSING)", "%d"),
      GO("hi%!d(MISSING)", "hi%d"),
      GO("1 %!d(MISSING)", "%d %d", 1),
      GO("1%!(EXTRA string=x)", "%d", 1, "x"),
      GO("hi%!(EXTRA int=1, string=x, <nil>)", "hi", 1, "x", nullptr),
      GO("%!(NOVERB)", "%"),
      GO("abc%!(NOVERB)", "abc%-5"),
      GO("%!(BADWIDTH)hi", "%*s", 4.5, "hi"),
      GO("%!(BADPREC)hi", "%.*s", 4.5, "hi"),
      GO("%!(BADPREC)5", "%.*d", -1, 5),
      GO("%!(BADWIDTH)1", "%*d", 10000000, 1),
      GO("%!(BADWIDTH)%!d(MISSING)", "%*d"),
      GO("    1|1    |1    |", "%*d|%-*d|%*d|", 5, 1, 5, 1, -5, 1),
      GO("3.14", "%.*f", 2, 3.14159),
      GO("%!d(BADINDEX)", "%*[2]d", 7),
      GO("%!d(BADINDEX)", "%.[2]d", 7),
      GO("%!d(BADINDEX) %!d(BADINDEX) %!d(BADINDEX)", "%[3]d %[0]d %[x]d", 1, 2),
      GO("%!d(BADINDEX)", "%[1]2d", 1),
      GO("%!z(int=1) %!!(int=1) %!ä(int=1) %!ä(MISSING)", "%z %! %ä %ä", 1, 1, 1),
      GO("% 100%", "%5% 100%%"),
  });
}

// An explicit index also moves the position for what follows: after %#[1]x the next verb takes
// operand 2. In "%[3]*.[2]*[1]f" the width is operand 3 (6), the precision operand 2 (2) and the
// value operand 1 (12.0).
TEST(FormatTest, ArgumentIndexes) {
  Check({
      GO("22 11", "%[2]d %[1]d", 11, 22),
      GO("16 17 0x10 0x11", "%d %d %#[1]x %#x", 16, 17),
      GO(" 12.00", "%[3]*.[2]*[1]f", 12.0, 2, 6),
      GO("  4", "%[1]*d", 3, 4),
      GO("2", "%[2]d", 1, 2),  // reordered calls are not checked for leftovers
      GO("2 %!d(MISSING)", "%[2]d %d", 1, 2),
  });
}

// A list or map passes the whole spec to each element, so "%3d" pads every number and a wrong verb
// is reported inside the brackets, as in [%!s(int=1)].
TEST(FormatTest, ListsMapsAndCustomTypes) {
  std::vector<int> ints{1, 2};
  std::vector<std::string> strs{"a", "b"};
  // Filled out of order to show that the output follows the map's key order.
  std::map<std::string, int> m{{"b", 2}, {"a", 1}};
  std::vector<std::vector<int>> nested{{1}, {2, 3}};
  Check({
      GO("[1 2] [1 2] [a ff] [  1   2]", "%v %d %x %3d", ints, ints, std::vector<int>{10, 255}, ints),
      GO("[]int{1, 2} []int{}", "%#v %#v", ints, std::vector<int>{}),
      GO(R"([a b] ["a" "b"] []string{"a", "b"})", "%v %q %#v", strs, strs, strs),
      GO("[0.5 1e+21]", "%v", std::vector<double>{0.5, 1e21}),
      GO("[%!s(int=1)]", "%s", std::vector<int>{1}),
      GO(R"(map[a:1 b:2] map[string]int{"a":1, "b":2})", "%v %#v", m, m),
      GO("[[1] [2 3]] [][]int", "%v %T", nested, nested),
      GO("named named \"named\" 6e616d6564 |     named|", "%v %s %q %x |%10v|", Named{}, Named{}, Named{}, Named{},
         Named{}),
      GO("%!d(main.Named=named)", "%d", Named{}),
      GO("[named named]", "%v", std::vector<Named>(2)),
      GO("both main.Both{}", "%v %#v", Both{}, Both{}),
      GO("[104 105] hi 6869 \"hi\" []byte{0x68, 0x69}", "%v %s %x %q %#v", Blob{"hi"}, Blob{"hi"}, Blob{"hi"},
         Blob{"hi"}, Blob{"hi"}),
      GO("[h i] [  104   105]", "%c %5v", Blob{"hi"}, Blob{"hi"}),
      GO("[%!t(uint8=104)]", "%t", Blob{"h"}),
      GO("%!w(main.Named=named)", "%w", Named{}),
  });
}

TEST(FormatTest, TypeNames) {
  // Left empty on purpose: map key and element names come from default-constructed values, so no
  // entry is needed.
  std::map<std::string, int> m;
  Check({
      GO("int int64 uint8 uint64 float64 float32 string bool",
         "%T %T %T %T %T %T %T %T", 5, int64_t{5}, uint8_t{1}, uint64_t{1}, 1.5, 1.5f, "s", true),
      GO("[]int []string map[string]int", "%T %T %T", std::vector<int>{}, std::vector<std::string>{"x"}, m),
      GO("main.Named []uint8 *errors.errorString", "%T %T %T", Named{}, Blob{}, New("x")),
      GO("[]error int32", "%T %T", std::vector<Error>{}, U'x'),
      GO("  int|st", "%5T|%.2T", 1, "s"),
  });
  // Without a Go name the C++ name is the best there is.
  EXPECT_NE(Sprintf("%T", Plain{}).find("Plain"), std::string::npos);
}

TEST(FormatTest, WrappedErrors) {
  Error cause = New("boom");
  Error other = New("other");
  // A default-constructed Error is the nil error.
  Error nil_error;
  std::vector<int> wrapped;
  const FormatArg args[] = {FormatArg(cause), FormatArg(5), FormatArg(other), FormatArg(nil_error)};
  // Only non-nil errors under %w count; each index once, in order.
  std::string text = internal::Format("%[3]w %[2]w %[1]w %[3]w %[4]w %[1]v", args, &wrapped);
  // The operands are taken as 3, 2, 1, 3, 4 and 1. The int and the nil error are bad operands for
  // %w and print as such.
  EXPECT_EQ(text, "other %!w(int=5) boom other %!w(<nil>) boom");
  // Indexes are zero-based. %w names 2, 1, 0, 2 and 3 in turn; dropping the int at 1 and the nil
  // at 3 and removing the repeat leaves 0 and 2.
  EXPECT_EQ(wrapped, (std::vector<int>{0, 2}));

  Error err = Errorf("read %s: %w", "f", cause);
  EXPECT_EQ(err.Message(), "read f: boom");
  EXPECT_TRUE(Is(err, cause));
  EXPECT_FALSE(Is(err, other));
  EXPECT_FALSE(Is(Errorf("%v", cause), cause)) << "%v does not wrap";
  // Sprintf passes no list for wrapped errors, so here %w only prints the message.
  EXPECT_EQ(Sprintf("%w|%v|%q|%8v|", cause, cause, cause, cause), R"(boom|boom|"boom"|    boom|)");
}

TEST(FormatTest, Sprint) {
  // Blanks go between operands when neither side is a string.
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3.5, true), "a1 2bc3.5 true");
  // An empty pack takes its own branch in Sprint, as an array of zero operands would not compile.
  EXPECT_EQ(Sprint(), "");
  EXPECT_EQ(Sprint(nullptr, 1e6), "<nil> 1e+06");
}

TEST(FormatTest, PrinterPrimitivesForOtherKinds) {
  // What a custom kind gets when it formats itself through the primitives.
  auto run = [](auto fn, FormatSpec spec) {
    Printer p;
    fn(p, spec);
    // out() returns a reference, but the lambda's deduced return type is a plain std::string, so
    // the text is copied before the local Printer goes away.
    return p.out();
  };
  // The name passed here replaces the default "int" in the bad-verb text.
  auto as_int32 = [](Printer& p, const FormatSpec& s) { p.Int(7, s, "int32"); };
  EXPECT_EQ(run(as_int32, {.verb = 's'}), "%!s(int32=7)");
  EXPECT_EQ(run(as_int32, {.verb = 'd', .width = 3}), "  7");
  // Designated initializers must follow the field order of FormatSpec, so minus comes before
  // width.
  EXPECT_EQ(run([](Printer& p, const FormatSpec& s) { p.Pad("ab", s); }, {.minus = true, .width = 4}), "ab  ");
  // Two runes in six bytes still get two blanks, since padding counts runes.
  EXPECT_EQ(run([](Printer& p, const FormatSpec& s) { p.Pad("日本", s); }, {.width = 4}), "  日本");
  EXPECT_EQ(run([](Printer& p, const FormatSpec& s) { p.BadVerb(s, "civil.Date", "2024-01-02"); }, {.verb = 'd'}),
            "%!d(civil.Date=2024-01-02)");
  EXPECT_EQ(run([](Printer& p, const FormatSpec& s) { p.Nil(s); }, {.verb = 'q'}), "%!q(<nil>)");
  // The value is widened to double on the way in; passing 32 bits is what keeps the short form
  // 0.1.
  EXPECT_EQ(run([](Printer& p, const FormatSpec& s) { p.Float(0.1f, 32, s, "float32"); }, {.verb = 'v'}), "0.1");
}

}  // namespace
}  // namespace base
