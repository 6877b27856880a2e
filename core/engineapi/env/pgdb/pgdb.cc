#include "core/engineapi/env/pgdb/pgdb.h"

#include "core/engineapi/request/cancel.h"

namespace tessaro::pgdb {

namespace {

// When a statement run for `ctx` stops: the caller's deadline and
// cancellation, and the database's time-outs.
pg::Interrupt InterruptOf(const request::Context& ctx, const Timeouts& timeouts) {
  pg::Interrupt in;
  if (request::IsSchemaChange(ctx)) {
    in.timeout = timeouts.migration;
    in.lock_timeout = timeouts.statement;
  } else {
    in.timeout = timeouts.statement;
  }
  if (const request::Cancellation* c = request::CancellationOf(ctx)) {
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
    if (closed_ || next_ >= r_.size()) return false;
    cur_ = next_++;
    return true;
  }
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
    closed_ = true;
    return base::Error();
  }

 private:
  pg::Rows r_;
  size_t next_ = 0;
  size_t cur_ = static_cast<size_t>(-1);
  bool closed_ = false;
};

// A statement's outcome as its caller gets it: a table the server does not
// know is shown to `seen` first.
template <class T>
base::Result<T> Checked(const UndefinedTable& seen, base::Result<T> r) {
  if (r.ok() || !seen || pg::SQLState(r.error()) != "42P01") return r;
  return seen(r.error());
}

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
  PgStmt(std::shared_ptr<pg::Stmt> s, Timeouts timeouts, UndefinedTable seen)
      : s_(std::move(s)), timeouts_(timeouts), seen_(std::move(seen)) {}
  const pg::Stmt& pg_stmt() const { return *s_; }

  base::Result<std::unique_ptr<engineenv::Rows>> QueryContext(const request::Context& ctx,
                                                              const engineenv::Args& args) override {
    BASE_ASSIGN_OR_RETURN(pg::Params params, ToParams(args));
    return ToRows(Checked(seen_, s_->Exec(params, InterruptOf(ctx, timeouts_))));
  }
  base::Result<engineenv::ExecResult> ExecContext(const request::Context& ctx, const engineenv::Args& args) override {
    BASE_ASSIGN_OR_RETURN(pg::Params params, ToParams(args));
    return ToExecResult(Checked(seen_, s_->Exec(params, InterruptOf(ctx, timeouts_))));
  }
  base::Error Close() override {
    s_->Close();
    return base::Error();
  }

 private:
  std::shared_ptr<pg::Stmt> s_;
  Timeouts timeouts_;
  UndefinedTable seen_;
};

class PgTx;

// A statement of the pool bound to one transaction: it runs on the
// transaction's connection. Closing the binding leaves the statement open.
class TxStmt final : public engineenv::Stmt {
 public:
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
  PgTx(std::unique_ptr<pg::Tx> t, Timeouts timeouts, UndefinedTable seen)
      : t_(std::move(t)), timeouts_(timeouts), seen_(std::move(seen)) {}

  base::Error Commit() override { return t_->Commit(); }
  base::Error Rollback() override { return t_->Rollback(); }
  base::Result<std::shared_ptr<engineenv::Stmt>> StmtContext(const request::Context&,
                                                             const std::shared_ptr<engineenv::Stmt>& s) override {
    if (dynamic_cast<const PgStmt*>(s.get()) == nullptr) {
      return base::New("sql: statement was not prepared on this database");
    }
    return std::shared_ptr<engineenv::Stmt>(std::make_shared<TxStmt>(shared_from_this(), s));
  }
  base::Result<engineenv::ExecResult> ExecContext(const request::Context& ctx, std::string_view query,
                                                  const engineenv::Args& args) override {
    BASE_ASSIGN_OR_RETURN(pg::Params params, ToParams(args));
    return ToExecResult(Checked(seen_, t_->Exec(query, params, InterruptOf(ctx, timeouts_))));
  }
  base::Result<std::unique_ptr<engineenv::Rows>> QueryContext(const request::Context& ctx, std::string_view query,
                                                              const engineenv::Args& args) override {
    BASE_ASSIGN_OR_RETURN(pg::Params params, ToParams(args));
    return ToRows(Checked(seen_, t_->Exec(query, params, InterruptOf(ctx, timeouts_))));
  }

