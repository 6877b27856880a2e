// Every name the generated code uses, tried in every position a user
// controls, through the real program: a valid project (one that `tessaro
// build` accepts) must generate, in bounded time, libraries that compile, or
// be refused with a message that names what to rename.
//
// The corpus follows the generators: every identifier the generated code of
// the project of hostile names (tests/sdkgen/hostile) declares or refers to,
// in every language, harvested from the files `tessaro generate` writes for
// it; plus each language's keywords of every kind and its platform type
// names. The names go into two projects:
//  - one connector holding every name as an enum value, an enum, a table, a
//    field, an alias in lower and in upper case (in a list and on a single
//    object), an operation and a variable, one name a line;
//  - one connector per word of the language lists, the word being its id
//    and the package option of every language.
// A name the build refuses where it stands (a variable with "_", a table
// named like a built-in type) is taken out by the line the build names, and
// the build runs again until it reports nothing. A library whose options a
// generator refuses is taken out when the refusal names the option.
//
// Then to a fixpoint: the libraries of each project of names are harvested
// in turn, and the names new to the run (those a generator made from the
// project's own names: `FooData` from `Foo`, `getMovie_GetMovie` from two
// operations) go into that same project, in all its positions (in the
// project of connector ids, as connectors of their own), until a round
// brings none. A name counts as new while few names of its shape
// were tried (see Tried), so the rounds end.
//
// The corpus goes into batches of projects, all of the three tests'
// projects built and generated side by side, and their libraries checked
// together, once, each test then judging its own part: one JVM compiles
// every batch's Kotlin a few compilations at once (the compiler started and
// warmed up once), and the other tools take several libraries a run. A
// library of the whole corpus would take the Kotlin compiler and the Swift
// check longer than a tool's bound. Its ctest entry is NamesE2eTest
// (`ctest -R Names`), apart from e2e_e2e.
//
// Judged as languages_test.cc judges libraries: JavaScript through
// tests/jsgen/check.mjs (TypeScript strict, CommonJS load, `await import()`
// within a bound), Kotlin through the compiler with -Werror, Swift and Dart
// through tree-sitter and the identifier check of tests/syntax/names.mjs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/testutil/dev_process.h"
#include "tests/testutil/subprocess.h"
#include "tests/testutil/syntax_check.h"

namespace {

namespace fs = std::filesystem;

const std::string kSource = TESSARO_SOURCE_DIR;

// A generation that takes longer than this is one that does not end.
constexpr const char* kGenerateBound = "240";

testutil::RunResult Tessaro(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/timeout", "-k", "10", kGenerateBound, TESSARO_BIN, "-logtostderr"});
  return testutil::Run(args);
}

// A tool's bound, which only tells a hang from a loaded machine: the one
// Kotlin run of every batch takes longer than five minutes on a loaded
// machine, and over 15 minutes at a load of six times the cores.
constexpr const char* kToolBound = "2400";

// What a file descriptor's file holds, from its start.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  lseek(fd, 0, SEEK_SET);
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A node script bounded by timeout(1) (kToolBound), its output collected in
// unlinked files.
testutil::RunResult Node(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/timeout", "-k", "10", kToolBound, NODE_PROGRAM});
  testutil::RunResult r;
  char out_path[] = "/tmp/names-out-XXXXXX";
  char err_path[] = "/tmp/names-err-XXXXXX";
  const int out_fd = mkostemp(out_path, O_CLOEXEC);
  const int err_fd = mkostemp(err_path, O_CLOEXEC);
  if (out_fd >= 0) unlink(out_path);
  if (err_fd >= 0) unlink(err_path);
  if (out_fd < 0 || err_fd < 0) {
    r.err = "no temporary file for the output";
  } else if (const int pid = testutil::Spawn(args, {}, "", out_fd, err_fd); pid < 0) {
    r.err = "cannot start " + args[0];
  } else {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = ReadAll(out_fd);
    r.err = ReadAll(err_fd);
  }
  if (out_fd >= 0) close(out_fd);
  if (err_fd >= 0) close(err_fd);
  return r;
}

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string Read(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> FilesUnder(const fs::path& dir, const std::string& ext) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file() && e.path().string().ends_with(ext)) out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---- the corpus ----

// The identifiers of a source text outside its comments and string
// literals (a string's interpolations are left out too).
void Identifiers(std::string_view text, std::set<std::string>& out) {
  auto word = [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$'; };
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (text.substr(i, 2) == "//") {
      i = text.find('\n', i);
      if (i == std::string_view::npos) break;
    } else if (text.substr(i, 2) == "/*") {
      i = text.find("*/", i + 2);
      if (i == std::string_view::npos) break;
      i += 2;
    } else if (c == '"' || c == '\'' || c == '`') {
      for (++i; i < text.size() && text[i] != c && text[i] != '\n'; ++i) {
        if (text[i] == '\\') ++i;
      }
      ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < text.size() && word(text[i])) ++i;
    } else if (word(c)) {
      const size_t start = i;
      while (i < text.size() && word(text[i])) ++i;
      out.emplace(text.substr(start, i - start));
    } else {
      ++i;
    }
  }
}

