#pragma once

// The emulator server: one state per emulated service, keyed by service id,
// and the control API over them.
//
// What is here: the service map (a state is created by the first lookup of
// its id and lives until the control API replaces it); each state's database
// settings, engine service and sources, its two trackers (tracker.h) and the
// load road (parse, migrate, recompile the connectors, change check, each
// stage reporting to the trackers); reconfiguration onto PostgreSQL, the
// in-memory database or none; the NOT_FOUND answer for a service without a
// schema; the embedding wrapper that turns failures into issues; the
// data-plane methods (apihttp::DataPlane) and the control API. Every control
// method answers loopback callers only (CheckLoopbackPeer): the control API
// points services at databases, creates databases and reads folders, so no
// other machine may drive it.
//
// Threads: lookups take the map's lock only for the lookup itself. A state's
// load lock serialises its loads and reconfigurations; requests read the
// state's engine and settings without it. A reconfiguration builds the new
// environment and engine, loads the sources into them and only then puts them
// in place: requests running on the old engine finish on it, with its
// database, and the old pool and engine are released when the last of them
// is done.

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"
#include "core/engineapi/env/env.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/engineapi/env/preview/preview.h"
#include "core/engineapi/source/source.h"
#include "core/ev/ev.h"
#include "core/resolver/resolver.h"
#include "emulator/server/api/emulator/control.h"
#include "emulator/server/api/emulator/emulator_service.grpc.pb.h"
#include "emulator/server/api/http/data_plane.h"
#include "emulator/server/tracker.h"
#include "lib/base/format.h"
#include "lib/base/result.h"
#include "lib/base/value.h"
#include "lib/pg/pg.h"

namespace tessaro::engine {
class Service;
}  // namespace tessaro::engine
namespace tessaro::compiler {
struct Schema;
}  // namespace tessaro::compiler

namespace tessaro::server {

namespace wire = ::halvorn::corvane::tessaro::http;

// The database settings of one service.
struct Settings {
  // PostgreSQL connection string, key=value or URL form; empty for none.
  std::string ConnectionString;
  // The pool's maximum of open connections; 0 or less: what the server
  // leaves, less a margin for other sessions (pg::ServerSlots::Ceiling),
  // followed as it changes.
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
// string is required for database operations." and how to configure it: what
// every operation that needs a database answers on a service without one.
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

// What a compiled schema needs of the database: its JSON form is
// {"primaryDataSource":{"postgres":{"requiredExtensions":[…]}}}.
struct DeploymentMetadata {
  struct PostgresMetadata {
    // The PostgreSQL extensions the compiled schema needs (JSON null when
    // none).
    std::vector<std::string> RequiredExtensions;
  };
  struct DataSourceMetadata {
    PostgresMetadata Postgres;
  };
  DataSourceMetadata PrimaryDataSource;

  // The JSON form above, as a value (an object with its keys in that order).
  base::Value ToValue() const;
};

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
  // How long one database statement of a request may run (also how long a
  // migration waits for a lock), and one statement of a migration.
  pgdb::Timeouts timeouts;
};

// How long a service whose database could not be reached waits before it
// tries again: the first wait, doubled after each failure up to the last.
inline constexpr absl::Duration kReconnectFirst = absl::Milliseconds(500);
inline constexpr absl::Duration kReconnectMost = absl::Seconds(5);

// One emulated service.
class ServiceState : public std::enable_shared_from_this<ServiceState> {
 public:
  // A state without a database: its environment is the emulator's for
  // service `id` (project empty, region "emulator"), with `options`, and an
  // embedding generator that reports failures as issues of this state; its
  // engine answers every operation that needs data with NotConfiguredError.
  ServiceState(std::string id, const ServerOptions& options);
  ~ServiceState();
  ServiceState(const ServiceState&) = delete;
  ServiceState& operator=(const ServiceState&) = delete;

  const std::string& id() const { return id_; }
  // The environment of the current engine. Every configuration builds a
  // fresh one (the same key, previews, resolver factory and embedding
  // generator, with that configuration's database handle, schema validation
  // mode and in-database embedding switch), so an engine keeps its database
  // until its last request ends.
  std::shared_ptr<engineenv::Env> env() const;
  // The current engine; replaced whole by each successful reconfiguration.
  std::shared_ptr<engine::Service> engine() const;

  // The settings last applied successfully; all zero for a new state.
  Settings settings() const;
  // The settings asked for: those of a configuration still connecting (or
  // waiting for its database), else settings().
  Settings configured() const;
  void set_settings(Settings settings);

  ErrorTracker& error_tracker() { return *error_tracker_; }
  IssueTracker& issue_tracker() { return *issue_tracker_; }
  std::shared_ptr<IssueTracker> shared_issue_tracker() { return issue_tracker_; }

  // Queues SQL_CONNECTION/ALERT with the error's text.
  void ReportDBConnectionError(const base::Error& err);

