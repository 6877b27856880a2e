// Validation throughput of the GraphQL library: a realistic operation
// document of about 200 lines (queries, a mutation, fragments, variables,
// input objects, inline fragments on interfaces and unions) validated with
// the standard rules against a generated schema of 500 types, side by side
// with the reference tooling (the npm graphql package) validating the same
// document in the same run. Parsing is not measured on either side. Prints
// validations per second and the ratio; timings are the best of repeated
// passes.
//
//   bench_graphql_validate [--seconds N] [--no-reference]

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "bench/common/bench.h"
#include "lib/graphql/parser.h"
#include "lib/graphql/schema.h"
#include "lib/graphql/validator.h"
#include "tests/testutil/subprocess.h"

namespace {

// Validations per timed pass: one takes some tens of microseconds.
constexpr int kBatch = 20;

// Must stay at least 220, because the unions name objects up to T219 (19 + 200). The query
// document also names types and root fields by number, up to T200.
constexpr int kObjects = 400;
// The document depends on these moduli. Its $where is a Filter20 because t20 takes Filter(20 %
// 40), and its $order is a list of Order0 because T20 takes Order(20 % 10). Changing a count can
// make the document invalid.
constexpr int kFilters = 40;
constexpr int kOrders = 10;
// Filter20 has a field of type Kind(20 % 20), which is Kind0; the Browse query passes a Kind0
// variable there, through a field of T100, whose filter is also Filter20.
constexpr int kEnums = 20;
constexpr int kUnions = 20;

std::string N(int i) { return std::to_string(i); }

// 400 object types implementing two interfaces, with arguments, lists and
// references to one another; filter and order inputs; enums; unions; a query
// root with two fields per object type and a mutation root.
std::string GenerateSchema() {
  // With the present counts the text declares 505 types: 400 objects, 52 inputs with the shared
  // ones, 21 enums, 20 unions, 8 interfaces, 2 scalars and 2 roots.
  std::string s;
  s += "scalar DateTime\nscalar JSON\n\n";
  s += "interface Node {\n  id: ID!\n}\n\n";
  s += "interface Entity implements Node {\n  id: ID!\n  name: String\n  createdAt: DateTime\n}\n\n";
  // The 6 must match the `i % 6` in the object types below, or some of them would implement an
  // interface that is not declared.
  for (int i = 0; i < 6; ++i) {
    s += "interface Trait" + N(i) + " {\n  level: Int\n  label(lang: String = \"en\"): String\n}\n\n";
  }
  for (int i = 0; i < kEnums; ++i) {
    s += "enum Kind" + N(i) + " {\n  ALPHA\n  BETA\n  GAMMA\n  DELTA\n}\n\n";
  }
  for (int i = 0; i < kFilters; ++i) {
    // StringFilter, FloatRange and Direction are declared further down, which GraphQL allows, as
    // the order of definitions has no meaning. The `and` and `or` fields refer back to their own
    // type; being nullable lists, they do not force an endless value.
    s += "input Filter" + N(i) +
         " {\n  id: ID\n  name: StringFilter\n  active: Boolean\n  score: FloatRange\n"
         "  kind: Kind" +
         N(i % kEnums) + "\n  and: [Filter" + N(i) + "!]\n  or: [Filter" + N(i) + "!]\n}\n\n";
  }
  s += "input StringFilter {\n  eq: String\n  ne: String\n  in: [String!]\n  contains: String\n}\n\n";
  s += "input FloatRange {\n  min: Float\n  max: Float\n}\n\n";
  for (int i = 0; i < kOrders; ++i) {
    s += "input Order" + N(i) + " {\n  name: Direction\n  createdAt: Direction\n  score: Direction = ASC\n}\n\n";
  }
  s += "enum Direction {\n  ASC\n  DESC\n}\n\n";
  for (int i = 0; i < kObjects; ++i) {
    const std::string t = "T" + N(i);
    const std::string filter = "Filter" + N(i % kFilters);
    // Entity itself implements Node, and GraphQL then requires a type that implements Entity to
    // list Node as well.
    s += "type " + t + " implements Node & Entity & Trait" + N(i % 6) + " {\n";
    // An object must repeat the fields of its interfaces: id, name and createdAt come from Node
    // and Entity, level and label, with its lang argument, from the trait.
    s += "  id: ID!\n  name: String\n  createdAt: DateTime\n  level: Int\n  label(lang: String = \"en\"): String\n";
    s += "  score: Float\n  active: Boolean!\n  tags: [String!]\n  data: JSON\n  kind: Kind" + N(i % kEnums) + "\n";
    // The document relies on this step of one: the owner of T42 is T43 and that of T43 is T44,
    // where it spreads T43Fields and T44Fields.
    s += "  owner: T" + N((i + 1) % kObjects) + "\n";
    // Spreads the references over the schema. The nested parents under t90s lead from T90 to T271,
    // then T14 (814 % 400), then T43.
    s += "  parent: T" + N((i * 3 + 1) % kObjects) + "\n";
    // The offset of 7 matters to the document: related on T20 returns T27, which implements Trait3
    // (27 % 6), so the inline fragment on Trait3 can apply there.
    s += "  related(first: Int = 10, after: String, where: " + filter + ", orderBy: [Order" + N(i % kOrders) +
         "!]): [T" + N((i + 7) % kObjects) + "!]!\n";
    s += "  count(where: " + filter + "): Int!\n";
    // T20 gets Item0, the type that ItemFields is declared on, and T50 gets Item10, of which T10
    // is a member.
    s += "  items: [Item" + N(i % kUnions) + "]\n";
    s += "}\n\n";
  }
  for (int i = 0; i < kUnions; ++i) {
    // Members of a union must be distinct; with i below 20 the offsets of 100 and 200 keep them
    // apart. Item0 is T0, T100 and T200, the three cases of ItemFields.
    s += "union Item" + N(i) + " = T" + N(i) + " | T" + N(i + 100) + " | T" + N(i + 200) + "\n\n";
  }
  s += "type Query {\n";
  for (int i = 0; i < kObjects; ++i) {
    s += "  t" + N(i) + "(id: ID!): T" + N(i) + "\n";
    s += "  t" + N(i) + "s(where: Filter" + N(i % kFilters) + ", first: Int = 20, orderBy: [Order" + N(i % kOrders) +
         "!]): [T" + N(i) + "!]!\n";
  }
  // These two fields return an interface and a union, so the document can make the validator check
  // fragment spreads on abstract types from the query root.
  s += "  node(id: ID!): Node\n  search(text: String!, first: Int = 10): [Item0!]!\n}\n\n";
  s += "type Mutation {\n";
  // Only T0 to T99 get an update field; the Rename mutation uses those of T42 and T43.
  for (int i = 0; i < 100; ++i) {
    s += "  updateT" + N(i) + "(id: ID!, name: String, active: Boolean, tags: [String!]): T" + N(i) + "\n";
  }
  s += "}\n";
  return s;
}

// Five queries, a mutation and five fragments, as a client application
// writes them; valid.
constexpr std::string_view kDocument =
    R"(query Dashboard($id: ID!, $first: Int = 10, $where: Filter20, $order: [Order0!]) {
  t20(id: $id) {
    ...EntityFields
    kind
    owner {
      ...EntityFields
      score
      count(where: {active: true})
    }
    related(first: $first, where: $where, orderBy: $order) {
      id
      name
      label(lang: "de")
      ... on Trait3 {
        level
      }
      parent {
        ...EntityFields
        tags
      }
    }
    items {
      ...ItemFields
    }
  }
  recent: t3s(where: {name: {contains: "a"}, and: [{active: true}, {score: {min: 0.5, max: 2}}]}, first: 5, orderBy: [{createdAt: DESC}]) {
    ...EntityFields
    score
    active
  }
  search(text: "widget", first: 3) {
    ...ItemFields
  }
}

