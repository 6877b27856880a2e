// Time of compiling a whole generated service: 100 tables in ten groups
// (nine tables with keys, references to the table before and the reverse
// lists, an enum, a searchable name, and a join table per group) and 500
// operations of every query and mutation shape in five connectors. Prints,
// side by side in the same run, the time to parse the same schema and
// connector sources with the GraphQL library and the time of Parse plus
// PlanConnector of every connector with the plans encoded, their ratio and a
// breakdown by phase (schema, operation compile, planning, encoding). Every
// operation must compile and plan without a diagnostic; any diagnostic fails
// the run. Goal: the whole compile under one second.
//
//   bench_compile [--seconds N]

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/common/bench.h"
#include "core/cel/env/env.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/plan/step/graph/init/init.h"
#include "core/schema/compiler.h"
#include "lib/base/strings.h"
#include "lib/graphql/parser.h"

namespace {

using namespace tessaro;

// The tables number kGroups * (kItems + 1) = 10 * 10 = 100. kItems must stay at 3 or more, because
// the join table and shape 6 name items 1 and 2 of a group.
constexpr int kGroups = 10;
constexpr int kItems = 9;  // plus one join table per group
constexpr int kOperations = 500;
constexpr int kConnectors = 5;

// Type and Field must differ only in the case of the first letter: operations address the table
// Item3x4 through root fields built on item3x4, such as item3x4s or item3x4_insert.
std::string Type(int g, int k) { return base::Sprintf("Item%dx%d", g, k); }
std::string Field(int g, int k) { return base::Sprintf("item%dx%d", g, k); }

// Item<g>x0 is keyed by its code, the others by the generated id.
std::string GenerateSchema() {
  std::string s;
  for (int g = 0; g < kGroups; ++g) {
    s += base::Sprintf("enum Kind%d {\n  SMALL\n  MEDIUM\n  LARGE\n}\n\n", g);
    for (int k = 0; k < kItems; ++k) {
      // Only k = 0 declares a key of its own; the key and keyvar strings in Operation depend on
      // the same test.
      s += "type " + Type(g, k) + (k == 0 ? " @table(key: [\"code\"]) {\n  code: String!\n" : " @table {\n");
      s += "  name: String! @searchable\n  size: Int\n  price: Float\n  tags: [String!]\n";
      s += "  addedAt: Timestamp! @default(expr: \"request.time\")\n";
      s += base::Sprintf("  kind: Kind%d\n", g);
      // Each item refers to the one before it, so k = 0 has no prev. The reference is required for
      // k = 2, 4, 6 and 8 and optional for odd k. Operation repeats this parity test wherever it
      // inserts or upserts, so the two must change together.
      if (k > 0) s += "  prev: " + Type(g, k - 1) + (k % 2 == 0 ? "!\n" : "\n");
      s += "}\n\n";
    }
    // Joins items 1 and 2 of the group. Shape 6 relies on this pair and on the type's name,
    // through Link<g>_Key and the _via_Link<g> fields.
    s += base::Sprintf("type Link%d @table(key: [\"left\", \"right\"]) {\n", g);
    s += "  left: " + Type(g, 1) + "!\n  right: " + Type(g, 2) + "!\n  note: String\n}\n\n";
  }
  return s;
}

// Operation number i on table (g, k) in one of 18 query and mutation shapes.
// A table with a required reference takes a later shape (an update) in place
// of the inserts that would need one.
std::string Operation(int i, int shape) {
  // The term i / 18 shifts the table by one more each time the shapes come round. Without it, 18
  // steps of 7 add 126, a multiple of 9, and a shape would stay on one k for good. With it, shape
  // 0 meets t = 0, 37, 74 for i = 0, 18, 36, so k = 0, 1, 2, and nine rounds take a shape through
  // all nine kinds of table.
  const int t = (i * 7 + i / 18) % (kGroups * kItems);  // every shape on every kind of table
  // For t = 37 this gives group 4, item 1.
  const int g = t / kItems, k = t % kItems;
  const std::string f = Field(g, k), T = Type(g, k);
  // key and keyvar go together: the operation that passes $c or $id must declare it with the
  // matching type, String for the code and UUID for the generated id.
  const std::string key = k == 0 ? "key: { code: $c }" : "id: $id";
  const std::string keyvar = k == 0 ? "$c: String!" : "$id: UUID!";
  // The reverse list belongs to the table that is referred to, so item 1 is reached from item 0 as
  // item<g>x1s_on_prev. The last item has no successor and the first no prev; the string is then
  // empty and the selection simply lacks that part.
  const std::string next = k + 1 < kItems ? Field(g, k + 1) + "s_on_prev { name size }" : "";
  const std::string prev = k > 0 ? "prev { name kind }" : "";
  const std::string name = base::Sprintf("Op%d", i);
  switch (shape) {
    case 0:
      return "query " + name + "(" + keyvar + ") @auth(level: PUBLIC) {\n  " + f + "(" + key +
             ") { name size kind tags addedAt " + prev + " " + next + " }\n}\n";
    case 1:
      return "query " + name + "($n: Int, $limit: Int, $offset: Int) @auth(level: PUBLIC) {\n  " + f +
             "s(where: { _and: [{ size: { gt: $n } }, { _or: [{ kind: { eq: LARGE } }, { price: { le: 2.5 } }] }] }, "
             "orderBy: [{ size: DESC }, { name: ASC }], limit: $limit, offset: $offset) {\n    name " +
             prev + "\n    " + next + "\n  }\n}\n";
    case 2:
      return "query " + name + "($name: String) @auth(level: PUBLIC) {\n  " + f +
             "(first: { where: { name: { eq: $name } }, orderBy: { price: ASC } }) { name price }\n}\n";
    case 3:
      return "query " + name + " @auth(level: PUBLIC) {\n  " + f + "s { kind _count size_max price_sum }\n  " + f +
             " { _count }\n}\n";
    case 4:
      // The same root field is selected three times with different arguments, which GraphQL allows
      // only under distinct aliases.
      return "query " + name + "($q: String!, $limit: Int) @auth(level: PUBLIC) {\n  byRelevance: " + f +
             "s_search(query: $q, limit: $limit) { name _metadata { relevance } }\n  bySize: " + f +
             "s_search(query: $q, orderBy: [{ size: ASC }]) { name }\n  counts: " + f +
             "s_search(query: $q) { kind _count }\n}\n";
    case 5:
      return "query " + name + "($limit: Int) @auth(level: PUBLIC) {\n  " + f +
             "s(distinct: true, limit: $limit) { kind }\n  tagged: " + f +
             "s(where: { tags: { includes: \"x\" }, name: { contains: \"a%\" } }) { name tags }\n}\n";
    case 6: {
      // This shape takes only the group from t and ignores k, since the join table links items 1
      // and 2 alone. It reads the link by its key, then crosses it from both ends.
      const std::string a = Field(g, 1), b = Field(g, 2);
      return "query " + name + base::Sprintf("($key: Link%d_Key!) @auth(level: PUBLIC) {\n  link%d(key: $key)", g, g) +
             " { note left { name } right { name } }\n  " + a + "s { name " + b + "s_via_Link" +
             std::to_string(g) + " { name } }\n  " + b + "s { " + a + "s_via_Link" + std::to_string(g) +
             " { name } }\n}\n";
    }
    case 7:
      // The fragment is named after the operation (FOp7 for Op7) because one connector source
      // holds several operations of this shape and fragment names must be unique there. The second
      // field takes the same item of the next group, group 9 wrapping to group 0.
      return "query " + name + " @auth(level: PUBLIC) {\n  " + f +
             "s @check(expr: \"this.size() >= 0\", message: \"none\") {\n    name\n    size @redact\n    ...F" +
             name + " @redact\n  }\n  other: " + Field((g + 1) % kGroups, k) + "s(limit: 3) { name }\n}\n\n" +
             "fragment F" + name + " on " + T + " { price }\n";
    case 8:
      return "query " + name + " @auth(level: USER) {\n  " + f +
             "s(where: { name: { eq_expr: \"auth.uid\" } }) { name }\n}\n";
    case 9: {
      std::string data = k == 0 ? "code: $c, " : "";
      std::string vars = k == 0 ? "$c: String!, " : "";
      // These items have a required prev, so the insert must supply its key. For k = 4 the
      // variables gain "$p: UUID!" and the data "prevId: $p".
      if (k > 0 && k % 2 == 0) {
        data += "prevId: $p, ";
        vars += (k - 1 == 0 ? "$p: String!, " : "$p: UUID!, ");
        if (k - 1 == 0) data.replace(data.find("prevId"), 6, "prevCode");
      }
      return "mutation " + name + "(" + vars + "$name: String!, $size: Int, $tags: [String!]) @auth(level: USER) {\n  " +
             f + "_insert(data: { " + data + "name: $name, size: $size, tags: $tags, kind: SMALL })\n}\n";
    }
    case 10:
      // Passes the same i on, so the table and the operation name stay the same and only the shape
      // changes. For k = 4, shape 10 goes through 11 and 12 to 13, which has no such test and ends
      // the recursion.
      if (k % 2 == 0 && k > 0) return Operation(i, shape + 1);
      return "mutation " + name + " @auth(level: USER) {\n  " + f + "_insertMany(data: [" +
             (k == 0 ? "{ code: \"a\", name: \"A\", size: 1 }, { code: \"b\", name: \"B\", size: 2 }"
                     : "{ name: \"A\", size: 1 }, { name: \"B\", size: 2 }") +
             "])\n}\n";
    case 11:
      if (k % 2 == 0 && k > 0) return Operation(i, shape + 1);
      return "mutation " + name + "(" + keyvar + ", $name: String!) @auth(level: USER) {\n  " + f +
             "_upsert(data: { " + (k == 0 ? "code: $c" : "id: $id") + ", name: $name })\n}\n";
    case 12:
      if (k % 2 == 0 && k > 0) return Operation(i, shape + 1);
      return "mutation " + name + "($a: " + (k == 0 ? "String" : "UUID") + "!, $b: " +
             (k == 0 ? "String" : "UUID") + "!) @auth(level: USER) {\n  " + f + "_upsertMany(data: [{ " +
             (k == 0 ? "code" : "id") + ": $a, name: \"A\" }, { " + (k == 0 ? "code" : "id") +
             ": $b, name: \"B\" }])\n}\n";
    case 13:
      // Updates an existing row, so a required prev needs no value here; that is why the insert
      // shapes can fall back on this one.
      return "mutation " + name + "(" + keyvar + ", $name: String) @auth(level: USER) {\n  " + f + "_update(" + key +
             ", data: { name: $name, size_update: { inc: 1 }, tags_update: { add: [\"new\"] } })\n}\n";
    case 14:
      return "mutation " + name + "($before: Int!) @auth(level: USER) {\n  " + f +
             "_updateMany(where: { size: { lt: $before } }, data: { price_update: { inc: 1.5 } })\n}\n";
    case 15:
      // The second delete takes the next item of the group, wrapping from 8 to 0, so the
      // transaction touches two different tables.
      return "mutation " + name + " @auth(level: USER) @transaction {\n  " + f + "_deleteMany(all: true)\n  " +
             Field(g, (k + 1) % kItems) + "_deleteMany(where: { kind: { eq: SMALL } })\n}\n";
    case 16:
      return "mutation " + name + "(" + keyvar + ") @auth(level: USER) {\n  " + f + "_delete(" + key + ")\n}\n";
    default:
      // Reached for shape 17. An insert without prev is impossible on these items, so they go
      // straight to the update.
      if (k % 2 == 0 && k > 0) return Operation(i, 13);
      return "mutation " + name + "($name: String!) @auth(level: USER) @transaction {\n  added: " + f +
             "_insert(data: { " + (k == 0 ? "code: $name, " : "") + "name: $name })\n  query { " + f +
             "s(where: { name: { eq: $name } }) { name } }\n}\n";
  }
}

// Connector c holds every operation i with i % kConnectors == c.
std::vector<source::Sources> GenerateConnectors() {
  std::vector<source::Sources> out(kConnectors);
  std::vector<std::string> texts(kConnectors);
  // The 18 must equal the number of shapes in Operation, where the default branch is the last. As
  // 5 and 18 share no factor, each connector of 100 operations receives every shape instead of a
  // fixed few.
  for (int i = 0; i < kOperations; ++i) texts[i % kConnectors] += Operation(i, i % 18) + "\n";
  for (int c = 0; c < kConnectors; ++c) out[c] = {{base::Sprintf("connector%d.gql", c), texts[c]}};
  return out;
}

// The products of one compile. bytes sums the encoded plans, which gives the encoding a result
// that is used.
struct Run {
  std::shared_ptr<compiler::Schema> schema;
  std::vector<compiler::Connector> connectors;
  size_t bytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options = bench::ParseOptions(argc, argv);
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder b;
  b.Previews.Set(std::string(preview::kFullTextSearch), true);
  // Built once and shared by the passes below, so its cost is part of no figure.
  const std::shared_ptr<const engineenv::Env> env = b.Build();
  const source::Sources schema_sources{{"schema.gql", GenerateSchema()}};
  const std::vector<source::Sources> connector_sources = GenerateConnectors();
  const request::Context ctx;

