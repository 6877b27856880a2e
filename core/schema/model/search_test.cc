/*
 * Pins the exact text of search column expressions, names and quoted identifiers, with no server
 * needed. The expected names contain hashes of the whole expression, so even a changed space in
 * its format fails these tests.
 */
#include "core/schema/model/search.h"

#include <gtest/gtest.h>

#include <string>

namespace tessaro::model {
namespace {

TEST(SearchColumnTest, ExpressionAndName) {
  EXPECT_EQ(SearchColumnExpression({"title"}, "english"),
            "to_tsvector('english'::regconfig, COALESCE(title, ''::text))");
  EXPECT_EQ(SearchColumnExpression({"title", "body"}, "english"),
            "(to_tsvector('english'::regconfig, COALESCE(title, ''::text)) || "
            "to_tsvector('english'::regconfig, COALESCE(body, ''::text)))");
  // Three columns are the shortest list that shows the nesting goes to the left.
  EXPECT_EQ(SearchColumnExpression({"a", "b", "c"}, "simple"),
            "((to_tsvector('simple'::regconfig, COALESCE(a, ''::text)) || "
            "to_tsvector('simple'::regconfig, COALESCE(b, ''::text))) || "
            "to_tsvector('simple'::regconfig, COALESCE(c, ''::text)))");

  EXPECT_EQ(SearchColumnName("posts", {"title"}, "english"), "posts_s_2b1d4fd7");
  EXPECT_EQ(SearchColumnName("posts", {"title", "body"}, "english"), "posts_s_3afe6428");
  // The order of the columns is part of the expression, and so of the name.
  EXPECT_EQ(SearchColumnName("posts", {"body", "title"}, "english"), "posts_s_b2824020");
  // The language is not a visible part of the name; it counts only through the hashed expression.
  EXPECT_NE(SearchColumnName("posts", {"title"}, "german"), "posts_s_2b1d4fd7");

  // The vector type is spelled out because a bare {} would fit both the span and the vector
  // overload.
  EXPECT_EQ(SearchColumnExpression(std::vector<std::string>{}, "english"), "");
  EXPECT_EQ(SearchColumnName("posts", std::vector<std::string>{}, "english"), "");
}

TEST(SearchColumnTest, LongPluralIsCutTo48Bytes) {
  const std::string plural(60, 'p');
  std::string name = SearchColumnName(plural, {"title"}, "english");
  // The hash equals the one for `posts` above, since the plural is not part of the hashed
  // expression.
  EXPECT_EQ(name, std::string(48, 'p') + "_s_2b1d4fd7");
  EXPECT_EQ(name.size(), 59u);
  // Plurals equal in their first 48 bytes give the same name.
  EXPECT_EQ(SearchColumnName(plural + "x", {"title"}, "english"), name);
}

TEST(SearchColumnTest, NamesAndLanguagesAreQuoted) {
  struct Case {
    std::string name;
    std::string want;
  };
  // `user` and `order` pass the character test and are caught by the keyword list; the other
  // quoted names fail on a character, `1a` already on its first.
  const Case cases[] = {
      {"title", "title"},
      {"_x1", "_x1"},
      {"abort", "abort"},  // unreserved keyword
      {"user", "\"user\""},
      {"order", "\"order\""},
      {"Title", "\"Title\""},
      {"a$b", "\"a$b\""},
      {"1a", "\"1a\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"x)); DROP TABLE t; --", "\"x)); DROP TABLE t; --\""},
  };
  for (const Case& c : cases) EXPECT_EQ(QuoteIdentIfNeeded(c.name), c.want) << c.name;

  // Two quoting rules meet here: the language is a string literal, which doubles the single quote,
  // and the column is an identifier, which doubles the double quote.
  EXPECT_EQ(SearchColumnExpression({"Body\"x"}, "it's"),
            "to_tsvector('it''s'::regconfig, COALESCE(\"Body\"\"x\", ''::text))");
}

}  // namespace
}  // namespace tessaro::model
