// The nested-list read under pgbench: 10 artists, their albums, the first 5
// tracks of each, compiled and planned by the service (the statement and its
// values captured from one run), side by side with the same data read by a
// hand-written statement that builds every object with json_build_object
// after ordering and limiting. Both run over the prepared protocol with 1 and
// 4 clients, on a generated catalogue (500 artists, 5,000 albums, 50,000
// tracks) and on a copy ten times larger. Rounds alternate between the two
// statements so that load from elsewhere on the machine hits both alike; each
// figure is the median of its rounds. The goal: ours at the reference's rate
// (ratio about 1 or more), at both sizes.
//
// Needs TESSARO_TEST_PG_DSN (make bench starts a server); without it the
// benchmark says so and exits successfully.
//
//   bench_nested_list [--seconds N] [--rounds N] [--statements] [--explain]
//
// --statements prints both statements with their values; --explain prints
// PostgreSQL's EXPLAIN ANALYZE of both (at the larger size).

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench/common/statement.h"
#include "lib/base/format.h"
#include "lib/pg/pg.h"
#include "tests/engines/engines.h"
#include "tests/testutil/pg_scratch.h"

namespace {

using namespace tessaro;

constexpr char kSchema[] = R"gql(
type Artist @table { name: String! country: String formed: Int }
type Album @table { title: String! year: Int artist: Artist! }
type Track @table { name: String! number: Int seconds: Int album: Album! }
)gql";

constexpr char kConnector[] = R"gql(
query Nested($artists: Int!, $tracks: Int!) @auth(level: PUBLIC) {
  artists(orderBy: [{ id: ASC }], limit: $artists) {
    id
    name
    albums_on_artist(orderBy: [{ title: ASC }]) {
      id
      title
      tracks_on_album(orderBy: [{ number: ASC }], limit: $tracks) { id name number }
    }
  }
}
)gql";

// The same data, each object built after its rows are ordered and limited.
constexpr char kReference[] =
    "SELECT coalesce(json_agg(json_build_object("
    "'id', REPLACE(CAST((a.id) AS text), '-', ''), 'name', a.name, 'albums_on_artist', "
    "(SELECT coalesce(json_agg(json_build_object('id', REPLACE(CAST((al.id) AS text), '-', ''), 'title', al.title, "
    "'tracks_on_album', (SELECT coalesce(json_agg(json_build_object('id', REPLACE(CAST((t.id) AS text), '-', ''), "
    "'name', t.name, 'number', t.number)), '[]') FROM (SELECT id, name, number FROM track "
    "WHERE track.album_id = al.id ORDER BY number LIMIT $2::integer) t))), '[]') "
    "FROM (SELECT id, title FROM album WHERE album.artist_id = a.id ORDER BY title LIMIT 100) al))), '[]') "
    "FROM (SELECT id, name FROM artist ORDER BY id LIMIT $1::integer) a";

// Ten albums per artist, ten tracks per album, `scale` times 500 artists.
std::vector<std::string> Seed(int scale) {
  auto id = [](std::string_view group, std::string_view n) {
    return base::Sprintf("('00000000-0000-4000-%s-' || lpad((%s)::text, 12, '0'))::uuid", group, n);
  };
  return {
      base::Sprintf("INSERT INTO artist (id, name, country, formed) SELECT %s, 'artist ' || g, 'c' || (g %% 50), "
                    "1950 + g %% 70 FROM generate_series(1, %d) g",
                    id("8000", "g"), 500 * scale),
      base::Sprintf("INSERT INTO album (id, title, year, artist_id) SELECT %s, 'album ' || g, 1960 + g %% 60, %s "
                    "FROM generate_series(1, %d) g",
                    id("9000", "g"), id("8000", "1 + (g - 1) / 10"), 5000 * scale),
      base::Sprintf("INSERT INTO track (id, name, number, seconds, album_id) SELECT %s, 'track ' || g, "
                    "1 + (g - 1) %% 10, 120 + g %% 300, %s FROM generate_series(1, %d) g",
                    id("a000", "g"), id("9000", "1 + (g - 1) / 10"), 50000 * scale),
      "ANALYZE",
  };
}

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "bench_nested_list: %s\n", text.c_str());
  std::exit(1);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Database {
  std::unique_ptr<testutil::ScratchDB> scratch;
  benchstmt::Statement ours;
  benchstmt::Statement reference;
};

