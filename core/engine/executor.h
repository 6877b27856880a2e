#pragma once

// What the engine service asks of a database: a DataSource compiles a
// connector's sources into one Executor per operation. The PostgreSQL source
// (core/engine/sql) runs planned operations, the no-database source
// (core/engine/blackhole) answers only what needs no data.
//
// A data source compiles with the compile driver's schema (core/schema):
// LoadConnector for sources that run without plans, PlanConnector for the
// plan executor.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/engineapi/request/context.h"
#include "core/engineapi/request/request.h"
#include "core/engineapi/result/result.h"
#include "core/engineapi/source/source.h"
#include "core/plan/step/step.h"

namespace tessaro::compiler {
struct Schema;
struct Connector;
}  // namespace tessaro::compiler

namespace tessaro::engine {

// What an executor's operation does; kUnknown for an executor without a
// known operation.
enum class OperationType { kUnknown, kQuery, kMutation };
// The type an operation's keyword names ("query", "mutation").
OperationType OperationTypeOf(std::string_view keyword);
// "query", "mutation", "unknown".
std::string_view Name(OperationType type);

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
  virtual OperationType Type() const = 0;
};

// A connector of the engine service.
struct Connector {
  source::Sources Sources;
  // The compiled connector: operation set, plans, errors and warnings. Shared
  // by every request that reads it and never changed once made.
  std::shared_ptr<const compiler::Connector> Compiled;
  // By operation name; an operation that failed to compile has none, an
  // anonymous one is under the empty name.
  std::map<std::string, std::shared_ptr<Executor>> Executors;
  // An old connector an update kept in place of a recompile that failed.
  bool stale = false;

  // Closes every executor (in name order), joining the failures.
  base::Error Close() const;
};

class DataSource {
 public:
  virtual ~DataSource() = default;
  // Never fails: failures are the compiled connector's diagnostics, and an
  // operation that failed has no executor.
  virtual std::shared_ptr<Connector> CompileConnector(const request::Context& ctx, const compiler::Schema& schema,
                                                      const source::Sources& sources) const = 0;
};

}  // namespace tessaro::engine
