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
  if (value == "*") return preview::AllOn();
  std::vector<std::string> names;
  for (std::string_view name : base::Split(value, ",")) names.emplace_back(name);
  LOG(INFO) << base::Sprintf("Enabled Preview Flags: %v", base::Join(names, " "));
  return std::make_shared<const preview::Flags>(preview::Enable(names));
}

}  // namespace tessaro::configenv
