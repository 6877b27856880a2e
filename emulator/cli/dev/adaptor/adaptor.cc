#include "emulator/cli/dev/adaptor/adaptor.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/wire_format_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <grpcpp/impl/rpc_method.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/method_handler.h>

#include <deque>
#include <functional>
#include <map>
#include <type_traits>

#include "core/engineapi/request/request.h"
#include "emulator/server/api/http/connector_service.pb.h"
#include "emulator/server/api/http/data_plane.h"
#include "emulator/server/api/http/graphql_service.pb.h"
#include "emulator/server/api/v1/connector_service.pb.h"
#include "emulator/server/api/v1/graphql_service.pb.h"
#include "emulator/server/api/v1alpha/connector_service.pb.h"
#include "emulator/server/api/v1alpha/graphql_service.pb.h"
#include "emulator/server/api/v1beta/connector_service.pb.h"
#include "emulator/server/api/v1beta/graphql_service.pb.h"
#include "emulator/server/converters/converters.h"
#include "lib/base/exit.h"
#include "lib/base/format.h"
#include "lib/base/unicode.h"
#include "lib/base/value_json.h"
#include "lib/http/call_adapt.h"
#include "lib/http/json.h"

namespace tessaro::adaptor {

namespace {

using apihttp::DataPlane;
namespace wire = ::halvorn::corvane::tessaro;

// The types of one package's data plane.
#define TESSARO_API_PACKAGE(Name, pkg)                                 \
  struct Name {                                                        \
    using GraphqlRequest = wire::pkg::GraphqlRequest;                  \
    using ImpersonateRequest = wire::pkg::ImpersonateRequest;          \
    using GraphqlResponse = wire::pkg::GraphqlResponse;                \
    using ExecuteQueryRequest = wire::pkg::ExecuteQueryRequest;        \
    using ExecuteQueryResponse = wire::pkg::ExecuteQueryResponse;      \
    using ExecuteMutationRequest = wire::pkg::ExecuteMutationRequest;  \
    using ExecuteMutationResponse = wire::pkg::ExecuteMutationResponse; \
  };
TESSARO_API_PACKAGE(Unversioned, http)
TESSARO_API_PACKAGE(V1, v1)
TESSARO_API_PACKAGE(V1alpha, v1alpha)
TESSARO_API_PACKAGE(V1beta, v1beta)
#undef TESSARO_API_PACKAGE

// The encoding of the result in the response `VResp` of a version, whose
// unversioned twin is `Resp`: the errors in the message (re-encoded from the
// unversioned form for another version, so an error text that is not UTF-8
// fails there as before), the data's Struct as written straight from the
// result (converters::FromResultWire), added by the protobuf runtime.
template <class VResp, class Resp>
grpc::Status EncodeResponse(const result::Result& res, std::string* out) {
  converters::Response parts;
  std::optional<std::string> data;
  if (grpc::Status st = converters::FromResultWire(res, &parts, &data); !st.ok()) return st;
  Resp resp;
  std::move(parts).MoveTo(&resp);
  if constexpr (std::is_same_v<VResp, Resp>) {
    resp.SerializeToString(out);
  } else {
    VResp vresp;
    if (base::Error err = ConvertInto(resp, &vresp)) return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
    vresp.SerializeToString(out);
  }
  if (data) {
    static const int kDataField = VResp::descriptor()->FindFieldByName("data")->number();
    google::protobuf::io::StringOutputStream stream(out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    google::protobuf::internal::WireFormatLite::WriteBytes(kDataField, *data, &coded);
  }
  return grpc::Status::OK;
}

// A request or response as bytes.
std::string Bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const auto& slice : slices) out.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  return out;
}

grpc::ByteBuffer Buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

// One unary method over the encoded messages of its version: the method
// decodes the request itself, so that a request that does not decode fails
// as the other side's gRPC library words it, runs the native call and
// encodes the result into its own version's response.
template <class VReq, class VResp, class Resp>
http::GrpcUnary Unary(DataPlane& server, std::string_view method) {
  return [&server, method](http::CallContext& ctx, std::string_view bytes, std::string* out) {
    VReq req;
    if (!req.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
      return grpc::Status(grpc::StatusCode::INTERNAL,
                          "grpc: error unmarshalling request: " + internal::DecodeFailure(std::string(bytes)));
    }
    result::Result res;
    if (grpc::Status st = server.Run(ctx, CallOf(method, req), &res); !st.ok()) return st;
    return EncodeResponse<VResp, Resp>(res, out);
  };
}

// A unary method as the gRPC server calls it.
using RawMethod = std::function<grpc::Status(grpc::ServerContext*, const grpc::ByteBuffer&, grpc::ByteBuffer*)>;

RawMethod OverGrpc(http::GrpcUnary fn) {
  return [fn = std::move(fn)](grpc::ServerContext* sctx, const grpc::ByteBuffer& in, grpc::ByteBuffer* out) {
    // A call whose client sent no message gets no buffer at all: refused, as
    // for a typed method, instead of running on an empty request.
    if (!in.Valid()) return grpc::Status(grpc::StatusCode::INTERNAL, "the request carried no message");
    http::GrpcCallContext ctx(sctx);
    std::string resp;
    grpc::Status st = fn(ctx, Bytes(in), &resp);
    ctx.Flush();
    if (st.ok()) *out = Buffer(resp);
    return st;
  };
}

// The gateway's entry for one operation of the unversioned messages: the
// body is read straight into the native call (the variables into values, by
// the gateway's own decoder and with its errors), and the answer's JSON
// written straight from the result: the errors through the response message,
// the data as its text.
template <class Req, class Resp>
http::Method JsonMethod(DataPlane& server, std::string_view method) {
  http::Method m;
  // What the gRPC side answers for such a request (Unary above).
  m.undecodable = grpc::Status(grpc::StatusCode::INTERNAL,
                               "grpc: error unmarshalling request: string field contains invalid UTF-8");
  m.json = [&server, method](std::string_view body, const std::vector<std::pair<std::string, std::string>>& vars,
                             bool* not_utf8) -> base::Result<http::JsonRun> {
    static const auto* kVariables = Req::descriptor()->FindFieldByName("variables");
    Req req;
    std::optional<base::Object> variables;
    if (base::Error err = http::DecodeJson(body, &req, kVariables, &variables)) return err;
    // The path's variables (the resource name) override the body's.
    for (const auto& [var, value] : vars) {
      if (var != "name") return base::Errorf("missing parameter %s", var);
      if (!base::utf8::Valid(value)) *not_utf8 = true;
      req.set_name(value);
    }
    auto call = std::make_shared<apihttp::Call>(CallOf(method, req));
    if (variables) call->Variables = std::move(*variables);
    return http::JsonRun([&server, call](http::CallContext& ctx, std::string* json) {
      result::Result res;
      if (grpc::Status st = server.Run(ctx, std::move(*call), &res); !st.ok()) return st;
      converters::Response parts;
      std::string data;
      if (grpc::Status st = converters::FromResultJSON(res, &parts, &data); !st.ok()) return st;
      Resp resp;
      std::move(parts).MoveTo(&resp);
      http::JsonFields given;
      if (!data.empty()) given.emplace_back("data", std::move(data));
      auto text = http::EncodeJson(resp, given);
      if (!text.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, "failed to marshal the response to JSON");
      *json = std::move(*text);
      return grpc::Status::OK;
    });
  };
  return m;
}

// One service of a package: its methods in the order of the schema's method
// table, each served by the DataPlane operation of the same name.
class PackageService final : public grpc::Service {
 public:
  PackageService(const std::string& full_name, const http::GrpcUnaryTable& methods) {
    const auto* service = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(full_name);
    if (service == nullptr) base::BrokenInvariant("service %s is not in the descriptor pool", full_name);
    for (int i = 0; i < service->method_count(); ++i) {
      const std::string& name = service->method(i)->name();
      // The handler keeps a pointer to the name.
      const std::string& path = paths_.emplace_back("/" + full_name + "/" + name);
      auto it = methods.find(path);
      if (it == methods.end()) base::BrokenInvariant("no operation serves %s.%s", full_name, name);
      const RawMethod& fn = handlers_.emplace_back(OverGrpc(it->second));
      AddMethod(new grpc::internal::RpcServiceMethod(
          path.c_str(), grpc::internal::RpcMethod::NORMAL_RPC,
          new grpc::internal::RpcMethodHandler<PackageService, grpc::ByteBuffer, grpc::ByteBuffer>(
              [&fn](PackageService*, grpc::ServerContext* ctx, const grpc::ByteBuffer* in, grpc::ByteBuffer* out) {
                return fn(ctx, *in, out);
              },
              this)));
    }
  }

