#pragma once

// The database handle of the schema layer over the client layer's pool: the
// querier the driver is opened over. Queries come back as rows read in full;
// statements run one at a time over the extended protocol; the default
// comparison runs read-only under a short statement time-out; a dedicated
// connection serves the advisory lock.

#include <memory>

#include "absl/time/time.h"
#include "lib/pg/pg.h"
#include "sql/schema/querier.h"

namespace tessaro::postgres {

class PoolDB final : public sqlschema::ExecQuerier, public sqlschema::ReadOnlyQuerier, public sqlschema::ConnPool {
 public:
  explicit PoolDB(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

  base::Result<sqlschema::ExecResult> ExecContext(const sqlschema::Context& ctx, std::string_view query,
                                                  const sqlschema::Args& args) override;
  base::Result<std::unique_ptr<sqlschema::Rows>> QueryContext(const sqlschema::Context& ctx, std::string_view query,
                                                              const sqlschema::Args& args) override;
  base::Result<std::unique_ptr<sqlschema::Rows>> QueryReadOnlyContext(const sqlschema::Context& ctx,
                                                                      std::string_view query,
                                                                      const sqlschema::Args& args) override;
  base::Result<std::unique_ptr<sqlschema::ExecQueryCloser>> Conn(const sqlschema::Context& ctx) override;

  // The time-out of read-only statements.
  static constexpr absl::Duration kReadOnlyTimeout = absl::Seconds(2);

 private:
  std::shared_ptr<pg::Pool> pool_;
};

// Bind arguments in the client layer's text form: null, booleans, integers,
// floats, strings and bytes, and lists of them as array literals.
base::Result<pg::Params> PgArgs(const sqlschema::Args& args);
// The rows of a finished query.
std::unique_ptr<sqlschema::Rows> RowsOf(const pg::Rows& rows);

}  // namespace tessaro::postgres
