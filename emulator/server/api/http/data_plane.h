#pragma once

// The seven data-plane operations of the emulator server, as the wire
// services call them: the unversioned services and the adaptors of the
// versioned packages all forward to one DataPlane.
//
// Each operation takes the call's context (http::CallContext: the caller's
// metadata and peer, whether it came over gRPC or through the HTTP/JSON
// gateway) and the unversioned request, fills the response and returns the call's
// status; a failed status (with its details) reaches the caller unchanged and
// the response is then not sent.

#include "emulator/server/api/http/connector_service.pb.h"
#include "emulator/server/api/http/graphql_service.pb.h"

namespace grpc {
class Status;
}  // namespace grpc
namespace http {
class CallContext;
}  // namespace http

namespace tessaro::apihttp {

namespace wire = ::halvorn::corvane::tessaro::http;

class DataPlane {
 public:
  virtual ~DataPlane() = default;

  virtual grpc::Status ExecuteGraphql(http::CallContext* ctx, const wire::GraphqlRequest& req,
                                      wire::GraphqlResponse* resp) = 0;
  virtual grpc::Status ExecuteGraphqlRead(http::CallContext* ctx, const wire::GraphqlRequest& req,
                                          wire::GraphqlResponse* resp) = 0;
  virtual grpc::Status IntrospectGraphql(http::CallContext* ctx, const wire::GraphqlRequest& req,
                                         wire::GraphqlResponse* resp) = 0;
  virtual grpc::Status ImpersonateQuery(http::CallContext* ctx, const wire::ImpersonateRequest& req,
                                        wire::GraphqlResponse* resp) = 0;
  virtual grpc::Status ImpersonateMutation(http::CallContext* ctx, const wire::ImpersonateRequest& req,
                                           wire::GraphqlResponse* resp) = 0;
  virtual grpc::Status ExecuteQuery(http::CallContext* ctx, const wire::ExecuteQueryRequest& req,
                                    wire::ExecuteQueryResponse* resp) = 0;
  virtual grpc::Status ExecuteMutation(http::CallContext* ctx, const wire::ExecuteMutationRequest& req,
                                       wire::ExecuteMutationResponse* resp) = 0;
};

// Puts the four schemas of the package into the process's descriptor pool
// (the error-detail schema is referenced by no code, so a static link would
// otherwise leave it out). Idempotent.
void RegisterDescriptors();

}  // namespace tessaro::apihttp
