/*
 * Checks the scanner from outside through Scan: where statements are cut, which comments and
 * positions go with them, and the exact text of errors. Driver makes a scanner with the three
 * switches on, Split reduces a successful scan to statement texts, and ScanError reduces a failed
 * one to its message. Each scan starts from a new Scanner, so nothing carries over between cases.
 */
#include "sql/migrate/scan.h"

#include "gmock/gmock.h"
#include "gtest/gtest.h"

namespace tessaro::sqlmigrate {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::string> Texts(const std::vector<Stmt>& stmts) {
  std::vector<std::string> out;
  for (const Stmt& s : stmts) out.push_back(s.Text);
  return out;
}

Scanner Driver() {
  Scanner s;
  s.BeginBlocks = s.AtomicBodies = s.DollarQuotes = true;
  return s;
}

// The scanner comes in by value, so a caller can pass one with other switches. A failed scan is
// recorded by the EXPECT and gives an empty list, as there is no value to read.
std::vector<std::string> Split(std::string_view text, Scanner s = Driver()) {
  auto stmts = s.Scan(text);
  EXPECT_TRUE(stmts.ok()) << stmts.error().Message();
  return stmts.ok() ? Texts(*stmts) : std::vector<std::string>{};
}

std::string ScanError(std::string_view text) {
  auto stmts = Driver().Scan(text);
  return stmts.ok() ? "no error" : stmts.error().Message();
}

// The comment-only text gives no statement because both comments are closed, while "-- end"
// without a line break is left over as statement text.
TEST(ScannerTest, Splitting) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  \n\t -- only a comment\n/* and a block */", {}},
      {"SELECT 1; SELECT 2", {"SELECT 1;", "SELECT 2"}},
      {"SELECT (1;2); SELECT ';' , \";\", `;`", {"SELECT (1;2);", "SELECT ';' , \";\", `;`"}},
      {"SELECT $$a;b$$; SELECT $x$ $$;$$ $x$;", {"SELECT $$a;b$$;", "SELECT $x$ $$;$$ $x$;"}},
      // $1 is no dollar-quote tag.
      {"SELECT $1; SELECT $2", {"SELECT $1;", "SELECT $2"}},
      {"SELECT 1 -- x;y\n; SELECT /* ; */ 2;", {"SELECT 1 -- x;y\n;", "SELECT /* ; */ 2;"}},
      {"SELECT 'it''s; fine';", {"SELECT 'it''s; fine';"}},
      // An unclosed dollar quote runs to the end.
      {"SELECT $$ a; b", {"SELECT $$ a; b"}},
      // A trailing line comment without a line break is a statement of its own.
      {"SELECT 1;\n-- end", {"SELECT 1;", "-- end"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Split(c.text), c.want) << c.text;
}

TEST(ScannerTest, CommentsAndPositions) {
  auto stmts = Driver().Scan("-- a\n-- b\nSELECT 1;\n\n-- lost\n\nSELECT 2;\n/* c */ SELECT 3;\n-- trailing\n");
  ASSERT_TRUE(stmts.ok()) << stmts.error().Message();
  ASSERT_EQ(stmts->size(), 3u);
  EXPECT_THAT((*stmts)[0].Comments, ElementsAre("-- a\n", "-- b\n"));
  // The two comment lines take 5 bytes each, so the statement starts at 10.
  EXPECT_EQ((*stmts)[0].Pos, 10);
  // The blank line after "-- lost" cuts it off from this statement.
  EXPECT_THAT((*stmts)[1].Comments, IsEmpty());
  EXPECT_EQ((*stmts)[1].Text, "SELECT 2;");
  EXPECT_THAT((*stmts)[2].Comments, ElementsAre("/* c */"));
  EXPECT_EQ((*stmts)[2].Text, "SELECT 3;");
}

TEST(ScannerTest, Directives) {
  auto stmts = Driver().Scan(
      "-- kelvo:nolint ds101\n/*kelvo:nolint ds102*/\n/* kelvo:nolint x */\n#kelvo:txmode none\n# kelvo:txmode "
      "all\nSELECT 1;");
  ASSERT_TRUE(stmts.ok()) << stmts.error().Message();
  ASSERT_EQ(stmts->size(), 1u);
  EXPECT_THAT((*stmts)[0].Directive("nolint"), ElementsAre("ds101", "ds102"));
  EXPECT_THAT((*stmts)[0].Directive("txmode"), ElementsAre("none"));
}

TEST(ScannerTest, Delimiters) {
  auto stmts = Driver().Scan("-- kelvo:delimiter //\nSELECT 1//\nSELECT 2//");
  ASSERT_TRUE(stmts.ok()) << stmts.error().Message();
  EXPECT_THAT(Texts(*stmts), ElementsAre("SELECT 1", "SELECT 2"));
  EXPECT_EQ((*stmts)[0].Pos, 0);
  // Counted from the line after the directive: "SELECT 1//" takes 10 bytes and the line break is
  // the eleventh.
  EXPECT_EQ((*stmts)[1].Pos, 11);

  EXPECT_EQ(Split("DELIMITER //\nSELECT 1; SELECT 2//\nDELIMITER ;\nSELECT 3;"),
            (std::vector<std::string>{"SELECT 1; SELECT 2", "SELECT 3;"}));
  // The backslash and the n arrive as two characters and are turned into a real line break, which
  // then ends each statement.
  EXPECT_EQ(Split("delimiter '\\n'\nSELECT 1\nSELECT 2\n"), (std::vector<std::string>{"SELECT 1", "SELECT 2"}));
  EXPECT_EQ(ScanError("-- kelvo:delimiter //"), "1:0: no input found after delimiter \"//\"");
  EXPECT_EQ(ScanError("DELIMITER ''\nSELECT 1"), "empty delimiter");
}

TEST(ScannerTest, CompoundBodies) {
  std::string atomic =
      "CREATE FUNCTION f() RETURNS int LANGUAGE SQL BEGIN ATOMIC\n  SELECT 1;\n  SELECT 2;\nEND;\nSELECT 3;";
  EXPECT_EQ(Split(atomic), (std::vector<std::string>{
                               "CREATE FUNCTION f() RETURNS int LANGUAGE SQL BEGIN ATOMIC\n  SELECT 1;\n  SELECT "
                               "2;\nEND;",
                               "SELECT 3;"}));
  // Without the switches each ";" cuts: the head with SELECT 1, then SELECT 2, END and SELECT 3.
  EXPECT_EQ(Split(atomic, Scanner{}).size(), 4u);

  EXPECT_EQ(Split("BEGIN; SELECT 1;"), (std::vector<std::string>{"BEGIN;", "SELECT 1;"}));
  // BEGIN WORK looks like the start of a block, but no END follows, so the text is split as usual.
  EXPECT_EQ(Split("BEGIN WORK; SELECT 1;"), (std::vector<std::string>{"BEGIN WORK;", "SELECT 1;"}));
  EXPECT_EQ(Split("DO BEGIN x := 1; IF x THEN y; END IF; END; SELECT 1;"),
            (std::vector<std::string>{"DO BEGIN x := 1; IF x THEN y; END IF; END;", "SELECT 1;"}));
}

TEST(ScannerTest, Errors) {
  EXPECT_EQ(ScanError("SELECT 1;\nSELECT 'x"), "2:8: unclosed quote '\\''");
  EXPECT_EQ(ScanError("SELECT \"x"), "1:8: unclosed quote '\"'");
  // Two spaces plus the nine characters through ")" give 11.
  EXPECT_EQ(ScanError("SELECT 1;\n  SELECT 2)"), "2:11: unexpected ')'");
  EXPECT_EQ(ScanError("SELECT (1"), "1:8: unclosed '('");
  // The comment has no line break at its end, so it is scanned as statement text and the
  // apostrophe opens a quote.
  EXPECT_EQ(ScanError("SELECT 1;\n-- it's"), "2:6: unclosed quote '\\''");
}

}  // namespace
}  // namespace tessaro::sqlmigrate
