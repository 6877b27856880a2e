#pragma once

// One port for gRPC and HTTP/1.1.
//
//   BASE_ASSIGN_OR_RETURN(auto listener, http::Listener::Listen("127.0.0.1:0"));
//   LOG(INFO) << listener->address();          // the port chosen
//   std::thread([&] { base::Error err = http::Serve(*listener, {handler, grpc_server}); ... });
//
// An accepted connection waits without a thread until it speaks; then a
// serving thread peeks at the first bytes: a connection that opens with the
// HTTP/2 client preface is served as HTTP/2; every other connection is served
// as HTTP/1.x with keep-alive and chunked streams, a request taking a thread
// only once it has come whole (the watcher gathers a body, or a pipelined
// request's rest, that has not: kGatherOwn, kGatherShare, kGatherBudget), and an
// HTTP/1.1 request with a well-formed `Upgrade: h2c` is answered 101 and
// continues as stream 1 of an HTTP/2 connection. An HTTP/2 connection holds a
// thread only while it has frames to read or write; its requests run side by
// side as calls on the serving threads (up to its stream limit, as many as
// its answer budget allows). On HTTP/2, a stream whose content type contains
// "application/grpc" is gRPC (unary calls of `grpc_unary` run as such calls,
// every other stream passes through to the gRPC server); every other stream
// is a request for `handler`, exactly as over HTTP/1.1.
//
// Hostile clients meet the budgets below (ServeOptions holds them, tests
// shorten the times): a header over kMaxHeaderBytes is answered 431 before it
// is stored, a target over kMaxTargetBytes 414, a body over kMaxBodyBytes 413;
// a connection that sends nothing for kIdleTimeout (before its first request
// or between requests; for HTTP/2, while nothing is in flight, whatever
// frames come) is closed, a request whose header is not complete
// kHeaderTimeout after its first byte is answered 408, and so is a body that
// is not complete after kBodyTimeout; a client that takes no bytes of its
// answer for kWriteTimeout loses the connection. Silent connections wait,
// threadless, among at most kMaxWaitingConnections (with the idle HTTP/2
// ones; the oldest closed first); at most kMaxConnections serving threads
// run at once, and further work waits for one in turn (meanwhile kept
// connections idle between requests are closed, and idle HTTP/2 ones say
// goodbye when frames wake them), but not past its deadline: a request
// whose Grpc-Timeout (or gRPC deadline) passes while it waits is answered
// then, by `expired` or DEADLINE_EXCEEDED, without running. Requests taken in
// and not yet answered hold their bodies within kRunBudget (large ones past
// it wait unread). Answers held open as streams take at most
// half of the serving threads; a stream started past that is answered 503.
// Answers a client has not taken are held within kAnswerBudget per
// connection (a client that leaves its earlier answers untaken gets no more
// than a couple of calls started) and kServerAnswerBudget for the server.
// A closing connection shuts down its writing side and drops what the client
// still sends for a moment, so a reset never destroys answers already
// written; it waits so without a thread, among at most
// kMaxWaitingConnections / kClosingShareOfWaiting closing ones. A failure on a connection (even an exception) ends that connection
// only. When Serve ends, HTTP/2 connections say goodbye and the calls they
// run may finish within kShutdownGrace.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/http/call.h"
#include "lib/http/http.h"

namespace grpc {
class Channel;
class Server;
class ServerContext;
}  // namespace grpc

namespace http {

class Listener {
 public:
  // Opens a TCP listener on `address` ("host:port", "[::1]:port" or ":port"
  // for every interface; port 0 picks a free port). Errors read like
  // "listen tcp 127.0.0.1:80: bind: permission denied".
  static base::Result<std::unique_ptr<Listener>> Listen(std::string_view address);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // The bound local address, with the real port: "127.0.0.1:43567".
  const std::string& address() const { return address_; }
  int fd() const { return fd_; }

