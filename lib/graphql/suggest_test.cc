#include "lib/graphql/suggest.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace graphql {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SuggestTest, SuggestionList) {
  const std::vector<std::string> colors = {"RED", "GREEN", "BLUE", "GREY"};
  // Closest first, ties in candidate order.
  EXPECT_THAT(SuggestionList("GREN", colors), ElementsAre("GREEN", "GREY", "RED"));
  // Equal apart from case counts as distance 1, ahead of any edit.
  EXPECT_THAT(SuggestionList("grey", colors), ElementsAre("GREY", "RED", "GREEN"));
  // Threshold floor(len * 0.4) + 1: two edits for a 3-letter text, one for 2.
  EXPECT_THAT(SuggestionList("rde", colors), ElementsAre("RED"));
  EXPECT_THAT(SuggestionList("RD", colors), ElementsAre("RED"));
  EXPECT_THAT(SuggestionList("X", colors), IsEmpty());
  EXPECT_THAT(SuggestionList("", std::vector<std::string>{"a", "ab"}), ElementsAre("a"));
  // Distances count characters, not bytes.
  EXPECT_THAT(SuggestionList("caf\xC3\xA9", std::vector<std::string>{"cafe", "cafes"}), ElementsAre("cafe", "cafes"));
}

TEST(SuggestTest, ValidationSuggestionList) {
  // A transposition is one edit; ties are ordered naturally; repeated
  // candidates are suggested once.
  const std::vector<std::string> names = {"bca", "abc", "acb", "abc"};
  EXPECT_THAT(ValidationSuggestionList("bac", names), ElementsAre("abc", "bca", "acb"));
  EXPECT_THAT(SuggestionList("bac", names), ElementsAre("bca", "abc", "acb", "abc"));
  const std::vector<std::string> numbered = {"f10", "f2", "f1"};
  EXPECT_THAT(ValidationSuggestionList("fxx", numbered), ElementsAre("f1", "f2", "f10"));
  // Lengths and edits count UTF-16 units for the validator (an emoji is two,
  // so one edit is allowed and two are needed), bytes and characters for the
  // system's rule (two edits allowed, two needed).
  const std::vector<std::string> ab = {"ab"};
  EXPECT_THAT(ValidationSuggestionList("\xF0\x9F\x98\x80", ab), IsEmpty());
  EXPECT_THAT(SuggestionList("\xF0\x9F\x98\x80", ab), ElementsAre("ab"));
}

TEST(SuggestTest, NaturalCompare) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {"a2", "a10", -1},
      {"a10", "a2", 1},
      {"a", "a", 0},
      {"a", "ab", -1},
      {"B", "a", -1},
      // A leading zero is a number of its own: "a01" reads as a, 0, 1.
      {"a01", "a1", -1},
      {"a1", "a01", 1},
      {"x9y", "x10", -1},
      {"abc", "abd", -1},
  };
  for (const Case& c : cases) {
    const int got = NaturalCompare(c.a, c.b);
    EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
  }
}

TEST(SuggestTest, Lists) {
  const std::vector<std::string> six = {"a", "b", "c", "d", "e", "f"};
  EXPECT_EQ(OrList(std::span(six).first(1)), "a");
  EXPECT_EQ(OrList(std::span(six).first(2)), "a or b");
  EXPECT_EQ(OrList(std::span(six).first(3)), "a, b, or c");
  EXPECT_EQ(QuotedOrList(six), "\"a\", \"b\", \"c\", \"d\", or \"e\"");
  EXPECT_EQ(DidYouMean(std::span(six).first(2)), " Did you mean \"a\" or \"b\"?");
  EXPECT_EQ(DidYouMean("the enum value", std::span(six).first(1)), " Did you mean the enum value \"a\"?");
  EXPECT_EQ(DidYouMean({}), "");
}

}  // namespace
}  // namespace graphql