// A scratch database holding the catalogue `scale` times over, and the two
// statements with their values.
Database Open(int scale) {
  Database d;
  d.scratch = testutil::ScratchDB::Create();
  if (d.scratch == nullptr) fail("cannot create a scratch database");
  source::Service sources;
  sources.Schema = source::Sources{{"schema.gql", kSchema}};
  sources.Connectors["bench"] = {{"bench.gql", kConnector}};
  base::Result<enginestest::Side> side = enginestest::Side::Postgres(d.scratch->pool(), "public", sources);
  if (!side.ok()) fail(side.error().Message());
  for (const std::string& sql : Seed(scale)) {
    if (base::Result<pg::Rows> r = d.scratch->pool()->Exec(sql); !r.ok()) fail(r.error().Message());
  }
  auto req = std::make_shared<request::Request>();
  req->Method = std::string(request::ExecuteQuery);
  req->OperationName = "Nested";
  req->Variables = base::Object{{"artists", base::Value(int64_t{10})}, {"tracks", base::Value(int64_t{5})}};
  base::Result<std::vector<benchstmt::Statement>> captured = benchstmt::Capture(*side->service, "bench", req);
  if (!captured.ok()) fail(captured.error().Message());
  if (captured->size() != 1) fail(base::Sprintf("the read runs %d statements, not one", captured->size()));
  d.ours = (*captured)[0];
  d.reference = benchstmt::Statement{.sql = kReference, .params = {"10", "5"}};
  // Both read the same data.
  pg::Params ours(d.ours.params.begin(), d.ours.params.end());
  base::Result<pg::Rows> a = d.scratch->pool()->Exec(d.ours.sql, ours);
  base::Result<pg::Rows> b = d.scratch->pool()->Exec(d.reference.sql, {pg::Text("10"), pg::Text("5")});
  if (!a.ok() || !b.ok()) fail(!a.ok() ? a.error().Message() : b.error().Message());
  base::Result<pg::Rows> same = d.scratch->pool()->Exec("SELECT $1::jsonb = $2::jsonb",
                                                        {a->Cell(0, 0), b->Cell(0, 0)});
  if (!same.ok() || same->Cell(0, 0) != std::optional<std::string>("t")) {
    fail("the statements read different data:\n" + a->Cell(0, 0).value_or("NULL").substr(0, 400) + "\n" +
         b->Cell(0, 0).value_or("NULL").substr(0, 400));
  }
  return d;
}

void Explain(const Database& d, const benchstmt::Statement& s, const char* name) {
  pg::Params params(s.params.begin(), s.params.end());
  base::Result<pg::Rows> plan = d.scratch->pool()->Exec("EXPLAIN (ANALYZE, VERBOSE, BUFFERS) " + s.sql, params);
  if (!plan.ok()) fail(plan.error().Message());
  std::printf("-- EXPLAIN ANALYZE, %s\n", name);
  for (size_t i = 0; i < plan->size(); ++i) std::printf("%s\n", plan->Cell(i, 0).value_or("").c_str());
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 5;
  int rounds = 3;
  bool statements = false;
  bool explain = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--statements") == 0) {
      statements = true;
    } else if (std::strcmp(argv[i], "--explain") == 0) {
      explain = true;
    } else {
      std::fprintf(stderr, "usage: %s [--seconds N] [--rounds N] [--statements] [--explain]\n", argv[0]);
      return 2;
    }
  }
  if (testutil::AdminConninfo().empty()) {
    std::printf("bench_nested_list: no PostgreSQL server configured (TESSARO_TEST_PG_DSN); skipped\n");
    return 0;
  }
  std::map<int, Database> dbs;
  for (int scale : {1, 10}) dbs.emplace(scale, Open(scale));
  if (statements) {
    std::printf("-- ours\n%s-- reference\n%s", benchstmt::Describe({dbs[1].ours}).c_str(),
                benchstmt::Describe({dbs[1].reference}).c_str());
  }
  if (explain) {
    Explain(dbs[10], dbs[10].ours, "ours (10x)");
    Explain(dbs[10], dbs[10].reference, "reference (10x)");
  }
  std::printf("nested list (10 artists, their albums, 5 tracks each) under pgbench -M prepared; median of %d rounds "
              "of %.0f s\n",
              rounds, seconds);
  std::printf("%-8s %7s %12s %14s %8s\n", "data", "clients", "ours tps", "reference tps", "ratio");
  for (int scale : {1, 10}) {
    for (int clients : {1, 4}) {
      std::vector<double> ours, reference;
      for (int r = 0; r < rounds; ++r) {
        base::Result<double> a = benchstmt::PgbenchRate(dbs[scale].scratch->conninfo(), dbs[scale].ours, clients, seconds);
        base::Result<double> b =
            benchstmt::PgbenchRate(dbs[scale].scratch->conninfo(), dbs[scale].reference, clients, seconds);
        if (!a.ok() || !b.ok()) fail(!a.ok() ? a.error().Message() : b.error().Message());
        ours.push_back(*a);
        reference.push_back(*b);
      }
      std::printf("%-8s %7d %12.0f %14.0f %8.2f\n", scale == 1 ? "1x" : "10x", clients, Median(ours),
                  Median(reference), Median(ours) / Median(reference));
      std::fflush(stdout);
    }
  }
  return 0;
}
