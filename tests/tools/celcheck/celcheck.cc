// celcheck: runs the CEL conformance cases (JSON form) against lib/cel.
//
//   celcheck [--check-only] [--roundtrip] [--dir DIR] [--verbose] [--expr TEXT] [FILE.json...]
//
// Without files it reads every *.json of the conformance folder: DIR when it
// exists, else $TESSARO_CEL_CONFORMANCE, else /work/shared/conformance/cel;
// with none of them it exits 77 (skipped). Each failure is printed with the
// case's name; every file and the whole run end with "N passed, N failed,
// N skipped". The exit status is 1 when a case failed.
//
// Each case is parsed, type-checked (unless the case disables checking; the
// checked type must be the case's expected type when one is given), planned
// and evaluated with the case's bindings; the result must equal the expected
// value exactly (1 and 1u differ), or be an error when an error is expected.
// --check-only stops after the type check. --roundtrip also encodes each
// tree (checked.proto), decodes it, plans it again without the source text
// and requires the same result as the original program.
//
// Cases that need what the system's environment does not offer (protobuf
// test messages, containers, optional types, functions declared by the case)
// are skipped and listed with the reason.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "absl/strings/escaping.h"

#include "lib/base/format.h"
#include "lib/base/result.h"
#include "lib/base/strings.h"
#include "lib/cel/env.h"
#include "lib/cel/program.h"
#include "lib/cel/serialize.h"
#include "lib/cel/time.h"
#include "lib/cel/value.h"

