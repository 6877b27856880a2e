#include "emulator/cli/dev/serve.h"

#include <chrono>
#include <thread>

#include <glog/logging.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>

#include "emulator/cli/dev/adaptor/adaptor.h"
#include "lib/base/exit.h"
#include "lib/base/format.h"
#include "lib/base/strings.h"
#include "lib/http/cors.h"
#include "lib/http/gateway.h"
#include "lib/http/grpc_proxy.h"
#include "lib/http/reflection.h"
#include "lib/http/server.h"

namespace tessaro::dev {
namespace {

constexpr std::string_view kGraphqlService = "/halvorn.corvane.tessaro.http.GraphqlService/";
constexpr std::string_view kConnectorService = "/halvorn.corvane.tessaro.http.ConnectorService/";
constexpr std::string_view kEmulatorService = "/halvorn.corvane.tessaro.emulator.EmulatorService/";

// The data plane: each method under /v1/, /v1alpha/ and /v1beta/, all calling
// the unversioned services; the versioned packages are gRPC only.
struct DataPlaneRoute {
  std::string_view service;
  std::string_view method;
  std::string_view verb;
  bool connector;  // a connector resource name, else a service one
};
constexpr DataPlaneRoute kDataPlaneRoutes[] = {
    {kGraphqlService, "ExecuteGraphql", "executeGraphql", false},
    {kGraphqlService, "ExecuteGraphqlRead", "executeGraphqlRead", false},
    {kGraphqlService, "IntrospectGraphql", "introspectGraphql", false},
    {kGraphqlService, "ImpersonateQuery", "impersonateQuery", true},
    {kGraphqlService, "ImpersonateMutation", "impersonateMutation", true},
    {kConnectorService, "ExecuteQuery", "executeQuery", true},
    {kConnectorService, "ExecuteMutation", "executeMutation", true},
};
constexpr std::string_view kVersions[] = {"v1", "v1alpha", "v1beta"};

// The synchronous gRPC server's threads. With gRPC's defaults (one to two
// idle pollers) nearly every call under load ends its thread and starts a
// new one for the next, and starting and ending threads costs more than the
// calls. Threads that finish a call go back to waiting while fewer than
// kGrpcIdleThreads wait, so a steady load keeps its threads; at least
// kGrpcSpareThreads wait for the next call; no more than kGrpcMaxThreads
// exist at once (a call beyond them is refused with RESOURCE_EXHAUSTED, as
// gRPC answers an exhausted pool). Calls that may stream hold a thread while
// they are open, and each takes one of the stream slots (half the serving
// threads, shared with the HTTP stream routes); the threads past those are
// kept for unary calls (the control API, data-plane calls passed through),
// so no number of held streams refuses them.
constexpr int kGrpcSpareThreads = 4;
constexpr int kGrpcIdleThreads = 64;
constexpr int kGrpcUnaryThreads = 256;
constexpr int kGrpcMaxThreads = http::kMaxConnections / 2 + kGrpcUnaryThreads;

std::vector<http::Route> Routes() {
  std::vector<http::Route> out;
  for (const DataPlaneRoute& r : kDataPlaneRoutes) {
    for (std::string_view v : kVersions) {
      std::string name = r.connector ? "projects/*/locations/*/services/*/connectors/*" : "projects/*/locations/*/services/*";
      out.push_back({"POST", base::Sprintf("/%s/{name=%s}:%s", v, name, r.verb),
                     std::string(r.service) + std::string(r.method), "*"});
    }
  }
  auto control = [](std::string_view method) { return std::string(kEmulatorService) + std::string(method); };
  out.push_back({"GET", "/emulator/stream_errors", control("StreamCompileErrors"), ""});
  out.push_back({"GET", "/emulator/stream_issues", control("StreamEmulatorIssues"), ""});
  out.push_back({"POST", "/setupSchema", control("SetupSchema"), "*"});
  out.push_back({"POST", "/emulator/configure", control("ConfigureEmulator"), "*"});
  out.push_back({"GET", "/emulator/info", control("GetEmulatorInfo"), ""});
  return out;
}

}  // namespace

GRPCServer::~GRPCServer() = default;
Serving::~Serving() = default;

std::optional<std::string> MatchIncomingHeader(std::string_view name) {
  if (auto key = http::DefaultHeaderMatcher(name)) return key;
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("x-corvane")) return lower;
  VLOG(3) << base::Sprintf("Dropped the HTTP header: %q", name);
  return std::nullopt;
}

