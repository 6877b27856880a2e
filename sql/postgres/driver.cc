/*
 * Connects the migration interfaces to a PostgreSQL or CockroachDB server. Open asks the server
 * for its version, builds one Conn and picks the matching rules; the resulting Driver hands
 * inspection, diffing and planning to parts that share that Conn. Snapshot returns a function that
 * later inspects again, compares with the saved state and applies the difference with cascading
 * drops. That function points back at the Driver, so the Driver has to outlive it. Whether
 * Snapshot and CheckClean look at one schema or at the whole realm depends on conn_->schema.
 */
#include "sql/postgres/driver.h"

#include <random>
#include <thread>

#include "absl/time/clock.h"
#include "lib/base/stop.h"
#include "lib/base/strings.h"
#include "sql/internal/sqlx/sqlx.h"
#include "sql/postgres/internal/convert.h"

namespace tessaro::postgres {

using sqlschema::ChangePtr;
using sqlschema::Changes;
using sqlschema::Context;
using sqlschema::Owned;
using sqlschema::Realm;
using sqlschema::Schema;

namespace {

// The descending order puts server_version_num before crdb_version. Open relies on this: the first
// row is the version, and a second row marks CockroachDB.
constexpr const char* kVersionQuery =
    "SELECT setting FROM pg_settings WHERE name IN ('server_version_num', 'crdb_version') ORDER BY name DESC";

// A driver without the lock: what a CockroachDB server gets.
class NoLockDriver final : public sqlx::ScratchDriver, public DevNormalizer {
 public:
  explicit NoLockDriver(std::unique_ptr<postgres::Driver> d) : d_(std::move(d)) {}

  base::Error ApplyChanges(const Context& ctx, const Changes& changes,
                           const std::vector<sqlmigrate::PlanOption>& opts) override {
    return d_->ApplyChanges(ctx, changes, opts);
  }
  base::Error CheckClean(const Context& ctx, const sqlmigrate::TableIdent* revisions) override {
    return d_->CheckClean(ctx, revisions);
  }
  base::Result<sqlschema::ExecResult> ExecContext(const Context& ctx, std::string_view query,
                                                  const sqlschema::Args& args) override {
    return d_->ExecContext(ctx, query, args);
  }
  base::Result<Owned<Realm>> InspectRealm(const Context& ctx, const sqlschema::InspectRealmOption* opts) override {
    return d_->InspectRealm(ctx, opts);
  }
  base::Result<Owned<Schema>> InspectSchema(const Context& ctx, std::string_view name,
                                            const sqlschema::InspectOptions* opts) override {
    return d_->InspectSchema(ctx, name, opts);
  }
  base::Error NormalizeRealm(const Context& ctx, Realm* r, Owned<Realm>* out) override {
    return d_->NormalizeRealm(ctx, r, out);
  }
  base::Error NormalizeSchema(const Context& ctx, Schema* s, Owned<Schema>* out) override {
    return d_->NormalizeSchema(ctx, s, out);
  }
  base::Result<std::shared_ptr<sqlmigrate::Plan>> PlanChanges(
      const Context& ctx, std::string_view name, const Changes& changes,
      const std::vector<sqlmigrate::PlanOption>& opts) override {
    return d_->PlanChanges(ctx, name, changes, opts);
  }
  base::Result<std::unique_ptr<sqlschema::Rows>> QueryContext(const Context& ctx, std::string_view query,
                                                              const sqlschema::Args& args) override {
    return d_->QueryContext(ctx, query, args);
  }
  base::Result<Changes> RealmDiff(Realm* from, Realm* to, const std::vector<sqlschema::DiffOption>& opts) override {
    return d_->RealmDiff(from, to, opts);
  }
  base::Result<Changes> SchemaDiff(Schema* from, Schema* to, const std::vector<sqlschema::DiffOption>& opts) override {
    return d_->SchemaDiff(from, to, opts);
  }
  // The returned function points at the driver held in d_, so this wrapper has to live as long as
  // the function is in use.
  base::Result<sqlmigrate::RestoreFunc> Snapshot(const Context& ctx) override { return d_->Snapshot(ctx); }
  base::Result<Changes> TableDiff(sqlschema::Table* from, sqlschema::Table* to,
                                  const std::vector<sqlschema::DiffOption>& opts) override {
    return d_->TableDiff(from, to, opts);
  }

