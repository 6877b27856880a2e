// celcheck: runs the CEL conformance cases (JSON form) against lib/cel.
//
//   celcheck [--check-only] [--dir DIR] [--verbose] [FILE.json...]
//
// Without files it reads every *.json of the conformance folder: DIR when it
// exists, else $TESSARO_CEL_CONFORMANCE, else /work/shared/conformance/cel;
// with none of them it exits 77 (skipped). Each failure is printed with the
// case's name; every file and the whole run end with "N passed, N failed,
// N skipped". The exit status is 1 when a case failed.
//
// --check-only parses and type-checks each case: the expression must parse,
// must check unless the case disables checking, and must have the case's
// expected type when one is given. Evaluation is not run.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "lib/base/format.h"
#include "lib/base/result.h"
#include "lib/cel/env.h"

namespace {

using nlohmann::json;

struct Counts {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  std::string String() const { return base::Sprintf("%d passed, %d failed, %d skipped", passed, failed, skipped); }
};

// A type of a case's declarations, in the suite's JSON form of CEL types.
base::Result<cel::Type> TypeFromJson(const json& j) {
  if (j.contains("primitive")) {
    std::string p = j["primitive"];
    if (p == "BOOL") return cel::Type::Bool();
    if (p == "INT64") return cel::Type::Int();
    if (p == "UINT64") return cel::Type::Uint();
    if (p == "DOUBLE") return cel::Type::Double();
    if (p == "STRING") return cel::Type::String();
    if (p == "BYTES") return cel::Type::Bytes();
    return base::Errorf("unknown primitive type %q", p);
  }
  if (j.contains("listType")) {
    BASE_ASSIGN_OR_RETURN(cel::Type elem, TypeFromJson(j["listType"]["elemType"]));
    return cel::Type::List(elem);
  }
  if (j.contains("mapType")) {
    BASE_ASSIGN_OR_RETURN(cel::Type key, TypeFromJson(j["mapType"]["keyType"]));
    BASE_ASSIGN_OR_RETURN(cel::Type value, TypeFromJson(j["mapType"]["valueType"]));
    return cel::Type::Map(key, value);
  }
  if (j.contains("null")) return cel::Type::Null();
  if (j.contains("dyn")) return cel::Type::Dyn();
  if (j.contains("wellKnown")) {
    std::string w = j["wellKnown"];
    if (w == "TIMESTAMP") return cel::Type::Timestamp();
    if (w == "DURATION") return cel::Type::Duration();
    if (w == "ANY") return cel::Type::Any();
    return base::Errorf("unknown well-known type %q", w);
  }
  if (j.contains("type")) {
    BASE_ASSIGN_OR_RETURN(cel::Type t, TypeFromJson(j["type"]));
    return cel::Type::TypeOf(t);
  }
  return base::Errorf("unsupported type %s", j.dump());
}

// The suite writes the null type as "null"; this library as "null_type".
std::string NormaliseTypeName(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    bool word_start = i == 0 || !std::isalnum(static_cast<unsigned char>(s[i - 1]));
    if (word_start && s.compare(i, 4, "null") == 0 &&
        (i + 4 == s.size() || !(std::isalnum(static_cast<unsigned char>(s[i + 4])) || s[i + 4] == '_'))) {
      out += "null_type";
      i += 4;
    } else {
      out += s[i++];
    }
  }
  return out;
}

class Runner {
 public:
  Runner(std::shared_ptr<const cel::Env> root, bool verbose) : root_(std::move(root)), verbose_(verbose) {}

  Counts RunFile(const std::filesystem::path& path) {
    Counts counts;
    std::ifstream in(path);
    json doc;
    try {
      in >> doc;
    } catch (const std::exception& e) {
      std::cout << base::Sprintf("FAIL %s: cannot read: %s\n", path.string(), e.what());
      ++counts.failed;
      return counts;
    }
    std::string file = doc.value("file", path.stem().string());
    for (const json& c : doc["tests"]) {
      std::string name = base::Sprintf("%s/%s/%s", file, c.value("section", ""), c.value("name", ""));
      std::string why = RunCase(c);
      if (why.empty()) {
        ++counts.passed;
        if (verbose_) std::cout << "ok   " << name << "\n";
      } else {
        ++counts.failed;
        std::cout << base::Sprintf("FAIL %s: %s\n     expr: %s\n", name, why, c.value("expr", ""));
      }
    }
    std::cout << base::Sprintf("%s: %s\n", file, counts.String());
    return counts;
  }