  // One checked pass: every operation compiles and plans with no diagnostic.
  Run check;
  check.schema = compiler::Parse(env, schema_sources);
  size_t diagnostics = check.schema->ErrorWarnings().size();
  for (const auto& e : check.schema->ErrorWarnings()) std::fprintf(stderr, "schema: %s\n", e->Message().c_str());
  size_t operations = 0, plans = 0;
  for (const source::Sources& src : connector_sources) {
    compiler::Connector c = check.schema->PlanConnector(ctx, src);
    // Each connector holds a single source, so begin() names the file for its diagnostics.
    for (const auto& e : c.ErrorWarnings()) std::fprintf(stderr, "%s: %s\n", src.begin()->first.c_str(), e->Message().c_str());
    diagnostics += c.ErrorWarnings().size();
    operations += c.OperationNames().size();
    plans += c.Plans.size();
  }
  std::printf("%d tables, %zu operations in %d connectors, %zu plans, %zu diagnostics\n", kGroups * (kItems + 1),
              operations, kConnectors, plans, diagnostics);
  // The counts are tested beside the diagnostics so that an operation lost without a message fails
  // too. This comes before any timing, as the timed passes below do not look at diagnostics.
  if (diagnostics > 0 || operations != kOperations || plans != kOperations) {
    std::fprintf(stderr, "FAILED: every generated operation must compile and plan without a diagnostic\n");
    return 1;
  }

