#pragma once

// The versioned data-plane packages (v1, v1alpha, v1beta) over gRPC, and the
// unversioned services. Every version's messages are wire-compatible copies
// of the unversioned ones, so an adaptor re-encodes the request, calls the
// DataPlane operation of the same name with the caller's context (an
// http::GrpcCallContext of the gRPC call), and re-encodes the answer; a
// failed status reaches the caller unchanged.
//
// The Register functions add both services of a package (GraphqlService,
// then ConnectorService) to a server under construction; the returned
// services must outlive the gRPC server.

#include <memory>
#include <string>

#include "lib/base/result.h"
#include "lib/http/call.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf
namespace grpc {
class ServerBuilder;
}  // namespace grpc
namespace tessaro::apihttp {
class DataPlane;
}  // namespace tessaro::apihttp

namespace tessaro::adaptor {

// The services of one registration.
class Registration {
 public:
  virtual ~Registration() = default;
};

[[nodiscard]] std::unique_ptr<Registration> RegisterV1alphaServers(grpc::ServerBuilder& builder,
                                                                   apihttp::DataPlane& server);
[[nodiscard]] std::unique_ptr<Registration> RegisterV1betaServers(grpc::ServerBuilder& builder,
                                                                  apihttp::DataPlane& server);
[[nodiscard]] std::unique_ptr<Registration> RegisterV1Servers(grpc::ServerBuilder& builder,
                                                              apihttp::DataPlane& server);
// The server itself as the unversioned services, which the HTTP/JSON routes
// of every version reach.
[[nodiscard]] std::unique_ptr<Registration> RegisterServersForHTTP(grpc::ServerBuilder& builder,
                                                                   apihttp::DataPlane& server);

// Every method the Register functions serve, by path, over the encoded
// messages: what the gRPC registrations run, for transports that run them
// without the gRPC server.
http::GrpcUnaryTable GrpcMethods(apihttp::DataPlane& server);

// The unversioned services' methods for the HTTP/JSON gateway, which calls
// them directly (no gRPC hop): the same DataPlane operations as
// RegisterServersForHTTP serves.
http::MethodTable MethodsForHTTP(apihttp::DataPlane& server);

// Puts the schemas of the four data-plane packages into the process's
// descriptor pool. Idempotent.
void RegisterDescriptors();

// Re-encodes `from` into `to` (cleared first) through the wire format:
// "failed to marshal %T %v: %w" when `from` has no valid encoding, "failed to
// unmarshal to %T %v: %w" when the bytes do not decode as `to` (which then
// holds what was decoded).
base::Error ConvertInto(const google::protobuf::Message& from, google::protobuf::Message* to);

// ConvertInto a new message of type To.
template <class To>
base::Result<To> ConvertTo(const google::protobuf::Message& from) {
  To to;
  if (base::Error err = ConvertInto(from, &to)) return err;
  return to;
}

// The name of a message's type as %T prints it: "*v1.GraphqlRequest" (the
// last element of its package, then its name).
std::string TypeName(const google::protobuf::Message& m);

namespace internal {
// Why bytes did not decode as a message, in the words of the protobuf
// library of our peers.
std::string DecodeFailure(const std::string& bytes);
}  // namespace internal

}  // namespace tessaro::adaptor
