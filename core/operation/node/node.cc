/*
 * Gives aggregates and type names their result types: a count is Int and an average Float whatever
 * the column, while sum, min and max pass on the column's own type.
 */
#include "core/operation/node/node.h"

#include "core/operation/node/value/builtin.h"
#include "lib/base/exit.h"

namespace tessaro::node {

value::DataTypePtr Aggregate::DataType() const {
  if (Function == aggregate::Count) return value::MustColumnScalar("Int");
  if (Function == aggregate::Avg) return value::MustColumnScalar("Float");
  if (Function == aggregate::Sum || Function == aggregate::Min || Function == aggregate::Max) {
    return Of == nullptr ? nullptr : Of->DataType;
  }
  base::BrokenInvariant("Unexpected aggregate function type: %v", Function);
}

value::DataTypePtr TypeName::DataType() const { return value::MustColumnScalar("String"); }

}  // namespace tessaro::node
