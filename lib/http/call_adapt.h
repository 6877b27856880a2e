#pragma once

// Serving a method written against CallContext (call.h) on both transports:
// inside a gRPC service (GrpcCallContext, ServeGrpcUnary, ServeGrpcStream)
// and as an entry of the gateway's MethodTable (UnaryMethod, StreamMethod).
//
//   // in a class derived from a generated gRPC service:
//   grpc::Status Say(grpc::ServerContext* ctx, const SayRequest* req, SayResponse* resp) override {
//     return http::ServeGrpcUnary(ctx, req, resp, [&](auto* c, auto* q, auto* r) { return impl.Say(c, q, r); });
//   }
//   // for the gateway:
//   table["/pkg.Echo/Say"] = http::UnaryMethod<SayRequest, SayResponse>(
//       [&](auto* c, auto* q, auto* r) { return impl.Say(c, q, r); });

#include <grpcpp/support/sync_stream.h>

#include <google/protobuf/message.h>

#include <atomic>
#include <chrono>
#include <memory>

#include "absl/synchronization/mutex.h"
#include "absl/time/time.h"

#include "lib/base/caller.h"
#include "lib/base/exit.h"
#include "lib/http/call.h"

namespace grpc {
class ServerContext;
}  // namespace grpc

namespace http {

// A gRPC call's context: its metadata, its peer (CallPeer), its deadline and
// its cancellation. What the method adds as response metadata reaches the
// gRPC call on Flush.
class GrpcCallContext final : public CallContext {
 public:
  // Asking a synchronous gRPC call whether it was cancelled polls its
  // completion queue, which costs more than a short call's whole work: the
  // call is asked once it has run kCancelCheckInterval, and then at most once
  // per interval (waits look a few times a second anyway).
  static constexpr std::chrono::milliseconds kCancelCheckInterval{20};

  explicit GrpcCallContext(grpc::ServerContext* ctx);
  bool IsCancelled() const override;
  // Hands the response metadata added so far to the gRPC call; call it before
  // the call's initial metadata or status goes out.
  void Flush();

 protected:
  void LoadClientMetadata(Metadata* md) const override;
  std::string LoadPeer() const override;

 private:
  grpc::ServerContext* ctx_;
  // The look at ctx_'s cancellation.
  base::ThrottledLook gone_{kCancelCheckInterval, kCancelCheckInterval};
};

// A gRPC server stream as a StreamWriter.
template <class T>
class GrpcStreamWriter final : public StreamWriter {
 public:
  GrpcStreamWriter(GrpcCallContext& ctx, grpc::ServerWriter<T>* w) : ctx_(ctx), w_(w) {}
  void SendInitialMetadata() override {
    ctx_.Flush();
    w_->SendInitialMetadata();
  }
  bool Write(const google::protobuf::Message& msg) override {
    ctx_.Flush();
    return w_->Write(static_cast<const T&>(msg));
  }

 private:
  GrpcCallContext& ctx_;
  grpc::ServerWriter<T>* w_;
};

// fn(CallContext*, const Req*, Resp*) for a unary gRPC call.
template <class Req, class Resp, class Fn>
grpc::Status ServeGrpcUnary(grpc::ServerContext* sctx, const Req* req, Resp* resp, Fn&& fn) {
  GrpcCallContext ctx(sctx);
  grpc::Status st = fn(static_cast<CallContext*>(&ctx), req, resp);
  ctx.Flush();
  return st;
}

// fn(CallContext*, const Req*, ServerWriter<Resp>*) for a gRPC server stream.
template <class Req, class Resp, class Fn>
grpc::Status ServeGrpcStream(grpc::ServerContext* sctx, const Req* req, grpc::ServerWriter<Resp>* writer, Fn&& fn) {
  GrpcCallContext ctx(sctx);
  GrpcStreamWriter<Resp> w(ctx, writer);
  ServerWriter<Resp> typed(w);
  grpc::Status st = StreamEnded(ctx, fn(static_cast<CallContext*>(&ctx), req, &typed));
  ctx.Flush();
  return st;
}

namespace internal {
// A wake-up that a feed may call after its waiter has gone.
class FeedWaiter {
 public:
  FeedWaiter() : state_(std::make_shared<State>()) {}
  std::function<void()> Wake() {
    return [state = state_] {
      absl::MutexLock lock(&state->mu);
      state->woken = true;
    };
  }
  // Until woken (since the last wait) or `most` has passed.
  void Wait(std::chrono::milliseconds most) {
    absl::MutexLock lock(&state_->mu);
    state_->mu.AwaitWithTimeout(absl::Condition(&state_->woken), absl::FromChrono(most));
    state_->woken = false;
  }

