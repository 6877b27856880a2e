/*
 * Turns environment variables into typed settings, read anew on each call. Preview names become a
 * flag set, while both time-outs go through one shared parser that is given the variable's name,
 * so its errors can say which variable is wrong.
 */
#include "emulator/cli/config/env/env.h"

#include <glog/logging.h>

#include <cstdlib>

#include "lib/base/format.h"
#include "lib/base/strings.h"

namespace tessaro::configenv {

std::shared_ptr<const preview::Flags> PreviewFlags() {
  const char* raw = std::getenv(kPreviewVariable);
  std::string_view value = raw == nullptr ? "" : raw;
  if (value.empty()) return nullptr;
  // Only the whole value counts as the star: "*,embed" goes on to the split and switches on a flag
  // named "*".
  if (value == "*") return preview::AllOn();
  std::vector<std::string> names;
  for (std::string_view name : base::Split(value, ",")) names.emplace_back(name);
  LOG(INFO) << base::Sprintf("Enabled Preview Flags: %v", base::Join(names, " "));
  return std::make_shared<const preview::Flags>(preview::Enable(names));
}

namespace {

base::Result<std::optional<absl::Duration>> DurationVariable(const char* variable) {
  const char* raw = std::getenv(variable);
  std::string_view value = raw == nullptr ? "" : raw;
  if (value.empty()) return std::optional<absl::Duration>();
  absl::Duration d;
  // ParseDuration itself accepts "0s", "-1s" and "inf", so the range checks must refuse them.
  if (!absl::ParseDuration(base::AsAbsl(value), &d) || d <= absl::ZeroDuration() || d == absl::InfiniteDuration()) {
    return base::Errorf("%s=%q is not a positive duration such as \"30s\" or \"2m\"", variable,
                        base::ClipForMessage(value));
  }
  return std::optional<absl::Duration>(d);
}

}  // namespace

base::Result<std::optional<absl::Duration>> StatementTimeout() { return DurationVariable(kStatementTimeoutVariable); }

base::Result<std::optional<absl::Duration>> MigrationTimeout() { return DurationVariable(kMigrationTimeoutVariable); }

}  // namespace tessaro::configenv
