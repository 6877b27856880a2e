/*
 * Builds a field filter by assigning its two members, then hands it out as read-only.
 */
#include "core/operation/node/filter/filter.h"

namespace tessaro::filter {

std::shared_ptr<const filter::Field> Field::Make(gql::FieldSourcePtr field, FilterPtr filter) {
  auto f = std::make_shared<filter::Field>();
  f->Field = std::move(field);
  f->Filter = std::move(filter);
  return f;
}

}  // namespace tessaro::filter
