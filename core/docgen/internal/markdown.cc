#include "core/docgen/internal/markdown.h"

#include <algorithm>

#include "core/docgen/docgen.h"

namespace tessaro::docgen::internal {
namespace {

// `text` with a backslash before each character of `special`.
std::string Escape(std::string_view text, std::string_view special) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (special.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

void Markdown::Title(std::string_view title) {
  out_ += "# ";
  out_ += title;
  out_ += "\n\n";
}

void Markdown::Section(std::string_view title) {
  out_ += "## ";
  out_ += title;
  out_ += "\n\n";
}

void Markdown::EntryHeading(std::string_view text, std::string_view anchor) {
  out_ += "### ";
  out_ += text;
  out_ += " {#";
  out_ += anchor;
  out_ += "}\n\n";
}

void Markdown::Paragraph(std::string_view text) {
  if (text.empty()) return;
  out_ += text;
  out_ += "\n\n";
}

void Markdown::TableHead(std::initializer_list<std::string_view> columns) {
  std::string rule = "|";
  out_ += '|';
  for (std::string_view c : columns) {
    out_ += ' ';
    out_ += c;
    out_ += " |";
    rule += " --- |";
  }
  out_ += '\n';
  out_ += rule;
  out_ += '\n';
}

void Markdown::TableRow(std::initializer_list<std::string_view> cells) {
  out_ += '|';
  for (std::string_view c : cells) {
    out_ += ' ';
    out_ += Cell(c);
    out_ += " |";
  }
  out_ += '\n';
}

void Markdown::EndTable() { out_ += '\n'; }

std::string Markdown::Finish() {
  while (out_.ends_with("\n\n")) out_.pop_back();
  return std::move(out_);
}

std::string Markdown::Code(std::string_view text) {
  // An empty span would read as a run of two backquotes.
  if (text.empty()) return "` `";
  size_t longest = 0;
  for (size_t i = 0; i < text.size();) {
    size_t j = i;
    while (j < text.size() && text[j] == '`') ++j;
    longest = std::max(longest, j - i);
    i = j == i ? i + 1 : j;
  }
  std::string fence(longest + 1, '`');
  // A blank on each side is stripped by the reader; it keeps a backquote at
  // either end from joining the fence, and blanks at both ends from being
  // stripped.
  bool pad = text.starts_with('`') || text.ends_with('`') ||
             (text.size() > 1 && text.starts_with(' ') && text.ends_with(' '));
  std::string out = fence;
  if (pad) out += ' ';
  out += toOneLine(text);
  if (pad) out += ' ';
  out += fence;
  return out;
}

std::string Markdown::Cell(std::string_view text) {
  std::string line = toOneLine(text);
  std::string out;
  out.reserve(line.size());
  size_t backslashes = 0;
  for (char c : line) {
    if (c == '|') {
      // The pipe must follow an odd run of backslashes to stay in its cell
      // (a backslash escapes the next character, itself included).
      if (backslashes % 2 == 0) out += '\\';
      backslashes = 0;
    } else {
      backslashes = c == '\\' ? backslashes + 1 : 0;
    }
    out += c;
  }
  return out;
}

std::string Markdown::Link(std::string_view text, std::string_view url) {
  return "[" + Escape(toOneLine(text), "\\[]`*_<>") + "](<" + Escape(toOneLine(url), "\\<>") + ">)";
}

}  // namespace tessaro::docgen::internal
