/*
 * Test doubles and checks for the engine service. ProbeSource compiles through the source it
 * wraps, then swaps the executors in the resulting connector for ProbeExecutors, which count
 * closes and can throw in place of running. The probes share one atomic switch with their source,
 * so flipping it also reaches executors made earlier. OutageWatch sorts failed results by status
 * code and message prefix, and collects the ones it does not accept as problem texts.
 */
#include "core/engine/enginetest/enginetest.h"

#include <stdexcept>

#include "core/cel/env/env.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/plan/step/graph/init/init.h"
#include "lib/base/format.h"
#include "lib/base/value_json.h"

namespace tessaro::enginetest {

base::Error ProbeExecutor::Close() {
  // Counted before the inner close, so a close that returns an error counts too.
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
  // Counted before the gate and the throw: a test can wait for the count to rise to know that a
  // compile has begun, and failed compiles are included.
  compiles_.fetch_add(1);
  std::function<void()> gate;
  {
    // The gate is copied under the lock but called outside it. A gate that blocked while holding
    // mu_ would also block SetCompileGate, executors() and other compiles.
    absl::MutexLock lock(&mu_);
    gate = gate_;
  }
  if (gate) gate();
  // Read after the gate, so a test can hold a compile, flip the switch and then release it into
  // the exception.
  if (throw_compile_->load()) throw std::runtime_error("probe source throws");
  std::shared_ptr<engine::Connector> c = inner_->CompileConnector(ctx, schema, sources);
  // Held over the whole loop, so the probes of one connector stay together in made_, in operation
  // name order, even when compiles overlap.
  absl::MutexLock lock(&mu_);
  for (auto& [name, exec] : c->Executors) {
    // `exec` refers to the connector's map entry: the probe first takes a share of the real
    // executor, then replaces it there. The share in made_ keeps closes() readable after the
    // connector is gone.
    auto probe = std::make_shared<ProbeExecutor>(exec, throw_execute_);
    made_.push_back(probe);
    exec = std::move(probe);
  }
  return c;
}

std::vector<std::shared_ptr<ProbeExecutor>> ProbeSource::executors() const {
  absl::MutexLock lock(&mu_);
  return made_;
}

std::string JSON(const std::shared_ptr<base::Object>& data) {
  if (data == nullptr) return "null";
  return *base::ToJSON(base::Value(data), {.sort_keys = true});
}

std::string ErrorsText(const result::Result& r) {
  std::string out;
  if (r.Status) out += base::Sprintf("status %d %s\n", static_cast<int>(r.Status->code), r.Status->message);
  for (const auto& e : r.Errors) out += e->Message() + "\n";
  return out;
}

void OutageWatch::Problem(std::string text) {
  absl::MutexLock lock(&mu_);
  problems_.push_back(std::move(text));
}

void OutageWatch::Failure(const result::Result& r) {
  ++failed_;
  // Without a status, errors of the statement itself are accepted whatever they say; only an empty
  // list is a problem.
  if (!r.Status) {
    if (r.Errors.empty()) Problem("a failure without errors");
    return;
  }
  // rfind from position 0 is a prefix test. The "cannot prepare" prefix is accepted under both
  // codes, but only code 14 raises unavailable_: code 9 with that prefix raises failed_ alone,
  // while code 9 with "database is not available: " becomes a problem.
  bool unavailable = r.Status->code == grpc::StatusCode::UNAVAILABLE &&
                     (r.Status->message.rfind("database is not available: ", 0) == 0 ||
                      r.Status->message.rfind("cannot prepare SQL statement:", 0) == 0);
  bool refused = r.Status->code == grpc::StatusCode::FAILED_PRECONDITION &&
                 r.Status->message.rfind("cannot prepare SQL statement:", 0) == 0;
  if (unavailable) ++unavailable_;
  if (!unavailable && !refused) Problem("unexpected status: " + ErrorsText(r));
}

std::vector<std::string> OutageWatch::problems() const {
  absl::MutexLock lock(&mu_);
  return problems_;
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
  // Failures of preparation as plain statuses (code 14 for a database that
  // is down).
  b.Previews.Set("gql_error_debug_details", false);
  return b.Build();
}

}  // namespace tessaro::enginetest
