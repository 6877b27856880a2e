#pragma once

// The HTTP/JSON gateway in front of the services.
//
//   http::Gateway gw(std::move(methods), {.header_matcher = Matcher});
//   BASE_RETURN_IF_ERROR(gw.AddRoute({"GET", "/x/{name=*}", "/pkg.S/Get", ""}));
//   http::Handler h = gw.handler();
//
// A request is matched against the routes in the order they were added; its
// path variables, its JSON body (route body "*") or its query parameters (no
// body) build the request message, and the route's method is called directly
// through the MethodTable (call.h), on the connection's thread, without a gRPC
// hop: the gateway knows the messages only through the process-wide
// descriptor pool. Answers: the JSON form of the response (every field
// printed, json.h), or for server streams one {"result": …} line per message
// in a chunked response and {"error": …} for a failure. Failures are the JSON
// form of the RPC status with the HTTP status of the code (HttpStatusOf). A
// path that no route matches is code 5 "Not Found"; a path that matches only
// under another HTTP method is code 12 "Method Not Allowed" with the HTTP
// status 405 and the route's verbs in "Allow".
//
// Headers: what `header_matcher` admits becomes call metadata; Authorization
// always passes as "authorization"; "x-forwarded-host" and "x-forwarded-for"
// are added; "Grpc-Timeout" sets the deadline. The call's peer is the HTTP
// client's socket address, whatever the client sends (a header that maps to
// kPeerMetadataKey is dropped). Response header metadata comes back as
// "Grpc-Metadata-<Key>" headers, trailer metadata as "Grpc-Trailer-<Key>"
// trailers when the client sent "TE: trailers".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "lib/http/call.h"
#include "lib/http/http.h"
#include "lib/http/path_template.h"

namespace grpc {
class ServerContext;
}  // namespace grpc

namespace http {

struct Route {
  std::string verb;    // "GET", "POST", ...
  std::string path;    // a path template (path_template.h)
  std::string method;  // the full gRPC method name, "/pkg.Service/Method"
  std::string body;    // "*": the whole body is the request; "": none, query parameters fill it
};

// The metadata key of a header, or nothing to drop it.
using HeaderMatcher = std::function<std::optional<std::string>(std::string_view name)>;

// The standard request headers pass as "gateway-<name>" in lower case, and
// "Grpc-Metadata-<Key>" passes as "<key>"; everything else is dropped.
std::optional<std::string> DefaultHeaderMatcher(std::string_view name);

// Carries the caller's socket address on in-process gRPC calls, which name no
// peer of their own; only code in this process can reach that transport.
inline constexpr std::string_view kPeerMetadataKey = "x-gateway-client-peer";
// Carries the caller's deadline (microseconds since the epoch) on in-process
// gRPC calls, whose own deadline is kDeadlineGrace later: the method stops at
// the caller's, and what it answers by the grace reaches the caller. A call
// takes the earlier of the two, so an entry can only shorten its deadline.
inline constexpr std::string_view kDeadlineMetadataKey = "x-gateway-client-deadline";

// The caller's address as "host:port" ("127.0.0.1:5000", "[::1]:5000"): for
// connections the serving loop handed to the gRPC server, that socket's peer;
// for in-process calls, the kPeerMetadataKey entry; otherwise what gRPC
// reports. Empty when unknown.
std::string CallPeer(const grpc::ServerContext& ctx);
// The same for a call of either transport (GrpcCallContext fills it as above).
inline std::string CallPeer(const CallContext& ctx) { return ctx.peer(); }

// The HTTP status of a gRPC code (2 for unknown codes).
int HttpStatusOf(int code);

// Writes the error response of a status: JSON body, HTTP status of the code,
// "WWW-Authenticate" for code 16.
void WriteStatus(ResponseWriter& w, int code, std::string_view message, std::string_view details = {});

struct GatewayOptions {
  HeaderMatcher header_matcher = DefaultHeaderMatcher;
};

class Gateway {
 public:
  explicit Gateway(MethodTable methods, GatewayOptions options = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Adds one route. The method must be in the process-wide descriptor pool,
  // must not stream its requests and must be in the method table (unary or
  // stream as its descriptor says).
  base::Error AddRoute(const Route& route);

  // Serves one request. Call only after every route is added.
  void Serve(const Request& req, ResponseWriter& w) const;
  Handler handler() const {
    return [this](const Request& req, ResponseWriter& w) { Serve(req, w); };
  }
  // Answers a request whose deadline passed before it started as Serve
  // would, at once and without running its method: DEADLINE_EXCEEDED (504)
  // in its route's form (a unary route's status, a stream route's error
  // line), or what Serve answers a path without a route
  // (ServeOptions::expired).
  void ServeExpired(const Request& req, ResponseWriter& w) const;

 private:
  struct Compiled;
  struct Impl;
  // The route of the request, its path's variables in `vars`; none (and
  // the answer written: 404, 405) when no route serves it.
  const Compiled* Match(const Request& req, ResponseWriter& w,
                        std::vector<std::pair<std::string, std::string>>* vars) const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
