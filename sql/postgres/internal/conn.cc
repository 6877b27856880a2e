/*
 * Passes statements and queries through to the database handle held by the connection record. A
 * record without a handle answers with an error instead of dereferencing null, and whatever the
 * handle returns goes back to the caller as it is.
 */
#include "sql/postgres/internal/conn.h"

namespace tessaro::postgres::internal {

namespace {
base::Error NoHandle() { return base::New("postgres: no database handle"); }
}  // namespace

base::Result<sqlschema::ExecResult> Conn::ExecContext(const sqlschema::Context& ctx, std::string_view query,
                                                      const sqlschema::Args& args) {
  if (ExecQuerier == nullptr) return NoHandle();
  return ExecQuerier->ExecContext(ctx, query, args);
}

base::Result<std::unique_ptr<sqlschema::Rows>> Conn::QueryContext(const sqlschema::Context& ctx, std::string_view query,
                                                                  const sqlschema::Args& args) {
  if (ExecQuerier == nullptr) return NoHandle();
  return ExecQuerier->QueryContext(ctx, query, args);
}

}  // namespace tessaro::postgres::internal
