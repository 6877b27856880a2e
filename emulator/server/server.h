#pragma once

// The emulator server: one state per emulated service, keyed by service id,
// and the control API over them.
//
// What is here: the service map (a state is created by the first lookup of
// its id and lives until the control API replaces it), each state's database
// settings and its two trackers (tracker.h), the issues the server raises, the
// NOT_FOUND answer for a service without a schema, the embedding wrapper that
// turns failures into issues, and the control methods that need no engine:
// the two streams and GetEmulatorInfo. Every control method answers loopback
// callers only (CheckLoopbackPeer): the control API points services at
// databases, creates databases and reads folders, so no other machine may
// drive it.
//
// Threads: lookups take the map's lock only for the lookup itself; a state's
// settings are replaced as a whole and read without the state's own lock.

#include <grpcpp/grpcpp.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/engine/env/env.h"
#include "core/engine/env/preview/preview.h"
#include "core/resolver/resolver.h"
#include "emulator/server/api/emulator/control.h"
#include "emulator/server/api/emulator/emulator_service.grpc.pb.h"
#include "emulator/server/tracker.h"
#include "lib/base/format.h"
#include "lib/pg/pg.h"

namespace tessaro::server {

// The database settings of one service.
struct Settings {
  // PostgreSQL connection string, key=value or URL form; empty for none.
  std::string ConnectionString;
  // The pool's maximum of open connections; 0 or less: no limit.
  int64_t MaxOpenConnection = 0;
  // The in-memory database instead of PostgreSQL.
  bool UseDummy = false;
  // Copied into the environment's in-database embedding switch.
  bool EnableHalvornMLIntegration = false;
  // Copied into the environment for migration when PostgreSQL is used.
  engineenv::SchemaValidationMode SchemaValidationMode = engineenv::SchemaValidationMode::UNSET;

  friend bool operator==(const Settings&, const Settings&) = default;
};

// %v, %+v and %#v as a record; the connection string's password is masked in
// every form.
void GoFormat(base::Printer& p, const Settings& s, const base::FormatSpec& spec);
std::string_view GoTypeName(const Settings&);

// UNAVAILABLE (code 14) "service %q is not configured. A PostgreSQL connection
// string is required for database operations.": what every operation that
// needs a database answers on a service without one.
base::Error NotConfiguredError(std::string_view service_id);

// NOT_FOUND (code 5) "no schema found for service %q.%s": the hint names the
// local service (when it is another one) and the services that have a schema
// (`with_schema`, any order), or says that none has one.
base::Error NoSchemaError(std::string_view service_id, std::vector<std::string> with_schema,
                          std::string_view local_service_id);

// PERMISSION_DENIED unless the caller of `ctx` is on this machine (by the
// call's socket peer; an unknown peer is refused).
grpc::Status CheckLoopbackPeer(const http::CallContext& ctx);
// Whether a peer address ("127.0.0.1:5000", "[::1]:5000", "[::ffff:127.0.0.1]:5000")
// is a loopback address.
bool IsLoopbackPeer(std::string_view peer);

// What every service environment of a server is built with.
struct ServerOptions {
  // The explicit preview settings of the process, over what each flag's
  // stage implies in the emulator.
  preview::Flags previews;
  // Computes embeddings; may be null (then executions that need one fail).
  std::shared_ptr<engineenv::EmbeddingGenerator> vector_generator;
  // Makes the custom-resolver provider of a request; empty: the default
  // provider, which only logs.
  resolver::ProviderFactory new_resolver;
  // Runs the trackers' quiet periods; null: Timers::Default().
  Timers* timers = nullptr;
};

// One emulated service.
class ServiceState {
 public:
  // A state without a database: its environment is the emulator's for
  // service `id` (project empty, region "emulator"), with `options`, and an
  // embedding generator that reports failures as issues of this state.
  ServiceState(std::string id, const ServerOptions& options);
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  const std::string& id() const { return id_; }
  // Kept for the state's life; reconfigurations change its database handle,
  // schema validation mode and in-database embedding switch in place.
  const std::shared_ptr<engineenv::Env>& env() const { return env_; }

  // The settings last applied successfully; all zero for a new state.
  Settings settings() const;
  void set_settings(Settings settings);