 private:
  std::unique_ptr<postgres::Driver> d_;
};

// An owned handle on the schema's realm.
Owned<Realm> RealmOf(const Owned<Schema>& s) { return Owned<Realm>(s, s->Realm); }

// Looks at contents only; attributes of the schema itself play no part.
bool EmptySchema(const Schema* s) {
  return s->Tables.empty() && s->Views.empty() && s->Funcs.empty() && s->Procs.empty() && s->Objects.empty();
}

// Polls with pg_try_advisory_lock, which answers at once instead of blocking, so that the timeout
// and the context can be checked between tries. The lock belongs to the session behind `c`, so the
// caller must pass a single connection and keep it open while the lock is needed.
base::Error acquire(const Context& ctx, sqlschema::ExecQuerier* c, uint32_t id, absl::Duration timeout) {
  absl::Time start = absl::Now();
  absl::Duration step = absl::Milliseconds(25);
  std::mt19937_64 rng(std::random_device{}());
  for (;;) {
    BASE_ASSIGN_OR_RETURN(
        std::unique_ptr<sqlschema::Rows> rows,
        c->QueryContext(ctx, "SELECT pg_try_advisory_lock($1)", {base::Value(static_cast<int64_t>(id))}));
    std::optional<bool> got;
    BASE_RETURN_IF_ERROR(sqlx::ScanOne(*rows, &got));
    if (got.value_or(false)) return {};
    // Checked after a failed try, so even a zero timeout makes one attempt.
    if (absl::Now() - start > timeout) return base::New("sql/schema: lock is held by other session");
    if (ctx.Done()) return base::ErrDeadlineExceeded();
    // The base wait grows as 25, 50, 100 and so on to 800 ms, then stays at 1 s.
    absl::Duration d = std::min(step, absl::Seconds(1));
    step *= 2;
    // The random extra keeps waiting sessions from retrying in step: with d = 25 ms the sleep lies
    // between 25 and just under 50 ms.
    std::uniform_int_distribution<int64_t> jitter(0, absl::ToInt64Microseconds(d) - 1);
    absl::SleepFor(d + absl::Microseconds(jitter(rng)));
  }
}

}  // namespace

// 32-bit FNV-1: multiply first, then xor, with unsigned wrap-around. Processes that should exclude
// each other must compute the same number, so a change here would let old and new builds hold "the
// same" lock together. Two names with equal hashes share one lock. Results can exceed the signed
// 32-bit range, as the empty name's 2166136261 does, which is why the queries pass the id as
// int64_t.
uint32_t LockID(std::string_view name) {
  uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    h *= 16777619u;
    h ^= c;
  }
  return h;
}

// Changes the drops in place and returns the same list, so a second call on it would add the
// clauses again. Only the listed drops at the top level are touched; a column drop inside a
// ModifyTable stays as it is.
Changes& withCascade(Changes& changes) {
  auto add = [](sqlschema::Change* c, sqlschema::ClauseList& extra) {
    // An earlier cascading drop may already have removed this object, and without IfExists the
    // later drop would then fail.
    extra.push_back(c->Owned().New<sqlschema::IfExists>());
    extra.push_back(c->Owned().New<Cascade>());
  };
  for (const ChangePtr& c : changes) {
    if (auto* x = dynamic_cast<sqlschema::DropTable*>(c.get())) add(x, x->Extra);
    if (auto* x = dynamic_cast<sqlschema::DropView*>(c.get())) add(x, x->Extra);
    if (auto* x = dynamic_cast<sqlschema::DropFunc*>(c.get())) add(x, x->Extra);
    if (auto* x = dynamic_cast<sqlschema::DropProc*>(c.get())) add(x, x->Extra);
    if (auto* x = dynamic_cast<sqlschema::DropObject*>(c.get())) add(x, x->Extra);
  }
  return changes;
}

