#pragma once

// The data plane's wire codecs. Over gRPC, every package (v1, v1alpha,
// v1beta and the unversioned one) decodes its request with the protobuf
// runtime into the native call (apihttp::Call), runs it on the DataPlane with
// the caller's context (an http::GrpcCallContext of the gRPC call) and
// encodes the result into its own response; a failed status reaches the
// caller unchanged. Over HTTP/JSON, the unversioned methods read the body
// straight into the native call and write the answer straight from the
// result.
//
// The Register functions add both services of a package (GraphqlService,
// then ConnectorService) to a server under construction; the returned
// services must outlive the gRPC server.

#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "emulator/server/api/http/data_plane.h"
#include "lib/base/result.h"
#include "lib/base/value_json.h"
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

// The native call of a request message of any version (`method` one of
// request::ExecuteQuery, …): its fields moved out of `req`, the variables as
// values.
template <class Req>
apihttp::Call CallOf(std::string_view method, Req& req) {
  apihttp::Call call;
  call.Method = method;
  call.Name = std::move(*req.mutable_name());
  call.OperationName = std::move(*req.mutable_operation_name());
  if constexpr (requires { req.query(); }) call.Query = std::move(*req.mutable_query());
  if (req.has_variables()) {
    base::Value v = base::FromProtoStruct(req.variables());
    if (v.is_object()) call.Variables = std::move(*v.object());
  }
  if constexpr (requires { req.extensions(); }) {
    if (req.has_extensions()) {
      // The impersonation of another version: the same fields, read by the
      // protobuf runtime from the versioned message's encoding.
      apihttp::wire::GraphqlRequestExtensions ext;
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(req.extensions())>,
                                   apihttp::wire::GraphqlRequestExtensions>) {
        ext = std::move(*req.mutable_extensions());
      } else {
        ext.ParseFromString(req.extensions().SerializeAsString());
      }
      call.Extensions = std::move(ext);
    }
  }
  return call;
}

// Every method the Register functions serve, by path, over the encoded
// messages: what the gRPC registrations run, for transports that run them
// without the gRPC server.
http::GrpcUnaryTable GrpcMethods(apihttp::DataPlane& server);

// The unversioned services' methods for the HTTP/JSON gateway, each with its
// own JSON codec (http::Method::json): the same native calls as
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