// The languages' words, written here apart from the generators' lists.
const std::vector<std::string>& LanguageWords() {
  static const auto* words = new std::vector<std::string>{
      // Kotlin: hard, soft and modifier keywords, and the platform's types
      "as", "break", "class", "continue", "do", "else", "false", "for", "fun", "if", "in", "interface", "is", "null",
      "object", "package", "return", "super", "this", "throw", "true", "try", "typealias", "typeof", "val", "var",
      "when", "while", "by", "catch", "constructor", "delegate", "dynamic", "field", "file", "finally", "get",
      "import", "init", "param", "property", "receiver", "set", "setparam", "value", "where", "abstract", "actual",
      "annotation", "companion", "const", "crossinline", "data", "enum", "expect", "external", "final", "infix",
      "inline", "inner", "internal", "lateinit", "noinline", "open", "operator", "out", "override", "private",
      "protected", "public", "reified", "sealed", "suspend", "tailrec", "vararg", "it", "Any", "Unit", "Nothing",
      "Int", "Long", "Short", "Byte", "Double", "Float", "Boolean", "Char", "String", "Array", "List", "Map", "Set",
      "Pair", "Triple", "Result", "Sequence", "Comparable", "Iterable", "Collection", "Enum", "Throwable",
      "Exception", "Companion", "Data", "Variables", "Builder", "BuilderDsl", "Serializable", "kotlin", "kotlinx",
      "java", "com",
      // Swift: keywords of declarations, statements, expressions, contextual
      // ones and the platform's types
      "associatedtype", "deinit", "extension", "fileprivate", "func", "inout", "let", "precedencegroup", "protocol",
      "rethrows", "static", "struct", "subscript", "case", "default", "defer", "fallthrough", "guard", "repeat",
      "switch", "nil", "self", "Self", "throws", "associativity", "convenience", "didSet", "indirect", "lazy", "left",
      "mutating", "none", "nonmutating", "optional", "postfix", "precedence", "prefix", "Protocol", "required",
      "right", "some", "any", "Type", "unowned", "weak", "willSet", "async", "await", "actor", "nonisolated",
      "isolated", "consume", "copy", "borrowing", "consuming", "each", "macro", "Bool", "Character", "Dictionary",
      "Optional", "Error", "Never", "Void", "AnyObject", "Decodable", "Encodable", "Codable", "Hashable", "Equatable",
      "Identifiable", "Sendable", "Encoder", "Decoder", "Date", "URL", "UUID", "Hasher", "CodingKeys", "CodingKey",
      "Foundation", "Swift", "ObservableObject", "Published",
      // Dart: reserved words, built-in identifiers, contextual words and
      // the platform's types
      "assert", "extends", "new", "rethrow", "void", "with", "covariant", "deferred", "export", "factory",
      "Function", "implements", "late", "library", "mixin", "part", "typedef", "hide", "of", "on", "show", "sync",
      "yield", "base", "type", "int", "double", "num", "bool", "Object", "Null", "Future", "Stream", "Symbol",
      "Record", "Duration", "DateTime", "Uri", "values", "index", "hashCode", "runtimeType", "toString",
      "noSuchMethod", "fromJson", "toJson", "json",
      // JavaScript and TypeScript: reserved, strict-mode and contextual
      // words, and the global types
      "arguments", "debugger", "delete", "eval", "function", "instanceof", "undefined", "void", "asserts",
      "bigint", "boolean", "declare", "infer", "keyof", "module", "namespace", "never", "number", "readonly",
      "require", "string", "symbol", "unique", "unknown", "from", "global", "satisfies", "accessor", "then",
      "exports", "globalThis", "Infinity", "NaN", "Number", "BigInt", "Promise", "JSON", "Math", "Reflect", "Proxy",
      "RegExp", "Partial", "Readonly", "Pick", "Omit", "Exclude", "Extract", "constructor", "prototype",
      "__proto__", "toJSON", "valueOf"};
  return *words;
}

bool GraphQLName(const std::string& name) {
  static const std::regex re("^[A-Za-z_][A-Za-z0-9_]*$");
  return name.size() <= 60 && !name.starts_with("__") && std::regex_match(name, re);
}

// Every identifier of the libraries generated under `dir`.
std::set<std::string> Harvest(const fs::path& dir) {
  std::set<std::string> names;
  for (const char* ext : {".kt", ".swift", ".dart", ".js", ".ts"}) {
    for (const std::string& f : FilesUnder(dir, ext)) Identifiers(Read(f), names);
  }
  return names;
}

// The names tried so far, and the shapes of the names harvested since: what
// is left of a name once every tried name is cut out of it (in any case; a
// name of one or two letters only where it is a word of its own, as the "C"s
// of "CCQuery"), cuts joined by "_" counting as one cut and a run of "_" as
// one. A generator makes names of one shape from every name it is given
// (`FooData` from `Foo`, `FooDataData` from `FooData`, `Foo_Bar` from two
// clashing names): a harvested name is new when it was not tried and fewer
// than kPerShape names of its shape were, so the rounds end once the
// generators' ways of making names are all tried. The scaffolding's own names
// (all of them with "zq" in them) and what is made from them are left out.
class Tried {
 public:
  static constexpr int kPerShape = 2;

  void Add(const std::string& name) {
    if (!names_.insert(name).second) return;
    longest_ = std::max(longest_, name.size());
    cut_.insert(Lower(name));
  }

  std::string Shape(const std::string& name) const {
    const std::string lower = Lower(name);
    auto upper = [&](size_t i) { return std::isupper(static_cast<unsigned char>(name[i])) != 0; };
    auto digit = [&](size_t i) { return std::isdigit(static_cast<unsigned char>(name[i])) != 0; };
    // Where a word of the name starts: after "_", at a capital letter, where
    // letters and digits meet.
    auto word_starts = [&](size_t i) {
      return i == 0 || i == name.size() || name[i] == '_' || name[i - 1] == '_' || upper(i) ||
             digit(i) != digit(i - 1);
    };
    std::string out;
    for (size_t i = 0; i < name.size();) {
      size_t cut = 0;
      for (size_t n = std::min(longest_, name.size() - i); n >= 1 && cut == 0; --n) {
        if (n < 3 && (!word_starts(i) || !word_starts(i + n))) continue;
        if (cut_.contains(lower.substr(i, n))) cut = n;
      }
      if (cut != 0) {
        const size_t joined = out.find_last_not_of('_');
        if (joined != std::string::npos && out[joined] == '*') out.resize(joined);
        if (!out.ends_with('*')) out += '*';
        i += cut;
      } else {
        if (name[i] != '_' || !out.ends_with('_')) out += name[i];
        ++i;
      }
    }
    return out;
  }

