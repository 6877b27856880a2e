// The per-type filter inputs of scalars and user enums. Their parsing comes
// with the filter input parsers; until then every use reports that it is not
// implemented, so schemas that declare the inputs still build.

#include "core/schema/model/scalar/scalar.h"

namespace tessaro::scalar {

std::any ParseFilterInput(input::Map& m, const template_::TypePtr&) {
  m.AddErr({ev::Message("ParseFilterInput is not implemented yet")});
  return {};
}

std::any ParseListFilterInput(input::Map& m, const template_::TypePtr&) {
  m.AddErr({ev::Message("ParseListFilterInput is not implemented yet")});
  return {};
}

}  // namespace tessaro::scalar
