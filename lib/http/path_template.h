#pragma once

// Path templates of HTTP rules:
//
//   Template = "/" Segments [ ":" Verb ] ;
//   Segments = Segment { "/" Segment } ;
//   Segment  = "*" | "**" | LITERAL | "{" FieldPath [ "=" Segments ] "}" ;
//
// "*" matches one non-empty segment, "**" the rest of the path (last only), and
// a variable captures the segments it spans joined by "/" ("{name}" is
// "{name=*}"). A verb must end the last segment. Paths are matched after
// percent-decoding, so an encoded slash splits a segment.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace http {

class PathTemplate {
 public:
  static base::Result<PathTemplate> Parse(std::string_view text);

  // The captured variables (field path, value), or false when `path` does not match.
  bool Match(std::string_view path, std::vector<std::pair<std::string, std::string>>* vars) const;

  const std::string& text() const { return text_; }
  const std::string& verb() const { return verb_; }

 private:
  enum class Kind { kLiteral, kWild, kDeep };
  struct Segment {
    Kind kind;
    std::string literal;
  };
  struct Variable {
    std::string field_path;
    size_t begin, end;  // segment indexes [begin, end)
  };

  std::string text_;
  std::vector<Segment> segments_;
  std::vector<Variable> vars_;
  std::string verb_;
};

}  // namespace http
