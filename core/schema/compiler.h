#pragma once

// The compile driver of one service: Parse turns the schema sources into a
// Schema (tree, data model, generated API, operation compiler);
// LoadConnector compiles a connector's operations against it and
// PlanConnector also plans them. Every diagnostic travels inside the
// returned records; nothing here fails in another way.
//
//   std::shared_ptr<const compiler::Schema> s = compiler::Parse(env, schema_sources);
//   compiler::Connector c = s->PlanConnector(ctx, connector_sources);
//   if (c.HasErrors()) ...;

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/engineapi/metrics/feature/feature.h"
#include "core/engineapi/request/context.h"
#include "core/engineapi/source/source.h"
#include "core/ev/ev.h"
#include "core/operation/operation.h"
#include "core/plan/plan.h"
#include "core/plan/step/plan.pb.h"
#include "core/schema/model/model.h"

namespace tessaro::engineenv {
class Env;
}  // namespace tessaro::engineenv

namespace tessaro::compiler {

struct Connector;

// The compiled schema of one service, with every diagnostic of compiling it.
struct Schema : ev::ErrorsAndWarnings, std::enable_shared_from_this<Schema> {
  // The normalised data model; null when loading or building the tree failed.
  std::shared_ptr<model::Model> Model;
  // The operation compiler; null unless Parse ran to the end.
  std::shared_ptr<operation::Loader> Loader;
  // The environment the schema was parsed with.
  std::shared_ptr<const engineenv::Env> Env;

  // The connector's operations, without plans. A schema with errors gives
  // its own diagnostics and no operations.
  Connector LoadConnector(const request::Context& ctx, const source::Sources& sources) const;
  // LoadConnector, and every operation planned; an operation whose planning
  // reports anything (of any level) stays in Set without a plan.
  Connector PlanConnector(const request::Context& ctx, const source::Sources& sources) const;
  Connector PlanConnector(const request::Context& ctx, const source::Sources& sources,
                          const plan::StatementPlanners& statements) const;
};

// One compiled connector. Its own diagnostics, not the schema's (except for
// a schema with errors, whose diagnostics every connector repeats).
struct Connector : ev::ErrorsAndWarnings {
  std::shared_ptr<const compiler::Schema> Schema;
  // Operation name -> operation; absent when the schema had errors or the
  // sources did not load.
  std::optional<operation::Set> Set;
  // Operation name -> plan, only for the operations planned without any
  // diagnostic (PlanConnector only).
  std::map<std::string, step::OperationPlan> Plans;

  // The sorted operation names; none without a Set.
  std::vector<std::string> OperationNames() const;
  // The feature counters of every operation in Set, planned or not, added up
  // by key.
  feature::Counters FeatureCounters() const;
};

// The prelude for `env` with `sources`, compiled. Each call builds a GraphQL
// schema of its own, which callers may change afterwards. Stops after an
// unloadable schema (no model), after tree errors (no model) and after model
// errors (no loader); later errors leave a complete Schema with errors.
std::shared_ptr<Schema> Parse(std::shared_ptr<const engineenv::Env> env, const source::Sources& sources);

}  // namespace tessaro::compiler