  ErrorTracker& error_tracker() { return *error_tracker_; }
  IssueTracker& issue_tracker() { return *issue_tracker_; }
  std::shared_ptr<IssueTracker> shared_issue_tracker() { return issue_tracker_; }

  // Queues SQL_CONNECTION/ALERT with the error's text.
  void ReportDBConnectionError(const base::Error& err);

  // The PostgreSQL pool of `settings` (not UseDummy), connected (a missing
  // database is created) and limited to MaxOpenConnection open connections.
  // Without a connection string: "no connection string provided; current
  // settings: %#v". Failures are also queued as SQL_CONNECTION/ALERT issues.
  // The state itself is not changed.
  base::Result<std::shared_ptr<pg::Pool>> OpenDatabase(const Settings& settings);

 private:
  const std::string id_;
  mutable absl::Mutex settings_mu_;
  Settings settings_ ABSL_GUARDED_BY(settings_mu_);
  const std::shared_ptr<ErrorTracker> error_tracker_;
  const std::shared_ptr<IssueTracker> issue_tracker_;
  const std::shared_ptr<engineenv::Env> env_;
};

// The environment's embedding generator: the server's generator, whose
// failures are also queued as SORBEL_AI/ALERT issues of the service.
class IssueReporterVectorGenerator final : public engineenv::EmbeddingGenerator {
 public:
  IssueReporterVectorGenerator(std::shared_ptr<engineenv::EmbeddingGenerator> inner,
                               std::shared_ptr<IssueTracker> issue_tracker)
      : inner_(std::move(inner)), issue_tracker_(std::move(issue_tracker)) {}

  // Without a generator, graphvector::ErrGeneratorNotFound(); otherwise the
  // generator's result unchanged.
  base::Result<base::List> GenerateEmbedding(const request::Context& ctx, std::string_view model,
                                             std::string_view text) override;

 private:
  std::shared_ptr<engineenv::EmbeddingGenerator> inner_;
  std::shared_ptr<IssueTracker> issue_tracker_;
};

class Server final : public apicontrol::Control {
 public:
  Server() : Server(ServerOptions()) {}
  explicit Server(ServerOptions options) : options_(std::move(options)) {}

  // The service of the project the dev command serves from its folder (empty
  // when none) and that project's schema validation mode.
  void SetLocal(std::string service_id, engineenv::SchemaValidationMode mode);
  std::string LocalServiceID() const;
  engineenv::SchemaValidationMode LocalSchemaValidationMode() const;

  // The state of `id`, created if missing. When two callers create one id at
  // once, both get the state that the map keeps.
  std::shared_ptr<ServiceState> LookupService(const std::string& id);
  // Forgets the state of `id`, so that the next lookup creates a new one.
  // Streams subscribed to the old state receive nothing further.
  void RemoveService(const std::string& id);
  // Every state, in id order.
  std::vector<std::shared_ptr<ServiceState>> Services() const;

  // Queues FILE_RELOAD/NOTICE "Finished reloading schema for service %s.".
  void ReportReload(const std::string& id);
  // The prelude as tools show it (without the built-in and introspection
  // parts), for the preview flags of the service's environment.
  std::string PreludeGQL(const std::string& id);

  // The control API. An empty service id names the local service; an
  // unknown one gets a new, empty state.
  grpc::Status StreamCompileErrors(http::CallContext* ctx, const apiemulator::GetCompileErrorsRequest* req,
                                   http::ServerWriter<apiemulator::GetCompileErrorsResponse>* writer) override;
  grpc::Status StreamEmulatorIssues(http::CallContext* ctx, const apiemulator::StreamEmulatorIssuesRequest* req,
                                    http::ServerWriter<apiemulator::EmulatorIssuesResponse>* writer) override;
  // Every known service with its connection string (password masked), in id
  // order; version empty.
  grpc::Status GetEmulatorInfo(http::CallContext* ctx, const apiemulator::GetEmulatorInfoRequest* req,
                               apiemulator::EmulatorInfo* resp) override;

 private:
  const ServerOptions options_;
  mutable absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<ServiceState>> services_ ABSL_GUARDED_BY(mu_);
  std::string local_service_id_ ABSL_GUARDED_BY(mu_);
  engineenv::SchemaValidationMode local_mode_ ABSL_GUARDED_BY(mu_) = engineenv::SchemaValidationMode::UNSET;
};

}  // namespace tessaro::server
