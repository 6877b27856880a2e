// Throughput of one prepared single-row JSON statement run through the SQL
// statement node (parameters computed by nodes, bound, executed over the
// connection pool, the JSON row decoded), side by side in the same run with
// pgbench driving the same statement over the prepared protocol with one
// client. Rounds alternate between the two so that load from elsewhere on the
// machine hits both alike; each side reports its median, and the ratio is the
// median of the rounds' ratios (each taken between two neighbouring runs).
// Prints statements per second and the ratio node / pgbench.
//
// Needs the server of PGHOST/PGPORT/PGUSER/PGDATABASE (make bench starts one);
// without it the benchmark says so and exits successfully.
//
//   bench_sql_node [--seconds N] [--rounds N]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/sql/sql.h"
#include "tests/testutil/subprocess.h"

namespace {

using namespace tessaro;
using Clock = std::chrono::steady_clock;

// pgbench numbers each use of a variable as a parameter of its own; the node's
// statement does the same, as planned statements do.
constexpr char kNodeSQL[] =
    "SELECT json_build_object('id', $1::int, 'name', 'user ' || $2::text, 'tags', ARRAY['a', 'b'])";
constexpr char kPgbenchScript[] =
    "\\set id 42\n"
    "SELECT json_build_object('id', :id::int, 'name', 'user ' || :id::text, 'tags', ARRAY['a', 'b']);\n";

std::string FindPgbench() {
  for (const char* p : {"/usr/lib/postgresql/15/bin/pgbench", "/usr/bin/pgbench"}) {
    if (std::filesystem::exists(p)) return p;
  }
  return "";
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Statements per second through the node for `seconds`.
double RunNode(const graphsql::Query& q, const request::Context& ctx, int seconds) {
  auto end = Clock::now() + std::chrono::seconds(seconds);
  auto start = Clock::now();
  int64_t n = 0;
  while (Clock::now() < end) {
    graph::RunResult r = q.Run(ctx);
    if (!r.ok() || !r->is_object()) {
      std::fprintf(stderr, "bench_sql_node: %s\n", r.error().Message().c_str());
      std::exit(1);
    }
    ++n;
  }
  return n / std::chrono::duration<double>(Clock::now() - start).count();
}

// Statements per second through pgbench for `seconds`.
double RunPgbench(const std::string& pgbench, const std::string& script, int seconds) {
  testutil::RunResult r = testutil::Run(
      {pgbench, "-n", "-M", "prepared", "-c", "1", "-j", "1", "-T", std::to_string(seconds), "-f", script});
  size_t pos = r.out.find("tps = ");
  if (r.status != 0 || pos == std::string::npos) {
    std::fprintf(stderr, "bench_sql_node: pgbench failed (status %d):\n%s%s", r.status, r.out.c_str(), r.err.c_str());
    std::exit(1);
  }
  return std::strtod(r.out.c_str() + pos + 6, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 3, rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::max(1, std::atoi(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::printf("bench_sql_node: one prepared single-row JSON statement, one connection\n");
  if (std::getenv("PGHOST") == nullptr && std::getenv("PGHOSTADDR") == nullptr) {
    std::printf("skipped: no PostgreSQL server configured (run it through make bench)\n");
    return 0;
  }
  std::string pgbench = FindPgbench();
  if (pgbench.empty()) {
    std::fprintf(stderr, "bench_sql_node: pgbench not found (run scripts/bootstrap)\n");
    return 1;
  }
  std::string script = (std::filesystem::temp_directory_path() / "bench_sql_node.pgbench").string();
  std::ofstream(script) << kPgbenchScript;

  // The same server and transport as pgbench: libpq reads the PG* variables.
  base::Result<std::shared_ptr<engineenv::DB>> db = pgdb::Open("");
  if (!db.ok()) {
    std::fprintf(stderr, "bench_sql_node: %s\n", db.error().Message().c_str());
    return 1;
  }
  request::Context ctx = graphenv::With({}, engineenv::Builder{.DB = *db}.Build())
                             .WithStats(std::make_shared<stats::ExecutionStats>());
  auto id = std::make_shared<graph::Literal>(base::Value(int32_t{42}));
  base::Result<std::shared_ptr<const graphsql::Query>> q = graphsql::Prepare(ctx, **db, kNodeSQL, {id, id});
  if (!q.ok()) {
    std::fprintf(stderr, "bench_sql_node: %s\n", q.error().Message().c_str());
    return 1;
  }
  (void)RunNode(**q, ctx, 1);  // warm the connection and the server's plan cache

  std::vector<double> node, reference, ratios;
  for (int round = 1; round <= rounds; ++round) {
    // Alternate which side goes first, so that neither always runs after
    // the other's load.
    double n = 0, r = 0;
    if (round % 2 == 1) {
      n = RunNode(**q, ctx, seconds);
      r = RunPgbench(pgbench, script, seconds);
    } else {
      r = RunPgbench(pgbench, script, seconds);
      n = RunNode(**q, ctx, seconds);
    }
    node.push_back(n);
    reference.push_back(r);
    ratios.push_back(n / r);
    std::printf("round %d: node %.0f statements/s, pgbench %.0f statements/s, ratio %.2f\n", round, n, r, n / r);
  }
  std::filesystem::remove(script);
  std::printf("SQL statement node  %10.0f statements/s (median of %d rounds of %d s)\n", Median(node), rounds, seconds);
  std::printf("pgbench (prepared)  %10.0f statements/s\n", Median(reference));
  std::printf("ratio node/pgbench  %10.2f (median of the rounds; goal >= 0.90)\n", Median(ratios));
  return 0;
}