 private:
  std::deque<std::string> paths_;
  std::deque<RawMethod> handlers_;
};

// Both services' methods of one package over one DataPlane, by path.
template <class P>
void AddPackageMethods(DataPlane& server, http::GrpcUnaryTable* out) {
  using GraphqlReq = typename P::GraphqlRequest;
  using ImpersonateReq = typename P::ImpersonateRequest;
  using GraphqlResp = typename P::GraphqlResponse;
  const std::string package = "/" + GraphqlReq::descriptor()->file()->package();
  const std::string graphql = package + ".GraphqlService/";
  const std::string connector = package + ".ConnectorService/";
  using ER = typename P::ExecuteQueryRequest;
  using MR = typename P::ExecuteMutationRequest;
  using U = Unversioned;
  (*out)[graphql + "ExecuteGraphql"] =
      Unary<GraphqlReq, GraphqlResp, U::GraphqlResponse>(server, request::ExecuteGraphql);
  (*out)[graphql + "ExecuteGraphqlRead"] =
      Unary<GraphqlReq, GraphqlResp, U::GraphqlResponse>(server, request::ExecuteGraphqlRead);
  (*out)[graphql + "IntrospectGraphql"] =
      Unary<GraphqlReq, GraphqlResp, U::GraphqlResponse>(server, request::IntrospectGraphql);
  (*out)[graphql + "ImpersonateQuery"] =
      Unary<ImpersonateReq, GraphqlResp, U::GraphqlResponse>(server, request::ImpersonateQuery);
  (*out)[graphql + "ImpersonateMutation"] =
      Unary<ImpersonateReq, GraphqlResp, U::GraphqlResponse>(server, request::ImpersonateMutation);
  (*out)[connector + "ExecuteQuery"] =
      Unary<ER, typename P::ExecuteQueryResponse, U::ExecuteQueryResponse>(server, request::ExecuteQuery);
  (*out)[connector + "ExecuteMutation"] =
      Unary<MR, typename P::ExecuteMutationResponse, U::ExecuteMutationResponse>(server, request::ExecuteMutation);
}

// Both services of one package over one DataPlane.
template <class P>
class PackageServer final : public Registration {
 public:
  explicit PackageServer(const http::GrpcUnaryTable& methods)
      : graphql_(Package() + ".GraphqlService", methods), connector_(Package() + ".ConnectorService", methods) {}

