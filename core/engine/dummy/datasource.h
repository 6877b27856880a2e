#pragma once

// The in-memory data source (package dummyengine): compiles a connector's
// sources, or an ad-hoc request handed in as a one-file connector, into
// executors that run over the service's in-memory store.
//
// The emulator makes one empty store, and one data source over it, each time
// a service is configured for the in-memory database. Every compile makes a
// new engine (constraints from the compiled schema's data model) and new
// executors; all of them share the store and its lock, so a change made
// through one connector is what the next request through any other sees.

#include <map>
#include <memory>
#include <string>

#include "core/engine/dummy/store/store.h"
#include "core/engine/executor.h"

namespace tessaro::compiler {
struct Connector;
}  // namespace tessaro::compiler

namespace tessaro::dummyengine {

// The data source over `store`: CompileConnector loads the connector's
// operations (no plans) and gives each an in-memory executor. It never fails:
// compile failures are the compiled connector's diagnostics, and an operation
// that failed has no executor while the others have theirs.
std::shared_ptr<const engine::DataSource> NewDataSource(std::shared_ptr<store::Store> store);

// One engine for the whole connector (the schema's environment and data
// model, constraints from that model, the store) and one in-memory executor
// per operation that compiled, by name.
std::map<std::string, std::shared_ptr<engine::Executor>> ToExecutors(const request::Context& ctx,
                                                                     const compiler::Connector& compiled,
                                                                     std::shared_ptr<store::Store> store);

}  // namespace tessaro::dummyengine
