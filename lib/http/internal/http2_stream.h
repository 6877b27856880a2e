#pragma once

// What the files of an HTTP/2 connection share besides internal/http2.h: its
// limits and its streams. grpc_http2.cc sets a connection up and drives its
// turns, grpc_http2_streams.cc takes its requests out as calls and answers
// its streams, grpc_http2_frames.cc keeps its flow control and takes
// nghttp2's callbacks.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/call.h"
#include "lib/http/grpc_proxy.h"
#include "lib/http/internal/http2.h"

namespace http::internal {

// A request's header blocks as HPACK counts them (names, values and 32 bytes
// each), gRPC's limit: past it the stream is reset at once (plain HTTP
// requests meet their own, smaller budget first: 431). A block that goes on
// to four times that (an HPACK bomb: a few bytes that each name a large
// field of the dynamic table) ends the connection there, so a bomb costs
// what the budget does, not what it decompresses to.
inline constexpr std::size_t kMaxHeaderBlockBytes = 64 << 10;
inline constexpr std::size_t kHeaderBlockCutoff = 4 * kMaxHeaderBlockBytes;
// The largest header block the session sends (its own limit is set to
// this): an answer's header fields, the status with its details among
// them, are fitted within it and within what the client announced.
inline constexpr std::size_t kMaxSentHeaderBlockBytes = 64 << 10;
inline constexpr uint32_t kMaxConcurrentStreams = 100;
// SETTINGS entries one frame (or an upgrade's HTTP2-Settings) may carry.
inline constexpr std::size_t kMaxSettingsEntries = 32;
// Flow control bounds the request bytes a connection holds: window is given
// back only as bytes are handed on (a request once its call has run, a
// message once gRPC has taken it) or dropped, so a connection holds at most
// kConnectionWindow of them, whatever its stream count, plus kMessageLoan.
// A stream may hold its own window's worth; one stream at a time whose next
// message does not fit in it is let past it until the message is whole, and
// past the connection's window too, on loan: at most kMessageLoan lent at
// once (an HTTP body, up to the body limit, only while the loan is all its
// own), so a message whose stream has the room arrives even while complete
// requests that cannot start yet hold the window. The session announces a
// stream's given-back window once half of it has come back, the
// connection's as bytes are given back (in steps of kAnnounceStep while the
// client has half its window).
inline constexpr int32_t kStreamWindow = 32 << 10;
inline constexpr int32_t kConnectionWindow = 16 << 20;
inline constexpr std::size_t kMessageLoan = kMaxReceiveMessageBytes + kMessagePrefixBytes;
inline constexpr std::size_t kAnnounceStep = 1 << 20;
static_assert(std::size_t{kMaxConcurrentStreams} * kStreamWindow + kMessageLoan <= kConnectionWindow / 2);
// Frames taken from the session ahead of the socket.
inline constexpr std::size_t kWriteAhead = 64 << 10;
// Calls of one connection that may run at once whatever their answers'
// size (each may make an answer of any size before anyone knows it), so
// what a client that takes none of its answers makes a connection hold is
// kAnswerBudget and the answers of these. More run only while the client
// takes what it is sent (none of it waits) and both its window and the
// budget would take the answers expected of them, each counted for at
// least kLeastAnswer (so at most 16 at once, and two for a client whose
// window is the protocol's default 64 KiB).
inline constexpr int kMinParallelCalls = 2;
inline constexpr std::size_t kLeastAnswer = kAnswerBudget / 16;
// Reads from the socket in one turn of a connection (each up to 64 KiB, so
// at most 1 MiB): past them the turn goes on with its other work (expired
// requests, starting calls, sending) and the next turn reads on.
inline constexpr int kReadsPerTurn = 16;
// After a connection's last answer its thread waits this long for its
// next request (unless others wait for a thread), as a connection thread
// did: a client that asks again at once costs no hand-off.
inline constexpr auto kLinger = std::chrono::milliseconds(20);
// Threads that run a connection's calls at once without delay; more start
// for calls that have waited kRunnerPatience (slow calls hold the others).
inline constexpr int kEagerRunners = 16;
inline constexpr auto kRunnerPatience = std::chrono::milliseconds(10);
// How long a connection is idle before it counts among the waiting ones.
inline constexpr auto kIdleReportAfter = std::chrono::seconds(1);

// A figure of expected answer bytes after an answer of `bytes`: it follows a
// larger answer at once and a smaller one by halves.
inline std::size_t Follow(std::size_t figure, std::size_t bytes) { return std::max(figure / 2, bytes); }

// One request stream; the token holder's.
struct Stream {
  // kInline: a unary call of grpc_unary; kHttp: a plain HTTP request, served
  // by the handler once it is whole.
  enum class Route { kUndecided, kInline, kProxied, kHttp, kDone };

