#pragma once

// The HTTP/JSON-to-gRPC gateway.
//
//   http::Gateway gw(grpc_server->InProcessChannel({}), {.header_matcher = Matcher});
//   BASE_RETURN_IF_ERROR(gw.AddRoute({"GET", "/x/{name=*}", "/pkg.S/Get", ""}));
//   http::Handler h = gw.handler();
//
// A request is matched against the routes in the order they were added; its
// path variables, its JSON body (route body "*") or its query parameters (no
// body) build the request message, and the method is called over the channel
// as a generic call, so the gateway knows the messages only through the
// process-wide descriptor pool. Answers: the JSON form of the response (every
// field printed, json.h), or for server streams one {"result": …} line per
// message in a chunked response and {"error": …} for a failure. Failures are
// the JSON form of the RPC status with the HTTP status of the code
// (HttpStatusOf). A path that no route matches is code 5 "Not Found"; a path
// that matches only under another HTTP method is code 12 "Method Not Allowed".
//
// Headers: what `header_matcher` admits becomes call metadata; Authorization
// always passes as "authorization"; "x-forwarded-host" and "x-forwarded-for"
// are added; "Grpc-Timeout" sets the deadline. The client's socket address
// travels under kPeerMetadataKey, which no client can set (any incoming copy
// is dropped); services read it through CallPeer. Response header metadata
// comes back as "Grpc-Metadata-<Key>" headers, trailer metadata as
// "Grpc-Trailer-<Key>" trailers when the client sent "TE: trailers".

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/http/http.h"
#include "lib/http/path_template.h"

namespace grpc {
class Channel;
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

// Carries the HTTP client's socket address on gateway calls.
inline constexpr std::string_view kPeerMetadataKey = "x-gateway-client-peer";

// The caller's address as "host:port" ("127.0.0.1:5000", "[::1]:5000"): for
// calls from the gateway, the HTTP client's address; for connections the
// serving loop handed to the gRPC server, that socket's peer; otherwise what
// gRPC reports. Empty when unknown.
std::string CallPeer(const grpc::ServerContext& ctx);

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
  Gateway(std::shared_ptr<grpc::Channel> channel, GatewayOptions options = {});
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Adds one route. The method must be in the process-wide descriptor pool and
  // must not stream its requests.
  base::Error AddRoute(const Route& route);

  // Serves one request. Call only after every route is added.
  void Serve(const Request& req, ResponseWriter& w) const;
  Handler handler() const {
    return [this](const Request& req, ResponseWriter& w) { Serve(req, w); };
  }

 private:
  struct Compiled;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
