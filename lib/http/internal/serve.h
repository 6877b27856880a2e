#pragma once

// The serving loop's parts below Serve, for its fuzz target.

#include "lib/http/server.h"

namespace grpc {
class Server;
}  // namespace grpc

namespace http::internal {

// Serves one accepted connection to its end and closes it: the opening is
// peeked at, the HTTP/2 preface goes to HandToGrpc, anything else is served
// as HTTP/1.x with the handler and budgets of `options`.
void ServeConnection(int fd, const ServeOptions& options);

// Gives the connection to the gRPC server, which owns it from then on
// (grpc_handoff.cc).
void HandToGrpc(grpc::Server* server, int fd);

}  // namespace http::internal