namespace {

using nlohmann::json;

// The tally of one file, or of the whole run when main adds up what RunFile returns.
struct Counts {
  int passed = 0;
  int failed = 0;
  int skipped = 0;
  std::string String() const { return base::Sprintf("%d passed, %d failed, %d skipped", passed, failed, skipped); }
};

// A type of a case's declarations, in the suite's JSON form of CEL types.
base::Result<cel::Type> TypeFromJson(const json& j) {
  // The key that is present selects the type, and element types recurse: a mapType with a STRING
  // keyType and a dyn valueType becomes a map from string to dyn. An error in a nested type is
  // passed up as it is.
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
  // For these two the key alone decides; the value under it is not read.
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
    // The nested type is converted first and then wrapped, so the result is the type of a type,
    // not the type itself.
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
    // Only a whole word is replaced: "list(null)" becomes "list(null_type)", while "nullable" and
    // an existing "null_type" stay as they are because a letter or '_' follows. The end-of-string
    // test comes before s[i + 4] is read.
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


// Declared ahead because ValueFromJson, which is defined first, passes its objectValue form on to
// it.
base::Result<cel::Value> ObjectFromJson(const json& o);

// Suites of extension libraries the system's environment does not include.
const char* UnusedExtension(const std::string& file) {
  // Names are compared whole, so "proto2" does not cover "proto2_ext" and each suite needs its own
  // entry. The second text completes the "needs ..." of the SKIP line.
  static const std::pair<const char*, const char*> kUnused[] = {
      {"bindings_ext", "the bindings extension (cel.bind)"},
      {"block_ext", "the block extension (cel.block)"},
      {"encoders_ext", "the encoders extension"},
      {"math_ext", "the math extension"},
      {"sets_ext", "the sets extension"},
      {"lists_ext", "the lists extension"},
      {"network_ext", "the network extension"},
      {"macros2", "two-variable comprehensions"},
      {"optionals", "optional types"},
      {"proto2", "protobuf test messages"},
      {"proto3", "protobuf test messages"},
      {"proto2_ext", "protobuf test messages"},
      {"dynamic", "protobuf test messages"},
      {"enums", "protobuf test messages"},
      {"namespace", "containers"},
  };
  for (const auto& [name, why] : kUnused) {
    if (file == name) return why;
  }
  return nullptr;
}

// Why a case needs something the system's environment does not have, or "".
std::string SkipReason(const std::string& file, const json& c) {
  // The first reason found is the one reported, so a file of an unused extension is skipped before
  // its cases are looked at.
  if (const char* why = UnusedExtension(file)) return why;
  if (c.contains("container")) return "containers";
  std::string expr = c.value("expr", "");
  // These are searches in the text, made before any parsing: the syntax would otherwise reach
  // Parse and be counted as a failure instead of a skip.
  if (expr.find("optional.") != std::string::npos || expr.find(".?") != std::string::npos ||
      expr.find("[?") != std::string::npos || expr.find("{?") != std::string::npos) {
    return "optional types";
  }
  // Searching the dumped case finds these keys at any depth, in declarations, bindings or the
  // expected value. The quotes are part of the pattern, and dump escapes quotes inside strings, so
  // the bare word in an expression does not match.
  std::string dump = c.dump();
  if (dump.find("\"messageType\"") != std::string::npos || dump.find("\"abstractType\"") != std::string::npos) {
    return "protobuf test messages or abstract types";
  }
  if (c.contains("typeEnv")) {
    // One declared function is enough to skip the case; RunCase can therefore treat a declaration
    // without "ident" as a failure.
    for (const json& d : c["typeEnv"]) {
      if (d.contains("function")) return "functions declared by the case";
    }
  }
  if (dump.find("cel.expr.conformance") != std::string::npos || dump.find("google.api.expr.test") != std::string::npos) {
    return "protobuf test messages";
  }
  if (c.contains("unknown") || c.contains("anyEvalErrors") || c.contains("anyUnknowns")) return "unknown outcomes";
  return "";
}

// JSON has no literals for the infinities and NaN, so they arrive as strings. Other strings go
// through std::stod, which throws on text that is not a number; RunFile's catch then reports the
// case as malformed.
double DoubleFromJson(const json& j) {
  if (j.is_string()) {
    std::string s = j;
    if (s == "Infinity") return INFINITY;
    if (s == "-Infinity") return -INFINITY;
    if (s == "NaN") return NAN;
    return std::stod(s);
  }
  return j.get<double>();
}

// A value in the suite's JSON form.
base::Result<cel::Value> ValueFromJson(const json& j) {
  // A value is an object whose key names its kind, and lists and maps recurse through this
  // function. Unknown or undecodable forms come back as errors, while a JSON member of the wrong
  // type throws and is caught in RunFile.
  if (j.contains("nullValue")) return cel::Value();
  if (j.contains("boolValue")) return cel::Value::Bool(j["boolValue"].get<bool>());
  if (j.contains("int64Value")) {
    const json& v = j["int64Value"];
    // Both spellings are accepted because the protobuf JSON form writes 64-bit integers as
    // strings: many JSON readers hold numbers as doubles, which are exact only up to 2^53.
    return cel::Value::Int(v.is_string() ? std::stoll(v.get<std::string>()) : v.get<int64_t>());
  }
  if (j.contains("uint64Value")) {
    const json& v = j["uint64Value"];
    return cel::Value::Uint(v.is_string() ? std::stoull(v.get<std::string>()) : v.get<uint64_t>());
  }
  if (j.contains("doubleValue")) return cel::Value::Double(DoubleFromJson(j["doubleValue"]));
  if (j.contains("stringValue")) return cel::Value::String(j["stringValue"].get<std::string>());
  if (j.contains("bytesValue")) {
    std::string out;
    if (!absl::Base64Unescape(j["bytesValue"].get<std::string>(), &out)) return base::New("bad base64 bytes");
    return cel::Value::Bytes(std::move(out));
  }
  // Normalised like the checked types in RunCase, so that a type value "null" matches the
  // library's name for it.
  if (j.contains("typeValue")) return cel::Value::Type(NormaliseTypeName(j["typeValue"].get<std::string>()));
  if (j.contains("listValue")) {
    std::vector<cel::Value> out;
    // The "values" key may be absent; the default array then gives an empty list. Map entries
    // below are read the same way.
    for (const json& e : j["listValue"].value("values", json::array())) {
      BASE_ASSIGN_OR_RETURN(cel::Value v, ValueFromJson(e));
      out.push_back(std::move(v));
    }
    return cel::Value::List(std::move(out));
  }
  if (j.contains("mapValue")) {
    cel::MapBuilder b;
    for (const json& e : j["mapValue"].value("entries", json::array())) {
      BASE_ASSIGN_OR_RETURN(cel::Value k, ValueFromJson(e["key"]));
      BASE_ASSIGN_OR_RETURN(cel::Value v, ValueFromJson(e["value"]));
      // Add reports a refused entry through an error value, so its result has to be tested; the
      // whole map then fails with that error.
      if (cel::Value err = b.Add(std::move(k), std::move(v)); err.is_error()) return err.error();
    }
    return b.Build();
  }
  if (j.contains("objectValue")) return ObjectFromJson(j["objectValue"]);
  return base::Errorf("unsupported value %s", j.dump());
}

// A JSON value in google.protobuf.Value form.
cel::Value JsonValue(const json& j) {
  // Unlike ValueFromJson, this reads plain JSON without kind keys, so the JSON type alone decides
  // and the conversion cannot return an error.
  if (j.is_null()) return cel::Value();
  if (j.is_boolean()) return cel::Value::Bool(j.get<bool>());
  // Every number becomes a double, since google.protobuf.Value has no integer kind: {"a": 1} gives
  // a map holding 1.0, which SameValue tells apart from the int 1.
  if (j.is_number()) return cel::Value::Double(j.get<double>());
  if (j.is_string()) return cel::Value::String(j.get<std::string>());
  if (j.is_array()) {
    std::vector<cel::Value> out;
    for (const json& e : j) out.push_back(JsonValue(e));
    return cel::Value::List(std::move(out));
  }
  // Only an object is left at this point; its keys become string keys.
  std::vector<std::pair<cel::Value, cel::Value>> out;
  for (const auto& [k, v] : j.items()) out.emplace_back(cel::Value::String(k), JsonValue(v));
  return cel::Value::Map(std::move(out));
}

// Well-known types packed as Any in their JSON form.
base::Result<cel::Value> ObjectFromJson(const json& o) {
  std::string type = o.value("@type", "");
  // Keeps what follows the last slash of the type URL. Without a slash rfind gives npos, and npos
  // + 1 wraps to 0, so the whole text is the name.
  std::string name = type.substr(type.rfind('/') + 1);
  // A missing "value" is read as JSON null. The Value, Struct and ListValue branch turns that into
  // a CEL null, while the typed get calls throw on it and the case is reported as malformed.
  const json v = o.contains("value") ? o["value"] : json();
  if (name == "google.protobuf.Timestamp") {
    BASE_ASSIGN_OR_RETURN(absl::Time t, cel::ParseTimestamp(v.get<std::string>()));
    return cel::Value::Timestamp(t);
  }
  if (name == "google.protobuf.Duration") {
    // The protobuf JSON form: decimal seconds with an "s".
    std::string s = v.get<std::string>();
    BASE_ASSIGN_OR_RETURN(absl::Duration d, cel::ParseDuration(s));
    return cel::Value::Duration(d);
  }
  if (name == "google.protobuf.Int64Value" || name == "google.protobuf.Int32Value") {
    // Wrapper messages become the plain CEL value they hold. The 32-bit ones share the branch
    // because CEL has a single 64-bit int type, and likewise a single uint and a single double.
    return cel::Value::Int(v.is_string() ? std::stoll(v.get<std::string>()) : v.get<int64_t>());
  }
  if (name == "google.protobuf.UInt64Value" || name == "google.protobuf.UInt32Value") {
    return cel::Value::Uint(v.is_string() ? std::stoull(v.get<std::string>()) : v.get<uint64_t>());
  }
  if (name == "google.protobuf.DoubleValue" || name == "google.protobuf.FloatValue") {
    return cel::Value::Double(DoubleFromJson(v));
  }
  if (name == "google.protobuf.BoolValue") return cel::Value::Bool(v.get<bool>());
  if (name == "google.protobuf.StringValue") return cel::Value::String(v.get<std::string>());
  if (name == "google.protobuf.BytesValue") {
    std::string out;
    if (!absl::Base64Unescape(v.get<std::string>(), &out)) return base::New("bad base64 bytes");
    return cel::Value::Bytes(std::move(out));
  }
  if (name == "google.protobuf.Value" || name == "google.protobuf.Struct" || name == "google.protobuf.ListValue") {
    return JsonValue(v);
  }
  // Evaluate looks for the start of this message to skip the case instead of failing it, so the
  // two texts must change together. ValueFromJson's "unsupported value" is worded differently and
  // counts as a failure.
  return base::Errorf("unsupported object value of type %s", type);
}

// Exact equality: kinds must agree (1, 1u and 1.0 differ); NaN equals NaN.
bool SameValue(const cel::Value& a, const cel::Value& b) {
  // Tested before any comparison of contents, and again for each nested element because lists and
  // maps recurse here: [1] and [1u] differ just as 1 and 1u do.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case cel::ValueKind::kDouble:
      // NaN compares unequal to itself, so a case expecting NaN could not pass without the first
      // test. The plain comparison treats 0.0 and -0.0 as equal.
      return (std::isnan(a.double_value()) && std::isnan(b.double_value())) || a.double_value() == b.double_value();
    case cel::ValueKind::kList:
      if (a.list().size() != b.list().size()) return false;
      for (size_t i = 0; i < a.list().size(); ++i) {
        if (!SameValue(a.list().Get(i), b.list().Get(i))) return false;
      }
      return true;
    case cel::ValueKind::kMap:
      if (a.map().size() != b.map().size()) return false;
      for (size_t i = 0; i < a.map().size(); ++i) {
        // Entries are matched by key and not by position, so two maps built in different orders
        // can be equal. The size test above rules out extra entries in b.
        const cel::Value* other = b.map().Find(a.map().KeyAt(i));
        if (!other || !SameValue(a.map().ValueAt(i), *other)) return false;
      }
      return true;
    default:
      return cel::Equal(a, b);
  }
}

// How one case ended. A default-made Outcome is a pass, which is why the code below returns {} for
// success; `why` is set for failures and skips only.
struct Outcome {
  enum Kind { kPass, kFail, kSkip } kind = kPass;
  std::string why;
  static Outcome Fail(std::string why) { return {kFail, std::move(why)}; }
  static Outcome Skip(std::string why) { return {kSkip, std::move(why)}; }
};

// Runs the cases of one file at a time and prints their outcomes. RunFile calls RunCase for each
// case, which prepares the environment, the tree and the bindings, and Evaluate then plans, runs
// and compares. The base environment is shared and const: variables declared by a case go into an
// environment built for that case, so cases cannot affect each other through it.
class Runner {
 public:
  Runner(std::shared_ptr<const cel::Env> root, bool check_only, bool roundtrip, bool verbose)
      : root_(std::move(root)), check_only_(check_only), roundtrip_(roundtrip), verbose_(verbose) {}

