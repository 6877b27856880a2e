/*
 * Ranks candidate names by their closeness to a typed text and words the best ones as a hint. Both
 * suggestion functions run one templated filter, which lower-cases the texts, measures distances
 * and drops candidates above the threshold; they differ in the unit they count, the input length
 * they pass and the way they sort. The filter keeps pointers to the caller's strings, and the
 * names are copied out after sorting. The sentence builders take finished lists and cut them to
 * the limit below.
 */
#include "lib/graphql/suggest.h"

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "lib/base/unicode.h"

namespace graphql {

namespace {

constexpr size_t kMaxShown = 5;

// Characters above U+FFFF become a surrogate pair: U+1F600 leaves 0xF600 after the subtraction,
// whose upper bits give 0xD83D and whose low ten bits give 0xDE00.
void AppendUnits(std::u16string& out, char32_t r) {
  if (r >= 0x10000) {
    r -= 0x10000;
    out.push_back(static_cast<char16_t>(0xD800 + (r >> 10)));
    out.push_back(static_cast<char16_t>(0xDC00 + (r & 0x3FF)));
  } else {
    out.push_back(static_cast<char16_t>(r));
  }
}
void AppendUnits(std::u32string& out, char32_t r) { out.push_back(r); }

// A text as units: code points for the system's rule, UTF-16 code units for
// the validator's; lower-cased on request.
template <class Unit>
std::basic_string<Unit> Units(std::string_view s, bool lower) {
  std::basic_string<Unit> out;
  out.reserve(s.size());
  while (!s.empty()) {
    size_t size = 0;
    char32_t r = base::utf8::Decode(s, &size);
    AppendUnits(out, lower ? base::unicode::ToLower(r) : r);
    // Advancing by at least one byte ends the loop even if the decoder reports that it consumed
    // nothing.
    s.remove_prefix(size == 0 ? 1 : size);
  }
  return out;
}

// The edit distance of `a` and `b`; with `transpositions`, swapping two
// adjacent units counts as one edit (the optimal string alignment distance).
template <class Unit>
size_t EditDistance(const std::basic_string<Unit>& a, const std::basic_string<Unit>& b, bool transpositions) {
  // Three rows: the one before the previous is needed for transpositions.
  std::vector<size_t> rows[3];
  for (auto& r : rows) r.resize(b.size() + 1);
  // Row 0 is the cost of building the first j units of `b` from an empty text: j insertions.
  std::iota(rows[0].begin(), rows[0].end(), 0);
  for (size_t i = 1; i <= a.size(); ++i) {
    const std::vector<size_t>& up = rows[(i - 1) % 3];
    std::vector<size_t>& row = rows[i % 3];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      size_t cell = std::min({up[j] + 1, row[j - 1] + 1, up[j - 1] + cost});
      // For "bac" and "abc" at i = 2, j = 2 the crossed units match, so the cell becomes
      // rows[0][0] + 1 = 1 instead of 2. Row i overwrites row i - 3, so row i - 2 is still intact
      // here.
      if (transpositions && i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        cell = std::min(cell, rows[(i - 2) % 3][j - 2] + 1);
      }
      row[j] = cell;
    }
  }
  return rows[a.size() % 3][b.size()];
}

// `name` points into the candidates passed to Keep, so they must outlive this record.
struct Kept {
  size_t distance;
  const std::string* name;
};

// The candidates within the threshold with their distances, in candidate
// order.
template <class Unit>
std::vector<Kept> Keep(std::string_view input, std::span<const std::string> candidates, size_t input_length,
                       bool transpositions) {
  // Integer arithmetic rounds down: length 4 gives 16 / 10 + 1 = 2, and an empty input still
  // allows one edit.
  const size_t threshold = input_length * 4 / 10 + 1;
  const std::basic_string<Unit> lower_input = Units<Unit>(input, true);
  std::vector<Kept> kept;
  for (const std::string& c : candidates) {
    size_t d;
    // The exact comparison must come before the lower-cased one, or an identical name would score
    // 1 like a mere case variant.
    if (c == input) {
      d = 0;
    } else {
      const std::basic_string<Unit> lower = Units<Unit>(c, true);
      if (lower == lower_input) {
        d = 1;
      } else {
        // The difference in length is a lower bound of the edit distance, so hopeless candidates
        // skip the table. The larger size comes first because the subtraction is unsigned.
        const size_t diff =
            lower.size() > lower_input.size() ? lower.size() - lower_input.size() : lower_input.size() - lower.size();
        if (diff > threshold) continue;
        d = EditDistance(lower_input, lower, transpositions);
      }
    }
    if (d <= threshold) kept.push_back({d, &c});
  }
  return kept;
}

std::vector<std::string> Names(const std::vector<Kept>& kept) {
  std::vector<std::string> out;
  out.reserve(kept.size());
  for (const Kept& k : kept) out.push_back(*k.name);
  return out;
}

bool IsDigit(char16_t c) { return c >= u'0' && c <= u'9'; }

// The list is cut before the wording is chosen, so six items read like five, with "or" before the
// fifth.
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
  std::vector<Kept> kept = Keep<char32_t>(input, candidates, input.size(), false);
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.distance < b.distance; });
  return Names(kept);
}

std::vector<std::string> ValidationSuggestionList(std::string_view input, std::span<const std::string> candidates) {
  std::vector<Kept> kept = Keep<char16_t>(input, candidates, Units<char16_t>(input, false).size(), true);
  // std::unique below drops neighbours, so it has to follow this sort, which gives equal names the
  // same distance and rank.
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (a.distance != b.distance) return a.distance < b.distance;
    return NaturalCompare(*a.name, *b.name) < 0;
  });
  kept.erase(std::unique(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return *a.name == *b.name; }),
             kept.end());
  return Names(kept);
}

int NaturalCompare(std::string_view a_text, std::string_view b_text) {
  const std::u16string a = Units<char16_t>(a_text, false);
  const std::u16string b = Units<char16_t>(b_text, false);
  size_t i = 0;
  size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      // A run of digits reads as a number; a leading zero stands alone, so
      // "01" reads as 0 followed by 1.
      auto number = [](const std::u16string& s, size_t& k) {
        double n = 0;
        // The caller has checked that s[k] is a digit, so at least one unit is consumed. The value
        // is a double, so a long run loses precision instead of overflowing an integer.
        do {
          n = n * 10 + (s[k] - u'0');
          ++k;
        } while (k < s.size() && IsDigit(s[k]) && n > 0);
        return n;
      };
      const double x = number(a, i);
      const double y = number(b, j);
      if (x != y) return x < y ? -1 : 1;
    } else {
      if (a[i] != b[j]) return a[i] < b[j] ? -1 : 1;
      ++i;
      ++j;
    }
  }
  // No difference was found before one text ran out, so the shorter one sorts first.
  const size_t ra = a.size();
  const size_t rb = b.size();
  return ra == rb ? 0 : (ra < rb ? -1 : 1);
}

std::string OrList(std::span<const std::string> items) { return Join(items, false); }
std::string QuotedOrList(std::span<const std::string> items) { return Join(items, true); }

std::string DidYouMean(std::span<const std::string> suggestions) { return DidYouMean("", suggestions); }

std::string DidYouMean(std::string_view sub_message, std::span<const std::string> suggestions) {
  // The empty result lets callers append the hint to a message unconditionally.
  if (suggestions.empty()) return "";
  std::string out = " Did you mean ";
  if (!sub_message.empty()) {
    out.append(sub_message);
    out += ' ';
  }
  return out + QuotedOrList(suggestions) + "?";
}

}  // namespace graphql
