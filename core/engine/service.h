#pragma once

// The engine service: the compiled state of one emulated service (its
// compiled schema, the schema sources, one compiled connector per connector
// id with one executor per operation) and the entry of every data-plane
// request. Which database runs the operations is the DataSource's business.
//
//   std::shared_ptr<engine::Service> s = engine::New(env, sqlengine::NewDataSource());
//   ev::ErrorsAndWarnings diag = s->UpdateResources(ctx, sources);
//   result::Result r = s->ExecuteOperation(ctx, "connector", req);
//
// Requests never get a bare error: every request entry answers with a
// Result. Ad-hoc GraphQL requests are compiled as a connector of the one
// file "input"; with a database, the compiled requests (failures included)
// are kept in a cache of the 100 most recently used (text, operation name)
// pairs.
//
// Threads: the committed state is guarded by a read-write lock. Updates and
// ClearConnectors take it for writing; lookups, ad-hoc compiles and the data
// dump for reading. Executors run with no engine lock held, so an update, a
// clear or an eviction may close an executor while a request still runs on
// it (the executors keep what a running request uses alive). The lock is not
// re-entrant: code that already holds it uses the ...Locked variants below,
// never the public entries.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/engine/compile_cache.h"
#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/engineapi/env/env.h"
#include "core/engine/executor.h"
#include "core/engineapi/metrics/feature/feature.h"
#include "core/engineapi/request/context.h"
#include "core/engineapi/request/request.h"
#include "core/engineapi/result/result.h"
#include "core/engineapi/source/source.h"
#include "core/ev/ev.h"
#include "lib/base/result.h"

namespace tessaro::engine {

class Service;

// The service's engine with no schema and no connectors; the ad-hoc compile
// cache only when `env` has a database.
std::shared_ptr<Service> New(std::shared_ptr<engineenv::Env> env, std::shared_ptr<const DataSource> data_source);

// "[<service key> <id>]"; "[nil service]" for no service.
std::string LogPrefix(const Service* service);

// What ExplainGraphql answers: a failure result (type kUnknown, no error),
// the executor's error (no result), or the explanation (none where there is
// nothing to explain) with the operation's type.
struct Explanation {
  std::optional<result::Result> explained;
  OperationType type = OperationType::kUnknown;
  base::Error error;
};

class Service {
 public:
  // Use New.
  Service(std::shared_ptr<engineenv::Env> env, std::shared_ptr<const DataSource> data_source);
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The service's environment, shared with the compiler and the executors.
  const std::shared_ptr<engineenv::Env> Env;

  // Applies what differs from the committed state: new schema sources
  // recompile every connector, a changed or new connector compiles. A
  // connector is never removed. The errors and warnings of what compiled.
  // `compiled_schema`, when given, is `sources.Schema` already compiled with
  // this service's Env (a caller that compiled it to check it first), used
  // instead of compiling it again.
  ev::ErrorsAndWarnings UpdateResources(const request::Context& ctx, const source::Service& sources,
                                        std::shared_ptr<const compiler::Schema> compiled_schema = nullptr);
  // Closes every executor, forgets every connector and empties the cache;
  // the schema stays.
  void ClearConnectors(const request::Context& ctx);
  // What ClearConnectors followed by UpdateResources leaves, without the
  // moment in between that has no connectors: the new schema (when it
  // differs) and every connector of `sources` compile first, while requests
  // go on with the committed state, and then replace it at once (connectors
  // missing from `sources` go). A schema with errors changes nothing.
  // `compiled_schema` as for UpdateResources.
  ev::ErrorsAndWarnings ReloadResources(const request::Context& ctx, const source::Service& sources,
                                        std::shared_ptr<const compiler::Schema> compiled_schema = nullptr);

  // Runs the request's operation of a connector (methods ExecuteQuery,
  // ExecuteMutation, ImpersonateQuery, ImpersonateMutation).
  result::Result ExecuteOperation(const request::Context& ctx, const std::string& connector_id,
                                  const std::shared_ptr<request::Request>& req);
  // Compiles `query` and runs the request's operation of it (methods
  // ExecuteGraphql, ExecuteGraphqlRead, IntrospectGraphql). Also the
  // operation's type, kUnknown when no executor was found.
  std::pair<result::Result, OperationType> ExecuteGraphql(const request::Context& ctx, const std::string& query,
                                                          const std::shared_ptr<request::Request>& req);
  // Compiles `query` like ExecuteGraphql and explains the operation.
  Explanation ExplainGraphql(const request::Context& ctx, const std::string& query,
                             const std::string& operation_name);

