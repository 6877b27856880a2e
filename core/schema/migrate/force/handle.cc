// The service's database handle as the schema layer's querier.

#include "absl/time/time.h"
#include "core/engineapi/request/cancel.h"
#include "core/schema/migrate/force/force.h"
#include "lib/base/stop.h"
#include "lib/base/format.h"

namespace tessaro::force {

namespace {

// As long as a read-only comparison of defaults may run.
constexpr absl::Duration kReadOnlyTimeout = absl::Seconds(2);

// The statements of a migration: the database bounds them by its migration
// time-out and their waits for locks by its statement time-out.
request::Context SchemaChange() { return request::ForSchemaChange(request::Context()); }

// Tells whether work may go on: an empty error means yes. The cancel flag is looked at first, so
// it wins over a passed deadline.
base::Error Done(const sqlschema::Context& ctx) {
  if (ctx.cancelled != nullptr && ctx.cancelled->load()) return base::ErrCanceled();
  if (ctx.Done()) return base::ErrDeadlineExceeded();
  return {};
}

// Copies the whole result into memory, so that the returned rows do not depend on the database
// cursor or on the transaction it was read in.
base::Result<std::unique_ptr<sqlschema::Rows>> ReadAll(engineenv::Rows& rows) {
  BASE_ASSIGN_OR_RETURN(std::vector<std::string> columns, rows.Columns());
  std::vector<sqlschema::MemRows::Row> out;
  while (rows.Next()) {
    sqlschema::MemRows::Row row;
    for (size_t i = 0; i < columns.size(); ++i) {
      BASE_ASSIGN_OR_RETURN(std::optional<std::string> cell, rows.RawColumn(static_cast<int>(i)));
      row.push_back(std::move(cell));
    }
    out.push_back(std::move(row));
  }
  // The error decides whether the gathered rows count: if it is set, they are discarded. It is
  // fetched before Close.
  base::Error err = rows.Err();
  rows.Close();
  if (err) return err;
  return std::unique_ptr<sqlschema::Rows>(
      std::make_unique<sqlschema::MemRows>(static_cast<int>(columns.size()), std::move(out)));
}

// Each call starts with Usable, so ctx is consulted before a statement begins and is not handed to
// the database. ExecContext and QueryContext run under the limits of SchemaChange;
// QueryReadOnlyContext uses a transaction with its own time limit.
class Handle final : public sqlschema::ExecQuerier, public sqlschema::ReadOnlyQuerier {
 public:
  explicit Handle(std::shared_ptr<engineenv::DB> db) : db_(std::move(db)) {}

  base::Result<sqlschema::ExecResult> ExecContext(const sqlschema::Context& ctx, std::string_view query,
                                                  const sqlschema::Args& args) override {
    BASE_RETURN_IF_ERROR(Usable(ctx));
    BASE_ASSIGN_OR_RETURN(engineenv::ExecResult r, db_->ExecContext(SchemaChange(), query, args));
    return sqlschema::ExecResult{r.rows_affected};
  }
  base::Result<std::unique_ptr<sqlschema::Rows>> QueryContext(const sqlschema::Context& ctx, std::string_view query,
                                                              const sqlschema::Args& args) override {
    BASE_RETURN_IF_ERROR(Usable(ctx));
    BASE_ASSIGN_OR_RETURN(std::unique_ptr<engineenv::Rows> rows, db_->QueryContext(SchemaChange(), query, args));
    return ReadAll(*rows);
  }
  base::Result<std::unique_ptr<sqlschema::Rows>> QueryReadOnlyContext(const sqlschema::Context& ctx,
                                                                      std::string_view query,
                                                                      const sqlschema::Args& args) override {
    BASE_RETURN_IF_ERROR(Usable(ctx));
    engineenv::TxOptions opts;
    opts.read_only = true;
    BASE_ASSIGN_OR_RETURN(std::shared_ptr<engineenv::Tx> tx, db_->BeginTx(request::Context(), opts));
    // Collected in a lambda so that an early return from either step still reaches the rollback
    // below.
    base::Result<std::unique_ptr<sqlschema::Rows>> out = [&]() -> base::Result<std::unique_ptr<sqlschema::Rows>> {
      // SET LOCAL ends with the transaction, so the limit does not stick to the connection.
      // PostgreSQL reads the bare number as milliseconds: two seconds become 2000.
      BASE_RETURN_IF_ERROR(tx->ExecContext(request::Context(),
                                           base::Sprintf("SET LOCAL statement_timeout = %d",
                                                         absl::ToInt64Milliseconds(kReadOnlyTimeout)),
                                           {})
                               .error());
      // The rows are read in full before the rollback ends the transaction they come from.
      BASE_ASSIGN_OR_RETURN(std::unique_ptr<engineenv::Rows> rows, tx->QueryContext(request::Context(), query, args));
      return ReadAll(*rows);
    }();
    // Nothing the statement did is kept, whatever it was.
    base::Error rollback = tx->Rollback();
    // The statement's own error comes before that of the rollback; a failed rollback discards rows
    // that were read well.
    if (!out.ok()) return out.error();
    if (rollback) return rollback;
    return out;
  }

 private:
  // A null database is accepted on construction and turns into an error here, at the first
  // statement.
  base::Error Usable(const sqlschema::Context& ctx) const {
    if (db_ == nullptr) return base::New("the service has no database");
    return Done(ctx);
  }

  std::shared_ptr<engineenv::DB> db_;
};

}  // namespace

std::unique_ptr<sqlschema::ExecQuerier> NewHandle(std::shared_ptr<engineenv::DB> db) {
  return std::make_unique<Handle>(std::move(db));
}

}  // namespace tessaro::force
