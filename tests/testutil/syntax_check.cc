/*
 * Turns a check of generated sources into a command line, a node script of tests/syntax wrapped in
 * timeout(1), and returns what Run collects from it unchanged. SyntaxCheckUnavailable looks for
 * the programs and packages first; the two check functions do not repeat its tests, so callers ask
 * it before them. A program that is not found is an empty string, which would otherwise end up in
 * the command line.
 */
#include "tests/testutil/syntax_check.h"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

namespace testutil {

namespace {

namespace fs = std::filesystem;

// The first executable `name` on PATH, or "".
std::string FindProgram(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    size_t colon = dirs.find(':');
    std::string_view dir = dirs.substr(0, colon);
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    // An empty entry, as in "/bin::/usr/bin", is passed over; the current directory is not
    // searched for it.
    if (dir.empty()) continue;
    const std::string candidate = (fs::path(dir) / name).string();
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

fs::path Grammar(const std::string& source_dir, const std::string& language) {
  return fs::path(source_dir) / "tests/node_modules/@repomix/tree-sitter-wasms/out" /
         ("tree-sitter-" + language + ".wasm");
}

}  // namespace

std::string SyntaxCheckUnavailable(const std::string& source_dir, const std::string& language) {
  if (FindProgram("node").empty()) return "node is not installed";
  if (FindProgram("timeout").empty()) return "timeout(1) is not installed";
  const fs::path modules = fs::path(source_dir) / "tests/node_modules";
  // Kotlin parses with the native bindings, the others with WebAssembly.
  const bool installed =
      language == "kotlin"
          ? fs::exists(modules / "tree-sitter/package.json") &&
                fs::exists(modules / "@tree-sitter-grammars/tree-sitter-kotlin/package.json")
          : fs::exists(modules / "web-tree-sitter/package.json") && fs::exists(Grammar(source_dir, language));
  // Only the chosen language's packages count: a missing Kotlin binding does not stop a Swift
  // check.
  if (!installed) {
    return "tests/node_modules has no " + language + " grammar (scripts/bootstrap installs it)";
  }
  return "";
}

RunResult CheckSyntax(const std::string& source_dir, const std::string& language,
                      const std::vector<std::string>& files) {
  // Loading a large grammar takes seconds idle, minutes at a load of six
  // times the cores; ten minutes is far beyond that.
  std::vector<std::string> argv = {FindProgram("timeout"), "-k", "10", "600", FindProgram("node"),
                                   (fs::path(source_dir) / "tests/syntax/check.mjs").string(), language};
  argv.insert(argv.end(), files.begin(), files.end());
  return Run(argv);
}

RunResult CheckNames(const std::string& source_dir, const std::string& language,
                     const std::vector<std::vector<std::string>>& modules) {
  // timeout sends its first signal after 600 s and SIGKILL 10 s later, well inside Run's default
  // limit of 1200 s, so a stuck script normally ends with timeout's status.
  std::vector<std::string> argv = {FindProgram("timeout"), "-k", "10", "600", FindProgram("node"),
                                   (fs::path(source_dir) / "tests/syntax/names.mjs").string(), language};
  for (size_t i = 0; i < modules.size(); ++i) {
    // The separator stands between modules, not after the last: {{a, b}, {c}} becomes "a b -- c".
    if (i > 0) argv.push_back("--");
    argv.insert(argv.end(), modules[i].begin(), modules[i].end());
  }
  return Run(argv);
}

}  // namespace testutil
