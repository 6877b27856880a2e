#pragma once

// The first half of every data-plane call: from the transport's native call
// to the engine request. Who calls (the identity token of a connector
// operation, the impersonation of an ad-hoc GraphQL request), which service
// and connector the resource name names, and the request context with the
// resource ids. The method then looks the service up, runs the engine and
// shapes its result for the caller; the transport encodes it.
//
// GraphqlService runs as the administrator unless the request impersonates
// someone, so its methods answer loopback callers only; connector operations
// are checked against their @auth rules by the engine and answer anyone.

#include <grpcpp/grpcpp.h>

#include <string>
#include <string_view>

#include "core/engineapi/request/context.h"
#include "core/engineapi/request/request.h"
#include "core/engineapi/result/result.h"
#include "emulator/server/api/http/data_plane.h"
#include "emulator/server/resource/resource.h"
#include "lib/http/call.h"

namespace tessaro::server {

// One data-plane call, ready for the engine.
struct Call {
  // The service's state is selected by Name.Service alone; project and
  // location only travel in the context.
  resource::ServiceName Name;
  // The connector of an operation; empty for ad-hoc GraphQL.
  std::string ConnectorID;
  // The document of ad-hoc GraphQL.
  std::string Document;
  // Carries emulatorcontext's Info and fresh execution timers.
  request::Context Context;
  request::Request Request;
};

// ExecuteQuery and ExecuteMutation: the caller is the user of the
// "x-corvane-auth-token" header (or the public caller without one). A bad
// token is logged at info level without the token ("%s: failed to verify auth
// header: %v") and answered with UNAUTHENTICATED "unauthenticated: invalid
// Corvane Auth Credentials"; a name that is no connector name is UNKNOWN
// "invalid Connector resource name %v".
//
// ImpersonateQuery and ImpersonateMutation: loopback callers only; the caller
// from the impersonation (converters::RequestExtensionsToAuth, whose
// INVALID_ARGUMENT answers are returned), a connector name.
//
// ExecuteGraphql, ExecuteGraphqlRead and IntrospectGraphql: as impersonation,
// with a service name ("invalid service resource name %v") and the document.
//
// The variables are moved out of `in`.
grpc::Status PrepareCall(const http::CallContext& ctx, apihttp::Call& in, Call* out);

// The result as a caller on another machine sees it: without the debug
// details (SQL text, parameter values) meant for the developer at this one.
// The errors of `res` are not changed (results may be shared); those with
// details are copied.
result::Result ForRemotePeer(result::Result res);
// `res` with code UNKNOWN on each error that carries none: on the wire an
// absent code reads as "OK", which no failure is. Errors changed are copies.
result::Result WithErrorCodes(result::Result res);

}  // namespace tessaro::server
