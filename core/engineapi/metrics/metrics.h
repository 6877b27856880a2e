#pragma once

// The feature-usage message, under the package's own name.

#include "core/engineapi/metrics/feature.pb.h"

namespace tessaro::metrics {

using FeatureUsage = ::corvane::tessaro::metrics::feature::FeatureUsage;

}  // namespace tessaro::metrics
