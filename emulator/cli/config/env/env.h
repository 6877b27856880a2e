#pragma once

// The process's explicit preview settings, from the environment variable
// TESSARO_PREVIEW.

#include <memory>

#include "core/engine/env/preview/preview.h"

namespace tessaro::configenv {

inline constexpr char kPreviewVariable[] = "TESSARO_PREVIEW";

// Reads TESSARO_PREVIEW afresh: unset or empty gives no set (null); "*" gives
// the shared AllOn set; anything else is split at every "," into names,
// taken as they are (no trimming, no check against the table), and switched
// on. The last case is logged.
std::shared_ptr<const preview::Flags> PreviewFlags();

}  // namespace tessaro::configenv
