/*
 * Chooses by the dynamic type: a scalar::Scalar supplies its own zero value, a list type gets a
 * new empty literal, and anything else, including a null type, yields nullptr.
 */
#include "core/operation/node/value/zerovalue/zerovalue.h"

#include "core/operation/node/value/literal/literal.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::zerovalue {

value::SQLValuePtr Of(const value::DataTypePtr& t) {
  if (const auto* s = dynamic_cast<const scalar::Scalar*>(t.get())) return s->ZeroValue();
  if (const auto* list = dynamic_cast<const value::List*>(t.get())) {
    return std::make_shared<valueliteral::List>(std::vector<value::ValuePtr>{}, list->Elem);
  }
  return nullptr;
}

}  // namespace tessaro::zerovalue
