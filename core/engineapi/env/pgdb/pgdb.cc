/*
 * Implements the engine's database interfaces on a PostgreSQL pool. Arguments become pg::Params,
 * the request's limits become a pg::Interrupt, and results are wrapped as Rows or ExecResult.
 * Callers' statements run through DriftCheck::Run, which consults the catalogue when one fails on
 * an unknown table or column and answers with a MissingSchemaError if declared objects it mentions
 * are absent. A PgDB shares one DriftCheck with the statements and transactions it creates. The
 * DeclaredSchema behind it holds what should exist and what was found missing, until Set replaces
 * the first and clears the second.
 */
#include "core/engineapi/env/pgdb/pgdb.h"

#include <glog/logging.h>

#include <algorithm>
#include <set>
#include <utility>

#include "core/engineapi/request/cancel.h"
#include "lib/base/format.h"

namespace tessaro::pgdb {

namespace {

// When a statement run for `ctx` stops: the caller's deadline and
// cancellation, and the database's time-outs.
pg::Interrupt InterruptOf(const request::Context& ctx, const Timeouts& timeouts) {
  pg::Interrupt in;
  // A schema change may run for the migration time-out, but its lock waits are held to the
  // shorter-lived statement setting, so that it does not queue on a busy table for as long as it
  // may run. Other statements get the statement time-out for the whole run.
  if (request::IsSchemaChange(ctx)) {
    in.timeout = timeouts.migration;
    in.lock_timeout = timeouts.statement;
  } else {
    in.timeout = timeouts.statement;
  }
  if (const request::Cancellation* c = request::CancellationOf(ctx)) {
    // The largest time point stands for no deadline. The field then keeps its default, which
    // LookFor still lowers for its own query.
    if (c->deadline != std::chrono::system_clock::time_point::max()) in.deadline = absl::FromChrono(c->deadline);
    if (c->cancelled) in.cancelled = c->cancelled;
  }
  return in;
}

// A whole result, read forwards.
class PgRows final : public engineenv::Rows {
 public:
  explicit PgRows(pg::Rows r) : r_(std::move(r)) {}

  bool Next() override {
    // next_ is the row to hand out and cur_ the one RawColumn reads. With two rows cur_ becomes 0,
    // then 1; the third call returns false and leaves it at 1.
    if (closed_ || next_ >= r_.size()) return false;
    cur_ = next_++;
    return true;
  }
  // The whole result arrived before this object was made, so reading on cannot fail half-way.
  base::Error Err() override { return base::Error(); }
  base::Result<std::vector<std::string>> Columns() override {
    if (closed_) return base::New("sql: Rows are closed");
    return r_.column_names();
  }
  base::Result<std::optional<std::string>> RawColumn(int index) override {
    if (closed_) return base::New("sql: Rows are closed");
    if (cur_ >= r_.size()) return base::New("sql: Scan called without calling Next");
    if (index < 0 || static_cast<size_t>(index) >= r_.columns()) {
      return base::Errorf("sql: column index %d out of range [0, %d)", index, r_.columns());
    }
    return r_.Cell(cur_, index);
  }
  base::Error Close() override {
    // Only marks the rows as closed, so closing twice is harmless. The memory goes with the
    // object.
    closed_ = true;
    return base::Error();
  }

 private:
  pg::Rows r_;
  size_t next_ = 0;
  // The largest size_t, so the range check in RawColumn refuses every read until Next has chosen a
  // row. On an empty result it stays that way.
  size_t cur_ = static_cast<size_t>(-1);
  bool closed_ = false;
};

// How long a look in the catalogue after a failure may take (connecting,
// or waiting for another caller's look), within the bounds of its request:
// the failure itself is told whatever the look finds.
constexpr absl::Duration kLookBound = absl::Seconds(5);

}  // namespace

// A text search, not a parse: the names must appear in `sql` as QuoteIdentifier writes them. An
// entry with a column needs both its table and its column somewhere in the text; one without a
// column needs the table alone. The schema takes no part in the match. If column email of table
// user is missing, a statement with "user" and "email" matches, and one with "user" and "id" does
// not.
std::vector<engineenv::MissingObject> MentionedIn(std::string_view sql,
                                                 const std::vector<engineenv::MissingObject>& missing) {
  std::vector<engineenv::MissingObject> out;
  for (const engineenv::MissingObject& o : missing) {
    if (sql.find(pg::QuoteIdentifier(o.table)) == std::string_view::npos) continue;
    if (!o.column.empty() && sql.find(pg::QuoteIdentifier(o.column)) == std::string_view::npos) continue;
    out.push_back(o);
  }
  return out;
}

namespace {

// Recognises, in a failed statement, tables and columns of the schema that
// the database lacks (DeclaredSchema).
class DriftCheck {
 public:
  // `declared` may be null, which turns the check off: Run then passes on the first outcome as it
  // is.
  DriftCheck(std::shared_ptr<pg::Pool> pool, std::shared_ptr<DeclaredSchema> declared, Timeouts timeouts)
      : pool_(std::move(pool)), declared_(std::move(declared)), timeouts_(timeouts) {}

