#pragma once

// The seven data-plane operations of the emulator server, as the wire
// services call them: the unversioned services and the adaptors of the
// versioned packages all forward to one DataPlane.
//
// Each operation takes the call's context (the caller's metadata and peer)
// and the unversioned request, fills the response and returns the call's
// status; a failed status (with its details) reaches the caller unchanged and
// the response is then not sent.

#include "emulator/server/api/http/connector_service.pb.h"
#include "emulator/server/api/http/graphql_service.pb.h"

namespace grpc {
class ServerContext;
class Status;
}  // namespace grpc

namespace tessaro::apihttp {

namespace wire = ::halvorn::corvane::tessaro::http;

class DataPlane {
 public:
  virtual ~DataPlane() = default;

  virtual grpc::Status ExecuteGraphql(grpc::ServerContext* ctx, const wire::GraphqlRequest& req,
                                      wire::GraphqlResponse* resp) = 0;
  virtual grpc::Status ExecuteGraphqlRead(grpc::ServerContext* ctx, const wire::GraphqlRequest& req,
                                          wire::GraphqlResponse* resp) = 0;
  virtual grpc::Status IntrospectGraphql(grpc::ServerContext* ctx, const wire::GraphqlRequest& req,
                                         wire::GraphqlResponse* resp) = 0;
  virtual grpc::Status ImpersonateQuery(grpc::ServerContext* ctx, const wire::ImpersonateRequest& req,
                                        wire::GraphqlResponse* resp) = 0;
  virtual grpc::Status ImpersonateMutation(grpc::ServerContext* ctx, const wire::ImpersonateRequest& req,
                                           wire::GraphqlResponse* resp) = 0;
  virtual grpc::Status ExecuteQuery(grpc::ServerContext* ctx, const wire::ExecuteQueryRequest& req,
                                    wire::ExecuteQueryResponse* resp) = 0;
  virtual grpc::Status ExecuteMutation(grpc::ServerContext* ctx, const wire::ExecuteMutationRequest& req,
                                       wire::ExecuteMutationResponse* resp) = 0;
};

// Puts the four schemas of the package into the process's descriptor pool
// (the error-detail schema is referenced by no code, so a static link would
// otherwise leave it out). Idempotent.
void RegisterDescriptors();

}  // namespace tessaro::apihttp