query Details($id: ID!, $lang: String = "en", $withOwner: Boolean = true) {
  node(id: $id) {
    id
    __typename
    ... on Entity {
      name
      createdAt
    }
    ... on T42 {
      ...T42Fields
    }
    ... on T43 {
      label(lang: $lang)
      owner @include(if: $withOwner) {
        ...T44Fields
      }
    }
  }
  t42(id: $id) {
    ...T42Fields
    related(first: 3) {
      ...EntityFields
      related(first: 2) {
        id
        label(lang: $lang)
      }
    }
  }
}

query Lists($filter: Filter10, $tags: [String!]) {
  t10s(where: $filter, first: 50) {
    ...EntityFields
    tags
    kind
    owner {
      id
      name
    }
    related(where: {name: {in: $tags}}, first: 5) {
      id
      kind
    }
  }
  t50s(where: {kind: ALPHA, or: [{active: false}, {name: {eq: "x"}}]}) {
    id
    data
    items {
      __typename
      ... on T10 {
        id
        tags
      }
    }
  }
  t90s {
    ...EntityFields
    level
    parent {
      id
      parent {
        id
        parent {
          id
          name
        }
      }
    }
  }
}

query Counts($a: Filter1, $b: Filter2) {
  t1s(where: $a) {
    count(where: $a)
  }
  t2s(where: $b) {
    count(where: $b)
  }
  first: t1(id: "1") {
    id
    count(where: {active: true, score: {min: 1.0}})
  }
  second: t1(id: "2") {
    id
    count(where: {active: false})
  }
}

query Browse($text: String!, $after: String, $kind: Kind0 = BETA) {
  search(text: $text) {
    __typename
    ... on Entity {
      id
      name
    }
    ... on T100 {
      related(after: $after, where: {kind: $kind}) {
        id
        kind
        items {
          __typename
        }
      }
    }
  }
}

mutation Rename($id: ID!, $name: String!, $tags: [String!] = ["a", "b"]) {
  updateT42(id: $id, name: $name, tags: $tags) {
    ...T42Fields
  }
  updateT43(id: $id, active: true) {
    id
    active
  }
}

