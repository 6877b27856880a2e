/*
 * Takes a request through decoding, the before phase, statement preparation, the run and the
 * shaping of its answer. The decoded plan is kept for good, while prepared statements are tied to
 * one database handle and replaced when the environment offers another. The current plan and
 * handle change under mu_, and requests pick them up as a snapshot that keeps its statements open
 * while held. Database failures met while preparing or running share one wording helper, so a
 * client reads them alike. Explain goes its own way: it decodes the plan again and uses no
 * prepared plan.
 */
#include "core/execution/executor.h"

#include <glog/logging.h>

#include <exception>
#include <set>

#include "core/engineapi/env/copy.h"
#include "core/engineapi/metrics/feature/feature.h"
#include "core/execution/graph/env/env.h"
#include "core/execution/graph/mem/mem.h"
#include "core/execution/graph/resolver/resolver.h"
#include "core/execution/graph/sql/sql.h"
#include "core/execution/graph/step/step.h"
#include "core/plan/sql/sql.h"
#include "lib/base/format.h"
#include "lib/base/value_json.h"

namespace tessaro::execution {
namespace {

// The pool statistics as Go prints the record with %#v.
std::string StatsText(const engineenv::DBStats& s) {
  return base::Sprintf(
      "sql.DBStats{MaxOpenConnections:%d, OpenConnections:%d, InUse:%d, Idle:%d, WaitCount:%d, WaitDuration:%s}",
      s.max_open_connections, s.open_connections, s.in_use, s.idle, s.wait_count,
      absl::FormatDuration(s.wait_duration));
}

// A registry given in Registries is borrowed, not owned: only its pointer is kept, so it must
// outlive the executor.
const stepgraph::Registry& NodesOf(const Registries& r) {
  return r.nodes != nullptr ? *r.nodes : stepgraph::Default();
}
const stepdatatype::Registry& TypesOf(const Registries& r) {
  return r.types != nullptr ? *r.types : stepdatatype::Default();
}

// The memorised statements that only stand in for a failed batch (the own
// statements of graphsql::BatchField): not what the operation runs.
std::set<int> AloneStatements(const graph::NodePtr& root) {
  std::set<int> out;
  const auto* r = dynamic_cast<const graphstep::Root*>(root.get());
  if (r == nullptr) return out;
  // Only direct children of the root that are wrapped in At are searched. A null root, or one of
  // another kind, has already given the empty set, which makes Explain leave nothing out.
  for (const graph::NodePtr& n : r->Nodes) {
    const auto* at = dynamic_cast<const graphstep::At*>(n.get());
    const auto* field = at == nullptr ? nullptr : dynamic_cast<const graphsql::BatchField*>(at->Node.get());
    const auto* m = field == nullptr ? nullptr : dynamic_cast<const graphmem::Memorized*>(field->Alone.get());
    // Index is a position in the plan's memorized list: a batch field whose Alone has index 2
    // makes Explain skip the third memorized statement.
    if (m != nullptr) out.insert(m->Index);
  }
  return out;
}

// How an answer tells a database failure that ended the whole request, from
// the database layer's reason (graphsql::DatabaseReason), whichever step met
// it: preparing the statements or running them.
std::string EndedMessage(grpc::StatusCode code, const std::string& reason, bool missing_schema) {
  switch (code) {
    case grpc::StatusCode::UNAVAILABLE:
      // Tables or columns missing: the database answers, and says so.
      return missing_schema ? reason : "database is not available: " + reason;
    case grpc::StatusCode::CANCELLED:
      return "the request was cancelled: " + reason;
    // A passed deadline lands here, as does every code other than the two above; missing_schema
    // plays no part in the wording then.
    default:
      return "a SQL statement did not finish: " + reason;
  }
}

}  // namespace

// The statements of one preparation. They are closed once: by Close when no
// request holds the plan any more, otherwise when the last holder lets go.
class Executor::PreparedPlan {
 public:
  PreparedPlan(std::shared_ptr<const graph::NodeList> memorized, graph::NodePtr root,
               std::vector<std::shared_ptr<const graphsql::Query>> closers, std::string log_prefix)
      : memorized(std::move(memorized)),
        root(std::move(root)),
        closers_(std::move(closers)),
        log_prefix_(std::move(log_prefix)) {}
  // A copy would hold the same statements with a closed_ flag of its own, and both would close
  // them.
  PreparedPlan(const PreparedPlan&) = delete;
  PreparedPlan& operator=(const PreparedPlan&) = delete;
  // Runs when the last shared pointer goes, which may be at the end of a request. There is no
  // caller to hand an error to, so it is logged. After an explicit Close this does nothing.
  ~PreparedPlan() {
    if (base::Error err = Close()) LOG(WARNING) << base::Sprintf("%s closing retired statements: %v", log_prefix_, err);
  }