std::unique_ptr<GRPCServer> NewGRPCServer(const Services& services) {
  auto out = std::make_unique<GRPCServer>();
  grpc::ServerBuilder builder;
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MIN_POLLERS, kGrpcSpareThreads);
  builder.SetSyncServerOption(grpc::ServerBuilder::SyncServerOption::MAX_POLLERS, kGrpcIdleThreads);
  grpc::ResourceQuota quota("tessaro-grpc");
  quota.SetMaxThreads(kGrpcMaxThreads);
  builder.SetResourceQuota(quota);
  http::AddReflection(builder);
  out->registrations.push_back(adaptor::RegisterV1alphaServers(builder, *services.data_plane));
  out->registrations.push_back(adaptor::RegisterV1betaServers(builder, *services.data_plane));
  out->registrations.push_back(adaptor::RegisterV1Servers(builder, *services.data_plane));
  out->registrations.push_back(adaptor::RegisterServersForHTTP(builder, *services.data_plane));
  out->control = apicontrol::NewControlService(*services.control);
  builder.RegisterService(out->control.get());
  out->server = builder.BuildAndStart();
  out->unary = std::make_shared<const http::GrpcUnaryTable>(adaptor::GrpcMethods(*services.data_plane));
  out->channel = http::ProxiedCall::NewChannel(*out->server);
  return out;
}

base::Result<http::Handler> NewGatewayHandler(const Services& services, int64_t* rpc_retry_count,
                                              http::Handler* expired) {
  if (*rpc_retry_count < 0) *rpc_retry_count = 0;
  base::Error last;
  for (int64_t attempt = 0; attempt <= *rpc_retry_count; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::seconds(1));
    http::MethodTable methods = adaptor::MethodsForHTTP(*services.data_plane);
    methods.merge(apicontrol::ControlMethods(*services.control));
    auto gateway = std::make_shared<http::Gateway>(std::move(methods),
                                                   http::GatewayOptions{.header_matcher = MatchIncomingHeader});
    last = {};
    for (const http::Route& r : Routes()) {
      last = gateway->AddRoute(r);
      if (last) break;
    }
    if (!last) {
      if (expired != nullptr) {
        *expired = http::WithCors(
            [gateway](const http::Request& req, http::ResponseWriter& w) { gateway->ServeExpired(req, w); });
      }
      return http::WithCors([gateway](const http::Request& req, http::ResponseWriter& w) { gateway->Serve(req, w); });
    }
  }
  return last;
}

base::Result<http::Handler> NewGRPCAndHTTPHandler(const Services& services,
                                                  const std::vector<std::string>& listen_addresses,
                                                  int64_t* rpc_retry_count, http::Handler* expired) {
  http::Handler gateway_expired;
  BASE_ASSIGN_OR_RETURN(http::Handler gateway, NewGatewayHandler(services, rpc_retry_count, &gateway_expired));
  auto route = [has_docs = bool(services.docs)](http::Handler gateway, http::Handler docs) -> http::Handler {
    return [gateway = std::move(gateway), docs = std::move(docs), has_docs](const http::Request& req,
                                                                           http::ResponseWriter& w) {
      if (req.path.starts_with("/docs") && has_docs) {
        docs(req, w);
        return;
      }
      gateway(req, w);
    };
  };
  if (expired != nullptr) {
    // The pages keep no deadline of their own; one a request sets that
    // passed before it started is answered as the gateway answers it.
    http::Handler late = [](const http::Request&, http::ResponseWriter& w) {
      http::WriteStatus(w, 4, "Deadline Exceeded");
    };
    *expired = http::WithHostCheck(http::WithSiteCheck(route(std::move(gateway_expired), std::move(late))),
                                   listen_addresses);
  }
  return http::WithHostCheck(http::WithSiteCheck(route(std::move(gateway), services.docs)), listen_addresses);
}

std::unique_ptr<Serving> StartServing(std::string_view listen, int64_t* rpc_retry_count, const Services& services) {
  if (listen.empty()) base::Fatal("The flag --listen must not be empty!");
  auto serving = std::make_unique<Serving>();
  // Go's strings.Split: no trimming, so " a:1" is listened on as written.
  std::vector<std::string> addresses;
  for (std::string_view a : base::Split(listen, ",")) addresses.emplace_back(a);
  std::vector<std::string> bound;
  for (const std::string& address : addresses) {
    auto listener = http::Listener::Listen(address);
    if (!listener.ok()) base::Fatal("Could not listen on address %s: %v", address, listener.error());
    LOG(INFO) << base::Sprintf("Listening on address (HTTP + gRPC): %s", (*listener)->address());
    bound.push_back((*listener)->address());
    serving->listeners.push_back(std::move(*listener));
  }
  serving->grpc = NewGRPCServer(services);
  // The Host check accepts the addresses as written and as bound (port 0).
  std::vector<std::string> hosts = addresses;
  hosts.insert(hosts.end(), bound.begin(), bound.end());
  auto handler = NewGRPCAndHTTPHandler(services, hosts, rpc_retry_count, &serving->expired);
  if (!handler.ok()) base::Fatal("Unable to create the gRPC+HTTP handler: %v", handler.error());
  serving->handler = *handler;
  for (const auto& listener : serving->listeners) {
    http::Listener* l = listener.get();
    http::ServeOptions options{serving->handler, serving->grpc->server.get(), serving->grpc->unary,
                               serving->grpc->channel, serving->expired};
    std::thread([l, options] {
      base::Error err = http::Serve(*l, options);
      base::Fatal("Unable to start the gRPC+HTTP server on %s: %v", l->address(), err);
    }).detach();
  }
  return serving;
}

}  // namespace tessaro::dev
