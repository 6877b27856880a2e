// Reads through the engine service, in process: a get by key and a filtered
// list (at most 100 rows), on a service of 1 table of 10 rows and on one of
// 30 tables of 1000 rows, in the same run. The in-memory engine prints
// requests per second for both and their ratio (goal: at least 0.5, a read
// does not pay for the tables it does not read); beside it the PostgreSQL
// engine's figures on the same data.
//
// A third service tells the two costs of the large one apart: 30 tables of
// 1000 rows of which the table read holds only 10. Its figure against the
// small service is what the tables that a read does not touch cost; the rest
// of the large service's shortfall is the work on the table read: the get
// pins the whole key and finds its row through the key's index, the list
// tests every row of the table (no index serves other filters) and answers
// ten times the rows.
//
// Rounds alternate between the services so that load from elsewhere on the
// machine hits all alike; each figure is the median of the rounds.
//
// Nested lists, in memory: artists, their albums and the albums' tracks on
// 3 tables of 10 rows and of 1000 rows; a fixed answer of 10 nested rows
// (goal: at 1000 rows at least 0.3 of its rate at 10, each nested read finds
// its rows through the reference's index) and the whole tree.
//
// The PostgreSQL figures need the server of TESSARO_TEST_PG_DSN (make bench
// starts one); without it only the in-memory figures are printed.
//
//   bench_engine_memory [--seconds N] [--nested-only]

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/format.h"
#include "tests/engines/engines.h"

namespace {

using namespace tessaro;
using Clock = std::chrono::steady_clock;

struct Shape {
  const char* name;
  int tables;
  int rows;
  // The rows of T0, the table read.
  int read_rows;
  int Rows(int table) const { return table == 0 ? read_rows : rows; }
};
constexpr Shape kSmall{"1 table x 10", 1, 10, 10};
constexpr Shape kLarge{"30 tables x 1000", 30, 1000, 1000};
constexpr Shape kUnread{"30 x 1000, T0 10", 30, 1000, 10};

// Tables T0 … Tn-1 keyed by an Int, each with a group number (Group).
std::string SchemaText(const Shape& s) {
  std::string out;
  for (int t = 0; t < s.tables; ++t) {
    out += base::Sprintf("type T%d @table(key: \"k\") {\n  k: Int!\n  name: String!\n  grp: Int!\n  val: Float\n}\n\n", t);
  }
  return out;
}

// The group of row `k` of a table of `rows`: the list reads group 0, which
// holds every row of a table of 10 and 100 rows of a table of 1000.
int Group(int rows, int k) { return rows <= 100 ? 0 : k % (rows / 100); }

// One mutation per table inserting all its rows.
std::string LoadText(const Shape& s) {
  std::string out;
  for (int t = 0; t < s.tables; ++t) {
    out += base::Sprintf("mutation Load%d @auth(level: PUBLIC) {\n  t%d_insertMany(data: [", t, t);
    for (int k = 0; k < s.Rows(t); ++k) {
      out += base::Sprintf("{ k: %d, name: \"row %d\", grp: %d, val: %d.5 }\n", k, k, Group(s.Rows(t), k), k);
    }
    out += "])\n}\n";
  }
  return out;
}

constexpr char kReads[] = R"(
query Get($k: Int!) @auth(level: PUBLIC) { t0(key: { k: $k }) { k name grp val } }
query List($g: Int!) @auth(level: PUBLIC) {
  t0s(where: { grp: { eq: $g } }, orderBy: [{ k: ASC }], limit: 100) { k name val }
}
)";

source::Service Sources(const Shape& s) {
  source::Service out;
  out.Schema = source::Sources{{"schema.gql", SchemaText(s)}};
  out.Connectors["reads"] = {{"reads.gql", kReads}};
  out.Connectors["load"] = {{"load.gql", LoadText(s)}};
  return out;
}

// The service loaded; ends the process on failure.
enginestest::Side Load(base::Result<enginestest::Side> side, const Shape& s) {
  if (!side.ok()) {
    std::fprintf(stderr, "%s: %s\n", s.name, side.error().Message().c_str());
    std::exit(1);
  }
  for (int t = 0; t < s.tables; ++t) {
    result::Result r = side->Run("load", base::Sprintf("Load%d", t), {}, "ExecuteMutation");
    if (!r.Errors.empty() || r.Status) {
      std::fprintf(stderr, "%s: loading table %d failed:\n%s\n", s.name, t, enginestest::Canonical(r).c_str());
      std::exit(1);
    }
  }
  return *side;
}

struct Read {
  const char* name;
  const char* op;
  // The variables of the i-th request.
  base::Object (*vars)(const Shape& s, int i);
  // The rows it answers (for the heading).
  int (*rows)(const Shape& s);
};
const Read kGet{"get by key", "Get",
                [](const Shape& s, int i) { return base::Object{{"k", base::Value(double(i % s.read_rows))}}; },
                [](const Shape&) { return 1; }};
