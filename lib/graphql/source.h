#pragma once

// Sources and positions. Every parsed node keeps the position of its first
// token: line, column and the source it came from, so diagnostics can name the
// file even after nodes were moved into a merged schema or copied.

#include <memory>
#include <string>

#include "lib/graphql/error.h"

namespace graphql {

// One named GraphQL text. Sources marked built-in (the prelude) may define
// names beginning with "__", and everything defined in them is flagged as
// built-in by the schema loader.
struct Source {
  std::string name;
  std::string text;
  bool built_in = false;
};
using SourcePtr = std::shared_ptr<const Source>;

SourcePtr NewSource(std::string name, std::string text, bool built_in = false);

struct Position {
  // 1-based; 0 for nodes built by code.
  int line = 0;
  // 1-based, counted in UTF-16 code units as editors and the reference tooling
  // count them (a character outside the Basic Multilingual Plane counts twice).
  int column = 0;
  // The source the node was parsed from; none for nodes built by code.
  SourcePtr source;

  bool IsValid() const { return line > 0; }
  bool IsBuiltIn() const { return source && source->built_in; }
  // The source's name; empty when there is no source.
  const std::string& SourceName() const;
  Location ToLocation() const { return Location{line, column}; }
  // "name:line:column" (without the name when there is no source).
  std::string String() const;
};

// An error located at `pos`: the position as its location (when valid) and the
// source name in extension "file" (when there is one).
GQLErrorPtr ErrorAtPosition(const Position& pos, std::string message);

}  // namespace graphql
