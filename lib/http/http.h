#pragma once

// The request and response vocabulary of the HTTP/1.1 side of one-port serving.
//
// A Handler gets one parsed request and answers it through a ResponseWriter,
// either whole (Send) or as a chunked stream (StartStream, WriteChunk, Finish).
// Handlers run on the connection's own thread; a write to a departed client
// returns false, which is how streams notice that their client left.
// Nothing here knows Boost: the serving loop (server.h) adapts its sockets.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace http {

// Header fields in arrival order; names keep their spelling, lookups ignore case.
class Headers {
 public:
  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name by one.
  void Set(std::string_view name, std::string value);
  // The first value of `name`, if any.
  std::optional<std::string_view> Get(std::string_view name) const;
  // Every value of `name`, in order.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return Get(name).has_value(); }

  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string method;  // as sent: "GET", "POST", ...
  std::string target;  // the request target as sent: "/a/b%2Fc?x=1"
  std::string path;    // the target's path, percent-decoded
  std::string query;   // the raw query string, without '?'
  int version = 11;    // 10, 11 or 20 (HTTP/2)
  Headers headers;
  std::string body;
  std::string peer;   // the socket peer, "127.0.0.1:53422" or "[::1]:53422"
  std::string local;  // the socket's own address, as above
  // Whether the client has closed its side of the connection while the
  // request runs (work for it may stop); null when the transport cannot tell.
  std::function<bool()> client_gone;
  // When its header came, before the request waited for a serving thread
  // (HTTP/1.x) or its turn among its connection's calls (HTTP/2): a deadline
  // counts from there. Unset (the epoch): now.
  std::chrono::system_clock::time_point arrived{};
};

class ResponseWriter;

// An answer held open as a stream whose parts come as events (a
// subscription). Its handler starts the stream and hands it over
// (ResponseWriter::Hold); from then on nothing waits on a thread for its next
// part: the transport pumps it on a serving thread each time it wakes, and
// drops it (the source lets go) when the stream is finished or the client has
// left.
class HeldStream {
 public:
  virtual ~HeldStream() = default;
  // Called once, before the first Pump: `wake` is to be called, from any
  // thread and as often as it likes, whenever a part may wait.
  virtual void Start(std::function<void()> wake) = 0;
  // Writes what waits through `w` (WriteChunk; Finish ends the stream),
  // without waiting for more. A write that returns false ends the pump.
  virtual void Pump(ResponseWriter& w) = 0;
  // When the stream is to end even if nothing comes (time_point::max():
  // never); a pump at that time writes its end.
  virtual std::chrono::steady_clock::time_point deadline() const { return std::chrono::steady_clock::time_point::max(); }
};

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // Header fields of the response; set them before Send or StartStream.
  virtual Headers& headers() = 0;

  // The whole response with a Content-Length. False when the client is gone.
  virtual bool Send(int status, std::string_view body) = 0;

  // Starts a chunked response. False when the client is gone.
  virtual bool StartStream(int status) = 0;
  // One chunk (empty data writes nothing). False when the client is gone.
  virtual bool WriteChunk(std::string_view data) = 0;
  // Ends the chunked response with optional trailer fields.
  virtual bool Finish(const Headers& trailers = {}) = 0;

  // Whether a response has been started (Send or StartStream).
  virtual bool started() const = 0;

  // Takes the stream slot of an answer to be held open, before anything is
  // known of it (a stream route takes it as it is accepted): false past the
  // shares (of the server, of the connection), the answer then sent (503).
  // StartStream takes one itself when none was taken.
  virtual bool ReserveStream() { return true; }
  // After StartStream: hands the stream over to `held` (see HeldStream) and
  // returns at once; the handler then returns without touching the writer
  // again. False when this transport cannot hold streams: the handler pumps
  // `held` itself (PumpHere).
  virtual bool Hold(std::shared_ptr<HeldStream> held) { return false; }
};

// The writer a HeldStream's Pump gets: its answer has started, so only
// WriteChunk and Finish mean anything.
class PumpWriter : public ResponseWriter {
 public:
  Headers& headers() override { return headers_; }
  bool Send(int, std::string_view) override { return false; }
  bool StartStream(int) override { return false; }
  bool started() const override { return true; }

 private:
  Headers headers_;
};

// Pumps `held` through `w` on this thread until it finishes, a write fails,
// its deadline passes or `gone` says the client left (looked at every
// `poll`).
void PumpHere(HeldStream& held, ResponseWriter& w, const std::function<bool()>& gone,
              std::chrono::milliseconds poll = std::chrono::milliseconds(200));

using Handler = std::function<void(const Request&, ResponseWriter&)>;

// Go's canonical form of a header name: "grpc-metadata-tessaro" becomes
// "Grpc-Metadata-Tessaro". Names with characters outside tokens stay as given.
std::string CanonicalHeaderKey(std::string_view name);

// The reason phrase of a status code ("Not Found"); empty when unknown.
std::string_view StatusText(int status);

// Percent-decoding of a path; false on a malformed escape.
bool PercentDecode(std::string_view in, std::string* out);

// Fills the request's path (percent-decoded) and query from its target;
// false on a malformed escape in the path.
bool SplitTarget(Request* req);

// The query string as name/value pairs (form decoding: '+' is a space), in
// order. Malformed escapes are an error.
bool ParseQuery(std::string_view query, std::vector<std::pair<std::string, std::string>>* out);

// Base64 of the standard alphabet with padding; decoding also takes the URL
// alphabet and missing padding (the forms binary metadata arrives in).
std::string Base64Encode(std::string_view data);
bool Base64Decode(std::string_view in, std::string* out);

// A grpc-timeout value ("100m", "5S"): at most eight digits and a unit. Hours
// are capped at a century, since eight digits of them overflow nanoseconds.
bool ParseGrpcTimeout(std::string_view v, std::chrono::nanoseconds* out);

}  // namespace http
