#include "lib/base/plural.h"

#include <array>
#include <cctype>
#include <utility>

namespace base {
namespace {

// Irregular plurals, singular → plural, lower case.
constexpr std::array<std::pair<std::string_view, std::string_view>, 24> kIrregular = {{
    {"calf", "calves"},  {"child", "children"}, {"echo", "echoes"},   {"foot", "feet"},     {"goose", "geese"},
    {"half", "halves"},  {"hero", "heroes"},    {"knife", "knives"},  {"leaf", "leaves"},   {"life", "lives"},
    {"loaf", "loaves"},  {"man", "men"},        {"mouse", "mice"},    {"person", "people"}, {"potato", "potatoes"},
    {"quiz", "quizzes"}, {"self", "selves"},    {"shelf", "shelves"}, {"thief", "thieves"}, {"tomato", "tomatoes"},
    {"tooth", "teeth"},  {"wife", "wives"},     {"wolf", "wolves"},   {"woman", "women"},
}};

// Words without a plural form, lower case.
constexpr std::array<std::string_view, 18> kUncountable = {
    "advice", "aircraft", "data", "deer",   "equipment", "feedback", "fish",  "information", "metadata",
    "money",  "moose",    "news", "police", "rice",      "series",   "sheep", "software",    "species",
};

char Lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }
bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsVowel(char c) {
  c = Lower(c);
  return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}

// The last word of a camel-case identifier: from its last capital letter that
// follows a lower-case letter or digit; the whole text when there is none.
size_t LastWordStart(std::string_view word) {
  for (size_t i = word.size(); i > 1; --i) {
    char c = word[i - 1];
    char prev = word[i - 2];
    if (IsUpper(c) && !IsUpper(prev)) return i - 1;
  }
  return 0;
}

// `suffix` in the case of `like` (upper-case when it is an upper-case letter).
std::string InCaseOf(char like, std::string_view suffix) {
  std::string out(suffix);
  if (IsUpper(like)) {
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

std::string Pluralize(std::string_view word) {
  if (word.empty()) return std::string();
  size_t start = LastWordStart(word);
  std::string_view head = word.substr(0, start);
  std::string_view last = word.substr(start);
  std::string lower = LowerCopy(last);
  for (std::string_view u : kUncountable) {
    if (lower == u) return std::string(word);
  }
  for (const auto& [singular, plural] : kIrregular) {
    if (lower != singular) continue;
    std::string out(head);
    std::string rest(plural);
    // An all-capital word stays all-capital; otherwise only the first letter
    // keeps its case.
    if (last.size() > 1 && IsUpper(last.back())) return out + InCaseOf('A', rest);
    if (IsUpper(last.front())) rest[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
    return out + rest;
  }

  std::string lw = LowerCopy(word);
  std::string out(word);
  char back = word.back();
  auto ends = [&](std::string_view s) { return lw.ends_with(s); };
  if (lw.size() >= 2 && lw.back() == 'y' && (!IsVowel(lw[lw.size() - 2]) || ends("quy"))) {
    out.pop_back();
    return out + InCaseOf(back, "ies");
  }
  if (ends("sis")) {
    out.erase(out.size() - 2);
    return out + InCaseOf(back, "es");
  }
  if (ends("s") || ends("x") || ends("z") || ends("ch") || ends("sh")) return out + InCaseOf(back, "es");
  return out + InCaseOf(back, "s");
}

}  // namespace base
