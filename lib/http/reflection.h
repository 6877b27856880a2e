#pragma once

// gRPC server reflection in both published versions, v1 and v1alpha
// (grpc.reflection.v1[alpha].ServerReflection), written here: both answer from
// the process-wide descriptor pool, so every schema file linked into the
// program is discoverable, and list the services of the server they are built
// into. The gRPC library's own reflection is not linked: loading it would add
// v1alpha to every server of the process.

namespace grpc {
class ServerBuilder;
}

namespace http {

// Call before BuildAndStart.
void AddReflection(grpc::ServerBuilder& builder);

}  // namespace http