  // The data of every table as a GraphQL mutation text (core/engine/dump.cc).
  // Holds the read lock throughout and queries through ExecuteGraphqlLocked.
  base::Result<std::string> DataDump(const request::Context& ctx);

  std::string LogPrefix() const;
  // The committed compiled schema; null until a schema compiled without
  // errors.
  std::shared_ptr<const compiler::Schema> Schema() const;
  // The committed schema sources and each connector's sources.
  source::Service Sources() const;
  // The feature counters of a connector's operation; none when either is
  // unknown.
  std::optional<feature::Counters> FeatureCounters(const std::string& connector_id,
                                                   const std::string& operation_name) const;

 private:
  struct ServiceState {
    std::shared_ptr<const compiler::Schema> schema;
    std::optional<source::Sources> schema_src;
    std::map<std::string, std::shared_ptr<const Connector>> connectors;
  };

  // What the compiled connector of `sources` is under `schema` (none: the
  // connector fails with "schema is not found").
  std::shared_ptr<Connector> Plan(const request::Context& ctx, const std::shared_ptr<const compiler::Schema>& schema,
                                  const source::Sources& sources) const;
  // Compiles without mu_ (callers hold update_mu_) and swaps the state in
  // under it. `replace_all`: the connectors in `changed` become the whole
  // set.
  ev::ErrorsAndWarnings ApplyResources(const request::Context& ctx, std::optional<source::Sources> schema_src,
                                        const std::map<std::string, source::Sources>& changed, bool replace_all,
                                        std::shared_ptr<const compiler::Schema> compiled_schema = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(update_mu_);
  void CloseConnectors(const request::Context& ctx,
                       const std::map<std::string, std::shared_ptr<const Connector>>& connectors) const;
  void LogCall(const request::Request& req, const result::Result& res, std::string_view connector_id,
                  const source::Sources& sources) const;

  // Callers hold mu_ (either way). ExecuteGraphql's steps after the lock:
  // the identity check, the cached compile, the method check, execution and
  // the log line; a throw is the caller's to catch.
  std::pair<result::Result, OperationType> ExecuteGraphqlLocked(const request::Context& ctx, const std::string& query,
                                                                const std::shared_ptr<request::Request>& req)
      ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // The method check, execution and the log line of a compiled ad-hoc
  // request; no lock needed.
  std::pair<result::Result, OperationType> RunGraphql(const request::Context& ctx, const CompiledRequest& entry,
                                                      const std::string& query,
                                                      const std::shared_ptr<request::Request>& req);
  // Callers hold mu_ (either way): the executor of `operation_name` in
  // `query`, or the failure, through the cache when there is one.
  CompiledRequest CachedCompileGraphqlLocked(const request::Context& ctx, const std::string& query,
                                             const std::string& operation_name) ABSL_SHARED_LOCKS_REQUIRED(mu_);
  // CachedCompileGraphqlLocked under the read lock; without a cache only the
  // read of the schema is locked.
  CompiledRequest CachedCompileGraphql(const request::Context& ctx, const std::string& query,
                                  const std::string& operation_name);
  CompiledRequest CompileGraphql(const request::Context& ctx, const std::shared_ptr<const compiler::Schema>& schema,
                            const std::string& query, const std::string& operation_name) const;

  const std::string id_;
  const std::shared_ptr<const DataSource> data_source_;
  // Null without a database.
  const std::unique_ptr<CompileCache> compiled_cache_;

  // Serialises updates (which compile without holding mu_); taken before
  // mu_.
  absl::Mutex update_mu_ ABSL_ACQUIRED_BEFORE(mu_);
  mutable absl::Mutex mu_;
  ServiceState state_ ABSL_GUARDED_BY(mu_);
};

}  // namespace tessaro::engine