  // The GraphQL library alone on the same texts.
  std::vector<graphql::SourcePtr> texts;
  // The schema is texts[0] and the connectors follow from index 1, which is where the ParseQuery
  // loop starts. Making the sources stays outside the timed passes.
  texts.push_back(graphql::NewSource("schema.gql", schema_sources.begin()->second));
  const double parse_schema = bench::BestTime(
      [&] {
        if (!graphql::ParseSchema(texts[0]).ok()) std::exit(1);
      },
      options.seconds);
  for (const source::Sources& src : connector_sources) texts.push_back(graphql::NewSource(src.begin()->first, src.begin()->second));
  const double parse_ops = bench::BestTime(
      [&] {
        for (size_t i = 1; i < texts.size(); ++i) {
          if (!graphql::ParseQuery(texts[i]).ok()) std::exit(1);
        }
      },
      options.seconds);

  // The driver, phase by phase: Parse; LoadConnector (operation compile);
  // PlanConnector less its operation compile (planning); the plans encoded.
  const double schema = bench::BestTime([&] { check.schema = compiler::Parse(env, schema_sources); }, options.seconds);
  // Uses the schema left in check by the last pass of the phase before. The phases feed one
  // another through check, so their order matters.
  const double load = bench::BestTime(
      [&] {
        for (const source::Sources& src : connector_sources) check.schema->LoadConnector(ctx, src);
      },
      options.seconds);
  const double plan = bench::BestTime(
      [&] {
        // Emptied first, so a pass does not add to the connectors of the one before; the last pass
        // leaves one full set for the encoding phase.
        check.connectors.clear();
        for (const source::Sources& src : connector_sources) {
          check.connectors.push_back(check.schema->PlanConnector(ctx, src));
        }
      },
      options.seconds);
  const double encode = bench::BestTime(
      [&] {
        // Reset in each pass, so the total printed later is the size of one encoding, however many
        // passes ran.
        check.bytes = 0;
        for (const compiler::Connector& c : check.connectors) {
          for (const auto& [name, p] : c.Plans) check.bytes += p.SerializeAsString().size();
        }
      },
      options.seconds);
  // Starts from a fresh Run in each pass and leaves check alone. It is timed by itself, so the
  // phase figures need not add up to it exactly.
  const double whole = bench::BestTime(
      [&] {
        Run r;
        r.schema = compiler::Parse(env, schema_sources);
        for (const source::Sources& src : connector_sources) {
          // The loop binds to Plans, a data member, so a connector returned by value lives until
          // the loop ends. A getter returning a reference would not extend its life in the same
          // way.
          for (const auto& [name, p] : r.schema->PlanConnector(ctx, src).Plans) r.bytes += p.SerializeAsString().size();
        }
      },
      options.seconds);

