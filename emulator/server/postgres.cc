/*
 * Opens connection pools on a PostgreSQL server and creates the database first when the server
 * reports that it is missing. Connecting tries the given string once; a refusal for a missing
 * database yields the name to create, a fallback database carries the CREATE DATABASE statement,
 * and the original string is then tried a second time. Failures travel back as base::Error values
 * whose quoted connection strings have the password masked. No state is kept between calls.
 */
#include "emulator/server/postgres.h"

#include <glog/logging.h>

#include "lib/base/format.h"

namespace tessaro::server {

namespace {

// Tried in order when the database of a connection string is missing.
constexpr std::string_view kFallbackDBs[] = {"postgres", "template1"};

// SQLSTATE invalid_catalog_name and duplicate_database.
constexpr std::string_view kInvalidCatalogName = "3D000";
constexpr std::string_view kDuplicateDatabase = "42P04";

}  // namespace

std::string MissingDatabase(const base::Error& err) {
  // By the refusal's SQLSTATE and the database the connection asked for,
  // never by the server's words (its lc_messages may be any language).
  const auto* pe = base::As<pg::Error>(err);
  // connection_failed must hold as well as the code, so an error of a statement on an open
  // connection names no database to create.
  if (pe == nullptr || !pe->connection_failed || pe->sqlstate != kInvalidCatalogName) return "";
  return pe->database;
}

base::Result<std::shared_ptr<pg::Pool>> PgOpenAndPing(const std::string& conn_str, absl::Duration timeout) {
  BASE_ASSIGN_OR_RETURN(std::shared_ptr<pg::Pool> pool, pg::Pool::Open(conn_str));
  base::Error ping = pool->Ping(pg::Interrupt{.timeout = timeout});
  if (!ping) return pool;
  // When closing fails too, one error carries both texts, the ping's first.
  if (base::Error close = pool->Close()) {
    return base::Errorf(
        "cannot ping Postgres database %v: %s -- and when trying to close the connection, another error occurred: %s",
        pg::MaskPassword(conn_str), ping, close);
  }
  return ping;
}

base::Result<std::string> PgConnStrWithDBName(const std::string& conn_str, std::string_view name) {
  if (name.empty()) return conn_str;
  std::string key_value = conn_str;
  if (conn_str.starts_with("postgres://") || conn_str.starts_with("postgresql://")) {
    auto converted = pg::URLToKeyValue(conn_str);
    if (!converted.ok()) {
      return base::Errorf("cannot parse connection string %q: %w", pg::MaskPassword(conn_str), converted.error());
    }
    key_value = *converted;
  }
  // For the name it's the loop yields it\'s, so the quote does not end the dbname value early. A
  // backslash is doubled for the same reason.
  std::string escaped;
  for (char c : name) {
    if (c == '\'' || c == '\\') escaped += '\\';
    escaped += c;
  }
  // A dbname already in the string stays there; the appended one takes effect because the later
  // setting wins.
  return base::Sprintf("%s dbname='%s'", key_value, escaped);
}

base::Result<bool> PgCreateDB(const std::string& name, const std::string& conn_str, absl::Duration timeout) {
  // No further fallback is left to create template1 from. False sends ConnectPostgresDatasource to
  // its final return, which reports the first connection error.
  if (name == kFallbackDBs[std::size(kFallbackDBs) - 1]) return false;
  LOG(WARNING) << base::Sprintf("Database %q does not exist, trying to create it", name);
  std::shared_ptr<pg::Pool> fallback;
  std::string_view used;
  base::Error last;
  // When postgres is itself the missing database, its turn fails here and template1 is tried next.
  // `last` is overwritten on each failure, so the error names template1 when neither answers.
  for (std::string_view db : kFallbackDBs) {
    BASE_ASSIGN_OR_RETURN(std::string fallback_str, PgConnStrWithDBName(conn_str, db));
    auto pool = PgOpenAndPing(fallback_str, timeout);
    if (pool.ok()) {
      fallback = *pool;
      used = db;
      break;
    }
    last = base::Errorf("failed to temporarily connect to fallback DB %q: %w", db, pool.error());
  }
  if (!fallback) return last;
  LOG(WARNING) << base::Sprintf("Temporarily connected to fallback DB %q while trying to create %q", used, name);
  // CREATE DATABASE takes no parameters, so the name has to be quoted into the statement text.
  auto created = fallback->Exec("CREATE DATABASE " + pg::QuoteIdentifier(name), {}, pg::Interrupt{.timeout = timeout});
  (void)fallback->Close();
  if (!created.ok()) {
    // Another configuration of the same service created it first: it exists
    // now, which is all the caller needs.
    if (pg::SQLState(created.error()) == kDuplicateDatabase) return true;
    return base::Errorf("CREATE DATABASE failed: %w", created.error());
  }
  LOG(WARNING) << base::Sprintf("Created PostgreSQL database %q", name);
  return true;
}

base::Result<std::shared_ptr<pg::Pool>> ConnectPostgresDatasource(const std::string& conn_str,
                                                                  absl::Duration timeout) {
  auto first = PgOpenAndPing(conn_str, timeout);
  if (first.ok()) return first;
  std::string missing = MissingDatabase(first.error());
  if (!missing.empty()) {
    auto created = PgCreateDB(missing, conn_str, timeout);
    if (!created.ok()) {
      return base::Errorf("failed to create nonexistent DB %s: %w", pg::MaskPassword(conn_str), created.error());
    }
    if (*created) {
      auto second = PgOpenAndPing(conn_str, timeout);
      if (second.ok()) return second;
      return base::Errorf("cannot connect to Postgres database even after creating %s: %w", pg::MaskPassword(conn_str),
                          second.error());
    }
  }
  return base::Errorf("cannot connect to Postgres database %v: %w", pg::MaskPassword(conn_str), first.error());
}

}  // namespace tessaro::server