  static std::unique_ptr<Registration> Register(grpc::ServerBuilder& builder, DataPlane& server) {
    http::GrpcUnaryTable methods;
    AddPackageMethods<P>(server, &methods);
    auto out = std::make_unique<PackageServer>(methods);
    builder.RegisterService(&out->graphql_);
    builder.RegisterService(&out->connector_);
    return out;
  }

 private:
  static std::string Package() { return P::GraphqlRequest::descriptor()->file()->package(); }

  PackageService graphql_;
  PackageService connector_;
};

}  // namespace

std::unique_ptr<Registration> RegisterV1alphaServers(grpc::ServerBuilder& builder, DataPlane& server) {
  return PackageServer<V1alpha>::Register(builder, server);
}

std::unique_ptr<Registration> RegisterV1betaServers(grpc::ServerBuilder& builder, DataPlane& server) {
  return PackageServer<V1beta>::Register(builder, server);
}

std::unique_ptr<Registration> RegisterV1Servers(grpc::ServerBuilder& builder, DataPlane& server) {
  return PackageServer<V1>::Register(builder, server);
}

std::unique_ptr<Registration> RegisterServersForHTTP(grpc::ServerBuilder& builder, DataPlane& server) {
  return PackageServer<Unversioned>::Register(builder, server);
}

http::GrpcUnaryTable GrpcMethods(DataPlane& server) {
  http::GrpcUnaryTable out;
  AddPackageMethods<V1alpha>(server, &out);
  AddPackageMethods<V1beta>(server, &out);
  AddPackageMethods<V1>(server, &out);
  AddPackageMethods<Unversioned>(server, &out);
  return out;
}

