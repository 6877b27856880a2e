#pragma once

// gRPC server reflection in both published versions: v1alpha from the gRPC
// library and v1 (grpc.reflection.v1.ServerReflection) from this package.
// Both answer from the process-wide descriptor pool, so every schema file
// linked into the program is discoverable, and list the services of the
// server they are built into.

namespace grpc {
class ServerBuilder;
}

namespace http {

// Call before BuildAndStart.
void AddReflection(grpc::ServerBuilder& builder);

}  // namespace http
