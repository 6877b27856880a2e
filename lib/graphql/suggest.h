#pragma once

// Name suggestions for "Did you mean ...?" messages.
//
// Two rules are in use. Both keep a candidate when its distance to the typed
// text is at most floor(length * 0.4) + 1, count equal texts as distance 0
// and texts equal apart from letter case as distance 1, and otherwise compare
// the lower-cased texts by edit distance. They differ in the details:
//
// - SuggestionList, the system's own rule (schema loading and the checks of
//   directive arguments on schema elements): the length is counted in bytes,
//   the edit distance is Levenshtein's in characters, and ties keep the
//   candidates' order.
// - ValidationSuggestionList, the rule of the document validator, which
//   reproduces the reference tooling's messages: lengths and edits count
//   UTF-16 code units, swapping two adjacent characters is one edit, repeated
//   candidates are suggested once, and ties are ordered naturally (digit runs
//   compare as numbers: "f2" before "f10").

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace graphql {

std::vector<std::string> SuggestionList(std::string_view input, std::span<const std::string> candidates);
std::vector<std::string> ValidationSuggestionList(std::string_view input, std::span<const std::string> candidates);

// The natural order used for ties: texts compare by UTF-16 code units, except
// that runs of digits compare by their numeric value; a text that is a prefix
// of the other comes first. Negative, zero or positive.
int NaturalCompare(std::string_view a, std::string_view b);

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