 private:
  Listener(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
  int fd_;
  std::string address_;
};

// The request line and header fields together (and, for chunked bodies, the
// trailer fields). Every field value stays far below what one header field
// may hold, so no field can fail to be stored.
inline constexpr std::size_t kMaxHeaderBytes = 32 << 10;
// The request target (path and query).
inline constexpr std::size_t kMaxTargetBytes = 8 << 10;
// One request body, after chunked decoding.
inline constexpr std::size_t kMaxBodyBytes = 64 << 20;
inline constexpr std::chrono::milliseconds kIdleTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kHeaderTimeout = std::chrono::seconds(10);
inline constexpr std::chrono::milliseconds kBodyTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kWriteTimeout = std::chrono::seconds(60);
inline constexpr std::chrono::milliseconds kShutdownGrace = std::chrono::seconds(10);
// Serving threads: HTTP/1.x connections being served, HTTP/2 connections
// taking their turns and the calls they run.
inline constexpr int kMaxConnections = 1024;
// Bytes of unfinished HTTP/1.x requests (their header and body so far),
// read by a serving thread as far as they came and then by the watcher,
// without a thread, until the request is whole. A read never takes more than
// the room it was granted. Each request's first kGatherOwn bytes have room of
// their own, so that a small request never waits for room others hold; past
// them one connection gathers at most kGatherShare and all together at most
// kGatherBudget, beyond which a socket is not read (its client's TCP window
// holds the rest), except for one request at a time lent room up to its
// limits (header and body), so that large bodies never wait for each other
// forever; while others wait, the loan goes on after a slice of bytes or
// time, whatever its holder's pace, its holder keeping what it read. Room is
// taken back from those that stop sending: a request that sent less than
// 16 KiB in the last 3 seconds while room is wanted is stalled, and while
// others wait the stalled holder of the loan, and then, the budget being
// spent, the stalled request holding most for longest, is answered 408; one
// that is sending never is. Nobody stalled, one request at a time whose rest
// fits its own room and share (as its header announced it) is spared its
// share past kGatherBudget, so that slow senders that fill the budget keep
// no request sent at full speed waiting until they are done. What
// unfinished requests make the server hold is thus at most kGatherBudget
// and two kGatherShare (one kept by a holder that handed the loan on, one
// spared), plus kGatherOwn for each of them (they count among the waiting
// connections, kMaxWaitingConnections), plus one request lent; requests
// read whole that wait for room in kRunBudget stay within it.
inline constexpr std::size_t kGatherOwn = 16 << 10;
inline constexpr std::size_t kGatherShare = 1 << 20;
inline constexpr std::size_t kGatherBudget = 64 << 20;
// Request bodies taken in and not yet answered: a request read whole (or
// about to be read) holds its body, and whatever its handler makes of it
// (parsed and planned forms, many times its size), until its answer is
// made, whether it waits for a serving thread, for a lock of the service's,
// or runs; the answer's bytes, once made, are the answer budgets' (a client
// that does not read holds no room here). Bodies past kSmallBodyBytes are
// charged to kRunBudget for the server, and one that would pass it waits
// (unread when its header announced it, the client's TCP window holding
// it; else read whole, a chunked body charged by what came; an HTTP/2 call
// unstarted, its body holding its share of its connection's window, the
// calls beside it starting as if it were not there) until answers give
// room back, oldest first, except one when no such body is charged at all
// (a body larger than the budget still runs, alone), or until its deadline,
// the body time-out (503, Retry-After: it never ran) or a reset of its
// connection (a half-close is not one: a client that sent its request whole
// may wait for the answer so). Room goes only to one that starts with it:
// an HTTP/2 call whose connection cannot start calls then (its answers wait
// unsent past their budget) gives it back to the next. A body that does
// not come whole at once is held by the gathering budgets above while it
// comes, not by this one, so that a client that stops sending keeps no
// other body waiting; once whole it takes room on the same terms, or waits
// for it (read, still within the gathering budgets). Bodies of at most
// kSmallBodyBytes never
// wait for it, so that small requests (the control API, a query) are never
// held behind large ones; they are bounded by the serving threads and the
// waiting budget.
inline constexpr std::size_t kRunBudget = 8 << 20;
inline constexpr std::size_t kSmallBodyBytes = 4 << 10;
// Connections that have not sent a byte yet wait without a thread; past this
// many (or a quarter of the process's descriptor limit, if lower) the oldest
// of them is closed to admit a new one.
inline constexpr int kMaxWaitingConnections = 16384;
// HTTP/1.x connections being closed (their answers written, what their
// clients still send dropped for a moment) wait without a thread too, at most
// the waiting budget in force divided by this (4,096 of 16,384): a closing
// connection holds its descriptor for up to the write time-out, and these
// must never take the descriptors that silent clients or the database pool
// are counted on to have. Past that a closing connection is closed at once.
inline constexpr int kClosingShareOfWaiting = 4;
// Answer bytes made for a client that it has not taken yet (an HTTP/2
// connection's answers waiting for the client's window or a full socket, a
// held stream's parts) wait in the server. One budget per connection counts
// them, whatever kind of call made them (a call run here, a streamed or held
// answer, a call passed through to the gRPC server): past kAnswerBudget no
// further call starts on it and none of its streams takes a further part.
inline constexpr std::size_t kAnswerBudget = 1 << 20;
// The same bytes of all connections together: past this, a connection with
// answers waiting starts nothing more, and one whose client has taken none
// of them for kStalledAnswers is closed (ServeOptions::answer_budget).
inline constexpr std::size_t kServerAnswerBudget = 256 << 20;
inline constexpr std::chrono::milliseconds kStalledAnswers = std::chrono::seconds(1);
// "Taken none" means consumed none: an HTTP/2 client gave no window back and
// its socket's unsent queue did not go down. A client that reads steadily
// shows it only as its window opens, in steps (a WINDOW_UPDATE once it has
// read half of it), so it is taken to have stopped only after the time a
// reader at kLeastReadPace (bytes a second) needs to take what it was sent
// and has not given back, and never before kStalledAnswers: a client reading
// at twice this pace is never closed, whatever steps its window opens in.
inline constexpr std::size_t kLeastReadPace = 8 << 10;

// Bytes a server holds for its clients, all connections together: the answer
// bytes not yet taken (ServeOptions::held_answers), the bytes of unfinished
// requests (ServeOptions::held_requests). Those who hold them add what they
// hold and take away what they let go.
class HeldBytes {
 public:
  std::size_t bytes() const { return Positive(bytes_.load(std::memory_order_relaxed)); }
  // The most held at once since the server started.
  std::size_t peak() const { return Positive(peak_.load(std::memory_order_relaxed)); }
  void Add(std::int64_t delta) {
    const std::int64_t now = bytes_.fetch_add(delta, std::memory_order_relaxed) + delta;
    std::int64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }

