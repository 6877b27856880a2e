/*
 * Keeps what a service sees of one call: the caller's metadata and address, the deadline,
 * cancellation and the response metadata. Metadata and peer are fetched through virtual loaders on
 * first read, then cached behind plain flags without a lock. The gRPC variant settles its deadline
 * at construction and buffers response metadata until Flush hands it to the ServerContext.
 */
#include "lib/http/call.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>

#include <grpcpp/server_context.h>

#include "lib/http/call_adapt.h"
#include "lib/http/gateway.h"

namespace http {

const Metadata& CallContext::client_metadata() const {
  if (!metadata_loaded_) {
    metadata_loaded_ = true;
    LoadClientMetadata(&client_metadata_);
  }
  return client_metadata_;
}

Metadata& CallContext::mutable_client_metadata() {
  // Marking the map loaded keeps a later read from running the loader over the transport's own
  // entries.
  metadata_loaded_ = true;
  return client_metadata_;
}

const std::string& CallContext::peer() const {
  if (!peer_loaded_) {
    peer_loaded_ = true;
    peer_ = LoadPeer();
  }
  return peer_;
}

void CallContext::set_peer(std::string peer) {
  peer_loaded_ = true;
  peer_ = std::move(peer);
}

std::optional<std::string_view> CallContext::Get(std::string_view key) const {
  const Metadata& md = client_metadata();
  auto it = md.find(key);
  if (it == md.end()) return std::nullopt;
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
  std::chrono::system_clock::time_point deadline = ctx->deadline();
  // An in-process call passed through for a caller: its gRPC deadline is
  // the caller's plus the grace.
  auto it = ctx->client_metadata().find(grpc::string_ref(kDeadlineMetadataKey.data(), kDeadlineMetadataKey.size()));
  int64_t micros = 0;
  // The upper bound leaves room for the factor of 1000 when microseconds become nanosecond clock
  // ticks; a value outside the range leaves the gRPC deadline in force.
  if (it != ctx->client_metadata().end() &&
      std::from_chars(it->second.data(), it->second.data() + it->second.size(), micros).ec == std::errc() &&
      micros > 0 && micros < std::numeric_limits<int64_t>::max() / 1000) {
    // The entry can only shorten the deadline: with gRPC's at 13 s and the entry at 10 s, the call
    // gets 10 s.
    deadline = std::min(deadline, std::chrono::system_clock::time_point(std::chrono::microseconds(micros)));
  }
  set_deadline(deadline);
}

void GrpcCallContext::LoadClientMetadata(Metadata* md) const {
  for (const auto& [k, v] : ctx_->client_metadata()) {
    // Already consumed by the constructor, so services don't see it among the caller's entries.
    if (std::string_view(k.data(), k.size()) == kDeadlineMetadataKey) continue;
    md->emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
}

std::string GrpcCallContext::LoadPeer() const { return CallPeer(*ctx_); }

bool GrpcCallContext::IsCancelled() const {
  return CallContext::IsCancelled() || gone_([this] { return ctx_->IsCancelled(); });
}

void GrpcCallContext::Flush() {
  for (auto& [k, v] : initial_metadata()) ctx_->AddInitialMetadata(k, v);
  // Emptying the buffer lets a later Flush send just what was added since, without duplicates.
  initial_metadata().clear();
  for (auto& [k, v] : trailing_metadata()) ctx_->AddTrailingMetadata(k, v);
  trailing_metadata().clear();
}

grpc::Status StreamEnded(const CallContext& ctx, grpc::Status st) {
  // A failed status passes through unchanged, even past the deadline.
  if (st.ok() && ctx.deadline() != std::chrono::system_clock::time_point::max() &&
      std::chrono::system_clock::now() > ctx.deadline()) {
    return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
  }
  return st;
}

}  // namespace http