  // The names of `harvested` that are new, counted as tried.
  std::vector<std::string> Fresh(const std::set<std::string>& harvested) {
    std::vector<std::string> out;
    for (const std::string& n : harvested) {
      if (!GraphQLName(n) || names_.contains(n) || Lower(n).find("zq") != std::string::npos) continue;
      if (int& count = shapes_[Shape(n)]; count < kPerShape) {
        ++count;
        out.push_back(n);
      }
    }
    for (const std::string& n : out) Add(n);
    return out;
  }

 private:
  static std::string Lower(std::string name) {
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return name;
  }

  std::set<std::string> names_;
  std::set<std::string> cut_;
  size_t longest_ = 0;
  std::map<std::string, int> shapes_;
};

// ---- the project of every name in every position ----

enum Position { kEnumValue, kEnum, kTable, kField, kAliasLower, kAliasUpper, kOperation, kVariable, kPositions };
constexpr const char* kPositionNames[] = {"enum value", "enum",         "table",     "field",
                                          "alias",      "upper alias",  "operation", "variable"};

std::string Capitalized(std::string name, bool upper) {
  name[0] = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(name[0]))
                                    : std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

constexpr const char* kAuth = "@auth(level: PUBLIC, insecureReason: \"Test data only\")";

// The names of each position, and the project text made of them; every
// line that holds a name knows which.
struct NameProject {
  std::vector<std::vector<std::string>> names = std::vector<std::vector<std::string>>(kPositions);

  std::string schema, ops;
  // Line (1-based; the operations file starts after the schema's lines, so
  // the numbers of the two files never meet) → position and index.
  std::map<int, std::pair<Position, size_t>> lines;

  void Render() {
    lines.clear();
    std::vector<std::string> s, o;
    auto at = [&](std::vector<std::string>& file, Position p, size_t i, std::string text) {
      file.push_back(std::move(text));
      lines[static_cast<int>(file.size())] = {p, i};
    };
    s.push_back("type ZqProbe @table(singular: \"zqProbe\", plural: \"zqProbes\") { title: String! kind: ZqKind }");
    s.push_back("enum ZqKind {");
    s.push_back("  ZQ_PLAIN");
    for (size_t i = 0; i < names[kEnumValue].size(); ++i) at(s, kEnumValue, i, "  " + names[kEnumValue][i]);
    s.push_back("}");
    for (size_t i = 0; i < names[kEnum].size(); ++i) at(s, kEnum, i, "enum " + names[kEnum][i] + " { ZQ_ONLY }");
    for (size_t i = 0; i < names[kTable].size(); ++i) {
      const std::string n = std::to_string(i);
      at(s, kTable, i,
         "type " + names[kTable][i] + " @table(singular: \"zqTable" + n + "\", plural: \"zqTables" + n +
             "\") { x: Int }");
    }
    s.push_back("type ZqFieldRow @table(singular: \"zqFieldRow\", plural: \"zqFieldRows\") {");
    s.push_back("  zqPlain: Int");
    for (size_t i = 0; i < names[kField].size(); ++i) at(s, kField, i, "  " + names[kField][i] + ": Int");
    s.push_back("}");
    s.push_back("type ZqEnumUse @table(singular: \"zqEnumUse\", plural: \"zqEnumUses\") {");
    s.push_back("  zqPlain: Int");
    for (size_t i = 0; i < names[kEnum].size(); ++i) {
      at(s, kEnum, i, "  zqE" + std::to_string(i) + ": " + names[kEnum][i]);
    }
    s.push_back("}");

    // The operations file: blank lines stand for the schema's.
    o.assign(s.size(), "");
    auto op_line = [&](Position p, size_t i, std::string text) { at(o, p, i, std::move(text)); };
    o.push_back("query ZqEnumValues($k: ZqKind) " + std::string(kAuth) +
                " { zqProbes(where: {kind: {eq: $k}}) { kind } }");
    o.push_back("query ZqEnums " + std::string(kAuth) + " { zqEnumUses {");
    o.push_back("  zqPlain");
    for (size_t i = 0; i < names[kEnum].size(); ++i) op_line(kEnum, i, "  zqE" + std::to_string(i));
    o.push_back("} }");
    for (size_t i = 0; i < names[kTable].size(); ++i) {
      const std::string n = std::to_string(i);
      op_line(kTable, i, "mutation ZqTable" + n + " " + kAuth + " { zqTable" + n + "_insert(data: {x: 1}) }");
    }
    o.push_back("query ZqFields " + std::string(kAuth) + " { zqFieldRows {");
    o.push_back("  zqPlain");
    for (size_t i = 0; i < names[kField].size(); ++i) op_line(kField, i, "  " + names[kField][i]);
    o.push_back("} }");
    // The server takes at most 1000 aliased fields an operation: the
    // aliases and variables come in operations of kChunk names.
    constexpr size_t kChunk = 400;
    for (Position p : {kAliasLower, kAliasUpper}) {
      for (size_t from = 0; from < names[p].size(); from += kChunk) {
        const size_t to = std::min(names[p].size(), from + kChunk);
        o.push_back(std::string("query ") + (p == kAliasLower ? "ZqAliases" : "ZqUpperAliases") +
                    std::to_string(from / kChunk) + "($id: UUID!) " + kAuth + " {");
        o.push_back("  zqProbes {");
        o.push_back("    zqPlain: title");
        for (size_t i = from; i < to; ++i) op_line(p, i, "    " + names[p][i] + ": title");
        o.push_back("  }");
        // On a single object as well: the alias names a property and its
        // class.
        for (size_t i = from; i < to; ++i) op_line(p, i, "  " + names[p][i] + ": zqProbe(id: $id) { title }");
        o.push_back("}");
      }
    }
    for (size_t i = 0; i < names[kOperation].size(); ++i) {
      op_line(kOperation, i, "query " + names[kOperation][i] + " " + kAuth + " { zqProbes { id } }");
    }
    for (size_t from = 0; from < names[kVariable].size(); from += kChunk) {
      const size_t to = std::min(names[kVariable].size(), from + kChunk);
      o.push_back("query ZqVariables" + std::to_string(from / kChunk) + "(");
      o.push_back("  $zqPlain: Int");
      for (size_t i = from; i < to; ++i) op_line(kVariable, i, "  $" + names[kVariable][i] + ": Int");
      o.push_back(") " + std::string(kAuth) + " {");
      o.push_back("  zqPlain: zqProbes(limit: $zqPlain) { id }");
      for (size_t i = from; i < to; ++i) {
        op_line(kVariable, i, "  zqV" + std::to_string(i) + ": zqProbes(limit: $" + names[kVariable][i] + ") { id }");
      }
      o.push_back("}");
    }

    schema.clear();
    for (const std::string& l : s) schema += l + "\n";
    ops.clear();
    for (const std::string& l : o) ops += l + "\n";
  }

