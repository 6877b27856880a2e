// The one place where the serving loop meets the gRPC server, kept apart so
// that the rest of the loop builds without gRPC.

#include <fcntl.h>

#include <grpcpp/server.h>
#include <grpcpp/server_posix.h>

#include "lib/http/internal/serve.h"

namespace http::internal {

void HandToGrpc(grpc::Server* server, int fd) {
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  // From here the gRPC server owns the socket.
  grpc::AddInsecureChannelFromFd(server, fd);
}

}  // namespace http::internal
