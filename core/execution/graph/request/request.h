#pragma once

// The request data that the execution graph reads from the request context:
// the engine request (operation name, caller, variables, time override) and
// the request's current time, fixed when first read.

#include <memory>
#include <optional>

#include "core/engineapi/request/context.h"
#include "core/engineapi/request/request.h"
#include "lib/base/value.h"

namespace tessaro::graphrequest {

// One instance per request execution, made by the plan executor before any
// node runs. The nodes of one request run on one thread, so ServerNow is
// written without a lock.
struct Data {
  std::shared_ptr<const request::Request> Request;
  // The request's server time; unset until GetNow first reads it.
  std::optional<base::Timestamp> ServerNow;
};

// A context that carries `data`.
[[nodiscard]] request::Context WithData(const request::Context& ctx, std::shared_ptr<Data> data);

// The request data of the context; without one, a new Data with an empty
// request (no operation name, caller or variables), which is kept nowhere.
std::shared_ptr<Data> dataInCtx(const request::Context& ctx);

// The request's current time: the request's TestOnlyTimeOverride unchanged
// (zone included) when set; otherwise the wall-clock time in UTC truncated to
// whole microseconds, fixed at the first call for the rest of the request.
// Without request data every call reads the clock anew.
base::Timestamp GetNow(const request::Context& ctx);

}  // namespace tessaro::graphrequest
