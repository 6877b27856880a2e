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
// The corpus goes into batches of projects, prepared side by side, and the
// libraries are checked three tools at once: a library of the whole corpus
// takes the Kotlin compiler and the Swift check longer than the five minutes
// testutil::Run grants a tool. Not yet run by ctest (DISABLED_; run it with
// --gtest_also_run_disabled_tests --gtest_filter='NamesE2eTest.*'): the
// Swift check finds names the Swift generator does not claim yet (an enum
// named Type, Protocol or RawValue, an enum value stringValue, a type named
// CodingKeys, a member OperationName, a nested key type hiding another's),
// and the Kotlin compiler refuses two variables that differ only in their
// first letter's case (encoder, Encoder: one JVM getter for both).
//
// Judged as languages_test.cc judges libraries: JavaScript through
// tests/jsgen/check.mjs (TypeScript strict, CommonJS load, `await import()`
// within a bound), Kotlin through the compiler with -Werror, Swift and Dart
// through tree-sitter and the identifier check of tests/syntax/names.mjs.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

testutil::RunResult Node(std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/timeout", "-k", "10", "900", NODE_PROGRAM});
  return testutil::Run(args);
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
      // line, naming the fields: all but the first go.
      static const std::regex fields_named(R"re((fields?): ([A-Za-z0-9_]+(, [A-Za-z0-9_]+)*)$)re");
      std::smatch m;
      const std::string message = e.value("message", "");
      if (!placed && std::regex_search(message, m, fields_named)) {
        std::vector<std::string> named;
        std::stringstream list(m[2].str());
        for (std::string n; std::getline(list, n, ',');) named.push_back(n.substr(n.find_first_not_of(' ')));
        if (m[1] == "fields") named.erase(named.begin());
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

// Each folder of `root` (a connector's generated folder) holds javascript,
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

// One check of a library: a tool run bounded by testutil::Run, giving the
// failure's text or "".
using Check = std::function<std::string()>;

std::string Failure(const std::string& what, const testutil::RunResult& r) {
  return r.status == 0 ? "" : what + " (status " + std::to_string(r.status) + "):\n" + r.out + r.err;
}

// The checks of the libraries a generate run wrote.
void AddChecks(const Written& w, bool load_javascript, std::vector<Check>& checks) {
  if (load_javascript && !w.js.empty()) {
    checks.push_back([w] {
      std::vector<std::string> args = {kSource + "/tests/jsgen/check.mjs"};
      args.insert(args.end(), w.js.begin(), w.js.end());
      return Failure("JavaScript", Node(args));
    });
  }
  if (!w.kotlin.empty()) {
    checks.push_back([w] {
      std::vector<std::string> args = {kSource + "/tests/kotlingen/compile.mjs"};
      args.insert(args.end(), w.kotlin.begin(), w.kotlin.end());
      testutil::RunResult r = Node(args);
      return r.status == 77 ? std::string() : Failure("Kotlin", r);
    });
  }
  for (const auto& [language, modules] : {std::pair{"swift", &w.swift}, std::pair{"dart", &w.dart}}) {
    if (modules->empty()) continue;
    if (!testutil::SyntaxCheckUnavailable(kSource, language).empty()) continue;
    std::vector<std::string> args = {kSource + "/tests/syntax/names.mjs", language};
    for (const auto& files : *modules) {
      if (args.size() > 2) args.push_back("--");
      args.insert(args.end(), files.begin(), files.end());
    }
    checks.push_back([args, language = std::string(language)] { return Failure(language, Node(args)); });
  }
}

// Runs `tasks` on at most `jobs` threads at once; their results in order.
// Each task bounds its own tools, so the wait is bounded too.
std::vector<std::string> RunAll(const std::vector<Check>& tasks, size_t jobs) {
  std::vector<std::string> results(tasks.size());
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

// Compilers at once: a Kotlin compile is a JVM of 1.5 GB that uses more
// than one core; three leave room for the rest of a loaded machine.
constexpr size_t kJobs = 3;

void ExpectChecksPass(const std::vector<Check>& checks) {
  for (const std::string& failure : RunAll(checks, kJobs)) EXPECT_EQ(failure, "");
}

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
      std::set<std::string> names;
      for (const char* ext : {".kt", ".swift", ".dart", ".js", ".ts"}) {
        for (const std::string& f : FilesUnder(fs::path(dir) / "generated", ext)) Identifiers(Read(f), names);
      }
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

// A project of a batch of the corpus in `positions`: built until clean and
// generated within the bound. Its folder, or the failure's text.
struct Prepared {
  fs::path root;
  std::string failure;
};

Prepared PrepareNameProject(const std::vector<std::string>& batch, const std::vector<Position>& positions) {
  Prepared out;
  const std::string dir = testutil::CopyToTempDir(kSource + "/tests/sdkgen/hostile/schema");
  if (dir.empty()) return {"", "no temporary folder"};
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

  NameProject project;
  auto wanted = [&](Position p) { return std::find(positions.begin(), positions.end(), p) != positions.end(); };
  std::set<std::string> lower, upper;
  for (const std::string& n : batch) {
    for (Position p : {kEnumValue, kEnum, kTable, kField, kOperation, kVariable}) {
      // GraphQL keeps these three from enum values; the build would stop at
      // the first.
      if (p == kEnumValue && (n == "true" || n == "false" || n == "null")) continue;
      if (wanted(p)) project.names[p].push_back(n);
    }
    lower.insert(Capitalized(n, false));
    upper.insert(Capitalized(n, true));
  }
  if (wanted(kAliasLower)) project.names[kAliasLower].assign(lower.begin(), lower.end());
  if (wanted(kAliasUpper)) project.names[kAliasUpper].assign(upper.begin(), upper.end());
  const std::string unplaced = BuildUntilClean(root, project);
  if (!unplaced.empty()) return {root, unplaced};
  for (Position p : positions) {
    // Most names stay: the build refuses few of them anywhere.
    if (project.names[p].size() <= batch.size() / 2) {
      out.failure += std::string("the build refused most names as ") + kPositionNames[p] + "\n";
    }
  }
  testutil::RunResult r = Tessaro({"generate", "-config_dir", root.string()});
  if (r.status == 124) out.failure += std::string("generation did not end within ") + kGenerateBound + " s\n";
  else if (r.status != 0) out.failure += "generate failed:\n" + r.err;
  return out;
}

// The corpus in batches of projects (a library of the whole corpus takes the
// Kotlin compiler and the Swift check longer than a tool's bound), prepared
// side by side, then every library of every batch checked, a few at once.
void NameProjectsPass(const std::vector<std::string>& corpus, const std::vector<Position>& positions,
                      size_t batches) {
  std::vector<std::vector<std::string>> batch(batches);
  for (size_t i = 0; i < corpus.size(); ++i) batch[i % batches].push_back(corpus[i]);
  std::vector<Prepared> prepared(batches);
  std::vector<Check> prepare;
  for (size_t b = 0; b < batches; ++b) {
    prepare.push_back([&, b] {
      prepared[b] = PrepareNameProject(batch[b], positions);
      return prepared[b].failure;
    });
  }
  bool ready = true;
  for (const std::string& failure : RunAll(prepare, batches)) {
    EXPECT_EQ(failure, "");
    ready = ready && failure.empty();
  }
  if (ready) {
    std::vector<Check> checks;
    for (const Prepared& p : prepared) AddChecks(Libraries({p.root / "generated/names"}), true, checks);
    ExpectChecksPass(checks);
  }
  if (!::testing::Test::HasFailure()) {
    for (const Prepared& p : prepared) {
      if (!p.root.empty()) fs::remove_all(p.root);
    }
  }
}

// A table and an enum of one name cannot stand in one schema: the tables
// have a project of their own.
TEST_F(NamesE2eTest, DISABLED_EveryNameInEveryPositionOfOneConnector) {
  const std::vector<std::string> corpus = Corpus();
  ASSERT_GT(corpus.size(), 300u) << "the harvest found too few names";
  NameProjectsPass(corpus, {kEnumValue, kEnum, kField, kAliasLower, kAliasUpper, kOperation, kVariable}, 8);
}

TEST_F(NamesE2eTest, DISABLED_EveryNameAsATable) {
  const std::vector<std::string> corpus = Corpus();
  ASSERT_GT(corpus.size(), 300u) << "the harvest found too few names";
  NameProjectsPass(corpus, {kTable}, 4);
}

// Connector ids and package options: one connector per word of the
// languages, the word its id and every language's package. A package a
// generator refuses must be refused by name ("package"); the rest must
// generate and compile.
TEST_F(NamesE2eTest, DISABLED_EveryWordAsConnectorIdAndPackage) {
  std::vector<std::string> words;
  for (const std::string& w : LanguageWords()) {
    if (GraphQLName(w)) words.push_back(w);
  }
  std::sort(words.begin(), words.end());
  words.erase(std::unique(words.begin(), words.end()), words.end());
  const std::string dir = testutil::CopyToTempDir(kSource + "/tests/sdkgen/hostile/schema");
  ASSERT_FALSE(dir.empty());
  const fs::path root(dir);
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
    ASSERT_NE(r.status, 124) << "generation did not end within " << kGenerateBound << " s";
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
      EXPECT_NE(m[3].str().find("package"), std::string::npos) << "a refusal that does not name the option: " << line;
      asked[id->second].erase(m[2]);
    }
    refused += found;
    ASSERT_GT(found, 0u) << r.err;
  }
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_LT(refused, words.size() * platforms.size() / 2) << "most packages should be accepted";

  std::vector<fs::path> roots;
  for (size_t i = 0; i < words.size(); ++i) roots.push_back(root / "generated" / std::to_string(i));
  // The connector id and the package reach no JavaScript identifier (the
  // package is the package.json name): loading four hundred packages is
  // left to the package checks of the one-connector test.
  std::vector<Check> checks;
  for (size_t from = 0; from < roots.size(); from += 100) {
    const std::vector<fs::path> some(roots.begin() + from, roots.begin() + std::min(roots.size(), from + 100));
    AddChecks(Libraries(some), false, checks);
  }
  ExpectChecksPass(checks);
  if (!HasFailure()) fs::remove_all(root);
}

}  // namespace
