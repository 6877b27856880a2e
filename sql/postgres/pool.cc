/*
 * Runs the schema layer's statements through the client layer's pool. A statement first has its
 * context checked and its arguments converted by PgArgs; it is then executed, its error goes
 * through MapError, and its rows are copied into memory by RowsOf. PoolDB sends ordinary
 * statements straight to the pool and wraps read-only ones in a transaction that is rolled back.
 * Conn instead hands out a DedicatedQuerier, which keeps one connection for all its statements
 * until it is closed.
 */
#include "sql/postgres/pool.h"

#include "lib/base/stop.h"
#include "lib/base/strings.h"

namespace tessaro::postgres {

namespace {

// Looked at once, before any work starts; a cancellation that arrives while a statement is running
// is not noticed here. A context that is both cancelled and past its deadline reports the
// cancellation, because that is tested first.
base::Error Done(const sqlschema::Context& ctx) {
  if (ctx.cancelled != nullptr && ctx.cancelled->load()) return base::ErrCanceled();
  if (ctx.Done()) return base::ErrDeadlineExceeded();
  return {};
}

// The schema layer has its own no-rows error.
base::Error MapError(const base::Error& err) {
  if (base::Is(err, pg::ErrNoRows())) return sqlschema::ErrNoRows();
  return err;
}

// A connection of its own, given back to the pool when closed.
class DedicatedQuerier final : public sqlschema::ExecQueryCloser, public sqlschema::SingleConnection {
 public:
  explicit DedicatedQuerier(std::unique_ptr<pg::DedicatedConn> conn) : conn_(std::move(conn)) {}

  base::Result<sqlschema::ExecResult> ExecContext(const sqlschema::Context& ctx, std::string_view query,
                                                  const sqlschema::Args& args) override {
    BASE_ASSIGN_OR_RETURN(pg::Rows rows, Run(ctx, query, args));
    return sqlschema::ExecResult{rows.rows_affected()};
  }
  base::Result<std::unique_ptr<sqlschema::Rows>> QueryContext(const sqlschema::Context& ctx, std::string_view query,
                                                              const sqlschema::Args& args) override {
    BASE_ASSIGN_OR_RETURN(pg::Rows rows, Run(ctx, query, args));
    return RowsOf(rows);
  }
  base::Error Close() override {
    // Dropping the pointer also marks the querier as closed: Run finds null and answers ErrClosed.
    // A second Close does nothing.
    conn_.reset();
    return {};
  }

 private:
  // The common path of ExecContext and QueryContext, which differ only in what they take from the
  // finished rows: the affected count or the cells.
  base::Result<pg::Rows> Run(const sqlschema::Context& ctx, std::string_view query, const sqlschema::Args& args) {
    if (conn_ == nullptr) return pg::ErrClosed();
    BASE_RETURN_IF_ERROR(Done(ctx));
    BASE_ASSIGN_OR_RETURN(pg::Params params, PgArgs(args));
    base::Result<pg::Rows> rows = conn_->Exec(query, params);
    if (!rows.ok()) return MapError(rows.error());
    return rows;
  }

  std::unique_ptr<pg::DedicatedConn> conn_;
};

}  // namespace

// Keeps the order of the arguments, since placeholders are matched by position. The first value
// that cannot be converted ends the loop with its error, so callers never send a statement with
// part of its arguments.
base::Result<pg::Params> PgArgs(const sqlschema::Args& args) {
  pg::Params params;
  params.reserve(args.size());
  for (const base::Value& v : args) {
    BASE_ASSIGN_OR_RETURN(pg::Param p, pg::ValueParam(v));
    params.push_back(std::move(p));
  }
  return params;
}

// The width is passed on separately, so a result with no rows still reports its columns.
std::unique_ptr<sqlschema::Rows> RowsOf(const pg::Rows& rows) {
  std::vector<sqlschema::MemRows::Row> out;
  out.reserve(rows.size());
  for (size_t r = 0; r < rows.size(); ++r) {
    sqlschema::MemRows::Row row;
    for (size_t c = 0; c < rows.columns(); ++c) row.push_back(rows.Cell(r, c));
    out.push_back(std::move(row));
  }
  return std::make_unique<sqlschema::MemRows>(static_cast<int>(rows.columns()), std::move(out));
}

base::Result<sqlschema::ExecResult> PoolDB::ExecContext(const sqlschema::Context& ctx, std::string_view query,
                                                        const sqlschema::Args& args) {
  BASE_RETURN_IF_ERROR(Done(ctx));
  BASE_ASSIGN_OR_RETURN(pg::Params params, PgArgs(args));
  // No connection is chosen here, so work that depends on session state across several statements
  // belongs on a connection from Conn.
  base::Result<pg::Rows> rows = pool_->Exec(query, params);
  if (!rows.ok()) return MapError(rows.error());
  return sqlschema::ExecResult{rows->rows_affected()};
}

base::Result<std::unique_ptr<sqlschema::Rows>> PoolDB::QueryContext(const sqlschema::Context& ctx,
                                                                    std::string_view query,
                                                                    const sqlschema::Args& args) {
  BASE_RETURN_IF_ERROR(Done(ctx));
  BASE_ASSIGN_OR_RETURN(pg::Params params, PgArgs(args));
  base::Result<pg::Rows> rows = pool_->Exec(query, params);
  if (!rows.ok()) return MapError(rows.error());
  return RowsOf(*rows);
}

base::Result<std::unique_ptr<sqlschema::Rows>> PoolDB::QueryReadOnlyContext(const sqlschema::Context& ctx,
                                                                            std::string_view query,
                                                                            const sqlschema::Args& args) {
  BASE_RETURN_IF_ERROR(Done(ctx));
  BASE_ASSIGN_OR_RETURN(pg::Params params, PgArgs(args));
  pg::TxOptions opts;
  // PostgreSQL itself refuses ordinary writes in a read-only transaction; the rollback below comes
  // on top of that.
  opts.read_only = true;
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<pg::Tx> tx, pool_->Begin(opts));
  // SET LOCAL lasts until the transaction ends, so it has to run inside the transaction and before
  // the query, and the time-out does not stay on the pooled connection. SET takes no bind
  // parameters, hence the formatted number: 2 seconds become 2000, which PostgreSQL reads as
  // milliseconds.
  base::Result<pg::Rows> set =
      tx->Exec(base::Sprintf("SET LOCAL statement_timeout = %d", absl::ToInt64Milliseconds(kReadOnlyTimeout)));
  if (!set.ok()) return MapError(set.error());
  base::Result<pg::Rows> rows = tx->Exec(query, params);
  // Nothing the statement did is kept, whatever it was.
  base::Error rollback = tx->Rollback();
  // The statement's own error wins over one from the rollback, as it tells the caller more. If
  // only the rollback failed, the rows are discarded and that error is returned.
  if (!rows.ok()) return MapError(rows.error());
  if (rollback) return rollback;
  return RowsOf(*rows);
}

base::Result<std::unique_ptr<sqlschema::ExecQueryCloser>> PoolDB::Conn(const sqlschema::Context& ctx) {
  // Checked before a connection is requested, so a cancelled caller does not take one out of the
  // pool.
  BASE_RETURN_IF_ERROR(Done(ctx));
  BASE_ASSIGN_OR_RETURN(std::unique_ptr<pg::DedicatedConn> conn, pool_->Dedicated());
  return std::unique_ptr<sqlschema::ExecQueryCloser>(std::make_unique<DedicatedQuerier>(std::move(conn)));
}

}  // namespace tessaro::postgres
