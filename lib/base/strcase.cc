/*
 * Converts identifiers to camel or snake case in one pass over the trimmed text, judging a letter
 * by its neighbours in the input rather than in the output. Both camel forms share Camel and
 * differ in the first letter. The letter tests cover ASCII ranges, so the bytes of other
 * characters pass through unchanged.
 */
#include "lib/base/strcase.h"

namespace base {

namespace {

bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsDelimiter(char c) { return c == '_' || c == '-' || c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
char Upper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
char Lower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Camel(std::string_view in, bool upper_first) {
  std::string_view s = Trim(in);
  std::string out;
  out.reserve(s.size());
  bool after_delimiter = false;
  bool first = true;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsDelimiter(c)) {
      after_delimiter = true;
      continue;
    }
    if (first) {
      out += upper_first ? Upper(c) : Lower(c);
      first = false;
      after_delimiter = false;
      continue;
    }
    if (after_delimiter) {
      out += Upper(c);
      after_delimiter = false;
      continue;
    }
    // Reading s[i - 1] is in range: the first character either set `first` to false or was a
    // delimiter, and both paths end in continue.
    char prev = s[i - 1];
    char next = i + 1 < s.size() ? s[i + 1] : '\0';
    if (IsDigit(prev)) {
      out += Lower(c);
    } else if (IsLower(prev)) {
      out += c;
    } else if (IsUpper(c) && IsUpper(prev) && IsLower(next)) {
      // In SQLTable the T stands between L and a, so it opens a word and stays upper-case, while Q
      // and L are lowered.
      out += c;
    } else {
      out += Lower(c);
    }
  }
  return out;
}

}  // namespace

std::string ToCamelCase(std::string_view s) { return Camel(s, true); }
std::string ToLowerCamelCase(std::string_view s) { return Camel(s, false); }

std::string ToSnakeCase(std::string_view in) {
  std::string_view s = Trim(in);
  std::string out;
  out.reserve(s.size() + 4);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (IsDelimiter(c)) {
      // Looking at the last output character merges a run such as " - " into one "_". A leading
      // "-" or "_" still yields one.
      if (out.empty() || out.back() != '_') out += '_';
      continue;
    }
    if (IsUpper(c)) {
      char prev = i > 0 ? s[i - 1] : '\0';
      char next = i + 1 < s.size() ? s[i + 1] : '\0';
      // A digit before the capital makes no boundary, and neither does a capital at the end of a
      // run: ABC gives abc.
      bool boundary = IsLower(prev) || (IsUpper(prev) && IsLower(next));
      if (boundary && !out.empty() && out.back() != '_') out += '_';
      out += Lower(c);
      continue;
    }
    out += c;
  }
  return out;
}

}  // namespace base
