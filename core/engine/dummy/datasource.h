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

#include "core/dummy/store/store.h"
#include "core/engine/executor.h"

namespace tessaro::compiler {
struct Connector;
}  // namespace tessaro::compiler

namespace tessaro::dummyengine {

// One engine for the whole connector (the schema's environment and data
// model, constraints from that model, the store) and one in-memory executor
// per operation that compiled, by name.
std::map<std::string, std::shared_ptr<engine::Executor>> toExecutors(const request::Context& ctx,
                                                                     const compiler::Connector& compiled,
                                                                     std::shared_ptr<store::Store> store);

}  // namespace tessaro::dummyengine
