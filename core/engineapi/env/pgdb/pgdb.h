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

#include <functional>
#include <memory>
#include <string>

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

// Told of every failure of a statement (preparing it included) that the
// server refused as "undefined table" (SQLSTATE 42P01); what it returns is the
// failure the statement ends with.
using UndefinedTable = std::function<base::Error(const base::Error& err)>;

// A database handle over `pool`; closing it closes the pool. Each statement
// stops (cancelled on the server) when the request it runs for ends (its
// deadline, its caller gone: request::CancellationOf) or after
// `timeouts.statement`; a statement of a schema change after
// `timeouts.migration`, or once it waited `timeouts.statement` for a lock
// (pg::TimeoutError tells which).
std::shared_ptr<engineenv::DB> New(std::shared_ptr<pg::Pool> pool, Timeouts timeouts = {},
                                   UndefinedTable undefined_table = nullptr);

// The relation that an "undefined table" failure names as the statement
// wrote it ("public.movie", "movie"); empty for any other failure.
std::string UndefinedRelation(const base::Error& err);

// A handle over a new pool on `conninfo` (connections are made on first use).
base::Result<std::shared_ptr<engineenv::DB>> Open(const std::string& conninfo, pg::PoolOptions options = {});

// The parameters of `args`, $1 first.
base::Result<pg::Params> ToParams(const engineenv::Args& args);

}  // namespace tessaro::pgdb
