// One HTTP/2 connection's frames (after the client preface, which the target
// adds) through the transport, with small unary gRPC methods and a plain HTTP
// handler run as its calls: every input is answered or refused and the
// connection ends, never a crash, a hang or a call or request that breaks the
// transport's promises.

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "lib/http/grpc_proxy.h"
#include "lib/http/internal/serve.h"
#include "lib/http/server.h"
#include "tests/fuzz/client_socket.h"

// This target serves no gRPC server: without one, streams that would pass
// through are answered UNIMPLEMENTED by the transport and these are never
// called.
namespace http {
class ProxiedCall::Reactor {};
ProxiedCall::ProxiedCall(std::unique_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}
ProxiedCall::~ProxiedCall() = default;
std::shared_ptr<grpc::Channel> ProxiedCall::NewChannel(grpc::Server&) { std::abort(); }
bool ProxiedCall::MayStream(std::string_view) { std::abort(); }
std::unique_ptr<ProxiedCall> ProxiedCall::Start(grpc::Server&, std::string, const Metadata&,
                                                std::chrono::system_clock::time_point, Sink*) {
  std::abort();
}
std::unique_ptr<ProxiedCall> ProxiedCall::Start(std::shared_ptr<grpc::Channel>, std::string, const Metadata&,
                                                std::chrono::system_clock::time_point, Sink*, std::string_view) {
  std::abort();
}
void ProxiedCall::Write(std::string) { std::abort(); }
void ProxiedCall::WritesDone() { std::abort(); }
void ProxiedCall::Cancel() { std::abort(); }
void ProxiedCall::SetReadGate(std::function<bool()>) { std::abort(); }
void ProxiedCall::Resume() { std::abort(); }
}  // namespace http

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// Echoes the request, or fails with it as the message (any bytes), adding
// metadata of both kinds.
grpc::Status Echo(http::CallContext& ctx, std::string_view request, std::string* response) {
  if (request.size() > (4 << 20)) Die("a request over the message limit reached the method");
  for (const auto& [k, v] : ctx.client_metadata()) {
    if (k.empty() || k[0] == ':') Die("a pseudo-header reached the method as metadata");
  }
  (void)ctx.IsCancelled();
  ctx.AddInitialMetadata("x-seen", std::to_string(ctx.client_metadata().size()));
  ctx.AddTrailingMetadata("x-echo-bin", std::string(request.substr(0, 16)));
  if (!request.empty() && request[0] == 'F') {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, std::string(request), std::string(request));
  }
  *response = std::string(request);
  return grpc::Status::OK;
}

constexpr std::size_t kBodyBytes = 16 << 10;
constexpr std::size_t kHeaderBytes = 4 << 10;

// A plain HTTP request (any content type but gRPC's): answered whole, as a
// stream of chunks with trailers, or refused.
void Handle(const http::Request& req, http::ResponseWriter& w) {
  if (req.body.size() > kBodyBytes) Die("a body over the limit reached the handler");
  std::size_t header_bytes = 0;
  for (const auto& [k, v] : req.headers) {
    if (k.empty() || k[0] == ':') Die("a pseudo-header reached the handler");
    header_bytes += k.size() + v.size();
  }
  if (header_bytes > kHeaderBytes) Die("header fields over the budget reached the handler");
  if (req.headers.Values("Host").size() > 1) Die("two Host headers reached the handler");
  (void)(req.client_gone && req.client_gone());
  // Fields of HTTP/1.1's connection handling are the transport's to drop.
  w.headers().Set("Connection", "close");
  w.headers().Set("Content-Length", "999");
  if (req.path.starts_with("/stream")) {
    if (!w.StartStream(200)) return;
    for (int i = 0; i < 3 && w.WriteChunk(std::string(30000, 'x')); ++i) {
    }
    http::Headers trailers;
    trailers.Add("X-Done", "yes");
    w.Finish(trailers);
    return;
  }
  w.Send(req.method == "POST" ? 200 : 404, req.body);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto table = [] {
    auto t = std::make_shared<http::GrpcUnaryTable>();
    (*t)["/fuzz.Echo/Say"] = Echo;
    return t;
  }();
  // The client says everything at once and then nothing more.
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes.append(reinterpret_cast<const char*>(data), size);
  int pair[2];
  if (!fuzzsocket::ClientSaysAll(bytes, pair)) return 0;

  http::ServeOptions options;
  options.grpc_unary = table;
  options.handler = Handle;
  options.max_body_bytes = kBodyBytes;
  options.max_header_bytes = kHeaderBytes;
  options.idle_timeout = std::chrono::milliseconds(20);
  options.write_timeout = std::chrono::milliseconds(20);
  http::internal::ServeHttp2(pair[1], options);  // ends the connection
  close(pair[0]);
  return 0;
}