fragment EntityFields on Entity {
  id
  name
  createdAt
}

fragment ItemFields on Item0 {
  __typename
  ... on T0 {
    ...EntityFields
    score
  }
  ... on T100 {
    id
    tags
    label
  }
  ... on T200 {
    id
    owner {
      id
    }
  }
}

fragment T42Fields on T42 {
  id
  name
  score
  active
  tags
  kind
  owner {
    ...T43Fields
  }
}

fragment T43Fields on T43 {
  id
  label(lang: "fr")
  parent {
    id
  }
}

fragment T44Fields on T44 {
  ...EntityFields
  level
}
)";

}  // namespace

int main(int argc, char** argv) {
  const auto [seconds, reference] = bench::ParseOptions(argc, argv);
  const std::string schema_text = GenerateSchema();
  const std::string document(kDocument);

  // Loading the schema and parsing the document happen once, before the timed passes. The result
  // wraps a pointer, hence the double dereference where the schema is passed on.
  auto schema = graphql::LoadStandaloneSchema(graphql::NewSource("schema.graphql", schema_text));
  if (!schema.ok()) {
    std::fprintf(stderr, "the generated schema does not load: %s\n", schema.error().Message().c_str());
    return 1;
  }
  auto doc = graphql::ParseDocument(graphql::NewSource("query.graphql", document));
  if (!doc.ok()) {
    std::fprintf(stderr, "the document does not parse: %s\n", doc.error().Message().c_str());
    return 1;
  }
  // The document is meant to be valid: say so when it is not.
  for (const auto& e : graphql::ValidateDocument(**schema, *doc)) std::fprintf(stderr, "%s\n", e->Message().c_str());
  // Each validation overwrites the count instead of adding to it, so after the timing it holds the
  // errors of a single validation.
  size_t errors = 0;
  // The value is used as the seconds of one validation, not of a batch: the table prints 1 / ours,
  // so 0.00005 s reads as 20,000 per second. This finishes before the reference process starts, so
  // they do not compete for the CPU.
  const double ours =
      bench::BestTime([&] { errors = graphql::ValidateDocument(**schema, *doc).size(); }, seconds, kBatch);

  nlohmann::json ref;
  if (reference) {
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / "tessaro_bench_graphql_validate";
    std::filesystem::create_directories(dir);
    const std::string schema_file = (dir / "schema.graphql").string();
    const std::string query_file = (dir / "query.graphql").string();
    // Both files are closed at the end of their statements, since the streams are temporaries, and
    // hold the same text that was loaded and parsed above.
    std::ofstream(schema_file, std::ios::binary) << schema_text;
    std::ofstream(query_file, std::ios::binary) << document;
    auto run =
        testutil::Run({"/usr/bin/env", "node", std::string(TESSARO_SOURCE_DIR) + "/bench/graphql_validate/reference.js",
                       schema_file, query_file},
                      {{"BENCH_SECONDS", std::to_string(seconds)}, {"BENCH_BATCH", std::to_string(kBatch)}});
    // Comes before the status check so that the directory goes whether or not the script
    // succeeded; its output is already held in run.
    std::filesystem::remove_all(dir);
    if (run.status != 0) {
      std::fprintf(stderr, "reference run failed (run scripts/bootstrap): %s\n", run.err.c_str());
      return 1;
    }
    // The output must be a JSON object with "seconds", the time of one validation, and "errors",
    // the number it found.
    ref = nlohmann::json::parse(run.out);
  }

  int lines = 0;
  // Adds 1 for each newline. The literal starts with text right after its opening parenthesis and
  // ends with a newline, so the count equals the number of lines.
  for (char c : document) lines += c == '\n';
  std::printf("graphql_validate: a %d-line document against %zu types, standard rules (validations per second)\n",
              lines, (*schema)->types().size());
  std::printf("%-12s %12s %12s %10s %8s\n", "errors", "ours", "reference", "ratio", "goal");
  // Leaves the row open: the reference columns, or a bare newline without a reference, complete
  // it.
  std::printf("%-12zu %12.0f", errors, 1 / ours);
  if (reference) {
    const double rt = ref["seconds"].get<double>();
    const double ratio = rt / ours;
    std::printf(" %12.0f %9.1fx %8s\n", 1 / rt, ratio, ">=10x");
    // A different number of errors suggests that the two sides did not do the same work, which
    // makes the ratio doubtful. It is only reported, and affects neither the goal nor the exit
    // status.
    if (ref["errors"].get<size_t>() != errors) {
      std::printf("the reference reports %zu errors\n", ref["errors"].get<size_t>());
    }
    // Tests the unrounded ratio: 0.0005 s against 0.00005 s is 10x and meets the goal, while 9.96
    // is shown as 10.0x and does not.
    std::printf("goal %s\n", ratio >= 10 ? "met" : "NOT met");
  } else {
    std::printf("\n");
  }
  return 0;
}
