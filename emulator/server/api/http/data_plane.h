#pragma once

// The data plane of the emulator server as its transports call it: one
// native call per request, whichever wire brought it. Each transport owns its
// codec (the HTTP/JSON routes read the body straight into values and write
// the answer straight from the result; the gRPC packages of every API version
// decode their message into a Call and encode the result into their own
// response), so nothing between the wire and the engine re-encodes.

#include <optional>
#include <string>
#include <string_view>

#include "core/engineapi/result/result.h"
#include "emulator/server/api/http/connector_service.pb.h"
#include "emulator/server/api/http/graphql_service.pb.h"
#include "lib/base/value.h"

namespace grpc {
class Status;
}  // namespace grpc
namespace http {
class CallContext;
}  // namespace http

namespace tessaro::apihttp {

namespace wire = ::halvorn::corvane::tessaro::http;

// One data-plane call as its transport decoded it.
struct Call {
  // The operation by its method name (request::ExecuteQuery, …,
  // request::IntrospectGraphql).
  std::string_view Method;
  // The resource name: a connector's for operations and impersonation, a
  // service's for ad-hoc GraphQL.
  std::string Name;
  std::string OperationName;
  // The document of ad-hoc GraphQL.
  std::string Query;
  base::Object Variables;
  // The impersonation of ad-hoc GraphQL and of ImpersonateQuery and
  // ImpersonateMutation, when the request has one.
  std::optional<wire::GraphqlRequestExtensions> Extensions;
};

class DataPlane {
 public:
  virtual ~DataPlane() = default;

  // Runs `call` for the caller of `ctx` (its metadata and peer, its deadline
  // and cancellation): `*out` is the result shaped for that caller, which the
  // transport encodes (a request-level status in it is the call's failure).
  // A failed status is the call's answer, with `*out` unused.
  virtual grpc::Status Run(http::CallContext& ctx, Call call, result::Result* out) = 0;
};

// Puts the four schemas of the package into the process's descriptor pool
// (the error-detail schema is referenced by no code, so a static link would
// otherwise leave it out). Idempotent.
void RegisterDescriptors();

}  // namespace tessaro::apihttp