// `handle` is borrowed, not owned, and has to outlive the returned driver. The version query runs
// before the Driver is built, because the choice of rules and inspector depends on its answer.
base::Result<std::unique_ptr<sqlmigrate::Driver>> Open(sqlschema::ExecQuerier* handle) {
  auto c = std::make_unique<internal::Conn>(handle);
  base::Result<std::unique_ptr<sqlschema::Rows>> rows = c->QueryContext(Context::Background(), kVersionQuery, {});
  if (!rows.ok()) return base::Errorf("postgres: scanning system variables: %w", rows.error());
  base::Result<std::vector<std::string>> settings = sqlx::ScanStrings(**rows);
  if (!settings.ok()) return base::Errorf("postgres: failed scanning rows: %w", settings.error());
  // One row is PostgreSQL, two are CockroachDB. The empty case must be refused before the first
  // row is read below.
  if (settings->empty() || settings->size() > 2) {
    return base::Errorf("postgres: unexpected number of rows: %d", static_cast<int>(settings->size()));
  }
  const std::string& text = (*settings)[0];
  int64_t version = 0;
  if (!base::ParseInt64(text, &version)) {
    return base::Errorf("postgres: malformed version: %s: %w", text,
                        base::Errorf("strconv.Atoi: parsing %q: invalid syntax", text));
  }
  // server_version_num counts 9.6.24 as 90624, which is refused, and 10.0 as 100000, which passes.
  if (version < 100000) return base::Errorf("postgres: unsupported postgres version: %d", version);
  c->version = static_cast<int>(version);
  c->crdb = settings->size() == 2;
  // Copied out first, because `c` is moved away in the next statement.
  bool crdb = c->crdb;
  auto d = std::make_unique<Driver>(std::move(c), crdb);
  if (crdb) return std::unique_ptr<sqlmigrate::Driver>(std::make_unique<NoLockDriver>(std::move(d)));
  return std::unique_ptr<sqlmigrate::Driver>(std::move(d));
}

// The parts keep raw pointers to the Conn, so conn_ is set first and must not be replaced later.
// The body has to use conn_, since `c` is empty after the move.
Driver::Driver(std::unique_ptr<internal::Conn> c, bool crdb) : conn_(std::move(c)) {
  if (crdb) {
    rules_ = std::make_unique<internal::CrdbDiffRules>(conn_.get());
    inspector_ = std::make_unique<internal::CrdbSchemaInspector>(conn_.get());
  } else {
    rules_ = std::make_unique<internal::DiffRules>(conn_.get());
    inspector_ = std::make_unique<internal::SchemaInspector>(conn_.get());
  }
  // differ_ points at the rules, so rules_ has to be set by now and stay in place.
  differ_ = std::make_unique<sqlx::Diff>(rules_.get());
  planner_ = std::make_unique<internal::PlanApply>(conn_.get());
}

base::Result<sqlschema::ExecResult> Driver::ExecContext(const Context& ctx, std::string_view query,
                                                        const sqlschema::Args& args) {
  return conn_->ExecContext(ctx, query, args);
}

base::Result<std::unique_ptr<sqlschema::Rows>> Driver::QueryContext(const Context& ctx, std::string_view query,
                                                                    const sqlschema::Args& args) {
  return conn_->QueryContext(ctx, query, args);
}

base::Result<Owned<Realm>> Driver::InspectRealm(const Context& ctx, const sqlschema::InspectRealmOption* opts) {
  return inspector_->InspectRealm(ctx, opts);
}

base::Result<Owned<Schema>> Driver::InspectSchema(const Context& ctx, std::string_view name,
                                                  const sqlschema::InspectOptions* opts) {
  return inspector_->InspectSchema(ctx, name, opts);
}