 private:
  struct State {
    absl::Mutex mu;
    bool woken = false;
  };
  std::shared_ptr<State> state_;
};
}  // namespace internal

// fn(CallContext*, const Req*, std::unique_ptr<StreamFeed>*) for a gRPC
// server stream: the synchronous call waits on its gRPC thread for the
// feed's messages and sends each, until the caller leaves (a failed send
// ends nothing sooner).
template <class Req, class Resp, class Fn>
grpc::Status ServeGrpcFeed(grpc::ServerContext* sctx, const Req* req, grpc::ServerWriter<Resp>* writer, Fn&& fn) {
  GrpcCallContext ctx(sctx);
  std::unique_ptr<StreamFeed> feed;
  grpc::Status st = fn(static_cast<CallContext*>(&ctx), req, &feed);
  ctx.Flush();
  if (!st.ok() || feed == nullptr) return st;
  writer->SendInitialMetadata();
  internal::FeedWaiter waiter;
  feed->Start(waiter.Wake());
  Resp resp;
  while (!ctx.IsCancelled()) {
    while (feed->Next(&resp)) {
      (void)writer->Write(resp);
      resp.Clear();
    }
    // The call's cancellation is looked at a few times a second.
    waiter.Wait(std::chrono::milliseconds(200));
  }
  return grpc::Status::OK;
}

namespace internal {
template <class T, class M>
T* Down(M& m) {
  auto* t = dynamic_cast<T*>(&m);
  if (t == nullptr) base::BrokenInvariant("a method of %s got a %s", T::descriptor()->full_name(), m.GetTypeName());
  return t;
}
}  // namespace internal

// A gateway entry for fn(CallContext*, const Req*, Resp*).
template <class Req, class Resp, class Fn>
Method UnaryMethod(Fn fn, grpc::Status undecodable = NotUtf8Request()) {
  Method m;
  m.unary = [fn = std::move(fn)](CallContext& ctx, const google::protobuf::Message& in,
                                 google::protobuf::Message* out) {
    return fn(&ctx, internal::Down<const Req>(in), internal::Down<Resp>(*out));
  };
  m.undecodable = std::move(undecodable);
  return m;
}

// A gateway entry for fn(CallContext*, const Req*, std::unique_ptr<StreamFeed>*):
// a server stream fed by events.
template <class Req, class Resp, class Fn>
Method FeedMethod(Fn fn, grpc::Status undecodable = NotUtf8Request()) {
  Method m;
  m.feed = [fn = std::move(fn)](CallContext& ctx, const google::protobuf::Message& in,
                                std::unique_ptr<StreamFeed>* feed) {
    return fn(&ctx, internal::Down<const Req>(in), feed);
  };
  m.undecodable = std::move(undecodable);
  return m;
}

// A gateway entry for fn(CallContext*, const Req*, ServerWriter<Resp>*).
template <class Req, class Resp, class Fn>
Method StreamMethod(Fn fn, grpc::Status undecodable = NotUtf8Request()) {
  Method m;
  m.stream = [fn = std::move(fn)](CallContext& ctx, const google::protobuf::Message& in, StreamWriter& w) {
    ServerWriter<Resp> typed(w);
    return fn(&ctx, internal::Down<const Req>(in), &typed);
  };
  m.undecodable = std::move(undecodable);
  return m;
}

}  // namespace http
