/*
 * Loads the differential suite's schema through the compiler and prints the outcome. With SDL set
 * in the environment it also prints the formatted schema, and with OPS set it plans the operations
 * in that file and says of each whether it has a plan.
 */
#include <gtest/gtest.h>
#include <fstream>
#include <sstream>
#include "core/cel/env/env.h"
#include "core/plan/step/graph/init/init.h"
#include "core/schema/compiler.h"
#include "core/engine/env/env.h"
#include "lib/graphql/printer.h"
namespace tessaro {
// Paths are taken from the source root, OPS's too; a file that does not open reads as empty text.
std::string Read(const std::string& p) { std::ifstream f(std::string(TESSARO_SOURCE_DIR) + "/" + p); std::stringstream s; s << f.rdbuf(); return s.str(); }
TEST(Probe, X) {
  celenv::Init(); stepgraphinit::Init();
  engineenv::Builder b; b.SchemaName = "public";
  auto env = b.Build();
  auto s = compiler::Parse(env, {{"schema.gql", Read("tests/engines/differential/schema.gql")}});
  std::cout << s->Error() << "\n";
  if (getenv("SDL")) std::cout << graphql::FormatSchema(s->Loader->Schema()) << "\n";
  if (getenv("OPS")) {
    auto c = s->PlanConnector({}, {{"operations.gql", Read(getenv("OPS"))}});
    std::cout << "ERR " << c.Error() << "\n";
    for (auto& n : c.OperationNames()) std::cout << n << (c.Plans.count(n) ? " planned" : " NOT planned") << "\n";
  }
}
}
