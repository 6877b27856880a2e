#pragma once

// Markdown to HTML for the documentation pages: CommonMark with the table,
// strikethrough and autolink extensions and smart punctuation. Raw HTML in
// the Markdown is never passed through (it is replaced by a comment) and links
// with unsafe schemes (javascript:, ...) lose their target, since the pages
// hold descriptions written by developers.

#include <string>
#include <string_view>

namespace tessaro::docgen {

std::string MarkdownToHTML(std::string_view markdown);

}  // namespace tessaro::docgen
