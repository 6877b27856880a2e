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