  int32_t id = 0;
  // The request's header block: the pseudo-headers and the fields gRPC
  // reads, then every regular field in arrival order.
  std::string path, method, authority, te, encoding, timeout, content_type;
  bool has_authority = false;
  bool has_timeout = false;
  std::vector<std::pair<std::string, std::string>> fields;
  // gRPC calls: the fields as call metadata.
  Metadata metadata;
  // The block's size as HPACK counts it and as the fields would take in an
  // HTTP/1.1 header (the HTTP limit).
  std::size_t header_bytes = 0;
  std::size_t http_header_bytes = 0;
  bool header_overflow = false;

  Route route = Route::kUndecided;
  // When its header block's bytes were seen (by the watcher, for a new
  // connection's first ones; else when read).
  Clock::time_point opened;
  std::chrono::system_clock::time_point arrived;
  // A call run here or passed through once it may start: its deadline
  // (grpc-timeout from `opened`), which also ends its wait to start.
  Clock::time_point due = Clock::time_point::max();
  // Request bytes not yet taken as messages (all of them for calls).
  std::string body;
  // Flow control, as positions in the request's bytes: what the session
  // delivered, how far its bytes no longer count against the connection's
  // window (`consumed`: handed on or dropped; up to `given_back` the rest,
  // lent past the window), how far the stream's window was given back,
  // where body begins, and where each message written to the proxy ends
  // until gRPC takes it.
  std::size_t received = 0;
  std::size_t consumed = 0;
  std::size_t given_back = 0;
  std::size_t stream_given = 0;
  std::size_t body_at = 0;
  std::deque<std::size_t> written;
  bool half_closed = false;  // END_STREAM received
  bool closed = false;       // the session closed the stream
  // The body time-out counts only the time the client could send: the
  // time counted until `since`, and whether both windows were open then.
  Clock::duration sending{};
  Clock::time_point since;
  bool may_send = true;
  bool cancelled = false;    // RST_STREAM received or the connection went

  // A call whose body is past kSmallBodyBytes: its room in the run budget
  // once it came (held only while the call may start with it).
  RunCharge run;
  // The call taken out of this stream, while it runs.
  std::shared_ptr<CallState> call;
  bool running = false;
  // A stream held open (its call's last event `held`): when its source is
  // to be woken to write its end, whatever comes.
  Clock::time_point held_until = Clock::time_point::max();

  // The answer: DATA bytes the session has yet to take (drained parts are
  // freed at once), then the trailers.
  bool headers_sent = false;
  std::deque<std::string> out;
  std::size_t out_pos = 0;   // into out.front()
  std::size_t out_size = 0;  // bytes in out, less out_pos
  bool out_done = false;
  Fields trailers;
  bool deferred = false;

  // Proxied streams. A unary one waits in the connection's ready queue
  // until the answer budget lets it start (`awaiting`), then counts among
  // the calls running until it finishes (`counted`).
  bool awaiting = false;
  bool counted = false;
  std::unique_ptr<ProxiedCall> proxy;
  std::unique_ptr<ProxiedCall::Sink> sink;
  bool proxy_finished = false;
  // The stream slot of a passed-through call that may stream, returned when
  // the stream goes (its call has finished by then).
  std::shared_ptr<void> slot;
};

}  // namespace http::internal
