#include "core/engine/sql/sql.h"

namespace tessaro::sqlengine {
namespace {

class dataSource final : public engine::DataSource {
 public:
  explicit dataSource(execution::Registries registries) : registries_(registries) {}

  std::shared_ptr<engine::Connector> CompileConnector(const request::Context& ctx,
                                                      const engine::CompiledSchema& schema,
                                                      const source::Sources& sources) const override {
    auto out = std::make_shared<engine::Connector>();
    out->Sources = sources;
    out->Compiled = schema.PlanConnector(ctx, sources);
    if (out->Compiled == nullptr) return out;
    std::shared_ptr<engineenv::Env> env = schema.Env();
    for (const auto& [name, plan] : out->Compiled->Plans) {
      if (plan == nullptr) continue;
      out->Executors.emplace(name, std::make_shared<execution::Executor>(env, name, plan, registries_));
    }
    return out;
  }

 private:
  const execution::Registries registries_;
};

}  // namespace

std::shared_ptr<const engine::DataSource> NewDataSource(execution::Registries registries) {
  return std::make_shared<dataSource>(registries);
}

}  // namespace tessaro::sqlengine
