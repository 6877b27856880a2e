#pragma once

// Introspection answered while an operation compiles: the query root fields
// __schema, __type and _service are evaluated over the schema and the data
// model, and the answers are stored as the operation's Literal.
//
// IntrospectionResolver is the root node of that evaluation (static_::Node)
// and turns schema definitions into nodes (static_::Encoder). It keeps the
// sorted type and directive lists and the documentation pages once computed,
// so it belongs to one operation's compilation (one thread).
//
// Lists that a kind of type defines are [] when empty; entries it does not
// define are null, as are __typename inside introspection selections.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/engineapi/env/env.h"
#include "core/engineapi/metrics/feature/feature.h"
#include "core/operation/traverse/static/static.h"
#include "lib/graphql/ast.h"
#include "lib/graphql/schema.h"

namespace tessaro::model {
class Model;
}  // namespace tessaro::model

namespace tessaro::operation {

class LoadContext;

// What the answers are made of.
struct IntrospectionSource {
  const graphql::Schema* Schema = nullptr;
  // The data model behind _service; without one its entries are errors.
  const model::Model* Model = nullptr;
  // The service's settings (the prelude text of _service.sdl).
  std::shared_ptr<const engineenv::Env> Env;
  // Counts feature use; may be null.
  feature::MetricConsumer* Metrics = nullptr;
};

class IntrospectionResolver final : public static_::Node, public static_::Encoder {
 public:
  explicit IntrospectionResolver(IntrospectionSource source) : source_(std::move(source)) {}

  // __schema, __type and _service; any other field is the error
  // "Unsupported introspection Query.%s".
  static_::Value Resolve(const graphql::Field& field) const override;
  std::string TypeName() const override { return "*operation.introspectionResolver"; }

  void Inc(const feature::Metric& metric) override;
  // Schema definitions, type references and default values as nodes and
  // texts; anything else unchanged.
  static_::Value ToNode(const static_::Value& value) override;

 private:
  static_::Value schemaNode() const;
  static_::Value serviceNode() const;
  static_::Value definitionNode(const graphql::Definition& def) const;

  const std::vector<const graphql::Definition*>& computedTypes() const;
  const std::vector<const graphql::DirectiveDefinition*>& computedDirectives() const;

  IntrospectionSource source_;
  mutable std::optional<std::vector<const graphql::Definition*>> computed_types_;
  mutable std::optional<std::vector<const graphql::DirectiveDefinition*>> computed_directives_;
  mutable std::optional<static_::Value> computed_docs_;
};

// The handler of an operation's introspection fields: a collector over an
// IntrospectionResolver of the loader's schema and model that stores into the
// operation's Literal.
traverse::TraverserPtr NewIntrospection(LoadContext& lc);

}  // namespace tessaro::operation