  base::Result<pg::Rows> RunStmt(const request::Context& ctx, const pg::Stmt& s, const pg::Params& params) {
    return Checked(seen_, t_->ExecStmt(s, params, InterruptOf(ctx, timeouts_)));
  }

 private:
  std::unique_ptr<pg::Tx> t_;
  Timeouts timeouts_;
  UndefinedTable seen_;
};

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
  PgDB(std::shared_ptr<pg::Pool> pool, Timeouts timeouts, UndefinedTable seen)
      : pool_(std::move(pool)), timeouts_(timeouts), seen_(std::move(seen)) {}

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
    BASE_ASSIGN_OR_RETURN(std::unique_ptr<pg::Tx> t, pool_->Begin(o, InterruptOf(ctx, timeouts_)));
    return std::shared_ptr<engineenv::Tx>(std::make_shared<PgTx>(std::move(t), timeouts_, seen_));
  }
  base::Error Close() override { return pool_->Close(); }
  base::Result<engineenv::ExecResult> ExecContext(const request::Context& ctx, std::string_view query,
                                                  const engineenv::Args& args) override {
    BASE_ASSIGN_OR_RETURN(pg::Params params, ToParams(args));
    return ToExecResult(Checked(seen_, pool_->Exec(query, params, InterruptOf(ctx, timeouts_))));
  }
  base::Error PingContext(const request::Context& ctx) override {
    return pool_->Exec("SELECT 1", {}, InterruptOf(ctx, timeouts_)).error();
  }
  base::Result<std::shared_ptr<engineenv::Stmt>> PrepareContext(const request::Context& ctx,
                                                                std::string_view query) override {
    BASE_ASSIGN_OR_RETURN(std::shared_ptr<pg::Stmt> s,
                          Checked(seen_, pool_->Prepare(query, InterruptOf(ctx, timeouts_))));
    return std::shared_ptr<engineenv::Stmt>(std::make_shared<PgStmt>(std::move(s), timeouts_, seen_));
  }
  base::Result<std::unique_ptr<engineenv::Rows>> QueryContext(const request::Context& ctx, std::string_view query,
                                                              const engineenv::Args& args) override {
    BASE_ASSIGN_OR_RETURN(pg::Params params, ToParams(args));
    return ToRows(Checked(seen_, pool_->Exec(query, params, InterruptOf(ctx, timeouts_))));
  }
  engineenv::DBStats Stats() override {
    pg::PoolStats s = pool_->Stats();
    return engineenv::DBStats{s.max_open, s.open, s.in_use, s.idle, s.wait_count, s.wait_duration};
  }

 private:
  std::shared_ptr<pg::Pool> pool_;
  Timeouts timeouts_;
  UndefinedTable seen_;
};

}  // namespace

base::Result<pg::Params> ToParams(const engineenv::Args& args) {
  pg::Params out;
  out.reserve(args.size());
  for (const base::Value& v : args) {
    BASE_ASSIGN_OR_RETURN(pg::Param p, pg::ValueParam(v));
    out.push_back(std::move(p));
  }
  return out;
}

std::shared_ptr<engineenv::DB> New(std::shared_ptr<pg::Pool> pool, Timeouts timeouts, UndefinedTable undefined_table) {
  return std::make_shared<PgDB>(std::move(pool), timeouts, std::move(undefined_table));
}

std::string UndefinedRelation(const base::Error& err) {
  const auto* pe = base::As<pg::Error>(err);
  if (pe == nullptr || pe->sqlstate != "42P01") return "";
  // The server's text: relation "<name as written>" does not exist.
  constexpr std::string_view kPrefix = "relation \"", kSuffix = "\" does not exist";
  std::string_view m = pe->message;
  if (!m.starts_with(kPrefix) || !m.ends_with(kSuffix) || m.size() <= kPrefix.size() + kSuffix.size()) return "";
  return std::string(m.substr(kPrefix.size(), m.size() - kPrefix.size() - kSuffix.size()));
}

base::Result<std::shared_ptr<engineenv::DB>> Open(const std::string& conninfo, pg::PoolOptions options) {
  BASE_ASSIGN_OR_RETURN(std::shared_ptr<pg::Pool> pool, pg::Pool::Open(conninfo, options));
  return New(std::move(pool));
}

}  // namespace tessaro::pgdb
