/*
 * Splits, joins, trims, compares, parses and clips text byte by byte, without regard to locale.
 * The splitting and trimming functions return views into the caller's text, which must outlive
 * them.
 */
#include "lib/base/strings.h"

#include <charconv>
#include <climits>

namespace base {

std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty separator matches without moving `start`, so the loop below would never end. The text
  // is cut into single bytes instead, and an empty text gives no parts.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size(); ++i) out.push_back(s.substr(i, 1));
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    // Neighbouring separators give empty parts: "a,,b" splits into "a", "" and "b".
    out.push_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::vector<std::string_view> SplitSkipEmpty(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (std::string_view part : Split(s, std::string_view(&sep, 1))) {
    if (!part.empty()) out.push_back(part);
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool ParseInt64(std::string_view s, int64_t* out) {
  // std::from_chars accepts a minus sign but not a plus.
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  // Parsing stops quietly at the first character that does not fit, so 12x is caught by the end
  // check, with 12 already stored in `*out`.
  return ec == std::errc() && p == s.data() + s.size();
}

bool ParseInt(std::string_view s, int* out) {
  int64_t v;
  if (!ParseInt64(s, &v) || v < INT_MIN || v > INT_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  if (from.empty()) return std::string(s);
  std::string out;
  size_t start = 0;
  while (true) {
    size_t pos = s.find(from, start);
    if (pos == std::string_view::npos) break;
    out.append(s.substr(start, pos - start));
    out.append(to);
    // The search resumes after the match in the input, so inserted text is not searched again and
    // replacing a with aa ends.
    start = pos + from.size();
  }
  out.append(s.substr(start));
  return out;
}

std::string ClipForMessage(std::string_view s, size_t max) {
  if (s.size() <= max) return std::string(s);
  // s[max] exists, as the text is longer than `max`. For "abé" and 3 it is the second byte of é,
  // so the cut moves back to 2.
  size_t cut = max;
  // Back off continuation bytes so that a character is never split.
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  return std::string(s.substr(0, cut)) + "…";
}

}  // namespace base