  size_t source_bytes = schema_sources.begin()->second.size();
  for (const source::Sources& src : connector_sources) source_bytes += src.begin()->second.size();
  // The base of the final ratio: the best schema parse plus the best parse of all connectors, each
  // timed separately.
  const double parse = parse_schema + parse_ops;
  std::printf("sources: %zu bytes; encoded plans: %zu bytes\n", source_bytes, check.bytes);
  std::printf("GraphQL parse only:     %8.2f ms (schema %.2f ms, operations %.2f ms)\n", parse * 1e3,
              parse_schema * 1e3, parse_ops * 1e3);
  std::printf("Parse + PlanConnector:  %8.2f ms (goal: under 1000 ms)\n", whole * 1e3);
  std::printf("  schema                %8.2f ms\n", schema * 1e3);
  std::printf("  operation compile     %8.2f ms\n", load * 1e3);
  // PlanConnector compiles the operations itself, so the time of LoadConnector is taken off: 300
  // ms less 100 ms leaves 200 ms of planning. As the difference of two separate best times, it
  // carries the noise of both.
  std::printf("  planning              %8.2f ms\n", (plan - load) * 1e3);
  std::printf("  encoding              %8.2f ms\n", encode * 1e3);
  std::printf("compile / parse: %.1fx\n", whole / parse);
  return 0;
}