  // Takes out the names at `bad` lines; false when a line holds none.
  bool Drop(const std::set<int>& bad) {
    std::vector<std::set<size_t>> drop(kPositions);
    for (int line : bad) {
      auto it = lines.find(line);
      if (it == lines.end()) return false;
      drop[it->second.first].insert(it->second.second);
    }
    for (int p = 0; p < kPositions; ++p) {
      std::vector<std::string> kept;
      for (size_t i = 0; i < names[p].size(); ++i) {
        if (!drop[p].contains(i)) kept.push_back(names[p][i]);
      }
      names[p] = std::move(kept);
    }
    return true;
  }
};

constexpr char kProjectHead[] =
    "specVersion: \"v1\"\nserviceId: names\nlocation: local\nschema:\n  source: schema\n  datasource:\n"
    "    postgresql:\n      database: names\n";

// `tessaro build` on the project until it reports nothing, each round
// taking out the names on the lines it names. The diagnostics it could not
// place, if any.
std::string BuildUntilClean(const fs::path& dir, NameProject& project) {
  for (int round = 0; round < 200; ++round) {
    project.Render();
    Write(dir / "schema/schema.gql", project.schema);
    Write(dir / "connector/ops.gql", project.ops);
    testutil::RunResult r = Tessaro({"build", "-config_dir", dir.string()});
    if (r.status != 0) return "build failed: " + r.err;
    nlohmann::json out = nlohmann::json::parse(r.out, nullptr, false);
    if (out.is_discarded()) return "build printed no JSON: " + r.out;
    std::set<int> bad;
    std::string unplaced;
    for (const auto& e : out.value("errors", nlohmann::json::array())) {
      // A warning (a name the linter would spell otherwise) leaves the
      // project valid; the name stays.
      if (e.contains("extensions") && e["extensions"].contains("warningLevel")) continue;
      bool placed = false;
      if (e.contains("locations")) {
        for (const auto& loc : e["locations"]) {
          if (loc.contains("line") && project.lines.contains(loc["line"].get<int>())) {
            bad.insert(loc["line"].get<int>());
            placed = true;
          }
        }
      }
      // A clash among the fields of one table is reported on the table's
      // line, naming the fields: all but the first go, or all of the
      // project's when the table's own (its key `id`) is among them.
      static const std::regex fields_named(R"re((fields?): ([A-Za-z0-9_]+(, [A-Za-z0-9_]+)*)$)re");
      std::smatch m;
      const std::string message = e.value("message", "");
      if (!placed && std::regex_search(message, m, fields_named)) {
        std::vector<std::string> named;
        std::stringstream list(m[2].str());
        for (std::string n; std::getline(list, n, ',');) named.push_back(n.substr(n.find_first_not_of(' ')));
        const auto& fields = project.names[kField];
        const bool all_ours = std::all_of(named.begin(), named.end(), [&](const std::string& n) {
          return std::find(fields.begin(), fields.end(), n) != fields.end();
        });
        if (m[1] == "fields" && all_ours) named.erase(named.begin());
        for (const std::string& n : named) {
          for (const auto& [line, slot] : project.lines) {
            if (slot.first == kField && project.names[kField][slot.second] == n) {
              bad.insert(line);
              placed = true;
            }
          }
        }
      }
      // A variable the compiler refuses is reported on its operation's
      // line, naming it.
      static const std::regex variable_named(R"re(^On \$([A-Za-z0-9_]+):)re");
      if (!placed && std::regex_search(message, m, variable_named)) {
        for (const auto& [line, slot] : project.lines) {
          if (slot.first == kVariable && project.names[kVariable][slot.second] == m[1].str()) {
            bad.insert(line);
            placed = true;
          }
        }
      }
      if (!placed) unplaced += e.dump() + "\n";
    }
    if (!unplaced.empty() || !project.Drop(bad)) return "diagnostics without a name's line:\n" + unplaced;
    if (bad.empty()) return "";
  }
  return "the build still reports diagnostics after 200 rounds";
}

// The libraries a generate run wrote, by language folder.
struct Written {
  std::vector<std::string> js, kotlin;
  std::vector<std::vector<std::string>> swift, dart;
};

// Each folder of `roots` (a connector's generated folder) holds javascript,
// kotlin, swift and dart.
Written Libraries(const std::vector<fs::path>& roots) {
  Written w;
  for (const fs::path& root : roots) {
    if (fs::exists(root / "javascript/package.json")) w.js.push_back((root / "javascript").string());
    if (fs::exists(root / "kotlin")) w.kotlin.push_back((root / "kotlin").string());
    if (auto files = FilesUnder(root / "swift", ".swift"); !files.empty()) w.swift.push_back(files);
    if (auto files = FilesUnder(root / "dart", ".dart"); !files.empty()) w.dart.push_back(files);
  }
  return w;
}

