#pragma once

// Ordering keys of a selection.

#include <vector>

#include "core/operation/node/gql/gql.h"
#include "core/operation/node/value/value.h"

namespace tessaro::order {

// One ordering key: the leaf ordered by (a column, an aggregate, a vector
// distance or a search relevance), the single-row relations that lead from
// the current row to it (nearest first), and the direction value (possibly a
// variable).
struct Order {
  gql::FieldSourcePtr Field;
  std::vector<gql::FieldSourcePtr> Parents;
  value::ValuePtr Direction;

  // The parents outermost first, then Field.
  std::vector<gql::FieldSourcePtr> FieldSources() const;
  // A copy whose Parents end with `source` (a relation one level further out).
  Order NestFieldSource(gql::FieldSourcePtr source) const;
};

}  // namespace tessaro::order