  // The PostgreSQL pool of `settings` (not UseDummy), connected (a missing
  // database is created) and limited to MaxOpenConnection open connections,
  // or when that is 0 or less to a ceiling read from the server
  // (pg::ServerSlots::Ceiling). Without a connection string: "no connection string provided; current
  // settings: %#v". Failures are also queued as SQL_CONNECTION/ALERT issues.
  // The state itself is not changed.
  base::Result<std::shared_ptr<pg::Pool>> OpenDatabase(const Settings& settings);

  // The load road, under the load lock: nothing when `sources` equal the
  // last ones loaded (an absent schema counts as empty); else parse the
  // schema (errors: reported as "schemaErrs" and returned, the engine keeps
  // serving its last version), migrate the database when there is one (a
  // failure is queued as SQL_MIGRATION/ALERT and the road goes on), recompile
  // every connector ("connectorErrs"; errors end the road), and check the
  // connectors against the deployed sources ("evolutionErrs"). Returns the
  // errors and warnings of connectors and change check; never fails
  // otherwise.
  // After a failed migration the next load runs even with the same sources,
  // so that the migration is tried again; a failure that repeats is logged
  // again but not queued again. The same after a statement found a table or
  // column of the schema missing from the database
  // (engineenv::MissingSchemaError, which the request is answered with;
  // pgdb::DeclaredSchema): the next load migrates again.
  ev::ErrorsAndWarnings LoadSources(const source::Service& sources);
  // Whether the next load must migrate even with the same sources: the last
  // load's migration failed, or a table or column of the schema went missing
  // since.
  bool MigrationFailed() const;
  // Points the service at the database of `settings` (nothing when they equal
  // the current ones): a new environment and engine, loaded with the engine's
  // last live sources and then the last sources handed in, and put in place.
  // Connection failures (queued as SQL_CONNECTION/ALERT) leave the state as it
  // was; failing reloads are only logged. A database that could not be
  // reached (down, refused, a wrong password: pg::Unavailable) is tried
  // again on its own, with back-off (kReconnectFirst to kReconnectMost), until
  // it connects or another configuration is asked for; each new reason is
  // logged and queued once. Meanwhile a service without a database answers
  // UNAVAILABLE "could not connect to the database: <reason>" (passwords
  // masked). Retries need the state to be owned by a shared_ptr, and connect
  // without holding the state, so that a newer configuration wins at once.
  base::Error Configure(const Settings& settings);
  // Whether a configuration waits for its database (tried again on its own).
  bool Reconnecting() const { return reconnecting_.load(); }
  // The sources deployed on the hosted service, for the change check.
  void SetDeployedSources(source::Service sources);

 private:
  // One configuration: an environment and the engine over it.
  struct Live {
    std::shared_ptr<engineenv::Env> env;
    std::shared_ptr<engine::Service> engine;
  };
  Live live() const;
  ev::ErrorsAndWarnings LoadLocked(const Live& live, const source::Service& sources)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(load_mu_);
  // Configures `settings`; with `retried`, the outcome of a retry's own
  // connection to their database instead of connecting here.
  base::Error ConfigureLocked(const Settings& settings,
                              base::Result<std::shared_ptr<pg::Pool>>* retried = nullptr)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(load_mu_);
  // Sets or clears the configuration that waits for its database.
  void SetPending(std::optional<Settings> settings) ABSL_EXCLUSIVE_LOCKS_REQUIRED(load_mu_);
  // Loads `next` with the current engine's live sources and the last sources
  // handed in, then puts it in place with `settings`.
  void Install(Live next, const Settings& settings) ABSL_EXCLUSIVE_LOCKS_REQUIRED(load_mu_);
  // Notes that the database of `settings` could not be reached (`err`,
  // already queued as an issue when `reported`) and makes sure a retry is
  // coming.
  void Unreachable(const Settings& settings, const base::Error& err, bool reported)
      ABSL_EXCLUSIVE_LOCKS_REQUIRED(load_mu_);
  // One retry of the waiting configuration; false once none waits.
  bool RetryPending();
  struct Retry;

  const std::string id_;
  const ServerOptions options_;
  const std::shared_ptr<ErrorTracker> error_tracker_;
  const std::shared_ptr<IssueTracker> issue_tracker_;
  const std::shared_ptr<engineenv::EmbeddingGenerator> vector_generator_;
  // The tables and columns of the schema last loaded, and what of them a
  // statement found missing since the last migration began.
  const std::shared_ptr<pgdb::DeclaredSchema> declared_;

