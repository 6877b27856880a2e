/*
 * Turns a connector's sources into one plan executor per planned operation. CompileConnector has
 * the schema plan the sources, then gives each executor its plan and the registries passed to
 * NewDataSource.
 */
#include "core/engine/sql/sql.h"

#include "core/schema/compiler.h"

namespace tessaro::sqlengine {
namespace {

class SqlDataSource final : public engine::DataSource {
 public:
  explicit SqlDataSource(execution::Registries registries) : registries_(registries) {}

  std::shared_ptr<engine::Connector> CompileConnector(const request::Context& ctx, const compiler::Schema& schema,
                                                      const source::Sources& sources) const override {
    auto out = std::make_shared<engine::Connector>();
    out->Sources = sources;
    auto compiled = std::make_shared<const compiler::Connector>(schema.PlanConnector(ctx, sources));
    out->Compiled = compiled;
    // Bound by reference, since the address of `plan` is kept and must point into the compiled
    // connector, not at a copy.
    for (const auto& [name, plan] : compiled->Plans) {
      // The plan lives as long as the compiled connector it belongs to.
      std::shared_ptr<const step::OperationPlan> held(compiled, &plan);
      // `held` points at one plan but shares ownership of the whole compiled connector, so an
      // executor still in use keeps it alive.
      out->Executors.emplace(name, std::make_shared<execution::Executor>(schema.Env, name, std::move(held),
                                                                          registries_));
    }
    return out;
  }

 private:
  const execution::Registries registries_;
};

}  // namespace

std::shared_ptr<const engine::DataSource> NewDataSource(execution::Registries registries) {
  return std::make_shared<SqlDataSource>(registries);
}

}  // namespace tessaro::sqlengine
