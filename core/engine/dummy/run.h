#pragma once

// The nodes of the in-memory run graph: a store transaction around a node,
// and one root field of an operation run over the store. The engine that the
// graph runs for is found in the context; its store's lock is held by the
// caller for the whole run.

#include <memory>
#include <string_view>

#include "core/engine/dummy/store/store.h"
#include "core/engineapi/request/context.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/gql/gql.h"

namespace tessaro::engineenv {
class Env;
}  // namespace tessaro::engineenv
namespace tessaro::model {
class Model;
}  // namespace tessaro::model

namespace tessaro::dummy {

// The in-memory engine of one compiled connector (or ad-hoc request): the
// service's store, the constraints of the schema it was compiled against, the
// environment and the data model of that schema. Every engine over one store
// runs its operations under the store's one lock (Store::Lock()).
struct Engine {
  std::shared_ptr<store::Store> store;
  std::shared_ptr<const store::Constraints> constraints;
  std::shared_ptr<const engineenv::Env> env;
  std::shared_ptr<const model::Model> model;
};

[[nodiscard]] request::Context WithEngine(const request::Context& ctx, std::shared_ptr<const Engine> engine);
// The engine of the run; null when none is attached.
std::shared_ptr<const Engine> EngineOf(const request::Context& ctx);

// Runs Node inside one store transaction of the engine: committed when Node
// succeeds (a commit error is the result), dropped when it fails (Node's
// value and error are the result).
class Transaction final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*dummy.Transaction";
  explicit Transaction(graph::NodePtr node) : Node(std::move(node)) {}

  const graph::NodePtr Node;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

// One root field: a read, an insert, an upsert, an update or a delete of the
// current transaction, or a selection whose fields run as root fields.
class RootNode final : public graph::Node {
 public:
  static constexpr std::string_view kGoTypeName = "*dummy.rootNode";
  explicit RootNode(std::shared_ptr<const gql::FieldSelect> field) : FieldSelect(std::move(field)) {}

  const std::shared_ptr<const gql::FieldSelect> FieldSelect;

  graph::RunResult Run(const request::Context& ctx) const override;
  std::string_view TypeName() const override { return kGoTypeName; }
  void Format(base::Printer& p, const base::FormatSpec& spec) const override;
};

}  // namespace tessaro::dummy