 private:
  static std::size_t Positive(std::int64_t n) { return n > 0 ? static_cast<std::size_t>(n) : 0; }
  std::atomic<std::int64_t> bytes_{0};
  std::atomic<std::int64_t> peak_{0};
};
using HeldAnswers = HeldBytes;

struct ServeOptions {
  // Serves HTTP requests that are not gRPC, over HTTP/1.x and HTTP/2.
  Handler handler;
  // Answers the gRPC streams of HTTP/2 connections that `grpc_unary` does
  // not serve; without either, such connections are closed.
  grpc::Server* grpc = nullptr;
  // Unary gRPC methods run on the serving threads, no gRPC hop.
  std::shared_ptr<const GrpcUnaryTable> grpc_unary;
  // An in-process channel to `grpc` (ProxiedCall::NewChannel) for the
  // streams passed through; without one each connection opens its own.
  std::shared_ptr<grpc::Channel> grpc_channel;
  // Answers a request whose deadline (its `Grpc-Timeout`, counted from its
  // arrival) passed while it waited to start, in place of `handler` and
  // without running anything (Gateway::ServeExpired): an HTTP/2 connection
  // calls it on its own turn, with no serving thread, so it must answer at
  // once. Unset: such a request waits for `handler` as any other.
  Handler expired;
  std::size_t max_body_bytes = kMaxBodyBytes;
  std::size_t max_header_bytes = kMaxHeaderBytes;
  std::size_t max_target_bytes = kMaxTargetBytes;
  std::size_t gather_share = kGatherShare;
  std::size_t gather_budget = kGatherBudget;
  // Large bodies taken in and not yet answered (kRunBudget).
  std::size_t run_budget = kRunBudget;
  std::chrono::milliseconds idle_timeout = kIdleTimeout;
  std::chrono::milliseconds header_timeout = kHeaderTimeout;
  std::chrono::milliseconds body_timeout = kBodyTimeout;
  std::chrono::milliseconds write_timeout = kWriteTimeout;
  std::chrono::milliseconds shutdown_grace = kShutdownGrace;
  int max_connections = kMaxConnections;
  int max_waiting = kMaxWaitingConnections;
  // The server's budget of answer bytes held for clients, and where it
  // counts them (its own when unset).
  std::size_t answer_budget = kServerAnswerBudget;
  std::shared_ptr<HeldAnswers> held_answers;
  // Where the server counts the bytes it holds of unfinished HTTP/1.x
  // requests, first reads included (its own count when unset).
  std::shared_ptr<HeldBytes> held_requests;
};

// Accepts connections until accepting fails for good (the listener shut
// down, for one), and returns that error. Temporary failures (too many open
// files, aborted connections) are retried.
base::Error Serve(const Listener& listener, const ServeOptions& options);

// The address of a socket ("127.0.0.1:80", "[::1]:80"); empty when unknown.
// An IPv4 client of a dual-stack socket is named in its IPv4 form.
std::string SocketPeer(int fd);
std::string SocketLocal(int fd);

// Whether `host` (no port) names the loopback interface: "localhost",
// "127.x.y.z", "::1" or "[::1]".
bool IsLoopbackHost(std::string_view host);

// Splits "host:port" ("[::1]:80" gives "::1" and "80"); false without a port.
bool SplitHostPort(std::string_view address, std::string* host, std::string* port);

}  // namespace http
