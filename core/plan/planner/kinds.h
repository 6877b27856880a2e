#pragma once

// The printed kind names (%T) of operation-tree kinds in planner messages.

#include <string>

#include "core/operation/node/filter/filter.h"
#include "core/operation/node/gql/gql.h"

namespace tessaro::plan::internal {

std::string KindOf(const gql::FieldSource* source);
std::string KindOf(const filter::Filter* f);

}  // namespace tessaro::plan::internal
