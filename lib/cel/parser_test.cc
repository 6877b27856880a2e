/*
 * Exercises Parse through its public interface, mostly with tables that pair an expression with
 * its debug rendering or with part of its error message. Parsed turns either outcome into one
 * string, so the same comparison style serves both. Other tests look at the returned issues and
 * source positions directly, or generate long inputs to probe the depth and size limits at their
 * exact edges.
 */
#include "lib/cel/parser.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/cel/issues.h"

namespace cel {
namespace {

using ::testing::HasSubstr;

// Failures come back as text with the prefix "error: ", so a case that unexpectedly fails shows
// its message in the mismatch instead of dereferencing a missing tree.
std::string Parsed(std::string_view text, const ParserOptions& options = {}) {
  auto ast = Parse(text, options);
  if (!ast.ok()) return "error: " + ast.error().Message();
  return ToDebugString(*ast->root);
}

// In most tables want is the complete rendering; in the Errors test it is only a fragment of the
// message.
struct Case {
  std::string text;
  std::string want;
};

// The rendering writes every operator as a prefix call, so grouping that is implicit in the source
// becomes visible: 1 - 2 - 3 must come out with the first subtraction innermost.
TEST(ParserTest, Grammar) {
  const Case cases[] = {
      // Precedence and associativity.
      {"a || b && c", "_||_(a, _&&_(b, c))"},
      {"a && b || c", "_||_(_&&_(a, b), c)"},
      {"1 + 2 * 3 % 4", "_+_(1, _%_(_*_(2, 3), 4))"},
      {"1 - 2 - 3", "_-_(_-_(1, 2), 3)"},
      {"a < b == c != d", "_!=_(_==_(_<_(a, b), c), d)"},
      {"a + 1 in [1] && x >= y", "_&&_(@in(_+_(a, 1), [1]), _>=_(x, y))"},
      {"a ? b : c ? d : e", "_?_:_(a, b, _?_:_(c, d, e))"},
      {"a || b ? c : d", "_?_:_(_||_(a, b), c, d)"},
      {"(1 + 2) * 3", "_*_(_+_(1, 2), 3)"},
      // Chains of one logical operator are balanced.
      {"a || b || c || d", "_||_(_||_(a, b), _||_(c, d))"},
      {"a && b && c", "_&&_(_&&_(a, b), c)"},
      // Unary operators: pairs cancel; one minus before a number is its sign.
      {"!a", "!_(a)"},
      {"!!a", "a"},
      {"!!!a", "!_(a)"},
      {"-x", "-_(x)"},
      {"--x", "x"},
      {"-1", "-1"},
      {"- 1", "-1"},
      {"-(1)", "-_(1)"},
      {"--1", "1"},
      {"---1", "-_(1)"},
      {"-1.5", "-1.5"},
      {"-x.y", "-_(x.y)"},
      {"1 - -1", "_-_(1, -1)"},
      // Members.
      {"a.b.c", "a.b.c"},
      {".a.b", ".a.b"},
      {"a.b(1, 2)", "a.b(1, 2)"},
      {"f()", "f()"},
      {".f(x)", ".f(x)"},
      {"a[0][b]", "_[_](_[_](a, 0), b)"},
      {"a.b[0].c()", "_[_](a.b, 0).c()"},
      // Keywords and quoted names as fields.
      {"vars.in", "vars.in"},
      {"a.true.false.null", "a.true.false.null"},
      {"a.if", "a.if"},
      {"m.`content-type`", "m.content-type"},
      {"m.`a.b/c d`", "m.a.b/c d"},
      // Aggregates, with optional trailing commas.
      {"[]", "[]"},
      {"[1, 2,]", "[1, 2]"},
      {"[,]", "[]"},
      {"{}", "{}"},
      {"{'a': 1, b: [2],}", "{\"a\": 1, b: [2]}"},
      {"T{}", "T{}"},
      {"a.b.T{x: 1, in: 2,}", "a.b.T{x: 1, in: 2}"},
      {".a.T{x: {}}", ".a.T{x: {}}"},
      {"x ? a.T{} : b", "_?_:_(x, a.T{}, b)"},
      // Whitespace and comments.
      {"a // note\n\t+\f\r\n b // end", "_+_(a, b)"},
  };
  // The streamed text names the failing row, and EXPECT lets the remaining rows run.
  for (const Case& c : cases) EXPECT_EQ(Parsed(c.text), c.want) << c.text;
}

// Renderings are normalized, so each row checks the value and not the spelling: 0x1F prints as 31
// and 1e3 as 1000.0. The int, uint and double rows include the largest accepted values, and 1e-400
// checks that underflow yields zero instead of an issue.
TEST(ParserTest, Literals) {
  const Case cases[] = {
      {"0", "0"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"9223372036854775807", "9223372036854775807"},
      {"0x1F", "31"},
      {"-0x10", "-16"},
      {"0u", "0u"},
      {"18446744073709551615U", "18446744073709551615u"},
      {"0xFFu", "255u"},
      {"1.5", "1.5"},
      {".5", "0.5"},
      {"1e3", "1000.0"},
      {"2.5E-1", "0.25"},
      {"1e-400", "0.0"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"007", "7"},
      {"true", "true"},
      {"null", "null"},
      {R"("a'b")", R"("a'b")"},
      {R"('a"b')", R"("a\"b")"},
      {R"("""x"y""z""")", R"("x\"y\"\"z")"},
      {"'''a\nb'''", R"("a\nb")"},
      {R"(r"\n\x")", R"("\\n\\x")"},
      {R"(R'\')", R"("\\")"},
      {R"(r'''a\''')", R"("a\\")"},
      {R"("\a\b\f\n\r\t\v\\\?\"\'\`")", R"("\a\b\f\n\r\t\v\\?\"'`")"},
      {R"("\x41\101\u00e9\U0001F431")", R"("AAé🐱")"},
      {R"("\377")", R"("ÿ")"},
      {R"(b"\377\xff")", R"(b"\xff\xff")"},
      {R"(b"ÿ")", R"(b"ÿ")"},
      {R"(b"\u00ff")", R"(b"ÿ")"},
      {R"(br'\x')", R"(b"\\x")"},
      {R"(B"a")", R"(b"a")"},
      {"'é🐱'", R"("é🐱")"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parsed(c.text), c.want) << c.text;
}

// A comprehension prints its loop variable, range, accumulator name, initial value, condition,
// step and result, in that order. The last rows use macro names with another argument count or
// call form, which must remain plain calls.
TEST(ParserTest, Macros) {
  const Case cases[] = {
      {"has(a.b)", "a.b~test-only"},
      {"has(a.b.c)", "a.b.c~test-only"},
      {"x.has(a.b)", "x.has(a.b)"},
      {"[1].all(x, x > 0)",
       "__comprehension__(x, [1], @result, true, @not_strictly_false(@result), _&&_(@result, _>_(x, 0)), @result)"},
      {"m.exists(k, k == 'a')",
       "__comprehension__(k, m, @result, false, @not_strictly_false(!_(@result)), _||_(@result, _==_(k, \"a\")), "
       "@result)"},
      {"l.exists_one(x, x)",
       "__comprehension__(x, l, @result, 0, true, _?_:_(x, _+_(@result, 1), @result), _==_(@result, 1))"},
      {"l.map(x, x * 2)", "__comprehension__(x, l, @result, [], true, _+_(@result, [_*_(x, 2)]), @result)"},
      {"l.map(x, x > 1, x * 2)",
       "__comprehension__(x, l, @result, [], true, _?_:_(_>_(x, 1), _+_(@result, [_*_(x, 2)]), @result), @result)"},
      {"l.filter(x, x > 1)",
       "__comprehension__(x, l, @result, [], true, _?_:_(_>_(x, 1), _+_(@result, [x]), @result), @result)"},
      // Other shapes are ordinary calls.
      {"l.all(x)", "l.all(x)"},
      {"all(l, x, y)", "all(l, x, y)"},
      {"has(a.b, c)", "has(a.b, c)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Parsed(c.text), c.want) << c.text;
}

// The full message also holds a location and a source excerpt, so the rows match a fragment.
// Literal rows sit just beyond the accepted range, for example 18446744073709551616u, one more
// than the largest uint.
TEST(ParserTest, Errors) {
  const Case cases[] = {
      {"", "Syntax error: unexpected end of input"},
      {"a +", "Syntax error: unexpected end of input"},
      {"a b", "Syntax error: unexpected 'b'"},
      {"(a", "Syntax error: expected ')' but found end of input"},
      {"[1 2]", "Syntax error: expected ']' but found '2'"},
      {"f(1,)", "Syntax error: unexpected ')'"},
      {"{1}", "Syntax error: expected ':' but found '}'"},
      {"a.", "expected a field or method name after '.' but found end of input"},
      {"a ? b ? c : d : e", "Syntax error: expected ':' but found '?'"},
      {"1 = 2", "unexpected character '=' (equality is '==')"},
      {"a & b", "unexpected character '&'"},
      {"a # b", "unexpected character '#'"},
      {"'é' + ü", "unexpected character 'ü'"},
      {"\"abc", "unterminated string literal"},
      {"'a\nb'", "unterminated string literal (newline before the closing quote)"},
      {"'''abc''", "unterminated string literal"},
      {R"("\q")", R"(invalid escape sequence "\\q")"},
      {R"("\x4")", R"(invalid escape sequence "\\x")"},
      {R"("\400")", R"(invalid escape sequence "\\4")"},
      {R"("\ud800")", "invalid code point in escape sequence"},
      {R"("\U00110000")", "invalid code point in escape sequence"},
      {"a.`b", "unterminated quoted identifier"},
      {"a.`b!c`", "quoted identifiers may hold only"},
      {"a.`b`()", "a quoted identifier cannot name a method"},
      {"`b`", "Syntax error: unexpected '`b`'"},
      {"a.?b", "unsupported syntax '.?'"},
      {"a[?0]", "unsupported syntax '[?'"},
      {"if", "reserved identifier: if"},
      {"while(x)", "reserved identifier: while"},
      {"9223372036854775808", "invalid int literal"},
      {"-9223372036854775809", "invalid int literal"},
      {"18446744073709551616u", "invalid uint literal"},
      {"1e999", "invalid double literal"},
      {"-1.8e308", "invalid double literal"},
      {"has(a)", "invalid argument to has() macro"},
      {"has(a[0])", "invalid argument to has() macro"},
      {"l.all(1, true)", "argument must be a simple name"},
      {"l.map(.x, x)", "argument must be a simple name"},
  };
  for (const Case& c : cases) EXPECT_THAT(Parsed(c.text), HasSubstr(c.want)) << c.text;
}

// Holds three problems that do not stop the parser: a reserved name, an int that is too large and
// a has() argument that is not a selection. They must be reported together in source order.
TEST(ParserTest, ReportsEveryNonSyntaxIssue) {
  auto ast = Parse("if + 99999999999999999999 + has(x)");
  ASSERT_FALSE(ast.ok());
  const auto* issues = base::As<IssuesError>(ast.error());
  ASSERT_NE(issues, nullptr);
  // Asserted rather than expected, because the lines below index the vector.
  ASSERT_EQ(issues->issues().size(), 3u);
  EXPECT_EQ(issues->issues()[0].message, "reserved identifier: if");
  EXPECT_EQ(issues->issues()[1].message, "invalid int literal");
  EXPECT_EQ(issues->issues()[2].message, "invalid argument to has() macro");
}

TEST(ParserTest, IssueFormat) {
  // The c has offset 8 and its line starts at 4, so it is in column 5, with four dots ahead of the
  // caret.
  EXPECT_EQ(Parsed("a +\n  b c"),
            "error: ERROR: <input>:2:5: Syntax error: unexpected 'c'\n"
            " |   b c\n"
            " | ....^");
  // Columns count code points; wide characters get wide dots.
  EXPECT_EQ(Parsed("'日本' + 1 ="),
            "error: ERROR: <input>:1:10: Syntax error: unexpected character '=' (equality is '==')\n"
            " | '日本' + 1 =\n"
            " | .\uff0e\uff0e......^");
  // The tab counts as one column and is shown as one space in the excerpt, which keeps the caret
  // aligned under the backslash in column 3.
  EXPECT_EQ(Parsed("\t\"\\q\""),
            "error: ERROR: <input>:1:3: Syntax error: invalid escape sequence \"\\\\q\"\n"
            " |  \"\\q\"\n"
            " | ..^");
}

// A count of zero or less gives an empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ParserTest, RecursionLimit) {
  // Nesting just inside the limit parses; one more level is refused, whether
  // it comes from parentheses, lists, calls, operator chains or selections.
  EXPECT_EQ(Parsed(Repeat("(", 249) + "1" + Repeat(")", 249)), "1");
  // The expression as a whole takes one level, so 250 further levels make 251 and exceed the
  // default limit of 250.
  const std::string too_deep[] = {
      Repeat("(", 250) + "1" + Repeat(")", 250),
      Repeat("[", 251) + Repeat("]", 251),  // the innermost list holds no expression
      Repeat("f(", 251) + Repeat(")", 251),
      "1" + Repeat(" + 1", 250),
      "a" + Repeat(".b", 250),
      "a" + Repeat("[0]", 250),
      Repeat("x ? y : ", 250) + "z",
  };
  for (const std::string& text : too_deep) {
    // Only the first 20 characters are printed on failure, as the inputs are long.
    EXPECT_THAT(Parsed(text), HasSubstr("expression recursion limit exceeded: 250")) << text.substr(0, 20);
  }
  // Far deeper input fails the same way instead of exhausting the stack.
  EXPECT_THAT(Parsed(Repeat("[", 99999)), HasSubstr("expression recursion limit exceeded: 250"));
  // A minus before a parenthesis is not a number's sign, so this input alternates between the
  // unary and the parenthesis code at every level.
  EXPECT_THAT(Parsed(Repeat("-(", 50000)), HasSubstr("expression recursion limit exceeded"));
  // Long chains of one logical operator nest only logarithmically.
  EXPECT_EQ(Parsed("a" + Repeat(" || a", 5000)).substr(0, 12), "_||_(_||_(_|");
  ParserOptions low;
  // Small enough to count by hand: the outer expression and two pairs of parentheses make 3, and a
  // third pair makes 4.
  low.max_recursion_depth = 3;
  EXPECT_EQ(Parsed("((1))", low), "1");
  EXPECT_THAT(Parsed("(((1)))", low), HasSubstr("expression recursion limit exceeded: 3"));
}

// Uses two-byte characters so that a limit counted in bytes would give a different result: the
// first text fits as 9 code points although it has 16 bytes.
TEST(ParserTest, SizeLimitCountsCodePoints) {
  ParserOptions options;
  options.max_expression_size = 10;
  EXPECT_EQ(Parsed("'ééééééé'", options), "\"ééééééé\"");  // 9 code points, 16 bytes
  EXPECT_EQ(Parsed("'ééééééééé'", options),
            "error: ERROR: <input>: expression code point size exceeds limit: size: 11, limit 10");
  // The two quotes count as well, so 99998 characters land exactly on the default limit of 100000
  // and one more exceeds it.
  EXPECT_THAT(Parsed("'" + Repeat("x", 99998) + "'"), ::testing::StartsWith("\"xxx"));
  EXPECT_THAT(Parsed("'" + Repeat("x", 99999) + "'"), HasSubstr("size: 100001, limit 100000"));
}

TEST(ParserTest, InvalidUtf8) {
  // The quote and the a take columns 1 and 2, so the bad byte is reported in column 3. No source
  // excerpt follows the message.
  EXPECT_EQ(Parsed("'a\xff'"), "error: ERROR: <input>:1:3: the expression is not valid UTF-8");
}

// Offsets run over the entire text, with the newline at 3 counted: the second line starts at 4, b
// is at 5 and its dot at 6.
TEST(ParserTest, IdsAndPositions) {
  auto ast = Parse("a +\n b.c");
  ASSERT_TRUE(ast.ok());
  EXPECT_EQ(ast->source_info.line_offsets, std::vector<int32_t>{4});
  const CallExpr* plus = ast->root->As<CallExpr>();
  // The argument lookups below need a call at the root, so the test stops here if the cast fails.
  ASSERT_NE(plus, nullptr);
  EXPECT_EQ(ast->source_info.Offset(ast->root->id), 2);          // the operator
  EXPECT_EQ(ast->source_info.Offset(plus->args[0]->id), 0);      // a
  EXPECT_EQ(ast->source_info.Offset(plus->args[1]->id), 6);      // the dot of b.c
  // Positions are looked up by id, so two nodes sharing one would also share a position.
  EXPECT_NE(plus->args[0]->id, plus->args[1]->id);
}

}  // namespace
}  // namespace cel
