#pragma once

// Serving the dev command's port(s): gRPC, the HTTP/JSON gateway and the
// documentation pages on every listen address.
//
// Per request, over HTTP/1.1 and cleartext HTTP/2 alike (prior knowledge or
// `Upgrade: h2c`), the serving loop (lib/http) sends HTTP/2 whose content type
// contains "application/grpc" to the gRPC services; everything else goes to
// the handler below: paths beginning with "/docs" to the documentation
// handler, all others through CORS to the gateway, which calls the services'
// methods directly (their method tables: no gRPC hop). So every listen address
// serves the same, port 0 included. A Host header (HTTP/2's :authority) that
// names neither a loopback host nor a listen address is refused on every HTTP
// path (code 7).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emulator/server/api/emulator/control.h"
#include "lib/base/result.h"
#include "lib/http/call.h"
#include "lib/http/http.h"

namespace grpc {
class Channel;
class Server;
class Service;
}  // namespace grpc
namespace http {
class Listener;
}  // namespace http
namespace tessaro::apihttp {
class DataPlane;
}  // namespace tessaro::apihttp
namespace tessaro::adaptor {
class Registration;
}  // namespace tessaro::adaptor

namespace tessaro::dev {

namespace apiemulator = ::halvorn::corvane::tessaro::emulator;

// What the port serves; the emulator server implements the first two.
struct Services {
  apihttp::DataPlane* data_plane = nullptr;
  apicontrol::Control* control = nullptr;
  http::Handler docs;
};

// The gRPC server with every service registered, without ports of its own.
struct GRPCServer {
  std::vector<std::unique_ptr<adaptor::Registration>> registrations;  // outlive the server
  std::unique_ptr<grpc::Service> control;
  std::unique_ptr<grpc::Server> server;
  // The data-plane methods, which HTTP/2 connections run on their own
  // thread (the rest pass through to `server`).
  std::shared_ptr<const http::GrpcUnaryTable> unary;
  // The HTTP/2 connections' way to `server` for everything else; goes
  // before it.
  std::shared_ptr<grpc::Channel> channel;
  ~GRPCServer();
};

// Registers, in order: reflection (v1alpha and v1), the GraphqlService and
// ConnectorService adaptors of v1alpha, v1beta and v1, the unversioned
// services, and EmulatorService.
std::unique_ptr<GRPCServer> NewGRPCServer(const Services& services);

// The gateway over the services' methods with the data-plane and control
// routes, wrapped in CORS. A negative `*rpc_retry_count` is set to 0; a failed
// registration is tried again up to that many times, a second apart.
// `expired`, when given, gets the gateway's answer of requests whose deadline
// passed before they started (http::ServeOptions::expired), wrapped alike.
base::Result<http::Handler> NewGatewayHandler(const Services& services, int64_t* rpc_retry_count,
                                              http::Handler* expired = nullptr);

// The HTTP side of the port (every request that is not gRPC): the Host
// check, then /docs or the gateway; `expired` as above, behind the same
// checks.
base::Result<http::Handler> NewGRPCAndHTTPHandler(const Services& services,
                                                  const std::vector<std::string>& listen_addresses,
                                                  int64_t* rpc_retry_count, http::Handler* expired = nullptr);

// Everything the port serves, once started. The serving threads use it until
// the process ends, so it must never be destroyed.
struct Serving {
  std::unique_ptr<GRPCServer> grpc;
  std::vector<std::unique_ptr<http::Listener>> listeners;
  http::Handler handler;
  http::Handler expired;
  ~Serving();
};

// Opens a listener on each comma-separated address of `listen` (no trimming),
// logging "Listening on address (HTTP + gRPC): %s" with the bound address,
// builds the handler and serves every listener on its own thread. The
// failures of the port end the process with status 1 (base::Fatal): an empty
// `listen`, an address that cannot be listened on, a handler that cannot be
// built, a listener whose serving ends.
std::unique_ptr<Serving> StartServing(std::string_view listen, int64_t* rpc_retry_count, const Services& services);

// The header rule of the gateway: the default mapping, then every header whose
// lower-cased name begins with "x-corvane" under that name; the rest is dropped
// (logged by name at verbosity 3).
std::optional<std::string> MatchIncomingHeader(std::string_view name);

}  // namespace tessaro::dev
