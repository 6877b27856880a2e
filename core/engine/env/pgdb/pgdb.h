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

#include <memory>
#include <string>

#include "core/engine/env/db.h"
#include "lib/pg/pg.h"

namespace tessaro::pgdb {

// How long a statement may run unless said otherwise (New).
inline constexpr absl::Duration kDefaultStatementTimeout = absl::Seconds(60);

// A database handle over `pool`; closing it closes the pool. Each statement
// stops (cancelled on the server) when the request it runs for ends (its
// deadline, its caller gone: request::CancellationOf) or after
// `statement_timeout`.
std::shared_ptr<engineenv::DB> New(std::shared_ptr<pg::Pool> pool,
                                   absl::Duration statement_timeout = kDefaultStatementTimeout);

// A handle over a new pool on `conninfo` (connections are made on first use).
base::Result<std::shared_ptr<engineenv::DB>> Open(const std::string& conninfo, pg::PoolOptions options = {});

// The parameters of `args`, $1 first.
base::Result<pg::Params> ToParams(const engineenv::Args& args);

}  // namespace tessaro::pgdb
