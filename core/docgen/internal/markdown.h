#pragma once

// A small writer of the Markdown the pages are made of. Text from the schema
// (descriptions, example values, URLs) goes through it, so that nothing a
// developer writes can break a table row, a code span or a link.

#include <initializer_list>
#include <string>
#include <string_view>

namespace tessaro::docgen::internal {

class Markdown {
 public:
  // "# title".
  void Title(std::string_view title);
  // "## title".
  void Section(std::string_view title);
  // "### text {#anchor}".
  void EntryHeading(std::string_view text, std::string_view anchor);
  // The text as written, as its own block; nothing for an empty text.
  void Paragraph(std::string_view text);
  // A pipe table; cells are given as Markdown and pass through Cell.
  void TableHead(std::initializer_list<std::string_view> columns);
  void TableRow(std::initializer_list<std::string_view> cells);
  void EndTable();
  // The page, ending with one newline.
  std::string Finish();

  // A code span of `text`, fenced with more backquotes than any run in it.
  static std::string Code(std::string_view text);
  // A table cell: on one line (toOneLine), every "|" escaped.
  static std::string Cell(std::string_view text);
  // "[text](<url>)" on one line, with the characters that would end the text
  // or the destination escaped.
  static std::string Link(std::string_view text, std::string_view url);

 private:
  std::string out_;
};

}  // namespace tessaro::docgen::internal
