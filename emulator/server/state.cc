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
#include "core/schema/migrate/migrate.h"
#include "emulator/cli/config/env/env.h"
#include "emulator/server/postgres.h"
#include "emulator/server/server.h"
#include "lib/pg/pg.h"
#include "sql/schema/schema.h"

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

// Sets the ceiling of a service's new pool: `max_open` when positive, else
// what the server leaves (pg::ServerSlots::Ceiling), which the pool follows
// (pg::Pool::FollowServerSlots: read again after a restart, lowered when the
// server refuses a connection below it, raised when others left), so that
// the service never takes the slots other sessions need: another role's, a
// psql, the superuser's reserved ones. A burst larger than the ceiling waits
// for connections to come back. The pool keeps up to pg::kDefaultMaxIdle of
// them idle (below the ceiling), so that concurrent requests reuse
// connections and their prepared statements.
void LimitPool(const std::string& id, pg::Pool& pool, int64_t max_open, absl::Duration timeout) {
  if (max_open > 0) {
    pool.SetMaxOpenConns(static_cast<int>(std::min<int64_t>(max_open, INT32_MAX)));
    return;
  }
  base::Result<pg::ServerSlots> slots = pool.FollowServerSlots(
      [id](int ceiling, const std::string& why) {
        LOG(INFO) << base::Sprintf("service %q: the database pool opens at most %d connections (%s)", id, ceiling,
                                   why);
      },
      pg::Interrupt{.timeout = timeout});
  if (!slots.ok()) {
    LOG(WARNING) << base::Sprintf(
        "service %q: could not read the database server's connection slots, so its pool has no ceiling until a "
        "new connection reads them: %v",
        id, slots.error());
  }
}

// The tables and columns the migration gives the database for `m` (none
// when they cannot be worked out: then the migration fails and says why).
std::vector<pgdb::DeclaredTable> DeclaredTables(const model::Model& m) {
  std::vector<pgdb::DeclaredTable> out;
  base::Result<sqlschema::Owned<sqlschema::Realm>> desired = migrate::modelToSchema(m, m.Env().SchemaName);
  if (!desired.ok()) return out;
  for (const sqlschema::Schema* schema : (*desired)->Schemas) {
    for (const sqlschema::Table* table : schema->Tables) {
      pgdb::DeclaredTable t{.schema = schema->Name, .name = table->Name};
      for (const sqlschema::Column* c : table->Columns) t.columns.push_back(c->Name);
      out.push_back(std::move(t));
    }
  }
  return out;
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

ServiceState::ServiceState(std::string id, const ServerOptions& options)
    : id_(std::move(id)),
      options_(options),
      error_tracker_(ErrorTracker::New(TimersOf(options))),
      issue_tracker_(IssueTracker::New(TimersOf(options))),
      vector_generator_(std::make_shared<IssueReporterVectorGenerator>(options.vector_generator, issue_tracker_)),
      declared_(std::make_shared<pgdb::DeclaredSchema>(base::Sprintf("service %q", id_))) {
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
      LimitPool(id_, **pool, settings.MaxOpenConnection, options_.timeouts.statement);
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
  if (!failed_migration_.empty() || declared_->missing()) latest_sources_.reset();
  return LoadLocked(live(), sources);
}

bool ServiceState::MigrationFailed() const { return migration_failed_.load() || declared_->missing(); }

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
    // A table or column found missing from here on (during the migration,
    // say) makes the next load migrate again.
    declared_->Set(DeclaredTables(*schema->Model));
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
    if (retried != nullptr) LimitPool(id_, **pool, settings.MaxOpenConnection, options_.timeouts.statement);
    next.env =
        NewServiceEnv(id_, options_, vector_generator_, settings, pgdb::New(*pool, options_.timeouts, declared_));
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
