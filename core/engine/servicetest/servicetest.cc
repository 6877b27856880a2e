/*
 * Builds an engine service for tests over memory or PostgreSQL and runs ad hoc queries against it.
 * Make picks the data source, applies the schema and, on PostgreSQL, migrates the database to the
 * compiled model, so Run and RunText find their tables in place. RunText goes through Run and
 * turns the result into comparable text.
 */
#include "core/engine/servicetest/servicetest.h"

#include <gtest/gtest.h>

#include "core/cel/env/env.h"
#include "core/engine/dummy/datasource.h"
#include "core/engine/dummy/store/memory/memory.h"
#include "core/engine/sql/sql.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/plan/step/graph/init/init.h"
#include "core/schema/compiler.h"
#include "core/schema/migrate/force/force.h"
#include "lib/base/value_json.h"

namespace tessaro::servicetest {

std::string KindName(Kind kind) { return kind == Kind::kMemory ? "memory" : "pg"; }

std::unique_ptr<TestService> TestService::Make(Kind kind, const std::string& schema, const Options& options) {
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder b;
  b.Previews.Set(std::string(preview::kEmbed), true);
  b.Previews.Set(std::string(preview::kResolver), true);
  if (options.NewResolver) b.NewResolver = options.NewResolver;
  std::shared_ptr<const engine::DataSource> source;
  if (kind == Kind::kPostgres) {
    b.DB = options.DB;
    b.SchemaName = options.SchemaName;
    source = sqlengine::NewDataSource();
  } else {
    // A new store for each service, so tests do not see each other's data.
    source = dummyengine::NewDataSource(std::make_shared<memory::Store>());
  }
  if (options.WrapSource) source = options.WrapSource(std::move(source));
  auto out = std::make_unique<TestService>();
  out->kind = kind;
  out->service = engine::New(b.Build(), source);
  if (schema.empty()) return out;
  ev::ErrorsAndWarnings diag = out->service->UpdateResources({}, source::Service{{{{"schema.gql", schema}}}, {}});
  // ADD_FAILURE does not stop the test, so the caller still gets a service, possibly one without a
  // schema.
  for (const auto& e : diag.Errors) ADD_FAILURE() << KindName(kind) << ": " << e->Message();
  // A schema with errors is not committed and leaves Schema() null; there is then no model to
  // migrate to.
  if (kind == Kind::kPostgres && out->service->Schema() != nullptr) {
    base::Error err = force::Migrate(migrate::Context::Background(), *out->service->Schema()->Model);
    if (err) ADD_FAILURE() << err.Message();
  }
  return out;
}

result::Result TestService::Run(const std::string& query, const base::Object& variables) const {
  auto req = std::make_shared<request::Request>();
  req->Method = std::string(request::ExecuteGraphql);
  req->Auth = request::AdminAuth();
  req->Variables = variables;
  return service->ExecuteGraphql({}, query, req).first;
}

std::string TestService::RunText(const std::string& query, const base::Object& variables) const {
  result::Result r = Run(query, variables);
  // Sorted keys make the text independent of field order. Missing data prints as "null", so a
  // result with only a status "x" reads "null", then "status: x".
  std::string out = r.Data == nullptr ? "null" : *base::ToJSON(base::Value(r.Data), {.sort_keys = true});
  if (r.Status) out += "\nstatus: " + r.Status->message;
  for (const graphql::GQLErrorPtr& err : r.Errors) out += "\n" + err->Message();
  return out;
}

}  // namespace tessaro::servicetest