base::Result<Changes> Driver::RealmDiff(Realm* from, Realm* to, const std::vector<sqlschema::DiffOption>& opts) {
  return differ_->RealmDiff(from, to, opts);
}

base::Result<Changes> Driver::SchemaDiff(Schema* from, Schema* to, const std::vector<sqlschema::DiffOption>& opts) {
  return differ_->SchemaDiff(from, to, opts);
}

base::Result<Changes> Driver::TableDiff(sqlschema::Table* from, sqlschema::Table* to,
                                        const std::vector<sqlschema::DiffOption>& opts) {
  return differ_->TableDiff(from, to, opts);
}

base::Result<std::shared_ptr<sqlmigrate::Plan>> Driver::PlanChanges(const Context& ctx, std::string_view name,
                                                                    const Changes& changes,
                                                                    const std::vector<sqlmigrate::PlanOption>& opts) {
  return planner_->PlanChanges(ctx, name, changes, opts);
}

base::Error Driver::ApplyChanges(const Context& ctx, const Changes& changes,
                                 const std::vector<sqlmigrate::PlanOption>& opts) {
  return planner_->ApplyChanges(ctx, changes, opts);
}

// Takes a session-level advisory lock whose id is the hash of `name`. On success the returned
// function owns the connection and must be called to release the lock and close it.
base::Result<sqlschema::UnlockFunc> Driver::Lock(const Context& ctx, std::string_view name, absl::Duration timeout) {
  // Advisory locks belong to a session, so taking and releasing must go over the same connection;
  // one drawn anew for each query could be a different session.
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<sqlschema::ExecQueryCloser> single, sqlx::SingleConn(ctx, conn_->ExecQuerier));
  std::shared_ptr<sqlschema::ExecQueryCloser> c = std::move(single);
  const uint32_t id = LockID(name);
  if (base::Error err = acquire(ctx, c.get(), id, timeout)) {
    c->Close();
    return err;
  }
  // Uses a background context, because the caller's may have ended by the time the lock is
  // released.
  return sqlschema::UnlockFunc([c, id]() -> base::Error {
    base::Result<std::unique_ptr<sqlschema::Rows>> rows = c->QueryContext(
        Context::Background(), "SELECT pg_advisory_unlock($1)", {base::Value(static_cast<int64_t>(id))});
    std::optional<bool> released;
    // The answer is read before the connection closes, and the connection is closed whether or not
    // the query worked.
    base::Error err = rows.ok() ? sqlx::ScanOne(**rows, &released) : rows.error();
    c->Close();
    if (err) return err;
    // pg_advisory_unlock gives false when this session does not hold the lock.
    if (!released.value_or(false))
      return base::Errorf("sql/postgres: failed releasing lock %d", static_cast<int64_t>(id));
    return {};
  });
}

// Returns a restore function for an acceptable starting state, or a NotCleanError that carries the
// state found. Bound to a schema, it accepts one without tables. Otherwise it accepts a realm with
// no schemas, or with just a "public" that has no tables. Only tables are tested, so a view in
// "public" does not stop it; it becomes part of the state to restore.
base::Result<sqlmigrate::RestoreFunc> Driver::Snapshot(const Context& ctx) {
  if (!conn_->schema.empty()) {
    BASE_ASSIGN_OR_RETURN(Owned<Schema> s, InspectSchema(ctx, conn_->schema, nullptr));
    if (!s->Tables.empty()) {
      return sqlmigrate::NewNotCleanError(base::Sprintf("found table %q in connected schema", s->Tables[0]->Name),
                                          RealmOf(s));
    }
    return SchemaRestoreFunc(s);
  }
  BASE_ASSIGN_OR_RETURN(Owned<Realm> r, InspectRealm(ctx, nullptr));
  // This only builds the function; no SQL runs until it is called, so making it before the checks
  // below has no effect on the database.
  sqlmigrate::RestoreFunc restore = RealmRestoreFunc(r);
  if (r->Schemas.empty()) return restore;
  if (r->Schemas.size() == 1 && r->Schemas[0]->Name == "public") {
    if (!r->Schemas[0]->Tables.empty()) {
      return sqlmigrate::NewNotCleanError(
          base::Sprintf("found table %q in schema %q", r->Schemas[0]->Tables[0]->Name, "public"), r);
    }
    return restore;
  }
  return sqlmigrate::NewNotCleanError(base::Sprintf("found schema %q", r->Schemas[0]->Name), r);
}