  Counts RunFile(const std::filesystem::path& path) {
    Counts counts;
    std::ifstream in(path);
    json doc;
    // A file that cannot be opened or parsed counts as one failure, so it also makes the exit
    // status 1, and the remaining files still run.
    try {
      in >> doc;
    } catch (const std::exception& e) {
      std::cout << base::Sprintf("FAIL %s: cannot read: %s\n", path.string(), e.what());
      ++counts.failed;
      return counts;
    }
    // This name does more than label the output: UnusedExtension matches it to skip whole suites.
    // The file's stem stands in when the document gives no name.
    std::string file = doc.value("file", path.stem().string());
    for (const json& c : doc["tests"]) {
      std::string name = base::Sprintf("%s/%s/%s", file, c.value("section", ""), c.value("name", ""));
      Outcome o;
      // The JSON accessors and the std::sto* conversions throw on unexpected input. Catching here,
      // inside the loop, costs only the one case and lets the rest of the file run.
      try {
        o = RunCase(file, c);
      } catch (const std::exception& e) {
        o = Outcome::Fail(base::Sprintf("malformed case: %s", e.what()));
      }
      switch (o.kind) {
        case Outcome::kPass:
          ++counts.passed;
          if (verbose_) std::cout << "ok   " << name << "\n";
          break;
        case Outcome::kSkip:
          ++counts.skipped;
          std::cout << base::Sprintf("SKIP %s: needs %s\n", name, o.why);
          break;
        case Outcome::kFail:
          ++counts.failed;
          std::cout << base::Sprintf("FAIL %s: %s\n     expr: %s\n", name, o.why, c.value("expr", ""));
          break;
      }
    }
    std::cout << base::Sprintf("%s: %s\n", file, counts.String());
    return counts;
  }

