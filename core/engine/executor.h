#pragma once

// What the engine service asks of a database: a DataSource compiles a
// connector's sources into one Executor per operation. The PostgreSQL source
// (core/engine/sql) runs planned operations, the no-database source
// (core/engine/blackhole) answers only what needs no data.
//
// The compile driver hands its results in through CompiledSchema: the
// service's compiled schema, able to load a connector's sources (the compiled
// operations) and to plan them (one plan per operation that planned).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "core/engine/env/env.h"
#include "core/engine/metrics/feature/feature.h"
#include "core/engine/request/context.h"
#include "core/engine/request/request.h"
#include "core/engine/result/result.h"
#include "core/engine/source/source.h"
#include "core/ev/ev.h"
#include "core/execution/graph/graph.h"
#include "core/operation/node/value/value.h"
#include "core/plan/step/step.h"

namespace tessaro::engine {

class Executor {
 public:
  virtual ~Executor() = default;
  // Releases what the executor holds; it may still be used afterwards.
  virtual base::Error Close() = 0;
  // Runs the operation for one request; never fails otherwise.
  virtual result::Result Execute(const request::Context& ctx, const std::shared_ptr<request::Request>& req) = 0;
  // How the operation would run; no result and no error where there is
  // nothing to explain.
  virtual std::pair<std::optional<result::Result>, base::Error> Explain(const request::Context& ctx,
                                                                        std::string_view query,
                                                                        std::string_view operation_name) = 0;
  // The operation's plan; null for executors that run without one.
  virtual const step::OperationPlan* Plan() const = 0;
  // "query" or "mutation".
  virtual std::string Type() const = 0;
};

// What the no-database executor needs of one compiled operation.
struct StaticOperation {
  std::string Name;
  // "query" or "mutation".
  std::string Type;
  // Null: the operation has no @auth.
  std::shared_ptr<const step::AuthPolicy> AuthPolicy;
  std::shared_ptr<const value::Object> Variables;
  graph::NodeList Checks;
  // Whether any root field needs execution (anything but static fields such
  // as introspection).
  bool HasRootFields = false;
  // The statically answered part of the response.
  std::shared_ptr<const base::Object> Literal;
  feature::Counters FeatureCounters;
};

// A connector as the compile driver gives it back.
struct CompiledConnector {
  ev::ErrorsAndWarnings Diagnostics;
  // Loaded operations by name; one that failed to compile is absent.
  std::map<std::string, std::shared_ptr<const StaticOperation>> Operations;
  // Plans by operation name; only operations that planned without errors.
  std::map<std::string, std::shared_ptr<const step::OperationPlan>> Plans;
};

// The compiled schema of a service: the seam through which the compile driver
// hands connectors in. Both operations only read the schema and may run
// concurrently.
class CompiledSchema {
 public:
  virtual ~CompiledSchema() = default;
  // The environment the schema was compiled with.
  virtual std::shared_ptr<engineenv::Env> Env() const = 0;
  // Loads the operations of `sources`; Plans stays empty.
  virtual std::shared_ptr<const CompiledConnector> LoadConnector(const request::Context& ctx,
                                                                 const source::Sources& sources) const = 0;
  // Loads and plans the operations of `sources`.
  virtual std::shared_ptr<const CompiledConnector> PlanConnector(const request::Context& ctx,
                                                                 const source::Sources& sources) const = 0;
};

// A connector of the engine service.
struct Connector {
  source::Sources Sources;
  std::shared_ptr<const CompiledConnector> Compiled;
  std::map<std::string, std::shared_ptr<Executor>> Executors;

  // Closes every executor (in name order), joining the failures.
  base::Error Close() const;
};

class DataSource {
 public:
  virtual ~DataSource() = default;
  // Never fails: failures are the compiled connector's diagnostics, and an
  // operation that failed has no executor.
  virtual std::shared_ptr<Connector> CompileConnector(const request::Context& ctx, const CompiledSchema& schema,
                                                      const source::Sources& sources) const = 0;
};

}  // namespace tessaro::engine
