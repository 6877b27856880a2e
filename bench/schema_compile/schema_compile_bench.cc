// Time of the whole schema pipeline (load on the prelude, BuildTree,
// Normalize, AddGenerateLabels, the generated API module,
// ExpandGeneratedLabels, BuildEngineSchema) on generated schemas of 100 and
// 400 tables, measured in the same run. Each table has a few columns, a
// reference to the table before it, a user enum column and an index. Prints
// the time per compilation (best of repeated passes) and the ratio of the two
// times; the goal is a ratio of at most 5, i.e. growth close to linear. Also
// times the documentation pages of the two engine schemas.
//
//   bench_schema_compile [--seconds N]

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/common/bench.h"
#include "core/cel/env/env.h"
#include "core/docgen/docgen.h"
#include "core/schema/model/generate.h"
#include "core/schema/model/model.h"
#include "core/schema/model/module/genfield/genfield.h"
#include "core/schema/model/module/module.h"
#include "core/schema/model/module/perenum/perenum.h"
#include "core/schema/model/module/pertable/pertable.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/prelude/prelude.h"
#include "lib/base/strings.h"

namespace {

using namespace tessaro;

std::string Schema(int tables) {
  std::string out;
  for (int i = 0; i < tables; ++i) {
    out += base::Sprintf("enum Kind%d {\n  SMALL\n  LARGE\n}\n\n", i);
    out += base::Sprintf("type Item%d @table @index(fields: [\"name\", \"size\"]) {\n", i);
    out += "  name: String!\n  size: Int\n  price: Float\n  addedAt: Timestamp\n";
    out += base::Sprintf("  kind: Kind%d\n", i);
    if (i > 0) out += base::Sprintf("  previous: Item%d\n", i - 1);
    out += "}\n\n";
  }
  return out;
}

struct Compiled {
  std::shared_ptr<tree::Tree> tree;
  size_t types = 0;
  size_t reports = 0;
};

Compiled Compile(const std::shared_ptr<const engineenv::Env>& env, const source::Sources& user) {
  Compiled out;
  ev::Reporter r = [&out](std::vector<ev::ErrorOption>) { ++out.reports; };
  auto schema = prelude::LoadSchema(*env, user);
  if (!schema.ok()) {
    std::fprintf(stderr, "cannot load the schema: %s\n", schema.error().Message().c_str());
    std::exit(1);
  }
  out.tree = tree::BuildTree(r, std::move(schema).value(), env);
  auto m = model::Normalize(r, out.tree, user);
  if (m == nullptr || out.reports > 0) {
    std::fprintf(stderr, "the schema does not normalise (%zu reports)\n", out.reports);
    std::exit(1);
  }
  model::AddGenerateLabels(*m);
  auto mod = module::New(m, pertable::All(*env), perenum::All(*env), genfield::All(*env));
  out.tree->ExpandGeneratedLabels(r, *mod);
  out.tree->BuildEngineSchema();
  out.types = out.tree->Schema().types().size();
  return out;
}

struct Figure {
  double compile = 0;
  double pages = 0;
  size_t types = 0;
};

Figure Measure(const std::shared_ptr<const engineenv::Env>& env, int tables, double min_seconds) {
  source::Sources user{{"schema.gql", Schema(tables)}};
  Figure f;
  Compiled last;
  f.compile = bench::BestTime([&] { last = Compile(env, user); }, min_seconds);
  if (last.reports > 0) {
    std::fprintf(stderr, "%d tables: %zu diagnostics\n", tables, last.reports);
    std::exit(1);
  }
  f.types = last.types;
  f.pages = bench::BestTime(
      [&] {
        if (!docgen::GenerateMarkDown(last.tree->Schema()).ok()) std::exit(1);
      },
      min_seconds);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::Options options = bench::ParseOptions(argc, argv);
  prelude::Init();
  literal::Init();
  celenv::Init();
  auto env = engineenv::Builder().Build();
  const Figure small = Measure(env, 100, options.seconds);
  const Figure large = Measure(env, 400, options.seconds);
  for (const auto& [tables, f] : {std::pair{100, small}, std::pair{400, large}}) {
    std::printf("%3d tables: %6zu types, %8.2f ms per compilation, %8.2f ms of documentation pages\n", tables,
                f.types, f.compile * 1e3, f.pages * 1e3);
  }
  std::printf("400 / 100 tables: %.2fx the compile time (goal: at most 5x), %.2fx the page time\n",
              large.compile / small.compile, large.pages / small.pages);
  return 0;
}
