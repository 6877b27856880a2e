#pragma once

// Clients for tests of the serving loop: one connection per Fetch (HTTP/1.1,
// or HTTP/2 with prior knowledge or upgraded from HTTP/1.1), and raw sockets
// for streams read piece by piece.

#include <nghttp2/nghttp2.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace http::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names, trailers included
  std::string body;
  // "HTTP/1.1" or "HTTP/2": how the answer came.
  std::string protocol;
  nlohmann::json json() const { return nlohmann::json::parse(body); }
};

// Sends one request to 127.0.0.1:`port` with "Host: 127.0.0.1:<port>" unless
// `headers` sets one.
Reply Fetch(std::string_view port, std::string method, std::string target, std::string body = "",
            std::vector<std::pair<std::string, std::string>> headers = {});

// How a request travels: HTTP/1.1, HTTP/2 with prior knowledge, or an
// HTTP/1.1 request with "Upgrade: h2c" that the server may take to HTTP/2.
enum class Via { kHttp1, kHttp2, kH2c };
std::string_view ViaName(Via via);

// Fetch over `via` (a "Host" in `headers` is HTTP/2's :authority). With
// `until` set the answer is read only until its body holds that text; then
// the stream is reset (the HTTP/1.1 connection closed). Gives up with what
// came after ten seconds (over HTTP/2: ten seconds in which nothing moved
// either way, two minutes at most); status 0 when nothing did.
Reply FetchVia(Via via, std::string_view port, std::string method, std::string target, std::string body = "",
               std::vector<std::pair<std::string, std::string>> headers = {}, std::string until = "");

// What an HTTP/2 client with prior knowledge sends to ask `streams`
// requests (`method` and `path` on `authority`, `content_type` unless empty,
// `body` as each one's whole body): its preface, its settings and the
// requests' frames.
std::string Http2RequestBytes(const std::string& authority, const std::string& method, const std::string& path,
                              const std::string& content_type, const std::string& body, int streams);

// A client that asks and never reads: opens an HTTP/2 connection with prior
// knowledge, sends `streams` requests (`method` and `path`, `content_type`
// unless empty, `body` as each one's whole body), and gives no window back.
// Returns the socket (the caller closes it), or -1.
int SendUnread(std::string_view port, const std::string& method, const std::string& path,
               const std::string& content_type, const std::string& body, int streams);

// A raw HTTP/2 client (prior knowledge) for what ordinary clients never do:
// requests left unfinished, answers left unread, resets, PINGs. Each stream
// sends `prefix`, then filler up to `limit` bytes, and ends there if `end`;
// received DATA gives its window back only while reading. Nothing moves but
// in PumpUntil and Settle.
class RawClient {
 public:
  struct Stream {
    std::string prefix;
    std::size_t limit = 0;
    bool end = false;
    std::size_t sent = 0;
    std::size_t received = 0;
    std::string body;  // the first 4 KiB received
    std::map<std::string, std::string> fields;  // response headers and trailers
    bool closed = false;
    uint32_t error = 0;  // the code that closed it
  };

  // `window`: the stream and connection windows it announces (0: the
  // protocol's 64 KiB; gRPC's own client announces 4 MiB).
  explicit RawClient(std::string_view port, int32_t window = 0);
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return fd_ >= 0; }
  int fd() const { return fd_; }

  // A gRPC request to `path` ("te" and the content type set), with `extra`
  // fields.
  int32_t Open(const std::string& path, std::string prefix, std::size_t limit, bool end,
               const std::vector<std::pair<std::string, std::string>>& extra = {});
  // A plain HTTP request without a body.
  int32_t OpenHttp(const std::string& method, const std::string& path);
  // Instead of the preface, first of all: a GET of `path` over HTTP/1.1 (with
  // `fields`) that asks for h2c, and becomes stream 1 once the server answers
  // 101 (waited for here, ten seconds at most). Gives 1, or -1 when no 101
  // came.
  int32_t Upgrade(const std::string& path, const std::vector<std::pair<std::string, std::string>>& fields = {});
  int32_t OpenWith(const std::vector<std::pair<std::string, std::string>>& headers, std::string prefix,
                   std::size_t limit, bool end);
  // Lets a stream opened with `end` false send up to `limit` bytes now.
  void Extend(int32_t id, std::size_t limit);

  void Reset(int32_t id);
  void Ping();
  void SetReading(bool on);
  // While not reading: takes at most `most` of the bytes received and not
  // yet taken (their window goes back as the session sends it: once half of
  // a window was taken, in steps); gives how many.
  std::size_t Take(std::size_t most);

  // Sends and reads until `done` or `within` has passed (false then, or when
  // the connection ended).
  bool PumpUntil(const std::function<bool()>& done, std::chrono::milliseconds within);
  // Sends and reads what can go without waiting; false once the connection
  // ended.
  bool Pump() { return Step(0); }
  // Sends and reads until nothing has moved for `quiet` (at most 20 s).
  void Settle(std::chrono::milliseconds quiet);

  std::size_t SentTotal() const;
  // The server said goodbye (GOAWAY), or the connection ended.
  bool goaway() const { return goaway_; }
  bool ended() const { return ended_; }

  std::map<int32_t, Stream> streams;

 private:
  bool Step(int wait_ms);
  static ssize_t Read(nghttp2_session*, int32_t id, uint8_t* buf, size_t length, uint32_t* flags,
                      nghttp2_data_source*, void* self);
  static int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* self);
  static int OnData(nghttp2_session* session, uint8_t, int32_t id, const uint8_t* data, size_t len, void* self);
  static int OnClose(nghttp2_session*, int32_t id, uint32_t error, void* self);
  static int OnFrame(nghttp2_session*, const nghttp2_frame* frame, void* self);

  int fd_;
  nghttp2_session* session_ = nullptr;
  std::string wbuf_;
  bool reading_ = true;
  bool goaway_ = false;
  bool ended_ = false;
  std::map<int32_t, std::size_t> unread_;
  std::size_t moved_ = 0;
};

// A gRPC message prefix announcing `len` bytes.
std::string GrpcPrefix(uint32_t len);

// One HTTP/2 frame as sent on the wire.
std::string Frame(uint8_t type, uint8_t flags, uint32_t stream, const std::string& payload);

// A length-delimited protobuf field (a string or bytes): its tag, length and
// `text`.
std::string ProtoField(int number, std::string_view text);

// A connected socket to 127.0.0.1:`port`.
int Connect(std::string_view port);

// Writes all of `data` to `fd`; false when the peer stopped taking it.
bool SendAll(int fd, std::string_view data);

// Sends up to `most` filler bytes without waiting: as many as the socket
// buffers of both ends take. Gives the number sent.
size_t SendWhatFits(int fd, size_t most);

// Reads from `fd` until the peer ends the connection or `wait` passes; a
// reset (rather than an orderly close) sets `*reset`.
std::string ReadToEnd(int fd, std::chrono::milliseconds wait, bool* reset);

// Reads from `fd` until `want` has arrived or about ten seconds passed.
bool ReadUntil(int fd, std::string* got, std::string_view want);

}  // namespace http::testing
