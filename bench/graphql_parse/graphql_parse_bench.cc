// Parsing and printing throughput of the GraphQL library on a large generated
// SDL (2,000 types, over 1 MB) and a large query, side by side with the
// reference tooling (the npm graphql package) doing the same work in the same
// run. Prints MB/s and the ratio; timings are the best of repeated passes.
//
//   bench_graphql_parse [--seconds N] [--no-reference]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/common/bench.h"
#include "lib/graphql/parser.h"
#include "lib/graphql/printer.h"
#include "tests/testutil/subprocess.h"

namespace {

// A schema in the style of the generated API: described object types with
// directives, arguments with defaults, input types and enums.
std::string GenerateSchema(int types) {
  std::string s;
  // With 2,000 types, T1999 refers to T(2000 % 2000), which is T0, so the references form a ring
  // and each one names a declared type. A count of zero skips the loop, so the modulo never
  // divides by zero.
  for (int i = 0; i < types; ++i) {
    std::string n = std::to_string(i);
    std::string next = std::to_string((i + 1) % types);
    s += "\"\"\"\nThe type number " + n + ", with a description\nthat spans two lines.\n\"\"\"\n";
    // Node, UUID, Timestamp, OrderDirection and the directives are not declared in this text. That
    // is enough here, since Measure parses and prints it without validating.
    s += "type T" + n + " implements Node @table(name: \"t_" + n + "\", key: [\"id\"]) {\n";
    s += "  id: ID!\n";
    s += "  \"The display name.\"\n";
    s += "  name(lang: String = \"en\", fallback: [String!] = [\"a\", \"b\"]): String @col(name: \"name_" + n +
         "\", size: 100)\n";
    s += "  ref: T" + next + " @ref(fields: [\"refId\"])\n";
    s += "  refId: UUID\n";
    // The default of `where` packs object, list, integer, float, boolean, null and enum literals
    // into one value, so each type exercises those branches of value parsing and printing.
    s += "  list(first: Int = 100, after: String, where: T" + n + "_Filter = {a: 1, b: {c: [1, 2.5, true, null, "
         "ENUM]}}, orderBy: [T" + n + "_Order!]): [T" + n + "!]! @qtx_generated(from: \"T" + n +
         "\", purpose: QUERY_MULTIPLE)\n";
    s += "  count: Int @deprecated(reason: \"use list\")\n";
    s += "  createdAt: Timestamp @default(expr: \"request.time\")\n";
    s += "}\n\n";
    s += "input T" + n + "_Filter {\n  a: Int = 0\n  b: String\n  c: [Float!]\n  _and: [T" + n +
         "_Filter!]\n  _or: [T" + n + "_Filter!]\n}\n\n";
    s += "input T" + n + "_Order {\n  id: OrderDirection\n  name: OrderDirection = ASC\n}\n\n";
    s += "enum E" + n + " { A B C @deprecated(reason: \"no\") D }\n\n";
  }
  return s;
}

// Operations with variables, aliases, arguments of every literal kind,
// fragments and nesting.
std::string GenerateQuery(int operations) {
  std::string s;
  for (int i = 0; i < operations; ++i) {
    std::string n = std::to_string(i);
    s += "query Q" + n + "($id: UUID!, $first: Int = 10, $where: T" + n + "_Filter) @auth(level: USER) {\n";
    s += "  item: t" + n + "(id: $id) {\n    id\n    name(lang: \"fr\")\n    ...F" + n + "\n";
    s += "    ref { id ref { id name } }\n  }\n";
    s += "  items: t" + n + "s(first: $first, where: {a: {eq: 1}, b: {in: [\"x\", \"y\"]}, _or: [{c: {gt: 1.5}}, "
         "{d: {isNull: true}}]}, orderBy: [{name: DESC}, {id: ASC}]) @check(expr: \"this != null\") {\n";
    s += "    id\n    ... on T" + n + " { count createdAt }\n    alias: list(first: 5) { id }\n  }\n}\n\n";
    // Each operation has a fragment of its own, numbered like the operation that spreads it, so
    // names stay unique. Its $where is the variable declared by that query.
    s += "fragment F" + n + " on T" + n + " {\n  id\n  name\n  list(where: $where) { id name }\n}\n\n";
  }
  return s;
}

// Best time of one pass for each step, in seconds: main divides megabytes by these to get MB/s.
struct Result {
  double parse = 0;
  double print = 0;
};

// Parses once before timing, so text that does not parse ends the process with a message instead
// of being measured.
Result Measure(const std::string& text, double seconds) {
  auto source = graphql::NewSource("bench.graphql", text);
  auto doc = graphql::ParseDocument(source);
  if (!doc.ok()) {
    std::fprintf(stderr, "generated text does not parse: %s\n", doc.error().Message().c_str());
    std::exit(1);
  }
  Result r;
  // Assigning to the outer doc leaves a parsed document for the print step. Replacing the previous
  // result happens inside the timed pass, so its release counts as parse time.
  r.parse = bench::BestTime([&] { doc = graphql::ParseDocument(source); }, seconds);
  size_t printed = 0;
  // Adding up the sizes gives each printed string a use, and a total of zero afterwards means that
  // nothing was printed.
  r.print = bench::BestTime([&] { printed += graphql::Print(*doc).size(); }, seconds);
  if (printed == 0) std::exit(1);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, reference] = bench::ParseOptions(argc, argv);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tessaro_bench_graphql_parse";
  std::filesystem::create_directories(dir);
  // The name serves three times: as the file name, as the row label and as the key of this input
  // in the reference's JSON.
  struct Input {
    const char* name;
    std::string text;
  } inputs[] = {{"schema.graphql", GenerateSchema(2000)}, {"query.graphql", GenerateQuery(1500)}};
  std::vector<std::string> files;
  for (const Input& in : inputs) {
    files.push_back((dir / in.name).string());
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before the reference process opens it.
    std::ofstream(files.back(), std::ios::binary) << in.text;
  }

