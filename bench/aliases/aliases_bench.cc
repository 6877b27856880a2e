// One ad-hoc query of N aliased root fields (`m<i>: movies { title }`),
// compiled and run by the engine service in memory over three movies: the
// time of one request for each N, and the time per aliased field, which stays
// flat when the work is linear in the fields. The default sizes stay under
// the alias limit; larger ones are refused by it unless a build raises it.
//
//   bench_aliases [--rounds N] [sizes …]     (default sizes: 250 500 1000)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lib/base/format.h"
#include "tests/engines/engines.h"

namespace {

using namespace tessaro;
using Clock = std::chrono::steady_clock;

constexpr char kSchema[] = "type Movie @table { title: String! }";
constexpr char kLoad[] = R"(
mutation Load @auth(level: PUBLIC) {
  movie_insertMany(data: [{ title: "Arrival" }, { title: "Heat" }, { title: "Alien" }])
}
)";

std::string Query(int n) {
  std::string q = "query Q {";
  for (int i = 0; i < n; ++i) q += " m" + std::to_string(i) + ": movies { title }";
  return q + " }";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      sizes.push_back(std::atoi(argv[i]));
    }
  }
  if (sizes.empty()) sizes = {250, 500, 1000};

  source::Service sources;
  sources.Schema = source::Sources{{"schema.gql", kSchema}};
  sources.Connectors["load"] = {{"load.gql", kLoad}};
  base::Result<enginestest::Side> side = enginestest::Side::Memory(sources);
  if (!side.ok()) {
    std::fprintf(stderr, "%s\n", side.error().Message().c_str());
    return 1;
  }
  result::Result loaded = side->Run("load", "Load", {}, "ExecuteMutation");
  if (!loaded.Errors.empty() || loaded.Status) {
    std::fprintf(stderr, "loading failed:\n%s\n", enginestest::Canonical(loaded).c_str());
    return 1;
  }

  std::printf("%8s %12s %14s\n", "aliases", "ms/request", "us/alias");
  for (int n : sizes) {
    const std::string query = Query(n);
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
      auto start = Clock::now();
      result::Result got = side->RunGraphql(query, "Q", {});
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
      if (!got.Errors.empty() || got.Status) {
        std::string text = enginestest::Canonical(got);
        std::fprintf(stderr, "%d aliases failed: %s\n", n, text.substr(0, 300).c_str());
        return 1;
      }
    }
    std::sort(ms.begin(), ms.end());
    const double median = ms[ms.size() / 2];
    std::printf("%8d %12.1f %14.1f\n", n, median, median * 1000 / n);
  }
  return 0;
}
