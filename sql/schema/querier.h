#pragma once

// The database interface the schema layer talks through. The PostgreSQL client
// layer implements it over its pool, connections and transactions; tests use
// MemRows and small fakes.
//
// Values travel in PostgreSQL's text form: a row is a list of nullable texts,
// and Scan converts them into the caller's destinations (text, 64-bit integers,
// booleans, their optional forms, or a Scanner of the caller's own kind).

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "absl/time/time.h"
#include "lib/base/result.h"
#include "lib/base/value.h"

namespace tessaro::sqlschema {

// Deadline and cancellation of one call.
struct Context {
  absl::Time deadline = absl::InfiniteFuture();
  std::shared_ptr<const std::atomic<bool>> cancelled;

  // No deadline, never cancelled.
  static Context Background() { return Context{}; }
  bool Done() const;
};

// The distinct error of a query that returned no row where one was expected.
const base::Error& ErrNoRows();

// A destination of the caller's own kind (a foreign-key action code, say).
class Scanner {
 public:
  virtual ~Scanner() = default;
  // `v` is the column's text, or none for NULL.
  virtual base::Error ScanValue(std::optional<std::string_view> v) = 0;
};

using ScanDest = std::variant<std::string*, std::optional<std::string>*, int64_t*, std::optional<int64_t>*, bool*,
                              std::optional<bool>*, Scanner*>;

// The rows of one query. Next advances to the next row (false at the end or on
// a failure, which Err then reports); Close releases the result and is safe to
// call twice.
class Rows {
 public:
  virtual ~Rows() = default;
  virtual bool Next() = 0;
  virtual int ColumnCount() const = 0;
  // The current row's value of column i as text; none for NULL.
  virtual std::optional<std::string_view> Value(int i) const = 0;
  virtual base::Error Err() const = 0;
  virtual base::Error Close() = 0;

  // Scans the current row into exactly one destination per column. Booleans
  // read "t"/"f" (and "true"/"false"); integers read decimal text; NULL goes
  // only into optional destinations and Scanners.
  template <class... D>
  base::Error Scan(D*... dest) {
    const ScanDest list[] = {ScanDest(dest)...};
    return ScanRow(list);
  }
  base::Error ScanRow(std::span<const ScanDest> dest);
};

// Rows held in memory: the recorded answer of a fake querier, or the
// materialised result of a query run inside a transaction that has ended.
class MemRows final : public Rows {
 public:
  using Row = std::vector<std::optional<std::string>>;
  // `err`, when given, is reported by Err once the rows are exhausted.
  explicit MemRows(int columns, std::vector<Row> rows = {}, base::Error err = {});

  bool Next() override;
  int ColumnCount() const override { return columns_; }
  std::optional<std::string_view> Value(int i) const override;
  base::Error Err() const override;
  base::Error Close() override;
  bool closed() const { return closed_; }

 private:
  int columns_;
  std::vector<Row> rows_;
  base::Error err_;
  size_t next_ = 0;
  bool closed_ = false;
  bool exhausted_ = false;
};

// Bind arguments: positional values ($1, $2, …).
using Args = std::vector<base::Value>;

struct ExecResult {
  int64_t RowsAffected = 0;
};

// Execution and query over a database handle, a connection or a transaction.
// Every statement is sent as one statement over the extended protocol, so a
// text holding several statements fails instead of running them.
class ExecQuerier {
 public:
  virtual ~ExecQuerier() = default;
  virtual base::Result<ExecResult> ExecContext(const Context& ctx, std::string_view query, const Args& args) = 0;
  virtual base::Result<std::unique_ptr<Rows>> QueryContext(const Context& ctx, std::string_view query,
                                                           const Args& args) = 0;
};

// A querier that must be closed after use (a dedicated connection).
class ExecQueryCloser : public ExecQuerier {
 public:
  virtual base::Error Close() = 0;
};

// Capabilities of a database handle, tested for with dynamic_cast when needed.

// Runs one statement whose text is partly made of expressions that come from
// outside (column defaults): as one statement over the extended protocol, inside
// a read-only transaction with a short statement time-out, the rows read in full
// before the transaction ends. Whatever the text holds, it can neither write nor
// run long nor append statements.
class ReadOnlyQuerier {
 public:
  virtual ~ReadOnlyQuerier() = default;
  virtual base::Result<std::unique_ptr<Rows>> QueryReadOnlyContext(const Context& ctx, std::string_view query,
                                                                   const Args& args) = 0;
};

// A connection pool that can hand out one dedicated connection.
class ConnPool {
 public:
  virtual ~ConnPool() = default;
  // The caller closes the connection to give it back.
  virtual base::Result<std::unique_ptr<ExecQueryCloser>> Conn(const Context& ctx) = 0;
};

// An open transaction.
class TxQuerier {
 public:
  virtual ~TxQuerier() = default;
  virtual base::Error Commit() = 0;
  virtual base::Error Rollback() = 0;
};

// Marks a querier that is bound to one connection already.
class SingleConnection {
 public:
  virtual ~SingleConnection() = default;
};

}  // namespace tessaro::sqlschema