// Keeps the snapshot alive inside the returned function and inspects afresh on each call, so
// whatever was added since then shows up in the diff from current to desired and is dropped.
sqlmigrate::RestoreFunc Driver::SchemaRestoreFunc(Owned<Schema> desired) {
  return [this, desired](const Context& ctx) -> base::Error {
    BASE_ASSIGN_OR_RETURN(Owned<Schema> current, InspectSchema(ctx, desired->Name, nullptr));
    BASE_ASSIGN_OR_RETURN(Changes changes, SchemaDiff(current.get(), desired.get(), {}));
    return ApplyChanges(ctx, withCascade(changes), {});
  };
}

// Works like SchemaRestoreFunc for the whole realm, with a shortcut for an empty "public". The
// first call may swap the desired realm for one without schemas; the diff then drops "public", and
// a separate step adds it back.
sqlmigrate::RestoreFunc Driver::RealmRestoreFunc(Owned<Realm> desired) {
  struct Target {
    Owned<Realm> realm;
    // Dropping "public" with everything in it and creating it again is
    // quicker than emptying it object by object.
    Schema* recreate = nullptr;
  };
  // Held by shared pointer so that the swap made in the first call is still there in later calls
  // and in copies of the function.
  auto target = std::make_shared<Target>();
  target->realm = std::move(desired);
  return [this, target](const Context& ctx) -> base::Error {
    Realm* r = target->realm.get();
    // Once recreate is set this block is skipped, but the steps below keep using the swapped realm
    // and add "public" again each time.
    if (!conn_->crdb && target->recreate == nullptr && r->Schemas.size() == 1 && r->Schemas[0]->Name == "public" &&
        EmptySchema(r->Schemas[0])) {
      target->recreate = r->Schemas[0];
      Realm* bare = sqlschema::ArenaOf(r).New<Realm>();
      // Attributes and objects are carried over so that the diff does not take them for removed.
      bare->Attrs = r->Attrs;
      bare->Objects = r->Objects;
      target->realm = Owned<Realm>(target->realm, bare);
    }
    // Wrapped in a lambda so that an early return ends only this part and the step below still
    // runs.
    base::Error err = [&]() -> base::Error {
      BASE_ASSIGN_OR_RETURN(Owned<Realm> current, InspectRealm(ctx, nullptr));
      BASE_ASSIGN_OR_RETURN(Changes changes, RealmDiff(current.get(), target->realm.get(), {}));
      return ApplyChanges(ctx, withCascade(changes), {});
    }();
    // Runs after a failure too, because "public" may already have been dropped by then and would
    // otherwise stay missing. Both errors are reported together.
    if (target->recreate != nullptr) {
      auto add = std::make_shared<sqlschema::AddSchema>(target->recreate);
      add->Extra.push_back(add->Owned().New<sqlschema::IfExists>());
      err = base::Join({err, ApplyChanges(ctx, {add}, {})});
    }
    return err;
  };
}