  // Every statement in preparation order; failures joined. Nothing the
  // second time.
  base::Error Close() {
    // exchange returns the old value, so exactly one caller sees false and goes on, even when two
    // threads arrive together. The flag is set before the work, so a statement that failed to
    // close is not tried again.
    if (closed_.exchange(true)) return {};
    std::vector<base::Error> errs;
    for (const auto& q : closers_) {
      if (base::Error err = q->Close()) errs.push_back(err);
    }
    return base::Join(errs);
  }

  // What a run needs: the statements in the order of the plan's memorized list, and the root node,
  // which successive preparations share.
  const std::shared_ptr<const graph::NodeList> memorized;
  const graph::NodePtr root;

 private:
  const std::vector<std::shared_ptr<const graphsql::Query>> closers_;
  const std::string log_prefix_;
  std::atomic<bool> closed_{false};
};

Executor::Executor(std::shared_ptr<const engineenv::Env> env, std::string operation_name,
                   std::shared_ptr<const step::OperationPlan> plan, Registries registries)
    : env_(std::move(env)),
      operation_name_(std::move(operation_name)),
      plan_(std::move(plan)),
      registries_(registries),
      db_(env_ != nullptr ? env_->DB() : nullptr) {}

// After an earlier Close there is no current plan left, so this retires nothing and logs nothing.
Executor::~Executor() {
  absl::MutexLock lock(&mu_);
  if (base::Error err = RetireLocked()) LOG(WARNING) << base::Sprintf("%s Close() failed: %v", LogPrefix(), err);
}

// The number is the attempt under way or last made: 0 until the first preparation starts, then 1
// and so on. A PreparedPlan keeps the text it was built with, so a late closing message still
// names its own attempt.
std::string Executor::LogPrefix() const {
  return base::Sprintf("[operation %q attempt %d]", operation_name_, attempt_.load());
}

// A missing plan counts as an unknown type, so EndedByDatabase adds its note about applied changes
// only for a plan that says it is a mutation.
engine::OperationType Executor::Type() const {
  switch (plan_ != nullptr ? plan_->operation_type() : step::OPERATION_TYPE_UNKNOWN) {
    case step::QUERY:
      return engine::OperationType::kQuery;
    case step::MUTATION:
      return engine::OperationType::kMutation;
    default:
      return engine::OperationType::kUnknown;
  }
}

// Decodes under the lock and publishes only a complete plan. A failure on the way returns its
// error and stores nothing, so the next request decodes from the start.
base::Result<const Executor::UnpreparedPlan*> Executor::LoadUnpreparedPlan(const request::Context& ctx) {
  // The acquire load pairs with the release store at the end of this method: a thread that sees
  // the pointer also sees the plan fully filled in.
  if (const UnpreparedPlan* p = unprepared_.load(std::memory_order_acquire)) return p;
  absl::MutexLock lock(&mu_);
  // Another request may have built the plan while this one waited for the lock.
  if (const UnpreparedPlan* p = unprepared_.load(std::memory_order_acquire)) return p;
  if (plan_ == nullptr) return base::New("no execution plan");
  const stepgraph::Registry& nodes = NodesOf(registries_);
  const stepdatatype::Registry& types = TypesOf(registries_);

  BASE_ASSIGN_OR_RETURN(std::vector<value::ObjectEntry> vars,
                        types.ObjectFromProto(ctx, plan_->has_variable_definitions() ? &plan_->variable_definitions()
                                                                                     : nullptr));
  BASE_ASSIGN_OR_RETURN(std::shared_ptr<const checker::Checker> checker,
                        checker::New(ctx, plan_->has_auth_policy() ? &plan_->auth_policy() : nullptr, nodes));
  BASE_ASSIGN_OR_RETURN(graph::NodeList checks, nodes.ListFromProto(ctx, plan_->checks()));
  BASE_ASSIGN_OR_RETURN(graph::NodeList memorized, nodes.ListFromProto(ctx, plan_->memorized()));
  BASE_ASSIGN_OR_RETURN(graph::NodePtr root, nodes.FromProto(ctx, plan_->has_root() ? &plan_->root() : nullptr));
  BASE_ASSIGN_OR_RETURN(std::vector<value::ObjectEntry> response,
                        types.ObjectFromProto(ctx, plan_->has_response_type() ? &plan_->response_type() : nullptr));
  // An absent root is passed to the decoder as null and is caught here, since Execute calls Run on
  // the root without a check.
  if (root == nullptr) return base::New("the plan has no root node");

  auto out = std::make_shared<UnpreparedPlan>();
  out->before.Env = env_;
  out->before.Variables = std::make_shared<const value::Object>(std::move(vars));
  out->before.Auth = std::move(checker);
  out->before.Checks = std::move(checks);
  out->memorized = std::make_shared<const graph::NodeList>(std::move(memorized));
  out->root = std::move(root);
  out->after.DataType = std::make_shared<const value::Object>(std::move(response));
  out->after.FeatureCounters = feature::FromProtoList(plan_->feature_counters());
  unprepared_owner_ = std::move(out);
  // The owner is set first and the raw pointer published last, so whoever reads the pointer finds
  // an object that is already kept alive.
  unprepared_.store(unprepared_owner_.get(), std::memory_order_release);
  return unprepared_owner_.get();
}

base::Error Executor::RetireLocked() {
  // The published snapshot holds a reference to the plan too, so it must go before the count is
  // read. An idle plan has two references, current_ and the snapshot, and drops to one here. If
  // requests still hold that snapshot, it survives with its reference, the count stays at two and
  // closing is left to them.
  prepared_.store(nullptr);
  std::shared_ptr<PreparedPlan> old = std::move(current_);
  current_ = nullptr;
  if (old == nullptr) return {};
  // Requests reach a plan only through the snapshot just replaced, so a
  // count of one means none is using it and none can start to.
  if (old.use_count() == 1) return old->Close();
  return {};  // closed by the last request that holds it
}

// Prepares the memorized statements in order, all or nothing: the first failure closes those
// already prepared and returns its error. A plan with no memorized statements succeeds even with a
// null db, so it can run without a database.
base::Result<std::shared_ptr<Executor::PreparedPlan>> Executor::PreparePlan(const request::Context& ctx,
                                                                            const UnpreparedPlan& plan,
                                                                            engineenv::DB* db) {
  auto nodes = std::make_shared<graph::NodeList>();
  nodes->reserve(plan.memorized->size());
  std::vector<std::shared_ptr<const graphsql::Query>> closers;
  // Failures to close are only logged, so that the caller gets the error that stopped the
  // preparation.
  auto closeAll = [&closers] {
    for (const auto& q : closers) {
      if (base::Error err = q->Close()) LOG(WARNING) << base::Sprintf("closing a statement: %v", err);
    }
  };
  for (const graph::NodePtr& node : *plan.memorized) {
    const auto* tmpl = dynamic_cast<const plansql::Template*>(node.get());
    if (tmpl == nullptr) {
      closeAll();
      return base::Errorf("unsupported node to prepare: %T %#v", *node, *node);
    }
    if (db == nullptr) {
      closeAll();
      return base::New("the service has no database");
    }
    base::Result<std::shared_ptr<const graphsql::Query>> q = graphsql::Prepare(ctx, *db, *tmpl);
    if (!q.ok()) {
      // What was prepared before belongs to no plan: release it now.
      closeAll();
      return q.error();
    }
    // One prepared statement is added for each template, so positions match the plan's memorized
    // list. The same object goes into both lists: one serves the run, the other closes it.
    nodes->push_back(*q);
    closers.push_back(*q);
  }
  return std::make_shared<PreparedPlan>(std::move(nodes), plan.root, std::move(closers), LogPrefix());
}

// Returns the published snapshot while its handle is still the environment's, and otherwise
// prepares under mu_. Requests that arrive during a preparation wait for the lock and then usually
// find the new snapshot on the second check.
base::Result<std::shared_ptr<const Executor::Snapshot>> Executor::LoadPreparePlan(const request::Context& ctx,
                                                                                 const UnpreparedPlan& plan) {
  std::shared_ptr<engineenv::DB> current = env_->DB();
  if (auto snap = prepared_.load(); snap != nullptr && snap->db == current) return snap;

  absl::MutexLock lock(&mu_);
  // The handle is read again because it may have been swapped while this request waited; the older
  // value could bring back a handle already replaced.
  current = env_->DB();
  if (auto snap = prepared_.load(); snap != nullptr && snap->db == current) return snap;
  if (current != db_) {
    if (db_ != nullptr) {
      LOG(INFO) << base::Sprintf("%s the database handle has changed; the plan will be prepared again", LogPrefix());
    }
    db_ = current;
    // Noted before RetireLocked, which clears current_. If the handle changed before anything was
    // prepared, there was no plan to close and no closing message is logged.
    bool had = current_ != nullptr;
    // A failed close of the old statements does not stop the request; it goes on to prepare on the
    // new handle.
    if (base::Error err = RetireLocked()) {
      LOG(WARNING) << base::Sprintf("%s previous *preparedPlan Close() failed: %v", LogPrefix(), err);
    } else if (had) {
      LOG(INFO) << base::Sprintf("%s previous *preparedPlan Close() done", LogPrefix());
    }
  }
  if (current_ != nullptr) {
    std::shared_ptr<const Snapshot> snap = NewSnapshotLocked();
    prepared_.store(snap);
    return snap;
  }
  // Counted before the work, so failed preparations count as well and the log lines below carry
  // the new number.
  ++attempt_;
  std::optional<engineenv::DBStats> before;
  if (VLOG_IS_ON(1) && db_ != nullptr) before = db_->Stats();
  base::Result<std::shared_ptr<PreparedPlan>> p = PreparePlan(ctx, plan, db_.get());
  // Nothing has been published at this point, so the next request tries again with a higher
  // attempt number.
  if (!p.ok()) {
    LOG(WARNING) << base::Sprintf("%s preparePlan failed: %v", LogPrefix(), p.error());
    return p.error();
  }
  current_ = *p;
  std::shared_ptr<const Snapshot> snap = NewSnapshotLocked();
  prepared_.store(snap);
  VLOG(1) << base::Sprintf("%s preparePlan succeeded", LogPrefix());
  if (before) {
    VLOG(1) << base::Sprintf("%s DBStats beforePrepare: %s, afterPrepare: %s", LogPrefix(), StatsText(*before),
                             StatsText(db_->Stats()));
  }
  return snap;
}

// Copies the environment with its handle replaced by db_. Plan, handle and environment are taken
// under one lock, so the three belong together.
std::shared_ptr<const Executor::Snapshot> Executor::NewSnapshotLocked() const {
  engineenv::Builder b = engineenv::ToBuilder(*env_);
  b.DB = db_;
  return std::make_shared<const Snapshot>(Snapshot{current_, db_, b.Build()});
}

// Copies the handle under the lock and pings without it, so a slow database does not hold up
// requests that need mu_. An exception from the ping becomes an error like any other, which
// FormatPrepareError reports as UNAVAILABLE.
base::Error Executor::HealthCheck(const request::Context& ctx) {
  std::shared_ptr<engineenv::DB> db;
  {
    absl::MutexLock lock(&mu_);
    db = db_;
  }
  if (db == nullptr) return base::Errorf("database is not available: %v", base::New("no database handle"));
  try {
    if (base::Error err = db->PingContext(ctx)) return base::Errorf("database is not available: %v", err);
  } catch (const std::exception& e) {
    return base::Errorf("PingContext panicked: %v", e.what());
  } catch (...) {
    return base::Errorf("PingContext panicked: %v", "unknown exception");
  }
  return {};
}

// Sorts a failed preparation into three outcomes: stopped by deadline or caller, database
// unavailable, or statement refused. For example, a refused statement with a working ping gives
// FAILED_PRECONDITION, while the same error with a failing ping gives UNAVAILABLE. An error that
// is not a PrepareError is reported as internal.
result::Result Executor::FormatPrepareError(const request::Context& ctx, const base::Error& err) {
  const auto* perr = base::As<graphsql::PrepareError>(err);
  if (perr == nullptr) return result::InternalError().WithDetails(err, "Failed to prepare the execution plan");
  // A preparation that the caller's deadline or departure stopped says so;
  // a database that cannot be reached is an outage (UNAVAILABLE, which a
  // client may retry), not a refusal of the statement.
  const std::optional<grpc::StatusCode> code = graphsql::EndingCode(err);
  const bool stopped = code == grpc::StatusCode::DEADLINE_EXCEEDED || code == grpc::StatusCode::CANCELLED;
  // No ping for a stopped request: it would run on the same context, and a failure there would
  // replace the message about the deadline or the cancellation.
  base::Error health = stopped ? base::Error() : HealthCheck(ctx);
  const grpc::StatusCode status = stopped ? *code
                                  : health || code == grpc::StatusCode::UNAVAILABLE
                                      ? grpc::StatusCode::UNAVAILABLE
                                      : grpc::StatusCode::FAILED_PRECONDITION;
  // The flag decides how much detail is added, not the status code, which is settled above.
  const bool debug = graphenv::Env(ctx)->Has("gql_error_debug_details");
  if (status == grpc::StatusCode::UNAVAILABLE || stopped) {
    // Whichever step met it, a database that cannot serve (down, a database
    // renamed or dropped, tables or columns missing) or a request stopped
    // while its statements were prepared (its deadline, its caller gone) is
    // told the one way a running statement tells it (EndedByDatabase),
    // never as a statement the database refused; the preparation's failure
    // goes into the details.
    const std::string message =
        health ? health.Message()
               : EndedMessage(status, graphsql::DatabaseReason(err),
                              base::As<engineenv::MissingSchemaError>(err) != nullptr);
    result::Result r = result::Statusf(status, "%s", message);
    if (debug) {
      r = r.WithDetails(err, "Failed to prepare SQL statement");
      if (health) r = r.WithDetails(health, "Cannot reach the SQL database");
    }
    return r;
  }
  // The database refused the statement itself.
  if (debug) {
    return result::Statusf(status, "Cannot prepare SQL statement").WithDetails(err, "Failed to prepare SQL statement");
  }
  return result::Statusf(status, "%v", err);
}

// A result that already has a status passes through untouched. Otherwise the errors are given
// their database codes first, because the search for a failure that ended the request reads them.
// For example, UNAVAILABLE with reason "refused" on a mutation in doubt gives "database is not
// available: refused; " followed by the may-have-been-applied text.
result::Result Executor::EndedByDatabase(result::Result out, bool applied) const {
  if (out.Status) return out;
  out.Errors = graphsql::WithDatabaseCodes(std::move(out.Errors));
  std::optional<graphsql::RequestFailure> failure = graphsql::RequestFailureOf(out.Errors);
  if (!failure) return out;
  std::string message = EndedMessage(failure->code, failure->reason, failure->missing_schema);
  // A statement that went out and got no answer may have run to its end,
  // and root fields committed before the one that failed stay.
  if ((failure->in_doubt || applied) && Type() == engine::OperationType::kMutation) {
    message += "; ";
    message += graphstep::kMayHaveBeenApplied;
  }
  out.Status = result::Status{failure->code, std::move(message)};
  // Partial data is dropped, so an ended request answers with a status and errors only.
  out.Data = nullptr;
  return out;
}

result::Result Executor::Execute(const request::Context& ctx, const std::shared_ptr<request::Request>& req) {
  base::Result<const UnpreparedPlan*> plan = LoadUnpreparedPlan(ctx);
  if (!plan.ok()) return result::InternalError().WithDetails(plan.error(), "Failed to load execution plan");

  auto [exec_ctx, answered] = (*plan)->before.PrepareContext(ctx, req);
  // A request answered by the before phase ends here, so it never causes statements to be
  // prepared.
  if (answered) return std::move(*answered);

  resolver::ProviderFactory factory = env_->NewResolver;
  if (factory) exec_ctx = graphresolver::WithProvider(exec_ctx, factory());

  // The snapshot lives in this local until the method returns, which keeps its statements open
  // through the run even if another thread retires the plan.
  base::Result<std::shared_ptr<const Snapshot>> snap = LoadPreparePlan(exec_ctx, **plan);
  if (!snap.ok()) return FormatPrepareError(exec_ctx, snap.error());

  std::optional<engineenv::DBStats> before;
  if (VLOG_IS_ON(1) && (*snap)->db != nullptr) before = (*snap)->db->Stats();

  auto progress = std::make_shared<graphstep::Progress>();
  // Sets up the run's context from the snapshot: its environment, so that other database work uses
  // the handle the statements belong to, and its memorized list, which nodes refer to by position.
  // Progress is shared with the context so that its applied flag can be read after Run.
  request::Context run_ctx = graphmem::NewState(
      graphstep::WithProgress(graphenv::With(exec_ctx, (*snap)->env), progress), (*snap)->plan->memorized);
  graph::RunResult r = (*snap)->plan->root->Run(run_ctx);
  result::Result out =
      EndedByDatabase((*plan)->after.CollectData(run_ctx, r.value(), r.error()), progress->applied.load());

  if (before) {
    VLOG(1) << base::Sprintf("%s DBStats beforeRun: %s, afterRun: %s", LogPrefix(), StatsText(*before),
                             StatsText((*snap)->db->Stats()));
  }
  return out;
}

// Decodes only the memorized nodes and the root, as variables, policy and response type are not
// needed to explain SQL. The first statement that fails ends the call with no partial list.
std::pair<std::optional<result::Result>, base::Error> Executor::Explain(const request::Context& ctx,
                                                                        std::string_view, std::string_view) {
  if (plan_ == nullptr) return {std::nullopt, base::New("no execution plan")};
  base::Result<graph::NodeList> memorized = NodesOf(registries_).ListFromProto(ctx, plan_->memorized());
  if (!memorized.ok()) return {std::nullopt, memorized.error()};
  base::Result<graph::NodePtr> root = NodesOf(registries_).FromProto(ctx, plan_->has_root() ? &plan_->root() : nullptr);
  if (!root.ok()) return {std::nullopt, root.error()};
  // Statements that only replace a failed batch are left out, so the steps show what a normal run
  // sends.
  const std::set<int> alone = AloneStatements(*root);
  std::shared_ptr<engineenv::DB> db;
  {
    absl::MutexLock lock(&mu_);
    db = db_;
  }
  base::List steps;
  for (size_t i = 0; i < memorized->size(); ++i) {
    const graph::NodePtr& node = (*memorized)[i];
    const auto* tmpl = dynamic_cast<const plansql::Template*>(node.get());
    // The loop runs by index because the set holds positions in this same list. Nodes that are not
    // SQL templates are passed over here, whereas PreparePlan rejects them.
    if (tmpl == nullptr || alone.count(static_cast<int>(i)) > 0) continue;
    if (db == nullptr) return {std::nullopt, base::Errorf("execution Explain failed to explain node: %v",
                                                          base::New("the service has no database"))};
    base::Result<std::vector<graphsql::ExplainResult>> r = graphsql::Explain(ctx, *db, tmpl->SQL, tmpl->Params);
    if (!r.ok()) {
      base::Error err = base::Errorf("\nsql.Explain failed to explain node: %v \nExplainNode output: %v", r.error(),
                                     "[]");
      return {std::nullopt, base::Errorf("execution Explain failed to explain node: %v", err)};
    }
    // One statement may give several results, each becoming a step of its own, so steps and
    // statements need not match in number. A result without a plan keeps its place with an empty
    // "Plan" value.
    for (const graphsql::ExplainResult& e : *r) {
      base::Object item;
      if (!e.Plan) {
        item.Set("Plan", base::Value());
      } else {
        base::Object p;
        p.Set("Node Type", base::Value(e.Plan->NodeType));
        p.Set("Parallel Aware", base::Value(e.Plan->ParallelAware));
        p.Set("Async Capable", base::Value(e.Plan->AsyncCapable));
        p.Set("Relation Name", base::Value(e.Plan->RelationName));
        p.Set("Alias", base::Value(e.Plan->Alias));
        p.Set("Startup Cost", base::Value::Float(e.Plan->StartupCost));
        p.Set("Total Cost", base::Value::Float(e.Plan->TotalCost));
        p.Set("Plan Rows", base::Value::Int64(e.Plan->PlanRows));
        p.Set("Plan Width", base::Value::Int64(e.Plan->PlanWidth));
        item.Set("Plan", base::Value(std::make_shared<base::Object>(std::move(p))));
      }
      steps.push_back(base::Value(std::make_shared<base::Object>(std::move(item))));
    }
  }
  base::Result<std::string> text = base::ToJSON(base::Value(std::make_shared<base::List>(std::move(steps))));
  result::Result out;
  out.Data = std::make_shared<base::Object>();
  if (!text.ok()) return {std::move(out), text.error()};
  // The steps are stored as one string of JSON text, not as a nested list, so a reader has to
  // parse it again.
  out.Data->Set("steps", base::Value(*text));
  return {std::move(out), base::Error()};
}

// Requests already running keep their snapshot and finish. Closing is not final: a later Execute
// finds no plan and prepares one again.
base::Error Executor::Close() {
  absl::MutexLock lock(&mu_);
  return RetireLocked();
}

}  // namespace tessaro::execution