// The three parts of the run, one test each.
enum Part { kPositionsPart, kTablesPart, kIdsPart, kParts };

// What a part has to be checked: its libraries in groups (a batch's
// project, or a hundred connectors), each group one Kotlin compilation.
struct PartLibraries {
  std::vector<Written> groups;
  bool load_javascript = true;
};

// A failure found in a part.
struct Finding {
  Part part;
  std::string text;
};

// Runs `tasks` on at most `jobs` threads at once; their results in order.
// Each task bounds its own tools, so the wait is bounded too.
template <class R>
std::vector<R> RunAll(const std::vector<std::function<R()>>& tasks, size_t jobs) {
  std::vector<R> results(tasks.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (size_t t = 0; t < std::min(jobs, tasks.size()); ++t) {
    threads.emplace_back([&] {
      for (size_t i = next++; i < tasks.size(); i = next++) results[i] = tasks[i]();
    });
  }
  for (std::thread& t : threads) t.join();
  return results;
}

// `items` in at most `n` runs of consecutive items.
template <class T>
std::vector<std::vector<T>> Chunks(const std::vector<T>& items, size_t n) {
  std::vector<std::vector<T>> out;
  const size_t size = (items.size() + n - 1) / std::max<size_t>(n, 1);
  for (size_t from = 0; from < items.size(); from += size) {
    out.emplace_back(items.begin() + from, items.begin() + std::min(items.size(), from + size));
  }
  return out;
}

std::string Failure(const std::string& what, const testutil::RunResult& r) {
  return r.status == 0 ? "" : what + " (status " + std::to_string(r.status) + "):\n" + r.out + r.err;
}

// A tool run over some libraries, named for the log of its time.
struct Check {
  std::string what;
  std::function<std::vector<Finding>()> run;
};

// The checks of every part's libraries: one JVM compiles every group's
// Kotlin, a few compilations at once sharing the warmed-up compiler; the
// JavaScript, Swift and Dart tools take a few runs a part, each run several
// libraries. The Kotlin run first, the longest; in it the small groups
// first (the ids', the tables'), which the cold compiler takes three times
// as long as the warm one.
std::vector<Check> ChecksOf(const std::vector<PartLibraries>& parts) {
  std::vector<Check> checks;
  std::vector<std::string> kotlin = {kSource + "/tests/kotlingen/compile.mjs", "--each"};
  std::vector<Part> group_part;
  for (size_t p = parts.size(); p-- > 0;) {
    for (const Written& w : parts[p].groups) {
      if (w.kotlin.empty()) continue;
      if (!group_part.empty()) kotlin.push_back("--");
      kotlin.insert(kotlin.end(), w.kotlin.begin(), w.kotlin.end());
      group_part.push_back(static_cast<Part>(p));
    }
  }
  if (!group_part.empty()) {
    checks.push_back({"Kotlin, " + std::to_string(group_part.size()) + " compilations", [kotlin, group_part]() -> std::vector<Finding> {
      testutil::RunResult r = Node(kotlin);
      // Each compilation's time, for the log.
      static const std::regex timed(R"re(^=== group [0-9]+ (ok|failed) \(.*)re");
      std::istringstream groups(r.out);
      for (std::string line; std::getline(groups, line);) {
        if (std::regex_match(line, timed)) std::cerr << "NamesE2eTest: Kotlin " << line.substr(4) << "\n";
      }
      if (r.status == 0 || r.status == 77) return {};
      // Each failed compilation to its part; a run that failed otherwise
      // (the JVM) to every part.
      std::vector<Finding> out;
      static const std::regex marker(R"re(^=== group ([0-9]+) (ok|failed) .*$)re");
      std::istringstream lines(r.out);
      Finding* current = nullptr;
      for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_match(line, m, marker)) {
          current = nullptr;
          if (m[2] == "failed") {
            out.push_back({group_part[std::stoul(m[1].str())], "Kotlin, group " + m[1].str() + ":\n"});
            current = &out.back();
          }
        } else if (current != nullptr) {
          current->text += line + "\n";
        }
      }
      if (out.empty()) {
        for (Part p : std::set<Part>(group_part.begin(), group_part.end())) out.push_back({p, Failure("Kotlin", r)});
      }
      return out;
    }});
  }
  for (size_t p = 0; p < parts.size(); ++p) {
    const Part part = static_cast<Part>(p);
    std::vector<std::string> js;
    std::vector<std::vector<std::string>> swift, dart;
    for (const Written& w : parts[p].groups) {
      js.insert(js.end(), w.js.begin(), w.js.end());
      swift.insert(swift.end(), w.swift.begin(), w.swift.end());
      dart.insert(dart.end(), w.dart.begin(), w.dart.end());
    }
    for (const auto& [language, modules, runs] :
         {std::tuple{std::string("swift"), &swift, size_t{4}}, std::tuple{std::string("dart"), &dart, size_t{1}}}) {
      if (modules->empty() || !testutil::SyntaxCheckUnavailable(kSource, language).empty()) continue;
      for (const auto& some : Chunks(*modules, runs)) {
        std::vector<std::string> args = {kSource + "/tests/syntax/names.mjs", language};
        for (const auto& files : some) {
          if (args.size() > 2) args.push_back("--");
          args.insert(args.end(), files.begin(), files.end());
        }
        checks.push_back({language + ", " + std::to_string(some.size()) + " modules",
                          [args, language, part]() -> std::vector<Finding> {
                            std::string failure = Failure(language, Node(args));
                            if (failure.empty()) return {};
                            return {{part, failure}};
                          }});
      }
    }
    if (!parts[p].load_javascript) continue;
    for (const auto& some : Chunks(js, 2)) {
      std::vector<std::string> args = {kSource + "/tests/jsgen/check.mjs"};
      args.insert(args.end(), some.begin(), some.end());
      checks.push_back({"JavaScript, " + std::to_string(some.size()) + " packages", [args, part]() -> std::vector<Finding> {
        std::string failure = Failure("JavaScript", Node(args));
        if (failure.empty()) return {};
        return {{part, failure}};
      }});
    }
  }
  return checks;
}

