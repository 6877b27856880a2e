#pragma once

// Source sets: user sources travel through the system as maps from a file
// name (the name diagnostics report) to the file's text.

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::source {

// File name to file text, iterated in name order.
using Sources = std::map<std::string, std::string>;

// Whether log verbosity `level` is enabled.
using VerbosityTest = std::function<bool(int level)>;

// The sources of one service: its schema (may be absent) and one set per
// connector id.
struct Service {
  std::optional<Sources> Schema;
  std::map<std::string, Sources> Connectors;

  std::vector<std::string> ConnectorIDs() const;
  // "Schema: …\n" when there is a schema, then "Connector \"id\": …\n" for
  // each connector in id order.
  std::string DescribeV(const VerbosityTest& v) const;
  std::string Describe() const;
};

// The keys of a map with string keys in ascending byte order.
template <class Map>
std::vector<std::string> SortedKeys(const Map& m) {
  std::vector<std::string> keys;
  keys.reserve(m.size());
  for (const auto& entry : m) keys.emplace_back(entry.first);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// An absent map has no keys.
template <class Map>
std::vector<std::string> SortedKeys(const Map* m) {
  return m == nullptr ? std::vector<std::string>() : SortedKeys(*m);
}

// `text` with each line prefixed by its 1-based number, "%2d: %s".
std::string WithLine(std::string_view text);

// A description of `sources` for the end of a log line, by the highest
// enabled level: 4 the numbered texts, 3 the texts, 2 names and sizes, 1 the
// number of files, none the empty text.
std::string DescribeV(const Sources& sources, const VerbosityTest& v);
// DescribeV with the logger's verbosity.
std::string Describe(const Sources& sources);

}  // namespace tessaro::source