  // Runs the statement `sql` (`run`) and gives its outcome as its caller
  // gets it. A statement refused on a table or column while the catalogue
  // then shows every declared one present may have met a migration
  // restoring them: when `repeatable` (outside a transaction) and the server
  // refused it before running any of it (pg::RefusedBeforeRunning), it runs
  // once more. One that failed while it ran (a trigger's query naming an
  // unknown column) may have done part of its work, and is never sent again.
  template <class F>
  auto Run(const request::Context& ctx, std::string_view sql, bool repeatable, F&& run) const -> decltype(run()) {
    decltype(run()) r = run();
    for (int attempt = 0;; ++attempt) {
      if (r.ok() || declared_ == nullptr) return r;
      const std::string sqlstate = pg::SQLState(r.error());
      // PostgreSQL's codes for an undefined table (42P01) and an undefined column (42703). Any
      // other failure goes back unchanged and costs no catalogue query.
      if (sqlstate != "42P01" && sqlstate != "42703") return r;
      bool all_present = false;
      std::vector<engineenv::MissingObject> missing = LookFor(ctx, sql, &all_present);
      if (!missing.empty()) {
        // The server's own error travels inside the new one, so the original cause is not lost.
        return base::Error(std::make_shared<engineenv::MissingSchemaError>(std::move(missing), r.error()));
      }
      // The attempt count allows one repeat. If the second run fails the same way, the catalogue
      // is looked at again, so objects that vanished in between are still reported, but the
      // statement is not sent a third time.
      if (!all_present || !repeatable || attempt > 0 || !pg::RefusedBeforeRunning(r.error())) return r;
      r = run();
    }
  }

 private:
  // The missing objects that `sql` mentions: those found before, else those
  // the catalogue shows missing now. `all_present` is set when the
  // catalogue shows none missing. The look never waits for a connection of
  // the pool (pg::Pool::ExecAside): the caller may hold the last one, inside
  // a transaction. One look runs at a time; the callers that failed
  // meanwhile find what it found.
  std::vector<engineenv::MissingObject> LookFor(const request::Context& ctx, std::string_view sql,
                                                bool* all_present) const {
    // Objects already known to be missing answer without a query, so repeated failures on the same
    // table stay cheap.
    std::vector<engineenv::MissingObject> missing = declared_->FoundIn(sql);
    if (!missing.empty()) return missing;
    std::shared_ptr<const std::vector<DeclaredTable>> tables = declared_->tables();
    // With nothing declared there is nothing to compare. `all_present` stays false, so Run does
    // not repeat the statement.
    if (tables == nullptr || tables->empty()) return {};
    pg::Interrupt in = InterruptOf(ctx, timeouts_);
    // The earlier of the two limits counts: a request with 2 seconds left gets 2, one with 30 gets
    // 5. The same deadline covers both the wait below and the query.
    in.deadline = std::min(in.deadline, absl::Now() + kLookBound);
    {
      absl::MutexLock lock(&look_mu_);
      // Waiting releases the mutex. False means the deadline passed while another look was still
      // running; the caller then gets its original error. This return comes before `done` exists,
      // so it cannot clear a turn that belongs to someone else.
      if (!look_mu_.AwaitWithDeadline(absl::Condition(&no_look_), in.deadline)) return {};
      // Takes the turn. The flag, not the mutex, is held during the query, because a caller
      // blocked on the mutex itself could not give up at its deadline.
      no_look_ = false;
    }
    // Gives the turn back on every return below. Releasing the mutex makes absl check the waiters'
    // condition again, so no explicit signal is needed.
    struct Done {
      const DriftCheck& check;
      ~Done() {
        absl::MutexLock lock(&check.look_mu_);
        check.no_look_ = true;
      }
    } done{*this};
    // Asked again because another look may have ended while this caller waited. Its findings are
    // recorded before its turn ends, so they are visible by now.
    missing = declared_->FoundIn(sql);
    if (!missing.empty()) return missing;
    base::Result<std::vector<engineenv::MissingObject>> found = FindMissing(*pool_, *tables, in);
    if (!found.ok()) {
      // A failed look is logged and otherwise ignored: `all_present` stays false, and Run returns
      // the statement's own error without a repeat.
      LOG(WARNING) << base::Sprintf("looking for tables and columns missing from the database: %v", found.error());
      return {};
    }
    *all_present = found->empty();
    // Empty with `all_present` set, which is the one outcome that lets Run send the statement
    // again.
    if (found->empty()) return {};
    // Records all that was found, not just what this statement mentions, so later failures on the
    // other objects need no look of their own.
    declared_->Found(*found);
    // A statement that mentions none of them failed for a reason of its own
    // (a table the schema does not declare).
    return MentionedIn(sql, *found);
  }

