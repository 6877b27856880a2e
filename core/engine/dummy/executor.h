#pragma once

// The in-memory executor: runs one compiled operation straight over the
// service's in-memory store, without SQL or plan messages.
//
//   auto engine = std::make_shared<const dummy::Engine>(dummy::Engine{store, constraints, env, model});
//   dummy::Executor exec(engine, op);
//   result::Result r = exec.Execute(ctx, req);
//
// A request runs the same before and after phases as the PostgreSQL executor
// (variables, access check, pre-checks; shaping of the response). Between
// them the operation's run graph is built afresh and runs under the store's
// lock, which every engine over that store shares: the in-memory operations
// of one service never overlap, while the before and after phases of
// concurrent requests run in parallel.
//
// A query reads all its root fields in one store transaction. A mutation with
// @transaction changes the store in one transaction, dropped when any root
// field fails; any other mutation commits each root field on its own, in
// order, so a failing field keeps the changes of the fields before it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/engine/dummy/run.h"
#include "core/engine/executor.h"
#include "core/operation/operation.h"

namespace tessaro::dummy {

// The run graph of an operation: one root node per root field (those of
// custom resolvers excepted) under an At of its alias, each in a store
// transaction of its own unless the operation is transactional; then the
// resolver batch, the static answers and the redaction; all under one Root,
// itself in one transaction for a transactional operation.
graph::NodePtr PlanOperation(const operation::Operation& op);

class Executor final : public engine::Executor {
 public:
  Executor(std::shared_ptr<const Engine> engine, std::shared_ptr<const operation::Operation> op);

  // Nothing to release: all data lives in the store.
  base::Error Close() override { return {}; }
  result::Result Execute(const request::Context& ctx, const std::shared_ptr<request::Request>& req) override;
  // There is nothing to explain.
  std::pair<std::optional<result::Result>, base::Error> Explain(const request::Context&, std::string_view,
                                                                std::string_view) override {
    return {std::nullopt, base::Error()};
  }
  // The operation runs without a plan message.
  const step::OperationPlan* Plan() const override { return nullptr; }
  engine::OperationType Type() const override { return engine::OperationTypeOf(op_->Type); }

  const std::shared_ptr<const Engine>& engine() const { return engine_; }
  const std::shared_ptr<const operation::Operation>& operation() const { return op_; }

 private:
  const std::shared_ptr<const Engine> engine_;
  const std::shared_ptr<const operation::Operation> op_;
  // Read from the operation once: the Before phase wants its variables
  // shared, and the response type is the same for every request.
  const std::shared_ptr<const value::Object> variables_;
  const value::DataTypePtr response_type_;
};

}  // namespace tessaro::dummy
