/*
 * Fills a data-type registry with the kinds plans use; Setup works on the registries it is given,
 * and Init applies it to the process-wide pair.
 */
#include "core/plan/step/datatype/init/init.h"

#include <memory>
#include <mutex>

#include "core/plan/step/graph/graph.h"
#include "core/schema/model/enum/enum.h"
#include "core/schema/model/enum/user/user.h"
#include "core/schema/model/scalar/scalar.h"

namespace tessaro::stepdatatypeinit {

void Setup(stepdatatype::Registry& types, const stepdatatype::NodeConverter& nodes) {
  stepdatatype::RegisterObject(types, nodes);
  stepdatatype::RegisterList(types);
  stepdatatype::RegisterScalar(types, scalar::String());
  stepdatatype::RegisterScalarWithSize(types, std::make_shared<const scalar::WithSize>(scalar::Vector(), 0));
  stepdatatype::RegisterEnum(types, enum_::OrderDirectionEnum());
  stepdatatype::RegisterUserEnum(types, userenum::Definition::Make("", {}));
  stepdatatype::RegisterCELOnlyType(types);
}

// Concurrent first callers wait in call_once until Setup has finished, so none returns to
// half-filled registries; later calls do nothing.
void Init() {
  static std::once_flag once;
  std::call_once(once, [] { Setup(stepdatatype::Default(), stepgraph::Default()); });
}

}  // namespace tessaro::stepdatatypeinit