  nlohmann::json ref;
  if (reference) {
    std::vector<std::string> cmd = {"/usr/bin/env", "node", std::string(TESSARO_SOURCE_DIR) + "/bench/graphql_parse/reference.js"};
    cmd.insert(cmd.end(), files.begin(), files.end());
    auto run = testutil::Run(cmd, {{"BENCH_SECONDS", std::to_string(seconds)}});
    if (run.status != 0) {
      std::fprintf(stderr, "reference run failed (run scripts/bootstrap): %s\n", run.err.c_str());
      return 1;
    }
    // The script's standard output must be a single JSON document, with "parse" and "print" times
    // in seconds under each input name; other text there makes this throw.
    ref = nlohmann::json::parse(run.out);
  }

  std::printf("graphql_parse: parse and print, best of repeated passes (MB/s)\n");
  std::printf("%-16s %9s %-6s %10s %10s %10s %8s\n", "input", "size", "step", "ours", "reference", "ratio", "goal");
  bool below_goal = false;
  for (const Input& in : inputs) {
    const double mb = in.text.size() / 1e6;
    // The reference process has already exited, so the two sides do not compete for the CPU.
    Result ours = Measure(in.text, seconds);
    // "both" adds times, not rates: 1 MB parsed in 0.01 s and printed in 0.03 s gives 100 and 33.3
    // MB/s, and 25 MB/s for both.
    const std::pair<const char*, double> steps[] = {
        {"parse", ours.parse}, {"print", ours.print}, {"both", ours.parse + ours.print}};
    for (const auto& [step, t] : steps) {
      std::printf("%-16s %7.2fMB %-6s %10.1f", in.name, mb, step, mb / t);
      if (reference) {
        const auto& r = ref[in.name];
        double rt = std::strcmp(step, "both") == 0 ? r["parse"].get<double>() + r["print"].get<double>()
                                                   : r[step].get<double>();
        // A ratio of times, so larger means faster here: 0.05 s against 0.01 s is 5x, which just
        // meets the goal.
        double ratio = rt / t;
        // One row under 5 fails the whole run. The unrounded value decides, so 4.96 is shown as
        // 5.0x and still misses the goal.
        below_goal = below_goal || ratio < 5;
        std::printf(" %10.1f %9.1fx %8s", mb / rt, ratio, ">=5x");
      }
      std::printf("\n");
    }
  }
  // A missed goal changes only this line; the exit status stays 0.
  if (reference) std::printf("goal %s\n", below_goal ? "NOT met" : "met");
  std::filesystem::remove_all(dir);
  return 0;
}
