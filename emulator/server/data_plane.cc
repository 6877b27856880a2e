/*
 * Turns a transport's call into an engine request, runs it and shapes the result for the caller.
 * Server::Run starts with PrepareCall, which picks a preparation by method; each settles who is
 * calling before it parses the resource name, then has Fill write the parts common to all. Run
 * looks the service up, executes the operation or the document, and adjusts the errors to the wire
 * and the peer. A failure before execution is returned as a status, while errors of execution
 * travel in the result under an OK status.
 */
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

// The request context of a call: its caller's deadline and cancellation
// (cancelled, or gone from its connection) reach execution, which stops the
// database statement then. The call context outlives the call's execution.
request::Context CallerContext(const http::CallContext& ctx) {
  auto cancel = std::make_shared<request::Cancellation>();
  cancel->deadline = ctx.deadline();
  // Holds the address of the call context and asks it anew each time, so a cancellation that comes
  // after preparation is still seen.
  cancel->cancelled = [call = &ctx] { return call->IsCancelled(); };
  return request::WithCancellation(request::Context(), std::move(cancel));
}

// Leaves ConnectorID and Document to the caller, since Run chooses between operation and document
// by whether the connector is empty.
void Fill(const http::CallContext& ctx, const resource::ServiceName& name, std::string_view method,
          const std::string& operation_name, request::Auth auth, base::Object variables, Call* out) {
  out->Name = name;
  out->Context = emulatorcontext::New(CallerContext(ctx), name.Project, name.Location, name.Service);
  out->Request.OperationName = operation_name;
  out->Request.Method = std::string(method);
  out->Request.Auth = std::move(auth);
  out->Request.Variables = std::move(variables);
}

// The token is checked before the name, so a call with both wrong is answered as unauthenticated
// and learns nothing about its name.
grpc::Status PrepareOperation(const http::CallContext& ctx, apihttp::Call& in, Call* out) {
  auto user = UserFromHeader(&ctx.client_metadata());
  if (!user.ok()) {
    LOG(INFO) << base::Sprintf("%s: failed to verify auth header: %v", in.Method, LogText(user.error()));
    const auto& canned = result::InvalidCredentials();
    return grpc::Status(canned.Status->code, canned.Status->message);
  }
  auto name = resource::ParseConnector(in.Name);
  if (!name.ok()) return converters::StatusOf(name.error());
  Fill(ctx, *name, in.Method, in.OperationName, request::Auth{.Admin = false, .User = *user},
       std::move(in.Variables), out);
  out->ConnectorID = name->Connector;
  return grpc::Status::OK;
}

base::Result<request::Auth> AdHocCaller(const apihttp::Call& in) {
  return converters::RequestExtensionsToAuth(in.Extensions ? &*in.Extensions : nullptr);
}

// The peer check comes first because a request without impersonation runs as the administrator. A
// remote caller is refused before its extensions or name are looked at.
grpc::Status PrepareImpersonation(const http::CallContext& ctx, apihttp::Call& in, Call* out) {
  if (auto st = CheckLoopbackPeer(ctx); !st.ok()) return st;
  auto auth = AdHocCaller(in);
  if (!auth.ok()) return converters::StatusOf(auth.error());
  auto name = resource::ParseConnector(in.Name);
  if (!name.ok()) return converters::StatusOf(name.error());
  Fill(ctx, *name, in.Method, in.OperationName, *auth, std::move(in.Variables), out);
  out->ConnectorID = name->Connector;
  return grpc::Status::OK;
}

// ConnectorID stays empty here, which is what makes Run execute the document.
grpc::Status PrepareGraphql(const http::CallContext& ctx, apihttp::Call& in, Call* out) {
  if (auto st = CheckLoopbackPeer(ctx); !st.ok()) return st;
  auto auth = AdHocCaller(in);
  if (!auth.ok()) return converters::StatusOf(auth.error());
  auto name = resource::ParseService(in.Name);
  if (!name.ok()) return converters::StatusOf(name.error());
  Fill(ctx, *name, in.Method, in.OperationName, *auth, std::move(in.Variables), out);
  out->Document = in.Query;
  return grpc::Status::OK;
}

}  // namespace

grpc::Status PrepareCall(const http::CallContext& ctx, apihttp::Call& in, Call* out) {
  if (in.Method == request::ExecuteQuery || in.Method == request::ExecuteMutation) {
    return PrepareOperation(ctx, in, out);
  }
  if (in.Method == request::ImpersonateQuery || in.Method == request::ImpersonateMutation) {
    return PrepareImpersonation(ctx, in, out);
  }
  // Any method not matched above is taken for ad-hoc GraphQL, so a new connector method has to be
  // added to the conditions.
  return PrepareGraphql(ctx, in, out);
}

result::Result ForRemotePeer(result::Result res) {
  for (graphql::GQLErrorPtr& e : res.Errors) {
    if (e == nullptr || e->extensions == nullptr || !e->extensions->contains(std::string(exts::kDebugDetails))) continue;
    // Copying the error copies just the pointer to its extensions. The map needs a copy of its
    // own, or the erase would reach everyone who shares the error.
    auto copy = std::make_shared<graphql::GQLError>(*e);
    copy->extensions = std::make_shared<graphql::Extensions>(*e->extensions);
    copy->extensions->erase(std::string(exts::kDebugDetails));
    e = std::move(copy);
  }
  return res;
}

// A code that is already present is kept whatever its value. Otherwise the error is copied, and
// its map too if it has one, before UNKNOWN is written; without a map, MutableExtensions supplies
// it.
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

// ---- The data plane of Server ----

grpc::Status Server::Run(http::CallContext& ctx, apihttp::Call in, result::Result* out) {
  Call call;
  if (grpc::Status st = PrepareCall(ctx, in, &call); !st.ok()) return st;
  // A connector's operation (the connector id of a resource name is never
  // empty), or else the document, on the engine that had the service's
  // schema when it was looked up.
  auto found = LookupServiceWithSchema(call.Name.Service);
  if (!found.ok()) return converters::StatusOf(found.error());
  // Moves the request out of `call`; the name, context, connector and document stay usable for the
  // lines below.
  auto req = std::make_shared<request::Request>(std::move(call.Request));
  result::Result res = !call.ConnectorID.empty()
                           ? found->engine->ExecuteOperation(call.Context, call.ConnectorID, req)
                           : found->engine->ExecuteGraphql(call.Context, call.Document, req).first;
  res = WithErrorCodes(std::move(res));
  *out = IsLoopbackPeer(ctx.peer()) ? std::move(res) : ForRemotePeer(std::move(res));
  return grpc::Status::OK;
}

}  // namespace tessaro::server
