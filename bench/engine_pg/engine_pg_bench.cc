// Requests per second of compiled connector queries executed in-process
// through the engine service against the local PostgreSQL server, side by
// side in the same run with pgbench running the same statement text with the
// same parameter values at the same concurrency (prepared protocol): a
// lookup by key, and a list of 100 rows with one nested relation, at 1 and
// 8 threads. The ratio engine/pgbench shows what the engine adds to the
// database's own work (goal: at least 0.8).
//
// The fixture schema (tests/fixture/movies) is migrated into a scratch
// database holding 10,000 movies of 100 directors. The statements are
// captured from one run of each operation (bench/common/statement.h) and
// printed with --statements.
//
//   bench_engine_pg [--seconds N] [--statements] [--engine-only]
//
// (needs TESSARO_TEST_PG_DSN; --engine-only runs the engine side alone, for
// profiling, and adds the process's CPU time per request, which the load of a
// shared machine does not change as it changes the rates.)

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "absl/synchronization/mutex.h"
#include "bench/common/statement.h"
#include "core/engine/enginetest/enginetest.h"
#include "core/engine/service.h"
#include "core/engine/sql/sql.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/operation/optest/optest.h"
#include "core/schema/compiler.h"
#include "lib/base/format.h"
#include "sql/postgres/pool.h"
#include "tests/pipeline/pipeline.h"
#include "tests/testutil/pg_scratch.h"

namespace {

using namespace tessaro;

constexpr char kConnector[] = R"(
query GetMovie($id: UUID!) @auth(level: PUBLIC) { movie(id: $id) { id title releaseYear genre } }
query ListMovies($year: Int, $limit: Int) @auth(level: PUBLIC) {
  movies(where: { releaseYear: { ge: $year } }, limit: $limit) { id title releaseYear director { name } }
}
)";

const char* const kSeed[] = {
    "INSERT INTO director (id, name) SELECT ('00000000-0000-4000-8000-' || lpad(g::text, 12, '0'))::uuid, "
    "'director ' || g FROM generate_series(1, 100) g",
    "INSERT INTO movie (id, title, release_year, created_at, director_id) "
    "SELECT ('00000000-0000-4000-9000-' || lpad(g::text, 12, '0'))::uuid, 'movie ' || g, 1900 + g % 120, now(), "
    "('00000000-0000-4000-8000-' || lpad((1 + g % 100)::text, 12, '0'))::uuid FROM generate_series(1, 10000) g",
    "ANALYZE",
};

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "bench_engine_pg: %s\n", text.c_str());
  std::exit(1);
}

struct Case {
  const char* name;
  std::string operation;
  base::Object variables;
};

std::shared_ptr<request::Request> newRequest(const Case& c) {
  auto req = std::make_shared<request::Request>();
  req->Method = std::string(request::ExecuteQuery);
  req->OperationName = c.operation;
  req->Variables = c.variables;
  return req;
}

// User and system CPU time of the process so far, in seconds.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(u.ru_utime) + secs(u.ru_stime);
}

struct Timed {
  double rate = 0;  // calls per second
  int64_t calls = 0;
  bool failed = false;  // some call returned false
};

// Calls `once` from `threads` threads for `seconds`.
template <typename Once>
Timed timedRate(int threads, double seconds, const Once& once) {
  std::atomic<bool> stop = false;
  std::atomic<int64_t> count = 0;
  std::atomic<bool> any_failed = false;
  std::vector<std::thread> workers;
  auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        if (!once()) any_failed = true;
        ++n;
      }
      count += n;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& w : workers) w.join();
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {.rate = count.load() / elapsed, .calls = count.load(), .failed = any_failed.load()};
}

// Requests per second through the service with `threads` threads; in
// `cpu_per_request`, if given, the CPU seconds the process spent per request.
double engineRate(engine::Service& service, const Case& c, int threads, double seconds,
                  double* cpu_per_request = nullptr) {
  double cpu_start = cpuSeconds();
  Timed t = timedRate(threads, seconds, [&] {
    result::Result r = service.ExecuteOperation({}, "bench", newRequest(c));
    return !r.Status && r.Errors.empty();
  });
  if (t.failed) fail(std::string("a request of ") + c.name + " failed");
  if (cpu_per_request != nullptr) *cpu_per_request = (cpuSeconds() - cpu_start) / static_cast<double>(t.calls);
  return t.rate;
}

