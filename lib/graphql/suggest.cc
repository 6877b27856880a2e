#include "lib/graphql/suggest.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "lib/base/unicode.h"

namespace graphql {

namespace {

constexpr size_t kMaxShown = 5;

std::u32string Lower(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t size = 0;
    char32_t r = base::utf8::Decode(s, &size);
    out.push_back(base::unicode::ToLower(r));
    s.remove_prefix(size == 0 ? 1 : size);
  }
  return out;
}

size_t Levenshtein(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> row(b.size() + 1);
  std::iota(row.begin(), row.end(), 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      size_t up = row[j];
      size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + cost});
      diag = up;
    }
  }
  return row[b.size()];
}

std::string Join(std::span<const std::string> items, bool quoted) {
  std::vector<std::string> shown;
  for (size_t i = 0; i < items.size() && i < kMaxShown; ++i) {
    shown.push_back(quoted ? "\"" + items[i] + "\"" : items[i]);
  }
  switch (shown.size()) {
    case 0:
      return "";
    case 1:
      return shown[0];
    case 2:
      return shown[0] + " or " + shown[1];
    default:
      break;
  }
  std::string out;
  for (size_t i = 0; i + 1 < shown.size(); ++i) out += shown[i] + ", ";
  return out + "or " + shown.back();
}

}  // namespace

std::vector<std::string> SuggestionList(std::string_view input, std::span<const std::string> candidates) {
  const size_t threshold = std::max<size_t>(1, input.size() * 4 / 10 + 1);
  const std::u32string lower_input = Lower(input);
  std::vector<std::pair<size_t, const std::string*>> kept;
  for (const std::string& c : candidates) {
    size_t d;
    if (c == input) {
      d = 0;
    } else {
      std::u32string lower = Lower(c);
      if (lower == lower_input) {
        d = 1;
      } else {
        size_t diff = lower.size() > lower_input.size() ? lower.size() - lower_input.size()
                                                        : lower_input.size() - lower.size();
        if (diff > threshold) continue;
        d = Levenshtein(lower_input, lower);
      }
    }
    if (d <= threshold) kept.emplace_back(d, &c);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const auto& k : kept) out.push_back(*k.second);
  return out;
}

std::string OrList(std::span<const std::string> items) { return Join(items, false); }
std::string QuotedOrList(std::span<const std::string> items) { return Join(items, true); }

std::string DidYouMean(std::span<const std::string> suggestions) { return DidYouMean("", suggestions); }

std::string DidYouMean(std::string_view sub_message, std::span<const std::string> suggestions) {
  if (suggestions.empty()) return "";
  std::string out = " Did you mean ";
  if (!sub_message.empty()) {
    out.append(sub_message);
    out += ' ';
  }
  return out + QuotedOrList(suggestions) + "?";
}

}  // namespace graphql
