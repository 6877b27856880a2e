// Time of GenerateMarkDown on the schemas of generated projects of 100 and
// 400 tables, measured in the same run (see core/docgen/docgentest for the
// shape of a project: the prelude, the tables, and the generated inputs,
// relation and aggregate fields, queries and mutations). Prints the time per
// call (best of repeated passes), the size of the pages, and the ratio of the
// two times; the goal is a ratio of at most 5, i.e. growth close to linear in
// the size of the schema.
//
//   bench_docgen [--seconds N]

#include <cstdio>
#include <cstdlib>

#include "bench/common/bench.h"
#include "core/docgen/docgen.h"
#include "core/docgen/docgentest/project.h"

namespace {

using namespace tessaro;

struct Figure {
  double seconds;
  size_t bytes;
  size_t types;
};

Figure Measure(int tables, double min_seconds) {
  auto schema = docgentest::LoadProject(tables);
  if (!schema.ok()) {
    std::fprintf(stderr, "cannot load the project of %d tables: %s\n", tables, schema.error().Message().c_str());
    std::exit(1);
  }
  size_t bytes = 0;
  double seconds = bench::BestTime(
      [&] {
        auto pages = docgen::GenerateMarkDown(**schema);
        if (!pages.ok()) {
          std::fprintf(stderr, "GenerateMarkDown: %s\n", pages.error().Message().c_str());
          std::exit(1);
        }
        bytes = 0;
        for (const auto& [name, text] : *pages) bytes += text.size();
      },
      min_seconds);
  return {seconds, bytes, (*schema)->types().size()};
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options = bench::ParseOptions(argc, argv);
  const Figure small = Measure(100, options.seconds);
  const Figure large = Measure(400, options.seconds);
  for (const auto& [tables, f] : {std::pair{100, small}, std::pair{400, large}}) {
    std::printf("%3d tables: %5zu types, %8.2f ms per call, %6.2f MB of pages\n", tables, f.types, f.seconds * 1e3,
                f.bytes / 1e6);
  }
  std::printf("400 / 100 tables: %.2fx the time (goal: at most 5x)\n", large.seconds / small.seconds);
  return 0;
}
