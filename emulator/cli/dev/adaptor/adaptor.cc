#include "emulator/cli/dev/adaptor/adaptor.h"

#include <grpcpp/server_builder.h>

#include <type_traits>

#include "emulator/server/api/http/connector_service.grpc.pb.h"
#include "emulator/server/api/http/data_plane.h"
#include "emulator/server/api/http/graphql_service.grpc.pb.h"
#include "emulator/server/api/v1/connector_service.grpc.pb.h"
#include "emulator/server/api/v1/graphql_service.grpc.pb.h"
#include "emulator/server/api/v1alpha/connector_service.grpc.pb.h"
#include "emulator/server/api/v1alpha/graphql_service.grpc.pb.h"
#include "emulator/server/api/v1beta/connector_service.grpc.pb.h"
#include "emulator/server/api/v1beta/graphql_service.grpc.pb.h"
#include "lib/base/format.h"

namespace tessaro::adaptor {

namespace {

using apihttp::DataPlane;
namespace wire = ::halvorn::corvane::tessaro;

// The types of one package's data plane.
#define TESSARO_API_PACKAGE(Name, pkg)                                 \
  struct Name {                                                        \
    using GraphqlService = wire::pkg::GraphqlService;                  \
    using ConnectorService = wire::pkg::ConnectorService;              \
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

// One call: the version's request re-encoded as the unversioned request, the
// DataPlane operation called with the caller's own context, and its answer
// re-encoded as the version's response. The unversioned package calls the
// operation directly.
template <class VReq, class VResp, class Req, class Resp>
grpc::Status Adapt(DataPlane& server, grpc::Status (DataPlane::*op)(grpc::ServerContext*, const Req&, Resp*),
                   grpc::ServerContext* ctx, const VReq& vreq, VResp* vresp) {
  if constexpr (std::is_same_v<VReq, Req> && std::is_same_v<VResp, Resp>) {
    return (server.*op)(ctx, vreq, vresp);
  } else {
    Req req;
    if (base::Error err = ConvertInto(vreq, &req)) return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
    Resp resp;
    grpc::Status st = (server.*op)(ctx, req, &resp);
    if (!st.ok()) return st;
    if (base::Error err = ConvertInto(resp, vresp)) return grpc::Status(grpc::StatusCode::UNKNOWN, err.Message());
    return grpc::Status::OK;
  }
}

template <class P>
class GraphqlAdaptor final : public P::GraphqlService::Service {
 public:
  explicit GraphqlAdaptor(DataPlane& server) : server_(server) {}

  grpc::Status ExecuteGraphql(grpc::ServerContext* ctx, const typename P::GraphqlRequest* req,
                              typename P::GraphqlResponse* resp) override {
    return Adapt(server_, &DataPlane::ExecuteGraphql, ctx, *req, resp);
  }
  grpc::Status ExecuteGraphqlRead(grpc::ServerContext* ctx, const typename P::GraphqlRequest* req,
                                  typename P::GraphqlResponse* resp) override {
    return Adapt(server_, &DataPlane::ExecuteGraphqlRead, ctx, *req, resp);
  }
  grpc::Status IntrospectGraphql(grpc::ServerContext* ctx, const typename P::GraphqlRequest* req,
                                 typename P::GraphqlResponse* resp) override {
    return Adapt(server_, &DataPlane::IntrospectGraphql, ctx, *req, resp);
  }
  grpc::Status ImpersonateQuery(grpc::ServerContext* ctx, const typename P::ImpersonateRequest* req,
                                typename P::GraphqlResponse* resp) override {
    return Adapt(server_, &DataPlane::ImpersonateQuery, ctx, *req, resp);
  }
  grpc::Status ImpersonateMutation(grpc::ServerContext* ctx, const typename P::ImpersonateRequest* req,
                                   typename P::GraphqlResponse* resp) override {
    return Adapt(server_, &DataPlane::ImpersonateMutation, ctx, *req, resp);
  }

 private:
  DataPlane& server_;
};

template <class P>
class ConnectorAdaptor final : public P::ConnectorService::Service {
 public:
  explicit ConnectorAdaptor(DataPlane& server) : server_(server) {}

  grpc::Status ExecuteQuery(grpc::ServerContext* ctx, const typename P::ExecuteQueryRequest* req,
                            typename P::ExecuteQueryResponse* resp) override {
    return Adapt(server_, &DataPlane::ExecuteQuery, ctx, *req, resp);
  }
  grpc::Status ExecuteMutation(grpc::ServerContext* ctx, const typename P::ExecuteMutationRequest* req,
                               typename P::ExecuteMutationResponse* resp) override {
    return Adapt(server_, &DataPlane::ExecuteMutation, ctx, *req, resp);
  }

 private:
  DataPlane& server_;
};

// Both services of one package over one DataPlane.
template <class P>
class PackageServer final : public Registration {
 public:
  explicit PackageServer(DataPlane& server) : graphql_(server), connector_(server) {}

  static std::unique_ptr<Registration> Register(grpc::ServerBuilder& builder, DataPlane& server) {
    auto out = std::make_unique<PackageServer>(server);
    builder.RegisterService(&out->graphql_);
    builder.RegisterService(&out->connector_);
    return out;
  }

 private:
  GraphqlAdaptor<P> graphql_;
  ConnectorAdaptor<P> connector_;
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
                        base::New("string field contains invalid UTF-8"));
  }
  return base::Errorf("failed to unmarshal to %s %s: %w", TypeName(*to), to->ShortDebugString(),
                      base::New("proto: cannot parse invalid wire-format data"));
}

}  // namespace tessaro::adaptor
