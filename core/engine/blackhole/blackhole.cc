#include "core/engine/blackhole/blackhole.h"

#include "core/auth/checker/checker.h"
#include "core/execution/response/response.h"
#include "core/execution/variables/variables.h"

namespace tessaro::blackholeengine {
namespace {

class staticExecutor final : public engine::Executor {
 public:
  staticExecutor(std::shared_ptr<const engine::StaticOperation> op, std::shared_ptr<engineenv::Env> env,
                 result::Result unsupported)
      : op_(std::move(op)), env_(std::move(env)), unsupportedResult_(std::move(unsupported)) {}

  base::Error Close() override { return {}; }

  result::Result Execute(const request::Context& ctx, const std::shared_ptr<request::Request>& req) override {
    base::Result<std::shared_ptr<const checker::Checker>> checker = checker::New(ctx, op_->AuthPolicy.get());
    if (!checker.ok()) return result::Errors(checker.error());
    variables::Before before{env_, op_->Variables, *checker, op_->Checks};
    auto [exec_ctx, answered] = before.PrepareContext(ctx, req);
    if (answered) return std::move(*answered);
    if (op_->HasRootFields) return unsupportedResult_;
    result::Result out;
    out.Data = op_->Literal != nullptr ? std::make_shared<base::Object>(*op_->Literal)
                                       : std::make_shared<base::Object>();
    out.FeatureCounters = op_->FeatureCounters;
    return out;
  }

  std::pair<std::optional<result::Result>, base::Error> Explain(const request::Context&, std::string_view,
                                                                std::string_view) override {
    return {std::nullopt, base::Error()};
  }
  const step::OperationPlan* Plan() const override { return nullptr; }
  std::string Type() const override { return op_->Type; }

 private:
  const std::shared_ptr<const engine::StaticOperation> op_;
  const std::shared_ptr<engineenv::Env> env_;
  const result::Result unsupportedResult_;
};

class dataSource final : public engine::DataSource {
 public:
  explicit dataSource(result::Result unsupported) : unsupportedResult_(std::move(unsupported)) {}

  std::shared_ptr<engine::Connector> CompileConnector(const request::Context& ctx,
                                                      const engine::CompiledSchema& schema,
                                                      const source::Sources& sources) const override {
    auto out = std::make_shared<engine::Connector>();
    out->Sources = sources;
    out->Compiled = schema.LoadConnector(ctx, sources);
    if (out->Compiled == nullptr) return out;
    std::shared_ptr<engineenv::Env> env = schema.Env();
    for (const auto& [name, op] : out->Compiled->Operations) {
      if (op == nullptr) continue;
      out->Executors.emplace(name, std::make_shared<staticExecutor>(op, env, unsupportedResult_));
    }
    return out;
  }

 private:
  const result::Result unsupportedResult_;
};

}  // namespace

std::shared_ptr<const engine::DataSource> NewDataSource(result::Result unsupported_result) {
  return std::make_shared<dataSource>(std::move(unsupported_result));
}

result::Result NotConfiguredResult(std::string_view service_id) {
  return result::Statusf(grpc::StatusCode::UNAVAILABLE,
                         "service %q is not configured. A PostgreSQL connection string is required for database "
                         "operations.",
                         service_id);
}

}  // namespace tessaro::blackholeengine
