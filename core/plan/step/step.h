#pragma once

// The plan messages under a short name: tessaro::step::OperationPlan,
// tessaro::step::Node, tessaro::step::DataType, ...

#include "core/plan/step/node.pb.h"
#include "core/plan/step/plan.pb.h"

namespace tessaro {

namespace step = ::corvane::tessaro::plan;

}  // namespace tessaro