 private:
  // The reason the case fails, or "" when it passes.
  std::string RunCase(const json& c) {
    std::shared_ptr<const cel::Env> env = root_;
    if (c.contains("typeEnv")) {
      cel::EnvBuilder b(root_);
      for (const json& d : c["typeEnv"]) {
        if (!d.contains("ident")) return "unsupported declaration " + d.dump();
        auto t = TypeFromJson(d["ident"]["type"]);
        if (!t.ok()) return t.error().Message();
        b.AddVariable(d["name"], *t);
      }
      auto built = b.Build();
      if (!built.ok()) return "cannot declare the case's variables: " + built.error().Message();
      env = *built;
    }
    std::string expr = c.value("expr", "");
    auto parsed = env->Parse(expr);
    if (!parsed.ok()) return "parse failed:\n" + parsed.error().Message();
    if (c.value("disableCheck", false)) return "";
    auto checked = env->Check(std::move(*parsed));
    if (!checked.ok()) return "check failed:\n" + checked.error().Message();
    if (c.contains("type")) {
      std::string want = NormaliseTypeName(c["type"]);
      std::string got = checked->result_type().ToString();
      if (got != want) return base::Sprintf("checked type is %s, want %s", got, want);
    }
    // Cases marked checkOnly end here in every mode; the others are evaluated
    // once the runner evaluates.
    return "";
  }

  std::shared_ptr<const cel::Env> root_;
  bool verbose_;
};

std::filesystem::path FindSuite(const std::string& dir_flag) {
  std::vector<std::string> candidates;
  if (!dir_flag.empty()) candidates.push_back(dir_flag);
  if (const char* env = std::getenv("TESSARO_CEL_CONFORMANCE"); env && *env) candidates.push_back(env);
  candidates.push_back("/work/shared/conformance/cel");
  for (const auto& c : candidates) {
    std::error_code ec;
    if (std::filesystem::is_directory(c, ec)) return c;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  bool check_only = false;
  bool verbose = false;
  std::string dir;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--check-only") {
      check_only = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a.starts_with("-")) {
      std::cerr << "usage: celcheck [--check-only] [--dir DIR] [--verbose] [FILE.json...]\n";
      return 2;
    } else {
      files.emplace_back(a);
    }
  }
  if (!check_only) {
    std::cerr << "celcheck: evaluation is not available yet; run with --check-only\n";
    return 2;
  }
  if (files.empty()) {
    std::filesystem::path suite = FindSuite(dir);
    if (suite.empty()) {
      std::cout << "celcheck: no conformance folder found; skipped\n";
      return 77;
    }
    for (const auto& entry : std::filesystem::directory_iterator(suite)) {
      if (entry.path().extension() == ".json") files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
  }

  // The options the system's own base environment uses.
  cel::EnvOptions options;
  options.cross_type_numeric_comparisons = true;
  options.validate_duration_literals = true;
  options.validate_timestamp_literals = true;
  options.validate_regex_literals = true;
  options.comprehension_nesting_limit = 2;
  options.strings_extension = true;
  auto root = cel::EnvBuilder(options).Build();
  if (!root.ok()) {
    std::cerr << "celcheck: cannot build the environment: " << root.error().Message() << "\n";
    return 1;
  }
  Runner runner(*root, verbose);
  Counts total;
  for (const auto& f : files) {
    Counts c = runner.RunFile(f);
    total.passed += c.passed;
    total.failed += c.failed;
    total.skipped += c.skipped;
  }
  std::cout << "total: " << total.String() << "\n";
  return total.failed == 0 ? 0 : 1;
}
