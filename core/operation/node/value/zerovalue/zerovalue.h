#pragma once

// Zero values: where an update transform of a column (an increment, an
// append, …) starts when the column is null. The planner reads such a column
// as coalesce(column, zero value); the in-memory database starts from it.

#include "core/operation/node/value/value.h"

namespace tessaro::zerovalue {

// A built-in scalar: its registered zero value (none for UUID, Any and
// Vector); a list type: an empty list literal of its element type; any other
// data type (sized scalars, enums, objects): none.
value::SQLValuePtr Of(const value::DataTypePtr& t);

}  // namespace tessaro::zerovalue
