/*
 * Accumulates generated source text in one string, prefixing each non-empty line with the current
 * indentation; block scopes raise and lower that depth as they open and close.
 */
#include "sdkgen/model/code_writer.h"

#include "lib/base/exit.h"

namespace tessaro::sdkmodel {

CodeWriter::Scope::Scope(CodeWriter& w, std::string_view close) : w_(w), close_(close) { w_.Indent(); }

// Dedents before printing, so the closing text lines up with the opening line.
CodeWriter::Scope::~Scope() {
  w_.Dedent();
  if (!close_.empty()) w_.Line(close_);
}

CodeWriter& CodeWriter::Line(std::string_view text) {
  // Empty text yields a bare newline, without trailing indentation.
  if (!text.empty()) {
    for (int i = 0; i < depth_; ++i) out_ += unit_;
    out_ += text;
  }
  out_ += '\n';
  return *this;
}

// "a\nb" and "a\nb\n" both print two lines; empty text prints nothing.
CodeWriter& CodeWriter::Lines(std::string_view text) {
  while (!text.empty()) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) {
      Line(text);
      break;
    }
    Line(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  return *this;
}

CodeWriter& CodeWriter::Raw(std::string_view text) {
  out_ += text;
  return *this;
}

void CodeWriter::Dedent() {
  if (depth_ == 0) base::BrokenInvariant("CodeWriter: Dedent without a matching Indent");
  --depth_;
}

// Keep the returned Scope in a variable: a discarded one closes the block immediately.
CodeWriter::Scope CodeWriter::Block(std::string_view open, std::string_view close) {
  Line(open);
  return Scope(*this, close);
}

std::string CodeWriter::Take() {
  std::string out = std::move(out_);
  out_.clear();
  // A Scope still open here would later break Dedent's invariant.
  depth_ = 0;
  return out;
}

std::string EscapeLiteral(std::string_view text, std::string_view escaped) {
  std::string out;
  for (char c : text) {
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else {
      // Backslashes are escaped even when `escaped` omits them.
      if (c == '\\' || escaped.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

}  // namespace tessaro::sdkmodel
