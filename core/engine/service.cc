/*
 * Holds the compiled schema and connectors of one service, swaps in new ones on update, and runs
 * connector operations and ad-hoc GraphQL text against them. An update compares the incoming
 * sources with the committed state, compiles the differences into a private copy, commits that
 * copy in one step and then closes what it replaced. A connector request finds its executor under
 * a short read lock and runs it after the release. Ad-hoc text is compiled as a connector of its
 * own, through a cache when there is a database, and then run. Exceptions become results or errors
 * at the update, execute and explain entries.
 */
#include "core/engine/service.h"

#include <glog/logging.h>

#include <functional>
#include <random>
#include <vector>

#include "core/engine/internal/panic.h"
#include "core/engine/log.h"
#include "core/engineapi/request/cancel.h"
#include "core/operation/operation.h"
#include "core/schema/compiler.h"
#include "lib/base/stop.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/graphql/suggest.h"

namespace tessaro::engine {
namespace {

constexpr size_t kCacheSize = 100;
constexpr char kInput[] = "input";

// 4 hexadecimal digits of a random version 4 UUID (whose first digits are
// all random).
std::string NewID() {
  std::random_device rd;
  // The mask limits the value to 16 bits and the padding fills it up, so the id has four digits
  // even for small values: 0x2f gives "002f". Two services can draw the same id, so it only helps
  // to tell log lines apart.
  return base::Sprintf("%04x", static_cast<unsigned>(rd() & 0xffff));
}

// Final copies of stored diagnostics: formatting must not touch the lists
// every request shares.
graphql::ErrorList FinalCopies(const graphql::ErrorList& errs) {
  graphql::ErrorList copies;
  copies.reserve(errs.size());
  for (const graphql::GQLErrorPtr& e : errs) {
    auto copy = std::make_shared<graphql::GQLError>(*e);
    // Copying the error copies just the pointer to its extensions, so without this second copy the
    // formatting would still write into the shared object.
    if (copy->extensions != nullptr) copy->extensions = std::make_shared<graphql::Extensions>(*copy->extensions);
    copies.push_back(std::move(copy));
  }
  return ev::FinalErrors(copies);
}

result::Result ConnectorErrors(const compiler::Connector& c) {
  result::Result r;
  r.Errors = FinalCopies(c.ErrorWarnings());
  return r;
}

// A null Compiled counts as no errors. Connectors that come out of Plan have it set, which
// ApplyResources relies on when it dereferences next->Compiled.
bool ConnectorHasErrors(const Connector& c) { return c.Compiled != nullptr && c.Compiled->HasErrors(); }

}  // namespace

std::shared_ptr<Service> New(std::shared_ptr<engineenv::Env> env, std::shared_ptr<const DataSource> data_source) {
  return std::make_shared<Service>(std::move(env), std::move(data_source));
}

std::string LogPrefix(const Service* service) {
  return service == nullptr ? "[nil service]" : service->LogPrefix();
}

// Members are initialised in the order of their declaration, and Env is declared first. The cache
// initialiser can therefore read the member Env, while the parameter env has already been moved
// from.
Service::Service(std::shared_ptr<engineenv::Env> env, std::shared_ptr<const DataSource> data_source)
    : Env(std::move(env)),
      id_(NewID()),
      data_source_(std::move(data_source)),
      compiled_cache_(Env->HasDB() ? std::make_unique<CompileCache>(kCacheSize) : nullptr) {}

Service::~Service() = default;

std::string Service::LogPrefix() const { return base::Sprintf("[%v %s]", Env->Key, id_); }

// ---- updates ----

ev::ErrorsAndWarnings Service::UpdateResources(const request::Context& ctx, const source::Service& sources,
                                               std::shared_ptr<const compiler::Schema> compiled_schema) {
  // Held from the comparison to the commit: a second update running in between would make the
  // differences found here outdated.
  absl::MutexLock updating(&update_mu_);
  std::optional<source::Sources> schema_src;
  std::map<std::string, source::Sources> changed;
  {
    absl::ReaderMutexLock lock(&mu_);
    // Sources without a schema leave the committed one in place; they don't remove it. Likewise,
    // the loop below looks only at the connectors that were passed in, so a committed connector
    // missing from them is left alone.
    if (sources.Schema.has_value() && sources.Schema != state_.schema_src) schema_src = sources.Schema;
    for (const auto& [id, src] : sources.Connectors) {
      auto it = state_.connectors.find(id);
      if (it == state_.connectors.end() || it->second->Sources != src) changed.emplace(id, src);
    }
  }
  // Sending the same sources again ends here: nothing is recompiled, no executor is closed, the
  // cache stays filled, and a given compiled_schema is ignored.
  if (!schema_src.has_value() && changed.empty()) return {};
  return ApplyResources(ctx, std::move(schema_src), changed, false, std::move(compiled_schema));
}

ev::ErrorsAndWarnings Service::ReloadResources(const request::Context& ctx, const source::Service& sources,
                                               std::shared_ptr<const compiler::Schema> compiled_schema) {
  absl::MutexLock updating(&update_mu_);
  std::optional<source::Sources> schema_src;
  {
    absl::ReaderMutexLock lock(&mu_);
    if (sources.Schema.has_value() && sources.Schema != state_.schema_src) schema_src = sources.Schema;
  }
  // All connectors of the sources are passed on, unchanged ones too, because with replace_all set
  // anything not listed would be dropped.
  return ApplyResources(ctx, std::move(schema_src), sources.Connectors, true, std::move(compiled_schema));
}

ev::ErrorsAndWarnings Service::ApplyResources(const request::Context& ctx, std::optional<source::Sources> schema_src,
                                               const std::map<std::string, source::Sources>& changed,
                                               bool replace_all, std::shared_ptr<const compiler::Schema> compiled_schema) {
  // Only updates change the state, and they hold update_mu_: the state read
  // here is the one the swap below replaces. Requests read it meanwhile.
  ServiceState pending;
  {
    absl::ReaderMutexLock lock(&mu_);
    // Copies the map and its pointers, not the connectors. They are shared with running requests,
    // so the code below replaces entries and doesn't modify the connectors behind them.
    pending = state_;
  }
  std::map<std::string, std::shared_ptr<const Connector>> replaced;
  if (replace_all) {
    // With the pending map emptied, the lookup of an old connector below finds nothing. A reload
    // therefore has no stale case: a connector that fails to compile is committed with its errors,
    // and the old ones are all closed after the swap.
    replaced = std::move(pending.connectors);
    pending.connectors.clear();
  }
  ev::ErrorsAndWarnings out;
  bool schema_failed = false;
  try {
    std::map<std::string, source::Sources> to_compile;
    if (schema_src.has_value()) {
      std::shared_ptr<const compiler::Schema> schema =
          compiled_schema != nullptr ? std::move(compiled_schema) : compiler::Parse(Env, *schema_src);
      if (schema->HasErrors()) {
        out.Errors = schema->Errors;
        out.Warnings = schema->Warnings;
        schema_failed = true;
      } else {
        out = out.Append(*schema);
        pending.schema = schema;
        pending.schema_src = schema_src;
        // A new schema invalidates every compiled connector, so those that stay are queued with
        // the sources they already have. The changed ones then overwrite or extend the queue: with
        // a and b committed and new sources for b and c, the queue is a with its old sources, then
        // b and c with the new ones.
        for (const auto& [id, c] : pending.connectors) to_compile.emplace(id, c->Sources);
      }
    }
    if (!schema_failed) {
      for (const auto& [id, src] : changed) to_compile.insert_or_assign(id, src);
      for (const auto& [id, src] : to_compile) {
        std::shared_ptr<Connector> next = Plan(ctx, pending.schema, src);
        graphql::ErrorList checks;
        if (id.empty()) checks.push_back(std::make_shared<graphql::GQLError>("connector name must not be empty"));
        // ExecuteOperation finds executors by operation name, and an anonymous operation would sit
        // under the empty name, which it answers with "operationName is required" when there is no
        // executor.
        if (next->Executors.contains("")) {
          checks.push_back(std::make_shared<graphql::GQLError>("connector source must not contain anonymous operations"));
        }
        if (!checks.empty()) {
          // The extra errors go into a copy that takes the place of Compiled. From here on
          // ConnectorHasErrors and the reported diagnostics treat them like errors of the compile
          // itself.
          auto compiled = std::make_shared<compiler::Connector>(*next->Compiled);
          compiled->Errors.insert(compiled->Errors.end(), checks.begin(), checks.end());
          next->Compiled = std::move(compiled);
        }
        // Stale means that the connector worked before, was not itself changed, and fails only
        // under the new schema. If its own sources changed and fail, it is not stale: the failing
        // version replaces the old one, and requests for operations it lacks get its errors.
        auto old = pending.connectors.find(id);
        const bool stale = old != pending.connectors.end() && !changed.contains(id) && !ConnectorHasErrors(*old->second) &&
                           ConnectorHasErrors(*next);
        // Errors come back in the result, which the callers report (dev's
        // "Could not load sources", the control API's answer), so they are
        // logged here at default verbosity only when they come back as
        // warnings, which nobody reports: the stale case below.
        if (ConnectorHasErrors(*next) && (stale || VLOG_IS_ON(1))) {
          const std::string line = base::Sprintf("%s connector %q has errors: %v\n%s", LogPrefix(), id,
                                                 graphql::ListAsError(next->Compiled->Errors), source::Describe(src));
          if (stale) {
            LOG(WARNING) << line;
          } else {
            LOG(INFO) << line;
          }
        }
        if (old != pending.connectors.end()) {
          if (stale) {
            // The schema broke a working connector: it keeps serving.
            auto kept = std::make_shared<Connector>(*old->second);
            // Requests may be reading the committed connector, so the mark goes on a copy. The
            // copy points to the same executors, and because this branch skips `replaced`, they
            // are not closed after the commit.
            kept->stale = true;
            old->second = std::move(kept);
            out.Warnings.insert(out.Warnings.end(), next->Compiled->Errors.begin(), next->Compiled->Errors.end());
            out.Warnings.insert(out.Warnings.end(), next->Compiled->Warnings.begin(), next->Compiled->Warnings.end());
            continue;
          }
          // Only noted here and closed after the swap, since requests still find the old connector
          // until then.
          replaced.emplace(id, old->second);
        }
        if (next->Compiled != nullptr) out = out.Append(*next->Compiled);
        pending.connectors.insert_or_assign(id, std::move(next));
      }
      VLOG(1) << base::Sprintf("%s UpdateResources(): done\n%s", LogPrefix(),
                               source::Service{schema_src, changed}.Describe());
    }
  } catch (...) {
    internal::CaughtPanic panic("UpdateResources");
    // Added to the diagnostics gathered so far, so the caller also gets those of the connectors
    // that compiled before the throw.
    out.Errors.push_back(std::make_shared<graphql::GQLError>(base::Sprintf("failed with panic: %v", panic.value())));
    panic.Log();
    // Nothing is committed; what compiled is dropped.
    return out;
  }
  // A schema with errors changes nothing (the connectors stay too).
  if (schema_failed) return out;
  {
    // A request sees the old set of connectors or the new one, never none.
    absl::MutexLock lock(&mu_);
    state_ = std::move(pending);
  }
  // Cache keys don't include the schema, so entries made under the old one must go. Ad-hoc
  // compiles fill the cache under the read lock, which the swap above had to wait for, so their
  // entries are already in the cache now; purging before the swap could let one slip in
  // afterwards.
  if (schema_src.has_value() && compiled_cache_ != nullptr) CompileCache::EvictAll(compiled_cache_->Purge());
  // Comes after the swap, so that no new lookup can hand out an executor that is being closed.
  CloseConnectors(ctx, replaced);
  return out;
}

std::shared_ptr<Connector> Service::Plan(const request::Context& ctx,
                                         const std::shared_ptr<const compiler::Schema>& schema,
                                         const source::Sources& sources) const {
  if (schema != nullptr) {
    std::shared_ptr<Connector> c = data_source_->CompileConnector(ctx, *schema, sources);
    if (c->Compiled == nullptr) c->Compiled = std::make_shared<compiler::Connector>();
    return c;
  }
  auto c = std::make_shared<Connector>();
  // Without a schema the connector is still committed, with its sources. They are what a later
  // update recompiles once a schema arrives, even if that update doesn't send the connector again.
  c->Sources = sources;
  auto compiled = std::make_shared<compiler::Connector>();
  compiled->Errors.push_back(std::make_shared<graphql::GQLError>("schema is not found"));
  c->Compiled = std::move(compiled);
  return c;
}

void Service::ClearConnectors(const request::Context& ctx) {
  absl::MutexLock lock(&mu_);
  // Closing before forgetting is fine here, unlike in ApplyResources, because the write lock is
  // held across both and no lookup can come in between. The schema sources stay committed too, so
  // a following update with the same schema compiles just the connectors.
  CloseConnectors(ctx, state_.connectors);
  state_.connectors.clear();
  if (compiled_cache_ != nullptr) CompileCache::EvictAll(compiled_cache_->Purge());
}

void Service::CloseConnectors(const request::Context&,
                              const std::map<std::string, std::shared_ptr<const Connector>>& connectors) const {
  for (const auto& [id, c] : connectors) {
    for (const auto& [name, exec] : c->Executors) {
      if (exec == nullptr) continue;
      // A failed close is logged and the loop goes on, so one bad executor doesn't keep the rest
      // open.
      if (base::Error err = exec->Close()) {
        LOG(WARNING) << base::Sprintf("%s failed to release connector[%s] executor[%s]: %v", LogPrefix(), id, name,
                                      err);
      }
    }
  }
  VLOG(3) << base::Sprintf("%s released %d connectors!", LogPrefix(), connectors.size());
}

// ---- requests ----

result::Result Service::ExecuteOperation(const request::Context& ctx, const std::string& connector_id,
                                         const std::shared_ptr<request::Request>& req) {
  // Declared outside the try so that the catch can log the connector's sources. It is still null
  // when the throw came before the lookup.
  std::shared_ptr<const Connector> conn;
  try {
    // A request without a user passes; only a user that is present but has an empty UID is
    // refused.
    if (req->Auth.User != nullptr && req->Auth.User->UID.empty()) return result::InvalidCredentials();
    std::shared_ptr<Executor> exec;
    {
      // The lock covers the lookup alone. The shared pointers copied out of the state keep the
      // connector and its executor objects alive when an update drops them during the run.
      absl::ReaderMutexLock lock(&mu_);
      if (state_.schema == nullptr) return result::Statusf(grpc::StatusCode::NOT_FOUND, "%v", "schema is not found");
      auto it = state_.connectors.find(connector_id);
      if (it == state_.connectors.end()) {
        return result::Statusf(grpc::StatusCode::NOT_FOUND, "connector %q not found", base::ClipForMessage(connector_id));
      }
      conn = it->second;
      auto e = conn->Executors.find(req->OperationName);
      if (e == conn->Executors.end() || e->second == nullptr) {
        // A connector's errors are the answer only when the wanted operation has no executor. They
        // come before the name checks, since a failed compile may be the very reason that the
        // operation is missing.
        if (ConnectorHasErrors(*conn)) return ConnectorErrors(*conn->Compiled);
        if (req->OperationName.empty()) {
          return result::Statusf(grpc::StatusCode::INVALID_ARGUMENT, "%v", "operationName is required");
        }
        std::vector<std::string> names;
        for (const auto& [name, exec] : conn->Executors) {
          if (!name.empty() && exec != nullptr) names.push_back(name);
        }
        std::string hint = graphql::DidYouMean(graphql::SuggestionList(req->OperationName, names));
        // The dot is added only in front of a suggestion; without one the message ends at "not
        // found".
        return result::Statusf(grpc::StatusCode::NOT_FOUND, "operation %q not found%s",
                               base::ClipForMessage(req->OperationName),
                               hint.empty() ? hint : "." + hint);
      }
      exec = e->second;
    }
    const std::string& method = req->Method;
    const OperationType type = exec->Type();
    // The impersonating methods follow the same rule as the plain ones: the method must match the
    // operation's type in both directions, so a query can't be run through ExecuteMutation either.
    if (method == request::ExecuteQuery || method == request::ImpersonateQuery) {
      if (type != OperationType::kQuery) {
        return result::Statusf(grpc::StatusCode::PERMISSION_DENIED, "%s can only execute query operation", method);
      }
    } else if (method == request::ExecuteMutation || method == request::ImpersonateMutation) {
      if (type != OperationType::kMutation) {
        return result::Statusf(grpc::StatusCode::PERMISSION_DENIED, "%s can only execute mutation operation",
                               method);
      }
    } else {
      return result::Statusf(grpc::StatusCode::INTERNAL, "unsupported method %q", method);
    }
    result::Result res = exec->Execute(ctx, req);
    // Reached only after an execution. The refusals above return without a log line from here.
    LogCall(*req, res, connector_id, conn->Sources);
    return res;
  } catch (...) {
    internal::CaughtPanic panic("ExecuteOperation");
    result::Result res = panic.AsResult();
    LogCall(*req, res, connector_id, conn != nullptr ? conn->Sources : source::Sources());
    panic.Log();
    return res;
  }
}

namespace {

// The answer of an ad-hoc compile whose caller left or passed its deadline,
// worded as a run stopped for its caller; none while the caller waits.
std::optional<CompiledRequest> StoppedCompile(const request::Context& ctx) {
  base::Error stopped = request::Stopped(ctx);
  if (!stopped) return std::nullopt;
  CompiledRequest out{.stopped = true};
  // Any stop that is not a deadline is reported as a caller that left, so the status is either
  // DEADLINE_EXCEEDED or CANCELLED.
  const base::CallerStop stop =
      base::StopIn(stopped) == base::CallerStop::kDeadline ? base::CallerStop::kDeadline : base::CallerStop::kGone;
  out.res = result::Statusf(stop == base::CallerStop::kDeadline ? grpc::StatusCode::DEADLINE_EXCEEDED
                                                                : grpc::StatusCode::CANCELLED,
                            "%s", base::StoppedRequest(stop));
  return out;
}

// The refusal of an ad-hoc request's caller: an impersonated user without id.
std::optional<result::Result> CheckGraphqlCaller(const request::Request& req) {
  if (req.Auth.User == nullptr || !req.Auth.User->UID.empty()) return std::nullopt;
  return result::Statusf(grpc::StatusCode::INVALID_ARGUMENT, "impersonate.authClaims is invalid: %v",
                         req.Auth.User->Check());
}

}  // namespace

std::pair<result::Result, OperationType> Service::ExecuteGraphql(const request::Context& ctx,
                                                                 const std::string& query,
                                                                 const std::shared_ptr<request::Request>& req) {
  try {
    if (std::optional<result::Result> refused = CheckGraphqlCaller(*req)) {
      return {std::move(*refused), OperationType::kUnknown};
    }
    // The compile returns its entry by value and has released mu_ by then, so the operation runs
    // without holding up updates.
    return RunGraphql(ctx, CachedCompileGraphql(ctx, query, req->OperationName), query, req);
  } catch (...) {
    internal::CaughtPanic panic("ExecuteGraphql");
    result::Result res = panic.AsResult();
    LogCall(*req, res, "", source::Sources{{kInput, query}});
    panic.Log();
    return {std::move(res), OperationType::kUnknown};
  }
}

std::pair<result::Result, OperationType> Service::ExecuteGraphqlLocked(const request::Context& ctx,
                                                                       const std::string& query,
                                                                       const std::shared_ptr<request::Request>& req) {
  if (std::optional<result::Result> refused = CheckGraphqlCaller(*req)) {
    return {std::move(*refused), OperationType::kUnknown};
  }
  return RunGraphql(ctx, CachedCompileGraphqlLocked(ctx, query, req->OperationName), query, req);
}

std::pair<result::Result, OperationType> Service::RunGraphql(const request::Context& ctx,
                                                             const CompiledRequest& entry, const std::string& query,
                                                             const std::shared_ptr<request::Request>& req) {
  // Read before the failure check, because an entry can hold both an executor and a failure: a
  // text with errors may still have produced the named operation, and its type is then reported
  // along with the errors.
  OperationType type = entry.exec != nullptr ? entry.exec->Type() : OperationType::kUnknown;
  if (entry.res.has_value()) return {*entry.res, type};
  const std::string& method = req->Method;
  // Both read methods refuse only mutations; ExecuteGraphql takes any type. The check runs on
  // every call and not in the compile, because the cached entry is shared by requests with
  // different methods.
  if (method == request::IntrospectGraphql || method == request::ExecuteGraphqlRead) {
    if (type == OperationType::kMutation) {
      return {result::Statusf(grpc::StatusCode::PERMISSION_DENIED, "%s cannot execute mutation", method), type};
    }
  } else if (method != request::ExecuteGraphql) {
    return {result::Statusf(grpc::StatusCode::INTERNAL, "unsupported method %q", method), type};
  }
  result::Result res = entry.exec->Execute(ctx, req);
  LogCall(*req, res, "", source::Sources{{kInput, query}});
  return {std::move(res), type};
}

Explanation Service::ExplainGraphql(const request::Context& ctx, const std::string& query,
                                    const std::string& operation_name) {
  try {
    CompiledRequest entry = CachedCompileGraphql(ctx, query, operation_name);
    // The type stays kUnknown here even if the entry has an executor, unlike in RunGraphql.
    if (entry.res.has_value()) return {.explained = std::move(entry.res)};
    auto [explained, err] = entry.exec->Explain(ctx, query, operation_name);
    if (err) return {.error = err};
    return {.explained = std::move(explained), .type = entry.exec->Type()};
  } catch (...) {
    internal::CaughtPanic panic("ExplainGraphql");
    panic.Log();
    return {.error = base::Errorf("failed with panic: %v", panic.value())};
  }
}

CompiledRequest Service::CachedCompileGraphql(const request::Context& ctx, const std::string& query,
                                                  const std::string& operation_name) {
  // Without a cache there is no entry to keep in step with the schema, so a copied pointer is
  // enough, and a long compile doesn't block an update from committing.
  if (compiled_cache_ == nullptr) {
    std::shared_ptr<const compiler::Schema> schema;
    {
      absl::ReaderMutexLock lock(&mu_);
      schema = state_.schema;
    }
    return CompileGraphql(ctx, schema, query, operation_name);
  }
  // Held for the whole compile: the schema can't be swapped between reading it and storing the
  // result, so an entry of the old schema can't enter the cache after the purge that follows a
  // swap.
  absl::ReaderMutexLock lock(&mu_);
  return CachedCompileGraphqlLocked(ctx, query, operation_name);
}

CompiledRequest Service::CachedCompileGraphqlLocked(const request::Context& ctx, const std::string& query,
                                                        const std::string& operation_name) {
  const std::shared_ptr<const compiler::Schema>& schema = state_.schema;
  if (compiled_cache_ == nullptr) return CompileGraphql(ctx, schema, query, operation_name);
  // The operation name is part of the key because it selects the executor: one text asked for as A
  // and as B takes two slots and is compiled twice.
  auto [slot, evicted] = compiled_cache_->Get({query, operation_name});
  CompileCache::EvictAll(evicted);
  // Fill compiles on this thread, while the caller's lock is held.
  return slot->Fill([&] { return CompileGraphql(ctx, schema, query, operation_name); });
}

CompiledRequest Service::CompileGraphql(const request::Context& ctx,
                                            const std::shared_ptr<const compiler::Schema>& schema,
                                            const std::string& query, const std::string& operation_name) const {
  if (schema == nullptr) return {nullptr, result::Statusf(grpc::StatusCode::NOT_FOUND, "%v", "schema is not found")};
  // A caller that left stops the compile at its next look (the parse, the
  // load and the plan look every few thousand items of a list): whatever it
  // made is dropped, and the answer is never kept.
  if (std::optional<CompiledRequest> stopped = StoppedCompile(ctx)) return std::move(*stopped);
  std::shared_ptr<Connector> c = Plan(ctx, schema, {{kInput, query}});
  if (std::optional<CompiledRequest> stopped = StoppedCompile(ctx)) {
    // No executor is handed out on this path, so they are closed here; no cache entry or caller
    // would do it later.
    for (const auto& [name, exec] : c->Executors) {
      if (exec != nullptr) (void)exec->Close();
    }
    return std::move(*stopped);
  }
  // Looked up before the error check so that a failure can carry the executor along, which is how
  // RunGraphql learns the type. An empty name matches only an anonymous operation at this point.
  auto named = c->Executors.find(operation_name);
  if (ConnectorHasErrors(*c)) {
    return {named != c->Executors.end() ? named->second : nullptr, ConnectorErrors(*c->Compiled)};
  }
  if (c->Executors.empty()) {
    return {nullptr,
            result::Statusf(grpc::StatusCode::INVALID_ARGUMENT, "`query` must contain at least one operation")};
  }
  if (!operation_name.empty()) {
    if (named != c->Executors.end()) return {named->second, std::nullopt};
    return {nullptr,
            result::Statusf(grpc::StatusCode::NOT_FOUND, "operation %q not defined in `query`",
                            base::ClipForMessage(operation_name))};
  }
  // Without a name the choice must be unambiguous. A text with operations A and B is refused,
  // while one with A alone runs A, although the request didn't name it.
  if (c->Executors.size() > 1) {
    return {nullptr, result::Statusf(grpc::StatusCode::INVALID_ARGUMENT,
                                     "operationName is required when multiple operations are present in `query`")};
  }
  return {c->Executors.begin()->second, std::nullopt};
}

void Service::LogCall(const request::Request& req, const result::Result& res, std::string_view connector_id,
                         const source::Sources& sources) const {
  // A success logs nothing below -v=1: skip formatting the prefix, which
  // every request would otherwise pay for.
  if (!res.Status && res.Errors.empty() && !VLOG_IS_ON(1)) return;
  LogRequest(LogPrefix(), req, res, connector_id, sources);
}

// ---- committed state ----

std::shared_ptr<const compiler::Schema> Service::Schema() const {
  absl::ReaderMutexLock lock(&mu_);
  // Returns a shared pointer, so the caller's schema stays valid, if no longer current, after an
  // update commits another.
  return state_.schema;
}

source::Service Service::Sources() const {
  absl::ReaderMutexLock lock(&mu_);
  // Filled under one lock, so the schema and connector sources belong to the same committed state.
  // A connector marked stale is listed with its sources like any other.
  source::Service out;
  out.Schema = state_.schema_src;
  for (const auto& [id, c] : state_.connectors) out.Connectors.emplace(id, c->Sources);
  return out;
}

std::optional<feature::Counters> Service::FeatureCounters(const std::string& connector_id,
                                                          const std::string& operation_name) const {
  absl::ReaderMutexLock lock(&mu_);
  auto it = state_.connectors.find(connector_id);
  // The connector, its compiled form and its operation set can each be missing, and the tests run
  // in that order so that nothing absent is dereferenced. A connector that failed with "schema is
  // not found" is one that can lack the set.
  if (it == state_.connectors.end() || it->second->Compiled == nullptr || !it->second->Compiled->Set.has_value()) {
    return std::nullopt;
  }
  const operation::Set& set = *it->second->Compiled->Set;
  auto op = set.find(operation_name);
  if (op == set.end() || op->second == nullptr) return std::nullopt;
  // Copied out while the lock is held, so the result doesn't depend on the connector staying
  // committed.
  return op->second->FeatureCounters;
}

}  // namespace tessaro::engine
