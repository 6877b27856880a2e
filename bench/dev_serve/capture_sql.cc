// The statement one connector operation of a project sends to PostgreSQL,
// captured from one run through the engine service on a given database
// (bench/common/statement.h), written as a pgbench script, so that
// bench/dev_serve/run can replay the very statement and values the dev server
// runs.
//
//   capture_sql PROJECT_DIR CONNINFO OPERATION VARIABLES_JSON SCRIPT_FILE
//
// Writes the script (the statement text with :p1, :p2, … for its parameters)
// to SCRIPT_FILE and prints pgbench's -D arguments, one per line. The
// database must hold the project's tables already (the dev server migrated
// it). Status 1 when the project does not load, the operation fails or it
// runs other than one statement.

#include <cstdio>
#include <fstream>
#include <string>

#include "bench/common/statement.h"
#include "core/cel/env/env.h"
#include "core/engine/service.h"
#include "core/engine/sql/sql.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/plan/step/graph/init/init.h"
#include "core/schema/directive/directive.h"
#include "core/schema/model/scalar/literal/literal.h"
#include "core/schema/prelude/prelude.h"
#include "emulator/cli/config/config.h"
#include "lib/base/value_json.h"

namespace {

using namespace tessaro;

[[noreturn]] void fail(const std::string& text) {
  std::fprintf(stderr, "capture_sql: %s\n", text.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: capture_sql PROJECT_DIR CONNINFO OPERATION VARIABLES_JSON SCRIPT_FILE\n");
    return 2;
  }
  prelude::Init();
  directive::Init();
  literal::Init();
  stepgraphinit::Init();
  celenv::Init();
  base::Result<config::Config> cfg = config::Load(argv[1]);
  if (!cfg.ok()) fail(cfg.error().Message());
  base::Result<std::shared_ptr<pg::Pool>> pool = pg::Pool::Open(argv[2]);
  if (!pool.ok()) fail(pool.error().Message());
  base::Result<base::Value> variables = base::ParseJSON(argv[4], {.numbers = base::JSONParseOptions::Numbers::kInt});
  if (!variables.ok() || !variables->is_object()) fail("VARIABLES_JSON is not a JSON object");

  // The emulator's environment for the project's service, on that database.
  engineenv::Builder b = engineenv::Builder().InEmulator(nullptr);
  b.Key = std::make_shared<engineenv::ServiceKey>(engineenv::ServiceKey{"", "emulator", cfg->ServiceID});
  b.DB = pgdb::New(*pool);
  std::shared_ptr<engine::Service> service = engine::New(b.Build(), sqlengine::NewDataSource());
  ev::ErrorsAndWarnings diag = service->UpdateResources({}, cfg->Sources());
  if (diag.HasErrors()) fail(diag.Error());

  for (const config::Connector& c : cfg->Connectors) {
    auto req = std::make_shared<request::Request>();
    req->Method = std::string(request::ExecuteQuery);
    req->OperationName = argv[3];
    req->Variables = *variables->object();
    base::Result<std::vector<benchstmt::Statement>> captured = benchstmt::Capture(*service, c.ConnectorID, req);
    if (!captured.ok()) continue;  // not this connector's operation
    if (captured->size() != 1) fail(std::string(argv[3]) + " does not run exactly one statement");
    benchstmt::PgbenchScript script = benchstmt::ForPgbench((*captured)[0]);
    std::ofstream(argv[5]) << script.script;
    for (const std::string& d : script.defines) std::printf("%s\n", d.c_str());
    return 0;
  }
  fail(std::string("no connector runs ") + argv[3]);
}