// Statements per second run directly on a pool of the client library (the
// statement prepared once per connection), without the engine.
double libpqRate(pg::Pool& pool, const benchstmt::Statement& s, int threads, double seconds) {
  base::Result<std::shared_ptr<pg::Stmt>> stmt = pool.Prepare(s.sql);
  if (!stmt.ok()) fail(stmt.error().Message());
  pg::Params params(s.params.begin(), s.params.end());
  Timed t = timedRate(threads, seconds, [&] { return (*stmt)->Exec(params).ok(); });
  (*stmt)->Close();
  if (t.failed) fail("a statement failed");
  return t.rate;
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does (emulator/cli/main): no lock-order checking.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  double seconds = 3;
  bool statements = false;
  bool engine_only = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--statements") == 0) {
      statements = true;
    } else if (std::strcmp(argv[i], "--engine-only") == 0) {
      engine_only = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--statements] [--engine-only]\n", argv[0]);
      return 2;
    }
  }
  if (testutil::AdminConninfo().empty()) fail("no PostgreSQL server (run under scripts/with-postgres)");
  std::unique_ptr<testutil::ScratchDB> scratch = testutil::ScratchDB::Create();
  if (scratch == nullptr) fail("cannot create a scratch database");

  // Connections stay open between requests, as pgbench's do.
  base::Result<std::shared_ptr<pg::Pool>> pool =
      pg::Pool::Open(scratch->conninfo());
  if (!pool.ok()) fail(pool.error().Message());
  std::shared_ptr<engineenv::Env> env = enginetest::FixtureEnv(pgdb::New(*pool));
  std::shared_ptr<engine::Service> service = engine::New(env, sqlengine::NewDataSource());
  ev::ErrorsAndWarnings diag =
      service->UpdateResources({}, {operation::optest::FixtureSchema(false), {{"bench", {{"bench.gql", kConnector}}}}});
  if (!diag.IsEmpty()) fail(diag.Error());
  auto handle = std::make_shared<postgres::PoolDB>(*pool);
  if (base::Error err = pipelinetest::Migrate(handle.get(), *service->Schema()->Model)) fail(err.Message());
  for (const char* sql : kSeed) {
    if (base::Result<pg::Rows> seeded = (*pool)->Exec(sql); !seeded.ok()) fail(seeded.error().Message());
  }

  std::vector<Case> cases = {
      {"lookup by key", "GetMovie", base::Object{{"id", base::Value("00000000-0000-4000-9000-000000004242")}}},
      {"100 rows + relation", "ListMovies",
       base::Object{{"year", base::Value(int64_t{1950})}, {"limit", base::Value(int64_t{100})}}},
  };
  std::printf("engine service in-process vs pgbench (same statement and values, prepared protocol); "
              "10000 movies, 100 directors; %.0f s per figure\n",
              seconds);
  std::printf("%-22s %7s %14s %14s %14s %8s\n", "operation", "threads", "engine req/s", "libpq stmt/s", "pgbench tps",
              "ratio");
  for (const Case& c : cases) {
    base::Result<std::vector<benchstmt::Statement>> captured = benchstmt::Capture(*service, "bench", newRequest(c));
    if (!captured.ok()) fail(captured.error().Message());
    if (captured->size() != 1) fail(base::Sprintf("%s runs %d statements, not one", c.name, captured->size()));
    if (statements) std::printf("-- %s\n%s", c.name, benchstmt::Describe(*captured).c_str());
    // Warm up past PostgreSQL's first five executions of the prepared
    // statement (its custom or generic plan choice).
    engineRate(*service, c, 1, 0.2);
    for (int threads : {1, 8}) {
      double cpu = 0;
      double engine = engineRate(*service, c, threads, seconds, &cpu);
      if (engine_only) {
        std::printf("%-22s %7d %14.0f   %6.1f us CPU/request\n", c.name, threads, engine, cpu * 1e6);
        continue;
      }
      double libpq = libpqRate(**pool, (*captured)[0], threads, seconds);
      base::Result<double> pgbench = benchstmt::PgbenchRate(scratch->conninfo(), (*captured)[0], threads, seconds);
      if (!pgbench.ok()) fail(pgbench.error().Message());
      std::printf("%-22s %7d %14.0f %14.0f %14.0f %8.2f%s\n", c.name, threads, engine, libpq, *pgbench,
                  engine / *pgbench, engine / *pgbench >= 0.8 ? "" : "  (goal >= 0.8)");
      std::fflush(stdout);
    }
  }
  return 0;
}
