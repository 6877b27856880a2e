#pragma once

// The serving loop's parts below Serve, for its fuzz target.

#include "lib/http/server.h"

namespace http::internal {

// Serves one accepted connection to its end and closes it: the opening is
// peeked at, the HTTP/2 preface goes to ServeHttp2, anything else is served
// as HTTP/1.x with the handler and budgets of `options`.
void ServeConnection(int fd, const ServeOptions& options);

// Serves gRPC over HTTP/2 on the calling thread until the connection ends,
// then closes it (grpc_http2.cc).
void ServeHttp2(int fd, const ServeOptions& options);

}  // namespace http::internal