 private:
  Outcome RunCase(const std::string& file, const json& c) {
    // Comes before parsing and declaring, where a case that needs a missing feature would be
    // counted as failed.
    if (std::string skip = SkipReason(file, c); !skip.empty()) return Outcome::Skip(skip);
    std::shared_ptr<const cel::Env> env = root_;
    if (c.contains("typeEnv")) {
      // The builder starts from the base environment, so the case's variables are added to what is
      // already declared there. Without a typeEnv the base environment is used directly.
      cel::EnvBuilder b(root_);
      for (const json& d : c["typeEnv"]) {
        if (!d.contains("ident")) return Outcome::Fail("unsupported declaration " + d.dump());
        auto t = TypeFromJson(d["ident"]["type"]);
        if (!t.ok()) return Outcome::Fail(t.error().Message());
        b.AddVariable(d["name"], *t);
      }
      auto built = b.Build();
      if (!built.ok()) return Outcome::Fail("cannot declare the case's variables: " + built.error().Message());
      env = *built;
    }
    std::string expr = c.value("expr", "");
    auto parsed = env->Parse(expr);
    if (!parsed.ok()) return Outcome::Fail("parse failed:\n" + parsed.error().Message());
    cel::Ast ast = std::move(*parsed);
    // With checking disabled the tree goes on to evaluation just as Parse returned it.
    if (!c.value("disableCheck", false)) {
      auto checked = env->Check(std::move(ast));
      // Two layers can fail: the Result of the call, and the outcome it holds, which carries its
      // own error. Both have to be ruled out before the checked tree is used.
      if (!checked.ok()) return Outcome::Fail("check failed:\n" + checked.error().Message());
      if (!checked->ok()) return Outcome::Fail("check failed:\n" + checked->Err().Message());
      if (c.contains("type")) {
        // The types are compared as text, so the expected name is first brought to the library's
        // spelling; an expected "null" is compared as "null_type".
        std::string want = NormaliseTypeName(c["type"]);
        std::string got = checked->ast.result_type().ToString();
        if (got != want) return Outcome::Fail(base::Sprintf("checked type is %s, want %s", got, want));
      }
      // The tree is moved out only after its result type has been read above.
      ast = std::move(checked->ast);
    }
    // A case may ask for this itself with "checkOnly"; it then passes here without its bindings or
    // expected value being read.
    if (check_only_ || c.value("checkOnly", false)) return {};

    cel::MapActivation act;
    if (c.contains("bindings")) {
      for (const auto& [name, b] : c["bindings"].items()) {
        // Ends the whole case, not just this binding: evaluating without the variable would test
        // something else.
        if (!b.contains("value")) return Outcome::Skip("a binding other than a value");
        auto v = ValueFromJson(b["value"]);
        if (!v.ok()) return Outcome::Fail("bad binding: " + v.error().Message());
        act.Bind(name, std::move(*v));
      }
    }
    return Evaluate(c, env, ast, act);
  }

