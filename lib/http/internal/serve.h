#pragma once

// The serving loop's parts below Serve, for its fuzz target.

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/http/server.h"

namespace http::internal {

// What an HTTP/2 client sends first (prior knowledge, or after an upgrade).
inline constexpr std::string_view kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
// Requests with a body at least this large give their memory back to the
// system once answered (malloc_trim), on either protocol.
inline constexpr std::size_t kLargeBodyBytes = 1 << 20;

// How long a closing connection waits for its client to do something (send
// more, which is dropped, or take more of the answer) before it is closed
// anyway.
inline constexpr std::chrono::milliseconds kLingerQuiet{500};

// An HTTP/1.x connection being closed while its answers may still be on
// their way. Closing a socket that holds unread input makes the kernel reset
// the connection, and a reset throws away what was not yet sent and, at the
// client, what it had not yet read: the answers to the requests before a
// refused or last one of a pipeline. So writing is shut down first (the
// client sees the end after the last answer) and whatever the client still
// sends is read and dropped until it closes its side, while it keeps sending
// or taking the answer at least every kLingerQuiet, for at most `most`. On a
// serving thread of Serve the watcher does the waiting (Admission::Linger);
// elsewhere the closing thread does.
class Lingering {
 public:
  using Clock = std::chrono::steady_clock;
  // Shuts down writing.
  Lingering(int fd, std::chrono::milliseconds most);
  int fd() const { return fd_; }
  // Drops what the client sent (at most kLingerDropPerLook: more there keeps
  // the socket readable) and notes whether the answer left meanwhile. Gives
  // the latest time to look again (input may come sooner), or nothing once
  // the connection is to be closed.
  std::optional<Clock::time_point> Look(Clock::time_point now);

 private:
  int fd_;
  Clock::time_point end_;
  Clock::time_point quiet_end_;
  // Answer bytes the kernel still held at the last look; -1: not looked yet.
  int unsent_ = -1;
};
// What one look drops, so that a client sending without pause cannot keep
// the watcher from its other connections.
inline constexpr std::size_t kLingerDropPerLook = 64 << 10;

// A share of the server's run budget (ServeOptions::run_budget) that a
// request taken in holds until it goes: given back when destroyed.
class RunCharge {
 public:
  RunCharge() = default;
  RunCharge(std::function<void(std::size_t)> give_back, std::size_t bytes)
      : give_back_(std::move(give_back)), bytes_(bytes) {}
  RunCharge(RunCharge&& other) noexcept
      : give_back_(std::exchange(other.give_back_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}
  RunCharge& operator=(RunCharge&& other) noexcept {
    if (this != &other) {
      Release();
      give_back_ = std::exchange(other.give_back_, nullptr);
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  RunCharge(const RunCharge&) = delete;
  RunCharge& operator=(const RunCharge&) = delete;
  ~RunCharge() { Release(); }
  explicit operator bool() const { return give_back_ != nullptr; }
  void Release() {
    if (give_back_ != nullptr) std::exchange(give_back_, nullptr)(std::exchange(bytes_, 0));
  }

 private:
  std::function<void(std::size_t)> give_back_;
  std::size_t bytes_ = 0;
};

// Serves an HTTP/1.x connection held back for room in the run budget
// (Admission::HoldBack): its next request's header is there, it arrived at
// `arrived`, and `charge` holds room for its body (none: its deadline
// passed, and it is read to be answered as late).
void ServeHttp1Charged(int fd, const ServeOptions& options, std::optional<RunCharge> charge,
                       std::chrono::steady_clock::time_point arrived);
// Answers an HTTP/1.x request held back for room in the run budget past the
// body time-out (503 with Retry-After: it never ran, the server was busy;
// read whole or not) and closes its connection.
void RefuseHeld(int fd, const ServeOptions& options);

// Serves one accepted connection to its end and closes it: the opening is
// peeked at, the HTTP/2 preface goes to ServeHttp2, anything else is served
// as HTTP/1.x with the handler and budgets of `options`. On a serving thread
// of an Admission an opening not yet whole waits there without a thread
// (Admission::AwaitOpening) until `opening_deadline` (from its first byte;
// max: not begun yet). `spoke_at`, when given, is when its bytes were seen
// (the time it waited for this thread since counts against an HTTP/1.x
// request's deadline: Request::arrived).
void ServeConnection(int fd, const ServeOptions& options,
                     std::chrono::steady_clock::time_point opening_deadline = std::chrono::steady_clock::time_point::max(),
                     std::chrono::steady_clock::time_point spoke_at = std::chrono::steady_clock::time_point::max());

// Serves HTTP/2 (gRPC and plain HTTP requests) and closes the connection at
// its end (grpc_http2.cc). On a serving thread of an Admission the
// connection joins its serving set and this returns once it waits for
// frames; elsewhere it is served to its end on the calling thread.
// `spoke_at`, when given, is when its first bytes were seen: the deadlines of
// the calls they carry count from then.
void ServeHttp2(int fd, const ServeOptions& options,
                std::chrono::steady_clock::time_point spoke_at = std::chrono::steady_clock::time_point::max());

// An HTTP/1.1 request that asked for cleartext HTTP/2 (`Upgrade: h2c`) and
// was answered 101: it becomes stream 1 of the HTTP/2 connection.
struct UpgradedRequest {
  // The HTTP2-Settings header, decoded: the client's SETTINGS payload.
  std::string settings;
  std::string method, target;
  // Header fields, names in lower case, without the upgrade's own.
  std::vector<std::pair<std::string, std::string>> fields;
  std::string body;
  // Bytes that came after the request (the client's preface, frames).
  std::string early;
  // When the request's bytes were seen (max: now): its deadline, and those
  // of the streams the early bytes open, count from then.
  std::chrono::steady_clock::time_point arrived = std::chrono::steady_clock::time_point::max();
};

// Whether an upgrade with `payload` as the client's SETTINGS could go on:
// whole entries with values in their ranges, no more of them than a
// SETTINGS frame may carry here.
bool ValidSettingsPayload(std::string_view payload);

// ServeHttp2 for a connection upgraded from HTTP/1.1.
void ServeHttp2Upgraded(int fd, const ServeOptions& options, UpgradedRequest request);

}  // namespace http::internal
