#pragma once

// The PostgreSQL data source: every operation that planned gets a plan
// executor over the service's database handle. Nothing is prepared or sent to
// the database while compiling; the executors prepare on first use.

#include <memory>

#include "core/engine/executor.h"
#include "core/execution/executor.h"

namespace tessaro::sqlengine {

// `registries` decode the plans (the process-wide ones by default).
std::shared_ptr<const engine::DataSource> NewDataSource(execution::Registries registries = {});

}  // namespace tessaro::sqlengine