  Outcome Evaluate(const json& c, const std::shared_ptr<const cel::Env>& env, const cel::Ast& ast,
                   const cel::Activation& act) {
    // Plans the tree, evaluates it and judges the result. The round trip is compared with the
    // first result before the expected outcome is looked at, so a difference is reported even for
    // a case that would be skipped further down.
    auto program = cel::Program::Create(env, ast);
    if (!program.ok()) return Outcome::Fail("cannot plan: " + program.error().Message());
    cel::Value got = (*program)->Evaluate(act);
    if (roundtrip_) {
      // Encode, decode, plan again without the source: the result must be
      // the same as the original program's.
      auto decoded = cel::DecodeCheckedExpr(cel::EncodeCheckedExpr(ast));
      if (!decoded.ok()) return Outcome::Fail("cannot decode: " + decoded.error().Message());
      // An empty source shows that the second plan works from the tree alone; with text left in
      // it, the comparison would not prove that.
      if (!decoded->source.empty()) return Outcome::Fail("the decoded tree carries source text");
      auto rebuilt = cel::Program::Create(env, *decoded);
      if (!rebuilt.ok()) return Outcome::Fail("cannot plan the decoded tree: " + rebuilt.error().Message());
      cel::Value again = (*rebuilt)->Evaluate(act);
      // Two errors are the same when their messages are equal; if only the second run fails, the
      // program has changed. Values must agree exactly, as SameValue defines it.
      bool same = got.is_error() ? again.is_error() && again.error().Message() == got.error().Message()
                                 : SameValue(got, again);
      if (!same) {
        return Outcome::Fail(
            base::Sprintf("after a round trip: %s, originally %s", again.DebugString(), got.DebugString()));
      }
    }
    // Any error satisfies the case; the expected message is not compared with the actual one.
    if (c.contains("evalError")) {
      if (got.is_error()) return {};
      return Outcome::Fail("expected an error, got " + got.DebugString());
    }
    if (!c.contains("value")) return Outcome::Skip("an outcome other than a value or an error");
    auto want = ValueFromJson(c["value"]);
    if (!want.ok()) {
      // The expected value is of a message type ObjectFromJson does not convert, which says
      // nothing about the library, so this is a skip. Other conversion errors are failures.
      if (want.error().Message().starts_with("unsupported object value")) {
        return Outcome::Skip("protobuf test messages");
      }
      return Outcome::Fail("bad expected value: " + want.error().Message());
    }
    if (!SameValue(got, *want)) {
      return Outcome::Fail(base::Sprintf("got %s, want %s", got.DebugString(), want->DebugString()));
    }
    return {};
  }

