// A service state: its configurations (an environment and the engine over
// it), the load road and reconfiguration.

#include <glog/logging.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "core/engine/blackhole/blackhole.h"
#include "core/engine/dummy/datasource.h"
#include "core/engine/dummy/store/memory/memory.h"
#include "core/engine/service.h"
#include "core/engine/sql/sql.h"
#include "core/engineapi/result/result.h"
#include "core/engineapi/env/pgdb/pgdb.h"
#include "core/operation/diff/diff.h"
#include "core/schema/compiler.h"
#include "core/schema/migrate/force/force.h"
#include "emulator/cli/config/env/env.h"
#include "emulator/server/postgres.h"
#include "emulator/server/server.h"
#include "lib/pg/pg.h"

namespace tessaro::server {

namespace {

Timers& TimersOf(const ServerOptions& options) { return options.timers ? *options.timers : Timers::Default(); }

// The environment of one configuration of service `id`.
std::shared_ptr<engineenv::Env> NewServiceEnv(const std::string& id, const ServerOptions& options,
                                              std::shared_ptr<engineenv::EmbeddingGenerator> vector_generator,
                                              const Settings& settings, std::shared_ptr<engineenv::DB> db) {
  engineenv::Builder b;
  b.Key = std::make_shared<const engineenv::ServiceKey>(engineenv::ServiceKey{"", "emulator", id});
  b.NewResolver = options.new_resolver;
  b.VectorGenerator = std::move(vector_generator);
  if (db != nullptr) b.SchemaValidationMode = settings.SchemaValidationMode;
  b.DB = std::move(db);
  b.EnableHalvornMLIntegration = settings.EnableHalvornMLIntegration;
  return b.InEmulator(options.previews).Build();
}

// An absent schema counts as an empty one.
source::Service Normalized(source::Service sources) {
  if (!sources.Schema) sources.Schema.emplace();
  return sources;
}

bool SameSources(const source::Service& a, const source::Service& b) {
  return a.Schema == b.Schema && a.Connectors == b.Connectors;
}

graphql::ErrorList Concat(graphql::ErrorList a, const graphql::ErrorList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A migration that a time-out stopped: the failure names the setting that
// bounds it.
base::Error NamingTheBound(base::Error err, const pgdb::Timeouts& timeouts) {
  const auto* timeout = base::As<pg::TimeoutError>(err);
  if (timeout == nullptr) return err;
  if (timeout->kind == pg::TimeoutError::Kind::kLock) {
    return base::Errorf(
        "%w\nAnother session held a lock the migration needs for longer than %s=%s allows: end that session's "
        "transaction (pg_stat_activity shows it) or raise the setting.",
        err, configenv::kStatementTimeoutVariable, absl::FormatDuration(timeouts.statement));
  }
  return base::Errorf("%w\nA migration statement ran longer than %s=%s allows: raise the setting for a longer one.",
                      err, configenv::kMigrationTimeoutVariable, absl::FormatDuration(timeouts.migration));
}

// What the log line of a failed migration adds to the failure, which names
// the statement that failed and the plan when one was applied.
std::string MigrationAdvice(const base::Error& err) {
  constexpr char kRetried[] = "The migration is tried again at the next reload, also when the sources are unchanged.";
  const auto* failed = base::As<force::SQLMigrationError>(err);
  if (failed == nullptr || failed->Plan == nullptr) return kRetried;
  constexpr char kRenamed[] =
      "a field whose type changes can come under a new name instead (with schemaValidation: COMPATIBLE under "
      "schema.datasource.postgresql in tessaro.yaml, the old column then keeps its data instead of being dropped).";
  // A column PostgreSQL has no automatic cast for (text to integer, say)
  // fails whatever its rows hold, so fixing rows alone never helps.
  if (const auto* pq = base::As<pg::Error>(err); pq != nullptr && pq->sqlstate == "42804") {
    std::string_view given = pq->hint;
    if (given.ends_with('.')) given.remove_suffix(1);
    std::string hint = given.empty() ? "" : base::Sprintf(" (PostgreSQL's hint: %s)", given);
    return base::Sprintf(
        "The statements before the failed one were applied and the rest were not, so operations on the changed "
        "tables may fail until a migration succeeds. %s PostgreSQL does not convert this column to its new type by "
        "itself, whatever its rows hold: to go on, run the failed statement in the database with a USING clause "
        "that converts each value%s, after fixing the rows that would not convert, and the next reload finds the "
        "column as the schema wants it; or %s",
        kRetried, hint, kRenamed);
  }
  return base::Sprintf(
      "The statements before the failed one were applied and the rest were not, so operations on the changed "
      "tables may fail until a migration succeeds. %s To go on, fix or delete the rows the statement fails on, in "
      "the database, or change the schema so that the rows fit: a new required field needs a @default, and %s",
      kRetried, kRenamed);
}

}  // namespace

// The stop switch of a state's retry thread.
struct ServiceState::Retry {
  absl::Mutex mu;
  absl::CondVar cv;
  bool stop ABSL_GUARDED_BY(mu) = false;

