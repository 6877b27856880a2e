// The naming rules that a reader trips over, as a check: a type named in lower
// case reads as a variable or a function at its use, and two methods of one
// class that differ only by case (`Execute`/`execute`) invite calling the
// wrong one. The check scans the text of a source file (comments, literals and
// preprocessor lines left out) with a small tokenizer and a scope stack; it
// does not parse C++, so it looks only at the shapes that define a type or
// declare a method, and what it cannot place it leaves alone.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tessaro::layers {

struct NameProblem {
  int line = 0;
  // The offending name: the type's, or "First/second" for a pair of methods.
  std::string name;
  std::string text;
};

// The naming problems of one file's text, in the order they appear.
std::vector<NameProblem> CheckNames(std::string_view content);

// Whether the file at `path` (from the source root) is product code that the
// naming rules cover: not tests, benchmarks, test support or test data.
bool IsProductSource(std::string_view path);

}  // namespace tessaro::layers
