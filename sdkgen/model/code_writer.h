#pragma once

// CodeWriter: the text builder every emitter writes generated files with,
// one function per named fragment calling it.
//
//   sdkmodel::CodeWriter w;                      // two blanks per level
//   w.Line("export interface ListMoviesData {");
//   {
//     auto body = w.Indented();
//     w.Linef("%s: %s;", name, type);
//   }
//   w.Line("}");
//   collector.WriteFile("index.d.ts", w.Take());
//
// Lines end in "\n"; an empty line never carries indentation, so generated
// files have no trailing blanks. Raw appends text as it stands, for fragments
// whose white space is fixed by hand.

#include <string>
#include <string_view>

#include "lib/base/format.h"

namespace tessaro::sdkmodel {

class CodeWriter {
 public:
  explicit CodeWriter(std::string indent_unit = "  ") : unit_(std::move(indent_unit)) {}

  // Keeps one more level of indentation until it goes out of scope.
  class [[nodiscard]] Scope {
   public:
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
    ~Scope();

   private:
    friend class CodeWriter;
    Scope(CodeWriter& w, std::string_view close);
    CodeWriter& w_;
    std::string close_;
  };

  // One line at the current indentation; the empty text gives an empty line.
  CodeWriter& Line(std::string_view text = {});
  // Line with a Go-style format (base::Sprintf).
  template <class... Args>
  CodeWriter& Linef(std::string_view format, const Args&... args) {
    return Line(base::Sprintf(format, args...));
  }
  // Every line of `text` through Line; a final line feed adds no empty line.
  CodeWriter& Lines(std::string_view text);
  // `text` appended as it stands: no indentation, no line feed.
  CodeWriter& Raw(std::string_view text);

  void Indent() { ++depth_; }
  void Dedent();
  // Indents until the scope ends.
  Scope Indented() { return Scope(*this, {}); }
  // Writes `open`, indents until the scope ends, then writes `close` (when
  // not empty) at the outer level: w.Block("class A {", "}").
  Scope Block(std::string_view open, std::string_view close);

  int depth() const { return depth_; }
  const std::string& str() const { return out_; }
  // The text written so far; the writer starts over empty.
  std::string Take();

 private:
  std::string unit_;
  int depth_ = 0;
  std::string out_;
};

// `text` for inside a quoted literal of generated code: a backslash before
// every `\` and every character of `escaped`, and line feeds and carriage
// returns as \n and \r.
std::string EscapeLiteral(std::string_view text, std::string_view escaped);

}  // namespace tessaro::sdkmodel