  std::shared_ptr<pg::Pool> pool_;
  std::shared_ptr<DeclaredSchema> declared_;
  Timeouts timeouts_;
  mutable absl::Mutex look_mu_;
  // True while nobody is looking. Mutable, like its mutex, because the check is shared as const.
  mutable bool no_look_ ABSL_GUARDED_BY(look_mu_) = true;
};

base::Result<std::unique_ptr<engineenv::Rows>> ToRows(base::Result<pg::Rows> r) {
  if (!r.ok()) return r.error();
  return std::unique_ptr<engineenv::Rows>(std::make_unique<PgRows>(std::move(r).value()));
}

base::Result<engineenv::ExecResult> ToExecResult(const base::Result<pg::Rows>& r) {
  if (!r.ok()) return r.error();
  return engineenv::ExecResult{r->rows_affected()};
}

class PgStmt final : public engineenv::Stmt {
 public:
  PgStmt(std::shared_ptr<pg::Stmt> s, Timeouts timeouts, std::shared_ptr<const DriftCheck> check)
      : s_(std::move(s)), timeouts_(timeouts), check_(std::move(check)) {}
  // Lets a transaction run the prepared statement on its own connection, through TxStmt::Run.
  const pg::Stmt& pg_stmt() const { return *s_; }

  base::Result<std::unique_ptr<engineenv::Rows>> QueryContext(const request::Context& ctx,
                                                              const engineenv::Args& args) override {
    BASE_ASSIGN_OR_RETURN(pg::Params params, ToParams(args));
    // Outside a transaction, so the statement may be repeated. The parameters are captured by
    // reference and serve both runs; Run returns before they go out of scope.
    return ToRows(check_->Run(ctx, s_->sql(), true, [&] { return s_->Exec(params, InterruptOf(ctx, timeouts_)); }));
  }
  base::Result<engineenv::ExecResult> ExecContext(const request::Context& ctx, const engineenv::Args& args) override {
    BASE_ASSIGN_OR_RETURN(pg::Params params, ToParams(args));
    return ToExecResult(
        check_->Run(ctx, s_->sql(), true, [&] { return s_->Exec(params, InterruptOf(ctx, timeouts_)); }));
  }
  base::Error Close() override {
    s_->Close();
    return base::Error();
  }

 private:
  std::shared_ptr<pg::Stmt> s_;
  Timeouts timeouts_;
  std::shared_ptr<const DriftCheck> check_;
};

class PgTx;

// A statement of the pool bound to one transaction: it runs on the
// transaction's connection. Closing the binding leaves the statement open.
class TxStmt final : public engineenv::Stmt {
 public:
  // Shares ownership of the transaction, which therefore lives at least as long as any statement
  // bound to it. `s` must be a PgStmt, as StmtContext has checked.
  TxStmt(std::shared_ptr<PgTx> t, std::shared_ptr<engineenv::Stmt> s) : tx_(std::move(t)), s_(std::move(s)) {}

  base::Result<std::unique_ptr<engineenv::Rows>> QueryContext(const request::Context& ctx,
                                                              const engineenv::Args& args) override;
  base::Result<engineenv::ExecResult> ExecContext(const request::Context& ctx, const engineenv::Args& args) override;
  base::Error Close() override { return base::Error(); }

