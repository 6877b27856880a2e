#pragma once

// The call vocabulary the services see, whichever transport brought the call.
//
// A call arrives either over gRPC (the services' gRPC adaptors fill a
// CallContext from the ServerContext, call_adapt.h; the HTTP/2 transport
// fills one from the stream's headers for the GrpcUnaryTable methods it runs
// itself) or through the HTTP/JSON gateway, which fills it from the HTTP
// request and calls the method directly through a MethodTable, without a gRPC
// hop. Either way the service reads the
// caller's metadata (lower-cased keys), the caller's real socket address, the
// deadline and whether the call has ended, and may add response metadata.

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <grpcpp/support/status.h>

#include "lib/base/result.h"
#include "lib/http/http.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace http {

// Call metadata: lower-cased keys, each with its values in arrival order.
// Binary ("-bin") values are decoded.
using Metadata = std::multimap<std::string, std::string, std::less<>>;

class CallContext {
 public:
  CallContext() = default;
  virtual ~CallContext() = default;
  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;

  // What the caller sent.
  const Metadata& client_metadata() const;
  // The first value of `key` (lower case), if any.
  std::optional<std::string_view> Get(std::string_view key) const;
  // The caller's address as "host:port" ("127.0.0.1:5000", "[::1]:5000"):
  // always the socket's peer, never something a client sent. Empty when
  // unknown.
  const std::string& peer() const;
  // time_point::max() without a deadline.
  std::chrono::system_clock::time_point deadline() const { return deadline_; }
  // Whether the call has ended for the caller: cancelled, the caller gone (as
  // far as the transport knows), or past its deadline.
  virtual bool IsCancelled() const;

  // Response metadata: the initial entries go before the first message (or
  // with the status), the trailing ones with the status.
  void AddInitialMetadata(std::string key, std::string value);
  void AddTrailingMetadata(std::string key, std::string value);

  // For transports.
  Metadata& mutable_client_metadata();
  void set_peer(std::string peer);
  void set_deadline(std::chrono::system_clock::time_point d) { deadline_ = d; }
  void Cancel() { cancelled_.store(true); }
  std::vector<std::pair<std::string, std::string>>& initial_metadata() { return initial_; }
  std::vector<std::pair<std::string, std::string>>& trailing_metadata() { return trailing_; }

 protected:
  // For transports that read the metadata and the peer only when asked (once,
  // on the call's own thread).
  virtual void LoadClientMetadata(Metadata*) const {}
  virtual std::string LoadPeer() const { return ""; }

 private:
  mutable bool metadata_loaded_ = false;
  mutable Metadata client_metadata_;
  mutable bool peer_loaded_ = false;
  mutable std::string peer_;
  std::chrono::system_clock::time_point deadline_ = std::chrono::system_clock::time_point::max();
  std::atomic<bool> cancelled_{false};
  std::vector<std::pair<std::string, std::string>> initial_;
  std::vector<std::pair<std::string, std::string>> trailing_;
};

// The sending side of a server stream.
class StreamWriter {
 public:
  virtual ~StreamWriter() = default;
  // Sends the initial metadata added so far, ahead of any message.
  virtual void SendInitialMetadata() = 0;
  // Sends one message (of the method's response type); false once the
  // caller is gone.
  virtual bool Write(const google::protobuf::Message& msg) = 0;
};

// StreamWriter for messages of one type.
template <class T>
class ServerWriter {
 public:
  explicit ServerWriter(StreamWriter& w) : w_(w) {}
  void SendInitialMetadata() { w_.SendInitialMetadata(); }
  bool Write(const T& msg) { return w_.Write(msg); }

 private:
  StreamWriter& w_;
};

// A server stream whose messages come as events (a subscription): the method
// opens it and returns at once, and the transport takes each message as it
// comes, so that nothing waits on a thread for the next one. Dropping the
// feed ends the subscription.
class StreamFeed {
 public:
  virtual ~StreamFeed() = default;
  // Called once, before the first Next: `wake` is to be called, from any
  // thread, whenever a message may wait.
  virtual void Start(std::function<void()> wake) = 0;
  // The next message (of the method's response type) into `out` when one
  // waits; false when none does.
  virtual bool Next(google::protobuf::Message* out) = 0;
};

// The answer to a request whose text fields are not UTF-8 (path variables
// and query parameters can carry any bytes): the caller's mistake, told as
// such, unless a method words it as its gRPC side does.
inline grpc::Status NotUtf8Request() {
  return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "a text field of the request is not valid UTF-8");
}

// The answer to a call whose deadline passed before it ran, in gRPC's own
// words, whichever transport answers it.
inline grpc::Status DeadlineExceeded() {
  return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "Deadline Exceeded");
}

// A unary method with a JSON codec of its own, for routes that take the
// whole body: the decoded call, run once, writes its answer's JSON text.
using JsonRun = std::function<grpc::Status(CallContext&, std::string* json)>;
// Its decoder: reads the request from the body (JSON, possibly empty) and the
// path's bound variables (name, value). An error is the caller's mistake and
// its text the answer's message; `*not_utf8` is set when a variable is not
// UTF-8 (answered as `undecodable`, not run).
using JsonDecode = std::function<base::Result<JsonRun>(
    std::string_view body, const std::vector<std::pair<std::string, std::string>>& vars, bool* not_utf8)>;

// One method as the gateway calls it: the request message in, the response
// message (of the method's output type, made by the caller) or the stream
// out, or the feed of a stream fed by events (the initial metadata added to
// the context while opening it goes first); a failed status is the call's
// answer. Exactly one of `unary`, `stream`, `feed` and `json` is set.
struct Method {
  std::function<grpc::Status(CallContext&, const google::protobuf::Message&, google::protobuf::Message*)> unary;
  std::function<grpc::Status(CallContext&, const google::protobuf::Message&, StreamWriter&)> stream;
  std::function<grpc::Status(CallContext&, const google::protobuf::Message&, std::unique_ptr<StreamFeed>*)> feed;
  JsonDecode json;
  // The answer to a request that would not decode from the wire (a string
  // field that is not UTF-8, which path variables and query parameters can
  // carry).
  grpc::Status undecodable = NotUtf8Request();
};

// Methods by full name, "/pkg.Service/Method".
using MethodTable = std::map<std::string, Method, std::less<>>;

// A unary gRPC method over the encoded request and response messages: the
// form both the gRPC server's registration and the HTTP/2 transport (which
// runs it on the connection's own thread) call. A request that does not
// decode fails as the method's gRPC side words it.
using GrpcUnary = std::function<grpc::Status(CallContext&, std::string_view request, std::string* response)>;
// By full name, "/pkg.Service/Method".
using GrpcUnaryTable = std::map<std::string, GrpcUnary, std::less<>>;

// Work stopped at its deadline has this long after it to say how it ended
// (a database statement's cancellation is confirmed within 2 s, or its
// connection given up, and a mutation cut off then answers that it may have
// been applied): transports that would end a call at its deadline on their
// own (gRPC's in-process calls) end it this much later.
inline constexpr std::chrono::seconds kDeadlineGrace{3};

// How a server stream ended: a stream method runs until its call ends, so
// one that returned OK past its deadline was cut off by it
// (DEADLINE_EXCEEDED, as gRPC ends such a call). Unary results are answered
// as they are, however late they come.
grpc::Status StreamEnded(const CallContext& ctx, grpc::Status st);


}  // namespace http
