#pragma once

// The service database (engineenv::DB) over a PostgreSQL connection pool.
//
// Statements are prepared lazily on each connection that runs them and can be
// bound to an open transaction, which runs them on its own connection. Values
// are bound as text parameters (pg::ValueParam): lists become fully escaped
// array literals, and texts with NUL characters are refused rather than cut.
// A statement's result is read whole before it is handed out, so a failure
// the server reports while producing a later row fails the statement itself
// instead of ending a partly read result.

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/base/thread_annotations.h"
#include "absl/synchronization/mutex.h"

#include "core/engineapi/env/db.h"
#include "lib/pg/pg.h"

namespace tessaro::pgdb {

// How long a statement may run unless said otherwise (New).
inline constexpr absl::Duration kDefaultStatementTimeout = absl::Seconds(60);
// How long one statement of a schema change may run unless said otherwise:
// long enough for an index over a big table, yet a frozen server does not
// hold the migration (and the reloads behind it) for ever.
inline constexpr absl::Duration kDefaultMigrationTimeout = absl::Minutes(30);

struct Timeouts {
  // A statement of a request, and a wait for a lock in a schema change: locks
  // that requests hold are let go within this time, so a longer wait means
  // another session holds one.
  absl::Duration statement = kDefaultStatementTimeout;
  // A statement of a schema change (request::ForSchemaChange).
  absl::Duration migration = kDefaultMigrationTimeout;
};

// A table the service's schema declares, with the columns it declares.
struct DeclaredTable {
  std::string schema;  // "public"
  std::string name;
  std::vector<std::string> columns;
};

// What a service's schema declares of its database, and what of it
// statements found missing since it was last set. The service sets it at
// each load, before migrating; its database handles (New) fill in what is
// missing. Thread-safe.
//
// A statement that the server refuses as naming an undefined table or column
// (SQLSTATE 42P01, 42703; never its message, which is in the server's
// language) is checked against the catalogue (FindMissing): when tables or
// columns the schema declares are missing, it fails with
// engineenv::MissingSchemaError naming those its text mentions (MentionedIn;
// one that mentions none failed for a reason of its own and keeps the
// server's error), and missing() holds until the next Set. What was found is
// reused for later failures that mention it, without a look.
class DeclaredSchema {
 public:
  // `owner` starts the warning logged when something is first found missing
  // ("service \"movies\"").
  explicit DeclaredSchema(std::string owner) : owner_(std::move(owner)) {}

  void Set(std::vector<DeclaredTable> tables);
  bool missing() const { return missing_.load(); }

  // Internal to the database handle: the declared tables; the objects found
  // missing so far that `sql` mentions; and what a look found.
  std::shared_ptr<const std::vector<DeclaredTable>> tables() const;
  std::vector<engineenv::MissingObject> FoundIn(std::string_view sql) const;
  void Found(const std::vector<engineenv::MissingObject>& objects);

 private:
  const std::string owner_;
  mutable absl::Mutex mu_;
  std::shared_ptr<const std::vector<DeclaredTable>> tables_ ABSL_GUARDED_BY(mu_);
  std::vector<engineenv::MissingObject> found_ ABSL_GUARDED_BY(mu_);
  std::atomic<bool> missing_{false};
};

// A database handle over `pool`; closing it closes the pool. Each statement
// stops (cancelled on the server) when the request it runs for ends (its
// deadline, its caller gone: request::CancellationOf) or after
// `timeouts.statement`; a statement of a schema change after
// `timeouts.migration`, or once it waited `timeouts.statement` for a lock
// (pg::TimeoutError tells which). With `declared`, failures on tables or
// columns missing from the database are recognised (DeclaredSchema).
std::shared_ptr<engineenv::DB> New(std::shared_ptr<pg::Pool> pool, Timeouts timeouts = {},
                                   std::shared_ptr<DeclaredSchema> declared = nullptr);

// Which of `declared` the database lacks, read from its catalogue in one
// statement: a whole table (column empty), or each column of a table that
// exists; in the order declared.
base::Result<std::vector<engineenv::MissingObject>> FindMissing(pg::Pool& pool,
                                                                 const std::vector<DeclaredTable>& declared,
                                                                 const pg::Interrupt& in = {});

// The missing objects that the statement `sql` mentions, as the planner
// writes names: a table by its quoted name, a column by its quoted name and
// its table's.
std::vector<engineenv::MissingObject> MentionedIn(std::string_view sql,
                                                 const std::vector<engineenv::MissingObject>& missing);

// A handle over a new pool on `conninfo` (connections are made on first use).
base::Result<std::shared_ptr<engineenv::DB>> Open(const std::string& conninfo, pg::PoolOptions options = {});

// The parameters of `args`, $1 first.
base::Result<pg::Params> ToParams(const engineenv::Args& args);

}  // namespace tessaro::pgdb