  // Waits `d` or until stopped; false when stopped.
  bool Sleep(absl::Duration d) {
    absl::MutexLock lock(&mu);
    const absl::Time until = absl::Now() + d;
    while (!stop && absl::Now() < until) cv.WaitWithDeadline(&mu, until);
    return !stop;
  }
  void Stop() {
    absl::MutexLock lock(&mu);
    stop = true;
    cv.SignalAll();
  }
};

struct ServiceState::SchemaTables {
  absl::Mutex mu;
  std::set<std::string> names ABSL_GUARDED_BY(mu);
  std::atomic<bool> missing{false};

  // Whether `relation` (as a statement wrote it, the planner qualifying it
  // with its schema) is a table of the schema.
  bool Declares(std::string_view relation) {
    if (size_t dot = relation.rfind('.'); dot != std::string_view::npos) relation.remove_prefix(dot + 1);
    absl::MutexLock lock(&mu);
    return names.contains(std::string(relation));
  }
};

ServiceState::ServiceState(std::string id, const ServerOptions& options)
    : id_(std::move(id)),
      options_(options),
      error_tracker_(ErrorTracker::New(TimersOf(options))),
      issue_tracker_(IssueTracker::New(TimersOf(options))),
      vector_generator_(std::make_shared<IssueReporterVectorGenerator>(options.vector_generator, issue_tracker_)),
      tables_(std::make_shared<SchemaTables>()) {
  // No database: operations that need data answer code 14 until a
  // configuration succeeds.
  live_.env = NewServiceEnv(id_, options_, vector_generator_, Settings{}, nullptr);
  live_.engine = engine::New(live_.env, blackholeengine::NewDataSource(blackholeengine::NotConfiguredResult(id_)));
}

ServiceState::~ServiceState() {
  absl::MutexLock lock(&load_mu_);
  if (retry_ != nullptr) retry_->Stop();
}

std::shared_ptr<engineenv::Env> ServiceState::env() const {
  absl::MutexLock lock(&settings_mu_);
  return live_.env;
}

std::shared_ptr<engine::Service> ServiceState::engine() const {
  absl::MutexLock lock(&settings_mu_);
  return live_.engine;
}

ServiceState::Live ServiceState::live() const {
  absl::MutexLock lock(&settings_mu_);
  return live_;
}

Settings ServiceState::settings() const {
  absl::MutexLock lock(&settings_mu_);
  return settings_;
}

Settings ServiceState::configured() const {
  absl::MutexLock lock(&settings_mu_);
  return connecting_ ? *connecting_ : settings_;
}

void ServiceState::set_settings(Settings settings) {
  absl::MutexLock lock(&settings_mu_);
  settings_ = std::move(settings);
}

void ServiceState::ReportDBConnectionError(const base::Error& err) {
  issue_tracker_->Report(apiemulator::EmulatorIssue::SQL_CONNECTION, apiemulator::EmulatorIssue::ALERT,
                         err.Message());
}

base::Result<std::shared_ptr<pg::Pool>> ServiceState::OpenDatabase(const Settings& settings) {
  base::Error err;
  if (settings.ConnectionString.empty()) {
    err = base::Errorf("no connection string provided; current settings: %#v", settings);
  } else {
    auto pool = ConnectPostgresDatasource(settings.ConnectionString, options_.timeouts.statement);
    if (pool.ok()) {
      // The pool keeps up to pg::kDefaultMaxIdle connections idle, so that
      // concurrent requests reuse connections and their prepared statements.
      (*pool)->SetMaxOpenConns(static_cast<int>(std::clamp<int64_t>(settings.MaxOpenConnection, 0, INT32_MAX)));
      return pool;
    }
    err = pool.error();
  }
  ReportDBConnectionError(err);
  return err;
}

void ServiceState::SetDeployedSources(source::Service sources) {
  absl::MutexLock lock(&load_mu_);
  deployed_sources_ = std::move(sources);
}

ev::ErrorsAndWarnings ServiceState::LoadSources(const source::Service& sources) {
  absl::MutexLock lock(&load_mu_);
  // After a failed migration the same sources load again, which retries the
  // migration: the data may have been fixed in the database meanwhile. So do
  // they once a table of theirs went missing (the database dropped and
  // created again, say): the migration creates it again.
  if (!failed_migration_.empty() || tables_->missing.load()) latest_sources_.reset();
  return LoadLocked(live(), sources);
}

bool ServiceState::MigrationFailed() const { return migration_failed_.load() || tables_->missing.load(); }

pgdb::UndefinedTable ServiceState::MissingTables() {
  return [tables = tables_, id = id_](const base::Error& err) -> base::Error {
    const std::string relation = pgdb::UndefinedRelation(err);
    if (relation.empty() || !tables->Declares(relation)) return err;
    if (!tables->missing.exchange(true)) {
      LOG(WARNING) << base::Sprintf(
          "service %q: the table %q of the schema is missing from the database; migrating again at the next reload",
          id, relation);
    }
    return base::Error(std::make_shared<engineenv::MissingTableError>(relation, err));
  };
}

ev::ErrorsAndWarnings ServiceState::LoadLocked(const Live& live, const source::Service& given) {
  source::Service sources = Normalized(given);
  if (latest_sources_ && SameSources(*latest_sources_, sources)) return {};
  latest_sources_ = sources;
  const std::string previous_failure = std::exchange(failed_migration_, std::string());
  migration_failed_.store(false);
  // Loads run to the end whoever asked for them.
  request::Context ctx;

  auto schema = compiler::Parse(live.env, *sources.Schema);
  if (schema->HasErrors()) {
    error_tracker_->Report(GQLErrSource::kSchemaErrs, schema->ErrorWarnings());
    return ev::ErrorsAndWarnings{schema->Errors, schema->Warnings};
  }
  error_tracker_->Report(GQLErrSource::kSchemaErrs, {});

  if (live.env->HasDB() && schema->Model != nullptr) {
    {
      // A table found missing from here on (during the migration, say) makes
      // the next load migrate again.
      std::set<std::string> names;
      for (const model::Object* o : schema->Model->SortedObjects()) {
        if (o->IsTable() && o->DBTable() != nullptr && o->DBTable()->RawSQL.empty()) names.insert(o->DBTable()->Name);
      }
      absl::MutexLock lock(&tables_->mu);
      tables_->names = std::move(names);
      tables_->missing.store(false);
    }
    if (base::Error err = force::Migrate(migrate::Context::Background(), *schema->Model)) {
      err = NamingTheBound(std::move(err), options_.timeouts);
      failed_migration_ = err.Message();
      migration_failed_.store(true);
      // A retry that fails the same way is no news on the issue stream.
      if (failed_migration_ != previous_failure) {
        issue_tracker_->Report(apiemulator::EmulatorIssue::SQL_MIGRATION, apiemulator::EmulatorIssue::ALERT,
                               failed_migration_);
      }
      LOG(ERROR) << base::Sprintf("%s failed to migrate schema: %v\n%s", engine::LogPrefix(live.engine.get()), err,
                                  MigrationAdvice(err));
    }
  }

  // The connectors are replaced in one step once the new ones compiled:
  // requests meanwhile find the old ones, never none. The schema compiled
  // above (same environment, same sources) serves the engine and the
  // evolution check: compiling it is most of a load's work.
  ev::ErrorsAndWarnings connectors = live.engine->ReloadResources(ctx, sources, schema);
  error_tracker_->Report(GQLErrSource::kConnectorErrs, connectors.ErrorWarnings());
  if (connectors.HasErrors()) return connectors;

  ev::ErrorsAndWarnings evolution = diff::Services(ctx, live.env, deployed_sources_, sources, schema);
  error_tracker_->Report(GQLErrSource::kEvolutionErrs, evolution.ErrorWarnings());
  return ev::ErrorsAndWarnings{Concat(connectors.Errors, evolution.Errors),
                               Concat(connectors.Warnings, evolution.Warnings)};
}

base::Error ServiceState::Configure(const Settings& settings) {
  if (settings == this->settings() && !reconnecting_.load()) return base::Error();
  absl::MutexLock lock(&load_mu_);
  // The latest configuration asked for wins over one still waiting.
  if (pending_ && *pending_ != settings) SetPending(std::nullopt);
  if (settings == this->settings()) return base::Error();
  return ConfigureLocked(settings);
}

void ServiceState::SetPending(std::optional<Settings> settings) {
  if (!settings || !pending_ || *pending_ != *settings) pending_reason_.clear();
  pending_ = std::move(settings);
  reconnecting_.store(pending_.has_value());
  absl::MutexLock lock(&settings_mu_);
  connecting_ = pending_;
}

base::Error ServiceState::ConfigureLocked(const Settings& settings, base::Result<std::shared_ptr<pg::Pool>>* retried) {
  Live next;
  std::shared_ptr<const engine::DataSource> data_source;
  if (settings.UseDummy) {
    next.env = NewServiceEnv(id_, options_, vector_generator_, settings, nullptr);
    data_source = dummyengine::NewDataSource(std::make_shared<memory::Store>());
  } else {
    if (retried == nullptr) {
      // Shown (masked) while it connects, which may take the connect time-out.
      absl::MutexLock lock(&settings_mu_);
      connecting_ = settings;
    }
    // A retry tells the trackers only of a new reason (Unreachable).
    auto pool = retried != nullptr ? std::move(*retried) : OpenDatabase(settings);
    if (!pool.ok()) {
      if (pg::Unavailable(pool.error())) Unreachable(settings, pool.error(), /*reported=*/retried == nullptr);
      // What is shown goes back to what still waits, if anything.
      SetPending(pending_);
      return pool.error();
    }
    (*pool)->SetMaxOpenConns(static_cast<int>(std::clamp<int64_t>(settings.MaxOpenConnection, 0, INT32_MAX)));
    next.env =
        NewServiceEnv(id_, options_, vector_generator_, settings, pgdb::New(*pool, options_.timeouts, MissingTables()));
    data_source = sqlengine::NewDataSource();
  }
  next.engine = engine::New(next.env, std::move(data_source));
  if (pending_) LOG(INFO) << base::Sprintf("service %q: connected to the database", id_);
  Install(std::move(next), settings);
  SetPending(std::nullopt);
  return base::Error();
}

void ServiceState::Install(Live next, const Settings& settings) {
  Live old = live();
  source::Service last_live = old.engine->Sources();
  std::optional<source::Service> latest = latest_sources_;
  latest_sources_.reset();

  // The new engine is loaded before it takes over, so requests meanwhile are
  // served by the old one, on its own database. An engine that never
  // compiled a schema has nothing live to carry over.
  if (old.engine->Schema() != nullptr) {
    if (auto diag = LoadLocked(next, last_live); diag.HasErrors()) {
      LOG(INFO) << base::Sprintf("%s while configuring to %#v, failed to reload last live sources: %v",
                                 engine::LogPrefix(next.engine.get()), settings, diag.Error());
    }
  }
  if (latest) {
    if (auto diag = LoadLocked(next, *latest); diag.HasErrors()) {
      LOG(INFO) << base::Sprintf("%s while configuring to %#v, failed to reload latest sources: %v",
                                 engine::LogPrefix(next.engine.get()), settings, diag.Error());
    }
  }
  {
    absl::MutexLock l(&settings_mu_);
    settings_ = settings;
    std::swap(live_, next);
  }
  // `next` now holds the old configuration: requests still running on it keep
  // their own references, and its pool closes when the last one lets go.
}

void ServiceState::Unreachable(const Settings& settings, const base::Error& err, bool reported) {
  // Without an owner no thread can hold the state while it retries.
  std::weak_ptr<ServiceState> self = weak_from_this();
  if (self.expired()) return;
  SetPending(settings);
  // Connection strings in the text are masked (ConnectPostgresDatasource);
  // libpq's own texts name no password.
  const std::string reason = err.Message();
  if (reason != pending_reason_) {
    pending_reason_ = reason;
    LOG(WARNING) << base::Sprintf("service %q: could not connect to the database: %s (trying again on its own)", id_,
                                  reason);
    if (!reported) ReportDBConnectionError(err);
    // A service without a database says why it has none, instead of
    // asking for a configuration it was given.
    const Settings current = this->settings();
    if (!current.UseDummy && current.ConnectionString.empty()) {
      Live next;
      next.env = NewServiceEnv(id_, options_, vector_generator_, Settings{}, nullptr);
      next.engine = engine::New(next.env, blackholeengine::NewDataSource(result::Statusf(
                                              grpc::StatusCode::UNAVAILABLE, "could not connect to the database: %s",
                                              reason)));
      Install(std::move(next), current);
    }
  }
  if (retry_ != nullptr) return;
  retry_ = std::make_shared<Retry>();
  std::thread([self, retry = retry_] {
    absl::Duration wait = kReconnectFirst;
    while (retry->Sleep(wait)) {
      std::shared_ptr<ServiceState> state = self.lock();
      if (state == nullptr || !state->RetryPending()) return;
      wait = std::min(wait * 2, kReconnectMost);
    }
  }).detach();
}

bool ServiceState::RetryPending() {
  std::optional<Settings> want;
  {
    absl::MutexLock lock(&load_mu_);
    want = pending_;
    if (!want) {
      retry_.reset();
      return false;
    }
  }
  // Connecting may take the connect time-out (a frozen server): the state is
  // not held meanwhile, so a newer configuration is applied at once and this
  // connection is then dropped.
  base::Result<std::shared_ptr<pg::Pool>> pool =
      ConnectPostgresDatasource(want->ConnectionString, options_.timeouts.statement);
  absl::MutexLock lock(&load_mu_);
  if (pending_ == want) {
    (void)ConfigureLocked(*want, &pool);
  } else if (pool.ok()) {
    (*pool)->Close();
  }
  if (pending_) return true;
  retry_.reset();
  return false;
}

}  // namespace tessaro::server
