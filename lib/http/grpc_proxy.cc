// Placeholder until the pass-through lands: every proxied stream is refused.

#include "lib/http/grpc_proxy.h"

#include <grpcpp/channel.h>

namespace http {

class ProxiedCall::Reactor {};

ProxiedCall::ProxiedCall(std::unique_ptr<Reactor> reactor) : reactor_(std::move(reactor)) {}

std::shared_ptr<grpc::Channel> ProxiedCall::NewChannel(grpc::Server&) { return nullptr; }

std::unique_ptr<ProxiedCall> ProxiedCall::Start(grpc::Server&, std::string, const Metadata&,
                                                std::chrono::system_clock::time_point, Sink* sink) {
  sink->OnFinish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), {});
  return std::unique_ptr<ProxiedCall>(new ProxiedCall(nullptr));
}

std::unique_ptr<ProxiedCall> ProxiedCall::Start(std::shared_ptr<grpc::Channel>, std::string, const Metadata&,
                                                std::chrono::system_clock::time_point, Sink* sink,
                                                std::string_view) {
  sink->OnFinish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED, ""), {});
  return std::unique_ptr<ProxiedCall>(new ProxiedCall(nullptr));
}

void ProxiedCall::Write(std::string) {}
void ProxiedCall::WritesDone() {}
void ProxiedCall::Cancel() {}
ProxiedCall::~ProxiedCall() = default;

}  // namespace http
