#pragma once

// Connecting a service to its PostgreSQL database. A developer often points
// the emulator at a database that does not exist yet: then it is created from
// a fallback database of the same server ("postgres", else "template1").
//
// Connection strings are PostgreSQL's key=value form or a URL
// ("postgres://", "postgresql://"). Every message that quotes one shows its
// password masked (pg::MaskPassword).

#include <memory>
#include <string>
#include <string_view>

#include "absl/time/time.h"
#include "lib/base/result.h"
#include "lib/pg/pg.h"

namespace tessaro::server {

// How long a statement of connecting (the ping, the creation of a missing
// database) may run unless said otherwise: a frozen server fails the
// configuration instead of holding it for ever.
inline constexpr absl::Duration kConnectStatementTimeout = absl::Seconds(60);

// A pool on `conn_str` that has answered a ping. When the database it names
// does not exist, creates it and connects again. Failures: "cannot connect to
// Postgres database %v: %w", "failed to create nonexistent DB %s: %w",
// "cannot connect to Postgres database even after creating %s: %w". Each
// statement (ping, creation) stops after `timeout`.
base::Result<std::shared_ptr<pg::Pool>> ConnectPostgresDatasource(const std::string& conn_str,
                                                                  absl::Duration timeout = kConnectStatementTimeout);

// Opens a pool and pings the server (stopping after `timeout`); the pool is
// closed again when the ping fails, whose error is returned unchanged.
base::Result<std::shared_ptr<pg::Pool>> PgOpenAndPing(const std::string& conn_str,
                                                      absl::Duration timeout = kConnectStatementTimeout);

// Creates the database `name` on the server of `conn_str` through the first
// fallback database that answers; false without an error when `name` is
// itself the last fallback. The name is quoted as an identifier.
base::Result<bool> PgCreateDB(const std::string& name, const std::string& conn_str,
                              absl::Duration timeout = kConnectStatementTimeout);

// `conn_str` naming the database `name` instead: the key=value form (a URL is
// converted, "cannot parse connection string %q: %w" when it cannot be)
// followed by dbname='<name>', where ' and \ are preceded by a backslash. An
// empty name leaves the string unchanged.
base::Result<std::string> PgConnStrWithDBName(const std::string& conn_str, std::string_view name);

// The database that a refused connection in `err` asked for when the server
// refused it for not having it (SQLSTATE 3D000); empty for any other error.
std::string MissingDatabase(const base::Error& err);

}  // namespace tessaro::server
