/*
 * Turns an ordering key's nearest-first parents into an outermost-first path ending at the leaf,
 * and extends keys outwards by copying.
 */
#include "core/operation/node/order/order.h"

namespace tessaro::order {

std::vector<gql::FieldSourcePtr> Order::FieldSources() const {
  std::vector<gql::FieldSourcePtr> out(Parents.rbegin(), Parents.rend());
  out.push_back(Field);
  return out;
}

Order Order::NestFieldSource(gql::FieldSourcePtr source) const {
  Order out = *this;
  out.Parents.push_back(std::move(source));
  return out;
}

}  // namespace tessaro::order
