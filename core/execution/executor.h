#pragma once

// The plan executor: runs one planned operation against PostgreSQL. The plan
// message is decoded once, on the first request; its statements are prepared
// on the service's database handle when a request first passes the before
// phase, and again whenever the environment's handle changes.
//
// Requests find the prepared statements through one atomic snapshot {prepared
// plan, handle}, so the common path takes no lock. A request holds the
// snapshot it runs with: a re-preparation or Close that retires those
// statements closes them only after the last request using them is done.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/engine/executor.h"
#include "core/engineapi/env/env.h"
#include "core/execution/graph/graph.h"
#include "core/execution/graph/sql/sql.h"
#include "core/execution/response/response.h"
#include "core/execution/variables/variables.h"
#include "core/plan/step/datatype/datatype.h"
#include "core/plan/step/graph/graph.h"
#include "core/plan/step/step.h"

namespace tessaro::execution {

// The registries plans are decoded with; the process-wide ones by default.
struct Registries {
  const stepgraph::Registry* nodes = nullptr;
  const stepdatatype::Registry* types = nullptr;
};

class Executor final : public engine::Executor {
 public:
  // `env`'s database handle at this moment is the one the executor's future
  // statements belong to. Nothing is decoded or prepared here.
  Executor(std::shared_ptr<const engineenv::Env> env, std::string operation_name,
           std::shared_ptr<const step::OperationPlan> plan, Registries registries = {});
  ~Executor() override;

  base::Error Close() override;
  result::Result Execute(const request::Context& ctx, const std::shared_ptr<request::Request>& req) override;
  std::pair<std::optional<result::Result>, base::Error> Explain(const request::Context& ctx, std::string_view query,
                                                                std::string_view operation_name) override;
  const step::OperationPlan* Plan() const override { return plan_.get(); }
  engine::OperationType Type() const override;

  // The number of preparations made so far.
  int attempt() const { return attempt_.load(); }

 private:
  struct UnpreparedPlan {
    variables::Before before;
    std::shared_ptr<const graph::NodeList> memorized;
    graph::NodePtr root;
    response::After after;
  };
  class PreparedPlan;
  // What a request runs with; held by the request until it is done.
  struct Snapshot {
    std::shared_ptr<PreparedPlan> plan;
    std::shared_ptr<engineenv::DB> db;
    // The service's environment over `db`: a request's transactions run on
    // the handle its statements were prepared on, even while a reload swaps
    // the service's handle (statement names are per handle).
    std::shared_ptr<const engineenv::Env> env;
  };
  std::shared_ptr<const Snapshot> NewSnapshotLocked() const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  std::string LogPrefix() const;
  // The plan, built on first use and kept for the executor's life.
  base::Result<const UnpreparedPlan*> LoadUnpreparedPlan(const request::Context& ctx);
  base::Result<std::shared_ptr<const Snapshot>> LoadPreparePlan(const request::Context& ctx,
                                                                const UnpreparedPlan& plan);
  base::Result<std::shared_ptr<PreparedPlan>> PreparePlan(const request::Context& ctx, const UnpreparedPlan& plan,
                                                          engineenv::DB* db);
  // Drops the current prepared plan; its statements close now when no
  // request uses them, else when the last one is done.
  base::Error RetireLocked() ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);
  result::Result FormatPrepareError(const request::Context& ctx, const base::Error& err);
  // A run that a database failure ended (the database unavailable, a
  // statement stopped by the deadline, the caller or the time-out) as a
  // status of that code, its errors the details; a mutation whose statement
  // got no answer, or one of whose root fields was committed on its own
  // (`applied`, graphstep::Progress), says it may have been applied. Other
  // results unchanged.
  result::Result EndedByDatabase(result::Result out, bool applied) const;
  base::Error HealthCheck(const request::Context& ctx);

  const std::shared_ptr<const engineenv::Env> env_;
  const std::string operation_name_;
  const std::shared_ptr<const step::OperationPlan> plan_;
  const Registries registries_;

  absl::Mutex mu_;
  // Built once under mu_ and never replaced: requests read it through a
  // plain atomic pointer, since loading an atomic shared pointer takes a lock
  // bit and a count on one cache line that concurrent requests queue on.
  std::shared_ptr<const UnpreparedPlan> unprepared_owner_ ABSL_GUARDED_BY(mu_);
  std::atomic<const UnpreparedPlan*> unprepared_{nullptr};
  std::atomic<std::shared_ptr<const Snapshot>> prepared_;

  // The handle the current prepared plan belongs to.
  std::shared_ptr<engineenv::DB> db_ ABSL_GUARDED_BY(mu_);
  std::shared_ptr<PreparedPlan> current_ ABSL_GUARDED_BY(mu_);
  std::atomic<int> attempt_{0};
};

}  // namespace tessaro::execution