 private:
  base::Result<pg::Rows> Run(const request::Context& ctx, const engineenv::Args& args);
  std::shared_ptr<PgTx> tx_;
  std::shared_ptr<engineenv::Stmt> s_;  // keeps the statement alive while bound
};

class PgTx final : public engineenv::Tx, public std::enable_shared_from_this<PgTx> {
 public:
  // Must be owned by a shared_ptr, as BeginTx arranges, because StmtContext calls
  // shared_from_this.
  PgTx(std::unique_ptr<pg::Tx> t, Timeouts timeouts, std::shared_ptr<const DriftCheck> check)
      : t_(std::move(t)), timeouts_(timeouts), check_(std::move(check)) {}

  base::Error Commit() override { return t_->Commit(); }
  base::Error Rollback() override { return t_->Rollback(); }
  base::Result<std::shared_ptr<engineenv::Stmt>> StmtContext(const request::Context&,
                                                             const std::shared_ptr<engineenv::Stmt>& s) override {
    // The cast gives null for a null statement and for one already bound to a transaction
    // (TxStmt), so both are refused. The unchecked cast in TxStmt::Run depends on this test.
    if (dynamic_cast<const PgStmt*>(s.get()) == nullptr) {
      return base::New("sql: statement was not prepared on this database");
    }
    return std::shared_ptr<engineenv::Stmt>(std::make_shared<TxStmt>(shared_from_this(), s));
  }
  base::Result<engineenv::ExecResult> ExecContext(const request::Context& ctx, std::string_view query,
                                                  const engineenv::Args& args) override {
    BASE_ASSIGN_OR_RETURN(pg::Params params, ToParams(args));
    // Not repeatable: after an error PostgreSQL refuses further commands in the transaction until
    // it is rolled back, so a second run could not succeed.
    return ToExecResult(
        check_->Run(ctx, query, false, [&] { return t_->Exec(query, params, InterruptOf(ctx, timeouts_)); }));
  }
  base::Result<std::unique_ptr<engineenv::Rows>> QueryContext(const request::Context& ctx, std::string_view query,
                                                              const engineenv::Args& args) override {
    BASE_ASSIGN_OR_RETURN(pg::Params params, ToParams(args));
    return ToRows(
        check_->Run(ctx, query, false, [&] { return t_->Exec(query, params, InterruptOf(ctx, timeouts_)); }));
  }

  base::Result<pg::Rows> RunStmt(const request::Context& ctx, const pg::Stmt& s, const pg::Params& params) {
    // The transaction supplies the connection and the statement only its text and plan. The drift
    // check reads that text, so a bound statement reports missing objects just as plain text does.
    return check_->Run(ctx, s.sql(), false, [&] { return t_->ExecStmt(s, params, InterruptOf(ctx, timeouts_)); });
  }

 private:
  std::unique_ptr<pg::Tx> t_;
  Timeouts timeouts_;
  std::shared_ptr<const DriftCheck> check_;
};

// Defined after PgTx, because it calls a member of that class and needs the complete type.
base::Result<pg::Rows> TxStmt::Run(const request::Context& ctx, const engineenv::Args& args) {
  BASE_ASSIGN_OR_RETURN(pg::Params params, ToParams(args));
  return tx_->RunStmt(ctx, static_cast<const PgStmt&>(*s_).pg_stmt(), params);
}

base::Result<std::unique_ptr<engineenv::Rows>> TxStmt::QueryContext(const request::Context& ctx,
                                                                    const engineenv::Args& args) {
  return ToRows(Run(ctx, args));
}

base::Result<engineenv::ExecResult> TxStmt::ExecContext(const request::Context& ctx, const engineenv::Args& args) {
  return ToExecResult(Run(ctx, args));
}

class PgDB final : public engineenv::DB {
 public:
  // pool_ is declared before check_ and so is set first. The check must copy from the member,
  // since the parameter has been moved from by then.
  PgDB(std::shared_ptr<pg::Pool> pool, Timeouts timeouts, std::shared_ptr<DeclaredSchema> declared)
      : pool_(std::move(pool)),
        timeouts_(timeouts),
        check_(std::make_shared<const DriftCheck>(pool_, std::move(declared), timeouts)) {}

