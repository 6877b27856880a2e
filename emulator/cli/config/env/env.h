#pragma once

// The process's settings from its environment: the explicit preview settings
// (TESSARO_PREVIEW) and the database time-outs (TESSARO_STATEMENT_TIMEOUT,
// TESSARO_MIGRATION_TIMEOUT).

#include <memory>
#include <optional>

#include "absl/time/time.h"
#include "core/engineapi/env/preview/preview.h"
#include "lib/base/result.h"

namespace tessaro::configenv {

inline constexpr char kPreviewVariable[] = "TESSARO_PREVIEW";

// Reads TESSARO_PREVIEW afresh: unset or empty gives no set (null); "*" gives
// the shared AllOn set; anything else is split at every "," into names,
// taken as they are (no trimming, no check against the table), and switched
// on. The last case is logged.
std::shared_ptr<const preview::Flags> PreviewFlags();

inline constexpr char kStatementTimeoutVariable[] = "TESSARO_STATEMENT_TIMEOUT";

// Reads TESSARO_STATEMENT_TIMEOUT: unset or empty gives none (the server's
// default applies); otherwise a positive duration such as "30s", "2m" or
// "1500ms", or an error naming the variable.
base::Result<std::optional<absl::Duration>> StatementTimeout();

// How long one statement of a migration may run; read as the statement
// time-out is.
inline constexpr char kMigrationTimeoutVariable[] = "TESSARO_MIGRATION_TIMEOUT";
base::Result<std::optional<absl::Duration>> MigrationTimeout();

}  // namespace tessaro::configenv
