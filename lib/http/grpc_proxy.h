#pragma once

// Passing one HTTP/2 gRPC stream through to the in-process gRPC server.
//
// The HTTP/2 transport serves some calls itself; every other stream goes to
// the grpc::Server over its in-process channel as one generic bidirectional
// call, which serves unary, server-streaming and bidirectional methods alike
// (the server holds each method to its kind). The transport feeds the
// caller's messages in with Write/WritesDone and takes the answer through a
// Sink:
//
//   channel_ = ProxiedCall::NewChannel(server);  // once, while the server lives
//   auto call = ProxiedCall::Start(channel_, ":path", metadata, deadline, &sink, peer);
//   call->Write(request);     // each request message, no 5-byte prefix
//   call->WritesDone();       // END_STREAM from the caller
//   ...                       // sink: OnHeaders?, OnMessage*, OnFinish
//   call.reset();             // after OnFinish, or Cancel() first
//
// Back-pressure on the answer: with SetReadGate, the call takes the server's
// next message only while the gate says there is room (the transport's
// answer budget, which every call of the connection shares), and waits for
// Resume otherwise, so a caller that reads slowly holds the server's writer
// (gRPC's own flow control) instead of a growing queue.
//
// Metadata goes both ways with "-bin" values as raw bytes (gRPC encodes
// them); the status carries its message and error details (the server's
// "grpc-status-details-bin", which the trailing metadata then leaves out).
// The caller's peer cannot ride on the in-process transport: it goes as the
// kPeerMetadataKey entry (gateway.h), and an entry of that name that the
// caller sent is always dropped.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "lib/http/call.h"

namespace grpc {
class Channel;
class Server;
}  // namespace grpc

namespace http {

class ProxiedCall {  // one HTTP/2 stream passed through to the in-process gRPC server
 public:
  // Called on gRPC's threads, in this order: OnHeaders at most once, OnMessage per response message, OnFinish
  // exactly once (also after Cancel). Must not block for long. A Sink may call Write, WritesDone and Cancel, but
  // must not destroy the call.
  struct Sink {
    virtual ~Sink() = default;
    // The server's initial metadata; not called for an answer that is only a status.
    virtual void OnHeaders(const Metadata& initial) = 0;
    virtual void OnMessage(std::string message) = 0;  // one message's bytes, no 5-byte prefix
    virtual void OnFinish(const grpc::Status& status, const Metadata& trailing) = 0;
    // One message given to Write has been taken by the server, in the order written; messages dropped because
    // the call ended are not reported. Comes before OnFinish.
    virtual void OnWritten() {}
  };

  // `method` is the :path ("/pkg.Service/Method"); `metadata` the caller's (reserved HTTP/2 and gRPC headers
  // already removed, "-bin" values decoded); deadline time_point::max() for none. `sink` outlives the call.
  // Metadata that gRPC cannot carry (a key or a text value outside gRPC's characters) ends the call with
  // INTERNAL naming the key; it still reaches the Sink on gRPC's threads.
  // This form opens an in-process channel for the one call; the one below takes a kept one.
  static std::unique_ptr<ProxiedCall> Start(grpc::Server& server, std::string method, const Metadata& metadata,
                                            std::chrono::system_clock::time_point deadline, Sink* sink);
  // The same over `channel` (NewChannel), with the caller's socket address ("host:port") for the services
  // that read the peer (CallPeer); empty when unknown.
  static std::unique_ptr<ProxiedCall> Start(std::shared_ptr<grpc::Channel> channel, std::string method,
                                            const Metadata& metadata, std::chrono::system_clock::time_point deadline,
                                            Sink* sink, std::string_view peer = {});
  // Whether a call of `method` (the :path) may stay open past one exchange, and so hold one of the gRPC server's
  // threads for as long as its client keeps it: a streaming method of the services linked in, or a method they do
  // not name (the server answers it at once). Unary methods take their message before a thread is given them.
  static bool MayStream(std::string_view method);
  // An in-process channel to `server` for Start: make one after the server starts and keep it while the server
  // lives (destroy it first). A channel per call costs gRPC a start and a stop of its callback threads.
  static std::shared_ptr<grpc::Channel> NewChannel(grpc::Server& server);

  ProxiedCall(const ProxiedCall&) = delete;
  ProxiedCall& operator=(const ProxiedCall&) = delete;

  void Write(std::string message);  // one request message (no prefix); in order
  void WritesDone();                // the caller half-closed its side
  void Cancel();                    // RST_STREAM or the connection went; OnFinish still follows
  // Whether the next message may be asked of the server, looked at (on gRPC's threads, briefly under the call's
  // lock) after each message given to OnMessage: when it says no, the call waits for Resume (any thread; a
  // cancelled call waits no more). Unset, it never waits. Set it before the answer's first message is out.
  void SetReadGate(std::function<bool()> may_read);
  void Resume();
  ~ProxiedCall();                   // waits for OnFinish if the call was started

  // How long the destructor waits for OnFinish after cancelling. gRPC finishes a cancelled call at once; past
  // this the call is left to finish on its own and the Sink is no longer called.
  static constexpr std::chrono::seconds kFinishWait{10};


 private:
  class Reactor;
  explicit ProxiedCall(std::unique_ptr<Reactor> reactor);
  std::unique_ptr<Reactor> reactor_;
};

}  // namespace http
