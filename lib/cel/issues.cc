/*
 * Turns issues into printed blocks with a source line and a caret, and wraps them in an error.
 * FormatIssues sorts the issues, indexes the line starts of the text once, and lets PrintIssue
 * append each block to one string. Offsets come in code points but slicing needs bytes, so the
 * index keeps both.
 */
#include "lib/cel/issues.h"

#include <algorithm>

#include "lib/base/format.h"
#include "lib/base/unicode.h"

namespace cel {

namespace {

// Line starts of a text, in bytes and in code points.
struct Lines {
  std::vector<size_t> byte_starts{0};
  std::vector<int32_t> cp_starts{0};

  explicit Lines(std::string_view text) {
    int32_t cp = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      // UTF-8 continuation bytes (10xxxxxx) are not counted: for "é\nx" the lines start at bytes 0
      // and 3 but at code points 0 and 2.
      if ((c & 0xC0) != 0x80) ++cp;
      if (c == '\n') {
        byte_starts.push_back(i + 1);
        cp_starts.push_back(cp);
      }
    }
  }
};

constexpr std::string_view kDot = ".";
constexpr std::string_view kWideDot = "\uff0e";
constexpr std::string_view kCaret = "^";
constexpr std::string_view kWideCaret = "\uff3e";

void PrintIssue(std::string* out, const Issue& issue, std::string_view text, const Lines& lines,
                std::string_view description) {
  if (issue.offset < 0) {
    *out += base::Sprintf("ERROR: %s: %s", description, issue.message);
    return;
  }
  // Picks the last line starting at or before the offset. With starts 0 and 2, offset 3 gives
  // index 1 and column 1, printed as 2:2. The leading 0 entry keeps the index from going below
  // zero.
  size_t line = std::upper_bound(lines.cp_starts.begin(), lines.cp_starts.end(), issue.offset) -
                lines.cp_starts.begin() - 1;
  int32_t column = issue.offset - lines.cp_starts[line];
  *out += base::Sprintf("ERROR: %s:%d:%d: %s", description, static_cast<int>(line + 1), column + 1, issue.message);
  if (text.empty()) return;
  size_t begin = lines.byte_starts[line];
  size_t end = line + 1 < lines.byte_starts.size() ? lines.byte_starts[line + 1] - 1 : text.size();
  std::string_view snippet = text.substr(begin, end - begin);
  if (!snippet.empty() && snippet.back() == '\r') snippet.remove_suffix(1);
  std::string src(snippet);
  std::replace(src.begin(), src.end(), '\t', ' ');
  *out += "\n | ";
  *out += src;
  *out += "\n | ";
  std::string_view rest = src;
  // Ends with the line, so an offset at the end of input puts the caret just after the last
  // character.
  for (int32_t i = 0; i < column && !rest.empty(); ++i) {
    size_t size = 0;
    base::utf8::Decode(rest, &size);
    *out += size > 1 ? kWideDot : kDot;
    rest.remove_prefix(size);
  }
  size_t size = 0;
  if (!rest.empty()) base::utf8::Decode(rest, &size);
  *out += size > 1 ? kWideCaret : kCaret;
}

}  // namespace

std::string FormatIssues(const std::vector<Issue>& issues, std::string_view text, std::string_view description) {
  std::vector<const Issue*> sorted;
  sorted.reserve(issues.size());
  for (const Issue& i : issues) sorted.push_back(&i);
  // Stable, so issues at one offset keep their given order; unknown offsets (-1) come first.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Issue* a, const Issue* b) { return a->offset < b->offset; });
  Lines lines(text);
  std::string out;
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (i) out += '\n';
    PrintIssue(&out, *sorted[i], text, lines, description);
  }
  return out;
}

base::Error MakeIssuesError(std::vector<Issue> issues, std::string_view text, std::string_view description) {
  // Has to happen before the vector is moved from below.
  std::string printed = FormatIssues(issues, text, description);
  return base::Error(std::make_shared<IssuesError>(std::move(issues), std::move(printed)));
}

}  // namespace cel