// Accepts a database that is empty or holds nothing but the revisions table. Without `revisions`
// the name is empty and matches no real table, so a table found in scope makes the database
// unclean.
base::Error Driver::CheckClean(const Context& ctx, const sqlmigrate::TableIdent* revisions) {
  sqlmigrate::TableIdent rev = revisions != nullptr ? *revisions : sqlmigrate::TableIdent{};
  if (!conn_->schema.empty()) {
    BASE_ASSIGN_OR_RETURN(Owned<Schema> s, InspectSchema(ctx, conn_->schema, nullptr));
    if (s->Tables.empty()) return {};
    // Here an empty rev.Schema fits whichever schema is connected; in the realm check below it
    // fits none.
    if ((rev.Schema.empty() || s->Name == rev.Schema) && s->Tables.size() == 1 && s->Tables[0]->Name == rev.Name) {
      return {};
    }
    return sqlmigrate::NewNotCleanError(base::Sprintf("found table %q in schema %q", s->Tables[0]->Name, s->Name),
                                        RealmOf(s));
  }
  BASE_ASSIGN_OR_RETURN(Owned<Realm> r, InspectRealm(ctx, nullptr));
  for (const Schema* s : r->Schemas) {
    if (s->Name == "public" && s->Tables.empty()) continue;
    // A schema other than "public" is refused even when it has no tables, rev.Schema included.
    // Past this point there is at least one table, which the Tables[0] below depends on.
    if (s->Tables.empty() || s->Name != rev.Schema) {
      return sqlmigrate::NewNotCleanError(base::Sprintf("found schema %q", s->Name), r);
    }
    // With rev set to table "r" in "public", a "public" that holds "r" and "t" fails here, and one
    // that holds only "t" fails at the next test.
    if (s->Tables.size() > 1) {
      return sqlmigrate::NewNotCleanError(
          base::Sprintf("found %d tables in schema %q", static_cast<int>(s->Tables.size()), s->Name), r);
    }
    if (s->Tables[0]->Name != rev.Name) {
      return sqlmigrate::NewNotCleanError(base::Sprintf("found table %q in schema %q", s->Tables[0]->Name, s->Name), r);
    }
  }
  return {};
}

// The DevDriver lives for this call only and works through this very driver, so normalizing runs
// on the connected database.
base::Error Driver::NormalizeRealm(const Context& ctx, Realm* r, Owned<Realm>* out) {
  sqlx::DevDriver dev;
  dev.ScratchDriver = this;
  return dev.NormalizeRealm(ctx, r, out);
}

base::Error Driver::NormalizeSchema(const Context& ctx, Schema* s, Owned<Schema>* out) {
  sqlx::DevDriver dev;
  dev.ScratchDriver = this;
  // Points an enum at the schema handed in with it; other kinds of objects are left as they are.
  dev.AdjustObject = [](Schema* s, sqlschema::Object* o) {
    if (auto* e = dynamic_cast<sqlschema::EnumType*>(o)) e->Schema = s;
  };
  return dev.NormalizeSchema(ctx, s, out);
}

// The number as the server gives it, so 15.4 comes out as "150004".
std::string Driver::Version() const { return std::to_string(conn_->version); }

base::Result<std::string> Driver::FormatType(const sqlschema::Type* t) const {
  return internal::FormatType(t);
}

base::Result<sqlschema::Type*> ParseType(sqlschema::Arena& arena, std::string_view text) {
  return internal::ParseType(arena, text);
}

base::Result<sqlschema::Type*> Driver::ParseType(sqlschema::Arena& arena, std::string_view text) const {
  return internal::ParseType(arena, text);
}

// Options are applied in order, so a later one overrides an earlier one. SchemaQualifier is handed
// on as the optional itself, which keeps "set to empty" apart from "not set".
sqlx::Builder Driver::StmtBuilder(const std::vector<sqlmigrate::PlanOption>& opts) const {
  sqlmigrate::PlanOptions o = sqlmigrate::NewPlanOptions(opts);
  return sqlx::Builder::Postgres(o.SchemaQualifier, o.Indent);
}

// Turns on the three switches, so function bodies and blocks with their own ";" stay whole. The
// statements hold copies, so `text` is needed only during the call.
base::Result<std::vector<sqlmigrate::Stmt>> Driver::ScanStmts(std::string_view text) const {
  sqlmigrate::Scanner s;
  s.BeginBlocks = s.AtomicBodies = s.DollarQuotes = true;
  return s.Scan(text);
}

}  // namespace tessaro::postgres
