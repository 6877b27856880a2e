/*
 * Compiles connector sources and binds the result to one in-memory store. CompileConnector loads
 * the operations against the schema and passes them to ToExecutors, which builds a single engine
 * and lets each executor share it. The store pointer is the only state kept between compiles, so
 * executors of separate compiles work on the same rows, each under the constraints of its own
 * schema.
 */
#include "core/engine/dummy/datasource.h"

#include "core/engine/dummy/executor.h"
#include "core/schema/compiler.h"

namespace tessaro::dummyengine {
namespace {

class MemoryDataSource final : public engine::DataSource {
 public:
  explicit MemoryDataSource(std::shared_ptr<store::Store> store) : store_(std::move(store)) {}

  std::shared_ptr<engine::Connector> CompileConnector(const request::Context& ctx, const compiler::Schema& schema,
                                                      const source::Sources& sources) const override {
    auto out = std::make_shared<engine::Connector>();
    out->Sources = sources;
    auto compiled = std::make_shared<const compiler::Connector>(schema.LoadConnector(ctx, sources));
    // The executors are built while compiled still points to the connector; the next line moves
    // that pointer away.
    out->Executors = ToExecutors(ctx, *compiled, store_);
    out->Compiled = std::move(compiled);
    return out;
  }

 private:
  const std::shared_ptr<store::Store> store_;
};

}  // namespace

std::shared_ptr<const engine::DataSource> NewDataSource(std::shared_ptr<store::Store> store) {
  return std::make_shared<MemoryDataSource>(std::move(store));
}

std::map<std::string, std::shared_ptr<engine::Executor>> ToExecutors(const request::Context&,
                                                                     const compiler::Connector& compiled,
                                                                     std::shared_ptr<store::Store> store) {
  std::map<std::string, std::shared_ptr<engine::Executor>> out;
  // Without operations or a data model there is nothing to run, and the map stays empty.
  if (!compiled.Set.has_value() || compiled.Schema == nullptr || compiled.Schema->Model == nullptr) return out;
  const compiler::Schema& schema = *compiled.Schema;
  auto engine = std::make_shared<const dummy::Engine>(
      dummy::Engine{std::move(store), store::NewConstraints(*schema.Model), schema.Env, schema.Model});
  for (const auto& [name, op] : *compiled.Set) {
    // A null entry gets no executor, so a lookup by its name finds nothing.
    if (op == nullptr) continue;
    out.emplace(name, std::make_shared<dummy::Executor>(engine, op));
  }
  return out;
}

}  // namespace tessaro::dummyengine