// Tool runs at once: the Kotlin JVM (itself a few compilations at once)
// and three others, which leaves room for the rest of a loaded machine.
constexpr size_t kCheckJobs = 4;
// Projects built and generated at once.
constexpr size_t kPrepareJobs = 8;
// Rounds of harvested names after the corpus's: the fixpoint comes before.
constexpr int kRounds = 8;

class NamesE2eTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::string(NODE_PROGRAM).empty() || !fs::exists(NODE_PROGRAM)) GTEST_SKIP() << "node is not installed";
    if (!fs::exists(kSource + "/tests/node_modules/typescript/package.json")) {
      GTEST_SKIP() << "tests/node_modules has no TypeScript (scripts/bootstrap installs it)";
    }
  }

  // Every identifier of the hostile project's generated code, in every
  // language, with the languages' words: the names a user may choose that
  // GraphQL allows.
  static std::vector<std::string> Corpus() {
    static const auto* corpus = [] {
      auto* out = new std::vector<std::string>();
      const std::string dir = testutil::CopyToTempDir(kSource + "/tests/sdkgen/hostile");
      if (dir.empty()) return out;
      testutil::RunResult r = Tessaro({"generate", "-config_dir", dir});
      if (r.status != 0) {
        ADD_FAILURE() << "the hostile project does not generate:\n" << r.err;
        return out;
      }
      std::set<std::string> names = Harvest(fs::path(dir) / "generated");
      fs::remove_all(dir);
      names.insert(LanguageWords().begin(), LanguageWords().end());
      for (const std::string& n : names) {
        if (GraphQLName(n)) out->push_back(n);
      }
      return out;
    }();
    return *corpus;
  }
};

// A project of names in positions, built until clean and generated within
// the bound: its folder, the names it holds once the build took out what it
// refused, or the failure's text.
struct Prepared {
  fs::path root;
  std::string failure;
  NameProject project;
  std::vector<Position> positions;
};

// Adds `names` to `project` in each of `positions`.
void AddNames(NameProject& project, const std::vector<std::string>& names, const std::vector<Position>& positions) {
  auto wanted = [&](Position p) { return std::find(positions.begin(), positions.end(), p) != positions.end(); };
  std::set<std::string> lower(project.names[kAliasLower].begin(), project.names[kAliasLower].end());
  std::set<std::string> upper(project.names[kAliasUpper].begin(), project.names[kAliasUpper].end());
  for (const std::string& n : names) {
    for (Position p : {kEnumValue, kEnum, kTable, kField, kOperation, kVariable}) {
      // GraphQL keeps these three from enum values; the build would stop at
      // the first.
      if (p == kEnumValue && (n == "true" || n == "false" || n == "null")) continue;
      if (wanted(p)) project.names[p].push_back(n);
    }
    if (wanted(kAliasLower) && lower.insert(Capitalized(n, false)).second) {
      project.names[kAliasLower].push_back(Capitalized(n, false));
    }
    if (wanted(kAliasUpper) && upper.insert(Capitalized(n, true)).second) {
      project.names[kAliasUpper].push_back(Capitalized(n, true));
    }
  }
}

// Builds the project in its folder until clean and generates it within the
// bound; the failure's text, if any.
std::string BuildAndGenerate(Prepared& prepared) {
  const std::string unplaced = BuildUntilClean(prepared.root, prepared.project);
  if (!unplaced.empty()) return unplaced;
  testutil::RunResult r = Tessaro({"generate", "-config_dir", prepared.root.string()});
  if (r.status == 124) return std::string("generation did not end within ") + kGenerateBound + " s\n";
  if (r.status != 0) return "generate failed:\n" + r.err;
  return "";
}

Prepared PrepareNameProject(const std::vector<std::string>& batch, const std::vector<Position>& positions) {
  Prepared out;
  out.positions = positions;
  const std::string dir = testutil::CopyToTempDir(kSource + "/tests/sdkgen/hostile/schema");
  if (dir.empty()) {
    out.failure = "no temporary folder";
    return out;
  }
  out.root = dir;
  const fs::path& root = out.root;
  fs::remove_all(root / "schema");
  Write(root / "tessaro.yaml", std::string(kProjectHead) + "connectorDirs:\n  - connector\n");
  Write(root / "connector/connector.yaml",
        "connectorId: names\ngenerate:\n"
        "  javascriptSdk:\n    outputDir: ../generated/names/javascript\n    package: \"@names/sdk\"\n"
        "    react: true\n    quillon: true\n"
        "  kotlinSdk:\n    outputDir: ../generated/names/kotlin\n    package: com.example.names\n"
        "  swiftSdk:\n    outputDir: ../generated/names/swift\n    package: Names\n"
        "  dartSdk:\n    outputDir: ../generated/names/dart\n    package: names_sdk\n");
  AddNames(out.project, batch, positions);
  out.failure = BuildAndGenerate(out);
  if (!out.failure.empty()) return out;
  for (Position p : positions) {
    // Most names stay: the build refuses few of them anywhere.
    if (out.project.names[p].size() <= batch.size() / 2) {
      out.failure += std::string("the build refused most names as ") + kPositionNames[p] + "\n";
    }
  }
  return out;
}

