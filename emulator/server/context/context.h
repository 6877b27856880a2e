#pragma once

// The emulator's part of a request context: which service (by the project,
// location and service of the request's resource name) a data-plane call is
// for, read by the outbound clients that address the hosted services, and a
// fresh set of execution timers for the engine.

#include <string>

#include "core/engineapi/request/context.h"
#include "emulator/server/resource/resource.h"

namespace tessaro::emulatorcontext {

// The identity record of one request.
struct Info : resource::ServiceName {};

// `ctx` carrying Info with the three ids and a fresh, empty ExecutionStats.
request::Context New(const request::Context& ctx, std::string project, std::string location, std::string service);

// The Info of `ctx`; empty when none was attached.
Info From(const request::Context& ctx);

}  // namespace tessaro::emulatorcontext
