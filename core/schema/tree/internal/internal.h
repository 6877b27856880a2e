#pragma once

// Helpers shared by the files of the tree package.

#include "core/ev/ev.h"
#include "lib/graphql/source.h"

namespace tessaro::tree::internal {

// At() of a GraphQL position; nothing for a node built by code.
ev::ErrorOption AtPosition(const graphql::Position& pos);

}  // namespace tessaro::tree::internal
