#pragma once

// The data source of a service without a database: operations run their
// variables, access check and pre-checks, then get the configured unavailable
// result when they have root fields, or their static data (introspection)
// otherwise.

#include <memory>
#include <string_view>

#include "core/engine/executor.h"

namespace tessaro::blackholeengine {

std::shared_ptr<const engine::DataSource> NewDataSource(result::Result unsupported_result);

// The result the emulator gives operations of a service that is not
// configured: code 14 "service %q is not configured. A PostgreSQL connection
// string is required for database operations.", then how to configure it in
// memory (the control API's curl line) or with PostgreSQL.
result::Result NotConfiguredResult(std::string_view service_id);

}  // namespace tessaro::blackholeengine