  std::shared_ptr<const cel::Env> root_;
  bool check_only_;
  bool roundtrip_;
  bool verbose_;
};

std::filesystem::path FindSuite(const std::string& dir_flag) {
  std::vector<std::string> candidates;
  if (!dir_flag.empty()) candidates.push_back(dir_flag);
  if (const char* env = std::getenv("TESSARO_CEL_CONFORMANCE"); env && *env) candidates.push_back(env);
  candidates.push_back("/work/shared/conformance/cel");
  for (const auto& c : candidates) {
    // With an error code, is_directory returns false for a path it cannot examine instead of
    // throwing, and the search goes on to the next candidate.
    std::error_code ec;
    if (std::filesystem::is_directory(c, ec)) return c;
  }
  // An empty path means that no candidate is a folder; main turns it into exit status 77.
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  bool check_only = false;
  bool roundtrip = false;
  bool verbose = false;
  std::string dir;
  std::vector<std::string> exprs;
  std::vector<std::filesystem::path> files;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--check-only") {
      check_only = true;
    } else if (a == "--roundtrip") {
      roundtrip = true;
    } else if (a == "--verbose") {
      verbose = true;
    } else if (a == "--expr" && i + 1 < argc) {
      exprs.push_back(argv[++i]);
    } else if (a == "--dir" && i + 1 < argc) {
      dir = argv[++i];
    } else if (a.starts_with("-")) {
      // Also reached by --expr or --dir as the last argument, because their branches require a
      // value to follow.
      std::cerr << "usage: celcheck [--check-only] [--roundtrip] [--dir DIR] [--verbose] [--expr TEXT] [FILE.json...]\n";
      return 2;
    } else {
      files.emplace_back(a);
    }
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
    // directory_iterator gives entries in no particular order; sorting keeps the output of two
    // runs comparable.
    std::sort(files.begin(), files.end());
  }

  // The options the system's own base environment uses.
  auto root = cel::EnvBuilder(cel::SystemEnvOptions()).Build();
  if (!root.ok()) {
    std::cerr << "celcheck: cannot build the environment: " << root.error().Message() << "\n";
    return 1;
  }
  // --expr TEXT: evaluates TEXT and prints the result (for trying things out).
  for (const std::string& e : exprs) {
    // AstOrIssues yields either a tree or an error, so an expression that does not compile prints
    // its message and the next one is still tried.
    auto ast = cel::AstOrIssues((*root)->Compile(e));
    if (!ast.ok()) {
      std::cout << e << " => " << ast.error().Message() << "\n";
      continue;
    }
    auto program = cel::Program::Create(*root, *ast);
    cel::MapActivation act;
    std::cout << e << " => " << (*program)->Evaluate(act).DebugString() << "\n";
  }
  // With --expr the conformance cases are not run, and the status is 0 even if an expression
  // failed to compile.
  if (!exprs.empty()) return 0;
  Runner runner(*root, check_only, roundtrip, verbose);
  Counts total;
  for (const auto& f : files) {
    Counts c = runner.RunFile(f);
    total.passed += c.passed;
    total.failed += c.failed;
    total.skipped += c.skipped;
  }
  std::cout << "total: " << total.String() << "\n";
  // Skipped cases do not affect the status.
  return total.failed == 0 ? 0 : 1;
}