http::MethodTable MethodsForHTTP(DataPlane& server) {
  const std::string package = "/" + wire::http::GraphqlRequest::descriptor()->file()->package();
  const std::string graphql = package + ".GraphqlService/";
  const std::string connector = package + ".ConnectorService/";
  http::MethodTable out;
  using U = Unversioned;
  out[graphql + "ExecuteGraphql"] =
      JsonMethod<U::GraphqlRequest, U::GraphqlResponse>(server, request::ExecuteGraphql);
  out[graphql + "ExecuteGraphqlRead"] =
      JsonMethod<U::GraphqlRequest, U::GraphqlResponse>(server, request::ExecuteGraphqlRead);
  out[graphql + "IntrospectGraphql"] =
      JsonMethod<U::GraphqlRequest, U::GraphqlResponse>(server, request::IntrospectGraphql);
  out[graphql + "ImpersonateQuery"] =
      JsonMethod<U::ImpersonateRequest, U::GraphqlResponse>(server, request::ImpersonateQuery);
  out[graphql + "ImpersonateMutation"] =
      JsonMethod<U::ImpersonateRequest, U::GraphqlResponse>(server, request::ImpersonateMutation);
  out[connector + "ExecuteQuery"] =
      JsonMethod<U::ExecuteQueryRequest, U::ExecuteQueryResponse>(server, request::ExecuteQuery);
  out[connector + "ExecuteMutation"] =
      JsonMethod<U::ExecuteMutationRequest, U::ExecuteMutationResponse>(server, request::ExecuteMutation);
  return out;
}

void RegisterDescriptors() {
  apihttp::RegisterDescriptors();
  (void)wire::v1::GraphqlRequest::descriptor();
  (void)wire::v1::ExecuteQueryRequest::descriptor();
  (void)wire::v1alpha::GraphqlRequest::descriptor();
  (void)wire::v1alpha::ExecuteQueryRequest::descriptor();
  (void)wire::v1beta::GraphqlRequest::descriptor();
  (void)wire::v1beta::ExecuteQueryRequest::descriptor();
}

std::string TypeName(const google::protobuf::Message& m) {
  const google::protobuf::Descriptor* d = m.GetDescriptor();
  const std::string& pkg = d->file()->package();
  std::string local = pkg.empty() ? d->full_name() : d->full_name().substr(pkg.size() + 1);
  // Nested types are joined by "_", as Go names them.
  for (char& c : local) {
    if (c == '.') c = '_';
  }
  size_t dot = pkg.rfind('.');
  std::string last = dot == std::string::npos ? pkg : pkg.substr(dot + 1);
  return "*" + (last.empty() ? local : last + "." + local);
}

base::Error ConvertInto(const google::protobuf::Message& from, google::protobuf::Message* to) {
  to->Clear();
  std::string bytes;
  if (!from.SerializeToString(&bytes)) {
    return base::Errorf("failed to marshal %s %s: %w", TypeName(from), from.ShortDebugString(),
                        base::New("proto: required fields are missing"));
  }
  if (to->ParseFromString(bytes)) return base::Error();
  // The encoder writes strings that are not UTF-8 (and only logs them), the
  // decoder refuses them: when the source's own type cannot read the bytes
  // back either, the fault lies with the source.
  std::unique_ptr<google::protobuf::Message> probe(from.New());
  if (!probe->ParseFromString(bytes)) {
    return base::Errorf("failed to marshal %s %s: %w", TypeName(from), from.ShortDebugString(),
                        base::New(internal::DecodeFailure(bytes)));
  }
  return base::Errorf("failed to unmarshal to %s %s: %w", TypeName(*to), to->ShortDebugString(),
                      base::New(internal::DecodeFailure(bytes)));
}

namespace internal {

std::string DecodeFailure(const std::string& bytes) {
  // Well-formed records that a message type still refuses hold a string that
  // is not UTF-8.
  google::protobuf::UnknownFieldSet records;
  return records.ParseFromString(bytes) ? "string field contains invalid UTF-8"
                                        : "proto: cannot parse invalid wire-format data";
}

}  // namespace internal

}  // namespace tessaro::adaptor
