// The layer rule of the code base as a check: every `#include "…"` of our own
// folders must name a file of the including file's layer or of a layer below
// it. The table of layers and folders is data (cmake/layers.txt); this file
// reads it and judges single includes, and layers_test.cc walks the tree.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace tessaro::layers {

class Table {
 public:
  // Reads the text of cmake/layers.txt; a malformed line is reported in
  // `errors` (file name and line) and skipped.
  static Table Parse(std::string_view text, std::vector<std::string>& errors);

  // The layer of a source file (by its path from the source root), from the
  // longest folder prefix listed; nullopt when no line covers it.
  std::optional<std::string> LayerOf(std::string_view path) const;

  // Whether a file of layer `from` may include a file of layer `to`.
  bool MayUse(const std::string& from, const std::string& to) const;

  // Whether the table lists this upward include as a known exception
  // (`allow FROM TO`, or `allow-tests FROM TO` for *_test.cc files only).
  bool Allowed(std::string_view path, std::string_view include) const;

 private:
  struct Exception {
    std::string from, to;
    bool tests_only;
  };
  std::vector<Exception> exceptions_;
  std::map<std::string, std::set<std::string>> below_;  // transitive
  std::map<std::string, std::string> folders_;           // prefix -> layer
};

// Whether an include names one of our own folders (the rest, "absl/…",
// "gtest/…", are other projects' headers).
bool IsOwnPath(std::string_view include);

// The problems of one file: its own folder unlisted, an include of an
// unlisted folder, or an upward include, each as "path:line: text".
std::vector<std::string> CheckFile(const Table& table, const std::string& path,
                                   std::string_view content);

// The C++ sources (.h, .cc) of our own folders, by path from the source root
// (the current directory), installed JavaScript packages left out.
std::vector<std::string> TreeSources();

// The whole content of a file.
std::string ReadSource(const std::string& path);

}  // namespace tessaro::layers
