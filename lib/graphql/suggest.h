#pragma once

// Name suggestions for "Did you mean ...?" messages.
//
// A candidate is kept when its distance to the typed text is at most
// floor(length in bytes * 0.4) + 1. The distance is 0 for equal texts, 1 for
// texts equal apart from letter case, else the edit distance (Levenshtein, in
// characters) of the lower-cased texts. Kept candidates are ordered by
// distance, ties in candidate order.

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace graphql {

std::vector<std::string> SuggestionList(std::string_view input, std::span<const std::string> candidates);

// "a" alone, "a or b", "a, b, or c", showing at most the first five items.
std::string OrList(std::span<const std::string> items);
// The same with every item in double quotes.
std::string QuotedOrList(std::span<const std::string> items);

// " Did you mean \"a\" or \"b\"?" (the leading blank included), or "" when
// there is nothing to suggest. With a sub-message: " Did you mean the enum
// value \"a\"?".
std::string DidYouMean(std::span<const std::string> suggestions);
std::string DidYouMean(std::string_view sub_message, std::span<const std::string> suggestions);

}  // namespace graphql
