#include "core/engine/dummy/datasource.h"

#include "core/engine/dummy/executor.h"
#include "core/schema/compiler.h"

namespace tessaro::dummyengine {

std::map<std::string, std::shared_ptr<engine::Executor>> toExecutors(const request::Context&,
                                                                     const compiler::Connector& compiled,
                                                                     std::shared_ptr<store::Store> store) {
  std::map<std::string, std::shared_ptr<engine::Executor>> out;
  if (!compiled.Set.has_value() || compiled.Schema == nullptr || compiled.Schema->Model == nullptr) return out;
  const compiler::Schema& schema = *compiled.Schema;
  auto engine = std::make_shared<const dummy::Engine>(
      dummy::Engine{std::move(store), store::NewConstraints(*schema.Model), schema.Env, schema.Model});
  for (const auto& [name, op] : *compiled.Set) {
    if (op == nullptr) continue;
    out.emplace(name, std::make_shared<dummy::Executor>(engine, op));
  }
  return out;
}

}  // namespace tessaro::dummyengine