const Read kList{"filtered list", "List", [](const Shape&, int) { return base::Object{{"g", base::Value(0.0)}}; },
                 [](const Shape& s) { return std::min(s.read_rows, 100); }};

// Requests per second of `read` on `side` for `seconds`; a failed request
// ends the process.
double Rate(const enginestest::Side& side, const Shape& s, const Read& read, double seconds) {
  auto end = Clock::now() + std::chrono::duration<double>(seconds);
  auto start = Clock::now();
  int64_t n = 0;
  while (Clock::now() < end) {
    for (int i = 0; i < 20; ++i, ++n) {
      result::Result r = side.Run("reads", read.op, read.vars(s, static_cast<int>(n)), "ExecuteQuery");
      if (!r.Errors.empty() || r.Status) {
        std::fprintf(stderr, "%s %s failed:\n%s\n", s.name, read.name, enginestest::Canonical(r).c_str());
        std::exit(1);
      }
    }
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Median requests per second of `read` on each service over interleaved
// rounds.
std::vector<double> Measure(const std::vector<std::pair<const enginestest::Side*, const Shape*>>& services,
                            const Read& read, double seconds, int rounds) {
  std::vector<std::vector<double>> rates(services.size());
  for (const auto& [side, shape] : services) Rate(*side, *shape, read, 0.1);  // warm up
  for (int r = 0; r < rounds; ++r) {
    for (size_t i = 0; i < services.size(); ++i) {
      rates[i].push_back(Rate(*services[i].first, *services[i].second, read, seconds / rounds));
    }
  }
  std::vector<double> out;
  for (auto& r : rates) out.push_back(Median(r));
  return out;
}

// ---- nested lists: artists, their albums, the albums' tracks ----

// Three tables of `rows` rows each: album k belongs to artist k / 2 and
// track k to album k / 2, so the first artists hold the same albums and
// tracks at every size.
constexpr char kNestedSchema[] = R"(
type Artist @table(key: "k") { k: Int! name: String! }
type Album @table(key: "k") { k: Int! title: String! artist: Artist! }
type Track @table(key: "k") { k: Int! title: String! album: Album! }
)";

// A fixed answer of 10 nested rows (2 artists, 4 albums, 4 tracks) and the
// whole tree.
constexpr char kNestedReads[] = R"(
query Nested @auth(level: PUBLIC) {
  artists(where: { k: { lt: 2 } }, orderBy: [{ k: ASC }]) {
    k name
    albums_on_artist(orderBy: [{ k: ASC }]) { k title tracks_on_album(orderBy: [{ k: ASC }], limit: 1) { k title } }
  }
}
query Tree @auth(level: PUBLIC) {
  artists(orderBy: [{ k: ASC }], limit: 1000) {
    k name
    albums_on_artist(orderBy: [{ k: ASC }]) { k title tracks_on_album(orderBy: [{ k: ASC }]) { k title } }
  }
}
)";

std::string NestedLoadText(int rows) {
  std::string out = "mutation Load @auth(level: PUBLIC) @transaction {\n  artist_insertMany(data: [";
  for (int k = 0; k < rows; ++k) out += base::Sprintf("{ k: %d, name: \"artist %d\" }\n", k, k);
  out += "])\n  album_insertMany(data: [";
  for (int k = 0; k < rows; ++k) out += base::Sprintf("{ k: %d, title: \"album %d\", artistK: %d }\n", k, k, k / 2);
  out += "])\n  track_insertMany(data: [";
  for (int k = 0; k < rows; ++k) out += base::Sprintf("{ k: %d, title: \"track %d\", albumK: %d }\n", k, k, k / 2);
  return out + "])\n}\n";
}

// The nested service in memory with `rows` rows per table; ends the process
// on failure.
enginestest::Side NestedService(int rows) {
  source::Service sources;
  sources.Schema = source::Sources{{"schema.gql", kNestedSchema}};
  sources.Connectors["reads"] = {{"reads.gql", kNestedReads}};
  sources.Connectors["load"] = {{"load.gql", NestedLoadText(rows)}};
  base::Result<enginestest::Side> side = enginestest::Side::Memory(sources);
  if (!side.ok()) {
    std::fprintf(stderr, "nested %d: %s\n", rows, side.error().Message().c_str());
    std::exit(1);
  }
  result::Result r = side->Run("load", "Load", {}, "ExecuteMutation");
  if (!r.Errors.empty() || r.Status) {
    std::fprintf(stderr, "nested %d: loading failed:\n%s\n", rows, enginestest::Canonical(r).c_str());
    std::exit(1);
  }
  return *side;
}