  // Serialises loads and reconfigurations.
  absl::Mutex load_mu_ ABSL_ACQUIRED_BEFORE(settings_mu_);
  // The sources of the last load; none after a reconfiguration, so that the
  // next load is never skipped.
  std::optional<source::Service> latest_sources_ ABSL_GUARDED_BY(load_mu_);
  source::Service deployed_sources_ ABSL_GUARDED_BY(load_mu_);
  // The text of the last load's failed migration; empty when it succeeded
  // or did not run. migration_failed_ tells the same without the lock.
  std::string failed_migration_ ABSL_GUARDED_BY(load_mu_);
  std::atomic<bool> migration_failed_{false};
  // The configuration whose database could not be reached, the reason last
  // told, and the thread trying it again (its stop switch); reconnecting_
  // tells whether one waits without the lock.
  std::optional<Settings> pending_ ABSL_GUARDED_BY(load_mu_);
  std::string pending_reason_ ABSL_GUARDED_BY(load_mu_);
  std::shared_ptr<Retry> retry_ ABSL_GUARDED_BY(load_mu_);
  std::atomic<bool> reconnecting_{false};

  // Settings and the live configuration, replaced as whole values;
  // connecting_ holds the settings of a configuration still connecting.
  mutable absl::Mutex settings_mu_;
  Settings settings_ ABSL_GUARDED_BY(settings_mu_);
  std::optional<Settings> connecting_ ABSL_GUARDED_BY(settings_mu_);
  Live live_ ABSL_GUARDED_BY(settings_mu_);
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

class Server final : public apicontrol::Control, public apihttp::DataPlane {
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
  // The state of `id`, or null: never creates one.
  std::shared_ptr<ServiceState> FindService(const std::string& id) const;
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

  // ServiceState::LoadSources on the state of `id` (created if missing).
  ev::ErrorsAndWarnings LoadSources(const std::string& id, const source::Service& sources);
  // ServiceState::MigrationFailed of `id`; false for an unknown id.
  bool MigrationFailed(const std::string& id) const;
  // ServiceState::SetDeployedSources on the state of `id`.
  void SetDeployedSources(const std::string& id, source::Service sources);
  // ServiceState::Configure on the state of `id`.
  base::Error Configure(const std::string& id, const Settings& settings);
  // Configure with the current settings and `mode`, when the service has a
  // connection string and another mode; nothing otherwise.
  base::Error MaybeUpdateSchemaValidation(const std::string& id, engineenv::SchemaValidationMode mode);

  // A state and the engine that had the compiled schema when it was looked
  // up.
  struct WithSchema {
    std::shared_ptr<ServiceState> state;
    std::shared_ptr<engine::Service> engine;
    std::shared_ptr<const compiler::Schema> schema;
  };
  // The state of `id` with its compiled schema, or NoSchemaError naming the
  // services that have one. A missing state is not created.
  base::Result<WithSchema> LookupServiceWithSchema(const std::string& id);
  // The compiled schema the service serves, or LookupServiceWithSchema's
  // error.
  base::Result<std::shared_ptr<const compiler::Schema>> LiveSchema(const std::string& id);
  // One transactional insert mutation of every row of the service's
  // database ("" without rows), or the lookup's or the dump's error.
  base::Result<std::string> DataDump(const std::string& id);
  // The required extensions of the compiled schema, or the lookup's error.
  base::Result<struct DeploymentMetadata> DeploymentMetadata(const std::string& id);

  // The data plane. Connector operations run as the caller of the identity
  // token and answer any peer; ad-hoc GraphQL and impersonation answer
  // loopback callers only.
  grpc::Status Run(http::CallContext& ctx, apihttp::Call call, result::Result* out) override;

  // The control API. An empty service id names the local service; an
  // unknown one gets a new, empty state.
  grpc::Status StreamCompileErrors(http::CallContext* ctx, const apiemulator::GetCompileErrorsRequest* req,
                                   std::unique_ptr<http::StreamFeed>* feed) override;
  grpc::Status StreamEmulatorIssues(http::CallContext* ctx, const apiemulator::StreamEmulatorIssuesRequest* req,
                                    std::unique_ptr<http::StreamFeed>* feed) override;
  // Every known service with its connection string (password masked), in id
  // order; version empty.
  grpc::Status GetEmulatorInfo(http::CallContext* ctx, const apiemulator::GetEmulatorInfoRequest* req,
                               apiemulator::EmulatorInfo* resp) override;
  // Points a service at a database; with a folder, replaces a service other
  // than the local one by the project of that folder first.
  grpc::Status ConfigureEmulator(http::CallContext* ctx, const apiemulator::ConfigureEmulatorRequest* req,
                                 google::protobuf::Empty* resp) override;
  // Replaces a service other than the local one, configures it (in memory
  // without a connection string) and loads the request's sources.
  grpc::Status SetupSchema(http::CallContext* ctx, const apiemulator::SetupSchemaRequest* req,
                           google::protobuf::Empty* resp) override;

 private:
  const ServerOptions options_;
  mutable absl::Mutex mu_;
  std::map<std::string, std::shared_ptr<ServiceState>> services_ ABSL_GUARDED_BY(mu_);
  std::string local_service_id_ ABSL_GUARDED_BY(mu_);
  engineenv::SchemaValidationMode local_mode_ ABSL_GUARDED_BY(mu_) = engineenv::SchemaValidationMode::UNSET;
};

}  // namespace tessaro::server
