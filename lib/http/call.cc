#include "lib/http/call.h"

#include <grpcpp/server_context.h>

#include "lib/http/call_adapt.h"
#include "lib/http/gateway.h"

namespace http {

std::optional<std::string_view> CallContext::Get(std::string_view key) const {
  auto it = client_metadata_.find(key);
  if (it == client_metadata_.end()) return std::nullopt;
  return it->second;
}

bool CallContext::IsCancelled() const {
  return cancelled_.load() || std::chrono::system_clock::now() > deadline_;
}

void CallContext::AddInitialMetadata(std::string key, std::string value) {
  initial_.emplace_back(std::move(key), std::move(value));
}

void CallContext::AddTrailingMetadata(std::string key, std::string value) {
  trailing_.emplace_back(std::move(key), std::move(value));
}

GrpcCallContext::GrpcCallContext(grpc::ServerContext* ctx) : ctx_(ctx) {
  Metadata& md = mutable_client_metadata();
  for (const auto& [k, v] : ctx->client_metadata()) md.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  set_peer(CallPeer(*ctx));
  set_deadline(ctx->deadline());
}

bool GrpcCallContext::IsCancelled() const { return ctx_->IsCancelled() || CallContext::IsCancelled(); }

void GrpcCallContext::Flush() {
  for (auto& [k, v] : initial_metadata()) ctx_->AddInitialMetadata(k, v);
  initial_metadata().clear();
  for (auto& [k, v] : trailing_metadata()) ctx_->AddTrailingMetadata(k, v);
  trailing_metadata().clear();
}

}  // namespace http