// Connector ids and package options: one connector per word of the
// languages, the word its id and every language's package. A package a
// generator refuses must be refused by name ("package"); the rest must
// generate. Its folder and the generated folder of each connector, in
// groups of a hundred.
struct PreparedIds {
  fs::path root;
  std::string failure;
  std::vector<std::vector<fs::path>> groups;
  std::vector<std::string> words;
};

PreparedIds PrepareIdProject(std::vector<std::string> words) {
  PreparedIds out;
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  out.words = words;
  const std::string dir = testutil::CopyToTempDir(kSource + "/tests/sdkgen/hostile/schema");
  if (dir.empty()) return {"", "no temporary folder"};
  out.root = dir;
  const fs::path& root = out.root;
  fs::remove_all(root / "schema");
  Write(root / "schema/schema.gql", "type ZqProbe @table(singular: \"zqProbe\", plural: \"zqProbes\") { title: String! }\n");

  // Connector index → the platforms still asked for.
  const std::vector<std::string> platforms = {"javascriptSdk", "kotlinSdk", "swiftSdk", "dartSdk"};
  const std::vector<std::string> folders = {"javascript", "kotlin", "swift", "dart"};
  std::vector<std::set<std::string>> asked(words.size(), std::set<std::string>(platforms.begin(), platforms.end()));
  std::string head = std::string(kProjectHead) + "connectorDirs:\n";
  for (size_t i = 0; i < words.size(); ++i) head += "  - c" + std::to_string(i) + "\n";
  Write(root / "tessaro.yaml", head);
  std::map<std::string, size_t> by_id;
  for (size_t i = 0; i < words.size(); ++i) {
    by_id[words[i]] = i;
    Write(root / ("c" + std::to_string(i)) / "ops.gql",
          "query ZqProbes " + std::string(kAuth) + " { zqProbes { id title } }\n");
  }
  auto write_connectors = [&] {
    for (size_t i = 0; i < words.size(); ++i) {
      std::string yaml = "connectorId: \"" + words[i] + "\"\ngenerate:\n";
      for (size_t p = 0; p < platforms.size(); ++p) {
        if (!asked[i].contains(platforms[p])) continue;
        yaml += "  " + platforms[p] + ":\n    outputDir: ../generated/" + std::to_string(i) + "/" + folders[p] +
                "\n    package: \"" + words[i] + "\"\n";
      }
      Write(root / ("c" + std::to_string(i)) / "connector.yaml", yaml);
    }
  };

  static const std::regex refusal(R"re(\[connector "([^"]*)" (\w+)\]: (.*))re");
  testutil::RunResult r;
  size_t refused = 0;
  for (int round = 0; round < 3; ++round) {
    write_connectors();
    r = Tessaro({"generate", "-config_dir", root.string()});
    if (r.status == 124) return {root, std::string("generation did not end within ") + kGenerateBound + " s"};
    if (r.status == 0) break;
    std::istringstream lines(r.err);
    std::string line;
    size_t found = 0;
    while (std::getline(lines, line)) {
      std::smatch m;
      if (!std::regex_search(line, m, refusal)) continue;
      auto id = by_id.find(m[1]);
      if (id == by_id.end()) continue;
      ++found;
      if (m[3].str().find("package") == std::string::npos) {
        out.failure += "a refusal that does not name the option: " + line + "\n";
      }
      asked[id->second].erase(m[2]);
    }
    refused += found;
    if (found == 0) return {root, "generate failed:\n" + r.err};
  }
  if (r.status != 0) return {root, "generate failed:\n" + r.err};
  if (refused >= words.size() * platforms.size() / 2) out.failure += "most packages should be accepted\n";

  std::vector<fs::path> roots;
  for (size_t i = 0; i < words.size(); ++i) roots.push_back(root / "generated" / std::to_string(i));
  out.groups = Chunks(roots, (roots.size() + 99) / 100);
  return out;
}

long Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - since).count();
}

