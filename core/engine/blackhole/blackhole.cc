#include "core/engine/blackhole/blackhole.h"

#include "core/auth/checker/checker.h"
#include "core/operation/operation.h"
#include "core/schema/compiler.h"
#include "core/execution/response/response.h"
#include "core/execution/variables/variables.h"

namespace tessaro::blackholeengine {
namespace {

class StaticExecutor final : public engine::Executor {
 public:
  // `op` holds the compiled connector (and its schema) alive.
  StaticExecutor(std::shared_ptr<const operation::Operation> op, std::shared_ptr<const engineenv::Env> env,
                 result::Result unsupported)
      : op_(std::move(op)),
        variables_(op_, &op_->VariableDefinitions),
        env_(std::move(env)),
        unsupported_result_(std::move(unsupported)) {}

  base::Error Close() override { return {}; }

  result::Result Execute(const request::Context& ctx, const std::shared_ptr<request::Request>& req) override {
    base::Result<std::shared_ptr<const checker::Checker>> checker =
        checker::New(ctx, op_->AuthPolicy.has_value() ? &*op_->AuthPolicy : nullptr);
    if (!checker.ok()) return result::Errors(checker.error());
    variables::Before before{env_, variables_, *checker, op_->PreChecks};
    auto [exec_ctx, answered] = before.PrepareContext(ctx, req);
    if (answered) return std::move(*answered);
    if (!op_->Root.empty()) return unsupported_result_;
    result::Result out;
    auto data = std::make_shared<base::Object>();
    for (const auto& [key, value] : op_->Literal) data->Set(key, value);
    out.Data = std::move(data);
    out.FeatureCounters = op_->FeatureCounters;
    return out;
  }

  std::pair<std::optional<result::Result>, base::Error> Explain(const request::Context&, std::string_view,
                                                                std::string_view) override {
    return {std::nullopt, base::Error()};
  }
  const step::OperationPlan* Plan() const override { return nullptr; }
  engine::OperationType Type() const override { return engine::OperationTypeOf(op_->Type); }

 private:
  const std::shared_ptr<const operation::Operation> op_;
  const std::shared_ptr<const value::Object> variables_;
  const std::shared_ptr<const engineenv::Env> env_;
  const result::Result unsupported_result_;
};

class BlackholeDataSource final : public engine::DataSource {
 public:
  explicit BlackholeDataSource(result::Result unsupported) : unsupported_result_(std::move(unsupported)) {}

  std::shared_ptr<engine::Connector> CompileConnector(const request::Context& ctx, const compiler::Schema& schema,
                                                      const source::Sources& sources) const override {
    auto out = std::make_shared<engine::Connector>();
    out->Sources = sources;
    auto compiled = std::make_shared<const compiler::Connector>(schema.LoadConnector(ctx, sources));
    out->Compiled = compiled;
    if (!compiled->Set.has_value()) return out;
    for (const auto& [name, op] : *compiled->Set) {
      if (op == nullptr) continue;
      std::shared_ptr<const operation::Operation> held(compiled, op.get());
      out->Executors.emplace(name, std::make_shared<StaticExecutor>(std::move(held), schema.Env, unsupported_result_));
    }
    return out;
  }

 private:
  const result::Result unsupported_result_;
};

}  // namespace

std::shared_ptr<const engine::DataSource> NewDataSource(result::Result unsupported_result) {
  return std::make_shared<BlackholeDataSource>(std::move(unsupported_result));
}

result::Result NotConfiguredResult(std::string_view service_id) {
  // A new user meets this first: it names both ways out, in memory through
  // the control API and PostgreSQL through the dev command's flag.
  return result::Statusf(
      grpc::StatusCode::UNAVAILABLE,
      "service %q is not configured. A PostgreSQL connection string is required for database operations. To keep "
      "its data in memory instead, configure it through the control API (again after each restart; "
      "127.0.0.1:3628 is dev's default -listen address): curl -s -X POST "
      "http://127.0.0.1:3628/emulator/configure -H 'Content-Type: application/json' -d "
      "'{\"serviceId\":%q,\"useDummy\":true}'. To use PostgreSQL, start tessaro dev with -local_connection_string "
      "'postgres://user:password@127.0.0.1:5432/dbname'.",
      service_id, service_id);
}

}  // namespace tessaro::blackholeengine