  base::Result<std::shared_ptr<engineenv::Tx>> BeginTx(const request::Context& ctx,
                                                       const engineenv::TxOptions& options) override {
    pg::TxOptions o;
    o.read_only = options.read_only;
    switch (options.isolation) {
      case engineenv::TxOptions::Isolation::kDefault:
        o.isolation = pg::TxOptions::Isolation::kDefault;
        break;
      // PostgreSQL runs READ UNCOMMITTED as READ COMMITTED.
      case engineenv::TxOptions::Isolation::kReadUncommitted:
      case engineenv::TxOptions::Isolation::kReadCommitted:
        o.isolation = pg::TxOptions::Isolation::kReadCommitted;
        break;
      case engineenv::TxOptions::Isolation::kRepeatableRead:
        o.isolation = pg::TxOptions::Isolation::kRepeatableRead;
        break;
      case engineenv::TxOptions::Isolation::kSerializable:
        o.isolation = pg::TxOptions::Isolation::kSerializable;
        break;
    }
    // Opening a transaction names no table, so it bypasses the drift check. The request's limits
    // still apply.
    BASE_ASSIGN_OR_RETURN(std::unique_ptr<pg::Tx> t, pool_->Begin(o, InterruptOf(ctx, timeouts_)));
    return std::shared_ptr<engineenv::Tx>(std::make_shared<PgTx>(std::move(t), timeouts_, check_));
  }
  base::Error Close() override { return pool_->Close(); }
  base::Result<engineenv::ExecResult> ExecContext(const request::Context& ctx, std::string_view query,
                                                  const engineenv::Args& args) override {
    BASE_ASSIGN_OR_RETURN(pg::Params params, ToParams(args));
    return ToExecResult(
        check_->Run(ctx, query, true, [&] { return pool_->Exec(query, params, InterruptOf(ctx, timeouts_)); }));
  }
  base::Error PingContext(const request::Context& ctx) override {
    // Needs no table and no parameters, so it goes straight to the pool; any failure is about the
    // connection or the request's limits.
    return pool_->Exec("SELECT 1", {}, InterruptOf(ctx, timeouts_)).error();
  }
  base::Result<std::shared_ptr<engineenv::Stmt>> PrepareContext(const request::Context& ctx,
                                                                std::string_view query) override {
    auto prepare = [&] { return pool_->Prepare(query, InterruptOf(ctx, timeouts_)); };
    // The server resolves table and column names when it prepares, so a missing one already shows
    // here. Preparing changes no data and can be repeated.
    BASE_ASSIGN_OR_RETURN(std::shared_ptr<pg::Stmt> s, check_->Run(ctx, query, true, prepare));
    return std::shared_ptr<engineenv::Stmt>(std::make_shared<PgStmt>(std::move(s), timeouts_, check_));
  }
  base::Result<std::unique_ptr<engineenv::Rows>> QueryContext(const request::Context& ctx, std::string_view query,
                                                              const engineenv::Args& args) override {
    BASE_ASSIGN_OR_RETURN(pg::Params params, ToParams(args));
    return ToRows(
        check_->Run(ctx, query, true, [&] { return pool_->Exec(query, params, InterruptOf(ctx, timeouts_)); }));
  }
  engineenv::DBStats Stats() override {
    pg::PoolStats s = pool_->Stats();
    // Filled by position: the order has to follow the fields of DBStats.
    return engineenv::DBStats{s.max_open, s.open, s.in_use, s.idle, s.wait_count, s.wait_duration};
  }

