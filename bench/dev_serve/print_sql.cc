// Prints the SQL statements the planner makes for one operation of a
// project's connectors, with their parameters, so that a load test can run
// the same statements without the server (bench/dev_serve/run feeds them to
// pgbench).
//
//   print_sql PROJECT_DIR OPERATION
//
// One "SQL <text>" line per statement in plan order (the text on one line),
// each followed by one "PARAM <n> <node>" line per parameter ($n), where a
// variable prints as "variable <name>" and anything else in protobuf text
// form. Status 1 when the project does not load or the operation has no plan.

#include <cstdio>
#include <string>

#include <google/protobuf/text_format.h>

#include "core/cel/env/env.h"
#include "core/engine/env/env.h"
#include "core/plan/step/graph/init/init.h"
#include "core/plan/step/step.h"
#include "core/schema/compiler.h"
#include "core/schema/directive/directive.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/prelude/prelude.h"
#include "emulator/cli/config/config.h"

namespace {

using namespace tessaro;

void WalkFields(const google::protobuf::Message& m);

void PrintSQL(const step::Node& node) {
  if (node.has_sql()) {
    std::string sql = node.sql().sql();
    for (char& c : sql) {
      if (c == '\n') c = ' ';
    }
    std::printf("SQL %s\n", sql.c_str());
    int n = 1;
    for (const step::Node& p : node.sql().parameters()) {
      std::string text;
      if (p.has_variable()) {
        text = "variable " + p.variable().name();
      } else {
        google::protobuf::TextFormat::Printer printer;
        printer.SetSingleLineMode(true);
        printer.PrintToString(p, &text);
      }
      std::printf("PARAM %d %s\n", n++, text.c_str());
    }
    return;
  }
  WalkFields(node);
}

// The statements below any message, in field order.
void WalkFields(const google::protobuf::Message& m) {
  const google::protobuf::Reflection* r = m.GetReflection();
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  r->ListFields(m, &fields);
  for (const auto* f : fields) {
    if (f->cpp_type() != google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE) continue;
    const int n = f->is_repeated() ? r->FieldSize(m, f) : 1;
    for (int i = 0; i < n; ++i) {
      const google::protobuf::Message& sub = f->is_repeated() ? r->GetRepeatedMessage(m, f, i) : r->GetMessage(m, f);
      if (const auto* node = dynamic_cast<const step::Node*>(&sub)) {
        PrintSQL(*node);
      } else {
        WalkFields(sub);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: print_sql PROJECT_DIR OPERATION\n");
    return 2;
  }
  prelude::Init();
  directive::Init();
  literal::Init();
  stepgraphinit::Init();
  celenv::Init();
  base::Result<config::Config> cfg = config::Load(argv[1]);
  if (!cfg.ok()) {
    std::fprintf(stderr, "%s\n", cfg.error().Message().c_str());
    return 1;
  }
  const std::shared_ptr<const engineenv::Env> env = engineenv::Builder().Build();
  std::shared_ptr<compiler::Schema> schema = compiler::Parse(env, cfg->MainSchemaFiles.value_or(source::Sources{}));
  const request::Context ctx;
  for (const config::Connector& c : cfg->Connectors) {
    compiler::Connector planned = schema->PlanConnector(ctx, c.Files.value_or(source::Sources{}));
    auto it = planned.Plans.find(argv[2]);
    if (it == planned.Plans.end()) continue;
    for (const step::Node& m : it->second.memorized()) PrintSQL(m);
    PrintSQL(it->second.root());
    return 0;
  }
  std::fprintf(stderr, "no plan for operation %s\n", argv[2]);
  return 1;
}