// Requests per second of `op` for about `seconds` (at least one request).
double NestedRate(const enginestest::Side& side, const char* op, double seconds) {
  auto start = Clock::now();
  auto end = start + std::chrono::duration<double>(seconds);
  int64_t n = 0;
  do {
    result::Result r = side.Run("reads", op, {}, "ExecuteQuery");
    if (!r.Errors.empty() || r.Status) {
      std::fprintf(stderr, "nested %s failed:\n%s\n", op, enginestest::Canonical(r).c_str());
      std::exit(1);
    }
    ++n;
  } while (Clock::now() < end);
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

void NestedFigures(double seconds, int rounds) {
  enginestest::Side small = NestedService(10), large = NestedService(1000);
  std::printf("\nnested lists in memory: artists -> albums -> tracks, requests/s (median of %d rounds)\n", rounds);
  std::printf("%-34s | %14s %14s %6s\n", "", "3 tables x 10", "3 x 1000", "ratio");
  for (const char* op : {"Nested", "Tree"}) {
    std::vector<double> a, b;
    NestedRate(small, op, 0.05);
    NestedRate(large, op, 0.05);
    for (int r = 0; r < rounds; ++r) {
      a.push_back(NestedRate(small, op, seconds / rounds));
      b.push_back(NestedRate(large, op, seconds / rounds));
    }
    double x = Median(a), y = Median(b);
    const char* label = std::strcmp(op, "Nested") == 0 ? "10 nested rows (fixed answer)" : "whole tree (30 / 3000 rows)";
    std::printf("%-34s | %14.1f %14.1f %6.3f\n", label, x, y, y / x);
  }
  std::printf("goal: the fixed answer at 1000 rows per table at least 0.3 of its rate at 10\n");
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 3;
  bool nested_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--nested-only") == 0) {
      nested_only = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--nested-only]\n", argv[0]);
      return 2;
    }
  }
  const int rounds = 5;
  if (nested_only) {
    NestedFigures(seconds, rounds);
    return 0;
  }

  enginestest::Side mem_small = Load(enginestest::Side::Memory(Sources(kSmall)), kSmall);
  enginestest::Side mem_large = Load(enginestest::Side::Memory(Sources(kLarge)), kLarge);
  enginestest::Side mem_unread = Load(enginestest::Side::Memory(Sources(kUnread)), kUnread);

  std::shared_ptr<pg::Pool> pool;
  std::string suffix = base::Sprintf("%d", static_cast<int>(getpid()));
  std::optional<enginestest::Side> pg_small, pg_large;
  if (const char* dsn = std::getenv("TESSARO_TEST_PG_DSN"); dsn != nullptr && *dsn != '\0') {
    base::Result<std::shared_ptr<pg::Pool>> opened = pg::Pool::Open(dsn);
    if (opened.ok() && !(*opened)->Ping()) {
      pool = *opened;
      pg_small = Load(enginestest::Side::Postgres(pool, "bench_small_" + suffix, Sources(kSmall)), kSmall);
      pg_large = Load(enginestest::Side::Postgres(pool, "bench_large_" + suffix, Sources(kLarge)), kLarge);
    }
  }
  if (!pg_small) std::printf("no PostgreSQL server (TESSARO_TEST_PG_DSN): in-memory figures only\n");

  std::printf("reads through the engine service, one thread, requests/s (median of %d rounds)\n", rounds);
  std::printf("%-26s | memory: %12s %16s %6s | %16s %6s", "", kSmall.name, kLarge.name, "ratio", kUnread.name,
              "ratio");
  if (pg_small) std::printf(" | postgres: %12s %16s %6s", kSmall.name, kLarge.name, "ratio");
  std::printf("\n");
  for (const Read* read : {&kGet, &kList}) {
    std::vector<double> m =
        Measure({{&mem_small, &kSmall}, {&mem_large, &kLarge}, {&mem_unread, &kUnread}}, *read, seconds, rounds);
    std::string label = base::Sprintf("%s (%d/%d rows)", read->name, read->rows(kSmall), read->rows(kLarge));
    std::printf("%-26s | memory: %12.0f %16.0f %6.2f | %16.0f %6.2f", label.c_str(), m[0], m[1], m[1] / m[0], m[2],
                m[2] / m[0]);
    if (pg_small) {
      std::vector<double> p = Measure({{&*pg_small, &kSmall}, {&*pg_large, &kLarge}}, *read, seconds, rounds);
      std::printf(" | postgres: %12.0f %16.0f %6.2f", p[0], p[1], p[1] / p[0]);
    }
    std::printf("\n");
  }
  std::printf("goal: in-memory ratio of at least 0.5\n");
  NestedFigures(seconds, rounds);

  if (pool != nullptr) {
    // Tables first, so that dropping the schemas cascades to nothing (and
    // the server has no notice to print for each table).
    for (const auto& [prefix, shape] : {std::pair{"bench_small_", &kSmall}, std::pair{"bench_large_", &kLarge}}) {
      std::string schema = "\"" + std::string(prefix) + suffix + "\"";
      for (int t = 0; t < shape->tables; ++t) (void)pool->Exec(base::Sprintf("DROP TABLE IF EXISTS %s.t%d", schema, t));
      (void)pool->Exec("DROP SCHEMA IF EXISTS " + schema);
    }
  }
  return 0;
}
