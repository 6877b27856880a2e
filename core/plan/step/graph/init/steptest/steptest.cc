/*
 * Fills a test's own node and data-type registries through the program's start-up routines, in
 * start-up order: real scalars once per process, then data types, then nodes.
 */
#include "core/plan/step/graph/init/steptest/steptest.h"

#include <mutex>

#include "core/plan/step/datatype/init/init.h"
#include "core/schema/model/scalar/literal/literal.h"

namespace tessaro::steptest {

void RegisterScalarLayer() {
  static std::once_flag once;
  std::call_once(once, [] { literal::Init(); });
}

void RegisterAll(stepgraph::Registry& nodes, stepdatatype::Registry& types) {
  RegisterScalarLayer();
  stepdatatypeinit::Setup(types, nodes);
  stepgraphinit::Setup(nodes);
}

Registries::Registries() : nodes(&types) { RegisterAll(nodes, types); }

}  // namespace tessaro::steptest