// Everything the three tests judge, run once: every project built and
// generated side by side, then every library checked (see ChecksOf). The
// findings of each part.
const std::vector<std::vector<std::string>>& Findings(const std::vector<std::string>& corpus) {
  static const auto* findings = [&corpus] {
    const auto start = std::chrono::steady_clock::now();
    auto* out = new std::vector<std::vector<std::string>>(kParts);
    // The corpus in batches of projects (a library of the whole corpus
    // takes the Kotlin compiler and the Swift check longer than a tool's
    // bound). A table and an enum of one name cannot stand in one schema:
    // the tables have projects of their own.
    const std::vector<std::pair<Part, std::vector<Position>>> layouts = {
        {kPositionsPart, {kEnumValue, kEnum, kField, kAliasLower, kAliasUpper, kOperation, kVariable}},
        {kTablesPart, {kTable}}};
    const std::map<Part, size_t> batches = {{kPositionsPart, 8}, {kTablesPart, 4}};
    std::vector<std::pair<Part, std::vector<std::string>>> batch;
    std::vector<std::vector<Position>> batch_positions;
    for (const auto& [part, positions] : layouts) {
      const size_t n = batches.at(part);
      for (size_t b = 0; b < n; ++b) {
        batch.push_back({part, {}});
        batch_positions.push_back(positions);
        for (size_t i = b; i < corpus.size(); i += n) batch.back().second.push_back(corpus[i]);
      }
    }
    std::vector<Prepared> prepared(batch.size());
    PreparedIds ids;
    std::vector<std::function<std::string()>> prepare;
    prepare.push_back([&] {
      std::vector<std::string> words;
      for (const std::string& w : LanguageWords()) {
        if (GraphQLName(w)) words.push_back(w);
      }
      ids = PrepareIdProject(words);
      return ids.failure;
    });
    for (size_t b = 0; b < batch.size(); ++b) {
      prepare.push_back([&, b] {
        prepared[b] = PrepareNameProject(batch[b].second, batch_positions[b]);
        return prepared[b].failure;
      });
    }
    const std::vector<std::string> failures = RunAll(prepare, kPrepareJobs);
    std::string ids_failure = failures[0];
    std::vector<std::string> batch_failure(failures.begin() + 1, failures.end());
    std::cerr << "NamesE2eTest: round 1, " << corpus.size() << " names, ready after " << Seconds(start) << " s\n";
    // To a fixpoint: each project's libraries are harvested, and the names
    // new to the run go into that same project, in all its positions, until
    // a round finds none. Each round's project holds the names of the
    // rounds before, so the last round's libraries are the ones checked.
    Tried tried;
    for (const std::string& n : corpus) tried.Add(n);
    for (int round = 2;; ++round) {
      std::vector<size_t> grown;
      std::vector<std::string> added;
      for (size_t b = 0; b < batch.size(); ++b) {
        if (!batch_failure[b].empty()) continue;
        const std::vector<std::string> fresh = tried.Fresh(Harvest(prepared[b].root / "generated"));
        if (fresh.empty()) continue;
        AddNames(prepared[b].project, fresh, prepared[b].positions);
        grown.push_back(b);
        added.insert(added.end(), fresh.begin(), fresh.end());
      }
      // The ids project's new names become connectors of their own.
      std::vector<std::string> id_words;
      if (ids_failure.empty()) {
        const std::vector<std::string> fresh = tried.Fresh(Harvest(ids.root / "generated"));
        if (!fresh.empty()) {
          id_words = ids.words;
          id_words.insert(id_words.end(), fresh.begin(), fresh.end());
          added.insert(added.end(), fresh.begin(), fresh.end());
        }
      }
      if (grown.empty() && id_words.empty()) break;
      std::string sample;
      for (size_t i = 0; i < added.size() && i < 40; ++i) sample += " " + added[i];
      std::cerr << "NamesE2eTest: round " << round << ", " << added.size() << " new names:" << sample
                << (added.size() > 40 ? " …" : "") << "\n";
      if (round > kRounds) {
        const std::string failure = "no fixpoint after " + std::to_string(kRounds) +
                                    " rounds: the libraries still make new names, among them" + sample + "\n";
        for (size_t b : grown) batch_failure[b] = failure;
        if (!id_words.empty()) ids_failure = failure;
        break;
      }
      std::vector<std::function<std::string()>> again;
      for (size_t b : grown) again.push_back([&prepared, b] { return BuildAndGenerate(prepared[b]); });
      if (!id_words.empty()) {
        again.push_back([&ids, &id_words] {
          const fs::path old = ids.root;
          ids = PrepareIdProject(id_words);
          fs::remove_all(old);
          return ids.failure;
        });
      }
      const std::vector<std::string> results = RunAll(again, kPrepareJobs);
      for (size_t i = 0; i < grown.size(); ++i) batch_failure[grown[i]] = results[i];
      if (!id_words.empty()) ids_failure = results.back();
      std::cerr << "NamesE2eTest: round " << round << " ready after " << Seconds(start) << " s\n";
    }
    std::vector<PartLibraries> parts(kParts);
    parts[kIdsPart].load_javascript = false;
    if (!ids_failure.empty()) {
      (*out)[kIdsPart].push_back(ids_failure);
    } else {
      for (const auto& group : ids.groups) parts[kIdsPart].groups.push_back(Libraries(group));
    }
    for (size_t b = 0; b < batch.size(); ++b) {
      const Part part = batch[b].first;
      if (!batch_failure[b].empty()) {
        (*out)[part].push_back(batch_failure[b]);
      } else {
        parts[part].groups.push_back(Libraries({prepared[b].root / "generated/names"}));
      }
    }
    // A part with a project that did not prepare is not checked.
    for (size_t p = 0; p < kParts; ++p) {
      if (!(*out)[p].empty()) parts[p].groups.clear();
    }
    std::vector<std::function<std::vector<Finding>()>> checks;
    for (Check& c : ChecksOf(parts)) {
      checks.push_back([c = std::move(c)] {
        const auto begin = std::chrono::steady_clock::now();
        std::vector<Finding> found = c.run();
        std::cerr << "NamesE2eTest: " << c.what << ": " << Seconds(begin) << " s\n";
        return found;
      });
    }
    for (const auto& found : RunAll(checks, kCheckJobs)) {
      for (const Finding& f : found) (*out)[f.part].push_back(f.text);
    }
    // The folders of a part that passed go; a failing part's stay to look
    // into.
    if ((*out)[kIdsPart].empty() && !ids.root.empty()) fs::remove_all(ids.root);
    for (size_t b = 0; b < batch.size(); ++b) {
      if ((*out)[batch[b].first].empty() && !prepared[b].root.empty()) fs::remove_all(prepared[b].root);
    }
    return out;
  }();
  return *findings;
}

TEST_F(NamesE2eTest, EveryNameInEveryPositionOfOneConnector) {
  const std::vector<std::string> corpus = Corpus();
  ASSERT_GT(corpus.size(), 300u) << "the harvest found too few names";
  for (const std::string& f : Findings(corpus)[kPositionsPart]) ADD_FAILURE() << f;
}

TEST_F(NamesE2eTest, EveryNameAsATable) {
  const std::vector<std::string> corpus = Corpus();
  ASSERT_GT(corpus.size(), 300u) << "the harvest found too few names";
  for (const std::string& f : Findings(corpus)[kTablesPart]) ADD_FAILURE() << f;
}

// The connector id and the package reach no JavaScript identifier (the
// package is the package.json name): loading four hundred packages is left
// to the package checks of the one-connector test.
TEST_F(NamesE2eTest, EveryWordAsConnectorIdAndPackage) {
  const std::vector<std::string> corpus = Corpus();
  ASSERT_GT(corpus.size(), 300u) << "the harvest found too few names";
  for (const std::string& f : Findings(corpus)[kIdsPart]) ADD_FAILURE() << f;
}

}  // namespace
