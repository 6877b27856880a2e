#pragma once

// The service's PostgreSQL database as execution sees it: a pooled handle
// with prepared statements, transactions and row cursors. The PostgreSQL
// client layer implements it; tests use fakes.
//
// Prepared statements are shared by concurrent requests and must be safe for
// concurrent use; a transaction and a row cursor belong to one request.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "absl/time/time.h"
#include "core/engineapi/request/context.h"
#include "lib/base/format.h"
#include "lib/base/result.h"
#include "lib/base/value.h"

namespace tessaro::engineenv {

// Values bound to the statement's parameters, $1 first. A null value binds
// SQL NULL; a list binds a PostgreSQL array.
using Args = std::vector<base::Value>;

struct TxOptions {
  enum class Isolation { kDefault, kReadUncommitted, kReadCommitted, kRepeatableRead, kSerializable };
  // kDefault: the server's default level.
  Isolation isolation = Isolation::kDefault;
  bool read_only = false;
};

// The outcome of a statement run for its effect.
struct ExecResult {
  int64_t rows_affected = 0;
};

// The result rows of one query, read forwards.
class Rows {
 public:
  virtual ~Rows() = default;
  // Moves to the next row; false after the last row or on a failure (Err
  // tells which).
  virtual bool Next() = 0;
  // The failure that ended the rows, also one the server reported only after
  // sending rows; none after a clean end.
  virtual base::Error Err() = 0;
  virtual base::Result<std::vector<std::string>> Columns() = 0;
  // The bytes of column `index` of the current row as the server sent them;
  // nullopt for SQL NULL.
  virtual base::Result<std::optional<std::string>> RawColumn(int index) = 0;
  virtual base::Error Close() = 0;
};

class Stmt {
 public:
  virtual ~Stmt() = default;
  virtual base::Result<std::unique_ptr<Rows>> QueryContext(const request::Context& ctx, const Args& args) = 0;
  virtual base::Result<ExecResult> ExecContext(const request::Context& ctx, const Args& args) = 0;
  virtual base::Error Close() = 0;
};

class Tx {
 public:
  virtual ~Tx() = default;
  virtual base::Error Commit() = 0;
  virtual base::Error Rollback() = 0;
  // `stmt`, prepared on the database handle, bound to this transaction.
  virtual base::Result<std::shared_ptr<Stmt>> StmtContext(const request::Context& ctx,
                                                          const std::shared_ptr<Stmt>& stmt) = 0;
  virtual base::Result<ExecResult> ExecContext(const request::Context& ctx, std::string_view query,
                                               const Args& args) = 0;
  virtual base::Result<std::unique_ptr<Rows>> QueryContext(const request::Context& ctx, std::string_view query,
                                                           const Args& args) = 0;
};

// The state of the connection pool.
struct DBStats {
  int max_open_connections = 0;
  int open_connections = 0;
  int in_use = 0;
  int idle = 0;
  int64_t wait_count = 0;
  absl::Duration wait_duration;
};

// A table or column of the service's schema that the database lacks.
struct MissingObject {
  std::string schema;  // "public"
  std::string table;
  std::string column;  // empty: the whole table

  friend bool operator==(const MissingObject&, const MissingObject&) = default;
  friend auto operator<=>(const MissingObject&, const MissingObject&) = default;
};

// `the table "public.movie"`, `the column "genre" of the table
// "public.movie"`; several joined with ", " and a last " and ".
std::string DescribeMissing(const std::vector<MissingObject>& objects);

// A statement failed because tables or columns that the service's schema
// declares are missing from the database (dropped behind the server's back,
// or the whole database created anew). Code 14 (UNAVAILABLE): the server
// migrates the schema again at its next reload, so the same request will
// serve again. The server's error is the cause.
class MissingSchemaError : public base::ErrorBase {
 public:
  MissingSchemaError(std::vector<MissingObject> objects, base::Error cause)
      : objects(std::move(objects)), cause(std::move(cause)) {}
  std::vector<MissingObject> objects;
  base::Error cause;
  // "<DescribeMissing> that the schema declares is (are) missing from the
  // database; the server migrates the schema again at its next reload".
  std::string Message() const override;
  std::vector<base::Error> Causes() const override { return {cause}; }
  std::optional<int> Code() const override { return 14; }
};

// A pooled SQL database handle.
class DB {
 public:
  virtual ~DB() = default;
  virtual base::Result<std::shared_ptr<Tx>> BeginTx(const request::Context& ctx, const TxOptions& options) = 0;
  virtual base::Error Close() = 0;
  virtual base::Result<ExecResult> ExecContext(const request::Context& ctx, std::string_view query,
                                               const Args& args) = 0;
  virtual base::Error PingContext(const request::Context& ctx) = 0;
  virtual base::Result<std::shared_ptr<Stmt>> PrepareContext(const request::Context& ctx, std::string_view query) = 0;
  virtual base::Result<std::unique_ptr<Rows>> QueryContext(const request::Context& ctx, std::string_view query,
                                                           const Args& args) = 0;
  virtual DBStats Stats() = 0;
};

}  // namespace tessaro::engineenv