 private:
  std::shared_ptr<pg::Pool> pool_;
  Timeouts timeouts_;
  std::shared_ptr<const DriftCheck> check_;
};

}  // namespace

base::Result<pg::Params> ToParams(const engineenv::Args& args) {
  pg::Params out;
  out.reserve(args.size());
  for (const base::Value& v : args) {
    // The first value that cannot be encoded ends the conversion with its error. Callers convert
    // before they run anything, so nothing has been sent by then.
    BASE_ASSIGN_OR_RETURN(pg::Param p, pg::ValueParam(v));
    out.push_back(std::move(p));
  }
  return out;
}

std::shared_ptr<engineenv::DB> New(std::shared_ptr<pg::Pool> pool, Timeouts timeouts,
                                   std::shared_ptr<DeclaredSchema> declared) {
  return std::make_shared<PgDB>(std::move(pool), timeouts, std::move(declared));
}

void DeclaredSchema::Set(std::vector<DeclaredTable> tables) {
  absl::MutexLock lock(&mu_);
  // A new list replaces the old one instead of changing it, so a look that still holds the old
  // pointer can finish reading it. The findings are cleared under the same lock, because they were
  // made against the former list.
  tables_ = std::make_shared<const std::vector<DeclaredTable>>(std::move(tables));
  found_.clear();
  missing_.store(false);
}

// Hands out shared ownership, so the caller can query the database with the list without holding
// the mutex.
std::shared_ptr<const std::vector<DeclaredTable>> DeclaredSchema::tables() const {
  absl::MutexLock lock(&mu_);
  return tables_;
}

std::vector<engineenv::MissingObject> DeclaredSchema::FoundIn(std::string_view sql) const {
  absl::MutexLock lock(&mu_);
  return MentionedIn(sql, found_);
}

void DeclaredSchema::Found(const std::vector<engineenv::MissingObject>& objects) {
  std::vector<engineenv::MissingObject> added;
  {
    absl::MutexLock lock(&mu_);
    for (const engineenv::MissingObject& o : objects) {
      // Known objects are skipped, so each is logged once until Set clears the list. If A is known
      // and A and B are passed, only B is added and named in the warning.
      if (std::find(found_.begin(), found_.end(), o) != found_.end()) continue;
      found_.push_back(o);
      added.push_back(o);
    }
    missing_.store(true);
  }
  // Reached without the lock: composing and writing the log line does not hold up failing
  // statements that call FoundIn.
  if (added.empty()) return;
  LOG(WARNING) << base::Sprintf("%s: %s of the schema %s missing from the database; migrating again at the next reload",
                                owner_, engineenv::DescribeMissing(added), added.size() == 1 ? "is" : "are");
}

// Compares the declared tables with the catalogue in one query. It accepts ordinary and
// partitioned tables (relkind r and p), so a view with a declared name counts as missing. System
// columns (attnum not above 0) and dropped ones are left out. The query runs through ExecAside,
// because the caller may hold the pool's last connection.
base::Result<std::vector<engineenv::MissingObject>> FindMissing(pg::Pool& pool,
                                                                 const std::vector<DeclaredTable>& declared,
                                                                 const pg::Interrupt& in) {
  // Two lists in step: unnest with two arrays pairs them by position. Schemas {public, audit} and
  // names {a, b} ask for public.a and audit.b, and not for public.b.
  std::vector<std::optional<std::string>> schemas, names;
  for (const DeclaredTable& t : declared) {
    schemas.push_back(t.schema);
    names.push_back(t.name);
  }
  // Every live column of the declared tables that exist (a table without
  // columns still has its row, with a null column).
  BASE_ASSIGN_OR_RETURN(
      pg::Rows rows,
      pool.ExecAside("SELECT n.nspname, c.relname, a.attname FROM pg_catalog.pg_class c "
                     "JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace "
                     "LEFT JOIN pg_catalog.pg_attribute a "
                     "ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped "
                     "WHERE c.relkind IN ('r', 'p') AND (n.nspname, c.relname) IN "
                     "(SELECT * FROM unnest($1::text[], $2::text[]))",
                     {pg::ArrayLiteral(schemas), pg::ArrayLiteral(names)}, in));
  // Sets, because the join repeats a table's name once for each of its columns, and because each
  // declared column is looked up below.
  std::set<std::pair<std::string, std::string>> tables;
  std::set<std::tuple<std::string, std::string, std::string>> columns;
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string schema(rows.Get(i, 0)), table(rows.Get(i, 1));
    tables.emplace(schema, table);
    if (!rows.IsNull(i, 2)) columns.emplace(schema, table, std::string(rows.Get(i, 2)));
  }
  std::vector<engineenv::MissingObject> out;
  for (const DeclaredTable& t : declared) {
    if (!tables.contains({t.schema, t.name})) {
      // An empty column stands for the whole table. Its columns are not listed one by one, so a
      // lost table gives one entry however many columns it declares.
      out.push_back({t.schema, t.name, ""});
      continue;
    }
    for (const std::string& c : t.columns) {
      // With id and email declared and only id live, this adds one entry, for email. Columns that
      // exist but are not declared are ignored.
      if (!columns.contains({t.schema, t.name, c})) out.push_back({t.schema, t.name, c});
    }
  }
  return out;
}

base::Result<std::shared_ptr<engineenv::DB>> Open(const std::string& conninfo, pg::PoolOptions options) {
  BASE_ASSIGN_OR_RETURN(std::shared_ptr<pg::Pool> pool, pg::Pool::Open(conninfo, options));
  // Passes the pool alone; the time-outs and the declared schema take New's default arguments.
  return New(std::move(pool));
}

}  // namespace tessaro::pgdb
