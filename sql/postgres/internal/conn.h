#pragma once

// The connection record every PostgreSQL component shares: the caller's
// database handle and what Open learned about the server. Filled once, then only
// read.

#include <string>
#include <string_view>

#include "sql/schema/querier.h"

namespace tessaro::postgres::internal {

class Conn : public sqlschema::ExecQuerier {
 public:
  Conn() = default;
  explicit Conn(sqlschema::ExecQuerier* handle, int version = 0) : ExecQuerier(handle), version(version) {}

  // The caller's database handle (not owned); may be absent.
  sqlschema::ExecQuerier* ExecQuerier = nullptr;
  // The schema the connection is bound to; empty on this system's roads, so
  // every operation works on the whole realm.
  std::string schema;
  // server_version_num as a number.
  int version = 0;
  // The server is CockroachDB.
  bool crdb = false;

  // Forward to the handle unchanged.
  base::Result<sqlschema::ExecResult> ExecContext(const sqlschema::Context& ctx, std::string_view query,
                                                  const sqlschema::Args& args) override;
  base::Result<std::unique_ptr<sqlschema::Rows>> QueryContext(const sqlschema::Context& ctx, std::string_view query,
                                                              const sqlschema::Args& args) override;
};

}  // namespace tessaro::postgres::internal
