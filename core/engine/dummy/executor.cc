#include "core/engine/dummy/executor.h"

#include <mutex>
#include <string>
#include <vector>

#include "core/auth/checker/checker.h"
#include "core/engine/dummy/internal/internal.h"
#include "core/execution/graph/resolver/resolver.h"
#include "core/execution/graph/step/jq/jq.h"
#include "core/execution/graph/step/step.h"
#include "core/execution/response/response.h"
#include "core/execution/variables/variables.h"
#include "core/operation/node/node.h"
#include "core/resolver/plan/plan.h"
#include "lib/base/stop.h"
#include "lib/graphql/error.h"

namespace tessaro::dummy {

graph::NodePtr PlanOperation(const operation::Operation& op) {
  graph::NodeList nodes;
  for (const std::shared_ptr<gql::FieldSelect>& field : op.Root) {
    // Custom-resolver fields are answered by the batch below.
    if (dynamic_cast<const node::Resolver*>(field->Source.get()) != nullptr) continue;
    graph::NodePtr n = std::make_shared<const RootNode>(field);
    if (!op.Transactional) n = std::make_shared<const Transaction>(std::move(n));
    nodes.push_back(std::make_shared<const graphstep::At>(field->Alias, std::move(n), field->PostCheck));
  }
  if (auto batch = resolverplan::InOneBatch(op)) nodes.push_back(std::move(batch));
  if (!op.Literal.empty()) {
    base::Object data;
    for (const auto& [key, value] : op.Literal) data.Set(key, value);
    nodes.push_back(std::make_shared<const graph::Literal>(base::Value(std::move(data))));
  }
  if (!op.Redact.empty()) nodes.push_back(std::make_shared<const jq::Redact>(op.Redact));
  graph::NodePtr root =
      std::make_shared<const graphstep::Root>(std::move(nodes), op.Type == "mutation" && op.Transactional);
  if (op.Transactional) return std::make_shared<const Transaction>(std::move(root));
  return root;
}

Executor::Executor(std::shared_ptr<const dummy::Engine> engine, std::shared_ptr<const operation::Operation> op)
    : engine_(std::move(engine)),
      op_(std::move(op)),
      variables_(std::make_shared<const value::Object>(op_->VariableDefinitions)),
      response_type_(op_->DataType()) {}

result::Result Executor::Execute(const request::Context& ctx, const std::shared_ptr<request::Request>& req) {
  const operation::Operation& op = *op_;
  base::Result<std::shared_ptr<const checker::Checker>> auth =
      checker::New(ctx, op.AuthPolicy.has_value() ? &*op.AuthPolicy : nullptr);
  if (!auth.ok()) return result::Errors(auth.error());

  variables::Before before{engine_->env, variables_, *auth, op.PreChecks};
  auto [exec_ctx, answered] = before.PrepareContext(ctx, req);
  if (answered) return std::move(*answered);

  if (engine_->env != nullptr && engine_->env->NewResolver) {
    exec_ctx = graphresolver::WithProvider(exec_ctx, engine_->env->NewResolver());
  }

  // Filled by the run (reports of filters and orderings, and the run's own
  // errors); read once the run is over.
  auto errs = std::make_shared<graphql::ErrorList>();
  Reporter report = [errs](std::vector<ev::ErrorOption> options) {
    errs->push_back(ev::Deferred(std::move(options)));
  };
  request::Context run_ctx = WithEngine(WithReporter(exec_ctx, report), engine_);

  graph::NodePtr root = PlanOperation(op);
  auto progress = std::make_shared<graphstep::Progress>();
  run_ctx = graphstep::WithProgress(run_ctx, progress);
  graph::RunResult r;
  // The wait for the store ends when the caller leaves or its deadline
  // passes (others' operations may hold it for long): nothing has run then.
  base::Error stopped;
  store::StoreLock& store_lock = engine_->store->Lock();
  if (store_lock.LockUnless([&] { return static_cast<bool>(stopped = StopCheck(run_ctx).Stopped()); })) {
    store::StoreLockHolder lock(store_lock, std::adopt_lock);
    // A caller that left while the run waited for the store has its answer.
    stopped = StopCheck(run_ctx).Stopped();
    r = stopped ? graph::RunResult(stopped) : root->Run(run_ctx);
  } else {
    r = graph::RunResult(stopped);
  }
  if (!r.ok()) {
    // A run stopped for its caller answers as the SQL engine does. The root
    // field it stopped in changed nothing (its transaction was dropped at
    // the row it stopped at), but root fields of a mutation without
    // @transaction committed before it stay: the answer says so.
    std::string applied;
    if (op.Type == "mutation" && progress->applied.load()) applied = "; " + std::string(graphstep::kMayHaveBeenApplied);
    switch (const base::CallerStop stop = base::StopIn(r.error())) {
      case base::CallerStop::kNone: break;
      case base::CallerStop::kGone:
        return result::Statusf(grpc::StatusCode::CANCELLED, "%s%s", base::StoppedRequest(stop), applied);
      case base::CallerStop::kDeadline:
        return result::Statusf(grpc::StatusCode::DEADLINE_EXCEEDED, "%s%s", base::StoppedRequest(stop), applied);
    }
    ev::Error(report, r.error());
  }

  response::After after{response_type_, op.FeatureCounters};
  return after.CollectData(run_ctx, r.value(), errs->empty() ? base::Error() : graphql::ListAsError(*errs));
}

}  // namespace tessaro::dummy
