#pragma once

// Browser-facing guards of the HTTP side: cross-origin requests and the Host
// header. A development server answers only pages served from this machine:
// any web page the developer opens could otherwise drive it, and a hostile
// name that resolves to 127.0.0.1 (DNS rebinding) could read its answers.
//
// CORS: an origin is allowed when it is http or https on "localhost",
// "127.0.0.1" or "[::1]" with any port. Allowed origins are echoed (never "*")
// together with "Access-Control-Allow-Credentials: true", for the methods GET,
// POST, HEAD and OPTIONS. A pre-flight (OPTIONS with
// "Access-Control-Request-Method") is answered 204 by this layer alone:
//   Vary: Origin, Access-Control-Request-Method, Access-Control-Request-Headers
//   and, for an allowed origin and method, Access-Control-Allow-Origin,
//   -Allow-Methods (the requested method), -Allow-Headers (the requested
//   headers, when any) and -Allow-Credentials.
// Other requests get "Vary: Origin" and, when allowed, the origin and
// credentials headers, and go on to `next`.

#include <string>
#include <string_view>
#include <vector>

#include "lib/http/http.h"

namespace http {

bool IsLoopbackOrigin(std::string_view origin);

Handler WithCors(Handler next);

// Refuses requests that a page of another site may have sent, before they
// run: 403 with the JSON status of code 7 when the request has an Origin that
// is neither a loopback origin nor the server's own (the scheme and the Host
// header), or when a method other than GET, HEAD and OPTIONS comes with
// "Sec-Fetch-Site: cross-site". Browsers send these headers and pages cannot
// remove them; a form or a text/plain POST needs no pre-flight, so CORS alone
// would only hide the answer, not stop the request.
Handler WithSiteCheck(Handler next);

// Answers 403 with the JSON status of code 7 unless the Host header names a
// loopback host, the host of one of `listen_addresses` ("host:port") or the
// address the client connected to; then hands the request to `next`.
Handler WithHostCheck(Handler next, std::vector<std::string> listen_addresses);

}  // namespace http
