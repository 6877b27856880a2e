#include "emulator/server/data_plane.h"

#include <glog/logging.h>

#include "core/engine/service.h"
#include "core/engineapi/request/cancel.h"
#include "core/engineapi/result/result.h"
#include "core/ev/exts/exts.h"
#include "emulator/server/context/context.h"
#include "emulator/server/converters/converters.h"
#include "emulator/server/identity.h"
#include "emulator/server/server.h"
#include "lib/base/value_json.h"

namespace tessaro::server {

namespace {

base::Object VariablesOf(bool has, const google::protobuf::Struct& vars) {
  if (!has) return base::Object();
  base::Value v = base::FromProtoStruct(vars);
  return v.is_object() ? *v.object() : base::Object();
}

// The request context of a call: its caller's deadline and cancellation
// (cancelled, or gone from its connection) reach execution, which stops the
// database statement then. The call context outlives the call's execution.
request::Context CallerContext(const http::CallContext& ctx) {
  auto cancel = std::make_shared<request::Cancellation>();
  cancel->deadline = ctx.deadline();
  cancel->cancelled = [call = &ctx] { return call->IsCancelled(); };
  return request::WithCancellation(request::Context(), std::move(cancel));
}

void Fill(const http::CallContext& ctx, const resource::ServiceName& name, std::string_view method,
          const std::string& operation_name, request::Auth auth, base::Object variables, Call* out) {
  out->Name = name;
  out->Context = emulatorcontext::New(CallerContext(ctx), name.Project, name.Location, name.Service);
  out->Request.OperationName = operation_name;
  out->Request.Method = std::string(method);
  out->Request.Auth = std::move(auth);
  out->Request.Variables = std::move(variables);
}

template <class Req>
grpc::Status PrepareOperation(const http::CallContext& ctx, std::string_view method, const Req& req, Call* out) {
  auto user = UserFromHeader(&ctx.client_metadata());
  if (!user.ok()) {
    LOG(INFO) << base::Sprintf("%s: failed to verify auth header: %v", method, LogText(user.error()));
    const auto& canned = result::InvalidCredentials();
    return grpc::Status(canned.Status->code, canned.Status->message);
  }
  auto name = resource::ParseConnector(req.name());
  if (!name.ok()) return converters::StatusOf(name.error());
  Fill(ctx, *name, method, req.operation_name(), request::Auth{.Admin = false, .User = *user},
       VariablesOf(req.has_variables(), req.variables()), out);
  out->ConnectorID = name->Connector;
  return grpc::Status::OK;
}

base::Result<request::Auth> AdHocCaller(bool has_ext, const wire::GraphqlRequestExtensions& ext) {
  return converters::RequestExtensionsToAuth(has_ext ? &ext : nullptr);
}

}  // namespace

grpc::Status PrepareConnectorCall(const http::CallContext& ctx, std::string_view method,
                                  const wire::ExecuteQueryRequest& req, Call* out) {
  return PrepareOperation(ctx, method, req, out);
}

grpc::Status PrepareConnectorCall(const http::CallContext& ctx, std::string_view method,
                                  const wire::ExecuteMutationRequest& req, Call* out) {
  return PrepareOperation(ctx, method, req, out);
}

grpc::Status PrepareImpersonateCall(const http::CallContext& ctx, std::string_view method,
                                    const wire::ImpersonateRequest& req, Call* out) {
  if (auto st = CheckLoopbackPeer(ctx); !st.ok()) return st;
  auto auth = AdHocCaller(req.has_extensions(), req.extensions());
  if (!auth.ok()) return converters::StatusOf(auth.error());
  auto name = resource::ParseConnector(req.name());
  if (!name.ok()) return converters::StatusOf(name.error());
  Fill(ctx, *name, method, req.operation_name(), *auth, VariablesOf(req.has_variables(), req.variables()), out);
  out->ConnectorID = name->Connector;
  return grpc::Status::OK;
}

grpc::Status PrepareGraphqlCall(const http::CallContext& ctx, std::string_view method,
                                const wire::GraphqlRequest& req, Call* out) {
  if (auto st = CheckLoopbackPeer(ctx); !st.ok()) return st;
  auto auth = AdHocCaller(req.has_extensions(), req.extensions());
  if (!auth.ok()) return converters::StatusOf(auth.error());
  auto name = resource::ParseService(req.name());
  if (!name.ok()) return converters::StatusOf(name.error());
  Fill(ctx, *name, method, req.operation_name(), *auth, VariablesOf(req.has_variables(), req.variables()), out);
  out->Document = req.query();
  return grpc::Status::OK;
}

result::Result ForRemotePeer(result::Result res) {
  for (graphql::GQLErrorPtr& e : res.Errors) {
    if (e == nullptr || e->extensions == nullptr || !e->extensions->contains(std::string(exts::kDebugDetails))) continue;
    auto copy = std::make_shared<graphql::GQLError>(*e);
    copy->extensions = std::make_shared<graphql::Extensions>(*e->extensions);
    copy->extensions->erase(std::string(exts::kDebugDetails));
    e = std::move(copy);
  }
  return res;
}

result::Result WithErrorCodes(result::Result res) {
  for (graphql::GQLErrorPtr& e : res.Errors) {
    if (e == nullptr || (e->extensions != nullptr && e->extensions->contains(std::string(exts::kCode)))) continue;
    auto copy = std::make_shared<graphql::GQLError>(*e);
    if (e->extensions != nullptr) copy->extensions = std::make_shared<graphql::Extensions>(*e->extensions);
    copy->MutableExtensions()[std::string(exts::kCode)] = grpc::StatusCode::UNKNOWN;
    e = std::move(copy);
  }
  return res;
}

// ---- The data-plane methods of Server ----

namespace {

// The engine's answer in the response, or the call's failure. A transport
// that answers in JSON gets the data written once, straight from the result,
// and so does a gRPC call that takes the Struct's encoding; others get a
// Struct.
template <class Response>
grpc::Status Answer(http::CallContext& ctx, const result::Result& res, Response* resp) {
  converters::Response out;
  if (ctx.TakesJsonFields()) {
    std::string data;
    if (grpc::Status st = converters::FromResultJSON(res, &out, &data); !st.ok()) return st;
    if (!data.empty()) ctx.SetJsonField("data", std::move(data));
  } else if (ctx.TakesWireFields()) {
    std::optional<std::string> data;
    if (grpc::Status st = converters::FromResultWire(res, &out, &data); !st.ok()) return st;
    static const int kDataField = Response::descriptor()->FindFieldByName("data")->number();
    if (data) ctx.SetWireField(kDataField, std::move(*data));
  } else if (grpc::Status st = converters::FromResult(res, &out); !st.ok()) {
    return st;
  }
  std::move(out).MoveTo(resp);
  return grpc::Status::OK;
}

// Runs a prepared call on the engine that had the service's schema when it
// was looked up: a connector's operation (the connector id of a resource
// name is never empty), or else the document.
template <class Response>
grpc::Status RunCall(Server& server, http::CallContext& ctx, Call& call, Response* resp) {
  auto found = server.LookupServiceWithSchema(call.Name.Service);
  if (!found.ok()) return converters::StatusOf(found.error());
  auto req = std::make_shared<request::Request>(std::move(call.Request));
  result::Result res = !call.ConnectorID.empty()
                           ? found->engine->ExecuteOperation(call.Context, call.ConnectorID, req)
                           : found->engine->ExecuteGraphql(call.Context, call.Document, req).first;
  res = WithErrorCodes(std::move(res));
  return Answer(ctx, IsLoopbackPeer(ctx.peer()) ? std::move(res) : ForRemotePeer(std::move(res)), resp);
}

// Prepares the call with `prepare` and runs it.
template <class Req, class Response>
grpc::Status Serve(Server& server, http::CallContext& ctx, std::string_view method, const Req& req, Response* resp,
                   grpc::Status (*prepare)(const http::CallContext&, std::string_view, const Req&, Call*)) {
  Call call;
  if (grpc::Status st = prepare(ctx, method, req, &call); !st.ok()) return st;
  return RunCall(server, ctx, call, resp);
}

}  // namespace

grpc::Status Server::ExecuteQuery(http::CallContext* ctx, const wire::ExecuteQueryRequest& req,
                                  wire::ExecuteQueryResponse* resp) {
  return Serve(*this, *ctx, request::ExecuteQuery, req, resp, &PrepareConnectorCall);
}

grpc::Status Server::ExecuteMutation(http::CallContext* ctx, const wire::ExecuteMutationRequest& req,
                                     wire::ExecuteMutationResponse* resp) {
  return Serve(*this, *ctx, request::ExecuteMutation, req, resp, &PrepareConnectorCall);
}

grpc::Status Server::ImpersonateQuery(http::CallContext* ctx, const wire::ImpersonateRequest& req,
                                      wire::GraphqlResponse* resp) {
  return Serve(*this, *ctx, request::ImpersonateQuery, req, resp, &PrepareImpersonateCall);
}

grpc::Status Server::ImpersonateMutation(http::CallContext* ctx, const wire::ImpersonateRequest& req,
                                         wire::GraphqlResponse* resp) {
  return Serve(*this, *ctx, request::ImpersonateMutation, req, resp, &PrepareImpersonateCall);
}

grpc::Status Server::ExecuteGraphql(http::CallContext* ctx, const wire::GraphqlRequest& req,
                                    wire::GraphqlResponse* resp) {
  return Serve(*this, *ctx, request::ExecuteGraphql, req, resp, &PrepareGraphqlCall);
}

grpc::Status Server::ExecuteGraphqlRead(http::CallContext* ctx, const wire::GraphqlRequest& req,
                                        wire::GraphqlResponse* resp) {
  return Serve(*this, *ctx, request::ExecuteGraphqlRead, req, resp, &PrepareGraphqlCall);
}

grpc::Status Server::IntrospectGraphql(http::CallContext* ctx, const wire::GraphqlRequest& req,
                                       wire::GraphqlResponse* resp) {
  return Serve(*this, *ctx, request::IntrospectGraphql, req, resp, &PrepareGraphqlCall);
}


}  // namespace tessaro::server
