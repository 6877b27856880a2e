#pragma once

// The log line of one finished request of the engine service.
//
// Identity claims print only from kClaimsVerbosity (through
// Auth::LogString); variable values and response data only from -v=1, also
// in the warning of a failed request, which is written at every verbosity.

#include <string_view>

#include "core/engineapi/request/request.h"
#include "core/engineapi/result/result.h"
#include "core/engineapi/source/source.h"

namespace tessaro::engine {

// `log_prefix` is the service's ("[nil service]" without one); an empty
// `connector_id` is an ad-hoc request.
void LogRequest(std::string_view log_prefix, const request::Request& req, const result::Result& res,
                std::string_view connector_id, const source::Sources& sources);

}  // namespace tessaro::engine
