#pragma once

// The custom-resolver fields of an operation gathered into one batch.

#include <memory>

#include "core/execution/graph/resolver/resolver.h"
#include "core/operation/operation.h"

namespace tessaro::resolverplan {

// One Batch with a group per selection that holds custom-resolver fields
// (its path of aliases from the root, its type name, its fields in order),
// groups of nested selections before their parent's; null when the
// operation has no custom-resolver field.
std::shared_ptr<const graphresolver::Batch> InOneBatch(const operation::Operation& op);

}  // namespace tessaro::resolverplan
