/*
 * Checks that the project's own includes respect the layers declared in cmake/layers.txt.
 * Table::Parse reads the declarations into a folder-to-layer map, a list of exceptions and, for
 * each layer, the set of layers it may reach directly or through others. CheckFile then looks up
 * the layer of a file and of each quoted project include, and reports the pairs that neither the
 * layers nor an exception permit. TreeSources and ReadSource supply paths and contents relative to
 * the working directory, which must be the root of the repository for the folders to match the
 * table.
 */
#include "tests/layers/layers.h"

#include <filesystem>
#include <fstream>
#include <sstream>

namespace tessaro::layers {
namespace {

std::vector<std::string> Words(std::string_view line) {
  // Everything after "#" is a comment, so a line holding just a comment yields no words and is
  // skipped by Parse.
  if (auto hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
  std::vector<std::string> words;
  std::istringstream in{std::string(line)};
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

// The folder part of an include or a file path ("core/ev/ev.h" -> "core/ev").
std::string_view Folder(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

// The quoted name of an `#include "…"` line, or empty.
std::string_view IncludedPath(std::string_view line) {
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string_view::npos || line[i] != '#') return {};
  i = line.find_first_not_of(" \t", i + 1);
  // Spaces after the "#" are allowed. A longer word such as include_next passes this test but
  // fails the quote check below, as does an include in angle brackets.
  if (i == std::string_view::npos || line.substr(i, 7) != "include") return {};
  i = line.find_first_not_of(" \t", i + 7);
  if (i == std::string_view::npos || line[i] != '"') return {};
  auto end = line.find('"', i + 1);
  if (end == std::string_view::npos) return {};
  return line.substr(i + 1, end - i - 1);
}

}  // namespace

// Bad lines are added to errors with their number and parsing goes on, so one run reports all of
// them. The table returned is meaningful only if nothing was added.
Table Table::Parse(std::string_view text, std::vector<std::string>& errors) {
  Table t;
  std::map<std::string, std::vector<std::string>> uses;
  int number = 0;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) {
    ++number;
    auto w = Words(line);
    if (w.empty()) continue;
    auto bad = [&](const std::string& why) {
      errors.push_back("cmake/layers.txt:" + std::to_string(number) + ": " + why);
    };
    if (w[0] == "layer") {
      // One word lacks the name; exactly three means "uses" with no layer after it.
      if (w.size() < 2 || (w.size() > 2 && w[2] != "uses") || w.size() == 3) {
        bad("expected `layer NAME [uses LAYER...]`");
        continue;
      }
      auto& u = uses[w[1]];
      for (size_t i = 3; i < w.size(); ++i) {
        // Since a layer must be declared before others use it, a table without errors has no
        // cycles between different layers.
        if (!uses.contains(w[i])) bad("layer " + w[i] + " is used before it is declared");
        u.push_back(w[i]);
      }
      continue;
    }
    if (w[0] == "allow" || w[0] == "allow-tests") {
      if (w.size() != 3) {
        bad("expected `" + w[0] + " FROM TO`");
        continue;
      }
      t.exceptions_.push_back({w[1], w[2], w[0] == "allow-tests"});
      continue;
    }
    if (w.size() != 2) {
      bad("expected `FOLDER LAYER`");
      continue;
    }
    if (!uses.contains(w[1])) bad("unknown layer " + w[1]);
    // emplace keeps the first entry, so a repeated folder does not change its layer.
    if (!t.folders_.emplace(w[0], w[1]).second) bad("folder " + w[0] + " is listed twice");
  }
  // Layers are declared after what they use, so one pass in declaration
  // order would do; the map is ordered by name, so close by fixpoint.
  for (auto& [name, direct] : uses) t.below_[name].insert(direct.begin(), direct.end());
  for (bool changed = true; changed;) {
    changed = false;
    for (auto& [name, below] : t.below_) {
      // With app using core and core using base, this adds base to app. The copy fixes what the
      // round visits while the set grows. Sets only grow and the names are finite, so the rounds
      // end.
      for (const auto& b : std::set<std::string>(below)) {
        for (const auto& bb : t.below_[b]) changed |= below.insert(bb).second;
      }
    }
  }
  return t;
}

std::optional<std::string> Table::LayerOf(std::string_view path) const {
  // The nearest listed folder wins: for core/ev/sub/x.h it tries core/ev/sub, then core/ev, then
  // core.
  for (auto folder = Folder(path); !folder.empty(); folder = Folder(folder)) {
    if (auto it = folders_.find(std::string(folder)); it != folders_.end()) return it->second;
  }
  return std::nullopt;
}

bool Table::MayUse(const std::string& from, const std::string& to) const {
  if (from == to) return true;
  auto it = below_.find(from);
  return it != below_.end() && it->second.contains(to);
}

// Whether `path` is `prefix` or lies inside the folder `prefix`.
bool Under(std::string_view path, std::string_view prefix) {
  // The slash check keeps core/ev from covering core/event/x.h; the size is tested before the
  // character is read.
  return path == prefix || (path.starts_with(prefix) && path.size() > prefix.size() && path[prefix.size()] == '/');
}

bool Table::Allowed(std::string_view path, std::string_view include) const {
  for (const Exception& e : exceptions_) {
    // Exceptions from allow-tests lines apply to files ending in _test.cc, not to other files in
    // the same folder.
    if (e.tests_only && !path.ends_with("_test.cc")) continue;
    if (Under(path, e.from) && Under(include, e.to)) return true;
  }
  return false;
}

bool IsOwnPath(std::string_view include) {
  // Must list the same roots as TreeSources. A quoted include outside them is not checked.
  for (std::string_view root : {"lib/", "core/", "sql/", "sdkgen/", "emulator/", "tests/", "bench/"}) {
    if (include.starts_with(root)) return true;
  }
  return false;
}

std::vector<std::string> CheckFile(const Table& table, const std::string& path,
                                   std::string_view content) {
  std::vector<std::string> problems;
  auto from = table.LayerOf(path);
  if (!from) {
    problems.push_back(path + ": its folder has no layer in cmake/layers.txt");
    return problems;
  }
  int number = 0;
  size_t start = 0;
  // Using <= visits a last line without a newline; there end is the size, so start moves past it
  // and the loop stops.
  while (start <= content.size()) {
    auto end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    ++number;
    auto include = IncludedPath(content.substr(start, end - start));
    start = end + 1;
    if (include.empty() || !IsOwnPath(include)) continue;
    auto where = path + ":" + std::to_string(number) + ": ";
    auto to = table.LayerOf(include);
    if (!to) {
      problems.push_back(where + "includes \"" + std::string(include) +
                         "\", whose folder has no layer in cmake/layers.txt");
    } else if (!table.MayUse(*from, *to) && !table.Allowed(path, include)) {
      problems.push_back(where + "includes \"" + std::string(include) + "\" of layer " + *to +
                         " from layer " + *from);
    }
  }
  return problems;
}

std::vector<std::string> TreeSources() {
  namespace fs = std::filesystem;
  std::vector<std::string> paths;
  for (const char* root : {"lib", "core", "sql", "sdkgen", "emulator", "tests", "bench"}) {
    if (!fs::exists(root)) continue;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
      if (it->is_directory() && it->path().filename() == "node_modules") {
        // Has to come before the iterator advances, or it would descend into the folder.
        it.disable_recursion_pending();
        continue;
      }
      auto ext = it->path().extension();
      if (it->is_regular_file() && (ext == ".h" || ext == ".cc")) paths.push_back(it->path().generic_string());
    }
  }
  return paths;
}

std::string ReadSource(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace tessaro::layers
