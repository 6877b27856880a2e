#pragma once

// Clients for tests of the serving loop: one connection per Fetch (HTTP/1.1,
// or HTTP/2 with prior knowledge or upgraded from HTTP/1.1), and raw sockets
// for streams read piece by piece.

#include <chrono>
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
// the stream is reset (the HTTP/1.1 connection closed). Gives up after ten
// seconds with what came; status 0 when nothing did.
Reply FetchVia(Via via, std::string_view port, std::string method, std::string target, std::string body = "",
               std::vector<std::pair<std::string, std::string>> headers = {}, std::string until = "");

// A client that asks and never reads: opens an HTTP/2 connection with prior
// knowledge, sends `streams` requests (`method` and `path`, `content_type`
// unless empty, `body` as each one's whole body), and gives no window back.
// Returns the socket (the caller closes it), or -1.
int SendUnread(std::string_view port, const std::string& method, const std::string& path,
               const std::string& content_type, const std::string& body, int streams);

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
