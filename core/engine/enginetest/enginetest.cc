#include "core/engine/enginetest/enginetest.h"

#include <stdexcept>

#include "core/cel/env/env.h"
#include "core/engine/env/preview/preview.h"
#include "core/plan/step/graph/init/init.h"

namespace tessaro::enginetest {

base::Error ProbeExecutor::Close() {
  closes_.fetch_add(1);
  return inner_->Close();
}

result::Result ProbeExecutor::Execute(const request::Context& ctx, const std::shared_ptr<request::Request>& req) {
  if (throws_->load()) throw std::runtime_error("probe executor throws");
  return inner_->Execute(ctx, req);
}

std::pair<std::optional<result::Result>, base::Error> ProbeExecutor::Explain(const request::Context& ctx,
                                                                             std::string_view query,
                                                                             std::string_view operation_name) {
  if (throws_->load()) throw std::runtime_error("probe executor throws");
  return inner_->Explain(ctx, query, operation_name);
}

std::shared_ptr<engine::Connector> ProbeSource::CompileConnector(const request::Context& ctx,
                                                                 const compiler::Schema& schema,
                                                                 const source::Sources& sources) const {
  compiles_.fetch_add(1);
  if (throwCompile_->load()) throw std::runtime_error("probe source throws");
  std::shared_ptr<engine::Connector> c = inner_->CompileConnector(ctx, schema, sources);
  std::lock_guard<std::mutex> lock(mu_);
  for (auto& [name, exec] : c->Executors) {
    auto probe = std::make_shared<ProbeExecutor>(exec, throwExecute_);
    made_.push_back(probe);
    exec = std::move(probe);
  }
  return c;
}

std::vector<std::shared_ptr<ProbeExecutor>> ProbeSource::executors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return made_;
}

std::shared_ptr<engineenv::Env> FixtureEnv(std::shared_ptr<engineenv::DB> db) {
  celenv::Init();
  stepgraphinit::Init();
  engineenv::Builder b;
  b.Key = std::make_shared<engineenv::ServiceKey>(engineenv::ServiceKey{"", "emulator", "movies"});
  b.DB = std::move(db);
  b.SchemaName = "public";
  b.Previews.Set(std::string(preview::kResolver), true);
  b.Previews.Set(std::string(preview::kFullTextSearch), true);
  // Failures of preparation as plain statuses (code 8 for a database that
  // is down).
  b.Previews.Set("gql_error_debug_details", false);
  return b.Build();
}

}  // namespace tessaro::enginetest
